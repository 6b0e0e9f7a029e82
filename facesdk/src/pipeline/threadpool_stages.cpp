// Stage threads of the ThreadPool: the dispatch thread, the two detector
// threads (batches of channel frames filled up with pictures) and the tracker
// thread (per-channel IoU tracking and the choice of faces to process).
#include "pipeline/threadpool.h"
#include "pipeline/threadpool_internal.h"

#include "support/fatal.h"

#include <algorithm>

using pool_internal::kPoolSource;
using pool_internal::name_stage_thread;
using pool_internal::pause_ms;
using pool_internal::record_loop;
using pool_internal::stage_loop;

namespace {

// Width or height of a box truncated toward zero; negative extents count as 0.
uint32_t extent(float from, float to) {
    const float d = to - from;
    // The test comes before the cast because converting a negative float to an unsigned type is
    // undefined. A box from 10.0 to 74.9 gives 64, and a NaN difference fails the test and gives
    // 0.
    return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// The square of the face's larger side, centred on it, lies inside the frame.
bool square_inside(const Rect &r, uint32_t w, uint32_t h, const hiSVP_IMAGE_S &full) {
    // For a box with x 100 to 140 and y 50 to 110, w is 40 and h is 60, so side is 60, cx is (240
    // - 60) / 2 = 90 and cy is (160 - 60) / 2 = 50. The comparisons are strict, so a square that
    // touches the frame's border is refused.
    const float side = static_cast<float>(std::max(w, h));
    const float cx = ((r.x1 + r.x2) - side) / 2, cy = ((r.y1 + r.y2) - side) / 2;
    return cx > 0 && cx + side < full.u32Width && cy > 0 && cy + side < full.u32Height;
}

// Uses the one detected box both as the general rectangle and as the face rectangle, so tracking
// by rect follows the face itself. Fields not set here keep their value-initialised state.
DetectionResult detection_of(const DenseBoxRect &box) {
    DetectionResult d{};
    d.rect = box.rect;
    d.head_rect = box.head_rect;
    d.face_rect = box.rect;
    d.has_face = 1;
    return d;
}
}  // namespace

void ThreadPool::ds_thread() {
    while (running_) {
        pause_ms(1);
        // An empty task ends the thread even while running_ is still set.
        std::unique_ptr<InactiveTask> task = dispatch_.consumer();
        if (!task)
            break;
        submit(*task, true);
        // Lowered only after submit has returned, so the count still includes the task being
        // submitted.
        --pending_dispatch_;
    }
}

// Serves the channels from first up to, but not including, first + count, and shares the picture
// queue with the other detector thread. Entry i of batch, images and detections must belong to the
// same frame.
void ThreadPool::detector_thread(int index, uint64_t first, uint64_t count) {
    name_stage_thread("dqf_thread1", manual_mode_);
    PipelineDetector &detector = *detectors_[index];
    std::vector<FrameRecord> batch;
    std::vector<hiSVP_IMAGE_S> images;
    std::vector<std::vector<DenseBoxRect>> detections;
    // A frame from each of the thread's channels, filled up with pictures.
    auto take = [&] {
        batch.clear();
        images.clear();
        for (uint64_t ch = first; ch < first + count; ++ch) {
            // One frame at most is taken per channel and round, so a busy channel cannot crowd out
            // the others in a batch.
            FrameRecord record = channel_inputs_[ch].consumer_nonblock(true);
            if (record) {
                // The image has to be copied before the record is moved into the batch on the next
                // line.
                images.push_back(record->detection_image);
                batch.push_back(std::move(record));
            }
        }
        // The size test also protects the unsigned subtraction below, which would wrap if the
        // channels alone gave more than kDetectBatch frames.
        if (batch.size() < kDetectBatch && !picture_input_.is_empty()) {
            // Fixed before the loop because batch.size() grows inside it.
            const size_t attempts = kDetectBatch - batch.size();
            for (size_t a = 0; a < attempts; ++a) {
                FrameRecord record = picture_input_.consumer_nonblock(true);
                if (record) {
                    images.push_back(record->detection_image);
                    batch.push_back(std::move(record));
                } else {
                    // A failed attempt still uses up its turn, so waiting for pictures delays the
                    // video frames already collected by a bounded time only.
                    pause_ms(2);
                }
            }
        }
        return !batch.empty();
    };
    stage_loop(running_, 2, take, [&] {
        // The vectors of the previous round were moved out, so every image gets a fresh empty list
        // before detect fills them.
        detections.assign(batch.size(), {});
        detector.detect(images, detections);
        for (size_t i = 0; i < batch.size(); ++i) {
            FrameRecord record = std::move(batch[i]);
            record->detections = std::move(detections[i]);
            // A picture without faces ends here in both modes, a video frame only in manual mode.
            // Otherwise the empty video frame goes on to the tracker, which then also runs for
            // frames without faces and can report ended tracks.
            if (record->detections.empty()) {
                record->status = kTaskNoDetection;
                if (record->is_picture) {
                    finish_picture(std::move(record), kTaskNoDetection);
                    continue;
                }
                // Must not fall through: tracker_thread treats an empty record in manual mode as a
                // fatal error.
                if (manual_mode_) {
                    finish_video(std::move(record), kTaskNoDetection);
                    continue;
                }
            }
            detector.apply_ratio(record->detections, record->ratio, record->full_image.u32Height,
                                 record->full_image.u32Width);
            record->set_valid_face_num(static_cast<int32_t>(record->detections.size()));
            detector_to_tracker_.producer(std::move(record));
        }
    });
}

void ThreadPool::finish_video(FrameRecord record, int32_t status) {
    // The status is written first, since the record is given away to the queue on the next line.
    record->status = status;
    frame_results_.producer(std::move(record));
}

void ThreadPool::finish_picture(FrameRecord record, int32_t status) {
    record->status = status;
    picture_results_.producer(std::move(record));
}

void ThreadPool::tracker_thread() {
    name_stage_thread("dqf_thread2", manual_mode_);
    record_loop(running_, detector_to_tracker_, 2, [&](FrameRecord record) {
        // detector_thread has already finished empty frames in manual mode, so one arriving here
        // means that the stages no longer agree.
        if (manual_mode_ && record->detections.empty())
            dqf::fatal(kPoolSource, __LINE__, "manual_tracker_thread");
        if (record->is_picture)
            track_picture(std::move(record));
        else
            track_video(std::move(record));
    });
}

// Runs the channel's tracker, splits the frame into one record per accepted face and parks the
// frame in video_in_flight_ under its sequence id while the faces travel on alone.
void ThreadPool::track_video(FrameRecord record) {
    const uint64_t ch = record->channel;
    FaceHandleManager &manager = *managers_[ch];
    std::vector<DetectionResult> input;
    input.reserve(record->detections.size());
    for (const DenseBoxRect &box : record->detections)
        input.push_back(detection_of(box));
    std::vector<IouTrackerResult> tracks;
    std::vector<uint64_t> ended;
    {
        // The lock covers the update and the copying of tracks and ended ids, so that both lists
        // describe this same frame. The rest of the method works on the copies.
        std::lock_guard<std::mutex> lock(tracker_mutex_[ch]);
        iouTracker::IouTracker &tracker = *trackers_[ch];
        tracker.track(input);
        tracks = tracker.get_result();
        for (int32_t id : tracker.end_track_ids)
            ended.push_back(static_cast<uint64_t>(static_cast<int64_t>(id)));
    }
    // In manual mode the ended ids travel with the frame's result; otherwise the manager of the
    // channel is told at once.
    if (manual_mode_)
        record->end_track_ids = ended;
    else
        manager.update_end_faces(ended, record->frame_id);

    record->all_tracks = tracks;
    // Sized for all tracks, not just the accepted ones, so that it shares its positions with
    // all_tracks.
    record->all_poseblurs.assign(tracks.size(), PoseBlurResult{});
    record->selected_tracks.clear();
    const float min_face = manager.min_face();
    std::vector<FaceRecord> faces;
    for (size_t j = 0; j < tracks.size(); ++j) {
        const IouTrackerResult &t = tracks[j];
        const uint32_t w = extent(t.face_rect.x1, t.face_rect.x2), h = extent(t.face_rect.y1, t.face_rect.y2);
        // The tests run from left to right, so need_do is asked only about faces that are large
        // enough, and not at all in manual mode. A smaller side equal to min_face is refused here.
        const bool accepted = static_cast<float>(std::min(w, h)) > min_face &&
                              (manual_mode_ || manager.need_do(t.tracker_id)) &&
                              square_inside(t.face_rect, w, h, record->full_image);
        if (!accepted) {
            record->dropped.push_back(j);
            continue;
        }
        record->selected_tracks.push_back(t);
        FaceRecord face(new TaskParameter(false, false));
        face->init(record->full_image, record->detection_image, ch, record->frame_id, false, record->sequence_id);
        face->track_id = static_cast<uint64_t>(t.tracker_id);
        // This is the position in all_tracks, not in selected_tracks: if track 0 is dropped, the
        // first face made has index 1.
        face->index = j;
        face->track = t;
        // Counted before the face is queued, so the counter never lags behind the queue.
        ++faces_in_flight_;
        faces.push_back(std::move(face));
    }
    // Without faces no later stage would receive anything for this frame, so its result is
    // delivered now.
    if (record->selected_tracks.empty()) {
        finish_video(std::move(record), kTaskNoTrackedFace);
        return;
    }
    record->set_valid_face_num(static_cast<int32_t>(faces.size()));
    if (!manual_mode_)
        manager.frame_to_grading();
    {
        std::lock_guard<std::mutex> lock(video_map_mutex_);
        // The frame must be in the map before its faces are queued, or a face could be handled
        // before its frame can be found. std::move is only a cast, so sequence_id is still read
        // from a full record.
        video_in_flight_[record->sequence_id] = std::move(record);
    }
    for (FaceRecord &face : faces)
        tracker_to_poseblur_.producer(std::move(face));
}

// Does the work of track_video for a still picture, without a tracker: the position among the kept
// boxes serves as track id, so ids are unique only within one picture.
void ThreadPool::track_picture(FrameRecord record) {
    FaceHandleManager &manager = *managers_[kPictureChannel];
    const float min_face = manager.min_face();
    std::vector<DenseBoxRect> kept;
    std::vector<IouTrackerResult> tracks;
    std::vector<FaceRecord> faces;
    for (const DenseBoxRect &box : record->detections) {
        const uint32_t w = extent(box.rect.x1, box.rect.x2), h = extent(box.rect.y1, box.rect.y2);
        // Unlike the video path, this keeps a face whose smaller side equals min_face.
        if (static_cast<float>(std::min(w, h)) < min_face)
            continue;
        if (manual_mode_ && !square_inside(box.rect, w, h, record->full_image))
            continue;
        // Taken before the box is added, so kept boxes are numbered without gaps: if box 0 is
        // dropped, box 1 gets k = 0.
        const uint64_t k = kept.size();
        DetectionResult d = detection_of(box);
        IouTrackerResult t{};
        t.rect = d.rect;
        t.head_rect = d.head_rect;
        t.face_rect = d.face_rect;
        t.has_face = d.has_face;
        t.tracker_id = static_cast<int64_t>(k);
        kept.push_back(box);
        tracks.push_back(t);
        FaceRecord face(new TaskParameter(false, true));
        face->init(record->full_image, record->detection_image, kPictureChannel, record->frame_id, true,
                   record->sequence_id);
        face->track_id = k;
        face->index = k;
        face->detection = box;
        face->track = t;
        faces.push_back(std::move(face));
    }
    const size_t k = kept.size();
    // Dropped boxes disappear from the record, so detections, tracks and all result lists below
    // have k entries and share one index.
    record->detections = std::move(kept);
    record->all_tracks = tracks;
    record->selected_tracks = tracks;
    record->all_poseblurs.assign(k, PoseBlurResult{});
    record->landmarks.assign(k, LANDMARKS{});
    record->liveness_scores.assign(k, 0.0f);
    record->attrs.assign(k, FaceAttrResult{});
    record->features.assign(k, {});
    if (k == 0) {
        finish_picture(std::move(record), kTaskNoTrackedFace);
        return;
    }
    record->set_valid_face_num(static_cast<int32_t>(k));
    {
        std::lock_guard<std::mutex> lock(picture_map_mutex_);
        // As with video, the picture is stored before its faces are queued, and the lock is
        // released before queueing starts.
        picture_in_flight_[record->sequence_id] = std::move(record);
    }
    for (FaceRecord &face : faces)
        tracker_to_poseblur_.producer(std::move(face));
}
