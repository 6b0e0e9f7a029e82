// Forward pass of test-written networks with seeded random weights, layer
// by layer against OpenCV's own reader of the same files and against the
// independent references of reference_model.cpp, in float and in fix16.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "net_files.h"
#include "reference_model.h"
#include "kernels/simd.h"

#ifdef PLATENET_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#endif

using namespace pn_test;

namespace {

// 3x3 conv + BN + leaky, max-pool with default padding, 1x1 conv, shortcut,
// route of one and of two inputs, up-sample, reorg, connected, softmax.
const char *const kChainCfg = R"([net]
width=18
height=18
channels=3

[convolutional]
batch_normalize=1
filters=8
size=3
stride=1
pad=1
activation=leaky

[maxpool]
size=2
stride=2

[convolutional]
filters=16
size=1
stride=1
activation=leaky

[convolutional]
batch_normalize=1
filters=16
size=3
stride=1
pad=1
activation=leaky

[shortcut]
from=-2
activation=linear

[route]
layers=-4

[convolutional]
batch_normalize=1
filters=16
size=3
stride=1
pad=1
activation=leaky

[route]
layers=-1,4

[upsample]
stride=2

[route]
layers=-1,0

[reorg]
stride=2

[convolutional]
filters=10
size=1
stride=1
activation=linear

[connected]
output=12
activation=linear

[softmax]
groups=1
)";

// 1x1 on the unpadded network input, depthwise, grouped with stride 2, a
// direct 1x1, max-pool of stride 1 and global average pooling.
const char *const kConvFormsCfg = R"([net]
width=13
height=13
channels=4

[convolutional]
filters=8
size=1
stride=1
activation=leaky

[convolutional]
batch_normalize=1
filters=8
groups=8
size=3
stride=1
pad=1
activation=leaky

[convolutional]
filters=8
groups=2
size=3
stride=2
pad=1
activation=linear

[convolutional]
filters=16
size=1
stride=1
activation=leaky

[maxpool]
size=2
stride=1

[avgpool]
)";

// Rows wide enough for the float direct convolution of few-channel layers:
// BN + leaky normalised band by band, bias + relu, BN + relu over whole
// planes (five filters: a short filter block), a 2x2 kernel, no padding, a
// grouped layer, and a 1x1 layer after them on the multiply.
const char *const kDirectCfg = R"([net]
width=40
height=34
channels=3

[convolutional]
batch_normalize=1
filters=16
size=3
stride=1
pad=1
activation=leaky

[convolutional]
filters=6
size=2
stride=1
pad=1
activation=relu

[convolutional]
batch_normalize=1
filters=5
size=3
stride=1
pad=1
activation=relu

[convolutional]
filters=4
size=3
stride=1
padding=0
activation=linear

[convolutional]
filters=6
groups=2
size=3
stride=1
pad=1
activation=leaky

[convolutional]
filters=3
size=1
stride=1
activation=linear
)";

// Column matrices large enough to be unfolded and multiplied band by band
// of output rows (three bands in float, two in fix16): BN + leaky after each
// band, then BN + relu over whole planes.
const char *const kBandsCfg = R"([net]
width=100
height=20
channels=64

[convolutional]
batch_normalize=1
filters=64
size=3
stride=1
pad=1
activation=leaky

[convolutional]
batch_normalize=1
filters=6
size=3
stride=1
pad=1
activation=relu
)";

struct NetCase {
    const char *name;
    const char *cfg;
    // OpenCV's name of each layer's final output; empty: not compared.
    std::vector<std::string> cv_names;
};

const NetCase kCases[] = {
    {"chain", kChainCfg,
     {"leaky_1", "pool_1", "leaky_3", "leaky_4", "shortcut_4", "identity_5",
      // OpenCV reuses this blob once the concatenation has taken it; concat_7 covers it.
      "",
      "concat_7", "upsample_8", "concat_9", "reorg_10", "conv_11", "fullyConnected_12",
      "softmax_13"}},
    {"conv_forms", kConvFormsCfg,
     {"leaky_1", "leaky_2", "conv_2", "leaky_4", "pool_4", "avgpool_5"}},
    {"bands", kBandsCfg, {"leaky_1", "relu_2"}},
    {"direct", kDirectCfg, {"leaky_1", "relu_2", "relu_3", "conv_3", "leaky_5", "conv_5"}},
};

void PrintTo(const NetCase &c, std::ostream *os)
{
    *os << c.name;
}

