// Forward time on one core of a tiny-YOLO-like 416x416 network with random
// weights in float and fix16, beside OpenCV's dnn on the same files (first in
// interleaved rounds with the ratio of OpenCV's time to ours, then as Google
// Benchmark figures), and matrix-multiply throughput at the network's shapes.
#include <benchmark/benchmark.h>
#include <testsupport/side_by_side.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net_files.h"

#ifdef PLATENET_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#endif

using namespace pn_test;

namespace {

std::string tiny_yolo_cfg()
{
    std::string cfg = "[net]\nwidth=416\nheight=416\nchannels=3\n";
    const int filters[] = {16, 32, 64, 128, 256, 512};
    for (int i = 0; i < 6; ++i) {
        cfg += "[convolutional]\nbatch_normalize=1\nfilters=" + std::to_string(filters[i]) +
               "\nsize=3\nstride=1\npad=1\nactivation=leaky\n";
        cfg += std::string("[maxpool]\nsize=2\nstride=") + (i < 5 ? "2" : "1") + "\n";
    }
    for (int i = 0; i < 2; ++i)
        cfg += "[convolutional]\nbatch_normalize=1\nfilters=1024\nsize=3\nstride=1\npad=1\n"
               "activation=leaky\n";
    cfg += "[convolutional]\nfilters=125\nsize=1\nstride=1\npad=1\nactivation=linear\n";
    return cfg;
}

struct Files {
    TempDir dir;
    std::string cfg, weights;
    std::vector<float> input;
    Files()
    {
        gpu_index = -1;
        cfg = dir.write("tiny.cfg", tiny_yolo_cfg());
        network *shape = parse_network_cfg(cfg.c_str(), FFMT_FLT32, 0);
        weights = write_weights(dir, "tiny.weights", random_weights(shape, 42));
        input = random_input(size_t(shape->inputs), 43);
        network_release(shape);
    }
};

Files &files()
{
    static Files f;
    return f;
}

void BM_TinyYoloForward(benchmark::State &state)
{
    int ffmt = int(state.range(0));
    network *net = network_load(files().cfg.c_str(), files().weights.c_str(), ffmt, 0);
    if (!net) {
        state.SkipWithError("network did not load");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(network_predict(net, files().input.data()));
    state.SetLabel(ffmt2str(ffmt));
    network_release(net);
}
BENCHMARK(BM_TinyYoloForward)->Arg(FFMT_FLT32)->Arg(FFMT_FIX16)->Unit(benchmark::kMillisecond);

#ifdef PLATENET_HAVE_OPENCV
// OpenCV's dnn on the same files, on one thread.
cv::dnn::Net opencv_reference()
{
    cv::setNumThreads(1);
    cv::dnn::Net net = cv::dnn::readNetFromDarknet(files().cfg, files().weights);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

void BM_TinyYoloOpenCvDnn(benchmark::State &state)
{
    cv::dnn::Net net = opencv_reference();
    int sizes[4] = {1, 3, 416, 416};
    cv::Mat blob(4, sizes, CV_32F, files().input.data());
    for (auto _ : state) {
        net.setInput(blob);
        cv::Mat out = net.forward();
        benchmark::DoNotOptimize(out.data);
    }
    state.SetLabel("opencv dnn, 1 thread");
}
BENCHMARK(BM_TinyYoloOpenCvDnn)->Unit(benchmark::kMillisecond);
#endif

template <typename T>
std::vector<T> random_matrix(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<T> v(n);
    for (auto &x : v)
        x = T(int(rng() % 512) - 256) / T(sizeof(T) == 4 ? 256 : 1);
    return v;
}

// Arguments: M, K, N of a convolution's product (filters, patch, plane).
void BM_Gemm(benchmark::State &state, int ffmt)
{
    int M = int(state.range(0)), K = int(state.range(1)), N = int(state.range(2));
    size_t es = FFMT_BYTES(ffmt);
    std::vector<char> a(size_t(M) * K * es), b(size_t(K) * N * es), c(size_t(M) * N * es);
    if (ffmt == FFMT_FLT32) {
        auto fa = random_matrix<float>(size_t(M) * K, 1), fb = random_matrix<float>(size_t(K) * N, 2);
        memcpy(a.data(), fa.data(), a.size());
        memcpy(b.data(), fb.data(), b.size());
    } else {
        auto ia = random_matrix<int16_t>(size_t(M) * K, 1);
        auto ib = random_matrix<int16_t>(size_t(K) * N, 2);
        memcpy(a.data(), ia.data(), a.size());
        memcpy(b.data(), ib.data(), b.size());
    }
    for (auto _ : state) {
        gemm_cpu(nullptr, ffmt, 0, 0, M, N, K, 1.0f, 0.0f, a.data(), K, b.data(), N, c.data(), N);
        benchmark::ClobberMemory();
    }
    state.counters["GFLOP"] = benchmark::Counter(
        2e-9 * M * N * K * double(state.iterations()), benchmark::Counter::kIsRate);
}

void gemm_shapes(benchmark::internal::Benchmark *b)
{
    // The products the network above runs, layer by layer.
    const int shapes[][3] = {{16, 27, 173056}, {32, 144, 43264},  {64, 288, 10816},
                             {128, 576, 2704}, {256, 1152, 676},  {512, 2304, 169},
                             {1024, 4608, 169}, {1024, 9216, 169}, {125, 1024, 169}};
    for (const auto &s : shapes)
        b->Args({s[0], s[1], s[2]});
    b->ArgNames({"M", "K", "N"})->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Gemm, sgemm, FFMT_FLT32)->Apply(gemm_shapes);
BENCHMARK_CAPTURE(BM_Gemm, igemm, FFMT_FIX16)->Apply(gemm_shapes);

#ifdef PLATENET_HAVE_OPENCV
void side_by_side()
{
    cv::dnn::Net ref = opencv_reference();
    int sizes[4] = {1, 3, 416, 416};
    cv::Mat blob(4, sizes, CV_32F, files().input.data());
    auto opencv = [&] {
        ref.setInput(blob);
        cv::Mat out = ref.forward();
        benchmark::DoNotOptimize(out.data);
    };
    for (int ffmt : {FFMT_FLT32, FFMT_FIX16}) {
        network *net = network_load(files().cfg.c_str(), files().weights.c_str(), ffmt, 0);
        if (!net)
            continue;
        testsupport::side_by_side(std::string("forward ") + ffmt2str(ffmt) + " vs OpenCV dnn 1 thread",
                                  [&] { benchmark::DoNotOptimize(network_predict(net, files().input.data())); },
                                  opencv, 7);
        network_release(net);
    }
}
#endif

}  // namespace

int main(int argc, char **argv)
{
#ifdef PLATENET_HAVE_OPENCV
    side_by_side();
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
