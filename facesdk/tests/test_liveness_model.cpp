// Liveness model: crop squares and scores by the numbers, and the whole
// model on the NNIE stand-in over face handles cut from a YUV frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "image/crop_resize.h"
#include "pipeline/face_handle.h"
#include "chip/ive_jobs.h"
#include "image/shape_tables.h"
#include "daxface/liveness.h"
#include "test_model_images.h"

namespace {

// Exercises Liveness at three levels: the crop and score arithmetic on its own, the pre/proc/post
// rounds over face handles or a whole frame, and the free-function entry points. The model tests
// write a small network with fixed logits to a temporary enciphered file, load it and compare the
// scores with softmax values worked out here. Since that network ignores its pixels, geometry is
// checked separately through crops and scratch_side. A Liveness object has to be gone by the end
// of its test, because the fixture's TearDown expects the shared model holder to be empty.
TEST(LivenessCrop, SquareSidesFollowTheBoxArea) {
    // Up to an area of 12100 the side grows by 2 * sqrt(g) * 1.3333334, where g is the larger of
    // 1.1 and 12100 / area; above it the root drops out. A side of 50 has area 2500, so g = 4.84
    // with root 2.2, and the crop side is about 293.3. A side of 0.5 has area 0.25, which counts
    // as 1, so g = 12100 and the crop side is about 146.7.
    const struct {
        float side;
        float expected;
    } cases[] = {
        {200, 200 * 2.0f * 1.3333334f},                  // area above 12100
        {50, 50 * 4.4f * 1.3333334f},                    // g = 4.84, k = 4.4
        {105, 105 * 2.0f * std::sqrt(1.1f) * 1.3333334f},  // g = max(1.1, 1.0975)
        {110, 110 * 2.0f * std::sqrt(1.1f) * 1.3333334f},  // area 12100: still grown
        {0.5f, 0.5f * 2.0f * 110.0f * 1.3333334f},          // area taken as 1
    };
    for (const auto &c : cases) {
        const Rect box{10, 20, 10 + c.side, 20 + c.side, 1};
        const Rect r = Liveness::crop_square(box, 2.0f, 1.3333334f, 1.1f, 12100);
        // The tolerance on the sides is relative because they run from about 147 to 533, while the
        // centre must stay on the box centre to 1e-3 at any size.
        EXPECT_NEAR(r.x2 - r.x1, c.expected, 1e-3 * c.expected) << c.side;
        EXPECT_NEAR(r.y2 - r.y1, c.expected, 1e-3 * c.expected) << c.side;
        EXPECT_NEAR((r.x1 + r.x2) / 2, 10 + c.side / 2, 1e-3);
        EXPECT_NEAR((r.y1 + r.y2) / 2, 20 + c.side / 2, 1e-3);
    }
}

// Output map of 2 x 7 x 7 logits, rows `stride` bytes apart.
std::vector<int32_t> logit_map(int32_t c0, int32_t c1, uint32_t stride_words) {
    // Seven rows of channel 0 are followed by seven of channel 1. With 8 words per row, channel 1
    // starts at word 56 and word 7 of a row is zero padding that the score must skip.
    std::vector<int32_t> m(14 * stride_words, 0);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) {
            m[y * stride_words + x] = c0;
            m[(7 + y) * stride_words + x] = c1;
        }
    return m;
}

TEST(LivenessScore, SoftmaxMeanOfTheFirstClass) {
    const struct {
        int32_t c0, c1;
        float score;
    } cases[] = {
        {0, 0, 0.5f},
        {4096, 0, 0.7310586f},
        {0, 4096, 0.2689414f},
        {5 * 4096, 5 * 4096, 0.5f},
        {INT32_MAX, INT32_MIN, 1.0f},  // no overflow into NaN
        {INT32_MIN, INT32_MAX, 0.0f},
    };
    for (const auto &c : cases) {
        // The stride is 8 words here but 32 bytes in score_of; the two must change together.
        const auto m = logit_map(c.c0, c.c1, 8);
        EXPECT_NEAR(Liveness::score_of(m.data(), 32), c.score, 1e-6) << c.c0 << " " << c.c1;
    }
    // Cells differ: the mean of the cells' probabilities.
    auto m = logit_map(0, 0, 8);
    // 4096 is 1.0 in Q12, so this one cell gives 0.7310586 and the mean is about 0.504716.
    // Averaging the logits before the softmax would give about 0.505102, which the tolerance
    // rejects.
    m[0] = 4096;
    EXPECT_NEAR(Liveness::score_of(m.data(), 32), (48 * 0.5 + 0.7310586) / 49, 1e-6);
}

