// Bounded blocking buffers: ring order and wrap-around, blocking when full,
// timed polls that sleep rather than spin, run-out draining, and many
// producers and consumers handing over a million records exactly once.
#include "pipeline/buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <time.h>
#include <vector>

namespace {

// CPU time charged to the calling thread alone. Time asleep in a wait hardly adds to it, so
// setting it against monotonic_seconds() tells sleeping from spinning.
double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Waits (bounded) until a flag set by another thread becomes true.
bool eventually(const std::atomic<bool> &flag) {
    // Up to 5000 sleeps of 1 ms, so a flag that never comes up costs about five seconds, not a
    // hung test.
    for (int i = 0; i < 5000 && !flag; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is read once more, so one set during the last sleep still counts.
    return flag;
}

TEST(Deadline, NanosecondsCarryIntoSeconds) {
    struct Case {
        timespec now;
        long ns;
        timespec expected;
    };
    // The nanosecond part must end below one second. 999950000 + 100000 = 1000050000 gives one
    // second and 50000 ns; a sum of exactly one second carries too. The last case needs several
    // carries at once: 500000000 + 2500000000 is 3 s, so 7 becomes 10.
    const Case cases[] = {
        {{5, 999950000}, 100000, {6, 50000}},
        {{5, 0}, 100000, {5, 100000}},
        {{5, 999900000}, 100000, {6, 0}},
        {{0, 999999999}, 1, {1, 0}},
        {{7, 500000000}, 2500000000L, {10, 0}},
    };
    for (const Case &c : cases) {
        const timespec got = dqf::add_nanoseconds(c.now, c.ns);
        EXPECT_EQ(got.tv_sec, c.expected.tv_sec);
        EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec);
    }
}

TEST(Buffer, RingOrderAndWrapAround) {
    Buffer<int, 8> b;
    // Each record is taken before the next is produced, so the blocking consumer() never has to
    // wait. Three rounds of eight send both indexes round the ring three times.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 8; ++i) {
            b.producer(std::make_unique<int>(i));
            auto e = b.consumer();
            ASSERT_TRUE(e);
            EXPECT_EQ(*e, i);
        }
    // 24 records through 8 slots: 24 mod 8 = 0 for both indexes.
    EXPECT_EQ(b.write_index(), 0);
    EXPECT_EQ(b.read_index(), 0);
    EXPECT_EQ(b.size(), 0);
    EXPECT_TRUE(b.is_empty());
    // All eight slots can be used. When full, the write index has come round to the read index
    // again, just as when empty, so the two indexes alone can't tell the states apart.
    for (int i = 0; i < 8; ++i)
        b.producer(std::make_unique<int>(i));
    EXPECT_TRUE(b.is_full());
    EXPECT_EQ(b.get_buffer(), &b);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(*b.consumer_nonblock(false), i);
    EXPECT_EQ(b.consumer_nonblock(false), nullptr);
}

TEST(Buffer, FullBufferBlocksItsProducerUntilOneIsTaken) {
    Buffer<int, 8> b;
    for (int i = 1; i <= 8; ++i)
        b.producer(std::make_unique<int>(i));
    // started shows that the thread is running. Without it, a false done could just mean that the
    // thread had not been scheduled yet.
    std::atomic<bool> started{false}, done{false};
    std::thread producer([&] {
        started = true;
        b.producer(std::make_unique<int>(9));
        done = true;
    });
    ASSERT_TRUE(eventually(started));
    // Gives the producer time to enter the blocking call. A slow machine can't make the next check
    // fail, as done stays false until a slot is freed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done) << "a ninth record must wait for a free slot";
    EXPECT_EQ(*b.consumer(), 1);
    EXPECT_TRUE(eventually(done));
    producer.join();
    // Read after the join, so no write is under way. Nine writes into eight slots leave the index
    // at 9 mod 8 = 1.
    EXPECT_EQ(b.write_index(), 1);  // the slot the first record left
    for (int i = 2; i <= 9; ++i)
        EXPECT_EQ(*b.consumer(), i);
}

