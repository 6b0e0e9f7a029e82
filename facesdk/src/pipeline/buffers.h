// Bounded blocking queues that join the pipeline's submission calls, stage
// threads and result calls: Buffer (ring of owned records), StaticBuffer
// (ring of values), DoubleEndBuffer (deque) and QueryBuffer (two core queues).
#pragma once

#include "pipeline/buffer_sync.h"
#include "hi_comm_svp.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

// How long a polling consumer waits once for an element.
constexpr long kBufferPollNs = 100 * 1000;
constexpr auto kDoubleEndPoll = std::chrono::microseconds(300);

// The ring shared by Buffer and StaticBuffer: N slots allocated once, one
// mutex, a not-empty condition on the monotonic clock for the timed poll and
// a not-full condition for blocked producers. Once run out, producers
// discard and consumers still drain what is held. The empty paths return a
// value-initialised Slot (null, or a zero-filled value).
template <typename Slot, size_t N, bool kCopyOut>
class BoundedRing {
    static_assert(N > 0, "a buffer holds at least one element");

public:
    BoundedRing() = default;
    BoundedRing(const BoundedRing &) = delete;
    BoundedRing &operator=(const BoundedRing &) = delete;

    // Appends, waiting while the ring is full; on a run-out ring the element
    // is destroyed instead.
    void producer(Slot element) {
        dqf::BufferLock lock(sync_);
        for (;;) {
            if (runout_.load(std::memory_order_relaxed))
                return;
            if (count_.load(std::memory_order_relaxed) < static_cast<int32_t>(capacity_))
                break;
            sync_.wait_not_full();
        }
        slots_[write_] = std::move(element);
        write_ = (write_ + 1) % static_cast<int32_t>(capacity_);
        count_.fetch_add(1, std::memory_order_relaxed);
        sync_.signal_not_empty();
    }

    // The oldest element, waiting while empty; empty value once run out and empty.
    Slot consumer() {
        dqf::BufferLock lock(sync_);
        while (count_.load(std::memory_order_relaxed) <= 0) {
            if (runout_.load(std::memory_order_relaxed))
                return Slot{};
            sync_.wait_not_empty();
        }
        return take();
    }

    // Snapshots without the mutex; they may be stale when acted on.
    int32_t size() const { return count_.load(std::memory_order_relaxed); }
    bool is_empty() const { return size() == 0; }
    bool is_full() const { return size() == static_cast<int32_t>(capacity_); }

    void set_runout() { runout_.store(true); }
    // Wakes every waiter so that each sees the run-out flag.
    void invoke_all() {
        dqf::BufferLock lock(sync_);
        sync_.broadcast_all();
    }

    // Slot indices, for tests of the ring's wrap-around.
    int32_t write_index() {
        dqf::BufferLock lock(sync_);
        return write_;
    }
    int32_t read_index() {
        dqf::BufferLock lock(sync_);
        return read_;
    }

protected:
    // The oldest element if one is held; otherwise the empty value at once
    // (wait false or run out) or after one wait of at most 100 microseconds.
    Slot poll(bool wait) {
        dqf::BufferLock lock(sync_);
        if (count_.load(std::memory_order_relaxed) > 0)
            return take();
        if (runout_.load(std::memory_order_relaxed) || !wait)
            return Slot{};
        sync_.wait_not_empty_for(kBufferPollNs);
        if (count_.load(std::memory_order_relaxed) > 0)
            return take();
        return Slot{};
    }

private:
    Slot take() {
        Slot element;
        if constexpr (kCopyOut)
            element = slots_[read_];  // the slot keeps its value until refilled
        else
            element = std::move(slots_[read_]);
        read_ = (read_ + 1) % static_cast<int32_t>(capacity_);
        count_.fetch_sub(1, std::memory_order_relaxed);
        sync_.signal_not_full();
        return element;
    }

    std::array<Slot, N> slots_{};
    std::atomic<int32_t> count_{0};
    int32_t write_ = 0;
    int32_t read_ = 0;
    std::atomic<bool> runout_{false};
    const uint64_t capacity_ = N;
    dqf::BufferSync sync_;
};

// Bounded FIFO ring of owned records. A full buffer blocks its producers; a
// run-out buffer discards new records and hands out what it still holds.
template <typename T, size_t N>
class Buffer : public BoundedRing<std::unique_ptr<T>, N, false> {
public:
    std::unique_ptr<T> consumer_nonblock(bool wait) { return this->poll(wait); }
    Buffer *get_buffer() { return this; }
};

// The same ring over values: records are moved in and handed out as copies
// (a slot keeps its value until it is filled again); the empty paths return
// a value-initialised (zero-filled) T.
template <typename T, size_t N>
class StaticBuffer : public BoundedRing<T, N, true> {
public:
    // As Buffer::consumer_nonblock(true).
    T consumer_nonblock() { return this->poll(true); }
};

