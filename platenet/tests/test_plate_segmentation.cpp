// Segmentation steps on plates rendered with a Debian font (DejaVu Sans,
// fonts-dejavu-core) and rotated by known angles with OpenCV: the deskew
// angle, and the refined character boxes against the glyph boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <stb/stb_truetype.h>

#include "net_files.h"
#include "platenet/platerec.h"
#include "testsupport/testsupport.h"

namespace {

const char *kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Rendered {
    cv::Mat grey;                          // dark glyphs on a light plate
    std::vector<std::array<int, 4>> boxes;  // ink box of each glyph
};

Rendered render(const std::string &text, int w, int h, float pixels)
{
    static const testsupport::Bytes font = testsupport::read_bytes(kFont);
    stbtt_fontinfo info;
    EXPECT_TRUE(stbtt_InitFont(&info, font.data(), 0));
    const float scale = stbtt_ScaleForPixelHeight(&info, pixels);
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    Rendered r;
    r.grey = cv::Mat(h, w, CV_8U, cv::Scalar(230));
    int advance_total = 0;
    for (char c : text) {
        int adv, lsb;
        stbtt_GetCodepointHMetrics(&info, c, &adv, &lsb);
        advance_total += static_cast<int>(adv * scale) + 6;
    }
    int x = (w - advance_total) / 2;
    const int baseline = h / 2 + static_cast<int>((ascent + descent) * scale / 2);
    for (char c : text) {
        int adv, lsb, x0, y0, x1, y1;
        stbtt_GetCodepointHMetrics(&info, c, &adv, &lsb);
        stbtt_GetCodepointBitmapBox(&info, c, scale, scale, &x0, &y0, &x1, &y1);
        const int gw = x1 - x0, gh = y1 - y0;
        std::vector<unsigned char> bitmap(static_cast<size_t>(gw) * gh);
        stbtt_MakeCodepointBitmap(&info, bitmap.data(), gw, gh, gw, scale, scale, c);
        int bx0 = 1 << 30, by0 = 1 << 30, bx1 = -1, by1 = -1;
        for (int yy = 0; yy < gh; ++yy)
            for (int xx = 0; xx < gw; ++xx) {
                const int v = bitmap[yy * gw + xx];
                const int px = x + x0 + xx, py = baseline + y0 + yy;
                if (v == 0 || px < 0 || py < 0 || px >= w || py >= h)
                    continue;
                uint8_t &dst = r.grey.at<uint8_t>(py, px);
                dst = static_cast<uint8_t>(std::min<int>(dst, 230 - v * 200 / 255));
                if (v > 127) {
                    bx0 = std::min(bx0, px);
                    by0 = std::min(by0, py);
                    bx1 = std::max(bx1, px);
                    by1 = std::max(by1, py);
                }
            }
        r.boxes.push_back({bx0, by0, bx1, by1});
        x += static_cast<int>(adv * scale) + 6;
    }
    return r;
}

float iou(const int32_t *a, const std::array<int, 4> &b)
{
    const int ix = std::max(0, std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1);
    const int iy = std::max(0, std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1);
    const float inter = static_cast<float>(ix * iy);
    const float aa = static_cast<float>((a[2] - a[0] + 1) * (a[3] - a[1] + 1));
    const float ab = static_cast<float>((b[2] - b[0] + 1) * (b[3] - b[1] + 1));
    return inter / (aa + ab - inter);
}

// A recogniser with work planes for a w x h crop and a labelling context.
struct SegHandle {
    pn_test::TempDir dir;
    iv_platerec_t *h;
    SegHandle(int w, int hh)
    {
        h = iv_platerec_pp_create("gb", dir.write("n", "A\nB\n").c_str(), nullptr);
        h->buffer = static_cast<uint8_t *>(calloc(7, static_cast<size_t>(w) * hh));
        const size_t plane = static_cast<size_t>(w) * hh;
        h->rgb = h->buffer;
        h->grey = h->buffer + 3 * plane;
        h->binary = h->buffer + 4 * plane;
        h->scratch1 = h->buffer + 5 * plane;
        h->scratch2 = h->buffer + 6 * plane;
        h->capacity = w * hh;
        h->ccl = iv_ccl_create(32);
        h->roi_w = w;
        h->roi_h = hh;
    }
    ~SegHandle() { iv_platerec_release(h); }
};

TEST(PlateSegmentation, DeskewFindsTheAngleAndRefinedBoxesFitTheGlyphs)
{
    const int w = 320, hh = 80;
    // Glyphs of like widths, so that the width step keeps every box as found.
    const Rendered upright = render("2345689", w, hh, 46.0f);
    for (float angle : {-6.0f, -3.0f, 0.0f, 2.5f, 5.0f}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        cv::Mat rotated;
        const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, hh / 2.0f), angle, 1.0);
        cv::warpAffine(upright.grey, rotated, m, upright.grey.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        SegHandle s(w, hh);
        std::memcpy(s.h->grey, rotated.data, static_cast<size_t>(w) * hh);
        iv_adaptive_threshold(s.h->grey, s.h->binary, w, hh, 17, 2);
        iv_ccl(s.h->ccl, s.h->binary, w, hh, 0, 8, w * hh, 0);
        s.h->skew_angle = 0;
        const float a = iv_platerec_deskew_lp(s.h);
        // Straightening turns the plate back by the angle it was turned by.
        EXPECT_NEAR(a, -angle, 1.0f);
        EXPECT_FLOAT_EQ(s.h->skew_angle, a);
        const int n = iv_platerec_get_initial_bb_list(s.h, -1);
        ASSERT_GE(n, 7);
        std::vector<iv_box_t> boxes(static_cast<size_t>(n));
        const int kept = iv_platerec_refine_bb(s.h->ccl, w, hh, boxes.data(), 2, 0);
        ASSERT_EQ(kept, 7);
        for (size_t g = 0; g < upright.boxes.size(); ++g) {
            float best = 0;
            for (int k = 0; k < kept; ++k)
                best = std::max(best, iou(boxes[k], upright.boxes[g]));
            EXPECT_GT(best, 0.7f) << "glyph " << g;
        }
    }
}

