// Cost of one re-identification lookup against galleries of ended tracks, up
// to the full id range, and of storing a feature into a full gallery.
#include "iou_track/reid_gallery.h"

#include <benchmark/benchmark.h>

#include <ostream>
#include <random>
#include <streambuf>

namespace {

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

iouTracker::Reid random_feature(std::mt19937 &rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    iouTracker::Reid r;
    for (float &v : r.value)
        v = n(rng);
    return r;
}

void BM_GalleryMatch(benchmark::State &state) {
    const size_t entries = static_cast<size_t>(state.range(0));
    std::mt19937 rng(1);
    iouTracker::ReidGallery gallery(entries);
    for (size_t i = 0; i < entries; ++i) {
        const iouTracker::Reid f = random_feature(rng);
        gallery.add(&f, {});
    }
    const iouTracker::Reid query = random_feature(rng);
    NullBuffer sink;
    std::ostream log(&sink);
    for (auto _ : state)
        benchmark::DoNotOptimize(gallery.match(query, {}, 0, log));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
}
BENCHMARK(BM_GalleryMatch)->Arg(1024)->Arg(16384)->Arg(65535)->Unit(benchmark::kMillisecond);

void BM_GalleryAddWhenFull(benchmark::State &state) {
    std::mt19937 rng(2);
    iouTracker::ReidGallery gallery(4096);
    const iouTracker::Reid f = random_feature(rng);
    for (int i = 0; i < 4096; ++i)
        gallery.add(&f, {});
    std::unordered_set<int32_t> active;
    for (int32_t i = 0; i < 64; ++i)
        active.insert(i * 61);
    for (auto _ : state)
        benchmark::DoNotOptimize(gallery.add(&f, active));
}
BENCHMARK(BM_GalleryAddWhenFull);

}  // namespace

BENCHMARK_MAIN();
