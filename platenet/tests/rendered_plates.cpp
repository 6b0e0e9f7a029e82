// Rendered plates, work-plane handles and the glyph classifier shared by the
// segmentation tests.
#include "rendered_plates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <opencv2/imgproc.hpp>
#include <stb/stb_truetype.h>

#include "platenet/image.h"
#include "testsupport/testsupport.h"

namespace plate_test {

namespace {
const char *kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

Rendered render(const std::string &text, int w, int h, float pixels, int gap_before, int depth, int gap)
{
    static const testsupport::Bytes font = testsupport::read_bytes(kFont);
    stbtt_fontinfo info;
    EXPECT_TRUE(stbtt_InitFont(&info, font.data(), 0));
    const float scale = stbtt_ScaleForPixelHeight(&info, pixels);
    int ascent, descent, line_gap;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &line_gap);
    Rendered r;
    r.grey = cv::Mat(h, w, CV_8U, cv::Scalar(230));
    int advance_total = 0;
    for (char c : text) {
        int adv, lsb;
        stbtt_GetCodepointHMetrics(&info, c, &adv, &lsb);
        advance_total += static_cast<int>(adv * scale) + 6;
    }
    if (gap_before >= 0)
        advance_total += gap;
    int x = (w - advance_total) / 2;
    int index = 0;
    const int baseline = h / 2 + static_cast<int>((ascent + descent) * scale / 2);
    for (char c : text) {
        if (index++ == gap_before)
            x += gap;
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
                dst = static_cast<uint8_t>(std::min<int>(dst, 230 - v * depth / 255));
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

Rendered render_lines(const std::vector<Line> &lines, int w, int h)
{
    Rendered out;
    out.grey = cv::Mat(h, w, CV_8U, cv::Scalar(230));
    for (const Line &l : lines) {
        const Rendered strip = render(l.text, w, l.bottom - l.top, l.pixels);
        strip.grey.copyTo(out.grey(cv::Rect(0, l.top, w, l.bottom - l.top)));
        for (auto b : strip.boxes) {
            b[1] += l.top;
            b[3] += l.top;
            out.boxes.push_back(b);
        }
    }
    return out;
}

cv::Mat rotate(const cv::Mat &grey, float angle)
{
    cv::Mat rotated;
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(grey.cols / 2.0f, grey.rows / 2.0f), angle, 1.0);
    cv::warpAffine(grey, rotated, m, grey.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return rotated;
}

SegHandle::SegHandle(int w, int hh, const char *country)
{
    h = iv_platerec_pp_create(country, dir.write("n", "A\nB\n").c_str(), nullptr);
    h->buffer = static_cast<uint8_t *>(calloc(7, static_cast<size_t>(w) * hh));
    const size_t plane = static_cast<size_t>(w) * hh;
    h->rgb = h->buffer;
    h->grey = h->buffer + 3 * plane;
    h->binary = h->buffer + 4 * plane;
    h->scratch1 = h->buffer + 5 * plane;
    h->scratch2 = h->buffer + 6 * plane;
    h->capacity = w * hh;
    h->ccl = iv_ccl_create(256);
    h->roi_w = w;
    h->roi_h = hh;
}

SegHandle::~SegHandle() { iv_platerec_release(h); }

void SegHandle::use_classifier(const std::string &cfg, const std::string &weights, const std::string &names)
{
    // The classifier ends in softmax, which creation does not take as a
    // character detector: the network joins a post-processing handle.
    gpu_index = -1;
    if (h->ocr_net)
        network_release(h->ocr_net);
    h->ocr_net = network_load(cfg.c_str(), weights.c_str(), 0, 0);
    ASSERT_NE(h->ocr_net, nullptr);
    for (size_t i = 0; i < static_cast<size_t>(h->num_labels_loaded); ++i)
        free(h->labels[i]);
    free(h->labels);
    int count = 0;
    h->labels = get_labels(names.c_str(), &count);
    h->classes = h->num_labels_loaded = count;
}

void SegHandle::load(const cv::Mat &grey)
{
    const int w = grey.cols, hh = grey.rows;
    h->roi_w = w;
    h->roi_h = hh;
    std::memcpy(h->grey, grey.data, static_cast<size_t>(w) * hh);
    iv_adaptive_threshold(h->grey, h->binary, w, hh, 17, 2);
    iv_ccl(h->ccl, h->binary, w, hh, 0, 8, w * hh, 0);
    h->skew_angle = 0;
}

GlyphClassifier::GlyphClassifier(const std::string &classes, float pixels, float plate_width)
    : GlyphClassifier(std::vector<std::string>(), classes, pixels, plate_width, false, true, {})
{
}

GlyphClassifier::GlyphClassifier(const std::vector<std::string> &labels, const std::string &glyphs, float pixels,
                                 float plate_width, bool fit_width, bool smooth, const std::vector<float> &widths)
{
    cfg = dir.write("ocr.cfg", "[net]\nwidth=24\nheight=36\nchannels=1\n\n"
                               "[connected]\noutput=" + std::to_string(glyphs.size()) +
                                   "\nactivation=linear\n\n[softmax]\n");
    network *shape = parse_network_cfg(cfg.c_str(), 0, 0);
    pn_test::WeightSet ws = pn_test::random_weights(shape, 1);
    network_release(shape);
    pn_test::LayerTensors &fc = ws.layers[0];
    std::fill(fc.biases.begin(), fc.biases.end(), 0.0f);
    const size_t inputs = static_cast<size_t>(kW) * kH;
    for (size_t k = 0; k < glyphs.size(); ++k) {
        std::vector<float> t(inputs, 0.0f);
        if (glyphs[k] != 0 && !fit_width) {
            t = glyph_vector(glyphs[k], pixels, plate_width, false, smooth);
        } else if (glyphs[k] != 0) {
            const float ratio = k < widths.size() ? widths[k] : 0.55f;
            t = glyph_vector(glyphs[k], pixels, ratio * pixels, true, smooth);
        }
        std::copy(t.begin(), t.end(), fc.weights.begin() + static_cast<long>(k * inputs));
    }
    weights = pn_test::write_weights(dir, "ocr.weights", ws);
    weight_set = ws;
    std::string list;
    for (size_t k = 0; k < glyphs.size(); ++k)
        list += (k < labels.size() ? labels[k] : std::string(1, glyphs[k])) + "\n";
    names = dir.write("ocr.names", list);
}

std::vector<float> GlyphClassifier::glyph_vector(char c, float pixels, float mw, bool fit_width, bool smooth)
{
    const int cw = static_cast<int>(pixels * 3), ch = static_cast<int>(pixels * 2);
    Rendered r = render(std::string(1, c), cw, ch, pixels);
    cv::Mat smoothed = r.grey;
    if (smooth)
        cv::blur(r.grey, smoothed, cv::Size(5, 5), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    auto b = r.boxes[0];
    // The reader changes a box whose width departs from its neighbours'.
    const int t = b[2] - b[0] + 1;
    if ((fit_width && mw > 0) || t <= 0.9 * mw || (1.1 * mw <= t && t <= 1.5 * mw)) {
        const float cx = (b[0] + b[2]) * 0.5f;
        if (fit_width) {
            b[2] = static_cast<int>(cx + 0.5f * mw);
            b[0] = static_cast<int>(cx + 1 - 0.5f * mw);
        } else {
            b[2] = static_cast<int>(cx + 0.5f * t + 2.5f);
            b[0] = static_cast<int>(cx - 0.5f * t - 1.5f);
        }
    }
    const int32_t box[4] = {b[0], b[1], b[2], b[3]};
    return cut(smoothed.data, cw, ch, box);
}

std::vector<float> GlyphClassifier::normalised(std::vector<float> v)
{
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
        x = norm > 0 ? x / norm * 60.0f : 0.0f;
    return v;
}

std::vector<float> GlyphClassifier::cut(const uint8_t *img, int w, int h, const int32_t *b)
{
    const int x0 = std::max(b[0] - 2, 0), y0 = std::max(b[1] - 2, 0);
    const int x1 = std::min(b[2] + 2, w - 1), y1 = std::min(b[3] + 2, h - 1);
    image crop = make_image(x1 - x0 + 1, y1 - y0 + 1, 1);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            crop.data[(y - y0) * crop.w + (x - x0)] = img[y * w + x] * 0.0039215684f;
    image sized = resize_image(crop, kW, kH);
    std::vector<float> v(sized.data, sized.data + kW * kH);
    free_image(sized);
    free_image(crop);
    return normalised(v);
}

void GlyphClassifier::retrain(const std::vector<std::vector<float>> &templates)
{
    pn_test::WeightSet ws = weight_set;
    pn_test::LayerTensors &fc = ws.layers[0];
    const size_t inputs = static_cast<size_t>(kW) * kH;
    for (size_t k = 0; k < templates.size(); ++k)
        if (!templates[k].empty())
            std::copy(templates[k].begin(), templates[k].end(), fc.weights.begin() + static_cast<long>(k * inputs));
    weights = pn_test::write_weights(dir, "ocr2.weights", ws);
}

float median_width(const Rendered &r)
{
    std::vector<float> widths;
    for (const auto &b : r.boxes)
        widths.push_back(static_cast<float>(b[2] - b[0] + 1));
    std::sort(widths.begin(), widths.end());
    return widths[widths.size() / 2];
}

}  // namespace plate_test
