// Descriptions that once built networks whose forward pass read or wrote past
// their buffers or ran for minutes: each is refused, or builds and runs with
// the result its layers define. The same inputs are fuzz corpus entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_files.h"
#include "testsupport/testsupport.h"

using namespace pn_test;

namespace {

struct RefusedCase {
    const char *name;
    const char *text;
    const char *message;  // printed while refusing
};

const RefusedCase kRefused[] = {
    {"yolo_without_mask_then_maxpool",
     "[net]\nwidth=8\nheight=8\nchannels=3\n\n[yolo]\n\n[max]\nstride=2\n",
     "layer 1 reads layer 0, which has no output"},
    {"yolo_without_mask_then_softmax",
     "[net]\nwidth=8\nheight=8\nchannels=3\n\n[yolo]\n\n[soft]\n",
     "layer 1 reads layer 0, which has no output"},
    {"shortcut_from_other_aspect_ratio",
     "[net]\nwidth=8\nheight=2\nchannels=1\n\n[convolutional]\nfilters=1\nsize=1\n\n"
     "[route]\nlayers=0,0\naxis=3\n\n[shortcut]\nfrom=0\n\n[route]\nlayers=-1,-1\n",
     "shortcut(2): layer 0 (8x2) does not scale to 16x2"},
    {"convolution_size_int_max",
     "[net]\nwidth=4\nheight=4\nchannels=3\n\n[convolutional]\nfilters=1\nsize=2147483647\n"
     "pad=1\n",
     "conv(0): kernel too large"},
    {"maxpool_kernel_beyond_padded_input",
     "[net]\nwidth=4\nheight=4\nchannels=1\n\n[maxpool]\nsize=9\nstride=1\npadding=2\n",
     "maxpool(0): kernel 9 larger than the padded 4x4 input"},
    {"net_width_out_of_range",
     "[net]\nwidth=22147483647\nheight=4\nchannels=1\n\n[maxpool]\nsize=2\n",
     "width: 22147483647 is out of range"},
    {"layer_option_out_of_range",
     "[net]\nwidth=4\nheight=4\nchannels=1\n\n[maxpool]\nsize=2\nstride=4294967298\n",
     "stride: 4294967298 is out of range"},
    {"route_index_out_of_range",
     "[net]\nwidth=4\nheight=4\nchannels=1\n\n[maxpool]\nsize=2\n\n[route]\n"
     "layers=0,99999999999\n",
     "layers: 0,99999999999 is out of range"},
};

class RefusedDescription : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDescription, IsRefusedWithItsReason)
{
    const RefusedCase &c = GetParam();
    gpu_index = -1;
    TempDir dir;
    const std::string cfg = dir.write("bad.cfg", c.text);
    for (int ffmt : {FFMT_FLT32, FFMT_FIX16}) {
        testsupport::StdoutCapture capture;
        network *net = parse_network_cfg(cfg.c_str(), ffmt, 0);
        const std::string out = capture.stop();
        EXPECT_EQ(net, nullptr) << c.name;
        // In fix16 a float yolo output may be refused earlier, for its format.
        if (ffmt == FFMT_FLT32) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        network_release(net);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedDescription, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

network *build(const TempDir &dir, const std::string &text)
{
    testsupport::StdoutCapture capture;
    network *net = parse_network_cfg(dir.write("net.cfg", text).c_str(), FFMT_FLT32, 0);
    capture.stop();
    return net;
}

// A kernel of INT_MAX with its default padding covers the whole input from
// every position: the pass finishes at once and each output is the maximum.
TEST(DescriptionLimits, HugePoolingKernelGivesThePlaneMaximum)
{
    gpu_index = -1;
    TempDir dir;
    network *net = build(dir, "[net]\nwidth=4\nheight=4\nchannels=1\n\n[maxpool]\n"
                              "size=2147483647\nstride=1\n");
    ASSERT_NE(net, nullptr);
    std::vector<float> input(16);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>((i * 7) % 16) - 3.0f;
    network_predict(net, input.data());
    const std::vector<float> out = layer_output(&net->layers[0]);
    ASSERT_EQ(out.size(), 16u);
    for (float v : out)
        EXPECT_EQ(v, 12.0f);
    network_release(net);
}

// What stays allowed: a shortcut from a layer twice as large in both
// directions, and a yolo layer without mask that nothing reads.
TEST(DescriptionLimits, ShapesTheForwardStepHandlesStillBuild)
{
    gpu_index = -1;
    TempDir dir;
    network *net = build(dir, "[net]\nwidth=8\nheight=4\nchannels=1\n\n[convolutional]\n"
                              "filters=1\nsize=1\n\n[maxpool]\nsize=2\nstride=2\n\n"
                              "[shortcut]\nfrom=0\n");
    ASSERT_NE(net, nullptr);
    std::vector<float> input(32, 0.5f);
    network_predict(net, input.data());
    network_release(net);

    net = build(dir, "[net]\nwidth=8\nheight=8\nchannels=3\n\n[max]\nsize=2\nstride=2\n\n"
                     "[yolo]\n");
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->layers[1].outputs, 0);
    std::vector<float> image(8 * 8 * 3, 0.25f);
    network_predict(net, image.data());
    network_release(net);
}

}  // namespace
