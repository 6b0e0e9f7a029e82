// Interface records: value-initialised records are zero, the header compiles
// as C++ with its layout checks, and producers' copies behave as documented.
#include "facesdk.h"
#include "hi_comm_svp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

extern "C" size_t c_side_layout(int which);

namespace {

// The face middleware is C: both compilers must agree on every layout.
TEST(Records, CAndCxxAgree) {
    const size_t cxx[] = {sizeof(DetectorConfig), sizeof(FeatureConfig), sizeof(FaceAttributeConfig),
                          sizeof(IouTrackerParams), sizeof(GlobConfig), sizeof(SVP_IMAGE_S),
                          sizeof(ThreadPoolResult), offsetof(GlobConfig, manual_mode),
                          offsetof(IouTrackerResult, tracker_id), sizeof(LANDMARKS), sizeof(SVP_BLOB_S),
                          offsetof(ThreadPoolAttrResult, tag)};
    const size_t expected[] = {64, 40, 24, 28, 80, 72, 160, 72, 64, 692, 40, 120};
    for (int k = 0; k < static_cast<int>(sizeof cxx / sizeof cxx[0]); ++k) {
        EXPECT_EQ(c_side_layout(k), cxx[k]) << "entry " << k;
        EXPECT_EQ(cxx[k], expected[k]) << "entry " << k;
    }
}

template <typename T>
bool all_zero(const T &value) {
    unsigned char zero[sizeof(T)] = {};
    return std::memcmp(&value, zero, sizeof(T)) == 0;
}

TEST(Records, PlainValueTypes) {
    EXPECT_TRUE(std::is_trivially_copyable<LANDMARKS>::value);
    EXPECT_TRUE(std::is_trivially_copyable<IouTrackerResult>::value);
    EXPECT_TRUE(std::is_trivially_copyable<ThreadPoolResult>::value);
    EXPECT_TRUE(std::is_standard_layout<GlobConfig>::value);
}

TEST(Records, DefaultLandmarksAreZero) {
    LANDMARKS lm{};
    EXPECT_EQ(lm.score, 0.0f);
    for (const Point2f &p : lm.points) {
        EXPECT_EQ(p.x, 0.0f);
        EXPECT_EQ(p.y, 0.0f);
    }
    EXPECT_TRUE(all_zero(lm.det_box));
}

TEST(Records, DenseBoxRectCopiedIntoDetection) {
    DenseBoxRect box{{1, 2, 30, 40, 0.9f}, {0, 0, 35, 50, 0.9f}};
    DetectionResult det{};
    det.rect = box.rect;
    det.head_rect = box.head_rect;
    det.face_rect = det.rect;
    det.has_face = 1;
    EXPECT_EQ(std::memcmp(&det.face_rect, &det.rect, sizeof(Rect)), 0);
    EXPECT_EQ(det.head_rect.x2, 35.0f);
    EXPECT_EQ(det.has_face, 1);
}

// The middleware fills configs field by field; the bytes must land where the
// other side reads them.
TEST(Records, ConfigFieldPlacement) {
    DetectorConfig cfg{};
    cfg.detect_threshold = 0.5f;
    cfg.use_fine_landmark = 1;
    float first;
    std::memcpy(&first, &cfg, sizeof first);
    EXPECT_EQ(first, 0.5f);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&cfg)[24], 1);

    GlobConfig glob{};
    glob.manual_mode = 1;
    glob.do_attr = 1;
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&glob)[72], 1);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&glob)[51], 1);
}

}  // namespace
