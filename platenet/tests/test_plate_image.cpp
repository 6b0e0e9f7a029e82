// Image primitives of the plate engine against OpenCV (labelling, hull,
// rotation matrix, minimum-area rectangle) and against direct per-pixel
// references (adaptive threshold, affine warp), plus the statistics table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platenet/plate_image.h"

namespace {

using Plane = std::vector<uint8_t>;

// Fills a w by h image, row after row without padding, with 255 at the given probability and 0
// elsewhere. The same seed gives the same image, so the seed printed in a failure's trace is
// enough to rebuild it.
Plane random_binary(int w, int h, double density, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    Plane img(static_cast<size_t>(w) * h);
    for (auto &p : img)
        p = on(rng) ? 255 : 0;
    return img;
}

using Component = std::tuple<int, int, int, int, int>;  // x0, y0, x1, y1, pixels

// Compares boxes and pixel counts as multisets, because the two labellers may number the same
// components differently; the engine's own order is checked separately below.
TEST(PlateImage, LabellingAgreesWithOpenCvOnRandomImages)
{
    // The capacity has to exceed the component count of each image: labelling stops once it is
    // full, and kept would then fall short of n - 1.
    iv_ccl_t *ctx = iv_ccl_create(8192);
    ASSERT_NE(ctx, nullptr);
    // The reference runs on this thread only: the thread pool hands its
    // workers' results back behind waits ThreadSanitizer cannot see.
    cv::setNumThreads(0);
    const struct {
        int w, h;
        double density;
    } cases[] = {{64, 48, 0.3}, {97, 31, 0.45}, {320, 240, 0.2}, {17, 5, 0.6}, {40, 40, 0.55}};
    uint32_t seed = 1;
    // The seed advances with each repetition and is not reset between sizes, so the twenty images
    // all come from different seeds.
    for (const auto &c : cases) {
        for (int rep = 0; rep < 4; ++rep, ++seed) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " seed " << seed);
            Plane img = random_binary(c.w, c.h, c.density, seed);
            // The labeller clears the side columns and never reads the first
            // and last rows: the reference sees the same pixels.
            cv::Mat ref(c.h, c.w, CV_8U, img.data());
            // The Mat above only wraps img's memory. Without the clone, clearing the borders of
            // the reference would clear them in the labeller's input too, and the test could no
            // longer show that the labeller handles them itself.
            ref = ref.clone();
            ref.row(0).setTo(0);
            ref.row(c.h - 1).setTo(0);
            ref.col(0).setTo(0);
            ref.col(c.w - 1).setTo(0);
            cv::Mat labels, stats, centroids;
            const int n = cv::connectedComponentsWithStats(ref, labels, stats, centroids, 8, CV_32S);
            std::multiset<Component> expected;
            // Label 0 is OpenCV's background, so components start at 1 and n - 1 of them are
            // expected.
            for (int k = 1; k < n; ++k) {
                const int x = stats.at<int>(k, cv::CC_STAT_LEFT), y = stats.at<int>(k, cv::CC_STAT_TOP);
                // OpenCV reports a width and height while comp_box holds inclusive corners, hence
                // the - 1: left 3 with width 4 ends at x1 = 6.
                expected.insert({x, y, x + stats.at<int>(k, cv::CC_STAT_WIDTH) - 1,
                                 y + stats.at<int>(k, cv::CC_STAT_HEIGHT) - 1, stats.at<int>(k, cv::CC_STAT_AREA)});
            }
            // The size range from 1 to the whole image lets every component through, so the count
            // can be compared directly with OpenCV's.
            const int kept = iv_ccl(ctx, img.data(), c.w, c.h, 0, 1, c.w * c.h, 0);
            std::multiset<Component> got;
            int total = 0;
            for (int k = 0; k < kept; ++k) {
                got.insert({ctx->comp_box[k][0], ctx->comp_box[k][1], ctx->comp_box[k][2], ctx->comp_box[k][3],
                            ctx->comp_pixels[k]});
                total += ctx->comp_pixels[k];
            }
            EXPECT_EQ(kept, n - 1);
            EXPECT_EQ(got, expected);
            EXPECT_EQ(ctx->pixel_total, total);
            // Components come in the raster order of their first pixel.
            for (int k = 1; k < kept; ++k)
                EXPECT_LT(ctx->run_start[ctx->comp_head[k - 1]], ctx->run_start[ctx->comp_head[k]]);
            // The left column is checked from row 1, the right one from row 0, and the last row
            // not at all: the test fixes no value for the pixels left out.
            for (int y = 0; y < c.h - 1; ++y) {
                if (y > 0) {
                    EXPECT_EQ(img[y * c.w], 0);
                }
                EXPECT_EQ(img[y * c.w + c.w - 1], 0);
            }
        }
    }
    iv_ccl_release(ctx);
}

