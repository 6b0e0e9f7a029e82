// Time per frame of iv_tracker_process with N confirmed, moving objects and
// one detection per object in every frame (N = 10, 100, 500).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "iv_tracker.h"

namespace {

void fill_frame(std::vector<float> &in, int objects, int frame) {
    in.assign(size_t(objects + 1) * 6, 0.0f);
    const int per_row = 25;
    for (int k = 0; k < objects; ++k) {
        const float cx = 50.0f + 60.0f * float(k % per_row) + 8.0f * std::sin(0.05f * float(frame + k));
        const float cy = 50.0f + 60.0f * float(k / per_row) + 5.0f * std::cos(0.03f * float(frame));
        float *row = &in[size_t(k) * 6];
        row[0] = float(1 + k % 4);
        row[1] = cx - 12.0f;
        row[2] = cy - 18.0f;
        row[3] = cx + 12.0f;
        row[4] = cy + 18.0f;
        row[5] = 0.8f;
    }
}

void BM_TrackerFrame(benchmark::State &state) {
    const int objects = int(state.range(0));
    void *tracker = iv_tracker_create(1920, 1080, objects, 1.0f, 0.3f, 3, 5, 0);
    std::vector<float> in;
    std::vector<float> out(size_t(objects) * 8);
    int frame = 0;
    for (; frame < 20; ++frame) { // every track confirmed before timing
        fill_frame(in, objects, frame);
        iv_tracker_process(tracker, reinterpret_cast<float(*)[6]>(in.data()),
                           reinterpret_cast<float(*)[8]>(out.data()));
    }
    for (auto _ : state) {
        state.PauseTiming();
        fill_frame(in, objects, frame++);
        state.ResumeTiming();
        iv_tracker_process(tracker, reinterpret_cast<float(*)[6]>(in.data()),
                           reinterpret_cast<float(*)[8]>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    // Tracks reported and matched in the last frame, and the highest id given
    // (equal to the object count while every object keeps its track).
    int matched = 0;
    float max_id = 0.0f;
    for (int r = 0; r < objects && out[size_t(r) * 8] != -1.0f; ++r) {
        matched += out[size_t(r) * 8 + 7] >= 0.0f;
        max_id = std::fmax(max_id, out[size_t(r) * 8]);
    }
    state.counters["matched"] = matched;
    state.counters["max_id"] = max_id;
    iv_tracker_release(tracker);
}

BENCHMARK(BM_TrackerFrame)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
