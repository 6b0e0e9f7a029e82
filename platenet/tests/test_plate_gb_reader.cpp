// gb segmentation reader on rendered plates, each read by a glyph classifier
// made for its own glyph width: the three-letters layout chosen by the vote,
// the trim to seven, the merge of broken letters and the added first, last
// and middle letters of the current layout.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "rendered_plates.h"
#include "platenet/platerec.h"

namespace {

using plate_test::GlyphClassifier;
using plate_test::Rendered;
using plate_test::render;
using plate_test::SegHandle;

const int kW = 320, kH = 80;

struct Reading {
    std::string text;
    int type, n;
    std::vector<std::vector<int>> boxes;  // x0, x1 of each output box
};

Reading read(const Rendered &plate)
{
    SegHandle s(kW, kH);
    GlyphClassifier net("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 46.0f, plate_test::median_width(plate));
    s.use_classifier(net.cfg, net.weights, net.names);
    s.load(plate.grey);
    s.h->plate_type = -1;
    EXPECT_EQ(iv_platerec_gb_recognize_ocr(s.h), 0);
    Reading r{s.h->text, s.h->plate_type, s.h->num_chars, {}};
    for (int i = 0; i < r.n; ++i)
        r.boxes.push_back({s.h->out_box[i][0], s.h->out_box[i][2]});
    return r;
}

// L for a non-digit, D for a digit.
std::string kinds(const std::string &text)
{
    std::string k;
    for (char c : text)
        k += std::isdigit(static_cast<unsigned char>(c)) ? 'D' : 'L';
    return k;
}

// A white band across part of a glyph: rows (from, to of its height) or
// columns (of its width).
Rendered broken(Rendered r, int glyph, float from, float to, bool rows)
{
    const auto &b = r.boxes[static_cast<size_t>(glyph)];
    if (rows)
        cv::rectangle(r.grey, cv::Point(b[0], b[1] + static_cast<int>(from * (b[3] - b[1]))),
                      cv::Point(b[2], b[1] + static_cast<int>(to * (b[3] - b[1]))), cv::Scalar(230), cv::FILLED);
    else
        cv::rectangle(r.grey, cv::Point(b[0] + static_cast<int>(from * (b[2] - b[0])), b[1]),
                      cv::Point(b[0] + static_cast<int>(to * (b[2] - b[0])), b[3]), cv::Scalar(230), cv::FILLED);
    return r;
}

TEST(PlateGbReader, ThreeLettersLayoutAndTrimToSeven)
{
    // Not every score is above 0.95: the vote of the last two boxes and of
    // box n - 5 picks three letters and four digits.
    const Reading three = read(render("HNK1234", kW, kH, 46.0f, 3));
    EXPECT_EQ(three.text, "HNK1234");
    EXPECT_EQ(three.type, 1);
    EXPECT_EQ(three.n, 7);
    // Eight boxes: the last one, weaker than the first, goes; the fourth
    // position then takes its first digit candidate.
    const Rendered eight = render("HNKX1234", kW, kH, 46.0f, 4);
    const Reading trimmed = read(eight);
    EXPECT_EQ(trimmed.type, 1);
    ASSERT_EQ(trimmed.n, 7);
    EXPECT_EQ(kinds(trimmed.text), "LLLDDDD");
    EXPECT_EQ(trimmed.text.substr(0, 3), "HNK");
    EXPECT_EQ(trimmed.text.substr(4), "123");
    EXPECT_LT(trimmed.boxes[6][1], eight.boxes[7][0]);
    EXPECT_LE(trimmed.boxes[0][0], eight.boxes[0][2]);
    // Nine boxes of the current layout are also cut to seven.
    const Reading nine = read(render("HN23KXVAB", kW, kH, 40.0f, 4));
    EXPECT_EQ(nine.type, 0);
    EXPECT_EQ(nine.n, 7);
    EXPECT_EQ(kinds(nine.text), "LLDDLLL");
}

TEST(PlateGbReader, BrokenLettersAreMerged)
{
    // V cut above its point and H cut through its bar: eight components
    // each, merged back into seven boxes.
    const Rendered v = broken(render("HN23KXV", kW, kH, 46.0f, 4), 6, 0.7f, 1.0f, true);
    const Reading rv = read(v);
    EXPECT_EQ(rv.type, 0);
    ASSERT_EQ(rv.n, 7);
    EXPECT_EQ(rv.text.substr(0, 6), "HN23KX");
    EXPECT_EQ(kinds(rv.text), "LLDDLLL");
    const int v_centre = (v.boxes[6][0] + v.boxes[6][2]) / 2;
    EXPECT_LT(rv.boxes[6][0], v_centre);
    EXPECT_GT(rv.boxes[6][1], v_centre);
    const Reading rh = read(broken(render("HN23KXV", kW, kH, 46.0f, 4), 0, 0.3f, 0.7f, false));
    EXPECT_EQ(rh.text, "HN23KXV");
    EXPECT_EQ(rh.type, 0);
    EXPECT_EQ(rh.n, 7);
}

TEST(PlateGbReader, MissingLettersAreAdded)
{
    // No first area letter: a box is put in front, read, and goes again
    // since it reads as nothing.
    const Rendered first = render("H23KXV", kW, kH, 46.0f, 3);
    const Reading rf = read(first);
    EXPECT_EQ(rf.text, "H23KXV");
    EXPECT_EQ(rf.type, 0);
    ASSERT_EQ(rf.n, 6);
    EXPECT_LE(rf.boxes[0][0], first.boxes[0][2]);
    // Two letters after the digits: a third is appended after the last, as
    // wide as the others and a few pixels to its right.
    const Reading appended = read(render("H23KX", kW, kH, 46.0f, 3));
    EXPECT_EQ(appended.type, 0);
    ASSERT_EQ(appended.n, 6);
    EXPECT_EQ(appended.text.substr(0, 5), "H23KX");
    const int gap = appended.boxes[5][0] - appended.boxes[4][1];
    EXPECT_GT(gap, 0);
    EXPECT_LT(gap, 10);
    EXPECT_NEAR(appended.boxes[5][1] - appended.boxes[5][0], appended.boxes[4][1] - appended.boxes[4][0], 2);
    // A wide gap between the two: the missing letter goes into it.
    const Reading between = read(render("H23KV", kW, kH, 46.0f, 4, 200, 40));
    EXPECT_EQ(between.type, 0);
    ASSERT_EQ(between.n, 6);
    EXPECT_EQ(between.text.substr(0, 4), "H23K");
    EXPECT_EQ(between.text[5], 'V');
    EXPECT_GT(between.boxes[4][0], between.boxes[3][1]);
    EXPECT_LT(between.boxes[4][1], between.boxes[5][0]);
}

}  // namespace
