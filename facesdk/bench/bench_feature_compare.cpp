// Throughput of feature_compare_MxN_float and the uint8/int8 forms: one probe
// against a gallery of 100,000 features of 512 elements, beside a plain read of
// the same gallery in the same run (the side-by-side lines print the share of
// the plain read's speed), then the Google Benchmark figures.
#include "facesdk_feature.h"

#include <benchmark/benchmark.h>
#include <testsupport/side_by_side.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kGallery = 100000;
constexpr size_t kDim = 512;

template <typename T>
struct Gallery {
    std::vector<T> storage;
    std::vector<const T *> rows;
    const T *probe = nullptr;
    std::vector<float> scores;
    size_t bytes() const { return kGallery * kDim * sizeof(T); }
};

template <typename T>
Gallery<T> make_gallery(unsigned seed) {
    Gallery<T> g;
    std::mt19937 rng(seed);
    g.storage.resize((kGallery + 1) * kDim);
    if constexpr (std::is_same_v<T, float>) {
        std::normal_distribution<float> value(0.0f, 10.0f);
        for (float &x : g.storage)
            x = value(rng);
    } else {
        std::uniform_int_distribution<int> value(0, 255);
        for (T &x : g.storage)
            x = static_cast<T>(value(rng));
    }
    g.probe = g.storage.data();
    for (size_t j = 0; j < kGallery; ++j)
        g.rows.push_back(g.storage.data() + (j + 1) * kDim);
    g.scores.resize(kGallery);
    return g;
}

void compare(Gallery<float> &g) {
    feature_compare_MxN_float(&g.probe, 1, g.rows.data(), kGallery, kDim, 0, g.scores.data());
}
void compare(Gallery<uint8_t> &g) {
    feature_compare_MxN_uint8(&g.probe, 1, g.rows.data(), kGallery, kDim, 0, g.scores.data());
}
void compare(Gallery<int8_t> &g) {
    feature_compare_MxN(&g.probe, 1, g.rows.data(), kGallery, kDim, 0, g.scores.data());
}

// The reference: every row read once, 8 bytes at a time into four sums.
template <typename T>
uint64_t plain_read(const Gallery<T> &g) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const size_t words = kDim * sizeof(T) / 8;
    for (const T *row : g.rows) {
        const auto *p = reinterpret_cast<const unsigned char *>(row);
        for (size_t w = 0; w + 4 <= words; w += 4) {
            uint64_t v[4];
            std::memcpy(v, p + w * 8, sizeof v);
            s0 += v[0];
            s1 += v[1];
            s2 += v[2];
            s3 += v[3];
        }
    }
    return s0 ^ s1 ^ s2 ^ s3;
}

template <typename T>
void side_by_side(const char *label, unsigned seed) {
    Gallery<T> g = make_gallery<T>(seed);
    testsupport::side_by_side(
        label, [&] { compare(g); benchmark::DoNotOptimize(g.scores.data()); },
        [&] { benchmark::DoNotOptimize(plain_read(g)); }, 15, 1, static_cast<double>(g.bytes()) / 1e9, "GB");
}

template <typename T>
void BM_CompareMxN(benchmark::State &state) {
    Gallery<T> g = make_gallery<T>(1);
    for (auto _ : state) {
        compare(g);
        benchmark::DoNotOptimize(g.scores.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g.bytes()));
    state.counters["features_per_s"] =
        benchmark::Counter(static_cast<double>(kGallery), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_TEMPLATE(BM_CompareMxN, float)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_CompareMxN, uint8_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_CompareMxN, int8_t)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    side_by_side<float>("feature_compare_MxN_float vs plain read", 1);
    side_by_side<uint8_t>("feature_compare_MxN_uint8 vs plain read", 2);
    side_by_side<int8_t>("feature_compare_MxN vs plain read", 3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
