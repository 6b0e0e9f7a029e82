// Fixed-point bilinear resize: against an independent per-pixel model of the
// 11-bit formula, against cv::resize, and scalar against vector form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/resize.h"

using daxcv::BytePlane;

namespace {

cv::Mat random_image(int rows, int cols, unsigned seed) {
    cv::Mat m(rows, cols, CV_8UC1);
    std::mt19937 rng(seed);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m.at<uint8_t>(r, c) = static_cast<uint8_t>(rng() & 0xFF);
    return m;
}

BytePlane plane(cv::Mat &m) {
    return {m.data, static_cast<size_t>(m.rows), static_cast<size_t>(m.cols), m.step[0]};
}

// Independent model: source coordinate per output line in single precision,
// weights truncated to 11 bits, full 22-bit product truncated.
struct Axis {
    int index;
    int weight;
};
Axis model_axis(int src, int dst, int i) {
    float ratio = static_cast<float>(dst) / static_cast<float>(src);
    float s = std::fma(1.0f / ratio, i + 0.5f, -0.5f);
    int y = static_cast<int>(std::floor(s));
    if (y < 0) return {0, 0};
    if (y + 1 < src) return {y, static_cast<int>((s - static_cast<float>(y)) * 2048.0f)};
    return {src - 2, 2048};
}

cv::Mat model_resize(const cv::Mat &src, int rows, int cols) {
    cv::Mat out(rows, cols, CV_8UC1);
    for (int i = 0; i < rows; ++i) {
        Axis ry = model_axis(src.rows, rows, i);
        for (int j = 0; j < cols; ++j) {
            Axis cx = model_axis(src.cols, cols, j);
            auto px = [&](int r, int c) { return static_cast<int64_t>(src.at<uint8_t>(r, c)); };
            int64_t up = px(ry.index, cx.index) * (2048 - cx.weight) + px(ry.index, cx.index + 1) * cx.weight;
            int64_t lo = px(ry.index + 1, cx.index) * (2048 - cx.weight) + px(ry.index + 1, cx.index + 1) * cx.weight;
            out.at<uint8_t>(i, j) = static_cast<uint8_t>((up * (2048 - ry.weight) + lo * ry.weight) >> 22);
        }
    }
    return out;
}

cv::Mat run(cv::Mat src, int rows, int cols, daxcv::ResizeKernel kernel) {
    // Destination with a padded row step, to catch step mistakes.
    cv::Mat big(rows, cols + 7, CV_8UC1, cv::Scalar(0xCD));
    cv::Mat dst = big(cv::Rect(0, 0, cols, rows));
    BytePlane s = plane(src);
    BytePlane d{dst.data, static_cast<size_t>(rows), static_cast<size_t>(cols), dst.step[0]};
    daxcv::ResizeTables tabs;
    daxcv::build_tabs_linear_8u(s, d, tabs);
    daxcv::resize_linear_8u(s, d, tabs, kernel);
    for (int r = 0; r < rows; ++r)
        for (int c = cols; c < cols + 7; ++c)
            EXPECT_EQ(big.at<uint8_t>(r, c), 0xCD) << "wrote past the row at " << r;
    return dst.clone();
}

int max_diff(const cv::Mat &a, const cv::Mat &b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    double mx = 0;
    cv::minMaxLoc(d, nullptr, &mx);
    return static_cast<int>(mx);
}

struct SizeCase {
    int src_rows, src_cols, dst_rows, dst_cols;
};

const SizeCase kSizes[] = {
    {4, 4, 2, 2},       {2, 2, 8, 8},     {100, 50, 64, 64},   {64, 64, 100, 37},
    {576, 1024, 72, 72}, {37, 53, 17, 19}, {200, 300, 201, 299}, {1080, 1920, 576, 1024},
    {3, 5, 160, 160},   {160, 160, 3, 2},
};

}  // namespace

TEST(FixedResize, EqualsModelAndWithinOneOfOpenCV) {
    unsigned seed = 1;
    for (const SizeCase &c : kSizes) {
        SCOPED_TRACE(testing::Message() << c.src_rows << "x" << c.src_cols << " -> " << c.dst_rows
                                        << "x" << c.dst_cols);
        cv::Mat src = random_image(c.src_rows, c.src_cols, seed++);
        cv::Mat ours = run(src, c.dst_rows, c.dst_cols, daxcv::ResizeKernel::Auto);
        EXPECT_EQ(max_diff(ours, model_resize(src, c.dst_rows, c.dst_cols)), 0);
        cv::Mat ref;
        cv::resize(src, ref, cv::Size(c.dst_cols, c.dst_rows), 0, 0, cv::INTER_LINEAR);
        EXPECT_LE(max_diff(ours, ref), 1);
    }
}

