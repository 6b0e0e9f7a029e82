// Feature stage of the ThreadPool: six threads sharing one input buffer, each
// with its own extractor, turning whole faces into feature vectors; the
// thread that finishes a picture's last face completes the picture.
#include "pipeline/threadpool.h"
#include "pipeline/threadpool_internal.h"

#include "pipeline/face_handle.h"
#include "pipeline/face_stage_rules.h"
#include "support/fatal.h"
#include "daxface/feature.h"

using pool_internal::kPoolSource;
using pool_internal::name_stage_thread;
using pool_internal::record_loop;

FeatureConfig ThreadPool::extractor_config(const FeatureConfig &given) {
    FeatureConfig c = given;
    c.feature_size = kFeatureSize;
    c.stn_path = nullptr;
    c.model_type = 1;
    return c;
}

void ThreadPool::extra_feature_thread(int index) { run_features(index, false); }

void ThreadPool::manual_extra_feature_thread(int index) { run_features(index, true); }

void ThreadPool::run_features(int index, bool manual) {
    const char *function = manual ? "manual_extra_feature_thread" : "extra_feature_thread";
    name_stage_thread("dqf_thread8", manual);
    Feature &model = *features_[index];
    record_loop(running_, to_features_, 2, [&](FaceRecord face) {
        std::vector<LANDMARKS> marks{face->landmarks};
        model.landmarks = marks;
        bool done = false;
        while (!done) {
            // An attribute task carries no face handle: its own image is the source.
            if (face->face_handle)
                model.feature_stn_pre(face->face_handle, marks);
            else
                model.feature_stn_pre(face->image, marks);
            model.feature_stn_proc();
            model.feature_stn_post();
            model.feature_pre();
            model.feature_proc();
            done = model.feature_post().first;
        }
        if (model.results.empty())
            dqf::fatal(kPoolSource, __LINE__, function);
        face->feature = model.results[0];
        if (face->is_picture) {
            write_picture_record(*face, function,
                                 [&](DqfTaskImage &record) { record.features[face->index] = face->feature; });
            end_picture_face(*face, false, function);
            return;
        }
        // A channel face is finished: it stays counted in flight until a
        // result call takes it.
        if (manual)
            face->status = 0;
        face_results_.producer(std::move(face));
    });
}