TEST(Buffer, BlockingConsumerWakesOnProduce) {
    Buffer<int, 4> b;
    std::thread consumer([&] { EXPECT_EQ(*b.consumer(), 42); });
    // Lets the consumer reach its wait first, so that produce has to wake it. If the record
    // arrives first, the consumer takes it at once and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b.producer(std::make_unique<int>(42));
    consumer.join();
}

TEST(Buffer, TimedMissSleepsForAboutItsTimeout) {
    Buffer<int, 4> b;
    constexpr int kPolls = 1000;
    const double wall0 = monotonic_seconds(), cpu0 = thread_cpu_seconds();
    for (int i = 0; i < kPolls; ++i)
        ASSERT_EQ(b.consumer_nonblock(true), nullptr);
    // 1000 misses of 100 us make about 0.1 s. The test asks for at least 0.08 s of wall time, with
    // less than half of the measured wall time spent on the CPU.
    const double wall = monotonic_seconds() - wall0, cpu = thread_cpu_seconds() - cpu0;
    // Each miss waits up to 100 us; early wake-ups are allowed but rare.
    EXPECT_GE(wall, kPolls * 100e-6 * 0.8);
    EXPECT_LT(cpu, wall * 0.5) << "polls must sleep, not spin (cpu " << cpu << " s of " << wall << " s)";

    const double t0 = monotonic_seconds();
    for (int i = 0; i < kPolls; ++i)
        ASSERT_EQ(b.consumer_nonblock(false), nullptr);
    // The same 1000 misses without waiting must take less than 0.05 s in total.
    EXPECT_LT(monotonic_seconds() - t0, kPolls * 100e-6 * 0.5) << "wait=false must not wait";
}

TEST(Buffer, TimedPollReturnsARecordProducedDuringTheWait) {
    Buffer<int, 4> b;
    std::atomic<bool> got{false};
    std::thread consumer([&] {
        // A poll may time out before the record is produced, so the consumer tries again until it
        // has one. Only one record is ever made, so got must end the loop.
        while (!got)
            if (auto e = b.consumer_nonblock(true)) {
                EXPECT_EQ(*e, 5);
                got = true;
            }
    });
    b.producer(std::make_unique<int>(5));
    consumer.join();
}

// Counts its live instances in a counter owned by the test, which must outlive them. Instances are
// handed round by unique_ptr: an implicit copy would count down on destruction without having
// counted up.
struct Counted {
    explicit Counted(std::atomic<int> &live) : live(live) { ++live; }
    ~Counted() { --live; }
    std::atomic<int> &live;
};

TEST(Buffer, RunOutDrainsThenReportsEmptyAndDiscards) {
    std::atomic<int> live{0};
    {
        Buffer<Counted, 8> b;
        for (int i = 0; i < 3; ++i)
            b.producer(std::make_unique<Counted>(live));
        // The flag is set before invoke_all() wakes the waiters, so that a woken thread finds it
        // and does not go back to sleep.
        b.set_runout();
        b.invoke_all();
        b.producer(std::make_unique<Counted>(live));
        EXPECT_EQ(live, 3) << "a record produced after run-out is destroyed";
        EXPECT_EQ(b.size(), 3);
        // Two blocking takes and one timed poll drain the three records. Each returned pointer is
        // a temporary that dies with its statement, which brings live down to 0.
        for (int i = 0; i < 2; ++i)
            EXPECT_NE(b.consumer(), nullptr);
        EXPECT_NE(b.consumer_nonblock(true), nullptr);
        // On an open buffer this call would block for ever; after run-out an empty buffer gives
        // null at once.
        EXPECT_EQ(b.consumer(), nullptr);
        EXPECT_EQ(b.consumer_nonblock(true), nullptr);
        // The buffer has free slots here, so it is the run-out flag and not lack of room that
        // discards these two.
        b.producer(std::make_unique<Counted>(live));
        b.producer(std::make_unique<Counted>(live));
        EXPECT_EQ(live, 0);
    }
    {
        // This buffer is neither run out nor drained, so its destructor alone has to free the two
        // records.
        Buffer<Counted, 8> b;
        b.producer(std::make_unique<Counted>(live));
        b.producer(std::make_unique<Counted>(live));
    }
    EXPECT_EQ(live, 0) << "destroying a buffer destroys what it holds";
}

