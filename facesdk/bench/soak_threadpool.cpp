// Pipeline soak: 16 channels at 25 frames per second with moving faces for a
// given time (default 600 s). Every 10 s prints the process RSS and host heap
// in use, chip memory in use, held frames over all channels, faces in flight and
// results so far; then a summary (first, 1-minute mark, last, max, growth
// from the 1-minute mark to the end). Exits non-zero when the pipeline does
// not drain to nothing in flight and no frame held (every track has ended by
// then), when chip memory does not return to its value before the pipeline
// was built, or when result counts are wrong; a pipeline that stops producing
// results or a free_threadpool that does not return ends the process with
// exit code 3. --stand-in runs the built-in networks instead (no face is
// detected: frames only).
#include "pipeline_load.h"

#include <cinttypes>
#include <cstring>

namespace {

using load::Clock;

struct Sample {
    double t = 0;
    uint64_t rss = 0, heap = 0, mmz = 0, held = 0, frames = 0, faces = 0;
    int32_t in_flight = 0;
};

struct Series {
    const char *name;
    double scale;  // printed value = raw / scale
    uint64_t Sample::*field;
};

void print_sample(const Sample &s) {
    std::printf("soak t=%5.0fs rss=%7.1fMiB host_heap=%7.2fMiB mmz=%7.1fMiB held_frames=%3" PRIu64
                " in_flight=%3d frames=%8" PRIu64 " faces=%7" PRIu64 "\n",
                s.t, double(s.rss) / 1048576.0, double(s.heap) / 1048576.0, double(s.mmz) / 1048576.0, s.held,
                s.in_flight, s.frames, s.faces);
    std::fflush(stdout);
}

// The sample at or after t seconds (the last one when none is).
const Sample &sample_at(const std::vector<Sample> &samples, double t) {
    for (const Sample &s : samples)
        if (s.t >= t - 0.5)
            return s;
    return samples.back();
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 600;
    bool stand_in = false;
    for (int i = 1; i < argc; ++i) {
        char *end = nullptr;
        if (std::strcmp(argv[i], "--stand-in") == 0) {
            stand_in = true;
            continue;
        }
        seconds = std::strtod(argv[i], &end);
        if (end == argv[i] || *end != '\0' || !(seconds >= 1)) {
            std::fprintf(stderr,
                         "usage: %s [--stand-in] [seconds >= 1] (default 600)\n"
                         "  --stand-in: built-in networks (no face is detected) instead of moving faces\n",
                         argv[0]);
            return 2;
        }
    }
    constexpr double kSampleSeconds = 10;
    HI_MPI_SYS_Init();
    load::LoadConfig config;
    config.seconds = seconds;
    config.stand_in_detector = stand_in;
    load::PipelineLoad run(config);
    const uint64_t mmz_frames = mpp_host_mmz_bytes_in_use();
    auto host_heap = [] {
        const uint64_t heap = load::heap_bytes(), mmz = mpp_host_mmz_bytes_in_use();
        return heap > mmz ? heap - mmz : 0;
    };
    const uint64_t host_heap_before = host_heap();
    if (const char *error = run.start()) {
        std::fprintf(stderr, "soak: %s\n", error);
        return 1;
    }
    std::printf("soak: %.0f s, 16 channels at 25 fps, %s, %" PRIu64 " frames, %" PRIu64
                " scripted tracks; chip memory of the caller's frames %.1f MiB\n",
                seconds, stand_in ? "built-in networks" : "scripted detector", run.frames_planned(),
                run.tracks_planned(), double(mmz_frames) / 1048576.0);
    std::vector<Sample> samples;
    samples.reserve(static_cast<size_t>(seconds / kSampleSeconds) + 4);
    const double cpu0 = load::pipeline_cpu_seconds();
    const auto t0 = Clock::now();
    run.run();
    auto take_sample = [&] {
        const load::LoadCounters &c = run.counters();
        Sample s;
        s.t = load::seconds_since(t0);
        s.rss = load::rss_bytes();
        s.mmz = mpp_host_mmz_bytes_in_use();
        // The chip-memory stand-in allocates from the same heap.
        s.heap = host_heap();
        s.held = run.held_frames();
        s.in_flight = run.pool()->in_flight();
        s.frames = c.frame_results;
        s.faces = c.face_results;
        samples.push_back(s);
        print_sample(s);
    };
    for (int k = 0; !run.finished(); ++k) {
        const auto next = t0 + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(kSampleSeconds * k));
        while (Clock::now() < next && !run.finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (run.finished())
            break;
        take_sample();
    }
    const bool drained = run.wait();
    const double cpu_cores = (load::pipeline_cpu_seconds() - cpu0) / run.frame_seconds();
    const load::LoadCounters &c = run.counters();
    const int32_t in_flight_after = run.pool()->in_flight();
    const uint64_t held_after = run.held_frames();

    std::printf("soak summary (%zu samples):\n", samples.size());
    const Series series[] = {{"rss MiB", 1048576.0, &Sample::rss},
                             {"host heap MiB", 1048576.0, &Sample::heap},
                             {"mmz MiB", 1048576.0, &Sample::mmz},
                             {"held frames", 1, &Sample::held}};
    const Sample &first = samples.front(), &minute = sample_at(samples, 60), &last = samples.back();
    for (const Series &s : series) {
        uint64_t max = 0;
        for (const Sample &x : samples)
            max = std::max(max, x.*s.field);
        std::printf("  %-13s first %9.1f  at %3.0fs %9.1f  last %9.1f  max %9.1f  growth %3.0fs..%3.0fs %+9.1f\n",
                    s.name, double(first.*s.field) / s.scale, minute.t, double(minute.*s.field) / s.scale,
                    double(last.*s.field) / s.scale, double(max) / s.scale, minute.t, last.t,
                    (double(last.*s.field) - double(minute.*s.field)) / s.scale);
    }
    int32_t in_flight_max = 0;
    for (const Sample &x : samples)
        in_flight_max = std::max(in_flight_max, x.in_flight);
    std::printf("  in flight    first %d  at %.0fs %d  last %d  max %d\n", first.in_flight, minute.t,
                minute.in_flight, last.in_flight, in_flight_max);
    std::printf("  frames: submitted %" PRIu64 ", frame results %" PRIu64 ", wrong %" PRIu64 " (%.1f frames/s)\n",
                c.submitted.load(), c.frame_results.load(), c.wrong_frame_results.load(),
                double(c.frame_results) / run.frame_seconds());
    std::printf("  faces: %" PRIu64 " face results (%.1f /s), %" PRIu64 " first faces of %" PRIu64
                " tracks, %" PRIu64 " incomplete or unknown\n",
                c.face_results.load(), double(run.faces_by_last_frame()) / run.frame_seconds(),
                c.first_faces.load(), run.tracks_planned(), c.bad_face_results.load());
    std::printf("  latency ms: frame median %.2f p99 %.2f; face median %.1f p99 %.1f; first face median %.2f "
                "p99 %.2f\n",
                run.frame_latency().percentile(0.5), run.frame_latency().percentile(0.99),
                run.face_latency().percentile(0.5), run.face_latency().percentile(0.99),
                run.first_face_latency().percentile(0.5), run.first_face_latency().percentile(0.99));
    std::printf("  pipeline cpu %.2f cores; submissions that waited for a free frame %" PRIu64 " (max %.1f ms)\n",
                cpu_cores, c.ring_waits.load(), c.ring_wait_max_ms.load());
    std::printf("  drain %.2f s: %s, in flight %d, held frames %" PRIu64 "\n", run.drain_seconds(),
                drained ? "done" : "NOT COMPLETE after 30 s", in_flight_after, held_after);

    int status = 0;
    if (!drained)
        std::printf("FAIL: %d in flight and %" PRIu64 " frames held (channel: frame numbers)%s after the drain\n",
                    in_flight_after, held_after, run.held_report().c_str());
    if (in_flight_after != 0) {
        std::printf("not freeing the pipeline: free_threadpool waits for what is in flight\n");
        std::fflush(stdout);
        run.abandon();
        run.stop_watchdog();
        std::_Exit(1);
    }
    if (!drained)
        status = 1;
    const bool mmz_back = run.free();
    run.stop_watchdog();
    std::printf("  free_threadpool returned after %.3f s; chip memory before the pipeline %.1f MiB, after %.1f MiB"
                " (%+" PRId64 " bytes)\n",
                run.free_seconds(), double(run.mmz_before_pool()) / 1048576.0,
                double(run.mmz_after_free()) / 1048576.0,
                int64_t(run.mmz_after_free()) - int64_t(run.mmz_before_pool()));
    std::printf("  host heap before the pipeline %.2f MiB, after free_threadpool %.2f MiB\n",
                double(host_heap_before) / 1048576.0, double(host_heap()) / 1048576.0);
    if (!mmz_back) {
        std::printf("FAIL: chip memory did not return to its value before the pipeline\n");
        status = 1;
    }
    if (c.frame_results != c.submitted || c.wrong_frame_results || c.bad_face_results) {
        std::printf("FAIL: wrong result counts\n");
        status = 1;
    }
    std::printf("soak %s\n", status == 0 ? "PASSED" : "FAILED");
    return status;
}
