// Grading-model geometry: pose/blur crop regions, post-filter landmark
// placement and the fine-landmark round trip through the mean-shape crop.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "daxface/grade_geometry.h"

using namespace dqf;

TEST(PoseBlurRegion, Table) {
    struct Case {
        Rect box;
        uint32_t W, H;
        Rect want;
    };
    const Case cases[] = {
        // 100 × 50 box, S = 60: as wide as the box and as high as it is wide;
        // top = 149 - 60 + 1 - (100 - 60) / 2 = 70
        {{100, 100, 199, 149, 1}, 640, 480, {100, 70, 199, 169, 1}},
        // 50 × 100 box, S = 120: top 80, left 100 - 35, a 120-wide square
        {{100, 100, 149, 199, 1}, 640, 480, {65, 80, 184, 199, 1}},
        // narrow box near the top: top -15 raised to 0, left 50 - 50; the
        // region reaches row 119, below the box's bottom (104)
        {{50, 5, 69, 104, 1}, 640, 480, {0, 0, 119, 119, 1}},
        // clipped at the right and bottom image edges (699 -> 640, 499 -> 480)
        {{600, 400, 679, 499, 1}, 640, 480, {580, 380, 640, 480, 1}},
        // left side -38 raised to 0; the width stays 120
        {{2, 100, 41, 199, 1}, 640, 480, {0, 80, 119, 199, 1}},
    };
    for (const Case &c : cases) {
        Rect r = poseblur_crop_region(c.box, c.W, c.H);
        SCOPED_TRACE(testing::Message() << c.box.x1 << "," << c.box.y1 << "," << c.box.x2 << "," << c.box.y2);
        EXPECT_FLOAT_EQ(r.x1, c.want.x1);
        EXPECT_FLOAT_EQ(r.y1, c.want.y1);
        EXPECT_FLOAT_EQ(r.x2, c.want.x2);
        EXPECT_FLOAT_EQ(r.y2, c.want.y2);
    }
}

TEST(PostFilterDecode, PointsRelativeToTheUnclampedBox) {
    LANDMARKS lm{};
    lm.det_box.rect = {-20, 10, 108, 138, 0.8f};  // 128 × 128, partly outside
    std::vector<int32_t> v(164);
    v[0] = 123456;
    v[1] = 3 * 4096 / 4;
    for (int k = 0; k < 81; ++k) {
        v[2 + 2 * k] = k * 4096;         // x = -20 + k
        v[3 + 2 * k] = (80 - k) * 2048;  // y = 10 + (80 - k) / 2
    }
    decode_postfilter(v.data(), lm);
    EXPECT_FLOAT_EQ(lm.score, 0.75f);
    for (int k = 0; k < 81; ++k) {
        EXPECT_FLOAT_EQ(lm.points[k].x, -20.0f + k);
        EXPECT_FLOAT_EQ(lm.points[k].y, 10.0f + (80 - k) / 2.0f);
    }
    EXPECT_FLOAT_EQ(lm.det_box.rect.x1, -20);
}

TEST(PoseBlurDecode, ThreeQ12Values) {
    const int32_t row[4] = {-4096 * 3, 2048, 409, 77};
    PoseBlurResult r{};
    decode_poseblur(row, r);
    EXPECT_FLOAT_EQ(r.pitch, -3);
    EXPECT_FLOAT_EQ(r.yaw, 0.5f);
    EXPECT_FLOAT_EQ(r.blurriness, 409 / 4096.0f);
    EXPECT_EQ(r.roll, 0);
}

TEST(FineLandmarkGeometry, MeanShapeOutputGivesCoarsePointsBackAndMinusRotation) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-0.4f, 0.4f);
    std::vector<Point2f> mean(81);
    float mx = 0, my = 0;
    for (auto &p : mean) {
        p = {u(rng), u(rng)};
        mx += p.x;
        my += p.y;
    }
    for (auto &p : mean) {
        p.x -= mx / 81;
        p.y -= my / 81;
    }
    const float e = 128;
    for (float theta : {0.0f, 0.35f, -0.8f, 2.5f}) {
        SCOPED_TRACE(theta);
        const float s = 140, tx = 500, ty = 300;
        LANDMARKS lm{};
        for (int i = 0; i < 81; ++i) {
            const Point2f m = mean[i];
            lm.points[i] = {s * (std::cos(theta) * m.x - std::sin(theta) * m.y) + tx,
                            s * (std::sin(theta) * m.x + std::cos(theta) * m.y) + ty};
        }
        LANDMARKS coarse = lm;
        AffineMatrix M = fine_landmark_matrix(lm, mean.data(), e);
        EXPECT_NEAR(fine_landmark_roll(M, e), -theta, 1e-5);
        // A network that returns the mean shape in the crop (128-unit frame).
        std::vector<int32_t> row(162);
        for (int j = 0; j < 81; ++j) {
            row[2 * j] = static_cast<int32_t>(std::lround((mean[j].x + 0.5f) * e / 128.0f * 4096.0f));
            row[2 * j + 1] = static_cast<int32_t>(std::lround((mean[j].y + 0.5f) * e / 128.0f * 4096.0f));
        }
        decode_fine_landmarks(row.data(), M, lm);
        for (int j = 0; j < 81; ++j) {
            EXPECT_NEAR(lm.points[j].x, coarse.points[j].x, 0.05f) << j;
            EXPECT_NEAR(lm.points[j].y, coarse.points[j].y, 0.05f) << j;
        }
    }
}
