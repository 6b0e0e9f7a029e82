// ThreadPool: construction and teardown, submission, result assembly, channel
// and configuration resets. The stage thread bodies are in threadpool_stages.
#include "pipeline/threadpool.h"
#include "pipeline/threadpool_internal.h"

#include "support/cpu_sampler.h"
#include "support/fatal.h"
#include "daxface/attribute.h"
#include "daxface/feature.h"
#include "daxface/grading_models.h"
#include "daxface/liveness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

using pool_internal::kPoolSource;

namespace {
// Pause between two looks at a condition in the polling loops below: waiting for idle, for a free
// record, for a result and for the last caller to leave. A shorter pause reacts sooner but wakes
// the processor more often.
constexpr auto kPoll = std::chrono::microseconds(300);

// Ends the waits on one buffer at teardown. The mark is set before the wake-up call, so a thread
// that is woken already finds the buffer run out and does not go back to waiting.
template <typename B>
void run_out(B &buffer) {
    buffer.set_runout();
    buffer.invoke_all();
}

// Gives callers a null pointer together with a zero count, because data() of an empty vector may
// be non-null and must not be read through.
template <typename T>
T *data_or_null(std::vector<T> &v) {
    return v.empty() ? nullptr : v.data();
}

// A finished frame's track and pose/blur lists, staged for its result.
void stage_frame(ThreadPool_Result &s, const DqfTaskImage &frame) {
    // The lists are copied, not moved or referenced: the frame record goes back to its free pool
    // right after the result is taken, and its next use overwrites them.
    s.clear();
    s.channel = frame.channel;
    s.frame_id = frame.frame_id;
    s.tracks = frame.all_tracks;
    s.poseblurs = frame.all_poseblurs;
}

// A finished face's feature, liveness score and attributes, staged.
void stage_face(ThreadPool_Result &s, const TaskParameter &face, bool liveness, bool attrs) {
    s.clear();
    s.channel = face.channel;
    s.frame_id = face.frame_id;
    // A face rejected before the features has none to report.
    if (!face.feature.empty())
        s.add_feature(face.feature.data(), face.feature.size(), face.frame_id);
    // Only the first score is reported, so a face adds at most one liveness entry. With liveness
    // off or no score computed, the list stays empty and its count is 0.
    if (liveness && !face.liveness.empty())
        s.liveness_scores.push_back(face.liveness[0]);
    if (attrs)
        s.attrs.push_back(face.attrs);
}
}  // namespace

// Renumbers the frame statuses for the tracking result. For example kTaskNoDetection (-4) becomes
// 1 and kTaskPoseBlurDropped (-2) becomes 3. A value outside the enum gives -1, the same as a
// post-filter drop.
int64_t track_result_status(int32_t status) {
    switch (status) {
    case 0: return 0;
    case -1: return -1;
    case -2: return 3;
    case -3: return 2;
    case -4: return 1;
    default: return -1;
    }
}

// Here -1 becomes 1, unlike in track_result_status, where it stays -1. In an attribute result -1
// therefore means a status other than 0 and -1, not a dropped face.
int64_t attr_result_status(int32_t status) {
    switch (status) {
    case -1: return 1;
    case 0: return 0;
    default: return -1;
    }
}

ThreadPool::ThreadPool(const DetectorConfig &det, const FeatureConfig &feat, const FaceAttributeConfig &attr,
                       const IouTrackerParams &params, const GlobConfig &glob, const LivenessConfig &liveness,
                       DetectorFactory detectors)
    : det_config_(det), feat_config_(feat), attr_config_(attr), liveness_config_(liveness),
      detector_factory_(std::move(detectors)) {
    // ok_ stays false while build runs and turns true only after every stage exists. On failure
    // stop() joins whatever threads had been started, since destroying a joinable std::thread ends
    // the process.
    ok_ = build(glob, params, liveness);
    if (!ok_)
        stop();
}

// Two limits apply: the fixed maximum of 16, and, once construction has succeeded, the count the
// pool was built with. A pool built for 8 channels can be reset to 6 and back to 8 but not to 9,
// because the detector threads received their channel ranges at construction.
bool ThreadPool::channel_num_acceptable(uint64_t value, const char *function, int line) {
    if (value > kMaxChannels || (ok_ && value > built_channel_num_)) {
        dqf::report_error(kPoolSource, line, function);
        return false;
    }
    return true;
}