// Takes 98 logits in channel, row, column order: the first 49 are channel 0, whose probability is
// the score.
testimg::Network liveness_network(const std::vector<int32_t> &logits) {
    testimg::Network net;
    net.inputs.push_back({SVP_BLOB_TYPE_U8, 64, 64, 3});
    net.outputs.push_back({SVP_BLOB_TYPE_S32, 7, 7, 2});
    net.constant(net.out(0), logits);
    return net;
}

class LivenessModel : public ::testing::Test {
protected:
    void TearDown() override {
        // Locals of the test body are destroyed before TearDown runs, so a holder still set here
        // means that a Liveness was left alive.
        ASSERT_FALSE(Liveness::_liveness_models);
    }
    // Must stay declared ahead of dir_, which is initialised from its path.
    testimg::TempDir tmp_{"facesdk_liveness"};
    std::string dir_ = tmp_.path();
};

// The mean shape is centred on zero, so scaling by size and adding (cx, cy) puts the landmarks'
// mean at that point. The detection box is a square of side size and the head box one of 1.2 *
// size.
LANDMARKS face_in_crop(float cx, float cy, float size) {
    LANDMARKS lm{};
    for (size_t k = 0; k < dqf::kLandmarkCount; ++k)
        lm.points[k] = {cx + size * dqf::kMeanShape81[k].x, cy + size * dqf::kMeanShape81[k].y};
    lm.det_box.rect = {cx - size / 2, cy - size / 2, cx + size / 2, cy + size / 2, 1};
    lm.det_box.head_rect = {cx - 0.6f * size, cy - 0.6f * size, cx + 0.6f * size, cy + 0.6f * size, 1};
    return lm;
}

TEST_F(LivenessModel, ScoresOfFacesFromHandles) {
    // Cell (y, x) of channel 0 is (x - 3) / 2, channel 1 is 0.
    std::vector<int32_t> logits(98, 0);
    double expected = 0;
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) {
            // 2048 is 0.5 in Q12, so x = 0 gives a logit of -1.5 and x = 6 gives 1.5. With channel
            // 1 at zero the softmax reduces to a sigmoid; the values at x and 6 - x add up to 1,
            // so the mean is 0.5.
            logits[y * 7 + x] = (x - 3) * 2048;
            expected += 1.0 / (1.0 + std::exp(-(x - 3) / 2.0));
        }
    expected /= 49;
    const std::string path = dir_ + "/liveness.wk";
    ASSERT_TRUE(liveness_network(logits).write_model_file(path));
    Liveness live(LivenessConfig{path.c_str(), 1});

    hiSVP_IMAGE_S frame = testimg::make_yuv_frame(320, 240);
    std::vector<std::unique_ptr<FaceHandle>> handles;
    std::vector<LANDMARKS> faces;
    const Rect boxes[2] = {{100, 60, 160, 130, 1}, {200, 80, 250, 140, 1}};
    for (const Rect &b : boxes) {
        handles.emplace_back(new FaceHandle());
        ASSERT_TRUE(handles.back()->dynamic_crop(frame, frame, b));
        const Rect &c = handles.back()->crop_rect;
        // Moves the box centre from frame to crop coordinates, which needs the crop_rect that
        // dynamic_crop has just set. The box width becomes the face size, so the 60 x 70 box
        // yields a 60 x 60 detection box.
        faces.push_back(face_in_crop((b.x1 + b.x2) / 2 - c.x1, (b.y1 + b.y2) / 2 - c.y1, b.x2 - b.x1));
    }
    // The vector form: face i from handle i.
    std::vector<bool> done;
    // The object keeps its place between rounds, so the same full lists are passed again until
    // liveness_post returns true. Two faces take two rounds here.
    do {
        live.liveness_pre(handles, faces, 224, 224, 2.0f, 1.3333334f, 1.1f, 12100);
        live.liveness_proc();
        done.push_back(live.liveness_post());
    } while (!done.back());
    EXPECT_EQ(done, (std::vector<bool>{false, true}));
    ASSERT_EQ(live.scores.size(), 2u);
    for (float s : live.scores)
        EXPECT_NEAR(s, expected, 1e-6);
    // The single-handle form crops the same square.
    const Rect first_crop = live.crops[0];
    std::vector<LANDMARKS> one{faces[0]};
    live.liveness_pre(handles[0], one, 224, 224, 2.0f, 1.3333334f, 1.1f, 12100);
    live.liveness_proc();
    EXPECT_TRUE(live.liveness_post());
    EXPECT_EQ(live.crops[0].x1, first_crop.x1);
    EXPECT_EQ(live.crops[0].y2, first_crop.y2);
    EXPECT_NEAR(live.scores[0], expected, 1e-6);
    handles.clear();
    destroy_svp_image(&frame);
}

