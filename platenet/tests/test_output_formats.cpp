// Output layers in a fix16 network: they compute in the input's format and
// deliver floats that stay within the quantisation error of the float run.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "net_files.h"
#include "platenet/network.h"

namespace {

struct FormatCase {
    const char *name;
    const char *cfg;
    float tolerance;
};

const FormatCase kCases[] = {
    {"region", R"([net]
width=8
height=6
channels=3

[convolutional]
filters=14
size=3
stride=1
pad=1
activation=leaky

[region]
classes=2
coords=4
num=2
anchors=1,2,3,4
)", 0.03f},
    {"region_softmax", R"([net]
width=8
height=6
channels=3

[convolutional]
filters=14
size=1
stride=1
pad=0
activation=linear

[region]
classes=2
coords=4
num=2
softmax=1
)", 0.03f},
    {"yolo", R"([net]
width=8
height=8
channels=3

[convolutional]
filters=14
size=3
stride=1
pad=1
activation=leaky

[yolo]
classes=2
num=3
mask=0,2
anchors=10,14,23,27,37,58
)", 0.03f},
    {"ssd_concat", R"([net]
width=8
height=8
channels=3

[convolutional]
filters=6
size=3
stride=1
pad=1
activation=leaky

[convolutional]
filters=6
size=1
stride=1
pad=0
activation=linear

[maxpool]
size=2
stride=2

[convolutional]
filters=12
size=1
stride=1
pad=0
activation=linear

[convolutional]
filters=6
size=1
stride=1
pad=0
activation=linear

[convolutional]
filters=6
size=3
stride=1
pad=1
activation=linear

[ssd_concat]
layers=0,1,3,4,5,2
num_classes=2
share_location=1
)", 0.06f},
};

class OutputFormats : public ::testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override { gpu_index = -1; }
};

TEST_P(OutputFormats, Fix16RunStaysNearTheFloatRun)
{
    const FormatCase &c = GetParam();
    pn_test::TempDir dir;
    const std::string cfg = dir.write("net.cfg", c.cfg);
    network *shape = parse_network_cfg(cfg.c_str(), FFMT_FLT32, 0);
    ASSERT_NE(shape, nullptr);
    const std::string weights =
        pn_test::write_weights(dir, "net.weights", pn_test::random_weights(shape, 77));
    const auto input = pn_test::random_input(size_t(shape->inputs), 78);
    network_release(shape);

    network *f32 = network_load(cfg.c_str(), weights.c_str(), FFMT_FLT32, 0);
    network *f16 = network_load(cfg.c_str(), weights.c_str(), FFMT_FIX16, 0);
    ASSERT_NE(f32, nullptr);
    ASSERT_NE(f16, nullptr);
    ASSERT_EQ(f32->outputs, f16->outputs);
    const float *a = network_predict(f32, input.data());
    const float *b = network_predict(f16, input.data());
    float worst = 0;
    for (int i = 0; i < f32->outputs; ++i) {
        ASSERT_TRUE(std::isfinite(b[i])) << i;
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    EXPECT_LT(worst, c.tolerance);
    // Not all zero: the run really happened.
    float largest = 0;
    for (int i = 0; i < f32->outputs; ++i)
        largest = std::max(largest, std::fabs(a[i]));
    EXPECT_GT(largest, 0.1f);
    network_release(f16);
    network_release(f32);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutputFormats, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OutputSections, DepthAndIndexErrorsRefuseTheNetwork)
{
    gpu_index = -1;
    pn_test::TempDir dir;
    const struct {
        const char *name;
        const char *body;
    } cases[] = {
        {"region depth", "[convolutional]\nfilters=5\nsize=1\nactivation=linear\n\n[region]\n"
                         "classes=2\nnum=1\n"},
        {"yolo depth", "[convolutional]\nfilters=6\nsize=1\nactivation=linear\n\n[yolo]\n"
                       "classes=2\nnum=2\nmask=0,1\n"},
        {"yolo mask", "[convolutional]\nfilters=7\nsize=1\nactivation=linear\n\n[yolo]\n"
                      "classes=2\nnum=1\nmask=3\n"},
        {"concat count", "[convolutional]\nfilters=6\nsize=1\nactivation=linear\n\n"
                         "[ssd_concat]\nlayers=0,0,0\n"},
        {"concat later layer", "[convolutional]\nfilters=6\nsize=1\nactivation=linear\n\n"
                               "[ssd_concat]\nlayers=0,0,0,0,0,4\n"},
        {"detection count", "[convolutional]\nfilters=6\nsize=1\nactivation=linear\n\n"
                            "[ssd_detection]\nlayers=0\n"},
        {"priorbox source", "[ssd_priorbox]\nfrom=-1\nmin_size=4\n"},
    };
    for (const auto &c : cases) {
        const std::string cfg =
            dir.write("bad.cfg", std::string("[net]\nwidth=4\nheight=4\nchannels=3\n\n") + c.body);
        network *net = parse_network_cfg(cfg.c_str(), FFMT_FLT32, 0);
        EXPECT_EQ(net, nullptr) << c.name;
        network_release(net);
    }
}

}  // namespace
