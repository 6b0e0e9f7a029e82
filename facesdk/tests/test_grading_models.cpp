// Pose/blur, post-filter and fine-landmark wrappers on generated networks:
// pass splitting, per-face order, landmark placement and the fine-landmark
// round trip through the mean-shape crop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "chip/chip.h"
#include "pipeline/face_handle.h"
#include "image/shape_tables.h"
#include "daxface/grading_models.h"
#include "model_network_fixture.h"

namespace {

// Grey picture whose face boxes are filled with distinct values.
struct Picture {
    hiSVP_IMAGE_S img;
    Picture(uint32_t w, uint32_t h) : img(create_svp_image(h, w, w, 1)) {
        std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(img.au64VirAddr[0])), 0, size_t(w) * h);
    }
    ~Picture() { destroy_svp_image(&img); }
    void fill(const Rect &r, uint8_t v) {
        auto *p = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(img.au64VirAddr[0]));
        for (int y = int(r.y1); y < int(r.y2); ++y)
            std::memset(p + size_t(y) * img.au32Stride[0] + int(r.x1), v, size_t(r.x2 - r.x1));
    }
};

std::string poseblur_net() {
    // pitch = the crop's first pixel, yaw = 0.5, blur = the centre pixel / 2
    return "input u8 32 32 1\noutput s32 3 1 1\n" + testnet::set_element(0, 0, 0, 1, 2048) +
           "op copy 0 0 0 0 0 0 0 0 1 1 1 4096 0\n"
           "op copy 0 0 0 16 16 0 0 2 1 1 1 2048 0\n";
}

class GradingModels : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS); }
};

}  // namespace

TEST_F(GradingModels, SeventeenFacesTakeTwoPoseBlurPasses) {
    std::string path = testnet::make_model_file("poseblur", poseblur_net());
    DQFPoseBlur pb({path.c_str(), 1});
    Picture pic(640, 480);
    std::vector<IouTrackerResult> tracks(17);
    for (int k = 0; k < 17; ++k) {
        Rect r{float(10 + (k % 6) * 100), float(10 + (k / 6) * 150), float(90 + (k % 6) * 100),
               float(130 + (k / 6) * 150), 1};
        tracks[k].face_rect = r;
        tracks[k].head_rect = r;
        pic.fill(r, static_cast<uint8_t>(10 + k * 10));
    }
    pb.set_rects(tracks);
    int passes = 0;
    bool done = false;
    while (!done) {
        pb.poseblur_pre(pic.img);
        pb.poseblur_proc();
        done = pb.poseblur_post();
        ++passes;
        ASSERT_LE(passes, 3);
    }
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(pb.start, 0u);
    ASSERT_EQ(pb.results.size(), 17u);
    for (int k = 0; k < 17; ++k) {
        EXPECT_FLOAT_EQ(pb.results[k].pitch, 10 + k * 10) << "face " << k;
        EXPECT_FLOAT_EQ(pb.results[k].yaw, 0.5f);
        EXPECT_FLOAT_EQ(pb.results[k].blurriness, (10 + k * 10) / 2.0f);
        EXPECT_EQ(pb.results[k].roll, 0.0f);
        EXPECT_EQ(pb.results[k].extra, 0u);
    }
}

TEST_F(GradingModels, PoseBlurPerFaceImagesUseTheCropRegion) {
    std::string path = testnet::make_model_file("poseblur", poseblur_net());
    DQFPoseBlur pb({path.c_str(), 1});
    Picture a(200, 200), b(200, 200);
    a.fill({0, 0, 200, 200, 0}, 40);
    b.fill({0, 0, 200, 200, 0}, 90);
    std::vector<hiSVP_IMAGE_S> images = {a.img, b.img};
    std::vector<IouTrackerResult> tracks(2);
    tracks[0].face_rect = {100, 100, 199, 149, 1};  // wider than 1.2 × high
    tracks[1].face_rect = {50, 5, 69, 104, 1};     // narrow, near the top
    pb.set_rects(tracks);
    pb.poseblur_pre(images);
    EXPECT_FLOAT_EQ(pb.faces[0].rect.y1, 70);
    EXPECT_FLOAT_EQ(pb.faces[0].rect.y2, 169);
    EXPECT_FLOAT_EQ(pb.faces[1].rect.y1, 0);
    EXPECT_FLOAT_EQ(pb.faces[1].rect.y2, 119);
    pb.poseblur_proc();
    EXPECT_TRUE(pb.poseblur_post());
    EXPECT_FLOAT_EQ(pb.results[0].pitch, 40);
    EXPECT_FLOAT_EQ(pb.results[1].pitch, 90);
}

