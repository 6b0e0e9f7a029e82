// Post-filter and fine-landmark stages of the ThreadPool: score every face
// (dropping weak ones and enforcing the channels' face limits), refine the
// landmarks and roll of the survivors and route them on.
#include "pipeline/threadpool.h"
#include "pipeline/threadpool_internal.h"

#include "pipeline/face_handle.h"
#include "pipeline/face_stage_rules.h"
#include "support/fatal.h"
#include "daxface/grading_models.h"

using pool_internal::kPoolSource;
using pool_internal::name_stage_thread;
using pool_internal::record_loop;
using pool_internal::stage_loop;

// Scores faces in one stage and refines the survivors in the next, with post_to_fine_ as the queue
// between them. run_postfilter gathers a batch, and filter_face then decides each face alone: pass
// it on, end it as a picture face, return it as a dropped manual result, or release it to its
// channel. run_fine_landmark handles one face at a time, and route_face picks its next queue. Both
// stages have a normal and a manual entry that share one body.
void ThreadPool::postfilter_thread() { run_postfilter(false); }

void ThreadPool::manual_postfilter_thread() { run_postfilter(true); }

void ThreadPool::run_postfilter(bool manual) {
    const char *function = manual ? "manual_postfilter_thread" : "postfilter_thread";
    name_stage_thread("dqf_thread4", manual);
    DQFPostFilter &model = *postfilter_;
    std::vector<FaceRecord> batch;
    std::vector<hiSVP_IMAGE_S> images;
    std::vector<IouTrackerResult> tracks;
    // The manual pipeline scores one face at a time; the other takes every
    // waiting face and the faces its managers have ready.
    auto take = [&] {
        batch.clear();
        if (manual) {
            FaceRecord face = poseblur_to_postfilter_.consumer_nonblock(true);
            if (face)
                batch.push_back(std::move(face));
        } else {
            // Drains the queue without blocking, so the batch has no fixed size; faces that the
            // channel managers hold ready are then appended to the same batch.
            while (FaceRecord face = poseblur_to_postfilter_.consumer_nonblock(true))
                batch.push_back(std::move(face));
            inner_get_topk_face_handle(batch);
        }
        return !batch.empty();
    };
    stage_loop(running_, manual ? 4 : 2, take, [&] {
        images.clear();
        tracks.clear();
        for (FaceRecord &face : batch) {
            // The network reads a face crop with the CPU.
            if (face->face_handle)
                face_stages::prepare_crop_for_cpu(*face->face_handle);
            // images and tracks are filled in batch order, because the model's results are matched
            // to faces by position alone.
            images.push_back(face->image);
            tracks.push_back(face->track);
        }
        model.set_rects(tracks);
        bool done = false;
        while (!done) {
            // The same images are prepared again on each pass until postfilter_post reports that
            // the whole batch is done.
            model.postfilter_pre(images);
            model.postfilter_proc();
            done = model.postfilter_post();
        }
        const std::vector<LANDMARKS> marks = model.landmarks;
        // A shorter result list would make the loop below read past its end, and a longer one
        // would mean that positions no longer match the faces.
        if (marks.size() != batch.size())
            dqf::fatal(kPoolSource, __LINE__, function);
        for (size_t i = 0; i < batch.size(); ++i) {
            batch[i]->landmarks = marks[i];
            // The record is moved out, leaving an empty slot in batch until the next take clears
            // it.
            filter_face(std::move(batch[i]), manual, function);
        }
    });
}