bool ThreadPool::build(const GlobConfig &glob, const IouTrackerParams &params, const LivenessConfig &liveness) {
    if (!channel_num_acceptable(glob.channel_num, "make_threadpool", __LINE__))
        return false;
    if (!detector_factory_) {
        dqf::report_error(kPoolSource, __LINE__, "make_threadpool");
        return false;
    }
    // Set before the first thread starts, because the waiting loops take a cleared flag to mean
    // that the pipeline has stopped.
    running_ = true;
    ds_mode_ = glob.ds_mode;
    if (ds_mode_ == 1)
        ds_thread_ = std::thread(&ThreadPool::ds_thread, this);
    else if (ds_mode_ == 2)
        daxsdk_common::PerfUtil::getInstance();
    // All 20 slots get a manager, whatever the channel count, so the picture slot 16 and any
    // channel raised later by a reset have one. The fixed arguments hold only until apply_config
    // resets each manager with the caller's settings.
    for (uint64_t i = 0; i < kSlots; ++i)
        managers_[i].reset(new FaceHandleManager(1, false, 125, 1));
    do_attr_ = glob.do_attr != 0;
    manual_mode_ = glob.manual_mode != 0;
    const uint64_t c = glob.channel_num;
    channel_num_ = c;
    built_channel_num_ = c;
    // The pools are filled once, here, and submissions only borrow from them. This bounds the work
    // accepted at one time: 128 pictures, 8 frames per channel and 256 attribute tasks. A
    // submission that finds its pool empty waits or is refused, depending on the call.
    for (int i = 0; i < 128; ++i)
        picture_pool_.producer(FrameRecord(new DqfTaskImage(false, true)));
    for (auto &pool : channel_pools_)
        for (int i = 0; i < 8; ++i)
            pool.producer(FrameRecord(new DqfTaskImage(false, false)));
    for (int i = 0; i < 256; ++i)
        face_pool_.producer(FaceRecord(new TaskParameter(false, false)));

    // Splits the channels between the two detector threads as first channel and count; the second
    // takes the odd one. With 5 channels the ranges are {0, 2} and {2, 3}, and with 1 channel they
    // are {0, 0} and {0, 1}.
    const uint64_t half = c / 2;
    const uint64_t ranges[2][2] = {{0, half}, {half, c - half}};
    for (int index = 0; index < 2; ++index) {
        // A factory that returns null fails the whole construction. If that happens for index 1,
        // the thread of detector 0 is already running and is joined by the constructor's call to
        // stop().
        std::unique_ptr<PipelineDetector> detector = detector_factory_(index, det_config_);
        if (!detector)
            return false;
        detectors_[index] = std::move(detector);
        threads_.emplace_back(&ThreadPool::detector_thread, this, index, ranges[index][0], ranges[index][1]);
    }
    // From here on each stage object is created before the thread that works with it is started,
    // so a stage body never meets a null pointer. Keep that order when adding a stage.
    for (auto &tracker : trackers_)
        tracker.reset(new iouTracker::IouTracker(params));
    start_thread(&ThreadPool::tracker_thread);
    poseblur_.reset(new DQFPoseBlur(PoseBlurConfig{det_config_.poseblur_path, det_config_.dev_type}));
    start_thread(manual_mode_ ? &ThreadPool::manual_poseblur_thread : &ThreadPool::poseblur_thread);
    postfilter_.reset(new DQFPostFilter(
        PostFilterConfig{det_config_.postfilter_threshold, det_config_.dev_type, det_config_.postfilter_path}));
    start_thread(manual_mode_ ? &ThreadPool::manual_postfilter_thread : &ThreadPool::postfilter_thread);
    fine_landmark_.reset(new DQFFineLandmark(FineLandmarkConfig{det_config_.dev_type, nullptr}));
    start_thread(manual_mode_ ? &ThreadPool::manual_fine_landmark_thread : &ThreadPool::fine_landmark_thread);
    liveness_.reset(new Liveness(liveness));
    // In manual mode no liveness or attribute thread runs, although both objects are still built.
    // The other stages run their manual variants instead.
    if (!manual_mode_)
        start_thread(&ThreadPool::liveness_thread);
    attributes_.reset(new FaceAttribute(attr_config_));
    if (!manual_mode_)
        start_thread(&ThreadPool::attr_thread);
    for (int k = 0; k < kFeatureThreads; ++k) {
        features_[k].reset(new Feature(extractor_config(feat_config_)));
        threads_.emplace_back(manual_mode_ ? &ThreadPool::manual_extra_feature_thread
                                           : &ThreadPool::extra_feature_thread,
                              this, k);
    }

    // Runs last because it resets every tracker and manager without a null check, so all of them
    // must exist by now.
    apply_config(det_config_, glob, params);
    std::printf("Construct threadpool\n");
    return true;
}

