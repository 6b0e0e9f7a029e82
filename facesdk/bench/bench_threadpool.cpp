// Pipeline benchmark: 16 channels at 25 frames per second through the
// dispatch/detector and tracker stages on the chip stand-in, once with a
// scripted detector (the pipeline's own cost) and once with the face detector
// model on the stand-in NNIE (make_threadpool, built-in networks). Reports
// frames per second, submit-to-result latency (median and 99th percentile)
// and the CPU time of the pipeline's own threads when idle and when loaded.
#include "common/threadpool.h"
#include "facesdk.h"
#include "../tests/test_pipeline_frames.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// User + system CPU seconds of this process's threads named by the pipeline.
double pipeline_cpu_seconds() {
    double ticks = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.find("dqf_thread") == std::string::npos)
            continue;
        std::ifstream stat(base + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // Fields after the command: state is field 3; utime 14, stime 15.
        std::vector<std::string> fields;
        size_t pos = close + 2;
        while (pos < line.size()) {
            size_t next = line.find(' ', pos);
            if (next == std::string::npos)
                next = line.size();
            fields.push_back(line.substr(pos, next - pos));
            pos = next + 1;
        }
        if (fields.size() > 12)
            ticks += std::stod(fields[11]) + std::stod(fields[12]);
    }
    closedir(dir);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The pipeline's feature extractors need a feature network file: the path
// comes from FACESDK_FEATURE_MODEL; without it the benchmark is skipped.
bool feature_model(FeatureConfig &feat, benchmark::State &state) {
    const char *path = std::getenv("FACESDK_FEATURE_MODEL");
    if (path == nullptr || *path == '\0') {
        state.SkipWithError("FACESDK_FEATURE_MODEL names no feature network file");
        return false;
    }
    feat.model_path = path;
    feat.dev_type = 1;
    return true;
}