TEST_F(LivenessModel, StandAloneEntryPoints) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Has to be alive before EXPECT_DEATH starts its child, so that the child inherits TMPDIR and
    // its fixture folder lands inside this root.
    testimg::DeathTestRoot death_root;
    const std::string path = dir_ + "/liveness.wk";
    ASSERT_TRUE(liveness_network(std::vector<int32_t>(98, 0)).write_model_file(path));
    void *live = make_liveness(LivenessConfig{path.c_str(), 0});
    hiSVP_IMAGE_S frame = testimg::make_yuv_frame(320, 240);
    // Starts with an unusable pointer and a nonzero size to show that an empty face list
    // overwrites both fields rather than leaving them as they were.
    LivenessResults out{reinterpret_cast<float *>(8), 2};
    LandmarkResults none{nullptr, 0};
    cal_liveness(live, &none, &frame, 0, &out);
    EXPECT_EQ(out.items, nullptr);
    EXPECT_EQ(out.size, 0u);
    EXPECT_DEATH(cal_liveness(live, &none, &frame, 0, nullptr), "error at src/daxface/liveness:439 cal_liveness");
    free_liveness(live);
    // Freeing null must return quietly.
    free_liveness(nullptr);
    destroy_svp_image(&frame);
}

TEST_F(LivenessModel, FramesAndHandlesOfTheSameFaces) {
    std::vector<int32_t> logits(98, 0);
    for (int k = 0; k < 49; ++k)
        logits[k] = 4096;
    const std::string path = dir_ + "/liveness.wk";
    ASSERT_TRUE(liveness_network(logits).write_model_file(path));
    void *live = make_liveness(LivenessConfig{path.c_str(), 1});
    hiSVP_IMAGE_S frame = testimg::make_yuv_frame(320, 240);
    // Despite the helper's name, these faces are in frame coordinates: the first detection box is
    // (80, 70) to (140, 130).
    std::vector<LANDMARKS> faces{face_in_crop(110, 100, 60), face_in_crop(220, 120, 56)};
    LandmarkResults in{faces.data(), faces.size()};
    LivenessResults out{};
    cal_liveness(live, &in, &frame, 1, &out);
    ASSERT_EQ(out.size, 2u);
    EXPECT_NEAR(out.items[0], 0.7310586f, 1e-6);
    EXPECT_NEAR(out.items[1], 0.7310586f, 1e-6);
    // The frame form crops around the detection box as the 144 x 144 face
    // image shows it.
    auto *l = static_cast<Liveness *>(live);
    {
        hiSVP_IMAGE_S scratch = create_svp_image(960, 960, 960, 3), face = create_svp_image(144, 144, 144, 3);
        hiSVP_MEM_INFO_S mem = mmz_alloc(64);
        hiIVE_MEM_INFO_S ive = svp2ive(mem);
        LANDMARKS in_face{};
        // Repeats the frame form's first step by hand: in_face receives the landmarks and box in
        // the coordinates of the face image, and the crop square is derived from that box.
        yuv2face160(frame, faces[0], scratch, face, in_face, ive);
        const Rect expected = Liveness::crop_square(in_face.det_box.rect, 2.0f, 1.3333334f, 1.1f, 12100);
        EXPECT_FLOAT_EQ(l->crops[0].x1, expected.x1);
        EXPECT_FLOAT_EQ(l->crops[0].y1, expected.y1);
        EXPECT_FLOAT_EQ(l->crops[0].x2, expected.x2);
        EXPECT_FLOAT_EQ(l->crops[0].y2, expected.y2);
        mmz_free(mem);
        destroy_svp_image(&face);
        destroy_svp_image(&scratch);
    }
    // The handle form of the same faces scores the same.
    std::vector<std::unique_ptr<FaceHandle>> handles;
    std::vector<LANDMARKS> in_crops;
    for (const LANDMARKS &lm : faces) {
        handles.emplace_back(new FaceHandle());
        ASSERT_TRUE(handles.back()->dynamic_crop(frame, frame, lm.det_box.rect));
        LANDMARKS c = lm;
        // Landmarks and both boxes must shift by the same crop origin, or the square would be cut
        // away from the face. The shift is made on the copy, so faces stays in frame coordinates.
        for (auto &p : c.points) {
            p.x -= handles.back()->crop_rect.x1;
            p.y -= handles.back()->crop_rect.y1;
        }
        for (Rect *r : {&c.det_box.rect, &c.det_box.head_rect}) {
            r->x1 -= handles.back()->crop_rect.x1;
            r->x2 -= handles.back()->crop_rect.x1;
            r->y1 -= handles.back()->crop_rect.y1;
            r->y2 -= handles.back()->crop_rect.y1;
        }
        in_crops.push_back(c);
    }
    do {
        l->liveness_pre(handles, in_crops, 224, 224, 2.0f, 1.3333334f, 1.1f, 12100);
        l->liveness_proc();
    } while (!l->liveness_post());
    EXPECT_NEAR(l->scores[0], 0.7310586f, 1e-6);
    EXPECT_NEAR(l->scores[1], 0.7310586f, 1e-6);
    handles.clear();
    free_liveness(live);
    destroy_svp_image(&frame);
}

