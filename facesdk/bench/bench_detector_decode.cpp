// Detector decode time per landscape image: the five levels' score and box
// maps decoded against the anchor tables, then NMS, with a few dozen cells
// above the threshold as in a crowded frame.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "image/boxes.h"
#include "daxface/detector_decode.h"

namespace {

struct LevelMaps {
    dqf::LevelGrid g;
    size_t row;
    std::vector<int32_t> scores, a, b;
};

void BM_DecodeLandscapeImage(benchmark::State &state) {
    const int hits = static_cast<int>(state.range(0));
    std::mt19937 rng(7);
    std::vector<LevelMaps> levels;
    for (const dqf::LevelGrid &g : dqf::detector_levels(false)) {
        LevelMaps m{g, dqf::output_row_elems(g.cols), {}, {}, {}};
        m.scores.assign(6 * g.rows * m.row, -4096);
        m.a.resize(24 * g.rows * m.row);
        m.b.resize(24 * g.rows * m.row);
        for (auto &v : m.a) v = static_cast<int32_t>(rng() % 8192) - 4096;
        for (auto &v : m.b) v = static_cast<int32_t>(rng() % 8192) - 4096;
        levels.push_back(std::move(m));
    }
    for (int h = 0; h < hits; ++h) {
        LevelMaps &m = levels[4 - h % 3];  // strides 8, 16, 32
        m.scores[rng() % m.scores.size()] = 2048 + static_cast<int32_t>(rng() % 2048);
    }
    const int32_t T = dqf::detection_threshold(0.5f);
    std::vector<DenseBoxRect> out;
    for (auto _ : state) {
        out.clear();
        for (int l = 0; l < dqf::kDetLevels; ++l) {
            const LevelMaps &m = levels[l];
            dqf::decode_level(m.scores.data(), m.a.data(), m.b.data(), m.row, m.g,
                              dqf::anchor_table(false, l).data(), T, out);
        }
        nms(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["kept"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DecodeLandscapeImage)->Arg(0)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