TEST_F(GradingModels, PostFilterPlacesLandmarksInTheUnclampedBox) {
    std::ostringstream net;
    net << "input u8 64 64 1\noutput s32 164 1 1\nconst";
    net << " 0 " << 3 * 4096 / 4;
    for (int k = 0; k < 81; ++k) net << " " << k * 4096 << " " << (80 - k) * 2048;
    net << "\nop const 0 0\n";
    std::string path = testnet::make_model_file("postfilter", net.str());
    DQFPostFilter *pf = make_postfilter({0.5f, 2, path.c_str()});
    Picture pic(640, 480);
    std::vector<IouTrackerResult> tracks(2);
    tracks[0].face_rect = {-20, 10, 108, 138, 0.9f};   // partly outside
    tracks[1].face_rect = {600, 400, 728, 528, 0.8f};  // partly outside
    pf->set_rects(tracks);
    int passes = 0;
    bool done = false;
    while (!done) {
        pf->postfilter_pre(pic.img);
        pf->postfilter_proc();
        done = pf->postfilter_post();
        ++passes;
    }
    EXPECT_EQ(passes, 2);
    ASSERT_EQ(pf->landmarks.size(), 2u);
    const float x0[2] = {-20, 600}, y0[2] = {10, 400};
    for (int f = 0; f < 2; ++f) {
        EXPECT_FLOAT_EQ(pf->landmarks[f].score, 0.75f);
        EXPECT_FLOAT_EQ(pf->landmarks[f].det_box.rect.x1, x0[f]) << "unclamped box kept";
        for (int k = 0; k < 81; k += 10) {
            EXPECT_FLOAT_EQ(pf->landmarks[f].points[k].x, x0[f] + k);
            EXPECT_FLOAT_EQ(pf->landmarks[f].points[k].y, y0[f] + (80 - k) / 2.0f);
        }
    }
    EXPECT_FLOAT_EQ(pf->faces[0].rect.x1, 0) << "the crop used the clamped box";
    free_postfilter(pf);
    free_postfilter(nullptr);
}