TEST_F(LivenessModel, LargeFacesGrowTheScratchImage) {
    const std::string path = dir_ + "/liveness.wk";
    ASSERT_TRUE(liveness_network(std::vector<int32_t>(98, 0)).write_model_file(path));
    Liveness live(LivenessConfig{path.c_str(), 0});
    hiSVP_IMAGE_S frame = testimg::make_yuv_frame(1920, 1080);
    std::vector<LANDMARKS> faces{face_in_crop(960, 540, 660)};
    live.liveness_pre(frame, faces, 224, 224, 2.0f, 1.3333334f, 1.1f, 12100);
    live.liveness_proc();
    EXPECT_TRUE(live.liveness_post());
    // The square of 1.5 x 660 aligned to the frame, rounded up to 32.
    Rect region{960 - 495, 540 - 495, 960 + 495, 540 + 495, 1};
    const Rect aligned = aligned_rect_kuan(region, 1080, 1920, 16);
    const uint32_t side = static_cast<uint32_t>(std::max(aligned.x2 - aligned.x1, aligned.y2 - aligned.y1));
    // Stops the test if alignment brought the side to 960 or less, as it would then show nothing
    // about larger faces. The unaligned side is 990, which would round up to 992.
    ASSERT_GT(side, 960u);
    EXPECT_EQ(live.scratch_side, round_up(side, 32));
    EXPECT_EQ(live.scratch_side % 32, 0u);
    EXPECT_NEAR(live.scores[0], 0.5f, 1e-6);
    destroy_svp_image(&frame);
}

TEST_F(LivenessModel, NetworkChecks) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    testimg::DeathTestRoot death_root;
    testimg::Network wide;
    wide.inputs.push_back({SVP_BLOB_TYPE_U8, 64, 64, 3});
    // The width of 8 instead of 7 is what the constructor must reject. No operations are needed,
    // because the network is never run.
    wide.outputs.push_back({SVP_BLOB_TYPE_S32, 8, 7, 2});
    const std::string path = dir_ + "/wide.wk";
    ASSERT_TRUE(wide.write_model_file(path));
    // The Liveness is built only in the child process, so the parent's model holder stays empty
    // for TearDown.
    EXPECT_DEATH(Liveness(LivenessConfig{path.c_str(), 0}), "error at src/daxface/liveness:37 Liveness");
}

}  // namespace
