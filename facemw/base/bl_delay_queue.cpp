// Delay queue: delta lists of timed entries (each holds the time after its
// predecessor), synchronised against the wall clock on every access, and the
// sixteen static queues behind the bl_delay_queue_* interface.
#include "bl_delay_queue.h"

#include <sys/time.h>

namespace baselayer {

namespace {
constexpr int64_t kMicrosPerSecond = 1000000;
}

bool Timeval::operator>=(const Timeval &other) const
{
    return sec_ > other.sec_ || (sec_ == other.sec_ && usec_ >= other.usec_);
}

Timeval &Timeval::operator+=(const Timeval &delay)
{
    sec_ += delay.sec_;
    usec_ += delay.usec_;
    if (usec_ >= kMicrosPerSecond) {
        usec_ -= kMicrosPerSecond;
        sec_++;
    }
    return *this;
}

Timeval &Timeval::operator-=(const Timeval &delay)
{
    sec_ -= delay.sec_;
    usec_ -= delay.usec_;
    if (usec_ < 0) {
        usec_ += kMicrosPerSecond;
        sec_--;
    }
    if (sec_ < 0) {
        sec_ = 0;
        usec_ = 0;
    }
    return *this;
}

DelayInterval operator-(const Timeval &later, const Timeval &earlier)
{
    int64_t sec = later.seconds() - earlier.seconds();
    int64_t usec = later.useconds() - earlier.useconds();
    if (usec < 0) {
        usec += kMicrosPerSecond;
        sec--;
    }
    if (sec < 0)
        return DelayInterval(0, 0);
    return DelayInterval(sec, usec);
}

DelayInterval operator*(short count, const DelayInterval &delay)
{
    int64_t usec = count * delay.useconds();
    int64_t carry = usec / kMicrosPerSecond;
    return DelayInterval(count * delay.seconds() + carry, usec - carry * kMicrosPerSecond);
}

// Constants and queues share this file, so they are built in this order.
const DelayInterval DELAY_ZERO(0, 0);
const DelayInterval DELAY_SECOND(1, 0);
const DelayInterval DELAY_MINUTE = 60 * DELAY_SECOND;
const DelayInterval DELAY_HOUR = 60 * DELAY_MINUTE;
const DelayInterval DELAY_DAY = 24 * DELAY_HOUR;
const DelayInterval THE_END_OF_TIME(2147483647, 0);

namespace {
// The sentinel's delay, larger than any delay that can be added.
const DelayInterval kEternity(2147483647, 999999);
} // namespace

Timeval TimeNow()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return Timeval(static_cast<uint32_t>(tv.tv_sec), tv.tv_usec);
}

std::atomic<int64_t> DelayQueueEntry::tokenCounter{0};

DelayQueueEntry::DelayQueueEntry(DelayInterval delay)
    : next_(this), prev_(this), delta_(delay), token_(++tokenCounter)
{
}

DelayQueueEntry::~DelayQueueEntry() = default;

void DelayQueueEntry::handleTimeout() { delete this; }

void AlarmHandler::handleTimeout()
{
    if (fn_ != nullptr)
        fn_(arg_);
    DelayQueueEntry::handleTimeout();
}

DelayQueue::DelayQueue() : DelayQueueEntry(kEternity), lastSync_(TimeNow()) {}

DelayQueue::~DelayQueue() { removeAll(); }

void DelayQueue::synchronizeLocked()
{
    Timeval now = TimeNow();
    if (now < lastSync_) {
        // The clock was set back: restart the measurement only.
        lastSync_ = now;
        return;
    }
    DelayInterval elapsed = now - lastSync_;
    lastSync_ = now;
    DelayQueueEntry *entry = head();
    while (entry != this && elapsed >= entry->delta_) {
        elapsed -= entry->delta_;
        entry->delta_ = DELAY_ZERO;
        entry = entry->next_;
    }
    if (entry != this)
        entry->delta_ -= elapsed;
}

void DelayQueue::synchronize()
{
    std::lock_guard<std::mutex> lock(mutex_);
    synchronizeLocked();
}

void DelayQueue::insertLocked(DelayQueueEntry *entry)
{
    DelayQueueEntry *cur = head();
    while (cur != this && entry->delta_ >= cur->delta_) {
        entry->delta_ -= cur->delta_;
        cur = cur->next_;
    }
    if (cur != this)
        cur->delta_ -= entry->delta_;
    entry->next_ = cur;
    entry->prev_ = cur->prev_;
    cur->prev_->next_ = entry;
    cur->prev_ = entry;
    count_++;
}