TEST(Buffer, RunOutReleasesEveryBlockedThread) {
    // One buffer is filled to its capacity of two and the other left empty, so that producers
    // block on the first and consumers on the second.
    Buffer<int, 2> full, empty;
    full.producer(std::make_unique<int>(1));
    full.producer(std::make_unique<int>(2));
    std::vector<std::thread> threads;
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            full.producer(std::make_unique<int>(3));
            ++finished;
        });
        threads.emplace_back([&] {
            EXPECT_EQ(empty.consumer(), nullptr);
            ++finished;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished, 0);
    full.set_runout();
    full.invoke_all();
    empty.set_runout();
    empty.invoke_all();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(finished, 6);
    // The three released producers stored nothing: the two records from the start are still there.
    EXPECT_EQ(full.size(), 2);
}

struct Record {
    uint32_t producer;
    uint32_t sequence;
};

TEST(Buffer, ManyProducersAndConsumersDeliverEachRecordOnceInOrder) {
    constexpr int kProducers = 8, kConsumers = 6;
    // Eight producers times 125000 records, through only 256 slots, so either side can run into a
    // full or an empty ring.
    constexpr uint32_t kPerProducer = 125000;  // one million in all
    constexpr size_t kCapacity = 256;
    Buffer<Record, kCapacity> b;
    // Each consumer appends only to its own list, so the lists need no lock. They are read after
    // the consumers have been joined.
    std::vector<std::vector<Record>> taken(kConsumers);
    // The test's own note of the run-out, which lets a consumer tell a final null poll from a
    // timeout.
    std::atomic<bool> run_out{false};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
        consumers.emplace_back([&, c] {
            auto &mine = taken[c];
            int32_t largest = 0;
            for (;;) {
                // Alternate the blocking take with the timed poll.
                const bool poll = mine.size() % 2 != 0;
                std::unique_ptr<Record> r = poll ? b.consumer_nonblock(true) : b.consumer();
                // Sampled while other threads are at work, to catch a size that ever passes the
                // capacity.
                largest = std::max(largest, b.size());
                if (r) {
                    mine.push_back(*r);
                    continue;
                }
                // consumer() gives null only once run out and drained; a
                // poll may also just have timed out.
                if (!poll || (run_out && b.is_empty()))
                    break;
            }
            EXPECT_LE(largest, static_cast<int32_t>(kCapacity));
        });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (uint32_t s = 0; s < kPerProducer; ++s)
                b.producer(std::make_unique<Record>(Record{static_cast<uint32_t>(p), s}));
        });
    // Producers are joined before the run-out, because a record produced after it is discarded and
    // the total would fall short.
    for (auto &t : producers)
        t.join();
    b.set_runout();
    // By now no producer is left, so a consumer that sees run_out and then an empty buffer can
    // stop: nothing more can arrive.
    run_out = true;
    b.invoke_all();
    for (auto &t : consumers)
        t.join();

    // A count for each record instead of a flag, so that a second delivery shows as 2.
    std::vector<std::vector<uint8_t>> delivered(kProducers, std::vector<uint8_t>(kPerProducer, 0));
    size_t total = 0;
    for (const auto &mine : taken) {
        // Starts at -1 so that sequence 0 passes as larger; signed 64-bit values keep the
        // comparison from wrapping. Order is checked within one consumer's list, as the lists of
        // different consumers have no common order.
        std::vector<int64_t> last(kProducers, -1);
        for (const Record &r : mine) {
            // These asserts stop the test before a corrupt record could index outside last and
            // delivered.
            ASSERT_LT(r.producer, static_cast<uint32_t>(kProducers));
            ASSERT_LT(r.sequence, kPerProducer);
            EXPECT_GT(static_cast<int64_t>(r.sequence), last[r.producer]) << "FIFO per producer";
            last[r.producer] = r.sequence;
            ++delivered[r.producer][r.sequence];
        }
        total += mine.size();
    }
    EXPECT_EQ(total, static_cast<size_t>(kProducers) * kPerProducer);
    // The total alone would miss one lost record made up for by one delivered twice; the counts
    // show both.
    for (const auto &per : delivered)
        EXPECT_TRUE(std::all_of(per.begin(), per.end(), [](uint8_t n) { return n == 1; }));
}