TEST(FixedResize, HalvingAveragesBlocksRoundedDown) {
    cv::Mat src = (cv::Mat_<uint8_t>(4, 4) << 1, 2, 10, 20, 4, 4, 30, 41, 7, 8, 100, 101, 9, 9, 102, 104);
    cv::Mat out = run(src, 2, 2, daxcv::ResizeKernel::Scalar);
    EXPECT_EQ(out.at<uint8_t>(0, 0), (1 + 2 + 4 + 4) / 4);
    EXPECT_EQ(out.at<uint8_t>(0, 1), (10 + 20 + 30 + 41) / 4);
    EXPECT_EQ(out.at<uint8_t>(1, 0), (7 + 8 + 9 + 9) / 4);
    EXPECT_EQ(out.at<uint8_t>(1, 1), (100 + 101 + 102 + 104) / 4);
}

TEST(FixedResize, EnlargingTakesEdgeLinesExactly) {
    daxcv::IntTable ri, ci, rw, cw;
    daxcv::build_tabs_linear_8u(2, 2, 8, 8, ri, ci, rw, cw);
    EXPECT_EQ(ri.front(), 0);
    EXPECT_EQ(rw.front(), 0);
    EXPECT_EQ(ri.back(), 0);
    EXPECT_EQ(rw.back(), 2048);
    EXPECT_EQ(cw.front(), 0);
    EXPECT_EQ(cw.back(), 2048);
    cv::Mat src = (cv::Mat_<uint8_t>(2, 2) << 10, 200, 60, 250);
    cv::Mat out = run(src, 8, 8, daxcv::ResizeKernel::Auto);
    EXPECT_EQ(out.at<uint8_t>(0, 0), 10);
    EXPECT_EQ(out.at<uint8_t>(0, 7), 200);
    EXPECT_EQ(out.at<uint8_t>(7, 0), 60);
    EXPECT_EQ(out.at<uint8_t>(7, 7), 250);
}

TEST(FixedResize, VectorAndScalarIdenticalForWidths1To100) {
    cv::Mat src = random_image(33, 61, 99);
    for (int w = 1; w <= 100; ++w) {
        for (int h : {2, 5, 40}) {
            if (w < 2) {
                // Tables need two columns; the blend itself takes one.
                BytePlane s = plane(src);
                daxcv::ResizeTables tabs;
                daxcv::build_tabs_linear_8u(33, 61, h, 2, tabs.row_index, tabs.col_index,
                                            tabs.row_weight, tabs.col_weight);
                cv::Mat a(h, 1, CV_8UC1), b(h, 1, CV_8UC1);
                BytePlane da{a.data, size_t(h), 1, a.step[0]}, db{b.data, size_t(h), 1, b.step[0]};
                daxcv::resize_linear_8u(s, da, tabs, daxcv::ResizeKernel::Scalar);
                daxcv::resize_linear_8u(s, db, tabs, daxcv::ResizeKernel::Vector);
                EXPECT_EQ(max_diff(a, b), 0);
                continue;
            }
            cv::Mat a = run(src, h, w, daxcv::ResizeKernel::Scalar);
            cv::Mat b = run(src, h, w, daxcv::ResizeKernel::Vector);
            ASSERT_EQ(max_diff(a, b), 0) << "width " << w << " height " << h;
        }
    }
}

TEST(FixedResize, ExtremeValuesDoNotOverflow) {
    cv::Mat src(9, 9, CV_8UC1, cv::Scalar(255));
    cv::Mat out = run(src, 31, 47, daxcv::ResizeKernel::Vector);
    EXPECT_EQ(cv::countNonZero(out != 255), 0);
}

using FixedResizeDeath = testing::Test;
TEST(FixedResizeDeath, SizesBelowTwoStop) {
    daxcv::IntTable a, b, c, d;
    EXPECT_DEATH(daxcv::build_tabs_linear_8u(1, 4, 4, 4, a, b, c, d), "src/common/resize:64 build_tabs_linear_8u");
    EXPECT_DEATH(daxcv::build_tabs_linear_8u(4, 1, 4, 4, a, b, c, d), "src/common/resize:65 ");
    EXPECT_DEATH(daxcv::build_tabs_linear_8u(4, 4, 1, 4, a, b, c, d), "src/common/resize:66 ");
    EXPECT_DEATH(daxcv::build_tabs_linear_8u(4, 4, 4, 1, a, b, c, d), "src/common/resize:67 ");
}

TEST(FixedResize, ByteMatrixFormOnRegionViews) {
    cv::Mat src = random_image(50, 70, 77);
    daxcv::Mat<unsigned char> whole(50, 70, 1, src.step[0], src.data);
    daxcv::Mat<unsigned char> region(whole, 5, 40, 7, 60);  // rows 5-44, columns 7-66
    daxcv::Mat<unsigned char> out(23, 31, 1, 40);            // padded step
    daxcv::IntTable ri, ci, rw, cw;
    daxcv::build_tabs_linear_8u(region, out, ri, ci, rw, cw);
    daxcv::resize_linear_8u_neon(region, out, ri, ci, rw, cw);
    cv::Mat want = model_resize(src(cv::Rect(7, 5, 60, 40)).clone(), 23, 31);
    for (int r = 0; r < 23; ++r)
        for (int c = 0; c < 31; ++c)
            ASSERT_EQ(out.at(r, c, 0), want.at<uint8_t>(r, c)) << r << "," << c;
}
