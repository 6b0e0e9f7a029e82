// The pose/blur stage inside the pipeline, with a pose/blur network that
// gives every face yaw 0.5: threshold edges decide which picture faces and
// which tracks of a manual-mode frame survive, and what status results carry.
#include "common/threadpool.h"
#include "facesdk.h"
#include "model_network_fixture.h"
#include "test_pipeline_frames.h"

#include <gtest/gtest.h>

namespace {

std::string constant_yaw_net() {
    return "input u8 32 32 1\noutput s32 3 1 1\n" + testnet::set_element(0, 0, 0, 1, 2048);
}

struct StagePipeline {
    StagePipeline(float yaw_th, bool manual) : model(testnet::make_model_file("poseblur_yaw", constant_yaw_net())) {
        det.detect_threshold = 0.5f;
        det.dev_type = feat.dev_type = attr.dev_type = liveness.dev_type = 1;
        det.poseblur_path = model.c_str();
        det.postfilter_path = testnet::scoring_postfilter();
        feat.model_path = testnet::constant_feature();
        params.score_threshold = 0.3f;
        params.cost_threshold = 0.7f;
        params.m_tolerance = 1;
        params.max_history_len = 10;
        glob.min_face = 20;
        glob.yaw_th = yaw_th;
        glob.pitch_th = 0.5f;
        glob.blur_th = 0.7f;
        glob.channel_num = 1;
        glob.top_k = 1;
        glob.frame_interval = 125;
        glob.face_sum = 1;
        glob.manual_mode = manual ? 1 : 0;
        pool = new ThreadPool(det, feat, attr, params, glob, liveness, scripted_factory(script));
    }
    ~StagePipeline() {
        script.open(0);
        script.open(1);
        free_threadpool(pool);
    }
    std::string model;
    DetectorConfig det{};
    FeatureConfig feat{};
    FaceAttributeConfig attr{};
    IouTrackerParams params{};
    GlobConfig glob{};
    LivenessConfig liveness{};
    DetectorScript script;
    ThreadPool *pool = nullptr;
};

const std::vector<Rect> kTwoFaces = {{50, 50, 110, 110, 0}, {150, 40, 230, 120, 0}};

}  // namespace

TEST(ThreadPoolPoseBlur, PictureFacesPassAtTheThresholdAndAllFailingEndsAsPoseBlurDrop) {
    const struct {
        float yaw_th;
        uint64_t kind, faces;
    } cases[] = {{0.5f, 2, 2}, {0.49f, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.yaw_th);
        StagePipeline p(c.yaw_th, false);
        ChipFrame picture(320, 240);
        picture.set_boxes(kTwoFaces, 1);
        ASSERT_EQ(add_static_task(p.pool, &picture.image(), 77), 0);
        ThreadPoolResult r{};
        ASSERT_EQ(get_static_result(p.pool, &r), 0);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.track_num, c.faces);
        ASSERT_EQ(r.poseblur_num, c.faces);
        for (uint64_t i = 0; i < r.poseblur_num; ++i)
            EXPECT_FLOAT_EQ(r.poseblurs[i].yaw, 0.5f);
        EXPECT_EQ(p.pool->in_flight(), 0);
    }
}

TEST(ThreadPoolPoseBlur, ManualFramesReportGradesAndAllFailingIsStatusThree) {
    const struct {
        float yaw_th;
        int64_t status;
    } cases[] = {{0.5f, 0}, {0.3f, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.yaw_th);
        StagePipeline p(c.yaw_th, true);
        ChipFrame frame(320, 240);
        frame.set_boxes(kTwoFaces, 0);
        ASSERT_EQ(add_threadpool_track_task(p.pool, &frame.image(), &frame.image(), 0, 5), 0);
        ThreadPoolTrackerResult t{};
        while (get_threadpool_track_result(p.pool, &t) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(t.frame_id, 5u);
        EXPECT_EQ(t.status, c.status);
        ASSERT_EQ(t.poseblur_num, 2u);
        for (uint64_t i = 0; i < t.poseblur_num; ++i)
            EXPECT_FLOAT_EQ(t.poseblurs[i].yaw, 0.5f);
        EXPECT_EQ(p.pool->in_flight(), 0);
    }
}
