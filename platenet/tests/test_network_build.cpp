// Network builder, output-buffer planner, weight loader and forward-pass
// bookkeeping: geometry rules, refused descriptions, weight-file versions
// and lengths, profiling and the device index.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "net_files.h"

using namespace pn_test;

namespace {

struct NetDeleter {
    void operator()(network *n) const { network_release(n); }
};
using NetPtr = std::unique_ptr<network, NetDeleter>;

class Builder : public ::testing::Test {
protected:
    void SetUp() override { gpu_index = -1; }
    void TearDown() override { gpu_index = -1; }

    NetPtr build(const std::string &cfg, int ffmt = FFMT_FLT32, std::string *out = nullptr)
    {
        std::string path = dir_.write("b.cfg", cfg);
        testing::internal::CaptureStdout();
        network *net = parse_network_cfg(path.c_str(), ffmt, 0);
        std::string printed = testing::internal::GetCapturedStdout();
        if (out)
            *out = printed;
        return NetPtr(net);
    }

    TempDir dir_;
};

const std::string kNet13 = "[net]\nwidth=13\nheight=13\nchannels=3\n";

std::string conv(int filters, int size, int extra_pad = 1, const char *more = "")
{
    return "[convolutional]\nfilters=" + std::to_string(filters) + "\nsize=" +
           std::to_string(size) + "\nstride=1\npad=" + std::to_string(extra_pad) +
           "\nactivation=leaky\n" + more;
}

TEST_F(Builder, GeometryRules)
{
    NetPtr net = build(kNet13 + conv(8, 3) + "[maxpool]\nsize=2\nstride=2\n" + conv(4, 1, 0) +
                       "[route]\nlayers=0\n[upsample]\nstride=-13\n" + "[route]\nlayers=0,0\n");
    ASSERT_TRUE(net);
    EXPECT_EQ(net->layers[0].out_w, 13);
    EXPECT_EQ(net->layers[0].out_plane, 176);
    EXPECT_EQ(net->layers[1].out_w, 7);  // default padding: last row and column pool alone
    EXPECT_EQ(net->layers[1].out_h, 7);
    EXPECT_EQ(net->layers[1].out_plane, 56);
    EXPECT_EQ(net->layers[3].out_plane, 176);  // one input: padded plane
    EXPECT_EQ(net->layers[4].out_w, 1);        // negative stride halves by 13
    EXPECT_EQ(net->layers[5].out_plane, 169);  // two inputs: exact plane
    EXPECT_EQ(net->layers[5].out_c, 16);
}

TEST_F(Builder, RoutePlanesOver26x26)
{
    std::string cfg = "[net]\nwidth=26\nheight=26\nchannels=3\n" + conv(4, 3) + conv(4, 3) +
                      "[route]\nlayers=0,1\n[route]\nlayers=0\n";
    NetPtr net = build(cfg);
    ASSERT_TRUE(net);
    EXPECT_EQ(net->layers[2].out_plane, 676);
    EXPECT_EQ(net->layers[3].out_plane, 680);
}

TEST_F(Builder, PadFlagWinsOverPadding)
{
    NetPtr net = build(kNet13 + conv(2, 3, 1, "padding=5\n") + conv(2, 3, 0, "padding=2\n"));
    ASSERT_TRUE(net);
    auto *p0 = static_cast<conv_params *>(net->layers[0].params);
    auto *p1 = static_cast<conv_params *>(net->layers[1].params);
    EXPECT_EQ(p0->pad, 1);
    EXPECT_EQ(p1->pad, 2);
    EXPECT_EQ(net->layers[1].out_w, 15);
}

TEST_F(Builder, DropoutIsSkippedAndIndicesCountBuiltLayers)
{
    std::string with = kNet13 + conv(4, 3) + "[dropout]\nprobability=.5\n" + conv(4, 3) +
                       "[route]\nlayers=-2\n";
    std::string without = kNet13 + conv(4, 3) + conv(4, 3) + "[route]\nlayers=-2\n";
    NetPtr a = build(with), b = build(without);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->n, 3);
    ASSERT_EQ(b->n, 3);
    EXPECT_EQ(a->layers[2].in_layers[0], 0);
    auto ws = random_weights(a.get(), 3);
    std::string wpath = write_weights(dir_, "d.weights", ws);
    ASSERT_EQ(load_weights(a.get(), wpath.c_str()), 0);
    ASSERT_EQ(load_weights(b.get(), wpath.c_str()), 0);
    auto in = random_input(size_t(a->inputs), 4);
    float *oa = network_predict(a.get(), in.data());
    std::vector<float> va(oa, oa + a->outputs);
    float *ob = network_predict(b.get(), in.data());
    EXPECT_EQ(va, std::vector<float>(ob, ob + b->outputs));
}

