// IoU tracker time per frame for 8, 64 and 256 detections: faces on a grid
// drifting a few pixels per frame, so every step matches every track.
#include "iou_track/iou_tracker.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

void BM_TrackerStep(benchmark::State &state) {
    const int faces = static_cast<int>(state.range(0));
    IouTrackerParams p{0.5f, 0.7f, 1, 1, 5, 10, 0.3f};
    iouTracker::IouTracker tracker(p);
    const int columns = static_cast<int>(std::ceil(std::sqrt(faces)));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> jitter(-1.5f, 1.5f);
    std::vector<DetectionResult> detections(faces);
    uint64_t frame = 0;
    size_t reported = 0;
    for (auto _ : state) {
        for (int i = 0; i < faces; ++i) {
            const float x = 60.0f * (i % columns) + 0.5f * frame + jitter(rng);
            const float y = 60.0f * (i / columns) + jitter(rng);
            DetectionResult &d = detections[i];
            d.rect = {x, y, x + 40, y + 40, 0.9f};
            d.head_rect = d.rect;
            d.face_rect = d.rect;
            d.has_face = 1;
        }
        tracker.track(detections);
        reported += tracker.get_result().size();
        ++frame;
    }
    benchmark::DoNotOptimize(reported);
    state.counters["reported_per_frame"] = static_cast<double>(reported) / static_cast<double>(frame);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_TrackerStep)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