TEST(StaticBuffer, ValuesAndZeroFilledMisses) {
    StaticBuffer<ThreadPool_Inactive_Task, 128> b;
    ThreadPool_Inactive_Task t{};
    t.channel = 3;
    t.frame_id = 300007;
    t.is_picture = true;
    t.image.u32Width = 1920;
    b.producer(t);
    EXPECT_EQ(b.size(), 1);
    ThreadPool_Inactive_Task got = b.consumer_nonblock();
    EXPECT_EQ(got.channel, 3u);
    EXPECT_EQ(got.frame_id, 300007u);
    EXPECT_TRUE(got.is_picture);
    EXPECT_EQ(got.image.u32Width, 1920u);

    const ThreadPool_Inactive_Task zero{};
    // This buffer hands out values, so a miss can't be null and comes as an all-zero record. got
    // still holds the last record here, and the byte compare shows that nothing of it remains.
    got = b.consumer_nonblock();
    EXPECT_EQ(std::memcmp(&got, &zero, sizeof got), 0);
    b.producer(t);
    b.set_runout();
    b.invoke_all();
    EXPECT_EQ(b.consumer().frame_id, 300007u) << "run-out still drains";
    got = b.consumer();
    EXPECT_EQ(std::memcmp(&got, &zero, sizeof got), 0);
    b.producer(t);
    EXPECT_TRUE(b.is_empty());
}