TEST_F(Builder, PlannerAlternatesSharedBuffersAlongAChain)
{
    NetPtr net = build(kNet13 + conv(4, 3) + conv(8, 3) + conv(4, 3) + conv(2, 3) + conv(6, 1));
    ASSERT_TRUE(net);
    for (int i = 0; i < net->n; ++i)
        EXPECT_EQ(net->layers[i].output, net->shared[i % 2]) << "layer " << i;
    EXPECT_EQ(net->output, net->layers[4].output);
}

TEST_F(Builder, PlannerGivesLayersReadLaterTheirOwnBuffer)
{
    // 0 is read by 1 and by the shortcut 3; 2 is read only by the route 4,
    // which is not the next layer after the shortcut.
    NetPtr net = build(kNet13 + conv(4, 3) + conv(4, 3) + conv(4, 3) +
                       "[shortcut]\nfrom=0\n[route]\nlayers=2\n" + conv(2, 1, 0));
    ASSERT_TRUE(net);
    const layer *L = net->layers;
    auto shared = [&](int i) {
        return L[i].output == net->shared[0] || L[i].output == net->shared[1];
    };
    EXPECT_EQ(L[0].consumers, 2);
    EXPECT_FALSE(shared(0));
    EXPECT_EQ(L[2].consumers, 2);  // layer 3 reads it as previous, the route by index
    EXPECT_FALSE(shared(2));
    EXPECT_TRUE(shared(1));
    EXPECT_TRUE(shared(3) || L[3].consumers != 1);
    EXPECT_TRUE(shared(5));
    for (int i = 0; i < net->n; ++i)
        for (int j = i + 1; j < net->n; ++j)
            if (!shared(i) || !shared(j)) {
                EXPECT_NE(L[i].output, L[j].output) << i << " " << j;
            }
    // Own buffers keep their content: repeated runs give the same result.
    auto ws = random_weights(net.get(), 8);
    std::string wpath = write_weights(dir_, "p.weights", ws);
    ASSERT_EQ(load_weights(net.get(), wpath.c_str()), 0);
    auto in = random_input(size_t(net->inputs), 9);
    float *o1 = network_predict(net.get(), in.data());
    std::vector<float> first(o1, o1 + net->outputs);
    float *o2 = network_predict(net.get(), in.data());
    EXPECT_EQ(first, std::vector<float>(o2, o2 + net->outputs));
}

struct RefusedCase {
    const char *name;
    std::string cfg;
    const char *message;
};

TEST_F(Builder, RefusedDescriptions)
{
    const RefusedCase cases[] = {
        {"empty_file", "", "No sections"},
        {"first_not_net", conv(2, 3), "First section must be [net] or [network]."},
        {"crlf_net_header", "[net]\r\nwidth=4\r\nheight=4\r\nchannels=1\r\n" + conv(2, 3),
         "First section must be [net] or [network]."},
        {"no_input", "[net]\n" + conv(2, 3), "No input parameters supplied."},
        {"dwconv", kNet13 + conv(2, 3) + "[dwconv]\nfilters=2\n", "Type not recognized: [dwconv]"},
        {"depthwise_word", kNet13 + "[depthwise_convolutional]\n",
         "Type not recognized: [depthwise_convolutional]"},
        {"cr_behind_header", kNet13 + "[convolutional]\r\nfilters=2\n",
         "Type not recognized: [convolutional]\r"},
        {"no_layers", kNet13, "No layers"},
        {"stride_zero", kNet13 + "[convolutional]\nstride=0\n", "invalid parameters"},
        {"negative_filters", kNet13 + "[convolutional]\nfilters=-3\n", "invalid parameters"},
        {"kernel_larger_than_input", kNet13 + "[convolutional]\nsize=20\n", "invalid geometry"},
        {"huge_input", "[net]\nwidth=100000\nheight=100000\nchannels=3\n" + conv(2, 3),
         "Invalid input size"},
        {"huge_output", "[net]\nwidth=4096\nheight=4096\nchannels=3\n" + conv(100000, 3),
         "invalid geometry"},
        {"groups_not_dividing", kNet13 + "[convolutional]\nfilters=4\ngroups=2\n",
         "invalid parameters"},
        {"route_forward_index", kNet13 + conv(2, 3) + "[route]\nlayers=3\n",
         "not an earlier layer"},
        {"route_before_start", kNet13 + conv(2, 3) + "[route]\nlayers=-5\n",
         "not an earlier layer"},
        {"route_mismatch", kNet13 + conv(2, 3) + "[maxpool]\nsize=2\nstride=2\n" +
                               "[route]\nlayers=0,1\n",
         "route(2): dimension missmatch. (axis=1)"},
        {"route_empty", kNet13 + conv(2, 3) + "[route]\n", "Route Layer must specify input layers."},
        {"shortcut_later", kNet13 + conv(2, 3) + "[shortcut]\nfrom=4\n", "not an earlier layer"},
        {"shortcut_first", kNet13 + "[shortcut]\nfrom=-1\n", "not an earlier layer"},
        {"conv_from_later", kNet13 + conv(2, 3) + "[convolutional]\nfrom=5\n",
         "not an earlier layer"},
        {"reorg_not_dividing", kNet13 + "[reorg]\nstride=2\n", "does not divide"},
        {"upsample_zero", kNet13 + "[upsample]\nstride=0\n", "does not fit"},
        {"downsample_not_dividing", kNet13 + "[upsample]\nstride=-2\n", "does not fit"},
        {"maxpool_stride_zero", kNet13 + "[maxpool]\nstride=0\nsize=2\n", "invalid size"},
        {"softmax_groups_zero", kNet13 + "[softmax]\ngroups=0\n", "groups do not divide"},
        {"depthwise_filter_count", kNet13 + "[convolutional]\nfilters=6\ngroups=3\n",
         "depthwise layer needs as many filters"},
    };
    for (const auto &c : cases) {
        std::string printed;
        NetPtr net = build(c.cfg, FFMT_FLT32, &printed);
        EXPECT_FALSE(net) << c.name;
        EXPECT_NE(printed.find(c.message), std::string::npos) << c.name << ": " << printed;
    }
}

