// Pose/blur stage of the ThreadPool: grades the tracker's chosen faces in
// batches, finishes video frames when their last face is graded (releasing
// the channel's face handles) and passes or drops picture faces.
#include "pipeline/threadpool.h"
#include "pipeline/threadpool_internal.h"

#include "pipeline/face_stage_rules.h"
#include "support/fatal.h"
#include "daxface/grading_models.h"

#include <algorithm>

using pool_internal::kPoolSource;
using pool_internal::name_stage_thread;
using pool_internal::pause_ms;
using pool_internal::stage_loop;

namespace {

// Rebuilds the selected lists from all tracks minus the dropped indexes.
void select_undropped(DqfTaskImage &frame) {
    // Emptied first so that entries already present do not stay beside the rebuilt ones. With four
    // tracks and dropped holding 3 and 1, tracks 0 and 2 remain, in track order whatever the order
    // of the drops.
    frame.selected_tracks.clear();
    frame.selected_poseblurs.clear();
    for (size_t i = 0; i < frame.all_tracks.size(); ++i) {
        if (std::find(frame.dropped.begin(), frame.dropped.end(), i) != frame.dropped.end())
            continue;
        frame.selected_tracks.push_back(frame.all_tracks[i]);
        // A track without a grade gets a default one, which keeps both selected lists equally long
        // and matched by index.
        frame.selected_poseblurs.push_back(i < frame.all_poseblurs.size() ? frame.all_poseblurs[i]
                                                                          : PoseBlurResult{});
    }
}
}  // namespace

void ThreadPool::poseblur_thread() { run_poseblur(false); }

void ThreadPool::manual_poseblur_thread() { run_poseblur(true); }

void ThreadPool::run_poseblur(bool manual) {
    const char *function = manual ? "manual_poseblur_thread" : "poseblur_thread";
    name_stage_thread("dqf_thread3", manual);
    DQFPoseBlur &model = *poseblur_;
    std::vector<FaceRecord> batch;
    std::vector<hiSVP_IMAGE_S> images;
    std::vector<IouTrackerResult> tracks;
    // Up to a batch of faces, with a short pause at each empty try.
    auto take = [&] {
        batch.clear();
        images.clear();
        tracks.clear();
        // An empty try uses up one of the batch's tries, so gathering ends after kPoseBlurBatch
        // tries even if faces keep trickling in. The pauses give the tracker time to add faces, at
        // the price of at least 2 ms for each empty try.
        for (size_t a = 0; a < kPoseBlurBatch; ++a) {
            FaceRecord face = tracker_to_poseblur_.consumer_nonblock(true);
            if (!face) {
                pause_ms(2);
                continue;
            }
            images.push_back(face->image);
            tracks.push_back(face->track);
            // Comes last because it moves the record away, after its image and track have been
            // read.
            batch.push_back(std::move(face));
        }
        return !batch.empty();
    };
    stage_loop(running_, 2, take, [&] {
        model.set_rects(tracks);
        bool done = false;
        while (!done) {
            model.poseblur_pre(images);
            model.poseblur_proc();
            done = model.poseblur_post();
        }
        const std::vector<PoseBlurResult> results = model.results;
        // Results are matched to faces by position, so the counts must agree before any grade is
        // handed out.
        if (results.size() != batch.size())
            dqf::fatal(kPoolSource, __LINE__, function);
        for (size_t j = 0; j < batch.size(); ++j) {
            batch[j]->poseblur = results[j];
            if (batch[j]->is_picture)
                grade_picture_face(std::move(batch[j]), function);
            else
                grade_video_face(std::move(batch[j]), manual, function);
        }
    });
}

// A passing face goes on to the post-filter and leaves the picture open; a failing one is ended
// here and may complete the picture.
void ThreadPool::grade_picture_face(FaceRecord face, const char *function) {
    FaceHandleManager &manager = *managers_[kPictureChannel];
    // Stored before the test, so the picture keeps the grade of a face that fails it.
    write_picture_record(*face, function,
                         [&](DqfTaskImage &record) { record.all_poseblurs[face->index] = face->poseblur; });
    const bool passes =
        face_stages::poseblur_passes(face->poseblur, manager.yaw_th(), manager.pitch_th(), manager.blur_th());
    if (passes) {
        poseblur_to_postfilter_.producer(std::move(face));
        return;
    }
    // passes is false on this path, so the face is always recorded as dropped.
    FrameRecord done = face_stages::finish_picture_face(picture_in_flight_, picture_map_mutex_, face->sequence_id,
                                                        face->index, !passes, function);
    if (done) {
        // A picture whose last face fails here ends as a pose/blur drop.
        if (done->status != kTaskFinished)
            done->status = kTaskPoseBlurDropped;
        picture_results_.producer(std::move(done));
    }
}