void ThreadPool::start_thread(void (ThreadPool::*body)()) { threads_.emplace_back(body, this); }

void ThreadPool::apply_config(const DetectorConfig &det, const GlobConfig &glob, const IouTrackerParams &params) {
    det_config_ = det;
    for (auto &detector : detectors_)
        if (detector)
            detector->set_config(det);
    for (uint64_t i = 0; i < kSlots; ++i) {
        {
            // The lock is per slot: the tracker of one channel is replaced under its own mutex
            // while the stages may go on using the others.
            std::lock_guard<std::mutex> lock(tracker_mutex_[i]);
            trackers_[i]->reset(params);
        }
        managers_[i]->reset(glob);
    }
}

int32_t ThreadPool::in_flight() const {
    // The counters cover different things and are simply added up. Two video frames and three
    // faces cut from them make 5, because a face is counted apart from its frame.
    return pending_pictures_.load() + pending_frames_.load() + faces_in_flight_.load() + pending_dispatch_.load();
}

// The flag is tested before the counters, so a stopped pipeline gives false even when nothing is
// held. reset_config must pass false for with_dispatch: it holds the submission mutex, which
// dispatched tasks need in order to move on, so waiting for them would never end.
bool ThreadPool::wait_idle(bool with_dispatch) {
    for (;;) {
        if (!running_)
            return false;
        const int32_t held = pending_pictures_.load() + pending_frames_.load() + faces_in_flight_.load() +
                             (with_dispatch ? pending_dispatch_.load() : 0);
        if (held < 1)
            return true;
        std::this_thread::sleep_for(kPoll);
    }
}

void ThreadPool::stop_when_idle() {
    {
        // Submissions are refused from here: a steady stream of them would
        // keep the pipeline from ever falling idle.
        std::lock_guard<std::mutex> lock(stop_mutex_);
        accepting_ = false;
    }
    // Frame and picture counts fall only in the result calls, so some thread has to keep taking
    // results or this wait does not end. The outcome needs no check, since the flag is cleared
    // either way.
    wait_idle(true);
    running_ = false;
}

bool ThreadPool::count_submission(std::atomic<int32_t> &counter) {
    // The test and the increment share one lock with the clearing of accepting_. Without it a
    // submission could pass the test, the teardown could see a count of zero, and the task would
    // then enter a pipeline that is shutting down.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (!accepting_)
        return false;
    ++counter;
    return true;
}

void ThreadPool::stop() {
    // The flag goes first, for the polling loops, and then every buffer is run out before the
    // first join. A stage can be waiting on its input or its output, so joining earlier could hang
    // on a thread whose buffer has not been released yet.
    running_ = false;
    run_out(picture_pool_);
    run_out(picture_input_);
    for (auto &b : channel_pools_)
        run_out(b);
    for (auto &b : channel_inputs_)
        run_out(b);
    run_out(detector_to_tracker_);
    run_out(tracker_to_poseblur_);
    run_out(poseblur_to_postfilter_);
    run_out(post_to_fine_);
    run_out(to_liveness_);
    run_out(to_attr_);
    run_out(to_features_);
    run_out(face_pool_);
    run_out(face_results_);
    run_out(frame_results_);
    run_out(picture_results_);
    run_out(dispatch_);
    for (auto &thread : threads_)
        if (thread.joinable())
            thread.join();
    if (ds_thread_.joinable())
        ds_thread_.join();
}

bool ThreadPool::enter() {
    // Counted before the flag is read: a teardown that cleared the flag
    // before this count either sees the call or the call sees the flag.
    ++callers_;
    return running_.load();
}

