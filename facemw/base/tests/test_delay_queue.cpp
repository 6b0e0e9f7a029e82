// Delay queue: due order, first-in first-out for equal delays, removal that
// keeps later due times, callbacks that add tasks, tokens, and the interval
// arithmetic the delta list relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bl_delay_queue.h"

using baselayer::DelayInterval;
using baselayer::Timeval;

namespace {

constexpr int kQueue = 3;

uint64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct Ran {
    std::vector<std::string> order;
    std::vector<uint64_t> at_us;
};

struct Task {
    Ran *ran;
    std::string name;
};

void record(void *arg)
{
    auto *task = static_cast<Task *>(arg);
    task->ran->order.push_back(task->name);
    task->ran->at_us.push_back(monotonic_us());
}

// Polls the queue the way a host does until it is empty or limit_ms passed.
void run_until_empty(int index, int limit_ms)
{
    uint64_t end = monotonic_us() + static_cast<uint64_t>(limit_ms) * 1000u;
    while (bl_delay_queue_task_count(index) > 0 && monotonic_us() < end) {
        bl_delay_timeval next;
        bl_delay_queue_next_task_time(index, &next);
        int64_t wait_us = next.seconds * 1000000 + next.useconds;
        if (wait_us > 0) {
            struct timespec span = {static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
            nanosleep(&span, nullptr);
        }
        bl_delay_queue_task_run(index);
    }
}

class DelayQueue : public ::testing::Test {
protected:
    void TearDown() override { bl_delay_queue_all_task_del(kQueue); }
};

TEST_F(DelayQueue, FirstTokenFollowsTheSixteenQueues)
{
    // One process per test: the queues took tokens 1 to 16 at load.
    Ran ran;
    Task t{&ran, "t"};
    EXPECT_EQ(bl_delay_queue_task_add(0, 1000000, record, &t), 17);
    EXPECT_EQ(bl_delay_queue_task_add(9, 1000000, record, &t), 18);
    EXPECT_EQ(bl_delay_queue_task_add(0, 1000000, record, &t), 19);
    bl_delay_queue_all_task_del(0);
    bl_delay_queue_all_task_del(9);
}

TEST_F(DelayQueue, TasksRunInDueOrder)
{
    Ran ran;
    Task t30{&ran, "30"}, t10{&ran, "10"}, t20{&ran, "20"};
    uint64_t start = monotonic_us();
    bl_delay_queue_task_add(kQueue, 30000, record, &t30);
    bl_delay_queue_task_add(kQueue, 10000, record, &t10);
    bl_delay_queue_task_add(kQueue, 20000, record, &t20);
    EXPECT_EQ(bl_delay_queue_task_count(kQueue), 3);
    run_until_empty(kQueue, 5000);
    EXPECT_EQ(ran.order, (std::vector<std::string>{"10", "20", "30"}));
    ASSERT_EQ(ran.at_us.size(), 3u);
    // Wall-clock due times, measured on the monotonic clock: allow 1 ms skew.
    EXPECT_GE(ran.at_us[0] - start, 9000u);
    EXPECT_GE(ran.at_us[1] - start, 19000u);
    EXPECT_GE(ran.at_us[2] - start, 29000u);
}

TEST_F(DelayQueue, EqualDelaysRunFirstInFirstOut)
{
    Ran ran;
    std::vector<Task> tasks;
    for (int i = 0; i < 5; i++)
        tasks.push_back({&ran, std::to_string(i)});
    for (Task &t : tasks)
        bl_delay_queue_task_add(kQueue, 0, record, &t);
    Task later{&ran, "later"};
    bl_delay_queue_task_add(kQueue, 2000, record, &later);
    run_until_empty(kQueue, 5000);
    EXPECT_EQ(ran.order, (std::vector<std::string>{"0", "1", "2", "3", "4", "later"}));
}

TEST_F(DelayQueue, RemovingTheMiddleTaskKeepsTheThirdsDueTime)
{
    Ran ran;
    Task a{&ran, "a"}, b{&ran, "b"}, c{&ran, "c"};
    uint64_t start = monotonic_us();
    bl_delay_queue_task_add(kQueue, 10000, record, &a);
    int64_t middle = bl_delay_queue_task_add(kQueue, 20000, record, &b);
    bl_delay_queue_task_add(kQueue, 30000, record, &c);
    bl_delay_queue_task_del(kQueue, middle);
    EXPECT_EQ(bl_delay_queue_task_count(kQueue), 2);
    bl_delay_queue_task_del(kQueue, middle); // a second removal is ignored
    EXPECT_EQ(bl_delay_queue_task_count(kQueue), 2);
    run_until_empty(kQueue, 5000);
    EXPECT_EQ(ran.order, (std::vector<std::string>{"a", "c"}));
    ASSERT_EQ(ran.at_us.size(), 2u);
    EXPECT_GE(ran.at_us[1] - start, 29000u) << "c is still due 30 ms after it was added";
}

struct Chain {
    Ran *ran;
    int remaining;
};

void add_next(void *arg)
{
    auto *chain = static_cast<Chain *>(arg);
    chain->ran->order.push_back("link" + std::to_string(chain->remaining));
    if (--chain->remaining > 0) {
        EXPECT_GT(bl_delay_queue_task_add(kQueue, 1000, add_next, chain), 0);
    }
}

TEST_F(DelayQueue, CallbackMayAddTasks)
{
    Ran ran;
    Chain chain{&ran, 3};
    bl_delay_queue_task_add(kQueue, 0, add_next, &chain);
    run_until_empty(kQueue, 5000);
    EXPECT_EQ(ran.order, (std::vector<std::string>{"link3", "link2", "link1"}));
}

TEST_F(DelayQueue, NothingRunsBeforeItIsDue)
{
    Ran ran;
    Task t{&ran, "t"};
    bl_delay_queue_next_task_time(kQueue, nullptr);
    bl_delay_timeval next;
    bl_delay_queue_next_task_time(kQueue, &next);
    EXPECT_EQ(next.seconds, 2147483647);
    EXPECT_EQ(next.useconds, 999999);
    bl_delay_queue_task_run(kQueue); // empty: nothing happens

    bl_delay_queue_task_add(kQueue, 60000000, record, &t);
    bl_delay_queue_task_run(kQueue);
    EXPECT_TRUE(ran.order.empty());
    bl_delay_queue_next_task_time(kQueue, &next);
    EXPECT_GE(next.seconds, 59);
    EXPECT_LE(next.seconds, 60);

    bl_delay_queue_task_add(kQueue, -5, record, &t);
    bl_delay_queue_next_task_time(kQueue, &next);
    EXPECT_EQ(next.seconds, 0);
    EXPECT_EQ(next.useconds, 0);
    bl_delay_queue_task_run(kQueue);
    EXPECT_EQ(ran.order.size(), 1u) << "a negative delay is due at once";
    bl_delay_queue_all_task_del(kQueue);
    EXPECT_EQ(bl_delay_queue_task_count(kQueue), 0);
}

TEST_F(DelayQueue, IndexOutsideTheSixteenQueuesIsRefused)
{
    Ran ran;
    Task t{&ran, "t"};
    for (int index : {-1, 16, 1000}) {
        EXPECT_EQ(bl_delay_queue_task_add(index, 0, record, &t), -1);
        EXPECT_EQ(bl_delay_queue_task_count(index), -1);
        bl_delay_queue_task_run(index);
        bl_delay_queue_task_del(index, 1);
        bl_delay_queue_all_task_del(index);
        bl_delay_timeval next = {1, 2};
        bl_delay_queue_next_task_time(index, &next);
        EXPECT_EQ(next.seconds, 1);
    }
    EXPECT_EQ(bl_delay_queue_task_add(kQueue, 0, nullptr, nullptr), -1);
}

// An entry that records its timeout and its destruction.
class CountedEntry : public baselayer::AlarmHandler {
public:
    CountedEntry(Task *task, DelayInterval delay, int *destroyed)
        : AlarmHandler(record, task, delay), destroyed_(destroyed) {}
    ~CountedEntry() override { ++*destroyed_; }

private:
    int *destroyed_;
};

TEST(DelayQueueClass, UpdateMovesAnEntryAndDestructionDeletesTheRest)
{
    Ran ran;
    Task a{&ran, "a"}, b{&ran, "b"}, c{&ran, "c"};
    int destroyed = 0;
    {
        baselayer::DelayQueue queue;
        auto *ea = new CountedEntry(&a, DelayInterval(0, 0), &destroyed);
        auto *eb = new CountedEntry(&b, DelayInterval(100, 0), &destroyed);
        auto *ec = new CountedEntry(&c, DelayInterval(200, 0), &destroyed);
        queue.addEntry(ea);
        queue.addEntry(eb);
        queue.addEntry(ec);
        EXPECT_EQ(queue.findEntryByToken(eb->token()), eb);
        EXPECT_EQ(queue.findEntryByToken(-7), nullptr);
        // c moves to the front, now due together with a but after it.
        queue.updateEntry(ec->token(), DelayInterval(0, 0));
        EXPECT_EQ(queue.getEntryCount(), 3);
        queue.handleAlarm();
        queue.handleAlarm();
        queue.handleAlarm(); // b is not due
        EXPECT_EQ(ran.order, (std::vector<std::string>{"a", "c"}));
        EXPECT_EQ(destroyed, 2) << "a run entry deletes itself";
        DelayInterval next = queue.timeToNextAlarm();
        EXPECT_GE(next.seconds(), 99);
        EXPECT_LE(next.seconds(), 100);
        queue.updateEntry(eb, DelayInterval(300, 0));
        next = queue.timeToNextAlarm();
        EXPECT_GE(next.seconds(), 299);
        queue.removeEntry(static_cast<baselayer::DelayQueueEntry *>(nullptr));
        EXPECT_EQ(queue.getEntryCount(), 1);
    }
    EXPECT_EQ(destroyed, 3) << "the queue deletes what it still holds";
}

TEST(DelayInterval, Arithmetic)
{
    struct AddCase {
        Timeval a, b, sum, difference;
    };
    const AddCase cases[] = {
        {{1, 500000}, {0, 600000}, {2, 100000}, {0, 900000}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{3, 0}, {5, 0}, {8, 0}, {0, 0}},        // below zero becomes zero
        {{2, 100}, {2, 200}, {4, 300}, {0, 0}},  // below zero through the borrow
        {{10, 999999}, {0, 1}, {11, 0}, {10, 999998}},
    };
    for (const AddCase &c : cases) {
        Timeval sum = c.a;
        sum += c.b;
        EXPECT_EQ(sum, c.sum) << c.a.seconds() << "." << c.a.useconds();
        Timeval difference = c.a;
        difference -= c.b;
        EXPECT_EQ(difference, c.difference) << c.a.seconds() << "." << c.a.useconds();
        EXPECT_EQ(c.a - c.b, c.difference);
    }
    EXPECT_TRUE(Timeval(1, 5) >= Timeval(1, 5));
    EXPECT_TRUE(Timeval(2, 0) >= Timeval(1, 999999));
    EXPECT_FALSE(Timeval(1, 4) >= Timeval(1, 5));
    EXPECT_EQ(3 * DelayInterval(0, 400000), DelayInterval(1, 200000));
    EXPECT_EQ(baselayer::DELAY_MINUTE, DelayInterval(60, 0));
    EXPECT_EQ(baselayer::DELAY_HOUR, DelayInterval(3600, 0));
    EXPECT_EQ(baselayer::DELAY_DAY, DelayInterval(86400, 0));
    EXPECT_EQ(baselayer::THE_END_OF_TIME, DelayInterval(2147483647, 0));
}

} // namespace
