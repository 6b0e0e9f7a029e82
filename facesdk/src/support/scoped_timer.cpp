// Scope timer: elapsed monotonic time printed when the scope ends.
#include "support/scoped_timer.h"

#include <cstdio>
#include <ctime>

namespace dqf {

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

ScopedTimer::~ScopedTimer() {
    end_ns = monotonic_ns();
    std::printf("\033[1;31m");
    std::printf("%s: %d us\n", label ? label : "", static_cast<int>((end_ns - start_ns) / 1000));
    std::printf("\033[0m");
}

}  // namespace dqf