ThreadPool::~ThreadPool() {
    // After a failed construction the constructor has already called stop(), so there is no thread
    // to join and nothing in flight to wait for.
    if (!ok_)
        return;
    stop_when_idle();
    stop();
    // The waits of the result calls have ended with the flag and the run-out
    // buffers; the calls still inside leave before anything is freed.
    while (callers_.load() > 0)
        std::this_thread::sleep_for(kPoll);
    std::printf("Deconstruct threadpool\n");
}

// ---- Submission --------------------------------------------------------------

int ThreadPool::add_task(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, uint64_t channel,
                         uint64_t frame_id, bool picture, uint64_t extra) {
    // A picture ignores the caller's channel and travels under kPictureChannel (16), which selects
    // its manager slot and lies outside the video channels 0 to 15.
    InactiveTask task{full, detection, picture ? kPictureChannel : channel, frame_id, extra, picture};
    if (ds_mode_ == 1) {
        std::printf("Vvalid DS Mode\n");
        // Checked before queueing because the caller gets its answer now: 0 here means only that
        // the dispatch thread will submit the task later. submit() tests the channel again, since
        // a reset may have lowered the count in between.
        if (!picture && channel >= channel_num_.load()) {
            dqf::report_error(kPoolSource, __LINE__, "add_threadpool_task");
            return -1;
        }
        // Counted first: the teardown waits until the dispatch thread has
        // submitted the task and its result was taken.
        if (!count_submission(pending_dispatch_))
            return -1;
        dispatch_.producer(std::unique_ptr<InactiveTask>(new InactiveTask(task)));
        return 0;
    }
    if (ds_mode_ == 2)
        std::printf("Invalid DS Mode\n");
    return submit(task, false);
}

ThreadPool::FrameRecord ThreadPool::take_free_record(uint64_t channel, bool picture) {
    // Polls until a record is free, so add_task slows its caller down instead of dropping frames.
    // Null comes back only when the pipeline has stopped.
    for (;;) {
        FrameRecord record = picture ? picture_pool_.consumer_nonblock(true)
                                     : channel_pools_[channel].consumer_nonblock(true);
        if (record || !running_)
            return record;
        std::this_thread::sleep_for(kPoll);
    }
}

void ThreadPool::return_free_record(FrameRecord record) {
    if (record->is_picture)
        picture_pool_.producer(std::move(record));
    else
        channel_pools_[record->channel].producer(std::move(record));
}

int ThreadPool::submit(const InactiveTask &task, bool dispatched) {
    const bool picture = task.is_picture;
    if (!picture && task.channel >= channel_num_.load()) {
        dqf::report_error(kPoolSource, __LINE__, "add_threadpool_task");
        return -1;
    }
    // Taken before the submission mutex is locked, because this wait can be long. Holding the
    // mutex through it would block the other channels and reset_config.
    FrameRecord record = take_free_record(task.channel, picture);
    if (!record)
        return -1;
    std::lock_guard<std::mutex> lock(submit_mutex_);
    // Counted once the submission mutex is held: a reset holding it waits
    // for what is counted. A dispatched task was accepted while it stayed
    // counted in the dispatch buffer, so the teardown is still waiting for it.
    if (dispatched) {
        ++pending_of(picture);
    } else if (!count_submission(pending_of(picture))) {
        return_free_record(std::move(record));
        return -1;
    }
    enqueue_locked(std::move(record), task.image, task.second_image, task.channel, task.frame_id, picture, true);
    return 0;
}

void ThreadPool::enqueue_locked(FrameRecord record, const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection,
                                uint64_t channel, uint64_t frame_id, bool picture, bool hold_frame) {
    // Pictures and video count separately, each from 1, and all video channels share one sequence:
    // frames sent to channels 0, 3 and 0 get 1, 2 and 3. The submission mutex protects the plain
    // counters.
    const uint64_t sequence = picture ? picture_sequence_++ : video_sequence_++;
    record->init(full, detection, channel, frame_id, picture, sequence);
    if (picture) {
        picture_results_.record_sequuence_id(sequence);
        picture_input_.producer(std::move(record));
    } else {
        // The hold and the sequence id are both registered before the record is queued. Once
        // queued, a stage thread may finish the frame at any moment, and the result side must
        // already know it.
        if (hold_frame)
            managers_[channel]->enter_frame(frame_id);
        frame_results_.record_sequuence_id(sequence);
        channel_inputs_[channel].producer(std::move(record));
    }
}

