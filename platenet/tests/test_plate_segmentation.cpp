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

#include "net_files.h"
#include "rendered_plates.h"
#include "platenet/image.h"
#include "platenet/platerec.h"
#include "testsupport/testsupport.h"

namespace {

using plate_test::GlyphClassifier;
using plate_test::Rendered;
using plate_test::render;
using plate_test::SegHandle;

// Intersection over union of two boxes whose corners are both inclusive, hence each + 1. For {0,
// 0, 9, 9} and {5, 0, 14, 9} the overlap is 5 x 10 = 50 and the union 100 + 100 - 50, giving 1/3.
// Boxes that do not meet are clamped to 0 rather than giving a negative size, which on both axes
// would multiply to a false overlap.
float iou(const int32_t *a, const std::array<int, 4> &b)
{
    const int ix = std::max(0, std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1);
    const int iy = std::max(0, std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1);
    const float inter = static_cast<float>(ix * iy);
    const float aa = static_cast<float>((a[2] - a[0] + 1) * (a[3] - a[1] + 1));
    const float ab = static_cast<float>((b[2] - b[0] + 1) * (b[3] - b[1] + 1));
    return inter / (aa + ab - inter);
}

TEST(PlateSegmentation, DeskewFindsTheAngleAndRefinedBoxesFitTheGlyphs)
{
    const int w = 320, hh = 80;
    // Glyphs of like widths, so that the width step keeps every box as found.
    const Rendered upright = render("2345689", w, hh, 46.0f);
    for (float angle : {-6.0f, -3.0f, 0.0f, 2.5f, 5.0f}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        cv::Mat rotated;
        const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, hh / 2.0f), angle, 1.0);
        // Replicating the edge fills the turned-in corners with plate background; a constant black
        // border would add dark wedges that the threshold could take for components.
        cv::warpAffine(upright.grey, rotated, m, upright.grey.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        SegHandle s(w, hh);
        std::memcpy(s.h->grey, rotated.data, static_cast<size_t>(w) * hh);
        // The steps build on each other: the threshold fills binary from grey, and the labelling
        // fills ccl from binary, so both must run before the deskew.
        iv_adaptive_threshold(s.h->grey, s.h->binary, w, hh, 17, 2);
        iv_ccl(s.h->ccl, s.h->binary, w, hh, 0, 8, w * hh, 0);
        s.h->skew_angle = 0;
        const float a = iv_platerec_deskew_lp(s.h);
        // Straightening turns the plate back by the angle it was turned by.
        EXPECT_NEAR(a, -angle, 1.0f);
        EXPECT_FLOAT_EQ(s.h->skew_angle, a);
        const int n = iv_platerec_get_initial_bb_list(s.h, -1);
        ASSERT_GE(n, 7);
        // Sized by the initial count, which the assertion above has shown to be at least the 7
        // boxes expected back.
        std::vector<iv_box_t> boxes(static_cast<size_t>(n));
        const int kept = iv_platerec_refine_bb(s.h->ccl, w, hh, boxes.data(), 2, 0);
        ASSERT_EQ(kept, 7);
        for (size_t g = 0; g < upright.boxes.size(); ++g) {
            // Each glyph is matched with its best box, so the order of the refined boxes does not
            // matter. The 0.7 leaves room for interpolation blur and for the degree of angle error
            // allowed above.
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
    // One dark pixel keeps the picture from being uniform, so the comparison of scratch1 below
    // would fail on a constant fill.
    s.h->grey[5] = 17;
    iv_adaptive_threshold(s.h->grey, s.h->binary, 200, 60, 17, 2);
    iv_ccl(s.h->ccl, s.h->binary, 200, 60, 0, 8, 200 * 60, 0);
    // A value the deskew would not produce here: finding it unchanged shows that the field is left
    // alone when the function returns 0 for want of an angle.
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
    // 35 is the top of the lower boxes; the upper ones end at row 25.
    EXPECT_EQ(iv_platerec_split_bb_list(s.h, &lines), 35);
    EXPECT_EQ(lines.n_upper, 2);
    EXPECT_EQ(lines.n_lower, 3);
    // One upper box left of the middle stretches to the middle.
    iv_platerec_lines_t one = {};
    one.n_upper = 1;
    const int32_t left[4] = {10, 2, 40, 25};
    std::memcpy(one.upper[0], left, sizeof left);
    EXPECT_EQ(iv_platerec_merge_bb_u(s.h, &one), 0);
    // The crop is 200 wide, so its left half ends at column 200 / 2 - 1 = 99; the box ended at 40
    // before.
    EXPECT_EQ(one.upper[0][2], 99);
}

TEST(PlateSegmentation, ValidTextChoiceAndEmptyList)
{
    SegHandle s(100, 40);
    const int32_t ids[8] = {0, 1, 0, 1, 0, 1, 0, 1};
    int32_t id = -1, rank = -1;
    // Refuses every class it is asked about, so the choice below rests on the fallback alone.
    auto none = [](int, int, int) { return 0; };
    // Two classes: m = 2, the second is taken untested when the first fails.
    EXPECT_STREQ(iv_platerec_get_valid_bb_text(s.h, 0, 0, ids, 8, &id, &rank, none), "B");
    EXPECT_EQ(rank, 1);
    // Preset so that the empty string below proves the text was written, even with no boxes to
    // read.
    char text[IV_PLATEREC_TEXT_SIZE] = "x";
    EXPECT_EQ(iv_platerec_recognize_bb_list(s.h, s.h->grey, nullptr, 0, 0, 0, nullptr, text, nullptr), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(iv_platerec_recognize_bb_list(s.h, s.h->grey, nullptr, 0, 0, 0, nullptr, nullptr, nullptr), -1);
}

TEST(PlateSegmentation, GbReaderReadsARenderedPlate)
{
    const std::string classes = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const Rendered plate = render("HN23KXV", 320, 80, 46.0f, 4);
    std::vector<float> widths;
    for (const auto &b : plate.boxes)
        widths.push_back(static_cast<float>(b[2] - b[0] + 1));
    // The middle of the seven sorted widths, at index 3, sizes the classifier's glyphs; a single
    // very wide or narrow letter does not shift it as it would a mean.
    std::sort(widths.begin(), widths.end());
    GlyphClassifier net(classes, 46.0f, widths[widths.size() / 2]);
    const int w = 320, hh = 80;
    SegHandle s(w, hh);
    iv_platerec_t *h = s.h;
    iv_platerec_release(nullptr);
    s.use_classifier(net.cfg, net.weights, net.names);
    // Both angles go through one handle, so the second reading also starts from whatever the first
    // left in it.
    for (float angle : {0.0f, 3.0f}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        s.load(plate_test::rotate(plate.grey, angle));
        h->plate_type = -1;  // the count and boxes go out whatever the previous reading left
        EXPECT_EQ(iv_platerec_gb_recognize_ocr(h), 0);
        EXPECT_STREQ(h->text, "HN23KXV");
        EXPECT_EQ(h->plate_type, 0);
        EXPECT_EQ(h->num_chars, 7);
    }
}

}  // namespace
