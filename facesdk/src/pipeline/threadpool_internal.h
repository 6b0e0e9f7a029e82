// Helpers shared by the ThreadPool's stage files: the source name of their
// fatal checks, the thread naming and loop every stage thread runs, the idle
// pause of a stage that found nothing, and the write into a picture's
// in-flight record.
#ifndef FACESDK_COMMON_THREADPOOL_INTERNAL_H
#define FACESDK_COMMON_THREADPOOL_INTERNAL_H

#include "pipeline/face_stage_rules.h"
#include "pipeline/threadpool.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace pool_internal {
inline constexpr const char *kPoolSource = "src/common/threadpool";

inline void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Names the calling thread; threads of the manual pipeline carry "manual_"
// before the name.
inline void name_stage_thread(const char *name, bool manual) {
    const std::string full = manual ? std::string("manual_") + name : std::string(name);
    prctl(PR_SET_NAME, full.c_str(), 0, 0, 0);
}

// The loop of every stage thread until the pool stops: take() gathers the
// next work and says whether there was any; with none the thread pauses
// idle_ms, otherwise run() processes the work and hands it on.
template <typename Take, typename Run>
void stage_loop(const std::atomic<bool> &running, int idle_ms, Take &&take, Run &&run) {
    while (running) {
        if (!take()) {
            pause_ms(idle_ms);
            continue;
        }
        run();
    }
}

// stage_loop over one record at a time taken from input: step(record).
template <typename Input, typename Step>
void record_loop(const std::atomic<bool> &running, Input &input, int idle_ms, Step &&step) {
    decltype(input.consumer_nonblock(true)) record;
    stage_loop(
        running, idle_ms, [&] { return static_cast<bool>(record = input.consumer_nonblock(true)); },
        [&] { step(std::move(record)); });
}
}  // namespace pool_internal

template <typename Write>
void ThreadPool::write_picture_record(const TaskParameter &face, const char *function, Write &&write) {
    std::lock_guard<std::mutex> lock(picture_map_mutex_);
    write(face_stages::picture_entry(picture_in_flight_, face.sequence_id, face.index, function));
}

#endif  // FACESDK_COMMON_THREADPOOL_INTERNAL_H