TEST_F(GradingModels, FineLandmarksOfAMeanShapeNetworkEqualTheCoarseOnes) {
    const int e = 128;
    std::ostringstream net;
    net << "input u8 " << e << " " << e << " 1\noutput s32 162 1 1\nconst";
    for (int j = 0; j < 81; ++j)
        net << " " << std::lround((dqf::kMeanShape81[j].x + 0.5) * 4096) << " "
            << std::lround((dqf::kMeanShape81[j].y + 0.5) * 4096);
    net << "\nop const 0 0\n";
    std::string path = testnet::make_model_file("fine_landmark", net.str());
    DQFFineLandmark *fl = make_fine_landmark({1, path.c_str()});
    Picture pic(640, 480);
    const float thetas[] = {0.3f, -0.5f, 0.0f};
    std::vector<IouTrackerResult> tracks(3);
    fl->set_rects(tracks);
    fl->landmarks.assign(3, LANDMARKS{});
    for (int f = 0; f < 3; ++f) {
        const float s = 150, tx = 200 + 120 * f, ty = 240;
        for (int i = 0; i < 81; ++i) {
            const Point2f m = dqf::kMeanShape81[i];
            fl->landmarks[f].points[i] = {s * (std::cos(thetas[f]) * m.x - std::sin(thetas[f]) * m.y) + tx,
                                          s * (std::sin(thetas[f]) * m.x + std::cos(thetas[f]) * m.y) + ty};
        }
    }
    std::vector<LANDMARKS> coarse = fl->landmarks;
    bool done = false;
    int passes = 0;
    while (!done) {
        fl->fine_landmark_pre(pic.img);
        fl->fine_landmark_proc();
        done = fl->fine_landmark_post();
        ++passes;
    }
    EXPECT_EQ(passes, 3);
    // Per-face form (one image per face, no crop handle): the same results.
    DQFFineLandmark per_face(fl);
    per_face.landmarks = coarse;
    std::vector<hiSVP_IMAGE_S> images(3, pic.img);
    std::unique_ptr<FaceHandle> none;
    for (done = false; !done;) {
        per_face.fine_landmark_pre(images, none);
        per_face.fine_landmark_proc();
        done = per_face.fine_landmark_post();
    }
    for (int f = 0; f < 3; ++f) {
        EXPECT_FLOAT_EQ(per_face.angles[f], fl->angles[f]);
        EXPECT_FLOAT_EQ(per_face.landmarks[f].points[7].x, fl->landmarks[f].points[7].x);
    }
    for (int f = 0; f < 3; ++f) {
        EXPECT_NEAR(fl->angles[f], -thetas[f], 1e-4) << "face " << f;
        // Within the Q12 step of the output: 128 / 4096 crop units, about
        // 0.037 pixels at this face size, half of it by rounding.
        for (int j = 0; j < 81; ++j) {
            EXPECT_NEAR(fl->landmarks[f].points[j].x, coarse[f].points[j].x, 0.025) << f << "/" << j;
            EXPECT_NEAR(fl->landmarks[f].points[j].y, coarse[f].points[j].y, 0.025) << f << "/" << j;
        }
    }
    free_fine_landmark(fl);
}

TEST_F(GradingModels, FineLandmarkWithoutFacesCompletesAtOnce) {
    std::string path = testnet::make_model_file("fine_landmark0", "input u8 128 128 1\noutput s32 162 1 1\n");
    DQFFineLandmark fl({3, path.c_str()});
    Picture pic(64, 64);
    fl.fine_landmark_pre(pic.img);
    fl.fine_landmark_proc();
    EXPECT_TRUE(fl.fine_landmark_post());
}

TEST_F(GradingModels, HoldersShareAndUnload) {
    std::string path = testnet::make_model_file("poseblur", poseblur_net());
    {
        DQFPoseBlur a({path.c_str(), 1});
        DQFPoseBlur b(&a);
        EXPECT_TRUE(DQFPoseBlur::_poseblur_model);
    }
    EXPECT_FALSE(DQFPoseBlur::_poseblur_model);
}

using GradingModelsDeath = GradingModels;
TEST_F(GradingModelsDeath, FatalChecks) {
    // The NNIE stand-in runs worker threads: death tests re-run the program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string path = testnet::make_model_file("poseblur", poseblur_net());
    EXPECT_DEATH(DQFPoseBlur({path.c_str(), 0}), "src/daxface/pose_blur_hi3559a:40 DQFPoseBlur");
    std::string wrong = testnet::make_model_file("pf_wrong", "input u8 64 64 1\noutput s32 160 1 1\n");
    EXPECT_DEATH(DQFPostFilter({0.5f, 1, wrong.c_str()}), "src/daxface/postfilter_hi3559a:49 DQFPostFilter");
    DQFPoseBlur pb({path.c_str(), 1});
    Picture pic(64, 64);
    EXPECT_DEATH(pb.poseblur_pre(pic.img), "src/daxface/pose_blur_hi3559a:124 poseblur_pre");
    LandmarkResults none{nullptr, 0};
    EXPECT_DEATH(pb.set_rects(&none), "src/daxface/pose_blur_hi3559a:214 set_rects");
}
