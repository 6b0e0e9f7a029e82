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
#include "platenet/image.h"
#include "platenet/platerec.h"
#include "testsupport/testsupport.h"

namespace {

const char *kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Rendered {
    cv::Mat grey;                          // dark glyphs on a light plate
    std::vector<std::array<int, 4>> boxes;  // ink box of each glyph
};

Rendered render(const std::string &text, int w, int h, float pixels, int gap_before = -1)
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
    if (gap_before >= 0)
        advance_total += 14;
    int x = (w - advance_total) / 2;
    int index = 0;
    const int baseline = h / 2 + static_cast<int>((ascent + descent) * scale / 2);
    for (char c : text) {
        if (index++ == gap_before)
            x += 14;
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

// A template-matching classifier: one connected output per class whose
// weights are the class's glyph (rendered, smoothed like the reader's crop,
// cut as the reader cuts a box of that glyph on a plate whose median glyph
// width is plate_width, resized to the input, zero-mean and unit-norm,
// scaled), then softmax.
struct GlyphClassifier {
    pn_test::TempDir dir;
    std::string cfg, weights, data, names;
    static constexpr int kW = 24, kH = 36;

    GlyphClassifier(const std::string &classes, float pixels, float plate_width)
    {
        cfg = dir.write("ocr.cfg", "[net]\nwidth=24\nheight=36\nchannels=1\n\n"
                                   "[connected]\noutput=" + std::to_string(classes.size()) +
                                       "\nactivation=linear\n\n[softmax]\n");
        network *shape = parse_network_cfg(cfg.c_str(), 0, 0);
        pn_test::WeightSet ws = pn_test::random_weights(shape, 1);
        network_release(shape);
        pn_test::LayerTensors &fc = ws.layers[0];
        std::fill(fc.biases.begin(), fc.biases.end(), 0.0f);
        for (size_t k = 0; k < classes.size(); ++k) {
            const std::vector<float> t = glyph_vector(classes[k], pixels, plate_width);
            std::copy(t.begin(), t.end(), fc.weights.begin() + static_cast<long>(k * t.size()));
        }
        weights = pn_test::write_weights(dir, "ocr.weights", ws);
        std::string list;
        for (char c : classes)
            list += std::string(1, c) + "\n";
        this->names = dir.write("ocr.names", list);
    }

    static std::vector<float> glyph_vector(char c, float pixels, float mw)
    {
        Rendered r = render(std::string(1, c), 120, 80, pixels);
        cv::Mat smooth;
        cv::blur(r.grey, smooth, cv::Size(5, 5), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        auto b = r.boxes[0];
        // The reader widens a box whose width departs from its neighbours'.
        const int t = b[2] - b[0] + 1;
        if (t <= 0.9 * mw || (1.1 * mw <= t && t <= 1.5 * mw)) {
            const float cx = (b[0] + b[2]) * 0.5f;
            b[2] = static_cast<int>(cx + 0.5f * t + 2.5f);
            b[0] = static_cast<int>(cx - 0.5f * t - 1.5f);
        }
        const int x0 = std::max(b[0] - 2, 0), y0 = std::max(b[1] - 2, 0);
        const int x1 = std::min(b[2] + 2, 119), y1 = std::min(b[3] + 2, 79);
        image crop = make_image(x1 - x0 + 1, y1 - y0 + 1, 1);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                crop.data[(y - y0) * crop.w + (x - x0)] = smooth.at<uint8_t>(y, x) * 0.0039215684f;
        image sized = resize_image(crop, kW, kH);
        std::vector<float> v(sized.data, sized.data + kW * kH);
        free_image(sized);
        free_image(crop);
        float mean = 0;
        for (float x : v)
            mean += x;
        mean /= static_cast<float>(v.size());
        float norm = 0;
        for (float &x : v) {
            x -= mean;
            norm += x * x;
        }
        norm = std::sqrt(norm);
        for (float &x : v)
            x = x / norm * 60.0f;
        return v;
    }
};

TEST(PlateSegmentation, GbReaderReadsARenderedPlate)
{
    const std::string classes = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const Rendered plate = render("HN23KXV", 320, 80, 46.0f, 4);
    std::vector<float> widths;
    for (const auto &b : plate.boxes)
        widths.push_back(static_cast<float>(b[2] - b[0] + 1));
    std::sort(widths.begin(), widths.end());
    GlyphClassifier net(classes, 46.0f, widths[widths.size() / 2]);
    gpu_index = -1;
    const int w = 320, hh = 80;
    // The classifier ends in softmax, which creation does not take as a
    // character detector: the network joins a post-processing handle.
    SegHandle s(w, hh);
    iv_platerec_t *h = s.h;
    iv_platerec_release(nullptr);
    h->ocr_net = network_load(net.cfg.c_str(), net.weights.c_str(), 0, 0);
    ASSERT_NE(h->ocr_net, nullptr);
    for (size_t i = 0; i < static_cast<size_t>(h->num_labels_loaded); ++i)
        free(h->labels[i]);
    free(h->labels);
    int count = 0;
    h->labels = get_labels(net.names.c_str(), &count);
    h->classes = h->num_labels_loaded = count;
    for (float angle : {0.0f, 3.0f}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        cv::Mat rotated;
        const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, hh / 2.0f), angle, 1.0);
        cv::warpAffine(plate.grey, rotated, m, plate.grey.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        h->roi_w = w;
        h->roi_h = hh;
        std::memcpy(h->grey, rotated.data, static_cast<size_t>(w) * hh);
        iv_adaptive_threshold(h->grey, h->binary, w, hh, 17, 2);
        iv_ccl(h->ccl, h->binary, w, hh, 0, 8, w * hh, 0);
        h->skew_angle = 0;
        h->plate_type = -1;  // the count and boxes go out whatever the previous reading left
        EXPECT_EQ(iv_platerec_gb_recognize_ocr(h), 0);
        EXPECT_STREQ(h->text, "HN23KXV");
        EXPECT_EQ(h->plate_type, 0);
        EXPECT_EQ(h->num_chars, 7);
    }
}

}  // namespace