TEST(PlateSegmentation, BlankCropIsNotStraightened)
{
    SegHandle s(200, 60);
    std::memset(s.h->grey, 200, 200 * 60);
    s.h->grey[5] = 17;
    iv_adaptive_threshold(s.h->grey, s.h->binary, 200, 60, 17, 2);
    iv_ccl(s.h->ccl, s.h->binary, 200, 60, 0, 8, 200 * 60, 0);
    s.h->skew_angle = 3.5f;
    EXPECT_EQ(iv_platerec_deskew_lp(s.h), 0.0f);
    EXPECT_FLOAT_EQ(s.h->skew_angle, 3.5f);
    EXPECT_EQ(0, std::memcmp(s.h->scratch1, s.h->grey, 200 * 60));
}

TEST(PlateSegmentation, LineSplitAndUpperMerge)
{
    SegHandle s(200, 80);
    iv_platerec_lines_t lines;
    // One row: everything in lower, split row 0.
    const int32_t row[][4] = {{10, 20, 30, 60}, {40, 21, 60, 61}, {70, 20, 90, 60}};
    s.h->num_cand = 3;
    std::memcpy(s.h->cand_box, row, sizeof row);
    EXPECT_EQ(iv_platerec_split_bb_list(s.h, &lines), 0);
    EXPECT_EQ(lines.n_lower, 3);
    EXPECT_EQ(lines.n_upper, 0);
    // Two rows.
    const int32_t two[][4] = {{20, 2, 40, 25}, {50, 2, 70, 25}, {10, 35, 30, 75}, {40, 35, 60, 75}, {70, 35, 90, 75}};
    s.h->num_cand = 5;
    std::memcpy(s.h->cand_box, two, sizeof two);
    EXPECT_EQ(iv_platerec_split_bb_list(s.h, &lines), 35);
    EXPECT_EQ(lines.n_upper, 2);
    EXPECT_EQ(lines.n_lower, 3);
    // One upper box left of the middle stretches to the middle.
    iv_platerec_lines_t one = {};
    one.n_upper = 1;
    const int32_t left[4] = {10, 2, 40, 25};
    std::memcpy(one.upper[0], left, sizeof left);
    EXPECT_EQ(iv_platerec_merge_bb_u(s.h, &one), 0);
    EXPECT_EQ(one.upper[0][2], 99);
}

TEST(PlateSegmentation, ValidTextChoiceAndEmptyList)
{
    SegHandle s(100, 40);
    const int32_t ids[8] = {0, 1, 0, 1, 0, 1, 0, 1};
    int32_t id = -1, rank = -1;
    auto none = [](int, int, int) { return 0; };
    // Two classes: m = 2, the second is taken untested when the first fails.
    EXPECT_STREQ(iv_platerec_get_valid_bb_text(s.h, 0, 0, ids, 8, &id, &rank, none), "B");
    EXPECT_EQ(rank, 1);
    char text[IV_PLATEREC_TEXT_SIZE] = "x";
    EXPECT_EQ(iv_platerec_recognize_bb_list(s.h, s.h->grey, nullptr, 0, 0, 0, nullptr, text, nullptr), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(iv_platerec_recognize_bb_list(s.h, s.h->grey, nullptr, 0, 0, 0, nullptr, nullptr, nullptr), -1);
}

}  // namespace
