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

#include <sys/prctl.h>

#include <chrono>

using pool_internal::kPoolSource;
using pool_internal::pause_ms;

void ThreadPool::liveness_thread() {
    const char *function = "liveness_thread";
    prctl(PR_SET_NAME, "dqf_thread6", 0, 0, 0);
    Liveness &model = *liveness_;
    while (running_) {
        FaceRecord face = to_liveness_.consumer_nonblock(true);
        if (!face) {
            pause_ms(4);
            continue;
        }
        std::vector<LANDMARKS> marks{face->landmarks};
        bool done = false;
        while (!done) {
            if (face->face_handle)
                model.liveness_pre(face->face_handle, marks, 224, 224, 2.0f, 1.3333334f, 1.1f, 12100);
            else
                model.liveness_pre(face->image, marks, 224, 224, 2.0f, 1.3333334f, 1.1f, 12100);
            model.liveness_proc();
            done = model.liveness_post();
        }
        face->liveness = model.scores;
        if (face->liveness.empty())
            dqf::fatal(kPoolSource, __LINE__, function);
        if (face->is_picture) {
            write_picture_record(*face, function,
                                 [&](DqfTaskImage &record) { record.liveness_scores[face->index] = face->liveness[0]; });
        } else if (!keep_within_limit(face)) {
            continue;
        }
        if (face_stages::after_liveness(do_attr_) == face_stages::Route::Attributes)
            to_attr_.producer(std::move(face));
        else
            to_features_.producer(std::move(face));
    }
}

void ThreadPool::attr_thread() {
    const char *function = "attr_thread";
    prctl(PR_SET_NAME, "dqf_thread7", 0, 0, 0);
    FaceAttribute &model = *attributes_;
    while (running_) {
        FaceRecord face = to_attr_.consumer_nonblock(true);
        if (!face) {
            pause_ms(4);
            continue;
        }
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
        if (model.results.size() != 1)
            dqf::fatal(kPoolSource, __LINE__, function);
        face->attrs = model.results[0];
        if (face->is_picture) {
            write_picture_record(*face, function,
                                 [&](DqfTaskImage &record) { record.attrs[face->index] = face->attrs; });
        } else if (!keep_within_limit(face)) {
            continue;
        }
        to_features_.producer(std::move(face));
    }
}

bool ThreadPool::keep_within_limit(FaceRecord &face) {
    FaceHandleManager &manager = *managers_[face->channel];
    if (face_stages::limit_verdict(manager.over_face_limit(face->track_id), manager.top_k()) ==
        face_stages::Verdict::Pass)
        return true;
    release_channel_face(std::move(face), false);
    return false;
}
