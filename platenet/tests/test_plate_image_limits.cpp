// Image primitives at the limits of their arguments: sources wider than the
// warp's fixed point, matrices that are not numbers, empty sources, window
// sizes whose sums pass 32 bits, pictures beyond int positions, and int32
// extremes in the statistics and the hull.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "platenet/plate_image.h"

namespace {

std::vector<uint8_t> ramp(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i % 251);
    return v;
}

TEST(PlateImageLimits, WarpReadsSourcesWiderThanItsFixedPoint)
{
    const struct {
        const char *name;
        int sw, sh;
        float shift;     // destination x = source x + shift
        int first;       // source column of destination column 0
        bool clamped;    // every destination column reads the last column
    } cases[] = {
        // 9-bit fixed point of x near 5e6 passes 2^31.
        {"5,000,000 wide", 5000000, 2, -4999990.0f, 4999990, false},
        // Beyond 2^24 the float of the last column rounds up past it.
        {"2^24 + 4 wide, beyond the end", 16777220, 1, -16777300.0f, 16777219, true},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> src = ramp(static_cast<size_t>(c.sw) * c.sh);
        const float m[6] = {1, 0, c.shift, 0, 1, 0};
        std::vector<uint8_t> dst(8, 0xEE);
        iv_warp_affine(src.data(), c.sw, c.sh, dst.data(), 8, 1, m);
        for (int x = 0; x < 8; ++x) {
            const size_t from = c.clamped ? static_cast<size_t>(c.sw) - 1 : static_cast<size_t>(c.first) + x;
            EXPECT_EQ(dst[x], src[from]) << c.name << " x=" << x;
        }
    }
}

TEST(PlateImageLimits, WarpWithoutANumberOrWithoutASource)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<uint8_t> src = ramp(6 * 4);
    src[0] = 77;
    const struct {
        const char *name;
        float m[6];
    } samples_first[] = {
        {"NaN scale", {nan, 0, 0, 0, 1, 0}},
        {"NaN shift", {1, 0, nan, 0, 1, nan}},
        {"infinite determinant", {inf, 0, 0, 0, inf, 0}},
    };
    for (const auto &c : samples_first) {
        std::vector<uint8_t> dst(5 * 3, 0xEE);
        iv_warp_affine(src.data(), 6, 4, dst.data(), 5, 3, c.m);
        for (uint8_t v : dst)
            EXPECT_EQ(v, 77) << c.name;
    }
    const float identity[6] = {1, 0, 0, 0, 1, 0};
    const int empty[][2] = {{0, 4}, {6, 0}, {-1, 4}, {INT_MIN, INT_MIN}};
    for (const auto &e : empty) {
        std::vector<uint8_t> dst(5 * 3, 0xEE);
        iv_warp_affine(src.data(), e[0], e[1], dst.data(), 5, 3, identity);
        EXPECT_EQ(dst, std::vector<uint8_t>(5 * 3, 0xEE)) << e[0] << "x" << e[1];
    }
}

TEST(PlateImageLimits, ThresholdWindowsAndOffsetsBeyond32Bits)
{
    // A uniform 100 picture at least as large as the window has 100 as every
    // window mean. A window far larger than a 5 x 4 picture counts its left
    // and upper repetitions and the pixels, about a quarter of its area:
    // every mean is 25, so only offsets below -75 mark pixels. Windows whose
    // sums would pass 64 bits, and blocks below 1, are refused unwritten.
    const struct {
        int w, h, block, offset;
        uint8_t expect;
    } cases[] = {
        {40, 30, 17, 0, 0},          {40, 30, 17, -1, 255},         {40, 30, 17, INT_MIN, 255},
        {40, 30, 17, INT_MAX, 0},    {5, 4, 99999, -75, 0},         {5, 4, 99999, -76, 255},
        {5, 4, 131073, -75, 0},      {5, 4, 131073, -76, 255},      {5, 4, 1 << 26, -75, 0},
        {5, 4, 1 << 26, -76, 255},   {5, 4, (1 << 26) + 1, -76, 0xEE}, {5, 4, INT_MAX, -76, 0xEE},
        {5, 4, 0, -76, 0xEE},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> src(c.w * c.h, 100);
        std::vector<uint8_t> dst(c.w * c.h, 0xEE);
        iv_adaptive_threshold(src.data(), dst.data(), c.w, c.h, c.block, c.offset);
        EXPECT_EQ(dst, std::vector<uint8_t>(c.w * c.h, c.expect)) << c.block << " " << c.offset;
    }
}

TEST(PlateImageLimits, LabellingRefusesPicturesBeyondIntPositions)
{
    // Mapped read-only: labelling would first clear its border columns.
    const size_t w = 65536, h = 32769;
    void *img = mmap(nullptr, w * h, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(img, MAP_FAILED);
    iv_ccl_t *ctx = iv_ccl_create(8);
    ASSERT_NE(ctx, nullptr);
    ctx->run_count = ctx->comp_count = 5;
    EXPECT_EQ(iv_ccl(ctx, static_cast<uint8_t *>(img), static_cast<int>(w), static_cast<int>(h), 0, 1, 100, 1), 0);
    EXPECT_EQ(ctx->run_count, 0);
    EXPECT_EQ(ctx->comp_count, 0);
    EXPECT_EQ(iv_ccl(ctx, static_cast<uint8_t *>(img), static_cast<int>(w), static_cast<int>(h), 1, 1, 100, 1), 0);
    iv_ccl_release(ctx);
    munmap(img, w * h);
}

TEST(PlateImageLimits, StatisticsAndHullAtTheInt32Extremes)
{
    const struct {
        std::vector<int32_t> v;
        int32_t mean;
    } means[] = {
        {{INT_MAX, INT_MAX}, INT_MAX},
        {{INT_MIN, INT_MIN, INT_MIN}, INT_MIN + 1},  // (sum + 1) / 3 toward zero
        {{INT_MAX, INT_MIN}, 0},
        {{INT_MAX, INT_MAX, -3}, 1431655764},
        {{1, 2}, 2},
        {{-1, -2}, -1},
    };
    for (const auto &m : means)
        EXPECT_EQ(iv_meani(m.v.data(), static_cast<int>(m.v.size())), m.mean) << m.v[0];

    // A square with corners at the extremes: its four corners.
    const int32_t square[] = {INT_MIN, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MAX, INT_MIN, INT_MAX, 0, 0};
    int32_t hull[5] = {-1, -1, -1, -1, -1};
    const int n = iv_convex_hull(square, 5, hull, 1, 0);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 5);
    for (int i = 0; i < n; ++i) {
        EXPECT_GE(hull[i], 0);
        EXPECT_LT(hull[i], 5);
    }
    const iv_rotated_rect_t r = iv_min_area_rect(square, 5);
    EXPECT_TRUE(std::isfinite(r.cx) && std::isfinite(r.cy));
}

TEST(PlateImageLimits, GreyAndContrastOfNoPixel)
{
    const std::vector<uint8_t> rgb(3 * 4, 200);
    const int sizes[][2] = {{0, 4}, {4, 0}, {-2, -2}, {INT_MIN, -1}};
    for (const auto &size : sizes) {
        std::vector<uint8_t> out(4, 0xEE);
        iv_convert_rgb888p2gray(rgb.data(), out.data(), size[0], size[1]);
        EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE)) << size[0] << "x" << size[1];
        std::vector<uint8_t> img(4, 9);
        iv_enhance_contrast(img.data(), out.data(), size[0], size[1]);
        EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE)) << size[0] << "x" << size[1];
    }
}

}  // namespace
