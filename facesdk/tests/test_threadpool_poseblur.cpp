// The pose/blur stage inside the pipeline, with a pose/blur network that
// gives every face yaw 0.5: threshold edges decide which picture faces and
// which tracks of a manual-mode frame survive, and what status results carry.
#include "test_pipeline.h"

#include <gtest/gtest.h>

namespace {

using namespace pipeline_test;

const char *constant_yaw_net() {
    static const std::string path = testnet::make_model_file(
        "poseblur_yaw", "input u8 32 32 1\noutput s32 3 1 1\n" + testnet::set_element(0, 0, 0, 1, 2048));
    return path.c_str();
}

Configs stage_configs(float yaw_th, bool manual) {
    Configs c = channels(1, 0, manual);
    c.det.poseblur_path = constant_yaw_net();
    c.glob.yaw_th = yaw_th;
    return c;
}

const std::vector<Rect> kTwoFaces = {{50, 50, 110, 110, 0}, {150, 40, 230, 120, 0}};

}  // namespace

TEST(ThreadPoolPoseBlur, PictureFacesPassAtTheThresholdAndAllFailingEndsAsPoseBlurDrop) {
    const struct {
        float yaw_th;
        uint64_t kind, faces;
    } cases[] = {{0.5f, 2, 2}, {0.49f, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.yaw_th);
        Pipeline p(stage_configs(c.yaw_th, false));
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
        Pipeline p(stage_configs(c.yaw_th, true));
        ChipFrame frame(320, 240);
        frame.set_boxes(kTwoFaces, 0);
        ASSERT_EQ(add_threadpool_track_task(p.pool, &frame.image(), &frame.image(), 0, 5), 0);
        ThreadPoolTrackerResult t{};
        ASSERT_TRUE(eventually([&] { return get_threadpool_track_result(p.pool, &t) == 0; }));
        EXPECT_EQ(t.frame_id, 5u);
        EXPECT_EQ(t.status, c.status);
        ASSERT_EQ(t.poseblur_num, 2u);
        for (uint64_t i = 0; i < t.poseblur_num; ++i)
            EXPECT_FLOAT_EQ(t.poseblurs[i].yaw, 0.5f);
        EXPECT_EQ(p.pool->in_flight(), 0);
    }
}
