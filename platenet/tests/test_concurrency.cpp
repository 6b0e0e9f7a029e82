// Separate networks are independent: two networks with 3x3 depthwise
// layers wider than 1020 columns run at the same time on two threads and
// give the results of a run on one thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "net_files.h"

using namespace pn_test;

namespace {

TEST(Concurrency, TwoDepthwiseNetworksOnTwoThreads)
{
    gpu_index = -1;
    TempDir dir;
    std::string cfg = dir.write("dw.cfg",
                                "[net]\nwidth=1100\nheight=6\nchannels=3\n"
                                "[convolutional]\nfilters=3\ngroups=3\nsize=3\nstride=1\npad=1\n"
                                "activation=leaky\n"
                                "[convolutional]\nfilters=3\ngroups=3\nsize=3\nstride=2\npad=1\n"
                                "activation=linear\n");
    testing::internal::CaptureStdout();
    network *shape = parse_network_cfg(cfg.c_str(), FFMT_FLT32, 0);
    ASSERT_NE(shape, nullptr);
    std::string wpath = write_weights(dir, "dw.weights", random_weights(shape, 5));
    auto input = random_input(size_t(shape->inputs), 6);
    network_release(shape);
    for (int ffmt : {FFMT_FLT32, FFMT_FIX16}) {
        network *a = network_load(cfg.c_str(), wpath.c_str(), ffmt, 0);
        network *b = network_load(cfg.c_str(), wpath.c_str(), ffmt, 0);
        ASSERT_TRUE(a && b);
        float *o = network_predict(a, input.data());
        std::vector<float> want(o, o + a->outputs);
        std::vector<float> got_a, got_b;
        auto run = [&](network *net, std::vector<float> *out) {
            for (int r = 0; r < 5; ++r) {
                float *p = network_predict(net, input.data());
                out->assign(p, p + net->outputs);
            }
        };
        std::thread ta(run, a, &got_a), tb(run, b, &got_b);
        ta.join();
        tb.join();
        EXPECT_EQ(got_a, want) << ffmt2str(ffmt);
        EXPECT_EQ(got_b, want) << ffmt2str(ffmt);
        network_release(a);
        network_release(b);
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
