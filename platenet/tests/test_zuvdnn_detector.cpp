// Object-detector interface on real pictures (PNG files written by OpenCV)
// with hand-designed networks: a region network whose weights make one cell
// and one class fire, and an SSD network whose confidences follow the
// picture's colour.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net_files.h"
#include "platenet/zuvdnn_detector.h"

#ifdef PLATENET_HAVE_OPENCV
#include <opencv2/imgcodecs.hpp>
#endif

namespace {

using pn_test::LayerTensors;
using pn_test::TempDir;
using pn_test::WeightSet;

const char *kRegionCfg = R"([net]
width=64
height=64
channels=3

[maxpool]
size=16
stride=16
padding=0

[convolutional]
filters=%FILTERS%
size=1
stride=1
pad=0
activation=linear

%HEAD%
)";

// The output section: a region anchor of one cell, or a yolo anchor of the
// same 16 pixels.
const char *kRegionHead = "[region]\nclasses=%CLASSES%\ncoords=4\nnum=1\nanchors=1,1";
const char *kYoloHead = "[yolo]\nclasses=%CLASSES%\nnum=1\nmask=0\nanchors=16,16";

std::string with(std::string text, const std::string &key, int value)
{
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), std::to_string(value));
    return text;
}

// 4x4 cells of 16x16 pixels; objectness fires where red is bright and green
// dark, class `fire` always wins.
struct RegionNet {
    RegionNet(const TempDir &dir, int classes, int fire, bool yolo = false)
    {
        std::string text = kRegionCfg;
        text.replace(text.find("%HEAD%"), 6, yolo ? kYoloHead : kRegionHead);
        cfg = dir.write("region.cfg",
                        with(with(text, "%FILTERS%", classes + 5), "%CLASSES%", classes));
        WeightSet ws;
        LayerTensors conv;
        conv.index = 1;
        conv.biases.assign(classes + 5, 0.0f);
        conv.weights.assign(size_t(classes + 5) * 3, 0.0f);
        conv.biases[4] = -5.0f;
        conv.weights[4 * 3 + 0] = 20.0f;
        conv.weights[4 * 3 + 1] = -20.0f;
        for (int k = 0; k < classes; ++k)
            conv.biases[5 + k] = k == fire ? 10.0f : -10.0f;
        ws.layers.push_back(conv);
        weights = pn_test::write_weights(dir, "region.weights", ws);
    }
    std::string cfg, weights;
};

const char *kSsdCfg = R"([net]
width=32
height=32
channels=3

[avgpool]

[connected]
output=63
activation=linear

[softmax]
groups=3

[route]
layers=0

[connected]
output=12
activation=linear

[ssd_priorbox]
from=0
min_size=16
aspect_ratio=2
flip=1
variance=0.1,0.1,0.2,0.2

[ssd_detection]
layers=4,2,5
num_classes=21
keep_top_k=10
confidence_threshold=0.1
nms_threshold=0.45
)";

// Three priors on the single 1x1 cell, 21 classes (background first). Prior
// 0 scores class 15 by 10 * (plane 2 - plane 0) of the prepared input.
struct SsdNet {
    explicit SsdNet(const TempDir &dir)
    {
        cfg = dir.write("ssd.cfg", kSsdCfg);
        WeightSet ws;
        LayerTensors conf, loc;
        conf.index = 1;
        conf.connected = true;
        conf.biases.assign(63, 0.0f);
        conf.weights.assign(63 * 3, 0.0f);
        conf.weights[15 * 3 + 2] = 10.0f;
        conf.weights[15 * 3 + 0] = -10.0f;
        loc.index = 4;
        loc.connected = true;
        loc.biases.assign(12, 0.0f);
        loc.weights.assign(36, 0.0f);
        ws.layers = {conf, loc};
        weights = pn_test::write_weights(dir, "ssd.weights", ws);
    }
    std::string cfg, weights;
};

TEST(OutputSummary, LinesOfTheLayerSummary)
{
    gpu_index = -1;
    TempDir dir;
    const struct {
        std::string cfg;
        std::vector<std::string> lines;
    } cases[] = {
        {dir.write("ssd.cfg", kSsdCfg),
         {"  5  ssdpri   0 [1,0,3,4,3]                          1x  12x   2 1\n",
          "  6  ssddet  -- [in:  4,  2,  5][priors:    3]            7x   4 1\n"}},
        {RegionNet(dir, 20, 0).cfg,
         {"  2  region   1                       4x   4x  25    4x   4x  25 1\n"}},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        network *net = parse_network_cfg(c.cfg.c_str(), FFMT_FLT32, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(net, nullptr);
        for (const auto &line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
        network_release(net);
    }
}

// Planar bytes of a PNG read back from disk, in the file's R, G, B order.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> planes;
};

#ifdef PLATENET_HAVE_OPENCV
Picture write_and_read(const TempDir &dir, const cv::Mat &bgr)
{
    const std::string path = dir.path("picture.png");
    EXPECT_TRUE(cv::imwrite(path, bgr));
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
    Picture p;
    p.w = m.cols, p.h = m.rows;
    p.planes.resize(size_t(p.w) * p.h * 3);
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x)
                p.planes[(size_t(k) * p.h + y) * p.w + x] = m.at<cv::Vec3b>(y, x)[2 - k];
    return p;
}