// Records one tracked face's grade in its frame. The face that brings the unfinished count to its
// end also closes the frame: it rebuilds the selection, updates the channel's face handles and
// sends the frame on.
void ThreadPool::grade_video_face(FaceRecord face, bool manual, const char *function) {
    FaceHandleManager &manager = *managers_[face->channel];
    bool last = false;
    DqfTaskImage *frame = nullptr;
    {
        std::lock_guard<std::mutex> lock(video_map_mutex_);
        auto it = video_in_flight_.find(face->sequence_id);
        // Covers a frame that is no longer in the map, an empty entry, and an index that belongs
        // to none of the frame's tracks.
        if (it == video_in_flight_.end() || !it->second || face->index >= it->second->all_tracks.size())
            dqf::fatal(kPoolSource, __LINE__, function);
        // The map holds a pointer to the frame, so adding other frames does not move it and the
        // pointer can be used after the lock is gone. The entry is removed further down, by the
        // frame's last face.
        frame = it->second.get();
    }
    last = frame->decrease_unfinish_face_count();
    frame->all_poseblurs[face->index] = face->poseblur;
    // The tracker's record ends at grading. Handles sent on below get new records, which
    // make_handle_task counts separately.
    --faces_in_flight_;
    if (!face_stages::poseblur_passes(face->poseblur, manager.yaw_th(), manager.pitch_th(), manager.blur_th()))
        frame->dropped.push_back(face->index);
    // Of three faces in a frame, the first two stop here and the third does the closing work.
    if (!last)
        return;
    select_undropped(*frame);
    int32_t status = kTaskFinished;
    if (manual) {
        if (frame->selected_tracks.empty())
            status = kTaskPoseBlurDropped;
    } else {
        // Runs even when no track was selected, so handles that the manager already has ready
        // still move on.
        manager.get_facehandle(frame->face_handles);
        if (!frame->selected_tracks.empty())
            manager.update_facehandle(std::vector<IouTrackerResult>(frame->selected_tracks), frame->full_image,
                                      frame->detection_image, frame->face_handles,
                                      std::vector<PoseBlurResult>(frame->selected_poseblurs), frame->channel,
                                      frame->frame_id);
        for (std::unique_ptr<FaceHandle> &handle : frame->face_handles) {
            if (!handle)
                continue;
            poseblur_to_postfilter_.producer(make_handle_task(std::move(handle)));
        }
        // The loop moved the handles out and left null pointers behind, which the finished frame
        // should not carry.
        frame->face_handles.clear();
        manager.frame_graded();
    }
    FrameRecord record;
    {
        // The lock covers just the lookup, the move and the erase; finish_video runs after it is
        // released. The entry is looked up again because the first iterator ended with its own
        // lock.
        std::lock_guard<std::mutex> lock(video_map_mutex_);
        auto it = video_in_flight_.find(face->sequence_id);
        record = std::move(it->second);
        video_in_flight_.erase(it);
    }
    finish_video(std::move(record), status);
}

// Wraps a handle in a new channel record and counts it in flight before any queue sees it, so no
// later stage can lower the count first. The caller must pass the record on; release_channel_face
// takes the count back if the face is dropped.
ThreadPool::FaceRecord ThreadPool::make_handle_task(std::unique_ptr<FaceHandle> handle) {
    FaceRecord task(new TaskParameter(false, false));
    task->init(std::move(handle));
    ++faces_in_flight_;
    return task;
}

// Ends a channel face that will give no result, and lowers the in-flight count once on either
// path. A record without a handle returns to face_pool_ for reuse; one with a handle also has its
// entries in the channel's manager released.
void ThreadPool::release_channel_face(FaceRecord face, bool failed_score) {
    if (!face->face_handle) {
        --faces_in_flight_;
        face_pool_.producer(std::move(face));
        return;
    }
    FaceHandleManager &manager = *managers_[face->channel];
    manager.reduce_buffer_track_map(face->frame_id);
    manager.release_dropped_face(face->track_id);
    --faces_in_flight_;
    // Extra bookkeeping for a failed score; a face dropped for its track's limit skips it.
    if (failed_score)
        manager.reduce_push_task_map(face->track_id);
}

// Appends to tasks without clearing it, since run_postfilter has already put the queued faces
// there. This is the second way handles reach the post-filter, next to those that grade_video_face
// queues when a frame closes.
void ThreadPool::inner_get_topk_face_handle(std::vector<FaceRecord> &tasks) {
    // Read once, so the loop bound stays the same for the whole pass even if the channel count
    // changes meanwhile.
    const uint64_t channels = channel_num_.load();
    for (uint64_t ch = 0; ch < channels; ++ch) {
        std::vector<std::unique_ptr<FaceHandle>> ready;
        managers_[ch]->get_facehandle(ready);
        for (std::unique_ptr<FaceHandle> &handle : ready) {
            if (!handle)
                continue;
            tasks.push_back(make_handle_task(std::move(handle)));
        }
    }
}
