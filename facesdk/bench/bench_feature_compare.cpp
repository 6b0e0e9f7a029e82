// Throughput of feature_compare_MxN_float: one probe against a gallery of
// 100,000 features of 512 floats, reported as features per second.
#include "facesdk_feature.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_CompareMxNFloat(benchmark::State &state) {
    const size_t gallery = static_cast<size_t>(state.range(0));
    const size_t dim = 512;
    std::mt19937 rng(1);
    std::normal_distribution<float> value(0.0f, 10.0f);
    std::vector<float> storage((gallery + 1) * dim);
    for (float &x : storage)
        x = value(rng);
    const float *probe = storage.data();
    std::vector<const float *> rows(gallery);
    for (size_t j = 0; j < gallery; ++j)
        rows[j] = storage.data() + (j + 1) * dim;
    std::vector<float> scores(gallery);
    for (auto _ : state) {
        feature_compare_MxN_float(&probe, 1, rows.data(), gallery, dim, 0, scores.data());
        benchmark::DoNotOptimize(scores.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gallery));
    state.counters["features_per_s"] =
        benchmark::Counter(static_cast<double>(gallery), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_CompareMxNFloat)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
