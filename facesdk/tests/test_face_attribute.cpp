// Face attribute model on the NNIE stand-in: decoding of both networks'
// outputs (age rounding, value order), runs over several faces, the image
// and face-handle forms on the same face, and the similarity alignment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "pipeline/face_handle.h"
#include "image/shape_tables.h"
#include "daxface/attribute.h"
#include "test_model_images.h"

namespace {

using testimg::Network;

// out[0..n) = constants, then out[at] = input plane 0 at (y, x).
Network attr_network(uint32_t n, const std::vector<int32_t> &constants, uint32_t at, uint32_t y, uint32_t x) {
    Network net;
    net.inputs.push_back({SVP_BLOB_TYPE_U8, 128, 128, 3});
    net.outputs.push_back({SVP_BLOB_TYPE_VEC_S32, n, 1, 1});
    net.constant(net.out(0), constants);
    // Must follow the constant fill, because it replaces one of the values written there: entry
    // `at` becomes a pixel of the network's input while the others stay fixed.
    net.copy(net.in(0), net.out(0), 0, y, x, 0, 0, at, 1, 1, 1, 4096, 0);
    return net;
}

std::vector<int32_t> second_constants() {
    std::vector<int32_t> v(33);
    // Raw outputs are fixed point with 4096 as 1.0, so k = 0 gives -16384, read back as -4.0.
    // Entry 32 would be 4.0, but SetUp has a pixel copied over it.
    for (int k = 0; k < 33; ++k)
        v[k] = (k - 16) * 1024;  // -4.0 .. 4.0 in quarter steps
    return v;
}

class FaceAttributeTest : public ::testing::Test {
protected:
    void SetUp() override {
        second_ = dir_ + "/second.wk";
        ASSERT_TRUE(attr_network(33, second_constants(), 32, 30, 90).write_model_file(second_));
    }
    // The models are static members shared by all instances, so a test must have freed or
    // destroyed every instance by the end of its body for these checks to hold.
    void TearDown() override {
        ASSERT_FALSE(FaceAttribute::_faceattr_model);
        ASSERT_FALSE(FaceAttribute::_rcattr_model);
    }
    std::string first_model(int32_t age_q) {
        const std::string path = dir_ + "/first_" + std::to_string(age_q) + ".wk";
        // Output 0 is the raw age. The 1024 at output 1 is overwritten by pixel (64, 64), and the
        // 3072 at output 2 reads back as 3072 / 4096 = 0.75.
        EXPECT_TRUE(attr_network(3, {age_q, 1024, 3072}, 1, 64, 64).write_model_file(path));
        return path;
    }
    testimg::TempDir tmp_{"facesdk_attr"};
    std::string dir_ = tmp_.path(), second_;
};

// A 200 x 180 image: plane 0 a gradient with texture.
struct Picture {
    hiSVP_IMAGE_S image{};
    Picture() {
        image = create_svp_image(180, 200, 224, 3);
        // The three planes lie one after another from this address, so plane 1 starts at byte 180
        // * 224 = 40320. The loop also fills the padding beyond column 199.
        auto *p = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(image.au64VirAddr[0]));
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 180; ++y)
                for (int x = 0; x < 224; ++x)
                    p[(c * 180 + y) * 224 + x] = static_cast<uint8_t>((x * 3 + y * 5 + c * 40 + (x * y) % 17) & 0xFF);
    }
    ~Picture() { destroy_svp_image(&image); }
};

LANDMARKS face_at(float cx, float cy, float size) {
    LANDMARKS lm{};
    for (size_t k = 0; k < dqf::kLandmarkCount; ++k)
        lm.points[k] = {cx + size * dqf::kMeanShape81[k].x, cy + size * dqf::kMeanShape81[k].y};
    lm.det_box.rect = {cx - size / 2, cy - size / 2, cx + size / 2, cy + size / 2, 1};
    lm.det_box.head_rect = lm.det_box.rect;
    return lm;
}

