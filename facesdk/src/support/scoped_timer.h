// Prints how long a scope took, in microseconds, in bold red:
// "<label>: <n> us". The user sets the label and the start time on entry.
#pragma once

#include <cstdint>

namespace dqf {

// Monotonic clock in nanoseconds.
int64_t monotonic_ns();

struct ScopedTimer {
    int64_t start_ns = monotonic_ns();
    int64_t end_ns = 0;
    const char *label = "";  // not owned

    ScopedTimer() = default;
    explicit ScopedTimer(const char *l) : label(l) {}
    ScopedTimer(const ScopedTimer &) = delete;
    ScopedTimer &operator=(const ScopedTimer &) = delete;
    ~ScopedTimer();
};

}  // namespace dqf