// Bounded double-ended queue of owned records. Once run out it hands out
// nothing (held records are destroyed with the buffer) and discards new ones.
template <typename T, size_t N>
class DoubleEndBuffer {
public:
    DoubleEndBuffer() = default;
    DoubleEndBuffer(const DoubleEndBuffer &) = delete;
    DoubleEndBuffer &operator=(const DoubleEndBuffer &) = delete;

    void produce_front(std::unique_ptr<T> element) { produce(std::move(element), true); }
    void produce_back(std::unique_ptr<T> element) { produce(std::move(element), false); }
    std::unique_ptr<T> consume_front() { return consume(true); }
    std::unique_ptr<T> consume_back() { return consume(false); }
    std::unique_ptr<T> consume_front_nonblock() { return consume_nonblock(true); }
    std::unique_ptr<T> consume_back_nonblock() { return consume_nonblock(false); }

    int32_t size() const { return count_.load(std::memory_order_relaxed); }
    bool is_empty() const { return size() == 0; }
    bool is_full() const { return static_cast<uint64_t>(size()) >= capacity_; }
    DoubleEndBuffer *get_buffer() { return this; }

    void set_runout() { runout_.store(true); }
    void invoke_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        not_empty_.notify_all();
        not_full_.notify_all();
    }

private:
    void produce(std::unique_ptr<T> element, bool front) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (runout_)
            return;
        while (items_.size() >= capacity_) {
            not_full_.wait(lock);
            if (runout_)
                return;
        }
        if (front)
            items_.push_front(std::move(element));
        else
            items_.push_back(std::move(element));
        count_.store(static_cast<int32_t>(items_.size()), std::memory_order_relaxed);
        not_empty_.notify_all();
    }

    std::unique_ptr<T> remove(bool front) {
        std::unique_ptr<T> element;
        if (front) {
            element = std::move(items_.front());
            items_.pop_front();
        } else {
            element = std::move(items_.back());
            items_.pop_back();
        }
        count_.store(static_cast<int32_t>(items_.size()), std::memory_order_relaxed);
        not_full_.notify_all();
        return element;
    }

    std::unique_ptr<T> consume(bool front) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (runout_)
            return nullptr;
        while (items_.empty()) {
            not_empty_.wait(lock);
            if (runout_)
                return nullptr;
        }
        return remove(front);
    }

    std::unique_ptr<T> consume_nonblock(bool front) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (runout_)
            return nullptr;
        if (items_.empty())
            not_empty_.wait_for(lock, kDoubleEndPoll);
        if (runout_ || items_.empty())
            return nullptr;
        return remove(front);
    }

    std::deque<std::unique_ptr<T>> items_;
    const uint64_t capacity_ = N;
    std::atomic<bool> runout_{false};
    std::atomic<int32_t> count_{0};
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
};

// A unit of NNIE work that can run on either core. No pipeline stage makes
// these; the queues below are kept for callers that do.
class BaseTask {
public:
    virtual ~BaseTask() = default;
    // Picks a core, given whether core 0 carries less expected time.
    virtual void choose_core(bool core0_lighter) = 0;
    virtual float expected_time() = 0;
    // Bit 0: core 0, bit 1: core 1.
    virtual uint64_t core_mask() = 0;
    virtual void reconfigure() = 0;
};

// Two task queues, one per NNIE core, with the pending count and expected
// run time accounted to each core.
class QueryBuffer {
public:
    // Accounts the task to the core(s) it picks and queues it (waits while
    // that core's queue is full, holding the account mutex).
    void producer_(std::unique_ptr<BaseTask> task);
    std::unique_ptr<BaseTask> consumer_nonblock(uint64_t core);
    // Takes one finished task of core and its time off the account; mask must
    // be 1 << core (anything else stops the process).
    void recal_time(uint64_t core, float time, uint64_t mask);

    int64_t pending(int core);
    float expected_time(int core);
    DoubleEndBuffer<BaseTask, 16> &queue(int core) { return queues_[core]; }

private:
    DoubleEndBuffer<BaseTask, 16> queues_[2];
    int64_t pending_[2] = {0, 0};
    float expected_time_[2] = {0.0f, 0.0f};
    std::mutex mutex_;
};

// Element of the dispatch buffer: what a submission passes on to the task
// records of its frame or picture.
struct ThreadPool_Inactive_Task {
    hiSVP_IMAGE_S image;
    hiSVP_IMAGE_S second_image;
    uint64_t channel;
    uint64_t frame_id;
    uint64_t spare;
    bool is_picture;
};