TEST(StaticBuffer, FullRingBlocksAndKeepsOrder) {
    StaticBuffer<int, 4> b;
    // Values start at 1, as 0 would look the same as a miss.
    for (int i = 1; i <= 4; ++i)
        b.producer(i);
    EXPECT_TRUE(b.is_full());
    std::atomic<bool> done{false};
    std::thread producer([&] {
        b.producer(5);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    // Taking the oldest value frees the slot the producer waits for, so the join below can return.
    // Its 5 then comes out last.
    EXPECT_EQ(b.consumer(), 1);
    producer.join();
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(b.consumer(), i);
}

TEST(DoubleEndBuffer, FrontAndBackOrders) {
    DoubleEndBuffer<int, 16> d;
    d.produce_back(std::make_unique<int>(1));
    d.produce_back(std::make_unique<int>(2));
    // The queue now reads 0, 1, 2 from the front. Front, back and front again take 0, 2 and 1,
    // which leaves it empty.
    d.produce_front(std::make_unique<int>(0));
    EXPECT_EQ(d.size(), 3);
    EXPECT_EQ(*d.consume_front(), 0);  // LIFO through the front
    EXPECT_EQ(*d.consume_back(), 2);
    EXPECT_EQ(*d.consume_front_nonblock(), 1);
    EXPECT_EQ(d.consume_back_nonblock(), nullptr);
    EXPECT_EQ(d.get_buffer(), &d);
}

TEST(DoubleEndBuffer, RunOutHandsOutNothing) {
    std::atomic<int> live{0};
    {
        DoubleEndBuffer<Counted, 4> d;
        d.produce_back(std::make_unique<Counted>(live));
        d.produce_back(std::make_unique<Counted>(live));
        d.set_runout();
        d.invoke_all();
        // Unlike Buffer, this queue does not drain after run-out: both ends give null although two
        // records are held.
        EXPECT_EQ(d.consume_front(), nullptr);
        EXPECT_EQ(d.consume_back(), nullptr);
        EXPECT_EQ(d.consume_front_nonblock(), nullptr);
        d.produce_front(std::make_unique<Counted>(live));
        // The record offered after run-out is destroyed at once; the two held ones live on until
        // the queue's destructor.
        EXPECT_EQ(live, 2);
    }
    EXPECT_EQ(live, 0);
}

TEST(DoubleEndBuffer, FullQueueBlocksUntilRunOut) {
    DoubleEndBuffer<int, 2> d;
    d.produce_back(std::make_unique<int>(1));
    d.produce_back(std::make_unique<int>(2));
    EXPECT_TRUE(d.is_full());
    std::atomic<bool> done{false};
    std::thread producer([&] {
        d.produce_front(std::make_unique<int>(3));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    // Nothing is taken, so only the run-out can release the producer. Its record is dropped and
    // the size stays at 2.
    d.set_runout();
    d.invoke_all();
    producer.join();
    EXPECT_EQ(d.size(), 2);
}

// A task with a fixed time and core mask, so that the sums per core can be worked out by hand. In
// the mask, bit 0 is core 0 and bit 1 is core 1.
class FixedTask : public BaseTask {
public:
    FixedTask(float time, uint64_t mask) : time_(time), mask_(mask) {}
    void choose_core(bool core0_lighter) override { told_core0_lighter = core0_lighter; }
    float expected_time() override { return time_; }
    uint64_t core_mask() override { return mask_; }
    void reconfigure() override {}
    bool told_core0_lighter = false;

private:
    float time_;
    uint64_t mask_;
};

TEST(QueryBuffer, AccountsTasksPerCore) {
    QueryBuffer q;
    q.producer_(std::make_unique<FixedTask>(2.0f, 1));
    q.producer_(std::make_unique<FixedTask>(3.0f, 2));
    q.producer_(std::make_unique<FixedTask>(1.0f, 3));  // both cores, queued on core 1
    // The task for both cores counts on each but is queued once. Core 0 has 2 + 1 = 3 and core 1
    // has 3 + 1 = 4, with two pending on each, while the queues hold one and two tasks.
    EXPECT_EQ(q.pending(0), 2);
    EXPECT_EQ(q.pending(1), 2);
    EXPECT_FLOAT_EQ(q.expected_time(0), 3.0f);
    EXPECT_FLOAT_EQ(q.expected_time(1), 4.0f);
    EXPECT_EQ(q.queue(0).size(), 1);
    EXPECT_EQ(q.queue(1).size(), 2);
    auto task = q.consumer_nonblock(1);
    ASSERT_TRUE(task);
    EXPECT_FLOAT_EQ(task->expected_time(), 3.0f);
    EXPECT_TRUE(static_cast<FixedTask *>(task.get())->told_core0_lighter == false);
    // Reports the 3.0 task as done, with the same time and mask it was queued with. Core 1 keeps
    // the shared task: one pending and 4 - 3 = 1.
    q.recal_time(1, 3.0f, 2);
    EXPECT_EQ(q.pending(1), 1);
    EXPECT_FLOAT_EQ(q.expected_time(1), 1.0f);
    EXPECT_EQ(q.consumer_nonblock(7), nullptr);
}

TEST(QueryBufferDeath, MismatchedMaskIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QueryBuffer q;
    // Mask 1 holds only core 0, so it can't belong to a task finished on core 1.
    EXPECT_DEATH(q.recal_time(1, 1.0f, 1), "error at src/common/daxface_common:594 recal_time");
}

}  // namespace