// Checks which blobs survive a size range, which are wiped from the image, and what happens to the
// blobs that follow once the context is full.
TEST(PlateImage, LabellingSizeRangeErasesAndStopsAtCapacity)
{
    // Three blobs of 1, 4 and 9 pixels in raster order.
    const int w = 16, h = 8;
    // The blobs start at offsets 18, 38 and 58. At least two empty columns lie between neighbours,
    // so 8-connectivity cannot join them.
    Plane img(w * h, 0);
    img[1 * w + 2] = 255;
    for (int y = 2; y < 4; ++y)
        for (int x = 6; x < 8; ++x)
            img[y * w + x] = 255;
    for (int y = 3; y < 6; ++y)
        for (int x = 10; x < 13; ++x)
            img[y * w + x] = 255;
    iv_ccl_t *ctx = iv_ccl_create(8);
    // Labelling edits the image in place, so each half of the test works on its own copy and img
    // stays whole for the second.
    Plane a = img;
    EXPECT_EQ(iv_ccl(ctx, a.data(), w, h, 0, 2, 8, 1), 1);  // only the 4-pixel blob
    EXPECT_EQ(ctx->comp_pixels[0], 4);
    EXPECT_EQ(a[1 * w + 2], 0);    // erased
    EXPECT_EQ(a[3 * w + 10], 0);   // erased
    EXPECT_EQ(a[2 * w + 6], 255);  // kept
    iv_ccl_release(ctx);

    // With room for one component, the 4-pixel blob takes the only slot. The 9-pixel blob is also
    // within 2 to 100 but comes too late, so a caller cannot take every 255 left in the image for
    // part of a reported component.
    ctx = iv_ccl_create(1);
    Plane b = img;
    EXPECT_EQ(iv_ccl(ctx, b.data(), w, h, 0, 2, 100, 1), 1);
    EXPECT_EQ(ctx->comp_pixels[0], 4);
    EXPECT_EQ(b[1 * w + 2], 0);     // before capacity: erased
    EXPECT_EQ(b[3 * w + 10], 255);  // after capacity: neither kept nor erased
    iv_ccl_release(ctx);
}

std::vector<std::pair<int, int>> sorted_points(const std::vector<int32_t> &xy)
{
    std::vector<std::pair<int, int>> p;
    // Testing i + 1 against the size avoids an unsigned wrap on an empty list and skips an
    // unpaired last coordinate.
    for (size_t i = 0; i + 1 < xy.size(); i += 2)
        p.emplace_back(xy[i], xy[i + 1]);
    std::sort(p.begin(), p.end());
    return p;
}

// A vertex cycle rotated to start at its smallest (x, y) point.
std::vector<int32_t> cyclic_from_smallest(const std::vector<int32_t> &xy)
{
    const size_t n = xy.size() / 2;
    size_t start = 0;
    // Only the starting point moves; the direction is kept, so a hull wound the wrong way still
    // compares unequal. For example (5,0), (0,0), (0,3) becomes (0,0), (0,3), (5,0).
    for (size_t i = 1; i < n; ++i)
        if (std::make_pair(xy[2 * i], xy[2 * i + 1]) < std::make_pair(xy[2 * start], xy[2 * start + 1]))
            start = i;
    std::vector<int32_t> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(xy[2 * ((start + i) % n)]);
        out.push_back(xy[2 * ((start + i) % n) + 1]);
    }
    return out;
}