int ThreadPool::add_track_task(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, uint64_t channel,
                               uint64_t frame_id, bool picture) {
    // Works without waiting: if no record is free the call returns -1 at once and the caller may
    // try again. That is why the mutex can be held from the start, unlike in submit(). The
    // dispatch buffer is bypassed in every mode.
    std::lock_guard<std::mutex> lock(submit_mutex_);
    if (picture)
        channel = kPictureChannel;
    else if (channel >= channel_num_.load()) {
        dqf::report_error(kPoolSource, __LINE__, "add_threadpool_track_task");
        return -1;
    }
    FrameRecord record = picture ? picture_pool_.consumer_nonblock(false)
                                 : channel_pools_[channel].consumer_nonblock(false);
    if (!record)
        return -1;
    if (!count_submission(pending_of(picture))) {
        return_free_record(std::move(record));
        return -1;
    }
    enqueue_locked(std::move(record), full, detection, channel, frame_id, picture, false);
    return 0;
}

int ThreadPool::add_attr_task(const hiSVP_IMAGE_S &image, const Rect &box, uint64_t track_id, uint64_t channel,
                              uint64_t frame_id, uint32_t tag) {
    std::lock_guard<std::mutex> lock(submit_mutex_);
    if (channel >= channel_num_.load()) {
        dqf::report_error(kPoolSource, __LINE__, "add_threadpool_attr_task");
        return -1;
    }
    FaceRecord record = face_pool_.consumer_nonblock(false);
    if (!record)
        return -1;
    // Counted here so that the result call's decrement balances it.
    if (!count_submission(faces_in_flight_)) {
        face_pool_.producer(std::move(record));
        return -1;
    }
    record->init(image, box, track_id, channel, frame_id, tag);
    // Enters the pipeline at the post filter, past detection, tracking and pose blur, as the
    // caller has supplied the box. The record carries no face handle, and the result calls
    // recognise an attribute task by that.
    poseblur_to_postfilter_.producer(std::move(record));
    return 0;
}

// ---- Results -------------------------------------------------------------------

int ThreadPool::get_result(ThreadPoolResult &out) {
    for (;;) {
        {
            // Both steps fill the staging area of this family: one caller at a time.
            std::lock_guard<std::mutex> lock(face_result_mutex_);
            // Finished faces go before finished frames, as the second step runs only when the
            // first finds nothing. In out.kind a face gives 2, a frame with status 0 gives 1 and a
            // frame with another status gives 0.
            if (take_face_result(out) || take_frame_result(out))
                return 1;
        }
        // Stopped: every result was taken before the flag was cleared.
        if (!running_)
            return -1;
        std::this_thread::sleep_for(kPoll);
    }
}

bool ThreadPool::take_face_result(ThreadPoolResult &out) {
    FaceRecord face = face_results_.consumer_nonblock(false);
    if (!face)
        return false;
    FaceHandleManager &m = *managers_[face->channel];
    ThreadPool_Result &s = dynamic_staging_;
    stage_face(s, *face, m.do_liveness(), do_attr_);
    IouTrackerResult track{};
    // The tracker's own record does not travel with a face crop, so one is rebuilt from the
    // handle, with the crop's box used for both rectangles.
    if (face->face_handle) {
        track.rect = face->face_handle->box;
        track.face_rect = face->face_handle->box;
        track.has_face = 1;
        track.tracker_id = static_cast<int64_t>(face->face_handle->track_id);
    } else {
        // An attribute task carries no crop: its own box stands in.
        track = face->track;
    }
    s.tracks.push_back(track);
    s.poseblurs.push_back(face->poseblur);
    // Released before the held frames are listed below, so the list handed to the caller already
    // leaves out a frame whose last hold was this face.
    if (face->face_handle)
        m.reduce_buffer_track_map(face->frame_id);
    s.held_frame_ids = m.get_buffer_frame();
    s.export_to(out);
    out.kind = 2;
    --faces_in_flight_;
    // Only attribute tasks were borrowed from the face pool and go back to it. Records that own a
    // face handle are made during the run, so they are destroyed here together with their crop;
    // returning them would overfill the pool.
    if (face->face_handle)
        face.reset();
    else
        face_pool_.producer(std::move(face));
    return true;
}

