// kr and jp segmentation readers on plates rendered with DejaVu Sans, read by
// a template-matching classifier built from the same glyphs (Latin letters
// stand in for the plates' own letters), and their class tests.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "plate/plate_classes.h"
#include "platenet/platerec.h"
#include "rendered_plates.h"

namespace {

using plate_test::GlyphClassifier;
using plate_test::Line;
using plate_test::Rendered;
using plate_test::render;
using plate_test::render_lines;
using plate_test::SegHandle;

// Class names 0-9 and the letters standing for the classes given; the other
// classes are named by their id and get no glyph.
struct ClassSet {
    std::vector<std::string> labels;
    std::string glyphs;
    ClassSet(int count, const std::vector<std::pair<int, char>> &letters) : glyphs(static_cast<size_t>(count), '\0')
    {
        for (int i = 0; i < count; ++i)
            labels.push_back(i < 10 ? std::string(1, static_cast<char>('0' + i)) : "x" + std::to_string(i));
        for (int i = 0; i < 10; ++i)
            glyphs[static_cast<size_t>(i)] = static_cast<char>('0' + i);
        for (const auto &l : letters) {
            labels[static_cast<size_t>(l.first)] = std::string(1, l.second);
            glyphs[static_cast<size_t>(l.first)] = l.second;
        }
    }
};

// kr: 10 set P, 15 set C, 61 prefix, 78 upper-line prefix.
const ClassSet &kr_classes()
{
    static const ClassSet set(95, {{10, 'P'}, {15, 'C'}, {61, 'K'}, {78, 'U'}});
    return set;
}

// jp: 10 the filler mark, 28 a kana, 66 a region prefix.
const ClassSet &jp_classes()
{
    static ClassSet set(199, {{28, 'K'}, {66, 'R'}});
    set.labels[10] = ".";
    return set;
}

// Cuts glyph i of the plate in two pieces too small for the component filter.
void break_glyph(Rendered &plate, int i)
{
    const auto &b = plate.boxes[static_cast<size_t>(i)];
    const int mid = (b[1] + b[3]) / 2;
    plate.grey(cv::Rect(b[0] - 2, mid - 1, b[2] - b[0] + 5, 3)).setTo(cv::Scalar(230));
}

struct ReaderCase {
    const char *name;
    cv::Mat grey;
    const char *text;
    int type;
    bool from_grey;  // the reader classifies the crop as given, not straightened
    cv::Mat source;  // the whole plate, when this one has a glyph that is not found
};

// Reads the case twice: the first reading, with templates of glyphs drawn
// alone, gives the boxes the reader cuts and the candidates it found; the classifier then takes the
// plate's glyphs as cut in those boxes (a class seen twice: their mean) and
// the second reading must give the plate.
void expect_reading(const ClassSet &cs, const ReaderCase &c, int (*reader)(iv_platerec_t *))
{
    SCOPED_TRACE(c.name);
    std::vector<float> widths(cs.glyphs.size(), 0.55f);
    GlyphClassifier net(cs.labels, cs.glyphs, 46.0f, 0, true, false, widths);
    SegHandle s(c.grey.cols, c.grey.rows, "kr");
    s.use_classifier(net.cfg, net.weights, net.names);
    const cv::Mat &source = c.source.empty() ? c.grey : c.source;
    s.load(source);
    EXPECT_EQ(reader(s.h), 0);
    const std::string text = c.text;
    std::vector<std::vector<float>> templates(cs.glyphs.size());
    const uint8_t *plane = c.from_grey ? s.h->grey : s.h->scratch1;
    auto add = [&](const int32_t (*boxes)[4]) {
        for (size_t i = 0; i < text.size(); ++i) {
            const size_t k = cs.glyphs.find(text[i]);
            ASSERT_NE(k, std::string::npos);
            const std::vector<float> t = GlyphClassifier::cut(plane, source.cols, source.rows, boxes[i]);
            if (templates[k].empty())
                templates[k] = t;
            else
                for (size_t j = 0; j < t.size(); ++j)
                    templates[k][j] += t[j];
        }
    };
    // The boxes of the reading and, when they are one per glyph, the
    // candidates it classified first.
    const int n = static_cast<int>(text.size());
    if (s.h->num_chars == n)
        add(s.h->out_box);
    if (s.h->num_cand == n)
        add(s.h->cand_box);
    for (auto &t : templates)
        if (!t.empty())
            t = GlyphClassifier::normalised(t);
    net.retrain(templates);
    s.use_classifier(net.cfg, net.weights, net.names);
    s.load(c.grey);
    s.h->plate_type = -7;
    EXPECT_EQ(reader(s.h), 0);
    EXPECT_STREQ(s.h->text, c.text);
    EXPECT_EQ(s.h->plate_type, c.type);
    EXPECT_EQ(s.h->num_chars, static_cast<int>(text.size()));
    // A glyph not found gets a box placed from the template.
    if (!c.source.empty()) {
        EXPECT_GE(s.h->seg_count, 1);
    }
    for (int i = 0; i < s.h->num_chars; ++i)
        EXPECT_LE(s.h->out_box[i][0], s.h->out_box[i][2]) << "box " << i;
}

TEST(PlateSegReaders, KrReaderReadsOneAndTwoLinePlates)
{
    const int w = 320, hh = 80;
    // Glyphs large enough for the component filter (a hundredth of the crop).
    const Rendered seven = render("23P4567", w, hh, 58.0f, 3, 200, 22);
    const Rendered eight = render("K23C4567", 340, hh, 58.0f, 4, 200, 14);
    // The kr template's pitch: the plate drawn wider, then narrowed.
    Rendered wide = render("23P4567", 380, hh, 58.0f, 3, 200, 27), missing = wide;
    missing.grey = wide.grey.clone();
    break_glyph(missing, 5);
    cv::Mat narrow, narrow_missing;
    cv::resize(wide.grey, narrow, cv::Size(w, hh), 0, 0, cv::INTER_AREA);
    cv::resize(missing.grey, narrow_missing, cv::Size(w, hh), 0, 0, cv::INTER_AREA);
    const Rendered two = render_lines({{"U  23", 64.0f, 4, 52}, {"C4567", 84.0f, 54, 128}}, 280, 130);
    const ReaderCase cases[] = {
        {"seven upright", seven.grey, "23P4567", 0, false, cv::Mat()},
        {"seven turned", plate_test::rotate(seven.grey, 3.0f), "23P4567", 0, false, cv::Mat()},
        {"eight", eight.grey, "K23C4567", 1, false, cv::Mat()},
        {"seven, one glyph broken", narrow_missing, "23P4567", 0, false, narrow},
        {"two lines", two.grey, "U23C4567", 5, true, cv::Mat()},
    };
    for (const ReaderCase &c : cases)
        expect_reading(kr_classes(), c, iv_platerec_kr_recognize_ocr);
}

TEST(PlateSegReaders, JpReaderReadsTwoLinePlates)
{
    const int w = 330, hh = 165;
    const Rendered plate = render_lines({{"R  689", 70.0f, 8, 62}, {"K2345", 90.0f, 78, 160}}, w, hh);
    // Light glyphs on a dark, grainy plate: the grain joins the dark
    // background into one component when thresholded.
    cv::Mat inverted = 255 - plate.grey, grain(inverted.size(), CV_16S);
    cv::RNG rng(35);
    rng.fill(grain, cv::RNG::NORMAL, 0, 8);
    inverted.convertTo(inverted, CV_16S);
    inverted += grain;
    inverted.convertTo(inverted, CV_8U);
    // A lower digit too faint to threshold: the template path places it.
    Rendered faint = plate;
    faint.grey = plate.grey.clone();
    const Rendered faint_lower = render("K2345", w, 82, 90.0f, -1, 5);
    {
        const auto &b = plate.boxes[6];  // the kana (boxes 1 and 2 are spaces)
        const cv::Rect r(b[0] - 3, b[1] - 3, b[2] - b[0] + 7, b[3] - b[1] + 7);
        faint_lower.grey(cv::Rect(r.x, r.y - 78, r.width, r.height)).copyTo(faint.grey(r));
    }
    const ReaderCase cases[] = {
        {"upright", plate.grey, "R689K2345", 0, false, cv::Mat()},
        {"one lower digit not found", faint.grey, "R689K2345", 0, false, plate.grey},
        {"inverted", inverted, "R689K2345", 1, false, cv::Mat()},
    };
    for (const ReaderCase &c : cases)
        expect_reading(jp_classes(), c, iv_platerec_jp_recognize_ocr);
}

TEST(PlateSegReaders, KrBlankWideCropFitsNoLayout)
{
    // No candidates: layout 0's and layout 1's template boxes are read, and
    // a blank plate fits neither.
    const cv::Mat blank(80, 320, CV_8U, cv::Scalar(230));
    const ClassSet &cs = kr_classes();
    GlyphClassifier net(cs.labels, cs.glyphs, 46.0f, 0, true, false, std::vector<float>(cs.glyphs.size(), 0.55f));
    SegHandle s(320, 80, "kr");
    s.use_classifier(net.cfg, net.weights, net.names);
    s.load(blank);
    EXPECT_EQ(iv_platerec_kr_recognize_ocr(s.h), 0);
    EXPECT_EQ(s.h->num_cand, 0);
    EXPECT_EQ(s.h->plate_type, -1);
    EXPECT_EQ(s.h->num_chars, 0);
}

TEST(PlateSegReaders, ClassTests)
{
    struct Case {
        int layout, position, cls, kr, jp;
    };
    // jp ignores the layout; kr layouts 0-5 and others.
    const Case cases[] = {
        {0, 2, 10, 1, 0}, {0, 2, 5, 0, 1},  {0, 0, 5, 1, 0},   {1, 0, 61, 1, 0},  {1, 3, 15, 1, 0}, {1, 3, 49, 1, 0},
        {1, 3, 10, 0, 0}, {3, 0, 78, 1, 1}, {3, 3, 19, 1, 0},  {5, 3, 15, 1, 0},  {5, 3, 19, 0, 0}, {7, 0, 94, 1, 1},
        {7, 0, 95, 0, 1}, {0, 4, 13, 0, 0}, {0, 4, 28, 0, 1},  {0, 5, 10, 0, 1},  {0, 5, 0, 1, 0},  {0, 1, 0, 1, 0},
        {0, 6, 10, 0, 1}, {0, 0, 199, 0, 0}, {0, -1, 9, 1, 1}, {0, 0, 198, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << "/" << c.position << "/" << c.cls);
        EXPECT_EQ(accept_kr(c.layout, c.position, c.cls), c.kr);
        EXPECT_EQ(accept_jp(c.layout, c.position, c.cls), c.jp);
    }
    const int kinds[][2] = {{0, 0}, {9, 0}, {10, 1}, {14, 1}, {15, 2}, {18, 2}, {19, 1},
                            {59, 1}, {60, 3}, {61, 4}, {77, 4}, {78, 5}, {94, 5}, {95, -1}};
    for (const auto &k : kinds)
        EXPECT_EQ(kr_class_kind(k[0]), k[1]) << k[0];
    const int seven[] = {2, 3, 10, 4, 5, 6, 7}, not_seven[] = {2, 3, 15, 4, 5, 6, 7};
    EXPECT_TRUE(kr_check_plate7(seven));
    EXPECT_FALSE(kr_check_plate7(not_seven));
    const int up[] = {78, 2, 3}, low[] = {15, 4, 5, 6, 7}, bad_low[] = {10, 4, 5, 6, 7};
    EXPECT_TRUE(kr_check_plate_two_line(up, low));
    EXPECT_FALSE(kr_check_plate_two_line(up, bad_low));
}

}  // namespace