TEST_F(Builder, RouteMismatchNamesOnlyTheMismatch)
{
    // The mismatch on the second of three inputs must not read as a device mix.
    std::string printed;
    NetPtr net = build(kNet13 + conv(2, 3) + "[maxpool]\nsize=2\nstride=2\n" + conv(2, 3) +
                           "[route]\nlayers=0,1,2\n",
                       FFMT_FLT32, &printed);
    EXPECT_FALSE(net);
    EXPECT_NE(printed.find("route(3): dimension missmatch. (axis=1)"), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("should use same device"), std::string::npos) << printed;
}

TEST_F(Builder, OnlyFloatAndFix16AreBuilt)
{
    for (int ffmt : {FFMT_FLT16, FFMT_FIX08, FFMT_INT32}) {
        std::string printed;
        EXPECT_FALSE(build(kNet13 + conv(2, 3), ffmt, &printed)) << ffmt2str(ffmt);
        EXPECT_NE(printed.find("Unsupported number format"), std::string::npos);
    }
    NetPtr net = build(kNet13 + conv(2, 3), 0);
    ASSERT_TRUE(net);
    EXPECT_EQ(net->ffmt, FFMT_FLT32);
}

struct WeightCase {
    const char *name;
    int32_t major, minor;
    size_t truncate;
    bool loads;
};

TEST_F(Builder, WeightFileVersionsAndLength)
{
    const WeightCase cases[] = {
        {"v0.1_four_byte_counter", 0, 1, 0, true},
        {"v0.2_eight_byte_counter", 0, 2, 0, true},
        {"v1.0_eight_byte_counter", 1, 0, 0, true},
        {"one_float_short", 0, 2, 1, false},
        {"only_biases", 0, 2, 200, false},
    };
    std::string cfg = dir_.write("w.cfg", kNet13 + conv(4, 3, 1, "batch_normalize=1\n") +
                                              "[connected]\noutput=5\nactivation=linear\n");
    std::vector<float> reference;
    for (const auto &c : cases) {
        NetPtr shape = build(kNet13 + conv(4, 3, 1, "batch_normalize=1\n") +
                             "[connected]\noutput=5\nactivation=linear\n");
        ASSERT_TRUE(shape);
        auto ws = random_weights(shape.get(), 21);
        ws.major = c.major;
        ws.minor = c.minor;
        std::string wpath = write_weights(dir_, std::string(c.name) + ".weights", ws, c.truncate);
        testing::internal::CaptureStdout();
        NetPtr net(network_load(cfg.c_str(), wpath.c_str(), FFMT_FLT32, 0));
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bool(net), c.loads) << c.name << ": " << printed;
        if (!net) {
            EXPECT_NE(printed.find("too short"), std::string::npos) << printed;
            continue;
        }
        auto in = random_input(size_t(net->inputs), 5);
        float *out = network_predict(net.get(), in.data());
        std::vector<float> got(out, out + net->outputs);
        if (reference.empty())
            reference = got;
        EXPECT_EQ(got, reference) << c.name;
    }
    testing::internal::CaptureStdout();
    NetPtr missing(network_load(cfg.c_str(), dir_.path("absent.weights").c_str(), FFMT_FLT32, 0));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(missing);
    EXPECT_NE(printed.find("Cannot open!"), std::string::npos);
    testing::internal::CaptureStdout();
    NetPtr no_weights(network_load(cfg.c_str(), "", FFMT_FLT32, 0));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(no_weights);
}