bool ThreadPool::take_frame_result(ThreadPoolResult &out) {
    FrameRecord frame = frame_results_.consume_sequuence_noblock(true);
    if (!frame)
        return false;
    ThreadPool_Result &s = dynamic_staging_;
    stage_frame(s, *frame);
    FaceHandleManager &m = *managers_[frame->channel];
    m.reduce_buffer_track_map(frame->frame_id);
    s.held_frame_ids = m.get_buffer_frame();
    s.export_to(out);
    out.kind = frame->status == 0 ? 1 : 0;
    return_free_record(std::move(frame));
    // Lowered after the record is back in its pool: at zero a waiting reset or teardown may go
    // ahead, and by then this frame is no longer in use.
    --pending_frames_;
    return true;
}

int ThreadPool::get_static_result(ThreadPoolResult &out) {
    // Pictures have their own mutex, staging area and result buffer, so a thread waiting here does
    // not hold up get_result.
    std::lock_guard<std::mutex> lock(picture_result_mutex_);
    FrameRecord picture = picture_results_.consume_sequuence();
    if (!picture)
        return -1;
    ThreadPool_Result &s = static_staging_;
    s.clear();
    s.channel = picture->channel;
    s.frame_id = picture->frame_id;
    const bool liveness = managers_[kPictureChannel]->do_liveness();
    for (size_t i = 0; i < picture->all_tracks.size(); ++i) {
        // The output is compacted. With three tracks and dropped holding index 1, the caller
        // receives tracks 0 and 2 as entries 0 and 1.
        if (std::find(picture->dropped.begin(), picture->dropped.end(), i) != picture->dropped.end())
            continue;
        s.tracks.push_back(picture->all_tracks[i]);
        // A missing entry is filled with a default one so that poseblurs stay parallel to tracks.
        // Features, scores and attributes are added only when present, so their lists can be
        // shorter than the track list.
        s.poseblurs.push_back(i < picture->all_poseblurs.size() ? picture->all_poseblurs[i] : PoseBlurResult{});
        if (i < picture->features.size() && !picture->features[i].empty())
            s.add_feature(picture->features[i].data(), picture->features[i].size(), picture->frame_id);
        if (liveness && i < picture->liveness_scores.size())
            s.liveness_scores.push_back(picture->liveness_scores[i]);
        if (do_attr_ && i < picture->attrs.size())
            s.attrs.push_back(picture->attrs[i]);
    }
    const bool faces = !s.tracks.empty();
    s.export_to(out);
    // Cleared after the export. Every feature here was added under the same frame id, already
    // given in the result, and held frames concern video only.
    out.feature_image_ids = nullptr;
    out.held_frame_ids = nullptr;
    out.held_frame_num = 0;
    out.kind = faces ? 2 : 0;
    return_free_record(std::move(picture));
    --pending_pictures_;
    return 0;
}

int ThreadPool::get_track_result(ThreadPoolTrackerResult &out) {
    // Shares the staging area of get_result.
    std::lock_guard<std::mutex> lock(face_result_mutex_);
    FrameRecord frame = frame_results_.consume_sequuence_noblock(true);
    if (!frame)
        return -1;
    ThreadPool_Result &s = dynamic_staging_;
    stage_frame(s, *frame);
    // Copied into a member because out receives bare pointers. They point into the staging vectors
    // and stay valid until the next get_result or get_track_result call refills these.
    end_track_staging_ = frame->end_track_ids;
    out.tracks = data_or_null(s.tracks);
    out.track_num = s.tracks.size();
    out.poseblurs = data_or_null(s.poseblurs);
    out.poseblur_num = s.poseblurs.size();
    out.end_track_ids = data_or_null(end_track_staging_);
    out.end_track_num = end_track_staging_.size();
    out.channel = frame->channel;
    out.frame_id = frame->frame_id;
    out.status = track_result_status(frame->status);
    return_free_record(std::move(frame));
    --pending_frames_;
    return 0;
}

