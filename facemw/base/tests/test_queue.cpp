// Message queue: order of back and front sends, the try-once, timed and
// precheck forms on full and empty queues, and a many-producer,
// many-consumer run in which every message is received exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "bl_queue.h"

namespace {

bl_queue_msg msg_of(uint64_t value) { return bl_queue_msg{{value, ~value, value * 3, 0}}; }

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

class Queue : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (q_ != nullptr)
            bl_queue_qdestroy(q_);
    }
    bl_queue *make(int32_t count)
    {
        q_ = bl_queue_qcreate(count);
        EXPECT_NE(q_, BL_QUEUE_INVALID);
        return q_;
    }
    bl_queue *q_ = nullptr;
};

TEST_F(Queue, FrontSendsOvertakeQueuedMessagesAndCopiesAreWhole)
{
    bl_queue *q = make(4);
    EXPECT_EQ(bl_queue_qgetcnt(q), 0);
    bl_queue_msg a = msg_of(0xA), b = msg_of(0xB), c = msg_of(0xC);
    ASSERT_EQ(bl_queue_qsend(q, &a, 0), 0);
    EXPECT_EQ(bl_queue_qgetcnt(q), 1);
    ASSERT_EQ(bl_queue_qsendtw(q, &b, 1), 0);
    EXPECT_EQ(bl_queue_qgetcnt(q), 2);
    ASSERT_EQ(bl_queue_qsendsoon(q, &c, 0), 0);
    EXPECT_EQ(bl_queue_qgetcnt(q), 3);
    bl_queue_msg got;
    for (uint64_t expected : {0xCu, 0xAu, 0xBu}) {
        ASSERT_EQ(bl_queue_qreceive(q, &got, 1), 0);
        EXPECT_EQ(got.word[0], expected);
        EXPECT_EQ(got.word[1], ~expected);
        EXPECT_EQ(got.word[2], expected * 3);
    }
    EXPECT_EQ(bl_queue_qgetcnt(q), 0);
}

// Each row fills a one-slot queue (or leaves it empty) and expects the
// operation to succeed or fail at once.
struct ImmediateCase {
    const char *name;
    bool full;
    int (*op)(bl_queue *q);
    int32_t expected;
};

TEST_F(Queue, TryOnceAndPrecheckFormsOnFullAndEmptyQueues)
{
    static bl_queue_msg m = msg_of(1);
    static bl_queue_msg out;
    const ImmediateCase cases[] = {
        {"send on full", true, [](bl_queue *q) { return bl_queue_qsend(q, &m, 0); }, -1},
        {"sendsoon on full", true, [](bl_queue *q) { return bl_queue_qsendsoon(q, &m, 0); }, -1},
        {"precheck send on full, flag 1", true, [](bl_queue *q) { return bl_queue_precheck_qsend(q, &m, 1); }, -1},
        {"precheck sendsoon on full", true, [](bl_queue *q) { return bl_queue_precheck_qsendsoon(q, &m, 1); }, -1},
        {"receive on full", true, [](bl_queue *q) { return bl_queue_qreceive(q, &out, 0); }, 0},
        {"precheck receive on full", true, [](bl_queue *q) { return bl_queue_precheck_qreceive(q, &out, 0); }, 0},
        {"receive on empty", false, [](bl_queue *q) { return bl_queue_qreceive(q, &out, 0); }, -1},
        {"precheck receive on empty, flag 0", false,
         [](bl_queue *q) { return bl_queue_precheck_qreceive(q, &out, 0); }, -1},
        {"precheck receive on empty, flag 1", false,
         [](bl_queue *q) { return bl_queue_precheck_qreceive(q, &out, 1); }, -1},
        {"send on empty", false, [](bl_queue *q) { return bl_queue_qsend(q, &m, 0); }, 0},
        {"precheck send on empty", false, [](bl_queue *q) { return bl_queue_precheck_qsend(q, &m, 1); }, 0},
        {"precheck sendsoon on empty", false, [](bl_queue *q) { return bl_queue_precheck_qsendsoon(q, &m, 0); }, 0},
        {"null handle send", false, [](bl_queue *) { return bl_queue_qsend(nullptr, &m, 0); }, -1},
        {"null handle precheck receive", true, [](bl_queue *) { return bl_queue_precheck_qreceive(nullptr, &out, 1); },
         -1},
        {"invalid handle precheck send", false,
         [](bl_queue *) { return bl_queue_precheck_qsend(BL_QUEUE_INVALID, &m, 1); }, -1},
    };
    for (const ImmediateCase &c : cases) {
        SCOPED_TRACE(c.name);
        bl_queue *q = bl_queue_qcreate(1);
        ASSERT_NE(q, BL_QUEUE_INVALID);
        if (c.full) {
            ASSERT_EQ(bl_queue_qsend(q, &m, 0), 0);
        }
        auto start = Clock::now();
        EXPECT_EQ(c.op(q), c.expected);
        EXPECT_LT(elapsed_ms(start), 200.0);
        bl_queue_qdestroy(q);
    }
}