TEST(PlateImage, HullAgreesWithOpenCv)
{
    std::mt19937 rng(7);
    for (int rep = 0; rep < 60; ++rep) {
        const int n = 1 + static_cast<int>(rng() % 40);
        // With a spread of 4 there are only 16 possible positions for up to 40 points.
        const int spread = rep % 3 == 0 ? 4 : 200;  // small spreads give duplicates and lines
        std::vector<int32_t> pts(2 * n);
        std::vector<cv::Point> cv_pts(n);
        for (int i = 0; i < n; ++i) {
            pts[2 * i] = static_cast<int32_t>(rng() % spread);
            pts[2 * i + 1] = static_cast<int32_t>(rng() % spread);
            cv_pts[i] = {pts[2 * i], pts[2 * i + 1]};
        }
        for (int clockwise = 0; clockwise < 2; ++clockwise) {
            SCOPED_TRACE(testing::Message() << "rep " << rep << " clockwise " << clockwise);
            std::vector<cv::Point> ref;
            cv::convexHull(cv_pts, ref, clockwise != 0, true);
            // Sized for the worst case, in which every input point is a hull vertex; it is cut to
            // the m vertices found before comparing.
            std::vector<int32_t> out(2 * n);
            const int m = iv_convex_hull(pts.data(), n, out.data(), clockwise, 1);
            ASSERT_EQ(m, static_cast<int>(ref.size()));
            out.resize(2 * m);
            std::vector<int32_t> ref_xy;
            for (const auto &p : ref) {
                ref_xy.push_back(p.x);
                ref_xy.push_back(p.y);
            }
            // The same cycle of vertices; OpenCV may start it elsewhere.
            EXPECT_EQ(cyclic_from_smallest(out), cyclic_from_smallest(ref_xy));
            // With the last argument 0 the hull is returned as indices into pts, in the same order
            // as the coordinates. The points are compared rather than the indices, since
            // duplicates let several indices name one vertex.
            std::vector<int32_t> idx(n);
            ASSERT_EQ(iv_convex_hull(pts.data(), n, idx.data(), clockwise, 0), m);
            for (int i = 0; i < m; ++i) {
                EXPECT_EQ(pts[2 * idx[i]], out[2 * i]);
                EXPECT_EQ(pts[2 * idx[i] + 1], out[2 * i + 1]);
            }
        }
    }
    // Degenerate hulls: coinciding points collapse to one vertex, and collinear points leave just
    // the two ends, compared sorted so that either may come first.
    std::vector<int32_t> same = {5, 5, 5, 5, 5, 5}, out(6);
    EXPECT_EQ(iv_convex_hull(same.data(), 3, out.data(), 1, 1), 1);
    std::vector<int32_t> line = {0, 0, 2, 2, 1, 1, 3, 3};
    out.assign(8, 0);
    EXPECT_EQ(iv_convex_hull(line.data(), 4, out.data(), 1, 1), 2);
    EXPECT_EQ(sorted_points({out[0], out[1], out[2], out[3]}), sorted_points({0, 0, 3, 3}));
}

TEST(PlateImage, RotationMatrixAgreesWithOpenCv)
{
    // Each case is centre x, centre y, angle in degrees and scale.
    const float cases[][4] = {{0, 0, 0, 1}, {10, 20, 30, 1}, {160, 120, -12.5f, 0.8f}, {3, 4, 90, 2}, {7, 9, 181, 1}};
    for (const auto &c : cases) {
        float m[6];
        iv_get_rot_mat_2d(m, c[0], c[1], c[2], c[3]);
        const cv::Mat ref = cv::getRotationMatrix2D(cv::Point2f(c[0], c[1]), c[2], c[3]);
        // Entries run row by row through the 2x3 matrix. The tolerance grows with the entry
        // because the engine stores floats and OpenCV doubles: an entry of 100 may differ by about
        // 0.01.
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(m[i], ref.at<double>(i / 3, i % 3), 1e-4 * (1 + std::fabs(ref.at<double>(i / 3, i % 3))))
                << "angle " << c[2] << " entry " << i;
    }
    float id[6];
    iv_get_rot_mat_2d(id, 5, 7, 0, 1);
    // Compared exactly, unlike the cases above. The sign of the zero does not matter, as -0.0f
    // equals 0.0f.
    EXPECT_EQ(std::vector<float>(id, id + 6), (std::vector<float>{1, 0, 0, -0.0f, 1, 0}));
}

