// The pipeline built by make_threadpool on the face detector model: a
// generated detector network whose outputs decode to one known face, so a
// submitted frame or picture comes back with that face mapped to its full
// image and tracked.
#include "facesdk.h"
#include "model_network_fixture.h"
#include "test_pipeline_frames.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

const int kLandGrid[5][2] = {{8, 5}, {16, 9}, {32, 18}, {64, 36}, {128, 72}};

// A landscape detector network reporting one face: stride 16, anchor 2 at
// row 10, column 20, which decodes to (304, 144, 335, 175) in 1024 x 576.
std::string one_face_detector() {
    std::ostringstream d;
    d << "input u8 1024 576 1 data\n";
    for (const auto &grid : kLandGrid) {
        d << "output s32 " << grid[0] << " " << grid[1] << " 6\n";
        d << "output s32 " << grid[0] << " " << grid[1] << " 24\n";
        d << "output s32 " << grid[0] << " " << grid[1] << " 24\n";
    }
    d << testnet::set_element(9, 2, 10, 20, 3000);
    return d.str();
}

struct Fixture {
    DetectorConfig det{};
    FeatureConfig feat{};
    FaceAttributeConfig attr{};
    IouTrackerParams params{0.3f, 0.7f, 0, 0, 1, 10, 0.0f};
    GlobConfig glob{};
    LivenessConfig liveness{};
    std::string model;

    Fixture() {
        EXPECT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
        model = testnet::make_model_file("pipeline_det", one_face_detector());
        det.detect_threshold = 0.5f;
        det.dev_type = 1;
        det.use_face_head = 1;
        det.det_path = model.c_str();
        det.postfilter_path = testnet::scoring_postfilter();
        feat.model_path = testnet::constant_feature();
        feat.dev_type = 1;
        glob.min_face = 20;
        glob.yaw_th = 0.3f;
        glob.pitch_th = 0.5f;
        glob.blur_th = 0.7f;
        glob.channel_num = 2;
        glob.top_k = 1;
        glob.frame_interval = 125;
        glob.face_sum = 1;
    }
};

void expect_near_box(const Rect &r, float x1, float y1, float x2, float y2) {
    EXPECT_NEAR(r.x1, x1, 1.0f);
    EXPECT_NEAR(r.y1, y1, 1.0f);
    EXPECT_NEAR(r.x2, x2, 1.0f);
    EXPECT_NEAR(r.y2, y2, 1.0f);
}

TEST(ThreadPoolDetector, FramesAndPicturesCarryTheNetworksFace) {
    Fixture f;
    void *pool = make_threadpool(&f.det, &f.feat, &f.attr, &f.params, &f.glob, f.liveness);
    ASSERT_NE(pool, nullptr);
    ChipFrame full(2048, 1152), detection(1024, 576);
    for (uint64_t n = 0; n < 3; ++n)
        ASSERT_EQ(add_threadpool_task_v2(pool, &full.image(), &detection.image(), 1, 100000 + n), 0);
    ThreadPoolResult r{};
    int64_t track_id = -1;
    for (uint64_t n = 0; n < 3; ++n) {
        ASSERT_EQ(get_threadpool_result(pool, &r), 1);
        EXPECT_EQ(r.channel, 1u);
        EXPECT_EQ(r.frame_id, 100000 + n);
        EXPECT_EQ(r.kind, 1u);
        ASSERT_EQ(r.track_num, 1u);
        // Mapped to the full image by the ratio 2.
        expect_near_box(r.tracks[0].face_rect, 608, 288, 670, 350);
        if (n == 0)
            track_id = r.tracks[0].tracker_id;
        EXPECT_EQ(r.tracks[0].tracker_id, track_id);
    }
    // A picture given at detection size keeps the detector's coordinates.
    ASSERT_EQ(add_static_task(pool, &detection.image(), 7), 0);
    ASSERT_EQ(get_static_result(pool, &r), 0);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(r.channel, 16u);
    ASSERT_EQ(r.track_num, 1u);
    expect_near_box(r.tracks[0].rect, 304, 144, 335, 175);
    EXPECT_EQ(threadpool_empty(pool), 1);
    free_threadpool(pool);
}

TEST(ThreadPoolDetector, ConfigurationResetChangesTheThreshold) {
    Fixture f;
    void *pool = make_threadpool(&f.det, &f.feat, &f.attr, &f.params, &f.glob, f.liveness);
    ASSERT_NE(pool, nullptr);
    ChipFrame frame(1024, 576);
    // The network's face scores 3000 / 4096 = 0.73.
    const struct {
        float threshold;
        uint64_t tracks;
    } steps[] = {{0.5f, 1}, {0.8f, 0}, {0.7f, 1}};
    uint64_t id = 1;
    for (const auto &step : steps) {
        f.det.detect_threshold = step.threshold;
        ASSERT_EQ(reset_threadpool_config(pool, &f.det, &f.feat, &f.glob, &f.params), 0);
        ASSERT_EQ(add_threadpool_task(pool, &frame.image(), 0, id), 0);
        ThreadPoolResult r{};
        ASSERT_EQ(get_threadpool_result(pool, &r), 1);
        EXPECT_EQ(r.frame_id, id);
        EXPECT_EQ(r.track_num, step.tracks) << step.threshold;
        ++id;
    }
    free_threadpool(pool);
}

TEST(ThreadPoolDetector, BuiltInModelsBuildAndAnswer) {
    Fixture f;
    f.det.det_path = nullptr;
    void *pool = make_threadpool(&f.det, &f.feat, &f.attr, &f.params, &f.glob, f.liveness);
    ASSERT_NE(pool, nullptr);
    ChipFrame frame(1024, 576);
    ASSERT_EQ(add_threadpool_task(pool, &frame.image(), 0, 1), 0);
    ThreadPoolResult r{};
    ASSERT_EQ(get_threadpool_result(pool, &r), 1);
    EXPECT_EQ(r.frame_id, 1u);
    EXPECT_EQ(r.held_frame_num, 0u);
    free_threadpool(pool);
}

}  // namespace
