// Test support for the pipeline tests: the configuration records of a small
// pipeline with scripted detectors, the pipeline's lifetime, and result loops
// that tell frame results from face results.
#pragma once

#include "pipeline/threadpool.h"
#include "facesdk.h"
#include "model_network_fixture.h"
#include "test_pipeline_frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace pipeline_test {

struct Configs {
    DetectorConfig det{};
    FeatureConfig feat{};
    FaceAttributeConfig attr{};
    IouTrackerParams params{};
    GlobConfig glob{};
    LivenessConfig liveness{};

    explicit Configs(uint64_t channels) {
        det.detect_threshold = 0.5f;
        det.dev_type = feat.dev_type = attr.dev_type = liveness.dev_type = 1;
        det.postfilter_path = testnet::scoring_postfilter();
        feat.model_path = testnet::constant_feature();
        params.score_threshold = 0.3f;
        params.cost_threshold = 0.7f;
        params.t_min_head = 0;
        params.t_min_face = 0;
        params.m_tolerance = 1;
        params.max_history_len = 10;
        params.smooth_factor = 0.0f;
        glob.min_face = 20;
        glob.yaw_th = 0.3f;
        glob.pitch_th = 0.5f;
        glob.blur_th = 0.7f;
        glob.channel_num = channels;
        glob.top_k = 1;
        glob.frame_interval = 125;
        glob.face_sum = 1;
    }
};

inline Configs channels(uint64_t n, uint64_t ds_mode = 0, bool manual = false) {
    Configs c(n);
    c.glob.ds_mode = ds_mode;
    c.glob.manual_mode = manual ? 1 : 0;
    return c;
}

// The four combinations of the liveness and attribute stages.
struct StageFlags {
    bool liveness, attr;
    std::string name() const { return std::string(liveness ? "liveness" : "-") + (attr ? " attributes" : " -"); }
};
inline const StageFlags kStageFlags[] = {{false, false}, {true, false}, {false, true}, {true, true}};

inline Configs with_stages(Configs c, const StageFlags &flags) {
    c.glob.do_liveness = flags.liveness;
    c.glob.do_attr = flags.attr;
    return c;
}

class Pipeline {
public:
    explicit Pipeline(Configs c) : configs(c) {
        pool = new ThreadPool(c.det, c.feat, c.attr, c.params, c.glob, c.liveness, scripted_factory(script));
    }
    ~Pipeline() {
        script.open(0);
        script.open(1);
        free_threadpool(pool);
    }
    Configs configs;
    DetectorScript script;
    ThreadPool *pool = nullptr;
};

template <typename Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

using ResultSink = std::function<void(const ThreadPoolResult &)>;

inline bool is_face_result(const ThreadPoolResult &r) { return r.kind == 2; }

// Takes results until `frames` frame results came, handing each frame and
// each face result to its sink; returns the number of face results taken.
inline uint64_t take_frames(ThreadPool *pool, uint64_t frames, const ResultSink &on_frame,
                            const ResultSink &on_face = nullptr) {
    uint64_t faces = 0;
    ThreadPoolResult r{};
    while (frames > 0) {
        EXPECT_EQ(get_threadpool_result(pool, &r), 1);
        if (is_face_result(r)) {
            ++faces;
            if (on_face)
                on_face(r);
            continue;
        }
        --frames;
        if (on_frame)
            on_frame(r);
    }
    return faces;
}

// Takes the face results still to come once every frame result was taken,
// until nothing is in flight; false if that does not happen.
inline bool drain_faces(ThreadPool *pool, const ResultSink &on_face) {
    ThreadPoolResult r{};
    const bool drained = eventually([&] {
        while (threadpool_dynamic_empty(pool) == 0) {
            EXPECT_EQ(get_threadpool_result(pool, &r), 1);
            EXPECT_TRUE(is_face_result(r)) << "a frame result after the last frame";
            if (on_face)
                on_face(r);
        }
        return pool->in_flight() == 0;
    });
    return drained;
}

}  // namespace pipeline_test
