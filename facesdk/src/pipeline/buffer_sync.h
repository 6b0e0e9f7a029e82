// Mutex and the two conditions of a bounded buffer: not-empty runs its timed
// waits on the monotonic clock, so a clock change cannot stretch a poll.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace dqf {

// now + ns with the nanoseconds carried into the seconds.
timespec add_nanoseconds(timespec now, long ns);

class BufferSync {
public:
    BufferSync();
    ~BufferSync();
    BufferSync(const BufferSync &) = delete;
    BufferSync &operator=(const BufferSync &) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

    void wait_not_empty() { pthread_cond_wait(&not_empty_, &mutex_); }
    void wait_not_full() { pthread_cond_wait(&not_full_, &mutex_); }
    // One wait of at most ns on the monotonic clock; a time-out, a spurious
    // wake-up or an error all end it.
    void wait_not_empty_for(long ns);

    void signal_not_empty() { pthread_cond_signal(&not_empty_); }
    void signal_not_full() { pthread_cond_signal(&not_full_); }
    void broadcast_all() {
        pthread_cond_broadcast(&not_empty_);
        pthread_cond_broadcast(&not_full_);
    }

private:
    pthread_mutex_t mutex_;
    pthread_cond_t not_empty_;
    pthread_cond_t not_full_;
};

// Holds a BufferSync's mutex for a scope.
class BufferLock {
public:
    explicit BufferLock(BufferSync &sync) : sync_(sync) { sync_.lock(); }
    ~BufferLock() { sync_.unlock(); }
    BufferLock(const BufferLock &) = delete;
    BufferLock &operator=(const BufferLock &) = delete;

private:
    BufferSync &sync_;
};

}  // namespace dqf
