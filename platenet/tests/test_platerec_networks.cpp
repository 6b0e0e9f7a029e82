// Plate recogniser with small hand-built networks that really run: a plate
// detector (region or yolo) whose objectness follows red, a count network
// whose biases settle the sub-label, and networks refused at creation for
// an input the recogniser cannot feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_files.h"
#include "platenet/platerec.h"
#include "testsupport/testsupport.h"

namespace {

using pn_test::LayerTensors;
using pn_test::TempDir;
using pn_test::WeightSet;

const char *kOcrCfg = "[net]\nwidth=8\nheight=2\nchannels=3\n\n"
                      "[convolutional]\nfilters=41\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
                      "[region]\nclasses=36\ncoords=4\nnum=1\nanchors=1,1\n";
const char *kCountCfg = "[net]\nwidth=4\nheight=2\nchannels=3\n\n[connected]\noutput=3\nactivation=linear\n";

// 64 x 64 input, 4 x 4 cells of 16 pixels; one class whose objectness is
// logistic(10 (red - green) - 5) of the cell's brightest pixel.
std::string plate_cfg(bool yolo, const std::string &anchors)
{
    std::string head = yolo ? "[yolo]\nclasses=1\nnum=1\nmask=0\nanchors=" + anchors + "\n"
                            : "[region]\nclasses=1\ncoords=4\nnum=1\nanchors=" + anchors + "\n";
    return "[net]\nwidth=64\nheight=64\nchannels=3\n\n[maxpool]\nsize=16\nstride=16\npadding=0\n\n"
           "[convolutional]\nfilters=6\nsize=1\nstride=1\npad=0\nactivation=linear\n\n" +
           head;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Objectness from the first plane, less the second when there is one.
std::string plate_weights(const TempDir &dir, int channels = 3)
{
    WeightSet ws;
    LayerTensors conv;
    conv.index = 1;
    conv.biases.assign(6, 0.0f);
    conv.weights.assign(size_t(6) * channels, 0.0f);
    conv.biases[4] = -5.0f;
    conv.weights[size_t(4) * channels + 0] = 10.0f;
    if (channels > 1)
        conv.weights[size_t(4) * channels + 1] = -10.0f;
    conv.biases[5] = 10.0f;
    ws.layers.push_back(conv);
    return pn_test::write_weights(dir, "plate.weights", ws);
}

// One connected layer of three outputs: zero weights, the given biases.
std::string count_weights(const TempDir &dir, const std::vector<float> &biases)
{
    WeightSet ws;
    LayerTensors fc;
    fc.index = 0;
    fc.connected = true;
    fc.biases = biases;
    fc.weights.assign(biases.size() * 4 * 2 * 3, 0.0f);
    ws.layers.push_back(fc);
    return pn_test::write_weights(dir, "count.weights", ws);
}

struct Networks {
    bool plate = false, count = false, yolo = false;
    std::string anchors = "1,1";
};

struct Recogniser {
    TempDir dir;
    iv_platerec_t *h = nullptr;
    explicit Recogniser(const Networks &n)
    {
        const std::string names = dir.write("chars.names", pn_test::digit_and_letter_names());
        const std::string data = dir.write("plate.data", "country=xx\nclasses=36\nnames=" + names + "\n");
        const std::string subs = dir.write("sub.names", "car\nbus\ntruck\n");
        const std::string sub_data = dir.write("sub.data", "classes=3\nnames=" + subs + "\n");
        const std::string ocr = dir.write("ocr.cfg", kOcrCfg);
        std::string pcfg, pweights, ccfg, cweights;
        if (n.plate) {
            pcfg = dir.write("plate.cfg", plate_cfg(n.yolo, n.yolo ? "16,16" : n.anchors));
            pweights = plate_weights(dir);
        }
        if (n.count) {
            ccfg = dir.write("count.cfg", kCountCfg);
            cweights = count_weights(dir, {0.1f, 0.9f, 0.2f});
        }
        gpu_index = -1;
        h = iv_platerec_create(n.plate ? pcfg.c_str() : nullptr, n.plate ? pweights.c_str() : nullptr,
                               data.c_str(), ocr.c_str(), "", n.count ? sub_data.c_str() : nullptr,
                               n.count ? ccfg.c_str() : nullptr, n.count ? cweights.c_str() : nullptr, 0, 0);
    }
    ~Recogniser() { iv_platerec_release(h); }
};

// Planar picture, black, with red squares {x0, y0, x1, y1, red} (inclusive).
std::vector<uint8_t> picture(int w, int h, const std::vector<std::vector<int>> &squares)
{
    std::vector<uint8_t> p(size_t(3) * w * h, 0);
    for (const auto &s : squares)
        for (int y = s[1]; y <= s[3]; ++y)
            for (int x = s[0]; x <= s[2]; ++x)
                p[size_t(y) * w + x] = static_cast<uint8_t>(s[4]);
    return p;
}

std::vector<int> roi_of(const iv_platerec_t *h)
{
    return std::vector<int>(h->roi_box, h->roi_box + 4);
}

TEST(PlateRecogniserNetworks, CountNetworkGivesTheSameSubLabelInBothEntries)
{
    Recogniser r({false, true});
    ASSERT_NE(r.h, nullptr);
    EXPECT_EQ(r.h->num_sub_labels, 3);
    const std::vector<uint8_t> pic = picture(40, 20, {});
    const int32_t roi[] = {2, 2, 30, 15};
    EXPECT_EQ(iv_platerec_process(r.h, pic.data(), 40, 20, roi), 0);
    EXPECT_EQ(r.h->sub_idx, 1);
    EXPECT_FLOAT_EQ(r.h->sub_score, 0.9f);
    r.h->sub_idx = -7;
    r.h->sub_score = 0;
    // The same output, read again by the post-processing entry.
    EXPECT_EQ(iv_platerec_process_net(r.h, 40, 20, roi), 0);
    EXPECT_EQ(r.h->sub_idx, 1);
    EXPECT_FLOAT_EQ(r.h->sub_score, 0.9f);
    EXPECT_STREQ(r.h->sub_labels[r.h->sub_idx], "bus");
}

class PlateDetector : public ::testing::TestWithParam<bool> {};

TEST_P(PlateDetector, FindsThePlateBoxAndChoosesByCandidateRule)
{
    Recogniser r({true, true, GetParam()});
    ASSERT_NE(r.h, nullptr);
    ASSERT_NE(r.h->plate_net, nullptr);
    const struct {
        const char *name;
        int w, h;
        std::vector<std::vector<int>> squares;
        std::vector<int> roi;  // empty: no plate
        float score;
    } cases[] = {
        // A red patch inside cell (1, 2): that cell's 16 x 16 box.
        {"one plate", 64, 64, {{20, 36, 25, 40, 255}}, {16, 32, 32, 48}, 0.9933072f},
        // Twice the input size: the letterbox scales the box back.
        {"letterboxed", 128, 128, {{40, 72, 50, 80, 255}}, {32, 64, 64, 96}, 0.9933072f},
        // The stronger of two equal-sized candidates wins, even when later.
        {"higher score wins", 64, 64, {{3, 3, 5, 5, 153}, {36, 20, 40, 24, 255}}, {32, 16, 48, 32}, 0.9933072f},
        {"no plate", 64, 64, {}, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> pic = picture(c.w, c.h, c.squares);
        const int result = iv_platerec_process(r.h, pic.data(), c.w, c.h, nullptr);
        EXPECT_GE(r.h->detect_time, 0.0f);
        if (c.roi.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(r.h->text, "--");
            EXPECT_EQ(r.h->plate_type, -1);
            EXPECT_EQ(r.h->sub_idx, -1);
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(roi_of(r.h), c.roi);
        EXPECT_NEAR(r.h->plate_score, c.score, 1e-3);
        EXPECT_EQ(r.h->roi_w, c.roi[2] - c.roi[0] + 1);
        EXPECT_EQ(r.h->sub_idx, 1);
        EXPECT_STREQ(r.h->text, "");
    }
}

TEST_P(PlateDetector, NegativeSizesMeanTheNetworkInputSize)
{
    Recogniser r({true, false, GetParam()});
    ASSERT_NE(r.h, nullptr);
    const std::vector<uint8_t> pic = picture(64, 64, {{20, 36, 25, 40, 255}});
    EXPECT_EQ(iv_platerec_process(r.h, pic.data(), -1, -1, nullptr), 0);
    EXPECT_EQ(roi_of(r.h), (std::vector<int>{16, 32, 32, 48}));
    EXPECT_EQ(r.h->roi_w, 17);
    EXPECT_STRNE(r.h->text, "--");
    // The cut-out came from the 64 x 64 planes: its red patch is in place.
    EXPECT_EQ(r.h->rgb[(36 - 32) * 17 + (20 - 16)], 255);
}

INSTANTIATE_TEST_SUITE_P(RegionAndYolo, PlateDetector, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Yolo" : "Region"; });

TEST(PlateRecogniserNetworks, CandidatesTooTallOrTooFlatAreNeverChosen)
{
    const struct {
        const char *anchors;
        std::vector<int> roi;
    } cases[] = {
        {"1,1", {16, 32, 32, 48}},
        {"1,2", {}},       // 32 pixels high: half the picture
        {"1,0.125", {}},   // 16 x 2: wider than 5 times its height
        {"1,0.25", {16, 38, 32, 42}},  // 16 x 4: exactly 4
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.anchors);
        Recogniser r({true, false, false, c.anchors});
        ASSERT_NE(r.h, nullptr);
        const std::vector<uint8_t> pic = picture(64, 64, {{20, 36, 25, 40, 255}});
        const int result = iv_platerec_process(r.h, pic.data(), 64, 64, nullptr);
        if (c.roi.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(r.h->text, "--");
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(roi_of(r.h), c.roi);
        }
    }
}

// The picture and every cut-out are three planes, resized to the network's
// width and height: a network reading more planes, fewer (character and
// count), more values or no width and height is refused at creation.
TEST(PlateRecogniserNetworks, NetworksMustTakeWhatTheRecogniserHandsThem)
{
    enum Role { kPlate, kChar, kCount };
    const std::string plate = plate_cfg(false, "1,1");
    const struct {
        Role role;
        std::string cfg;
        const char *message;
    } cases[] = {
        {kPlate, replaced(plate, "channels=3", "channels=4"), "Invalid plate network input: 64x64x4 (16384 inputs)"},
        {kPlate, replaced(plate, "channels=3", "channels=3\ninputs=20000"),
         "Invalid plate network input: 64x64x3 (20000 inputs)"},
        {kChar, replaced(kOcrCfg, "channels=3", "channels=4"), "Invalid char network input: 8x2x4 (64 inputs)"},
        {kChar, replaced(kOcrCfg, "channels=3", "channels=1"), "Invalid char network input: 8x2x1 (16 inputs)"},
        {kChar, replaced(kOcrCfg, "channels=3", "channels=3\ninputs=100"),
         "Invalid char network input: 8x2x3 (100 inputs)"},
        {kCount, replaced(kCountCfg, "channels=3", "channels=4"), "Invalid count network input: 4x2x4 (32 inputs)"},
        {kCount, replaced(kCountCfg, "channels=3", "channels=1"), "Invalid count network input: 4x2x1 (8 inputs)"},
        {kCount, replaced(kCountCfg, "width=4\nheight=2\nchannels=3", "inputs=24"),
         "Invalid count network input: 0x0x0 (24 inputs)"},
    };
    TempDir dir;
    const std::string names = dir.write("chars.names", pn_test::digit_and_letter_names());
    const std::string data = dir.write("plate.data", "country=xx\nclasses=36\nnames=" + names + "\n");
    const std::string subs = dir.write("sub.names", "car\nbus\ntruck\n");
    const std::string sub_data = dir.write("sub.data", "classes=3\nnames=" + subs + "\n");
    const std::string good_ocr = dir.write("ocr.cfg", kOcrCfg);
    gpu_index = -1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cfg);
        const std::string cfg = dir.write("case.cfg", c.cfg);
        const char *plate_path = c.role == kPlate ? cfg.c_str() : nullptr;
        const char *ocr_path = c.role == kChar ? cfg.c_str() : good_ocr.c_str();
        const char *count_path = c.role == kCount ? cfg.c_str() : nullptr;
        testsupport::StdoutCapture capture;
        iv_platerec_t *h = iv_platerec_create(plate_path, plate_path ? "" : nullptr, data.c_str(), ocr_path, "",
                                              count_path ? sub_data.c_str() : nullptr, count_path,
                                              count_path ? "" : nullptr, 0, 0);
        const std::string out = capture.stop();
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(out.find(std::string("iv_platerec_create: ") + c.message + "\n"), std::string::npos) << out;
        iv_platerec_release(h);
    }
    EXPECT_EQ(gpu_index, -1);
}

// A plate network may read fewer planes than the picture holds: one plane
// finds the red patch as three do.
TEST(PlateRecogniserNetworks, OnePlanePlateNetworkReadsTheFirstPlane)
{
    TempDir dir;
    const std::string names = dir.write("chars.names", pn_test::digit_and_letter_names());
    const std::string data = dir.write("plate.data", "country=xx\nclasses=36\nnames=" + names + "\n");
    const std::string ocr = dir.write("ocr.cfg", kOcrCfg);
    const std::string plate = dir.write("plate.cfg", replaced(plate_cfg(false, "1,1"), "channels=3", "channels=1"));
    const std::string weights = plate_weights(dir, 1);
    gpu_index = -1;
    iv_platerec_t *h = iv_platerec_create(plate.c_str(), weights.c_str(), data.c_str(), ocr.c_str(), "", nullptr,
                                          nullptr, nullptr, 0, 0);
    ASSERT_NE(h, nullptr);
    for (int w : {64, 128}) {
        SCOPED_TRACE(w);
        const int s = w / 64;
        const std::vector<uint8_t> pic = picture(w, w, {{20 * s, 36 * s, 25 * s, 40 * s, 255}});
        EXPECT_EQ(iv_platerec_process(h, pic.data(), w, w, nullptr), 0);
        EXPECT_EQ(roi_of(h), (std::vector<int>{16 * s, 32 * s, 32 * s, 48 * s}));
        EXPECT_NEAR(h->plate_score, 0.9933072f, 1e-3);
    }
    iv_platerec_release(h);
}

}  // namespace
