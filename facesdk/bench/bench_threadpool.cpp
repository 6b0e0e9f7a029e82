// Pipeline benchmark: 16 channels at 25 frames per second through the whole
// stage chain on the chip stand-in. With the scripted detector, 3 faces per
// channel drift across the frames and tracks end and start, so fast, interval
// best and buffered faces all come back as face results; with the built-in
// networks (make_threadpool) the stand-in detector finds no face, so only
// frame results come back. Reports frames and face results per second,
// submit-to-frame-result and submit-to-face-result latency (median, 99th
// percentile; also for the first face of each track) and the CPU time of the
// pipeline's threads when idle and when loaded; and the unpaced throughput.
#include "pipeline_load.h"

#include <benchmark/benchmark.h>

namespace {

using load::Clock;

void report(benchmark::State &state, load::PipelineLoad &run) {
    const load::LoadCounters &c = run.counters();
    const double seconds = run.frame_seconds();
    state.counters["frames_per_s"] = static_cast<double>(c.frame_results) / seconds;
    state.counters["faces_per_s"] = static_cast<double>(run.faces_by_last_frame()) / seconds;
    state.counters["frame_lat_med_ms"] = run.frame_latency().percentile(0.5);
    state.counters["frame_lat_p99_ms"] = run.frame_latency().percentile(0.99);
    state.counters["face_lat_med_ms"] = run.face_latency().percentile(0.5);
    state.counters["face_lat_p99_ms"] = run.face_latency().percentile(0.99);
    state.counters["first_face_lat_med_ms"] = run.first_face_latency().percentile(0.5);
    state.counters["first_face_lat_p99_ms"] = run.first_face_latency().percentile(0.99);
    state.counters["faces"] = static_cast<double>(c.face_results);
    state.counters["first_faces"] = static_cast<double>(c.first_faces);
    state.counters["tracks"] = static_cast<double>(run.tracks_planned());
    state.counters["ring_waits"] = static_cast<double>(c.ring_waits);
}

// Wrong counts are errors of the run: a frame result twice or for a frame
// never submitted, an incomplete face result, faces left in flight. Frames
// still held once every track has ended are a fault of the pipeline too, but
// the run's figures stand: they are shown in the label and on stderr.
bool check(benchmark::State &state, load::PipelineLoad &run, bool drained) {
    const load::LoadCounters &c = run.counters();
    const int32_t in_flight = run.pool()->in_flight();
    const uint64_t held = run.held_frames();
    state.counters["held_after_drain"] = static_cast<double>(held);
    if (!drained && held != 0) {
        const std::string fault = "FAULT: frames held after the drain (channel: frame numbers):" + run.held_report();
        std::fprintf(stderr, "%s\n", fault.c_str());
        state.SetLabel(fault);
    }
    if (in_flight != 0) {
        state.SkipWithError(("after the drain " + std::to_string(in_flight) + " still in flight").c_str());
        run.abandon();  // free_threadpool would wait for them
        return false;
    }
    if (c.frame_results != c.submitted || c.wrong_frame_results || c.bad_face_results) {
        state.SkipWithError("wrong result counts");
        return false;
    }
    return true;
}

void BM_Pipeline16ChannelsAt25Fps(benchmark::State &state) {
    HI_MPI_SYS_Init();
    load::LoadConfig config;
    config.stand_in_detector = state.range(0) != 0;
    for (auto _ : state) {
        load::PipelineLoad run(config);
        if (const char *error = run.start()) {
            state.SkipWithError(error);
            return;
        }
        const double idle_start = load::pipeline_cpu_seconds();
        const auto idle_t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double idle_cpu = (load::pipeline_cpu_seconds() - idle_start) / load::seconds_since(idle_t0);

        const double load_start = load::pipeline_cpu_seconds();
        run.run();
        const bool drained = run.wait();
        const double load_cpu = (load::pipeline_cpu_seconds() - load_start) / run.frame_seconds();
        if (!check(state, run, drained))
            return;
        run.free();
        report(state, run);
        state.counters["mmz_kept_after_free"] =
            static_cast<double>(int64_t(run.mmz_after_free()) - int64_t(run.mmz_before_pool()));
        state.counters["cpu_idle_cores"] = idle_cpu;
        state.counters["cpu_loaded_cores"] = load_cpu;
        if (config.stand_in_detector && run.counters().face_results == 0)
            state.SetLabel("built-in detector network finds no face: frame results only");
    }
}
BENCHMARK(BM_Pipeline16ChannelsAt25Fps)
    ->ArgName("stand_in_detector")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Raw throughput: 16 channels of moving faces submitting as fast as records
// and free frames allow (500 frames each); timed from the first submission
// to the last frame result.
void BM_PipelineUnpacedThroughput(benchmark::State &state) {
    HI_MPI_SYS_Init();
    load::LoadConfig config;
    config.paced = false;
    uint64_t frames = 0, faces = 0, first_faces = 0, tracks = 0;
    double seconds = 0;
    for (auto _ : state) {
        load::PipelineLoad run(config);
        if (const char *error = run.start()) {
            state.SkipWithError(error);
            return;
        }
        run.run();
        const bool drained = run.wait();
        if (!check(state, run, drained))
            return;
        run.free();
        state.SetIterationTime(run.frame_seconds());
        seconds += run.frame_seconds();
        frames += run.counters().frame_results;
        faces += run.faces_by_last_frame();
        first_faces += run.counters().first_faces;
        tracks += run.tracks_planned();
    }
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    if (seconds > 0)
        state.counters["faces_per_s"] = static_cast<double>(faces) / seconds;
    state.counters["first_faces"] = static_cast<double>(first_faces);
    state.counters["tracks"] = static_cast<double>(tracks);
}
BENCHMARK(BM_PipelineUnpacedThroughput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