// Owns the face and must hand it on or end it on every path. Pictures and manual faces are judged
// with 0 and false in place of the threshold and limit arguments; only the remaining channel faces
// consult their manager.
void ThreadPool::filter_face(FaceRecord face, bool manual, const char *function) {
    const float score = face->landmarks.score;
    if (face->is_picture) {
        // Written before the verdict, so the picture's record holds the landmarks of a dropped
        // face as well.
        write_picture_record(*face, function,
                             [&](DqfTaskImage &record) { record.landmarks[face->index] = face->landmarks; });
        if (face_stages::postfilter_verdict(true, manual, score, 0, false, 0) == face_stages::Verdict::Pass) {
            post_to_fine_.producer(std::move(face));
            return;
        }
        end_picture_face(*face, true, function);
        return;
    }
    if (manual) {
        if (face_stages::postfilter_verdict(false, true, score, 0, false, 0) == face_stages::Verdict::Pass) {
            post_to_fine_.producer(std::move(face));
        } else {
            // A dropped manual face is still queued as a result, with its status telling the
            // caller why it has no feature.
            face->status = kTaskPostFilterDropped;
            face_results_.producer(std::move(face));
        }
        return;
    }
    FaceHandleManager &manager = *managers_[face->channel];
    const face_stages::Verdict verdict =
        face_stages::postfilter_verdict(false, false, score, postfilter_->config.threshold,
                                        manager.over_face_limit(face->track_id), manager.top_k());
    if (verdict == face_stages::Verdict::Pass) {
        // Has to come before the move below, after which face no longer holds the record.
        if (face->face_handle)
            face->face_handle->start_csc_if_ready();
        post_to_fine_.producer(std::move(face));
        return;
    }
    // Tells a score drop from a limit drop, since release_channel_face does one more step for a
    // failed score.
    release_channel_face(std::move(face), verdict == face_stages::Verdict::DropScore);
}

// Marks one picture face as ended. finish_picture_face yields the record only when the picture is
// complete, so earlier faces queue nothing: with three faces, the third to end sends the picture
// to picture_results_.
void ThreadPool::end_picture_face(const TaskParameter &face, bool dropped, const char *function) {
    FrameRecord done = face_stages::finish_picture_face(picture_in_flight_, picture_map_mutex_, face.sequence_id,
                                                        face.index, dropped, function);
    if (done)
        picture_results_.producer(std::move(done));
}

void ThreadPool::fine_landmark_thread() { run_fine_landmark(false); }

void ThreadPool::manual_fine_landmark_thread() { run_fine_landmark(true); }

void ThreadPool::run_fine_landmark(bool manual) {
    const char *function = manual ? "manual_fine_landmark_thread" : "fine_landmark_thread";
    name_stage_thread("dqf_thread5", manual);
    DQFFineLandmark &model = *fine_landmark_;
    record_loop(running_, post_to_fine_, 4, [&](FaceRecord face) {
        if (face->face_handle)
            face_stages::prepare_crop_for_cpu(*face->face_handle);
        std::vector<hiSVP_IMAGE_S> images{face->image};
        std::vector<IouTrackerResult> tracks{face->track};
        model.set_rects(tracks);
        // landmarks is input and output at once: the coarse points are put in here and the refined
        // ones read back after the loop.
        model.landmarks.assign(1, face->landmarks);
        bool done = false;
        while (!done) {
            model.fine_landmark_pre(images, face->face_handle);
            model.fine_landmark_proc();
            done = model.fine_landmark_post();
        }
        if (model.landmarks.size() != 1 || model.angles.size() != 1)
            dqf::fatal(kPoolSource, __LINE__, function);
        face->landmarks = model.landmarks[0];
        face->poseblur.roll = model.angles[0];
        if (face->is_picture && !manual) {
            // Replaces the entry that the pose/blur stage wrote for this face, so that the picture
            // also reports the refined roll.
            write_picture_record(*face, function,
                                 [&](DqfTaskImage &record) { record.all_poseblurs[face->index] = face->poseblur; });
        }
        route_face(std::move(face), manual);
    });
}

void ThreadPool::route_face(FaceRecord face, bool manual) {
    // Liveness is a setting of the face's channel, while attributes are a setting of the whole
    // pool.
    switch (face_stages::after_fine_landmark(manual, managers_[face->channel]->do_liveness(), do_attr_)) {
    case face_stages::Route::Liveness: to_liveness_.producer(std::move(face)); break;
    case face_stages::Route::Attributes: to_attr_.producer(std::move(face)); break;
    case face_stages::Route::Features: to_features_.producer(std::move(face)); break;
    }
}