TEST_F(FaceAttributeTest, AgeRoundingAndValueOrder) {
    const struct {
        // Divided by 4096 these are 30.0, 30.5, 30.49976, -0.5 and 0.49976. Halves round away from
        // zero, so 30.5 becomes 31 and -0.5 becomes -1.
        int32_t q;
        float age;
    } cases[] = {{122880, 30}, {124928, 31}, {124927, 30}, {-2048, -1}, {2047, 0}};
    Picture pic;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.q);
        const std::string first = first_model(c.q);
        FaceAttributeConfig config{1, first.c_str(), second_.c_str()};
        // The age is a constant inside the model file, so each case needs its own instance, freed
        // before the next case loads another file.
        void *attr = make_faceattr(&config);
        std::vector<LANDMARKS> faces{face_at(100, 90, 80)};
        LandmarkResults in{faces.data(), faces.size()};
        FaceAttrResults out{};
        cal_faceattr(attr, &pic.image, 0, &in, &out);
        ASSERT_EQ(out.size, 1u);
        // Output 0 of the first network becomes _age, its outputs 1 and 2 fill values[0] and
        // values[1], and the 33 outputs of the second network follow in values[2] to values[34].
        EXPECT_EQ(out.items[0]._age, c.age);
        EXPECT_EQ(out.items[0].values[1], 0.75f);  // first network, output 2
        for (int k = 0; k < 32; ++k)
            EXPECT_EQ(out.items[0].values[2 + k], (k - 16) / 4.0f) << k;
        free_faceattr(attr);
    }
}

TEST_F(FaceAttributeTest, RunsFaceByFaceInLandmarkOrder) {
    const std::string first = first_model(122880);
    FaceAttributeConfig config{0, first.c_str(), second_.c_str()};
    FaceAttribute attr(config);
    Picture pic;
    std::vector<LANDMARKS> faces{face_at(60, 60, 50), face_at(140, 100, 70), face_at(100, 120, 40)};
    std::vector<bool> done;
    do {
        // One round of pre, proc and post handles one face, and post returns true only on the
        // last, so three faces take three rounds.
        attr.faceattr_pre(pic.image, faces);
        attr.faceattr_proc();
        done.push_back(attr.faceattr_post());
    } while (!done.back());
    EXPECT_EQ(done, (std::vector<bool>{false, false, true}));
    ASSERT_EQ(attr.results.size(), 3u);
    // Output 1 of the first network and output 32 of the second are pixels of
    // the aligned face: each face gets its own, and a fresh single-face run
    // reproduces them.
    for (size_t i = 0; i < 3; ++i) {
        std::vector<LANDMARKS> one{faces[i]};
        // Built from the existing instance instead of a config. It has its own results, so
        // attr.results stays intact for the comparisons below.
        FaceAttribute single(&attr);
        do {
            single.faceattr_pre(pic.image, one);
            single.faceattr_proc();
        } while (!single.faceattr_post());
        EXPECT_EQ(single.results[0].values[0], attr.results[i].values[0]) << i;
        EXPECT_EQ(single.results[0].values[34], attr.results[i].values[34]) << i;
    }
    // The comparisons above would also hold if all faces gave the same pixel, so this shows that
    // faces 0 and 1 really are sampled differently.
    EXPECT_NE(attr.results[0].values[0], attr.results[1].values[0]);
}

TEST_F(FaceAttributeTest, ImageAndFaceHandleFormsAgree) {
    const std::string first = first_model(122880);
    FaceAttributeConfig config{1, first.c_str(), second_.c_str()};
    FaceAttribute attr(config);
    auto handle = std::make_unique<FaceHandle>();
    ASSERT_TRUE(handle->valid());
    // The crop holds the same pixels as a picture of the crop's size.
    const uint32_t side = handle->crop_blob.unShape.stWhc.u32Width, stride = handle->crop_blob.u32Stride;
    hiSVP_IMAGE_S pic = create_svp_image(side, side, stride, 3);
    auto *crop = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(handle->crop_blob.u64VirAddr));
    auto *p = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(pic.au64VirAddr[0]));
    // Both buffers have the same stride, so index i is the same pixel in each. side * stride bytes
    // cover one plane, which is enough because the test networks read only input plane 0.
    for (uint32_t i = 0; i < side * stride; ++i)
        crop[i] = p[i] = static_cast<uint8_t>((i * 7 + i / stride * 3) & 0xFF);
    std::vector<LANDMARKS> faces{face_at(side / 2.0f, side / 2.0f, side * 0.6f)};
    do {
        attr.faceattr_pre(handle, faces);
        attr.faceattr_proc();
    } while (!attr.faceattr_post());
    const FaceAttrResult from_handle = attr.results[0];
    do {
        attr.faceattr_pre(pic, faces);
        attr.faceattr_proc();
    } while (!attr.faceattr_post());
    EXPECT_EQ(std::memcmp(&from_handle, &attr.results[0], sizeof(FaceAttrResult)), 0);
    destroy_svp_image(&pic);
}