int ThreadPool::get_attr_result(ThreadPoolAttrResult &out) {
    std::lock_guard<std::mutex> lock(face_result_mutex_);
    // Takes from the same buffer as get_result, so each finished face reaches just one of the two
    // calls. The separate staging area keeps the pointers given out here intact when get_result
    // runs next.
    FaceRecord face = face_results_.consumer_nonblock(false);
    if (!face)
        return -1;
    FaceHandleManager &m = *managers_[face->channel];
    ThreadPool_Result &s = attr_staging_;
    stage_face(s, *face, m.do_liveness(), do_attr_);
    out.reserved[0] = out.reserved[1] = 0;
    out.features = data_or_null(s.float_feature_pointers);
    out.feature_num = s.float_feature_pointers.size();
    out.attrs = data_or_null(s.attrs);
    out.attr_num = s.attrs.size();
    out.liveness_scores = data_or_null(s.liveness_scores);
    out.liveness_num = s.liveness_scores.size();
    out.reserved2[0] = out.reserved2[1] = 0;
    out.feature_image_ids = data_or_null(s.feature_image_ids);
    out.channel = face->channel;
    out.frame_id = face->frame_id;
    out.track_id = face->track_id;
    out.status = attr_result_status(face->status);
    out.tag = static_cast<uint32_t>(face->tag);
    --faces_in_flight_;
    if (face->face_handle) {
        // A tracked face: its crop no longer holds its frame.
        m.reduce_buffer_track_map(face->frame_id);
    } else {
        face_pool_.producer(std::move(face));
    }
    return 0;
}

int ThreadPool::empty() {
    // Tells whether a finished result is waiting, not whether the pipeline is idle: work still
    // inside the stages does not show here but in in_flight().
    return frame_results_.is_empty() && face_results_.is_empty() && picture_results_.is_empty() ? 1 : 0;
}

int ThreadPool::dynamic_empty() { return frame_results_.is_empty() && face_results_.is_empty() ? 1 : 0; }

int ThreadPool::static_empty() { return picture_results_.is_empty() ? 1 : 0; }

// ---- Resets ------------------------------------------------------------------

int ThreadPool::reset_channel(const GlobConfig &glob, const IouTrackerParams &params, uint64_t channel, bool lite) {
    // The limit is the slot count of 20, not the channel count, so the picture slot 16 can be
    // reset too. Only this slot's tracker and manager change, without waiting for idle, while the
    // new channel count applies to the whole pool.
    if (channel >= kSlots) {
        dqf::report_error(kPoolSource, __LINE__, lite ? "reset_channel_config" : "reset_channel");
        return -1;
    }
    if (!channel_num_acceptable(glob.channel_num, lite ? "reset_channel_config" : "reset_channel", __LINE__))
        return -1;
    channel_num_ = glob.channel_num;
    {
        std::lock_guard<std::mutex> lock(tracker_mutex_[channel]);
        if (lite)
            trackers_[channel]->reset_lite(params);
        else
            trackers_[channel]->reset(params);
    }
    managers_[channel]->reset(glob);
    return 0;
}

int ThreadPool::reset_config(const DetectorConfig &det, const FeatureConfig &feat, const GlobConfig &glob,
                             const IouTrackerParams &params) {
    if (!channel_num_acceptable(glob.channel_num, "reset_threadpool_config", __LINE__))
        return -1;
    std::lock_guard<std::mutex> lock(config_mutex_);
    // New submissions wait until the configuration is in place; tasks still
    // in the dispatch buffer are submitted after it.
    std::lock_guard<std::mutex> submissions(submit_mutex_);
    // Once the pipeline stops, also while this waits for it to be idle, the
    // reset is refused unapplied.
    if (!running_)
        return -1;
    // The old count is kept so that a stop during the wait can put it back, leaving the refused
    // reset without effect. As in the teardown, another thread must go on taking results for the
    // wait to end.
    const uint64_t previous = channel_num_.exchange(glob.channel_num);
    if (!wait_idle(false)) {
        channel_num_ = previous;
        return -1;
    }
    // Safe to replace only now: with nothing in flight, no feature thread has a face to work on
    // while its extractor's configuration changes.
    feat_config_ = feat;
    for (auto &extractor : features_)
        if (extractor)
            extractor->config = extractor_config(feat);
    apply_config(det, glob, params);
    return 0;
}