std::vector<cv::Point2f> corners(const iv_rotated_rect_t &r)
{
    cv::Point2f p[4];
    cv::RotatedRect(cv::Point2f(r.cx, r.cy), cv::Size2f(r.width, r.height), r.angle).points(p);
    return {p, p + 4};
}

// The same rectangle whatever angle convention: each corner of one lies on a
// corner of the other.
void expect_same_rectangle(const std::vector<cv::Point2f> &a, const std::vector<cv::Point2f> &b, float tol)
{
    // Corners are matched by distance because equal rectangles can be described differently: 5 by
    // 2 at 0 degrees is also 2 by 5 at 90 degrees.
    for (const auto &p : a) {
        float best = 1e9f;
        for (const auto &q : b)
            best = std::min(best, static_cast<float>(cv::norm(p - q)));
        EXPECT_LT(best, tol) << p;
    }
}

TEST(PlateImage, MinAreaRectAgreesWithOpenCv)
{
    std::mt19937 rng(11);
    for (int rep = 0; rep < 50; ++rep) {
        SCOPED_TRACE(rep);
        const int n = 3 + static_cast<int>(rng() % 30);
        std::vector<int32_t> pts(2 * n);
        std::vector<cv::Point> cv_pts(n);
        for (int i = 0; i < n; ++i) {
            // A wide spread, so that no two rectangles tie for the least area.
            pts[2 * i] = static_cast<int32_t>(rng() % 1000);
            pts[2 * i + 1] = static_cast<int32_t>(rng() % 600);
            cv_pts[i] = {pts[2 * i], pts[2 * i + 1]};
        }
        const iv_rotated_rect_t r = iv_min_area_rect(pts.data(), n);
        const cv::RotatedRect ref = cv::minAreaRect(cv_pts);
        // The area is compared rather than width and height, which may be swapped between the two
        // results.
        EXPECT_NEAR(r.width * r.height, ref.size.area(), 1e-3 * (1 + ref.size.area()));
        EXPECT_NEAR(r.cx, ref.center.x, 5e-2);
        EXPECT_NEAR(r.cy, ref.center.y, 5e-2);
        cv::Point2f p[4];
        ref.points(p);
        expect_same_rectangle(corners(r), {p, p + 4}, 0.1f);
    }
    // Two points give a rectangle of no height along the segment: steps of 3 and 4 make the length
    // 5, and the angle is about 53.13 degrees.
    const int32_t two[] = {1, 1, 4, 5};
    const iv_rotated_rect_t seg = iv_min_area_rect(two, 2);
    EXPECT_FLOAT_EQ(seg.width, 5.0f);
    EXPECT_FLOAT_EQ(seg.height, 0.0f);
    EXPECT_NEAR(seg.angle, std::atan2(4.0, 3.0) * 180 / M_PI, 1e-4);
}

// Direct reference: the window mean with replicated borders (images at least
// as large as the window in both directions).
Plane threshold_reference(const Plane &src, int w, int h, int block, int offset)
{
    // An odd block gives a window exactly block wide. For block 4, r is 2, so 5x5 pixels are
    // summed but divided by 16; bright areas then exceed 255 and the cap below takes effect.
    const int r = block / 2;
    Plane out(src.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int total = 0;
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx) {
                    const int sx = std::clamp(x + dx, 0, w - 1), sy = std::clamp(y + dy, 0, h - 1);
                    total += src[sy * w + sx];
                }
            // The added r and the truncating division are part of the expected result, since the
            // output is compared byte for byte.
            const int mean = std::min(255, (total + r) / (block * block));
            // The output is inverted: pixels darker than the threshold become 255. The comparison
            // is strict, and a negative offset raises the threshold above the mean.
            out[y * w + x] = src[y * w + x] < mean - offset ? 255 : 0;
        }
    return out;
}

