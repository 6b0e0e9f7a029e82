// Plates rendered with DejaVu Sans (fonts-dejavu-core) for the segmentation
// tests, a recogniser handle with work planes for one crop, and a
// template-matching classifier network built from rendered glyphs.
#ifndef PLATENET_TESTS_RENDERED_PLATES_H
#define PLATENET_TESTS_RENDERED_PLATES_H

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "net_files.h"
#include "platenet/platerec.h"

namespace plate_test {

struct Rendered {
    cv::Mat grey;                          // dark glyphs on a light plate
    std::vector<std::array<int, 4>> boxes;  // ink box of each glyph
};

// One line of text centred in a w x h plate; gap_before widens the space
// before that glyph by gap pixels; depth is the darkness of the ink (200 full).
Rendered render(const std::string &text, int w, int h, float pixels, int gap_before = -1, int depth = 200,
                int gap = 14);

// One line of a multi-line plate: its text, size and strip of rows.
struct Line {
    std::string text;
    float pixels;
    int top, bottom;
};
Rendered render_lines(const std::vector<Line> &lines, int w, int h);

// Turns the plate by angle degrees about its centre (replicated borders).
cv::Mat rotate(const cv::Mat &grey, float angle);

// A recogniser with work planes for a w x h crop and a labelling context.
struct SegHandle {
    pn_test::TempDir dir;
    iv_platerec_t *h;
    SegHandle(int w, int hh, const char *country = "gb");
    ~SegHandle();
    // Installs the classifier network and its names in place of the handle's.
    void use_classifier(const std::string &cfg, const std::string &weights, const std::string &names);
    // Copies the crop into grey, thresholds and labels it as the engine does.
    void load(const cv::Mat &grey);
};

// One connected output per class whose weights are the class's glyph
// (rendered, cut as the reader cuts a box of that glyph, resized to the
// input, zero-mean and unit-norm, scaled), then softmax. A class whose glyph
// is 0 gets zero weights. Without fit_width the box is the ink box, widened
// by a few pixels when its width departs from plate_width (the median glyph
// width); with fit_width the box has the class's entry of widths (times the
// glyph size; 0 the ink width) about the ink centre. smooth: the reader's
// crop is smoothed by a 5 x 5 mean.
struct GlyphClassifier {
    pn_test::TempDir dir;
    std::string cfg, weights, names;
    static constexpr int kW = 24, kH = 36;

    GlyphClassifier(const std::string &classes, float pixels, float plate_width);
    GlyphClassifier(const std::vector<std::string> &labels, const std::string &glyphs, float pixels,
                    float plate_width, bool fit_width, bool smooth, const std::vector<float> &widths);
    static std::vector<float> glyph_vector(char c, float pixels, float mw, bool fit_width, bool smooth);
    // Zero-mean, scaled to the templates' norm.
    static std::vector<float> normalised(std::vector<float> v);
    // The template of box b of a w x h plane, cut as the reader cuts it.
    static std::vector<float> cut(const uint8_t *img, int w, int h, const int32_t *b);
    // New weights: the classes with a non-empty template take it.
    void retrain(const std::vector<std::vector<float>> &templates);
    pn_test::WeightSet weight_set;
};

// Median ink width of the glyphs of a rendered plate.
float median_width(const Rendered &r);

}  // namespace plate_test

#endif
