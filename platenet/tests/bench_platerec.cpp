// Plate engine costs: one plate read by iv_platerec_process with a plate-OCR
// sized network of random weights (reference: the character network's own
// pass), and thresholding plus labelling of a 320x240 crop (reference:
// OpenCV's adaptive threshold and connected components). Each benchmark
// reports its time over the reference's as "ratio".
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#ifdef PLATENET_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

#include "net_files.h"
#include "platenet/platerec.h"

namespace {

const char *kOcrCfg = "[net]\nwidth=160\nheight=48\nchannels=3\n\n"
                      "[convolutional]\nfilters=16\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
                      "[maxpool]\nsize=2\nstride=2\n\n"
                      "[convolutional]\nfilters=32\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
                      "[maxpool]\nsize=2\nstride=2\n\n"
                      "[convolutional]\nfilters=64\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
                      "[maxpool]\nsize=2\nstride=2\n\n"
                      "[convolutional]\nfilters=41\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
                      "[region]\nclasses=36\ncoords=4\nnum=1\nanchors=1,1\n";

template <typename F>
double seconds_per_call(F &&f, int calls)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
}

void BM_PlaterecProcess(benchmark::State &state)
{
    gpu_index = -1;
    pn_test::TempDir dir;
    std::string names;
    for (int i = 0; i < 36; ++i)
        names += std::string(1, static_cast<char>(i < 10 ? '0' + i : 'A' + i - 10)) + "\n";
    const std::string names_path = dir.write("n.names", names);
    const std::string data = dir.write("p.data", "country=xx\nclasses=36\nnames=" + names_path + "\n");
    const std::string cfg = dir.write("ocr.cfg", kOcrCfg);
    network *shape = parse_network_cfg(cfg.c_str(), 0, 0);
    const std::string weights = pn_test::write_weights(dir, "ocr.weights", pn_test::random_weights(shape, 5));
    network_release(shape);
    iv_platerec_t *h = iv_platerec_create(nullptr, nullptr, data.c_str(), cfg.c_str(), weights.c_str(), nullptr,
                                          nullptr, nullptr, 0, 0);
    if (!h) {
        state.SkipWithError("recogniser not created");
        return;
    }
    const int w = 640, hh = 480;
    std::vector<uint8_t> picture(3 * w * hh);
    std::mt19937 rng(2);
    for (auto &p : picture)
        p = static_cast<uint8_t>(rng());
    const int32_t roi[] = {200, 200, 359, 247};  // a 160 x 48 plate
    const std::vector<float> input = pn_test::random_input(160 * 48 * 3, 3);
    const double reference = seconds_per_call([&] { network_predict(h->ocr_net, input.data()); }, 20);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(iv_platerec_process(h, picture.data(), w, hh, roi));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["ratio"] = total / static_cast<double>(state.iterations()) / reference;
    iv_platerec_release(h);
}
BENCHMARK(BM_PlaterecProcess)->Unit(benchmark::kMillisecond);

void BM_ThresholdAndLabel320x240(benchmark::State &state)
{
    const int w = 320, h = 240;
    std::vector<uint8_t> grey(w * h), binary(w * h);
    std::mt19937 rng(8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            grey[y * w + x] = static_cast<uint8_t>(((x / 12 + y / 20) % 2 ? 200 : 60) + rng() % 30);
    iv_ccl_t *ctx = iv_ccl_create(32);
    auto ours = [&] {
        iv_adaptive_threshold(grey.data(), binary.data(), w, h, 27, 2);
        benchmark::DoNotOptimize(iv_ccl(ctx, binary.data(), w, h, 0, 8, w * h, 0));
    };
    double reference = 0;
#ifdef PLATENET_HAVE_OPENCV
    cv::Mat src(h, w, CV_8U, grey.data()), dst, labels, stats, centroids;
    reference = seconds_per_call(
        [&] {
            cv::adaptiveThreshold(src, dst, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 27, 2);
            benchmark::DoNotOptimize(cv::connectedComponentsWithStats(dst, labels, stats, centroids, 8, CV_32S));
        },
        50);
#endif
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ours();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (reference > 0)
        state.counters["ratio"] = total / static_cast<double>(state.iterations()) / reference;
    iv_ccl_release(ctx);
}
BENCHMARK(BM_ThresholdAndLabel320x240)->Unit(benchmark::kMicrosecond);

}  // namespace