TEST_F(Builder, Fix16LastLayersDeliverFloats)
{
    const std::string tails[] = {
        conv(3, 1, 0),
        "[connected]\noutput=6\nactivation=leaky\n",
        "[connected]\noutput=6\nactivation=linear\n[softmax]\n",
        "[maxpool]\nsize=2\nstride=2\n",
        "[route]\nlayers=0\n",
        "[upsample]\nstride=2\n",
    };
    for (const auto &tail : tails) {
        std::string cfg = kNet13 + conv(4, 3) + tail;
        NetPtr fnet = build(cfg, FFMT_FLT32), qnet = build(cfg, FFMT_FIX16);
        ASSERT_TRUE(fnet && qnet) << tail;
        auto ws = random_weights(fnet.get(), 17);
        std::string wpath = write_weights(dir_, "t.weights", ws);
        testing::internal::CaptureStdout();
        ASSERT_EQ(load_weights(fnet.get(), wpath.c_str()), 0);
        ASSERT_EQ(load_weights(qnet.get(), wpath.c_str()), 0);
        testing::internal::GetCapturedStdout();
        auto in = random_input(size_t(fnet->inputs), 6);
        float *fo = network_predict(fnet.get(), in.data());
        std::vector<float> want(fo, fo + fnet->outputs);
        float *qo = network_predict(qnet.get(), in.data());
        auto last = layer_output(&qnet->layers[qnet->n - 1]);
        auto flast = layer_output(&fnet->layers[fnet->n - 1]);
        ASSERT_EQ(qo, qnet->output);
        double worst = 0;
        for (size_t i = 0; i < last.size(); ++i)
            worst = std::max(worst, double(std::fabs(last[i] - flast[i])));
        EXPECT_LT(worst, 0.05) << tail;
    }
}

TEST_F(Builder, ProfileAveragesOverRuns)
{
    NetPtr net = build(kNet13 + conv(4, 3) + conv(4, 3));
    ASSERT_TRUE(net);
    net->profile = 1;
    auto in = random_input(size_t(net->inputs), 1);
    for (int r = 0; r < 3; ++r)
        network_predict(net.get(), in.data());
    EXPECT_EQ(net->runs, 3);
    for (int i = 0; i < net->n; ++i) {
        EXPECT_GT(net->layers[i].time_total, 0.0f);
        EXPECT_EQ(net->layers[i].time_avg, net->layers[i].time_total * (1.0f / 3.0f));
    }
}

TEST_F(Builder, DeviceIndexBuildsWithoutForward)
{
    gpu_index = 0;
    NetPtr net = build(kNet13 + conv(4, 3) + conv(2, 3));
    ASSERT_TRUE(net);
    EXPECT_EQ(net->layers[0].forward, nullptr);
    EXPECT_EQ(net->layers[0].flags, LAYER_FLAG_DEVICE);
    EXPECT_EQ(net->layers[0].output, nullptr);
    ASSERT_NE(net->output, nullptr);
    auto in = random_input(size_t(net->inputs), 1);
    EXPECT_EQ(network_predict(net.get(), in.data()), net->output);
}

TEST_F(Builder, MadeLayersAreReleased)
{
    NetPtr net(network_make(0));
    net->ffmt = FFMT_FLT32;
    net->gpu_index = -1;
    net->w = net->h = 13;
    net->c = 3;
    net->inputs = 13 * 13 * 3;
    layer *l = make_conv_layer(net.get(), 0, -1, 13, 13, 3, 8, 1, 3, 1, 1, LEAKY, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->workspace_size, 32 * 176 * 4);
    layer_release(l);
    free(l);
    EXPECT_EQ(make_conv_layer(net.get(), 0, -1, 13, 13, 3, 8, 1, 0, 1, 1, LEAKY, 1), nullptr);
}

}  // namespace