TEST(FaceAttributeAlignment, MeanShapeScaledAndShifted) {
    std::vector<Point2f> src, dst(dqf::kMeanShape81, dqf::kMeanShape81 + dqf::kLandmarkCount);
    double mx = 0, my = 0;
    for (const Point2f &d : dst) {
        src.push_back({100 * d.x + 300, 100 * d.y + 200});
        mx += src.back().x;
        my += src.back().y;
    }
    mx /= dst.size();
    my /= dst.size();
    const AffineMatrix M = FaceAttribute::get_align_mat(src, dst, 128, 128, 0.5f, 1e-12);
    EXPECT_NEAR(M.m[0], 1.28f, 1e-5);
    EXPECT_NEAR(M.m[1], 0.0f, 1e-5);
    EXPECT_NEAR(M.m[3], 0.0f, 1e-5);
    EXPECT_NEAR(M.m[4], 1.28f, 1e-5);
    // The centroid of the source points must land in the middle of the 128 x 128 output: 1.28 * mx
    // + (64 - 1.28 * mx) = 64, and likewise for y.
    EXPECT_NEAR(M.m[2], 64 - 1.28 * mx, 1e-3);
    EXPECT_NEAR(M.m[5], 64 - 1.28 * my, 1e-3);
    // The general similarity between centred sets recovers a rotation.
    std::vector<Point2f> rotated;
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    for (const Point2f &p : src)
        rotated.push_back({2 * (c * p.x - s * p.y) + 5, 2 * (s * p.x + c * p.y) - 7});
    // No output size is involved here, so the matrix must give back exactly what built the target
    // points: scale 2, angle 0.3 and shift (5, -7), within the tolerances.
    const AffineMatrix W = FaceAttribute::get_warp_mat(src, rotated, 1e-12);
    EXPECT_NEAR(W.m[0], 2 * c, 1e-4);
    EXPECT_NEAR(W.m[1], -2 * s, 1e-4);
    EXPECT_NEAR(W.m[3], 2 * s, 1e-4);
    EXPECT_NEAR(W.m[2], 5, 1e-2);
    EXPECT_NEAR(W.m[5], -7, 1e-2);
}

TEST_F(FaceAttributeTest, NoFacesAndMissingOutput) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    testimg::DeathTestRoot death_root;
    const std::string first = first_model(122880);
    FaceAttributeConfig config{1, first.c_str(), second_.c_str()};
    void *attr = make_faceattr(&config);
    Picture pic;
    LandmarkResults none{nullptr, 0};
    // Starts with a bogus pointer and a size of 4, so the checks below prove that cal_faceattr
    // overwrites both when there are no faces.
    FaceAttrResults out{reinterpret_cast<FaceAttrResult *>(8), 4};
    cal_faceattr(attr, &pic.image, 0, &none, &out);
    EXPECT_EQ(out.items, nullptr);
    EXPECT_EQ(out.size, 0u);
    std::vector<LANDMARKS> faces{face_at(100, 90, 80)};
    LandmarkResults in{faces.data(), faces.size()};
    // With a face present, a null result pointer is fatal. The call dies in a child process, so
    // attr is still alive here and must be freed for TearDown to pass.
    EXPECT_DEATH(cal_faceattr(attr, &pic.image, 0, &in, nullptr), "error at src/daxface/attribute:845 cal_faceattr");
    free_faceattr(attr);
    free_faceattr(nullptr);
}

}  // namespace