TEST(PlateImage, AdaptiveThresholdEqualsWindowMeanReference)
{
    std::mt19937 rng(5);
    const struct {
        int w, h, block, offset;
    } cases[] = {{64, 48, 17, 2}, {80, 40, 27, 2}, {33, 33, 17, 0}, {50, 20, 5, -3}, {30, 25, 4, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " block " << c.block);
        Plane src(static_cast<size_t>(c.w) * c.h);
        for (auto &p : src)
            p = static_cast<uint8_t>(rng() % 256);
        // The fill value 7 is neither 0 nor 255, so a pixel the function fails to write shows up
        // as a difference.
        Plane dst(src.size(), 7);
        iv_adaptive_threshold(src.data(), dst.data(), c.w, c.h, c.block, c.offset);
        EXPECT_EQ(dst, threshold_reference(src, c.w, c.h, c.block, c.offset));
    }
    // On a flat image the mean is the pixel value: (289 * 120 + 8) / 289 = 120. With offset 0, 120
    // < 120 fails and all is 0; with offset -1, 120 < 121 holds and all is 255.
    Plane flat(40 * 30, 120), dst(flat.size());
    iv_adaptive_threshold(flat.data(), dst.data(), 40, 30, 17, 0);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), 40 * 30);
    iv_adaptive_threshold(flat.data(), dst.data(), 40, 30, 17, -1);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 255), 40 * 30);
}

// Direct reference of the warp: inverse map, clamp, 9-bit bilinear weights.
Plane warp_reference(const Plane &src, int sw, int sh, int dw, int dh, const float m[6])
{
    Plane out(static_cast<size_t>(dw) * dh);
    const float det = m[0] * m[4] - m[1] * m[3];
    float a[6] = {0, 0, 0, 0, 0, 0};
    // A matrix without an inverse leaves all coefficients at zero, so every output pixel samples
    // source position (0, 0).
    if (det != 0) {
        const double r = 1.0 / det;
        a[0] = static_cast<float>(m[4] * r);
        a[1] = static_cast<float>(-m[1] * r);
        a[3] = static_cast<float>(-m[3] * r);
        a[4] = static_cast<float>(m[0] * r);
        // The translation uses the coefficients already rounded to float. Computing it in double
        // could shift a sample by one weight step and break the exact comparison.
        a[2] = -(a[0] * m[2] + a[1] * m[5]);
        a[5] = -(a[3] * m[2] + a[4] * m[5]);
    }
    // Only the upper side needs a limit: the sample position is clamped to 0 or more, but x0 + 1
    // and y0 + 1 can step past the last column or row.
    auto px = [&](int x, int y) { return static_cast<int>(src[std::min(y, sh - 1) * sw + std::min(x, sw - 1)]); };
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            const float sx = std::clamp(a[0] * x + a[1] * y + a[2], 0.0f, static_cast<float>(sw - 1));
            const float sy = std::clamp(a[3] * x + a[4] * y + a[5], 0.0f, static_cast<float>(sh - 1));
            // Positions become fixed point in steps of 1/512: sx = 2.75 gives SX = 1408, thus x0 =
            // 2 and fx = 384.
            const int SX = static_cast<int>(sx * 512), SY = static_cast<int>(sy * 512);
            const int x0 = SX / 512, fx = SX % 512, y0 = SY / 512, fy = SY % 512;
            const int top = px(x0, y0) * 512 + (px(x0 + 1, y0) - px(x0, y0)) * fx;
            const int bottom = px(x0, y0 + 1) * 512 + (px(x0 + 1, y0 + 1) - px(x0, y0 + 1)) * fx;
            // Both interpolations scale by 512, which the shift by 18 removes, dropping the
            // fraction. The largest value, 255 * 2^18, still fits a 32-bit int.
            out[y * dw + x] = static_cast<uint8_t>((top * 512 + (bottom - top) * fy) >> 18);
        }
    return out;
}

