// Core-load accounting of QueryBuffer (the queue templates are header-only).
#include "pipeline/buffers.h"

#include "support/fatal.h"

// Spreads tasks over two core queues by expected run time and keeps the load account that guides
// the choice. Submitting a task lets it pick a core, adds its time to the account and queues it.
// Taking a task from a queue leaves the account alone; its load comes off when recal_time is
// called for the core, so each accounted core needs one such call. The account has its own mutex,
// separate from those inside the queues.
void QueryBuffer::producer_(std::unique_ptr<BaseTask> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    const float t = task->expected_time();
    task->choose_core(expected_time_[0] < expected_time_[1]);
    const uint64_t mask = task->core_mask();
    if (mask & 1u) {
        pending_[0] += 1;
        expected_time_[0] += t;
    }
    if (mask & 2u) {
        pending_[1] += 1;
        expected_time_[1] += t;
    }
    // A task for both cores (mask 3) is counted on each but queued once, in queue 1. If that queue
    // is full, this call waits with mutex_ held, which also holds up recal_time and the load
    // getters; consumers can still make room, as they take just the queue's own mutex.
    queues_[mask == 1u ? 0 : 1].produce_back(std::move(task));
}

// Despite the name it may wait once, up to kDoubleEndPoll, for a task to arrive. Null means a core
// above 1, nothing queued, or a queue that was run out.
std::unique_ptr<BaseTask> QueryBuffer::consumer_nonblock(uint64_t core) {
    if (core > 1)
        return nullptr;
    return queues_[core].consume_front_nonblock();
}

// The time passed in should equal what was added on submission, or the core's account drifts and
// skews later choices. A task counted on both cores needs one call per core, because the mask may
// hold a single bit.
void QueryBuffer::recal_time(uint64_t core, float time, uint64_t mask) {
    // The range test must stay first: shifting a 64-bit value by 64 or more is undefined, and the
    // short circuit avoids it.
    if (core > 63 || mask != (uint64_t{1} << core))
        dqf::fatal("src/common/daxface_common", 594, "recal_time");
    std::lock_guard<std::mutex> lock(mutex_);
    // Cores 2 to 63 with a matching mask are accepted but change nothing, as just two cores are
    // accounted.
    if (core <= 1) {
        pending_[core] -= 1;
        expected_time_[core] -= time;
    }
}

// The mask keeps the index inside the two-element array: even numbers read core 0 and odd ones
// core 1.
int64_t QueryBuffer::pending(int core) {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_[core & 1];
}

// Returns a snapshot taken under the mutex, which other threads may change right after; the index
// is reduced to 0 or 1 as in pending.
float QueryBuffer::expected_time(int core) {
    std::lock_guard<std::mutex> lock(mutex_);
    return expected_time_[core & 1];
}