TEST_F(Queue, OneSlotQueueTakesASendAgainAfterAReceive)
{
    bl_queue *q = make(1);
    bl_queue_msg m = msg_of(7), out;
    EXPECT_EQ(bl_queue_qsend(q, &m, 0), 0);
    EXPECT_EQ(bl_queue_qsend(q, &m, 0), -1);
    EXPECT_EQ(bl_queue_qreceive(q, &out, 0), 0);
    EXPECT_EQ(bl_queue_qsend(q, &m, 0), 0);
    EXPECT_EQ(bl_queue_qgetcnt(q), 1);
}

TEST_F(Queue, TimedFormsFailAfterTheirTime)
{
    bl_queue *q = make(1);
    bl_queue_msg m = msg_of(1), out;
    auto start = Clock::now();
    EXPECT_EQ(bl_queue_qreceivetw_ms(q, &out, 120), -1);
    double waited = elapsed_ms(start);
    EXPECT_GE(waited, 115.0);
    EXPECT_LT(waited, 1000.0);

    start = Clock::now();
    EXPECT_EQ(bl_queue_qreceivetw(q, &out, 1), -1);
    waited = elapsed_ms(start);
    EXPECT_GE(waited, 995.0);
    EXPECT_LT(waited, 3000.0);

    ASSERT_EQ(bl_queue_qsend(q, &m, 0), 0);
    start = Clock::now();
    EXPECT_EQ(bl_queue_qsendtw(q, &m, 1), -1);
    EXPECT_EQ(bl_queue_qsendtwsoon(q, &m, 0), -1);
    EXPECT_GE(elapsed_ms(start), 995.0);
    EXPECT_EQ(bl_queue_qgetcnt(q), 1);
}

TEST_F(Queue, BlockedFormsWakeWhenTheOtherSideActs)
{
    bl_queue *q = make(1);
    bl_queue_msg m = msg_of(42), out{};
    std::thread late_sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bl_queue_qsend(q, &m, 1);
    });
    EXPECT_EQ(bl_queue_qreceivetw_ms(q, &out, 5000), 0);
    EXPECT_EQ(out.word[0], 42u);
    late_sender.join();

    // A blocking precheck receive must not hold the mutex while it waits:
    // senders keep going.
    ASSERT_EQ(bl_queue_qsend(q, &m, 0), 0);
    std::thread receiver([&] {
        bl_queue_msg got;
        for (int i = 0; i < 1000; i++)
            while (bl_queue_precheck_qreceive(q, &got, 1) != 0) {
            }
    });
    for (int i = 0; i < 999; i++)
        ASSERT_EQ(bl_queue_qsend(q, &m, 1), 0);
    receiver.join();
    EXPECT_EQ(bl_queue_qgetcnt(q), 0);
}

TEST_F(Queue, CreationFailureIsAllOnesNotNull)
{
    EXPECT_EQ(bl_queue_qcreate(0), BL_QUEUE_INVALID);
    EXPECT_EQ(bl_queue_qcreate(-5), BL_QUEUE_INVALID);
    EXPECT_EQ(bl_queue_qcreate(INT_MAX), BL_QUEUE_INVALID);
    EXPECT_EQ(bl_queue_qgetcnt(BL_QUEUE_INVALID), 0);
}

TEST_F(Queue, FourByFourThreadsDeliverEveryMessageOnce)
{
    constexpr int kThreads = 4;
    constexpr uint64_t kTotal = 400000;
    constexpr uint64_t kPerProducer = kTotal / kThreads;
    bl_queue *q = make(64);
    std::vector<std::atomic<uint8_t>> seen(kTotal);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> duplicate{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; p++)
        threads.emplace_back([&, p] {
            for (uint64_t i = 0; i < kPerProducer; i++) {
                bl_queue_msg m = msg_of(p * kPerProducer + i);
                // Mix the forms: blocking, timed and front sends.
                int rc = i % 3 == 0 ? bl_queue_qsend(q, &m, 1)
                         : i % 3 == 1 ? bl_queue_qsendtw(q, &m, 30)
                                      : bl_queue_qsendsoon(q, &m, 1);
                ASSERT_EQ(rc, 0);
            }
        });
    for (int c = 0; c < kThreads; c++)
        threads.emplace_back([&, c] {
            bl_queue_msg m;
            while (received.load() < kTotal) {
                int rc = c % 2 == 0 ? bl_queue_qreceivetw_ms(q, &m, 50) : bl_queue_precheck_qreceive(q, &m, 0);
                if (rc != 0)
                    continue;
                if (m.word[0] >= kTotal || m.word[1] != ~m.word[0] || seen[m.word[0]].fetch_add(1) != 0)
                    duplicate = true;
                received.fetch_add(1);
            }
        });
    auto start = Clock::now();
    for (std::thread &t : threads)
        t.join();
    EXPECT_LT(elapsed_ms(start), 60000.0);
    EXPECT_FALSE(duplicate.load());
    EXPECT_EQ(received.load(), kTotal);
    for (uint64_t i = 0; i < kTotal; i++)
        ASSERT_EQ(seen[i].load(), 1) << "message " << i;
    EXPECT_EQ(bl_queue_qgetcnt(q), 0);
}

} // namespace