TEST(PlateImage, AffineWarpEqualsBilinearReference)
{
    const int sw = 40, sh = 30;
    Plane src(sw * sh);
    std::mt19937 rng(9);
    for (auto &p : src)
        p = static_cast<uint8_t>(rng() % 256);
    float identity[6] = {1, 0, 0, 0, 1, 0};
    Plane dst(sw * sh);
    // Whole-number positions have zero fractional weights, so the identity must reproduce the
    // source exactly.
    iv_warp_affine(src.data(), sw, sh, dst.data(), sw, sh, identity);
    EXPECT_EQ(dst, src);

    for (float angle : {-7.0f, 3.5f, 30.0f}) {
        float m[6];
        iv_get_rot_mat_2d(m, sw / 2.0f, sh / 2.0f, angle, 1.1f);
        // The output is larger than the 40x30 source, so some samples fall outside it and exercise
        // the clamping at the borders.
        Plane out(50 * 35);
        iv_warp_affine(src.data(), sw, sh, out.data(), 50, 35, m);
        EXPECT_EQ(out, warp_reference(src, sw, sh, 50, 35, m)) << "angle " << angle;
    }
    // The determinant is 1 * 4 - 2 * 2 = 0, so the whole output takes the value of the first
    // source pixel.
    float singular[6] = {1, 2, 3, 2, 4, 5};
    iv_warp_affine(src.data(), sw, sh, dst.data(), sw, sh, singular);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), src[0]), sw * sh);
}

TEST(PlateImage, GreyContrastAndStatistics)
{
    // Read across the planes, the pixels are white, red, green and blue. The expected greys follow
    // the weights 0.299, 0.587 and 0.114, rounded: green gives 149.7 and so 150.
    const uint8_t rgb[] = {255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255};  // 4 pixels, R G B planes
    uint8_t grey[4];
    iv_convert_rgb888p2gray(rgb, grey, 4, 1);
    EXPECT_EQ(std::vector<int>(grey, grey + 4), (std::vector<int>{255, 76, 150, 29}));

    uint8_t two[] = {10, 20, 20, 10}, flat[] = {9, 9, 9, 9};
    // A null destination means the image is changed in place. The range 10 to 20 is stretched to 0
    // to 255, while a flat image, which has no range to stretch, turns all 0.
    iv_enhance_contrast(two, nullptr, 2, 2);
    EXPECT_EQ(std::vector<int>(two, two + 4), (std::vector<int>{0, 255, 255, 0}));
    uint8_t out[4];
    iv_enhance_contrast(flat, out, 2, 2);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0, 0, 0, 0}));

    // An even count takes the mean of the two middle values, here 2 and 3, and a count of zero
    // yields 0.
    const float odd[] = {3, 1, 2}, even[] = {4, 1, 3, 2};
    EXPECT_FLOAT_EQ(iv_medianf(odd, 3), 2.0f);
    EXPECT_FLOAT_EQ(iv_medianf(even, 4), 2.5f);
    EXPECT_FLOAT_EQ(iv_medianf(odd, 0), 0.0f);
    EXPECT_FLOAT_EQ(iv_meanf(even, 4), 2.5f);
    const int32_t ab[] = {1, 2}, neg[] = {-1, -2}, many[] = {5, 1, 9, 1, 9};
    // Halves round upwards: 1.5 becomes 2 and -1.5 becomes -1.
    EXPECT_EQ(iv_meani(ab, 2), 2);
    EXPECT_EQ(iv_meani(neg, 2), -1);
    int32_t at = -1;
    // When the extreme value occurs twice, the index of its first occurrence is reported: 1 for
    // the minimum and 2 for the maximum.
    EXPECT_EQ(iv_mini(many, 5, &at), 1);
    EXPECT_EQ(at, 1);
    EXPECT_EQ(iv_maxi(many, 5, &at), 9);
    EXPECT_EQ(at, 2);
    EXPECT_FLOAT_EQ(iv_maxf(even, 4, &at), 4.0f);
    EXPECT_EQ(at, 0);
}

}  // namespace
