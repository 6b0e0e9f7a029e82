// Liveness and attribute stages of the ThreadPool: one face per network run,
// picture results written at the face's index, channel faces over their
// track's face limit released, every face routed on toward the features.
#include "pipeline/threadpool.h"
#include "pipeline/threadpool_internal.h"

#include "pipeline/face_handle.h"
#include "pipeline/face_stage_rules.h"
#include "support/fatal.h"
#include "daxface/attribute.h"
#include "daxface/liveness.h"

using pool_internal::kPoolSource;
using pool_internal::name_stage_thread;
using pool_internal::record_loop;

// Two network stages that a face may pass between fine landmarks and feature extraction. Each
// thread takes a face from its own queue, repeats prepare, run and post until post reports
// completion, and stores the result in the face, and for a picture also in the shared in-flight
// record. Channel faces go through keep_within_limit instead, which may consume them. Liveness
// comes first and leads to attributes or features; attributes lead to features alone.
void ThreadPool::liveness_thread() {
    const char *function = "liveness_thread";
    name_stage_thread("dqf_thread6", false);
    Liveness &model = *liveness_;
    record_loop(running_, to_liveness_, 4, [&](FaceRecord face) {
        std::vector<LANDMARKS> marks{face->landmarks};
        bool done = false;
        while (!done) {
            if (face->face_handle)
                model.liveness_pre_default(face->face_handle, marks);
            else
                model.liveness_pre_default(face->image, marks);
            model.liveness_proc();
            done = model.liveness_post();
        }
        face->liveness = model.scores;
        // Checked before the picture write below, which reads the first score.
        if (face->liveness.empty())
            dqf::fatal(kPoolSource, __LINE__, function);
        if (face->is_picture) {
            write_picture_record(*face, function,
                                 [&](DqfTaskImage &record) { record.liveness_scores[face->index] = face->liveness[0]; });
        } else if (!keep_within_limit(face)) {
            // Leaves this step only: the face has been released, and the thread's loop goes on to
            // the next record.
            return;
        }
        if (face_stages::after_liveness(do_attr_) == face_stages::Route::Attributes)
            to_attr_.producer(std::move(face));
        else
            to_features_.producer(std::move(face));
    });
}

void ThreadPool::attr_thread() {
    const char *function = "attr_thread";
    name_stage_thread("dqf_thread7", false);
    FaceAttribute &model = *attributes_;
    record_loop(running_, to_attr_, 4, [&](FaceRecord face) {
        std::vector<LANDMARKS> marks{face->landmarks};
        bool done = false;
        while (!done) {
            if (face->face_handle)
                model.faceattr_pre(face->face_handle, marks);
            else
                model.faceattr_pre(face->image, marks);
            model.faceattr_proc();
            done = model.faceattr_post();
        }
        // One face went in, so exactly one result must come out; any other count could not be
        // matched to the face.
        if (model.results.size() != 1)
            dqf::fatal(kPoolSource, __LINE__, function);
        face->attrs = model.results[0];
        if (face->is_picture) {
            write_picture_record(*face, function,
                                 [&](DqfTaskImage &record) { record.attrs[face->index] = face->attrs; });
        } else if (!keep_within_limit(face)) {
            return;
        }
        to_features_.producer(std::move(face));
    });
}

// Takes the face by reference so that it stays with the caller on true. On false it has been moved
// away and must not be touched again.
bool ThreadPool::keep_within_limit(FaceRecord &face) {
    FaceHandleManager &manager = *managers_[face->channel];
    if (face_stages::limit_verdict(manager.over_face_limit(face->track_id), manager.top_k()) ==
        face_stages::Verdict::Pass)
        return true;
    // The face is dropped for its track's limit, not for its score, so release_channel_face skips
    // the score bookkeeping.
    release_channel_face(std::move(face), false);
    return false;
}
