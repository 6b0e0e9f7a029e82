/* Delay queue: sixteen process-wide delta lists of timed callbacks, polled by
 * the host (bl_delay_queue_task_run after sleeping for
 * bl_delay_queue_next_task_time). The C interface addresses them by index
 * 0-15; the classes behind it are in namespace baselayer. */
#ifndef FACEMW_BL_DELAY_QUEUE_H
#define FACEMW_BL_DELAY_QUEUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BL_DELAY_QUEUE_COUNT 16

/* Layout of baselayer::Timeval: seconds and microseconds (0-999999). */
typedef struct bl_delay_timeval {
    int64_t seconds;
    int64_t useconds;
} bl_delay_timeval;

typedef void (*bl_delay_task_fn)(void *arg);

/* Adds fn(arg) due usec microseconds from now (negative counts as 0) and
 * returns its token (> 0), or -1 for an index outside 0-15 or a null fn.
 * The queue owns the task until it has run or is deleted. */
int64_t bl_delay_queue_task_add(int32_t index, int64_t usec, bl_delay_task_fn fn, void *arg);
void bl_delay_queue_task_del(int32_t index, int64_t token);
void bl_delay_queue_all_task_del(int32_t index);
/* Runs at most one due task, in the calling thread. */
void bl_delay_queue_task_run(int32_t index);
/* Time until the next task; 2147483647 s 999999 us for an empty queue. */
void bl_delay_queue_next_task_time(int32_t index, bl_delay_timeval *out);
/* Pending tasks, or -1 for an index outside 0-15. */
int32_t bl_delay_queue_task_count(int32_t index);

#ifdef __cplusplus
}

#include <atomic>
#include <mutex>

namespace baselayer {

class Timeval {
public:
    Timeval(int64_t seconds = 0, int64_t useconds = 0) : sec_(seconds), usec_(useconds) {}
    int64_t seconds() const { return sec_; }
    int64_t useconds() const { return usec_; }
    bool operator>=(const Timeval &other) const;
    bool operator==(const Timeval &other) const { return sec_ == other.sec_ && usec_ == other.usec_; }
    bool operator!=(const Timeval &other) const { return !(*this == other); }
    bool operator<(const Timeval &other) const { return !(*this >= other); }
    Timeval &operator+=(const Timeval &delay);
    Timeval &operator-=(const Timeval &delay); /* never below zero */

private:
    int64_t sec_;
    int64_t usec_;
};

using DelayInterval = Timeval;

DelayInterval operator-(const Timeval &later, const Timeval &earlier); /* DELAY_ZERO when negative */
DelayInterval operator*(short count, const DelayInterval &delay);

extern const DelayInterval DELAY_ZERO;
extern const DelayInterval DELAY_SECOND;
extern const DelayInterval DELAY_MINUTE;
extern const DelayInterval DELAY_HOUR;
extern const DelayInterval DELAY_DAY;
extern const DelayInterval THE_END_OF_TIME;

/* The wall-clock time of day, seconds as an unsigned 32-bit value. */
Timeval TimeNow();

class DelayQueueEntry {
public:
    virtual ~DelayQueueEntry();
    int64_t token() const { return token_; }

protected:
    friend class DelayQueue;
    explicit DelayQueueEntry(DelayInterval delay);
    /* Called once the entry is due and unlinked; deletes the entry by default. */
    virtual void handleTimeout();

private:
    DelayQueueEntry *next_;
    DelayQueueEntry *prev_;
    DelayInterval delta_; /* time after the previous entry */
    int64_t token_;
    static std::atomic<int64_t> tokenCounter;
};

class AlarmHandler : public DelayQueueEntry {
public:
    AlarmHandler(bl_delay_task_fn fn, void *arg, DelayInterval delay)
        : DelayQueueEntry(delay), fn_(fn), arg_(arg) {}

protected:
    void handleTimeout() override; /* fn(arg), then delete this */

private:
    bl_delay_task_fn fn_;
    void *arg_;
};

/* The queue is the sentinel of its own circular list. */
class DelayQueue : public DelayQueueEntry {
public:
    DelayQueue();
    ~DelayQueue() override; /* deletes the remaining entries */

    void addEntry(DelayQueueEntry *entry);
    void updateEntry(DelayQueueEntry *entry, DelayInterval newDelay);
    void updateEntry(int64_t token, DelayInterval newDelay);
    void removeEntry(DelayQueueEntry *entry);
    DelayQueueEntry *removeEntry(int64_t token); /* the caller deletes it */
    DelayQueueEntry *findEntryByToken(int64_t token);
    DelayInterval timeToNextAlarm();
    void handleAlarm();
    int32_t getEntryCount();
    void removeAll();
    void synchronize();

private:
    void synchronizeLocked();
    void insertLocked(DelayQueueEntry *entry);
    void unlinkLocked(DelayQueueEntry *entry);
    DelayQueueEntry *findLocked(int64_t token);
    DelayQueueEntry *head() const { return next_; }

    Timeval lastSync_;
    int32_t count_ = 0;
    std::mutex mutex_;
};

} // namespace baselayer

#endif

#endif