void DelayQueue::addEntry(DelayQueueEntry *entry)
{
    if (entry == nullptr)
        return;
    synchronize();
    std::lock_guard<std::mutex> lock(mutex_);
    insertLocked(entry);
}

void DelayQueue::unlinkLocked(DelayQueueEntry *entry)
{
    if (entry == nullptr || entry == this || entry->next_ == entry)
        return;
    if (entry->next_ != this)
        entry->next_->delta_ += entry->delta_;
    entry->prev_->next_ = entry->next_;
    entry->next_->prev_ = entry->prev_;
    entry->next_ = entry->prev_ = entry;
    count_--;
}

void DelayQueue::removeEntry(DelayQueueEntry *entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unlinkLocked(entry);
}

DelayQueueEntry *DelayQueue::findLocked(int64_t token)
{
    for (DelayQueueEntry *e = head(); e != this; e = e->next_)
        if (e->token_ == token)
            return e;
    return nullptr;
}

DelayQueueEntry *DelayQueue::findEntryByToken(int64_t token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return findLocked(token);
}

DelayQueueEntry *DelayQueue::removeEntry(int64_t token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    DelayQueueEntry *entry = findLocked(token);
    unlinkLocked(entry);
    return entry;
}

void DelayQueue::updateEntry(DelayQueueEntry *entry, DelayInterval newDelay)
{
    if (entry == nullptr)
        return;
    removeEntry(entry);
    entry->delta_ = newDelay;
    addEntry(entry);
}

void DelayQueue::updateEntry(int64_t token, DelayInterval newDelay)
{
    DelayQueueEntry *entry = removeEntry(token);
    if (entry == nullptr)
        return;
    entry->delta_ = newDelay;
    addEntry(entry);
}

DelayInterval DelayQueue::timeToNextAlarm()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (head()->delta_ == DELAY_ZERO)
        return DELAY_ZERO;
    synchronizeLocked();
    return head()->delta_;
}

void DelayQueue::handleAlarm()
{
    DelayQueueEntry *due = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (head()->delta_ != DELAY_ZERO)
            synchronizeLocked();
        if (head() != this && head()->delta_ == DELAY_ZERO) {
            due = head();
            unlinkLocked(due);
        }
    }
    // Outside the lock, so the callback may add or remove tasks.
    if (due != nullptr)
        due->handleTimeout();
}

int32_t DelayQueue::getEntryCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

void DelayQueue::removeAll()
{
    for (;;) {
        DelayQueueEntry *entry;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entry = head();
            if (entry == this)
                return;
            unlinkLocked(entry);
        }
        delete entry;
    }
}

namespace {
DelayQueue g_queues[BL_DELAY_QUEUE_COUNT];

DelayQueue *queue_at(int32_t index)
{
    return index >= 0 && index < BL_DELAY_QUEUE_COUNT ? &g_queues[index] : nullptr;
}
} // namespace

} // namespace baselayer

using baselayer::DelayInterval;

extern "C" int64_t bl_delay_queue_task_add(int32_t index, int64_t usec, bl_delay_task_fn fn, void *arg)
{
    baselayer::DelayQueue *queue = baselayer::queue_at(index);
    if (queue == nullptr || fn == nullptr)
        return -1;
    if (usec < 0)
        usec = 0;
    auto *task = new baselayer::AlarmHandler(fn, arg, DelayInterval(usec / 1000000, usec % 1000000));
    int64_t token = task->token();
    queue->addEntry(task);
    return token;
}

extern "C" void bl_delay_queue_task_del(int32_t index, int64_t token)
{
    baselayer::DelayQueue *queue = baselayer::queue_at(index);
    if (queue != nullptr)
        delete queue->removeEntry(token);
}

extern "C" void bl_delay_queue_all_task_del(int32_t index)
{
    baselayer::DelayQueue *queue = baselayer::queue_at(index);
    if (queue != nullptr)
        queue->removeAll();
}

extern "C" void bl_delay_queue_task_run(int32_t index)
{
    baselayer::DelayQueue *queue = baselayer::queue_at(index);
    if (queue != nullptr)
        queue->handleAlarm();
}

extern "C" void bl_delay_queue_next_task_time(int32_t index, bl_delay_timeval *out)
{
    baselayer::DelayQueue *queue = baselayer::queue_at(index);
    if (queue == nullptr || out == nullptr)
        return;
    DelayInterval next = queue->timeToNextAlarm();
    out->seconds = next.seconds();
    out->useconds = next.useconds();
}

extern "C" int32_t bl_delay_queue_task_count(int32_t index)
{
    baselayer::DelayQueue *queue = baselayer::queue_at(index);
    return queue ? queue->getEntryCount() : -1;
}