struct NetDeleter {
    void operator()(network *n) const { network_release(n); }
};
using NetPtr = std::unique_ptr<network, NetDeleter>;

class NetworkForward : public ::testing::TestWithParam<NetCase> {
protected:
    void SetUp() override
    {
        gpu_index = -1;
        cfg_ = dir_.write("net.cfg", GetParam().cfg);
        NetPtr shape(parse_network_cfg(cfg_.c_str(), FFMT_FLT32, 0));
        ASSERT_TRUE(shape);
        weights_ = random_weights(shape.get(), 1234);
        weight_path_ = write_weights(dir_, "net.weights", weights_);
        input_ = random_input(size_t(shape->inputs), 99);
    }

    NetPtr load(int ffmt)
    {
        return NetPtr(network_load(cfg_.c_str(), weight_path_.c_str(), ffmt, 0));
    }

    TempDir dir_;
    std::string cfg_, weight_path_;
    WeightSet weights_;
    std::vector<float> input_;
};

double max_abs(const std::vector<double> &v)
{
    double m = 0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

// Largest difference relative to the layer's largest reference magnitude.
double relative_error(const std::vector<float> &got, const std::vector<double> &want)
{
    double scale = std::max(1e-6, max_abs(want)), worst = 0;
    for (size_t i = 0; i < want.size(); ++i)
        worst = std::max(worst, std::fabs(got[i] - want[i]) / scale);
    return worst;
}

TEST_P(NetworkForward, FloatAgreesWithIndependentReferenceLayerByLayer)
{
    NetPtr net = load(FFMT_FLT32);
    ASSERT_TRUE(net);
    auto ref = reference_float(net.get(), weights_, input_);
    for (int i = 0; i < net->n; ++i) {
        run_until(net.get(), input_.data(), i);
        auto got = layer_output(&net->layers[i]);
        ASSERT_EQ(got.size(), ref[i].v.size()) << "layer " << i;
        EXPECT_LT(relative_error(got, ref[i].v), 1e-4) << "layer " << i;
    }
}

TEST_P(NetworkForward, WholeRunEqualsLastLayerAndRepeats)
{
    NetPtr net = load(FFMT_FLT32);
    ASSERT_TRUE(net);
    const layer *last = &net->layers[net->n - 1];
    float *out = network_predict(net.get(), input_.data());
    ASSERT_EQ(out, net->output);
    std::vector<float> first(out, out + net->outputs);
    out = network_predict(net.get(), input_.data());
    EXPECT_EQ(std::vector<float>(out, out + net->outputs), first);
    EXPECT_EQ(last->ffmt, FFMT_FLT32);
}

#ifdef PLATENET_HAVE_OPENCV
TEST_P(NetworkForward, FloatAgreesWithOpenCvLayerByLayer)
{
    NetPtr net = load(FFMT_FLT32);
    ASSERT_TRUE(net);
    cv::setNumThreads(0);  // the oracle runs on this thread only
    cv::dnn::Net cvnet = cv::dnn::readNetFromDarknet(cfg_, weight_path_);
    ASSERT_FALSE(cvnet.empty());
    int sizes[4] = {1, net->c, net->h, net->w};
    cv::Mat blob(4, sizes, CV_32F, input_.data());
    cvnet.setInput(blob);
    const auto &all_names = GetParam().cv_names;
    ASSERT_EQ(int(all_names.size()), net->n);
    std::vector<std::string> names;
    std::vector<int> layer_of;
    for (int i = 0; i < net->n; ++i)
        if (!all_names[i].empty()) {
            names.push_back(all_names[i]);
            layer_of.push_back(i);
        }
    std::vector<cv::Mat> outs;
    cvnet.forward(outs, names);
    for (size_t j = 0; j < names.size(); ++j) {
        int i = layer_of[j];
        run_until(net.get(), input_.data(), i);
        auto got = layer_output(&net->layers[i]);
        cv::Mat m = outs[j].reshape(1, 1);
        ASSERT_EQ(size_t(m.total()), got.size()) << names[i];
        std::vector<double> want(m.begin<float>(), m.end<float>());
        EXPECT_LT(relative_error(got, want), 1e-4) << "layer " << i << " " << names[j];
    }
}
#endif

TEST_P(NetworkForward, Fix16MatchesIntegerReferenceExactly)
{
    NetPtr net = load(FFMT_FIX16);
    ASSERT_TRUE(net);
    std::vector<Tensor<double>> float_layers;
    auto ref = reference_fix16(net.get(), weights_, input_, &float_layers);
    for (int i = 0; i < net->n; ++i) {
        run_until(net.get(), input_.data(), i);
        const layer *l = &net->layers[i];
        auto got = layer_output(l);
        ASSERT_EQ(got.size(), ref[i].v.size()) << "layer " << i;
        if (l->type == SOFTMAX) {
            EXPECT_LT(relative_error(got, float_layers[i].v), 1e-4) << "layer " << i;
            continue;
        }
        size_t mismatches = 0;
        for (size_t k = 0; k < got.size(); ++k)
            mismatches += got[k] * 256.0f != float(ref[i].v[k]);
        EXPECT_EQ(mismatches, 0u) << "layer " << i << " of " << got.size();
    }
}

// Quantisation bound: inputs, activations and terms carry 8 fractional bits
// and weights 11, each conversion truncating; over these shallow networks
// every layer stays within 0.06 of float, relative to the layer's range.
TEST_P(NetworkForward, Fix16StaysWithinQuantisationBoundOfFloat)
{
    NetPtr fnet = load(FFMT_FLT32), qnet = load(FFMT_FIX16);
    ASSERT_TRUE(fnet && qnet);
    for (int i = 0; i < fnet->n; ++i) {
        run_until(fnet.get(), input_.data(), i);
        run_until(qnet.get(), input_.data(), i);
        auto f = layer_output(&fnet->layers[i]);
        auto q = layer_output(&qnet->layers[i]);
        std::vector<double> fd(f.begin(), f.end());
        EXPECT_LT(relative_error(q, fd), 0.06) << "layer " << i;
    }
}

TEST_P(NetworkForward, GenericAndVectorKernelsGiveIdenticalResults)
{
    for (int ffmt : {FFMT_FLT32, FFMT_FIX16}) {
        NetPtr net = load(ffmt);
        ASSERT_TRUE(net);
        platenet_simd_select(0);
        float *out = network_predict(net.get(), input_.data());
        std::vector<float> generic(out, out + net->outputs);
        platenet_simd_select(1);
        out = network_predict(net.get(), input_.data());
        EXPECT_EQ(std::vector<float>(out, out + net->outputs), generic) << ffmt2str(ffmt);
    }
}

// Weights are read where they are stored on every run: reloading a network
// with other weights, or writing into a layer's weight array, changes the
// next run exactly as a network built with those weights from the start.
TEST_P(NetworkForward, WeightsChangedAfterLoadTakeEffect)
{
    NetPtr shape(parse_network_cfg(cfg_.c_str(), FFMT_FLT32, 0));
    ASSERT_TRUE(shape);
    std::string other_path = write_weights(dir_, "other.weights", random_weights(shape.get(), 4321));
    for (int ffmt : {FFMT_FLT32, FFMT_FIX16}) {
        NetPtr net = load(ffmt);
        NetPtr fresh(network_load(cfg_.c_str(), other_path.c_str(), ffmt, 0));
        ASSERT_TRUE(net && fresh);
        network_predict(net.get(), input_.data());
        ASSERT_EQ(load_weights(net.get(), other_path.c_str()), 0);
        float *out = network_predict(net.get(), input_.data());
        std::vector<float> reloaded(out, out + net->outputs);
        out = network_predict(fresh.get(), input_.data());
        EXPECT_EQ(reloaded, std::vector<float>(out, out + fresh->outputs)) << ffmt2str(ffmt);
        // The same change written into the arrays of both: still equal, and
        // different from before.
        for (NetPtr *n : {&net, &fresh})
            for (int i = 0; i < (*n)->n; ++i) {
                layer *l = &(*n)->layers[i];
                if (l->type != CONVOLUTIONAL)
                    continue;
                auto *p = static_cast<conv_params *>(l->params);
                for (int k = 0; k < p->weights_len; ++k) {
                    if (ffmt == FFMT_FLT32)
                        static_cast<float *>(p->weights)[k] *= -0.5f;
                    else
                        static_cast<int16_t *>(p->weights)[k] /= -2;
                }
            }
        out = network_predict(net.get(), input_.data());
        std::vector<float> written(out, out + net->outputs);
        out = network_predict(fresh.get(), input_.data());
        EXPECT_EQ(written, std::vector<float>(out, out + fresh->outputs)) << ffmt2str(ffmt);
        EXPECT_NE(written, reloaded) << ffmt2str(ffmt);
    }
}

INSTANTIATE_TEST_SUITE_P(Nets, NetworkForward, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