void BM_Pipeline16ChannelsAt25Fps(benchmark::State &state) {
    constexpr uint64_t kChannels = 16;
    constexpr double kSeconds = 4.0;
    const uint64_t frames_per_channel = static_cast<uint64_t>(25 * kSeconds);
    DetectorConfig det{};
    FeatureConfig feat{};
    if (!feature_model(feat, state))
        return;
    FaceAttributeConfig attr{};
    IouTrackerParams params{0.3f, 0.7f, 0, 0, 1, 10, 0.0f};
    GlobConfig glob{};
    glob.min_face = 20;
    glob.yaw_th = 0.3f;
    glob.pitch_th = 0.5f;
    glob.blur_th = 0.7f;
    glob.channel_num = kChannels;
    glob.top_k = 1;
    glob.frame_interval = 125;
    glob.face_sum = 1;
    LivenessConfig liveness{};
    std::vector<std::unique_ptr<ChipFrame>> frames;
    for (uint64_t ch = 0; ch < kChannels; ++ch) {
        frames.emplace_back(new ChipFrame(1024, 576));
        frames.back()->set_boxes({{100, 80, 180, 160, 0}, {300, 100, 360, 160, 0}}, uint16_t(ch));
    }
    det.dev_type = 1;
    det.detect_threshold = 0.5f;
    const bool stand_in_detector = state.range(0) != 0;
    std::vector<std::unique_ptr<ChipFrame>> full_frames;
    for (uint64_t ch = 0; stand_in_detector && ch < kChannels; ++ch)
        full_frames.emplace_back(new ChipFrame(1920, 1080));
    for (auto _ : state) {
        DetectorScript script;
        void *pool = stand_in_detector
                         ? make_threadpool(&det, &feat, &attr, &params, &glob, liveness)
                         : new ThreadPool(det, feat, attr, params, glob, liveness, scripted_factory(script));
        if (!pool) {
            state.SkipWithError("pipeline not built");
            return;
        }
        const double idle_start = pipeline_cpu_seconds();
        const auto idle_t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double idle_cpu = (pipeline_cpu_seconds() - idle_start) /
                                std::chrono::duration<double>(Clock::now() - idle_t0).count();

        std::vector<std::vector<Clock::time_point>> submitted(kChannels,
                                                              std::vector<Clock::time_point>(frames_per_channel));
        std::vector<double> latencies;
        latencies.reserve(kChannels * frames_per_channel);
        const double load_start = pipeline_cpu_seconds();
        const auto t0 = Clock::now();
        std::thread results([&] {
            ThreadPoolResult r{};
            for (uint64_t n = 0; n < kChannels * frames_per_channel; ++n) {
                get_threadpool_result(pool, &r);
                const auto now = Clock::now();
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(now - submitted[r.channel][r.frame_id % 100000]).count());
            }
        });
        std::vector<std::thread> submitters;
        for (uint64_t ch = 0; ch < kChannels; ++ch)
            submitters.emplace_back([&, ch] {
                for (uint64_t f = 0; f < frames_per_channel; ++f) {
                    std::this_thread::sleep_until(t0 + std::chrono::microseconds(40000 * f + 2500 * ch));
                    submitted[ch][f] = Clock::now();
                    if (stand_in_detector)
                        add_threadpool_task_v2(pool, &full_frames[ch]->image(), &frames[ch]->image(), ch,
                                               ch * 100000 + f);
                    else
                        add_threadpool_task(pool, &frames[ch]->image(), ch, ch * 100000 + f);
                }
            });
        for (auto &t : submitters)
            t.join();
        results.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        const double load_cpu = (pipeline_cpu_seconds() - load_start) / elapsed;
        free_threadpool(pool);

        std::sort(latencies.begin(), latencies.end());
        state.counters["frames_per_s"] = static_cast<double>(latencies.size()) / elapsed;
        state.counters["latency_median_ms"] = latencies[latencies.size() / 2];
        state.counters["latency_p99_ms"] = latencies[latencies.size() * 99 / 100];
        state.counters["cpu_idle_cores"] = idle_cpu;
        state.counters["cpu_loaded_cores"] = load_cpu;
    }
}
BENCHMARK(BM_Pipeline16ChannelsAt25Fps)
    ->ArgName("stand_in_detector")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Raw throughput: 16 channels submitting as fast as records allow.
void BM_PipelineUnpacedThroughput(benchmark::State &state) {
    constexpr uint64_t kChannels = 16, kFrames = 500;
    DetectorConfig det{};
    FeatureConfig feat{};
    if (!feature_model(feat, state))
        return;
    FaceAttributeConfig attr{};
    IouTrackerParams params{0.3f, 0.7f, 0, 0, 1, 10, 0.0f};
    GlobConfig glob{};
    glob.min_face = 20;
    glob.channel_num = kChannels;
    glob.top_k = 1;
    glob.frame_interval = 125;
    glob.face_sum = 1;
    LivenessConfig liveness{};
    ChipFrame frame(640, 360);
    frame.set_boxes({{100, 80, 180, 160, 0}}, 0);
    DetectorScript script;
    ThreadPool *pool = new ThreadPool(det, feat, attr, params, glob, liveness, scripted_factory(script));
    for (auto _ : state) {
        std::thread results([&] {
            ThreadPoolResult r{};
            for (uint64_t n = 0; n < kChannels * kFrames; ++n)
                get_threadpool_result(pool, &r);
        });
        std::vector<std::thread> submitters;
        for (uint64_t ch = 0; ch < kChannels; ++ch)
            submitters.emplace_back([&, ch] {
                for (uint64_t f = 0; f < kFrames; ++f)
                    add_threadpool_task(pool, &frame.image(), ch, ch * 100000 + f);
            });
        for (auto &t : submitters)
            t.join();
        results.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChannels * kFrames));
    free_threadpool(pool);
}
BENCHMARK(BM_PipelineUnpacedThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
