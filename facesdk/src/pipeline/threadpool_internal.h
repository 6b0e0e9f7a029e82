// Helpers shared by the ThreadPool's stage files: the source name of their
// fatal checks, the idle pause of a stage that found nothing, and the write
// into a picture's in-flight record.
#ifndef FACESDK_COMMON_THREADPOOL_INTERNAL_H
#define FACESDK_COMMON_THREADPOOL_INTERNAL_H

#include "pipeline/face_stage_rules.h"
#include "pipeline/threadpool.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace pool_internal {
inline constexpr const char *kPoolSource = "src/common/threadpool";

inline void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace pool_internal

template <typename Write>
void ThreadPool::write_picture_record(const TaskParameter &face, const char *function, Write &&write) {
    std::lock_guard<std::mutex> lock(picture_map_mutex_);
    write(face_stages::picture_entry(picture_in_flight_, face.sequence_id, face.index, function));
}

#endif  // FACESDK_COMMON_THREADPOOL_INTERNAL_H
