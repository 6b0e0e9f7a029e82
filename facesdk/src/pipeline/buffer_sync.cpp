// Monotonic-clock condition set-up and deadline arithmetic of the buffers.
#include "pipeline/buffer_sync.h"

namespace dqf {

// Provides the clock handling behind a bounded buffer's waits. A timed wait reads the monotonic
// clock, adds the interval to get an absolute deadline and waits on a condition that was set up
// for that same clock. The mutex has to be held by the caller around every wait, because waiting
// releases it and takes it again before returning.
timespec add_nanoseconds(timespec now, long ns) {
    constexpr long kBillion = 1000000000L;
    now.tv_sec += ns / kBillion;
    // For a normalised now and a non-negative ns both parts are below one billion, so a single
    // carry is enough: 900000000 + 250000000 ns becomes one more second and 150000000 ns.
    now.tv_nsec += ns % kBillion;
    if (now.tv_nsec >= kBillion) {
        now.tv_sec += 1;
        now.tv_nsec -= kBillion;
    }
    return now;
}

BufferSync::BufferSync() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Condition variables use the realtime clock by default. This must match the clock read in
    // wait_not_empty_for, or the deadline would be measured against a different time base.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&not_empty_, &attr);
    // The attribute object is needed just while the condition is initialised; destroying it does
    // not affect the condition.
    pthread_condattr_destroy(&attr);
    // Default attributes are enough here, as waits on this condition have no deadline.
    pthread_cond_init(&not_full_, nullptr);
}

// No thread may still be waiting on the conditions or holding the mutex at this point, since POSIX
// leaves destroying them in use undefined.
BufferSync::~BufferSync() {
    pthread_cond_destroy(&not_full_);
    pthread_cond_destroy(&not_empty_);
    pthread_mutex_destroy(&mutex_);
}

void BufferSync::wait_not_empty_for(long ns) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec deadline = add_nanoseconds(now, ns);
    // The result is dropped, so the caller has to check its own state again while still holding
    // the mutex, as the ring's poll does with its count.
    pthread_cond_timedwait(&not_empty_, &mutex_, &deadline);
}

}  // namespace dqf
