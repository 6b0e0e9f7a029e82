// Load driver of the pipeline benchmark and soak: 16 paced video channels
// with moving faces (scripted per channel, drawn into a ring of chip frames
// that honours the held-frame contract), a result thread that tells frame
// from face results and checks their counts, latency histograms, a drain that
// waits for the faces in flight, and process/chip-memory probes.
#pragma once

#include "pipeline/threadpool.h"
#include "facesdk.h"
#include "hi_mpp_host.h"
#include "../tests/model_network_fixture.h"
#include "../tests/test_pipeline_frames.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace load {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// User + system CPU seconds of this process's threads named by the pipeline.
inline double pipeline_cpu_seconds() {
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

// Resident set size of this process in bytes.
inline uint64_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Heap bytes allocated and not freed (all malloc arenas, mapped blocks
// included): tells a growing heap from a fragmented one when RSS grows.
inline uint64_t heap_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

// Latencies in buckets 1 % wide from 1 microsecond up: fixed memory, so a long
// run does not grow the process; percentiles are good to about 1 %.
class LatencyHistogram {
public:
    void add(double ms) {
        const double us = ms * 1000.0;
        int bucket = us <= 1.0 ? 0 : static_cast<int>(std::log(us) / std::log(kStep));
        counts_[static_cast<size_t>(std::min(bucket, kBuckets - 1))]++;
        ++count_;
    }
    uint64_t count() const { return count_; }
    // Milliseconds below which a share p of the samples lies; 0 when empty.
    double percentile(double p) const {
        if (count_ == 0)
            return 0;
        const uint64_t rank = std::min<uint64_t>(count_ - 1, static_cast<uint64_t>(p * static_cast<double>(count_)));
        uint64_t seen = 0;
        for (int b = 0; b < kBuckets; ++b) {
            seen += counts_[static_cast<size_t>(b)];
            if (seen > rank)
                return std::pow(kStep, b + 0.5) / 1000.0;
        }
        return std::pow(kStep, kBuckets) / 1000.0;
    }

private:
    static constexpr double kStep = 1.01;
    static constexpr int kBuckets = 2200;  // up to about 3 hours
    std::array<uint64_t, kBuckets> counts_{};
    uint64_t count_ = 0;
};

// The feature network and the scoring post filter, generated once per
// process (models()); the temporary files go when the process ends.
struct Models {
    std::string feature, postfilter;
    bool ok = false;

    Models() {
        feature = testnet::constant_feature();
        postfilter = testnet::scoring_postfilter();
        ok = std::ifstream(feature).good() && std::ifstream(postfilter).good();
    }
    ~Models() {
        const std::string dir = testnet::temp_dir();
        if (dir.rfind("/tmp/facesdk_models_", 0) == 0) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

inline const Models &models() {
    static const Models generated;
    return generated;
}

// The faces of one channel: a few faces in their own vertical bands of the
// frame, each living 2 to 8 seconds while drifting a few pixels per frame
// (bouncing off its band's edges), then gone for a few frames before a new
// face (a new track) appears. The last frames of a run hold no face, so every
// track ends and its buffered faces are handed on.
class ChannelScript {
public:
    static constexpr uint64_t kEmptyTail = 12;

    ChannelScript(uint64_t channel, uint64_t frames, uint32_t width, uint32_t height, int bands)
        : width_(width), bands_(bands) {
        const uint64_t last = frames > kEmptyTail ? frames - kEmptyTail : 0;
        lives_.resize(static_cast<size_t>(bands));
        for (int b = 0; b < bands; ++b) {
            std::mt19937 rng(static_cast<uint32_t>(channel * 131 + static_cast<uint64_t>(b) * 7 + 1));
            auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
            const float band_lo = float(width) * float(b) / float(bands);
            const float band_hi = float(width) * float(b + 1) / float(bands);
            uint64_t t = static_cast<uint64_t>(uniform(0, 30));
            while (t + 10 < last) {
                Life life;
                life.start = t;
                life.end = std::min<uint64_t>(t + static_cast<uint64_t>(uniform(50, 200)), last);
                life.size = float(uniform(56, 96));
                life.x_lo = band_lo + 4;
                life.x_hi = band_hi - life.size - 4;
                life.y_lo = 8;
                life.y_hi = float(height) - life.size - 8;
                life.x = float(uniform(int(life.x_lo), int(life.x_hi)));
                life.y = float(uniform(int(life.y_lo), int(life.y_hi)));
                life.dx = float(uniform(1, 3)) * (uniform(0, 1) ? 1.0f : -1.0f);
                life.dy = float(uniform(-1, 1));
                lives_[static_cast<size_t>(b)].push_back(life);
                t = life.end + static_cast<uint64_t>(uniform(3, 15));
            }
        }
    }

    std::vector<Rect> boxes(uint64_t f) const {
        std::vector<Rect> out;
        for (const auto &band : lives_)
            if (const Life *life = life_at(band, f))
                out.push_back(life->box(f));
        return out;
    }

    // Frames between the start of the life of the face at box in frame f and
    // f; -1 when no face of the script is there.
    int64_t age(uint64_t f, const Rect &box) const {
        const float cx = (box.x1 + box.x2) / 2;
        const int b = std::min(bands_ - 1, std::max(0, static_cast<int>(cx * float(bands_) / float(width_))));
        const Life *life = life_at(lives_[static_cast<size_t>(b)], f);
        return life ? static_cast<int64_t>(f - life->start) : -1;
    }

    uint64_t tracks() const {
        uint64_t n = 0;
        for (const auto &band : lives_)
            n += band.size();
        return n;
    }

private:
    struct Life {
        uint64_t start = 0, end = 0;  // frames [start, end)
        float size = 0, x = 0, y = 0, dx = 0, dy = 0, x_lo = 0, x_hi = 0, y_lo = 0, y_hi = 0;

        static float bounce(float start, float step, float lo, float hi) {
            const float span = hi - lo;
            if (span <= 0)
                return lo;
            float u = std::fmod(std::fabs(start - lo + step), 2 * span);
            return lo + (u <= span ? u : 2 * span - u);
        }
        Rect box(uint64_t f) const {
            const float t = float(f - start);
            const float x1 = bounce(x, dx * t, x_lo, x_hi), y1 = bounce(y, dy * t, y_lo, y_hi);
            return Rect{x1, y1, x1 + size, y1 + size, 0};
        }
    };

    static const Life *life_at(const std::vector<Life> &band, uint64_t f) {
        auto it = std::upper_bound(band.begin(), band.end(), f,
                                   [](uint64_t frame, const Life &life) { return frame < life.start; });
        if (it == band.begin())
            return nullptr;
        --it;
        return f < it->end ? &*it : nullptr;
    }

    uint32_t width_;
    int bands_;
    std::vector<std::vector<Life>> lives_;
};

// The chip frames of one channel. A frame is rewritten only when it is not in
// flight (its frame result was taken) and not among the channel's latest held
// frame ids; a submission waits while every frame is in use.
class FrameRing {
public:
    FrameRing(size_t frames, uint32_t width, uint32_t height) {
        for (size_t i = 0; i < frames; ++i)
            slots_.push_back(Slot{std::make_unique<ChipFrame>(width, height)});
    }

    // A free frame, now in flight as frame_id; waited_ms says how long it took.
    ChipFrame &acquire(uint64_t frame_id, double &waited_ms) {
        const auto t0 = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        size_t found = slots_.size();
        cv_.wait(lock, [&] {
            for (size_t k = 0; k < slots_.size(); ++k) {
                const size_t i = (next_ + k) % slots_.size();
                if (!slots_[i].in_flight && !slots_[i].held) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        next_ = (found + 1) % slots_.size();
        Slot &slot = slots_[found];
        slot.id = frame_id;
        slot.in_flight = true;
        slot.used = true;
        waited_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        return *slot.frame;
    }

    void frame_result(uint64_t frame_id) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot &slot : slots_)
            if (slot.used && slot.id == frame_id)
                slot.in_flight = false;
        cv_.notify_all();
    }

    // The held frame ids (ascending) of the channel's latest result.
    void held(const uint64_t *ids, uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot &slot : slots_)
            slot.held = slot.used && std::binary_search(ids, ids + n, slot.id);
        cv_.notify_all();
    }

private:
    struct Slot {
        std::unique_ptr<ChipFrame> frame;
        uint64_t id = 0;
        bool in_flight = false, held = false, used = false;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Slot> slots_;
    size_t next_ = 0;
};

struct LoadConfig {
    uint64_t channels = 16;
    double fps = 25;
    double seconds = 20;  // fps x seconds frames per channel, the empty tail included
    bool paced = true;    // else every channel submits as fast as records allow
    // Built-in networks through make_threadpool (the built-in detector finds
    // no face), else the scripted detector with moving faces.
    bool stand_in_detector = false;
    uint32_t width = 1024, height = 576;  // detection image (and full image when scripted)
    int faces_per_channel = 3;
    size_t ring_frames = 24;
};

// Counters of one run; written by the load's threads, readable at any time.
struct LoadCounters {
    std::atomic<uint64_t> submitted{0}, frame_results{0}, face_results{0}, first_faces{0};
    std::atomic<uint64_t> wrong_frame_results{0}, bad_face_results{0};
    std::atomic<uint64_t> ring_waits{0};
    std::atomic<double> ring_wait_max_ms{0};
    std::array<std::atomic<uint64_t>, ThreadPool::kMaxChannels> held{};
};

// One run of the pipeline: start() builds it, run() starts the submitter and
// result threads, wait() joins them after the drain, free() frees the
// pipeline. A watchdog ends the process when no result comes for a minute or
// free_threadpool does not return.
class PipelineLoad {
public:
    static constexpr uint64_t kFrameIdStride = 100000000;

    explicit PipelineLoad(const LoadConfig &config)
        : config_(config), frames_per_channel_(static_cast<uint64_t>(config.fps * config.seconds)) {
        // What the scripted detectors saw is a record for the tests: a long
        // run would only grow with it.
        script_.keep_history = false;
        for (uint64_t ch = 0; ch < config.channels; ++ch) {
            if (config.stand_in_detector) {
                full_.emplace_back(new ChipFrame(1920, 1080));
                detection_.emplace_back(new ChipFrame(config.width, config.height));
            } else {
                scripts_.emplace_back(ch, frames_per_channel_, config.width, config.height,
                                      config.faces_per_channel);
                rings_.emplace_back(new FrameRing(config.ring_frames, config.width, config.height));
            }
            submissions_.emplace_back(kSubmitRing);
        }
    }
    PipelineLoad(const PipelineLoad &) = delete;
    PipelineLoad &operator=(const PipelineLoad &) = delete;
    ~PipelineLoad() {
        wait();
        if (pool_)
            free();
        stop_watchdog();
    }

    // The generated model files are missing, or the pipeline was not built.
    const char *start(const Models &models = load::models()) {
        if (!models.ok)
            return "model files not generated (nnie_pack failed?)";
        DetectorConfig det{};
        FeatureConfig feat{};
        FaceAttributeConfig attr{};
        LivenessConfig liveness{};
        IouTrackerParams params{0.3f, 0.7f, 0, 0, 1, 10, 0.0f};
        det.detect_threshold = 0.5f;
        det.postfilter_threshold = 0.5f;
        det.dev_type = feat.dev_type = attr.dev_type = liveness.dev_type = 1;
        det.postfilter_path = models.postfilter.c_str();
        feat.model_path = models.feature.c_str();
        GlobConfig glob{};
        glob.min_face = 20;
        glob.yaw_th = 0.3f;
        glob.pitch_th = 0.5f;
        glob.blur_th = 0.7f;
        glob.channel_num = config_.channels;
        glob.fast = 1;
        glob.face_sum = 1;
        glob.frame_interval = 25;
        glob.top_k = 1;
        mmz_before_pool_ = mpp_host_mmz_bytes_in_use();
        if (config_.stand_in_detector) {
            pool_ = static_cast<ThreadPool *>(make_threadpool(&det, &feat, &attr, &params, &glob, liveness));
        } else {
            pool_ = new ThreadPool(det, feat, attr, params, glob, liveness, scripted_factory(script_));
            if (!pool_->ok()) {
                delete pool_;
                pool_ = nullptr;
            }
        }
        if (!pool_)
            return "pipeline not built";
        watchdog_ = std::thread([this] { watch(); });
        return nullptr;
    }

    void run() {
        t0_ = Clock::now();
        started_ = true;
        results_ = std::thread([this] { take_results(); });
        for (uint64_t ch = 0; ch < config_.channels; ++ch)
            submitters_.emplace_back([this, ch] { submit_channel(ch); });
    }

    // Joins the threads; true when the drain ended with nothing in flight
    // and no frame held.
    bool wait() {
        for (auto &t : submitters_)
            t.join();
        submitters_.clear();
        if (results_.joinable())
            results_.join();
        return drained_;
    }

    bool finished() const { return finished_.load(); }

    // Frees the pipeline; true when chip memory came back to where it was
    // before the pipeline was built.
    bool free() {
        phase_ = "free_threadpool";
        progress_++;
        const auto t = Clock::now();
        free_threadpool(pool_);
        pool_ = nullptr;
        free_seconds_ = seconds_since(t);
        phase_ = "freed";
        progress_++;
        mmz_after_free_ = mpp_host_mmz_bytes_in_use();
        return mmz_after_free_ == mmz_before_pool_;
    }

    // Leaves a pipeline that did not drain (freeing it would wait forever).
    void abandon() { pool_ = nullptr; }

    ThreadPool *pool() { return pool_; }
    const LoadCounters &counters() const { return counters_; }
    uint64_t frames_planned() const { return frames_per_channel_ * config_.channels; }
    uint64_t tracks_planned() const {
        uint64_t n = 0;
        for (const auto &s : scripts_)
            n += s.tracks();
        return n;
    }
    // Seconds from the first submission to the last frame result.
    double frame_seconds() const { return last_frame_seconds_; }
    // Face results taken by the last frame result.
    uint64_t faces_by_last_frame() const { return faces_by_last_frame_; }
    double drain_seconds() const { return drain_seconds_; }
    double free_seconds() const { return free_seconds_; }
    uint64_t mmz_before_pool() const { return mmz_before_pool_; }
    uint64_t mmz_after_free() const { return mmz_after_free_; }
    // Held frames over all channels, from the managers (pipeline running).
    uint64_t held_frames() {
        uint64_t n = 0;
        for (uint64_t ch = 0; ch < config_.channels; ++ch)
            n += pool_->manager(ch).get_buffer_frame().size();
        return n;
    }
    // "channel: id id ..." for every channel holding frames.
    std::string held_report() {
        std::string out;
        for (uint64_t ch = 0; ch < config_.channels; ++ch) {
            const std::vector<uint64_t> ids = pool_->manager(ch).get_buffer_frame();
            if (ids.empty())
                continue;
            out += " " + std::to_string(ch) + ":";
            for (uint64_t id : ids)
                out += " " + std::to_string(id % kFrameIdStride);
            out += ";";
        }
        return out;
    }
    // Latency histograms; read them once wait() returned.
    const LatencyHistogram &frame_latency() const { return frame_latency_; }
    const LatencyHistogram &face_latency() const { return face_latency_; }
    const LatencyHistogram &first_face_latency() const { return first_face_latency_; }

    void stop_watchdog() {
        watchdog_stop_ = true;
        if (watchdog_.joinable())
            watchdog_.join();
    }

private:
    static constexpr size_t kSubmitRing = 8192;  // per channel, indexed by frame number
    struct Submission {
        uint64_t frame_id = 0;
        Clock::time_point at{};
        bool answered = false;
    };

    void submit_channel(uint64_t ch) {
        const auto period = std::chrono::duration<double>(1.0 / config_.fps);
        const auto offset = period * (static_cast<double>(ch) / static_cast<double>(config_.channels));
        for (uint64_t f = 0; f < frames_per_channel_; ++f) {
            if (config_.paced)
                std::this_thread::sleep_until(
                    t0_ + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(f) + offset));
            const uint64_t id = ch * kFrameIdStride + f + 1;
            Submission &s = submissions_[ch][f % kSubmitRing];
            if (config_.stand_in_detector) {
                s = Submission{id, Clock::now(), false};
                counters_.submitted++;
                add_threadpool_task_v2(pool_, &full_[ch]->image(), &detection_[ch]->image(), ch, id);
                continue;
            }
            double waited = 0;
            ChipFrame &frame = rings_[ch]->acquire(id, waited);
            if (waited > 1.0) {
                counters_.ring_waits++;
                double seen = counters_.ring_wait_max_ms.load();
                while (waited > seen && !counters_.ring_wait_max_ms.compare_exchange_weak(seen, waited)) {
                }
            }
            frame.set_boxes(scripts_[ch].boxes(f), uint16_t(ch));
            s = Submission{id, Clock::now(), false};
            counters_.submitted++;
            add_threadpool_task(pool_, &frame.image(), ch, id);
        }
    }

    // The submission of a result's frame, or null when it is not one of ours.
    Submission *submission_of(uint64_t channel, uint64_t frame_id) {
        if (channel >= config_.channels || frame_id / kFrameIdStride != channel || frame_id % kFrameIdStride == 0)
            return nullptr;
        const uint64_t f = frame_id % kFrameIdStride - 1;
        Submission &s = submissions_[channel][f % kSubmitRing];
        return s.frame_id == frame_id ? &s : nullptr;
    }

    void on_result(const ThreadPoolResult &r) {
        const auto now = Clock::now();
        progress_++;
        Submission *s = submission_of(r.channel, r.frame_id);
        if (r.channel < config_.channels) {
            counters_.held[r.channel] = r.held_frame_num;
            if (!rings_.empty())
                rings_[r.channel]->held(r.held_frame_ids, r.held_frame_num);
        }
        const double ms = s ? std::chrono::duration<double, std::milli>(now - s->at).count() : 0;
        if (r.kind == 2) {
            counters_.face_results++;
            if (!s || r.track_num != 1 || r.feature_num != 1 || r.features == nullptr || r.features[0] == nullptr) {
                counters_.bad_face_results++;
                return;
            }
            face_latency_.add(ms);
            if (!scripts_.empty() &&
                scripts_[r.channel].age(r.frame_id % kFrameIdStride - 1, r.tracks[0].rect) == 0) {
                counters_.first_faces++;
                first_face_latency_.add(ms);
            }
            return;
        }
        if (!s || s->answered) {
            counters_.wrong_frame_results++;
            return;
        }
        s->answered = true;
        counters_.frame_results++;
        frame_latency_.add(ms);
        if (!rings_.empty())
            rings_[r.channel]->frame_result(r.frame_id);
    }

    // Every frame has exactly one frame result, so the waiting result call
    // always returns while frame results are due. After the last one, faces
    // are taken until nothing is in flight and no frame is held for 50 ms:
    // the run ends with frames without faces, so every track ends and its
    // crops come out as faces (the post filter picks ready crops up on its
    // next cycle; until then they hold their frames but are not in flight).
    void take_results() {
        ThreadPoolResult r{};
        while (counters_.frame_results + counters_.wrong_frame_results < frames_planned()) {
            get_threadpool_result(pool_, &r);
            on_result(r);
        }
        last_frame_seconds_ = seconds_since(t0_);
        faces_by_last_frame_ = counters_.face_results;
        phase_ = "drain";
        const auto drain_t0 = Clock::now();
        auto idle_since = Clock::now();
        while (seconds_since(drain_t0) < kDrainLimitSeconds) {
            if (threadpool_dynamic_empty(pool_) == 0) {
                get_threadpool_result(pool_, &r);
                on_result(r);
                idle_since = Clock::now();
            } else if (pool_->in_flight() > 0 || held_frames() > 0) {
                idle_since = Clock::now();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            } else if (seconds_since(idle_since) >= 0.05) {
                drained_ = true;
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        drain_seconds_ = seconds_since(drain_t0);
        phase_ = drained_ ? "drained" : "drain timed out";
        progress_++;
        finished_ = true;
    }

    void watch() {
        uint64_t last = progress_;
        auto since = Clock::now();
        while (!watchdog_stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::string phase = phase_.load();
            if (progress_ != last || !started_ || phase == "drained" || phase == "freed") {
                last = progress_;
                since = Clock::now();
                continue;
            }
            if (seconds_since(since) > kStallSeconds) {
                std::fprintf(stderr,
                             "STALL: nothing for %.0f s in phase %s: submitted %llu, frame results %llu, "
                             "face results %llu, in flight %d\n",
                             kStallSeconds, phase_.load(), (unsigned long long)counters_.submitted.load(),
                             (unsigned long long)counters_.frame_results.load(),
                             (unsigned long long)counters_.face_results.load(), pool_ ? pool_->in_flight() : -1);
                std::fflush(stdout);
                std::_Exit(3);
            }
        }
    }

    static constexpr double kDrainLimitSeconds = 30;
    static constexpr double kStallSeconds = 60;

    LoadConfig config_;
    uint64_t frames_per_channel_;
    DetectorScript script_;
    ThreadPool *pool_ = nullptr;
    std::vector<ChannelScript> scripts_;
    std::vector<std::unique_ptr<FrameRing>> rings_;
    std::vector<std::unique_ptr<ChipFrame>> full_, detection_;
    std::vector<std::vector<Submission>> submissions_;
    LoadCounters counters_;
    LatencyHistogram frame_latency_, face_latency_, first_face_latency_;
    Clock::time_point t0_{};
    std::vector<std::thread> submitters_;
    std::thread results_, watchdog_;
    std::atomic<uint64_t> progress_{0};
    std::atomic<const char *> phase_{"run"};
    std::atomic<bool> started_{false}, finished_{false}, watchdog_stop_{false};
    bool drained_ = false;
    double last_frame_seconds_ = 0, drain_seconds_ = 0, free_seconds_ = 0;
    uint64_t faces_by_last_frame_ = 0;
    uint64_t mmz_before_pool_ = 0, mmz_after_free_ = 0;
};

}  // namespace load