// Black picture with a red square (inclusive corners).
cv::Mat red_square(int w, int h, int x0, int y0, int x1, int y1)
{
    cv::Mat m(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
    m(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)).setTo(cv::Scalar(0, 0, 255));
    return m;
}

class Detector : public ::testing::Test {
protected:
    void SetUp() override { zuvdnn_init(); }
    TempDir dir;
};

class BoxDetector : public Detector, public ::testing::WithParamInterface<bool> {};

TEST_P(BoxDetector, FindsTheRedSquareThroughTheLetterbox)
{
    RegionNet net(dir, 20, 14, GetParam());
    zuvdnn_detector_t *d = zuvdnn_detector_create(nullptr, net.cfg.c_str(),
                                                  net.weights.c_str(), 0, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->classes, 20);
    EXPECT_FLOAT_EQ(d->thresh, 0.24f);
    EXPECT_EQ(d->max_results, 100);
    EXPECT_STREQ(d->labels[14], "person");
    EXPECT_EQ(d->w, 64);

    // 128x96 letter-boxed into 64x64: 64x48, 8 rows down. The square lands in
    // cell (column 2, row 1).
    Picture pic = write_and_read(dir, red_square(128, 96, 70, 22, 88, 40));
    ASSERT_EQ(zuvdnn_detector_predict(d, pic.planes.data(), pic.w, pic.h, 0), 1);
    const zuvdnn_detection_t &r = d->results[0];
    EXPECT_EQ(r.class_id, 14);
    EXPECT_GT(r.score, 0.99f);
    const float sy = 64.0f / 48.0f;
    EXPECT_NEAR(r.x0, 0.5f, 1e-5);
    EXPECT_NEAR(r.x1, 0.75f, 1e-5);
    EXPECT_NEAR(r.y0, (0.375f - 0.125f) * sy - 0.125f * sy, 1e-5);
    EXPECT_NEAR(r.y1, (0.375f - 0.125f) * sy + 0.125f * sy, 1e-5);

    // At network size (and with negative sizes) nothing is resized or boxed.
    Picture same = write_and_read(dir, red_square(64, 64, 36, 20, 42, 27));
    for (int size : {64, -1}) {
        ASSERT_EQ(zuvdnn_detector_predict(d, same.planes.data(), size, size, 1), 1);
        EXPECT_NEAR(d->results[0].y0, 0.25f, 1e-5);
        EXPECT_NEAR(d->results[0].y1, 0.5f, 1e-5);
        EXPECT_NEAR(d->results[0].x0, 0.5f, 1e-5);
    }
    // A black picture gives nothing; bad arguments are errors.
    std::vector<uint8_t> black(size_t(64) * 64 * 3, 0);
    EXPECT_EQ(zuvdnn_detector_predict(d, black.data(), 64, 64, 0), 0);
    EXPECT_EQ(zuvdnn_detector_predict(d, nullptr, 64, 64, 0), -1);
    EXPECT_EQ(zuvdnn_detector_predict(d, black.data(), 0, 64, 0), -1);
    EXPECT_EQ(zuvdnn_detector_predict(nullptr, black.data(), 64, 64, 0), -1);
    EXPECT_EQ(zuvdnn_detector_release(d), 0);
    EXPECT_EQ(zuvdnn_detector_release(nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P(Heads, BoxDetector, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "yolo" : "region"; });

TEST_F(Detector, SsdNetworkFollowsTheColourAndChannelOrder)
{
    SsdNet net(dir);
    zuvdnn_detector_t *d = zuvdnn_detector_create(nullptr, net.cfg.c_str(),
                                                  net.weights.c_str(), 5, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->classes, 20);
    EXPECT_FLOAT_EQ(d->thresh, 0.45f);
    EXPECT_EQ(d->max_results, 5);

    Picture red = write_and_read(dir, red_square(48, 40, 0, 0, 47, 39));
    // Planes 0 and 2 are exchanged before the network runs: red reaches plane 2.
    ASSERT_EQ(zuvdnn_detector_predict(d, red.planes.data(), red.w, red.h, 0), 1);
    const zuvdnn_detection_t &r = d->results[0];
    EXPECT_EQ(r.class_id, 14);  // label 15
    EXPECT_GT(r.score, 0.99f);
    EXPECT_NEAR(r.x0, 0.25f, 1e-6);
    EXPECT_NEAR(r.y0, 0.25f, 1e-6);
    EXPECT_NEAR(r.x1, 0.75f, 1e-6);
    EXPECT_NEAR(r.y1, 0.75f, 1e-6);
    // Kept order: red stays in plane 0 and the class does not fire.
    EXPECT_EQ(zuvdnn_detector_predict(d, red.planes.data(), red.w, red.h, 1), 0);
    EXPECT_EQ(zuvdnn_detector_release(d), 0);
}

TEST_F(Detector, SettingUpChecksClassesAndLastLayer)
{
    RegionNet eighty(dir, 80, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zuvdnn_detector_create(nullptr, eighty.cfg.c_str(), eighty.weights.c_str(), 0, 0),
              nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Number of classes mismatch!"),
              std::string::npos);

    // A data file with 80 names fits; a threshold above 0 stays.
    std::string names;
    for (int i = 0; i < 80; ++i)
        names += "thing" + std::to_string(i) + "\n";
    const std::string names_path = dir.write("x.names", names);
    const std::string data = dir.write("x.data", "classes=80\nnames=" + names_path + "\n");
    zuvdnn_detector_t *d =
        zuvdnn_detector_create(data.c_str(), eighty.cfg.c_str(), eighty.weights.c_str(), 2, 0.6f);
    ASSERT_NE(d, nullptr);
    EXPECT_FLOAT_EQ(d->thresh, 0.6f);
    EXPECT_STREQ(d->labels[79], "thing79");
    zuvdnn_detector_release(d);

    // Fewer names than classes, a missing data file, a missing names file.
    const std::string short_names = dir.write("short.names", "a\nb\n");
    const std::string short_data =
        dir.write("short.data", "classes=80\nnames=" + short_names + "\n");
    EXPECT_EQ(zuvdnn_detector_create(short_data.c_str(), eighty.cfg.c_str(),
                                     eighty.weights.c_str(), 0, 0),
              nullptr);
    EXPECT_EQ(zuvdnn_detector_create(dir.path("none.data").c_str(), eighty.cfg.c_str(),
                                     eighty.weights.c_str(), 0, 0),
              nullptr);
    const std::string lost = dir.write("lost.data", "classes=80\nnames=/nonexistent/x\n");
    EXPECT_EQ(zuvdnn_detector_create(lost.c_str(), eighty.cfg.c_str(), eighty.weights.c_str(), 0,
                                     0),
              nullptr);

    // Last layer not a detection output.
    const std::string plain =
        dir.write("plain.cfg", "[net]\nwidth=8\nheight=8\nchannels=3\n\n[maxpool]\nsize=2\n"
                               "stride=2\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zuvdnn_detector_create(nullptr, plain.c_str(), nullptr, 0, 0), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Last layer should be detection output layer."),
              std::string::npos);
}

// The picture fills w x h x c input values: a description that reads more
// than that is refused before any prediction.
TEST_F(Detector, InputsBeyondThePictureAreRefused)
{
    RegionNet net(dir, 20, 2);
    std::string cfg;
    {
        FILE *f = fopen(net.cfg.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        cfg.assign(buf, fread(buf, 1, sizeof(buf), f));
        fclose(f);
    }
    const std::string channels = "channels=3\n";
    const size_t at = cfg.find(channels);
    ASSERT_NE(at, std::string::npos);
    const std::string wide =
        dir.write("inputs.cfg", cfg.replace(at, channels.size(), channels + "inputs=20000\n"));
    testing::internal::CaptureStdout();
    zuvdnn_detector_t *d = zuvdnn_detector_create(nullptr, wide.c_str(), net.weights.c_str(), 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(out.find("Invalid network input: 64x64x3 (20000 inputs)."), std::string::npos) << out;
    zuvdnn_detector_release(d);

    // The description as written still works.
    d = zuvdnn_detector_create(nullptr, net.cfg.c_str(), net.weights.c_str(), 0, 0);
    EXPECT_NE(d, nullptr);
    zuvdnn_detector_release(d);
}

TEST_F(Detector, CapacityBoundsTheResults)
{
    // Every cell fires: 16 candidates, capacity 3.
    RegionNet net(dir, 20, 2);
    zuvdnn_detector_t *d =
        zuvdnn_detector_create(nullptr, net.cfg.c_str(), net.weights.c_str(), 3, 0);
    ASSERT_NE(d, nullptr);
    cv::Mat all_red(64, 64, CV_8UC3, cv::Scalar(0, 0, 255));
    Picture pic = write_and_read(dir, all_red);
    EXPECT_EQ(zuvdnn_detector_predict(d, pic.planes.data(), 64, 64, 0), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d->results[i].class_id, 2);
    zuvdnn_detector_release(d);
}

TEST_F(Detector, NetworksForADeviceAreRefused)
{
    // Building for a device leaves a network without CPU forward callbacks.
    RegionNet net(dir, 20, 14);
    gpu_index = 0;
    zuvdnn_detector_t *d =
        zuvdnn_detector_create(nullptr, net.cfg.c_str(), net.weights.c_str(), 0, 0);
    zuvdnn_init();
    EXPECT_EQ(d, nullptr);
    zuvdnn_detector_release(d);
}
#endif

}  // namespace
