// Timer list on its one-second grid: periodic, one-shot, absolute and vetoed
// timers fire on the passes they are due; handlers may kill themselves and
// set new timers; the list holds 64 timers; slow handlers are reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bl_thread_info.h"
#include "bl_time.h"
#include "ml_timer_api.h"
#include "testsupport/testsupport.h"

namespace {

struct Record {
    std::mutex mutex;
    std::vector<uint64_t> ticks;
    void add()
    {
        uint64_t tick = 0;
        ml_timer_tick(&tick);
        std::lock_guard<std::mutex> lock(mutex);
        ticks.push_back(tick);
    }
    std::vector<uint64_t> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ticks;
    }
};

int record_handler(ml_timer_id, void *user) { return static_cast<Record *>(user)->add(), 0; }
int veto(void *) { return 0; }

struct Replacer {
    Record record;
    std::atomic<ml_timer_id> replacement{nullptr};
    std::atomic<int> kill_result{1};
};

// Kills its own timer and sets a periodic replacement, from the worker.
int replace_self(ml_timer_id id, void *user)
{
    auto *r = static_cast<Replacer *>(user);
    r->kill_result = ml_timer_kill_timer(id);
    r->replacement = ml_timer_set_timer(2, 0, nullptr, record_handler, &r->record);
    return 0;
}

int sleep_handler(ml_timer_id, void *user)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<int *>(user)));
    return 0;
}

int failing_handler(ml_timer_id, void *) { return 7; }

void wait_for_tick(uint64_t tick)
{
    uint64_t now = 0;
    while (ml_timer_tick(&now) == 0 && now < tick)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class Timer : public ::testing::Test {
protected:
    void SetUp() override { bl_dbg_thr_init(nullptr); }
    void TearDown() override { ml_timer_deinit(); }
};

TEST_F(Timer, CallsBeforeInitAndBadArgumentsFail)
{
    uint64_t tick = 0;
    EXPECT_EQ(ml_timer_tick(&tick), -1);
    EXPECT_EQ(ml_timer_set_timer(1, 0, nullptr, failing_handler, nullptr), nullptr);
    EXPECT_EQ(ml_timer_deinit(), 0);
    ASSERT_EQ(ml_timer_init(), 0);
    EXPECT_EQ(ml_timer_init(), 0);
    EXPECT_EQ(ml_timer_tick(nullptr), -1);
    EXPECT_EQ(ml_timer_tick(&tick), 0);
    EXPECT_EQ(ml_timer_kill_timer(nullptr), -1);
    int not_a_timer = 0;
    EXPECT_EQ(ml_timer_kill_timer(&not_a_timer), -1);
    EXPECT_EQ(ml_timer_set_absolute_timer(bl_time(nullptr), nullptr, failing_handler, nullptr), nullptr);
    EXPECT_EQ(ml_timer_set_absolute_timer(bl_time(nullptr) - 10, nullptr, failing_handler, nullptr), nullptr);
}

TEST_F(Timer, SixtyFifthTimerIsRefused)
{
    ASSERT_EQ(ml_timer_init(), 0);
    std::vector<ml_timer_id> ids;
    for (int i = 0; i < ML_TIMER_MAX; i++) {
        ids.push_back(ml_timer_set_timer(1000, 0, nullptr, failing_handler, nullptr));
        ASSERT_NE(ids.back(), nullptr);
    }
    testsupport::StdoutCapture capture;
    EXPECT_EQ(ml_timer_set_timer(1000, 0, nullptr, failing_handler, nullptr), nullptr);
    EXPECT_NE(capture.stop().find("timer list is FULL"), std::string::npos);
    EXPECT_EQ(ml_timer_kill_timer(ids[10]), 0);
    EXPECT_EQ(ml_timer_kill_timer(ids[10]), -1) << "already removed";
    EXPECT_NE(ml_timer_set_timer(1000, 0, nullptr, failing_handler, nullptr), nullptr);
}

// One run of ten passes covers the grid: each timer's firing passes are
// recorded relative to the pass at which it was set.
TEST_F(Timer, TimersFireOnTheirPassesOfTheGrid)
{
    testsupport::StdoutCapture capture;
    ASSERT_EQ(ml_timer_init(), 0);
    Record periodic, one_shot, vetoed, absolute;
    Replacer replacer;
    int slow_ms = 300, quick_ms = 100;
    ml_timer_id periodic_id = ml_timer_set_timer(3, 0, nullptr, record_handler, &periodic);
    ml_timer_id one_shot_id = ml_timer_set_timer(3, 1, nullptr, record_handler, &one_shot);
    ml_timer_id vetoed_id = ml_timer_set_timer(2, 1, veto, record_handler, &vetoed);
    ASSERT_NE(ml_timer_set_timer(4, 0, nullptr, replace_self, &replacer), nullptr);
    ASSERT_NE(ml_timer_set_timer(5, 1, nullptr, sleep_handler, &slow_ms), nullptr);
    ASSERT_NE(ml_timer_set_timer(7, 1, nullptr, sleep_handler, &quick_ms), nullptr);
    ASSERT_NE(ml_timer_set_timer(8, 1, nullptr, failing_handler, nullptr), nullptr);
    uint64_t start = 0;
    ASSERT_EQ(ml_timer_tick(&start), 0);
    // Timers were set before pass start + 1 began (unless it began meanwhile:
    // then every offset below shifts by one, which the checks allow for).
    int64_t trigger = bl_time(nullptr) + 3;
    ASSERT_NE(ml_timer_set_absolute_timer(trigger, nullptr, record_handler, &absolute), nullptr);
    ASSERT_NE(periodic_id, nullptr);
    wait_for_tick(start + 10);
    std::string out = capture.stop();

    auto relative = [&](const std::vector<uint64_t> &ticks) {
        std::vector<uint64_t> r;
        for (uint64_t t : ticks)
            r.push_back(t - start);
        return r;
    };
    std::vector<uint64_t> p = relative(periodic.get());
    ASSERT_FALSE(p.empty());
    uint64_t shift = p[0] - 3; // 0, or 1 when a pass began while setting up
    ASSERT_LE(shift, 1u);
    EXPECT_EQ(p, (std::vector<uint64_t>{3 + shift, 6 + shift, 9 + shift}));
    EXPECT_EQ(relative(one_shot.get()), (std::vector<uint64_t>{3 + shift}));
    // A timer's id is its record's address, which the replacement set at
    // pass 4 may have taken over.
    ml_timer_id replacement = replacer.replacement.load();
    if (one_shot_id != replacement) {
        EXPECT_EQ(ml_timer_kill_timer(one_shot_id), -1) << "a one-shot timer goes after firing";
    }
    EXPECT_TRUE(vetoed.get().empty());
    if (vetoed_id != replacement) {
        EXPECT_EQ(ml_timer_kill_timer(vetoed_id), -1) << "a vetoed one-shot timer goes all the same";
    }
    EXPECT_EQ(ml_timer_kill_timer(periodic_id), 0);

    // The replacement set at pass 4 fires two passes later, at 6 and 8.
    EXPECT_EQ(replacer.kill_result.load(), 0);
    ASSERT_NE(replacer.replacement.load(), nullptr);
    std::vector<uint64_t> rep = relative(replacer.record.get());
    ASSERT_GE(rep.size(), 2u);
    EXPECT_EQ(rep[0], 6 + shift);
    EXPECT_EQ(rep[1], 8 + shift);

    // The absolute timer fires once, on the first pass at or after its second.
    ASSERT_EQ(absolute.get().size(), 1u);
    EXPECT_GE(absolute.get()[0], start + 2);
    EXPECT_LE(absolute.get()[0], start + 5);

    size_t slow_lines = 0;
    for (size_t at = out.find("over 200ms"); at != std::string::npos; at = out.find("over 200ms", at + 1))
        slow_lines++;
    EXPECT_EQ(slow_lines, 1u) << "only the 300 ms handler is too long";
    EXPECT_NE(out.find("user_handler error ret 7"), std::string::npos);
    EXPECT_NE(out.find("##### thr ml_timer_proc_thr"), std::string::npos);

    EXPECT_EQ(ml_timer_deinit(), 0);
    uint64_t tick;
    EXPECT_EQ(ml_timer_tick(&tick), -1);
}

// Calls of the list's own life cycle from a handler on the worker.
struct SelfStopper {
    std::mutex mutex;
    std::condition_variable cv;
    int fired = 0;
    int deinit_result = 1;
    int init_result = 1;
};

int stop_from_handler(ml_timer_id, void *user)
{
    auto *s = static_cast<SelfStopper *>(user);
    int deinit_rc = ml_timer_deinit();
    int init_rc = ml_timer_init();
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->fired++ == 0) {
        s->deinit_result = deinit_rc;
        s->init_result = init_rc;
    }
    s->cv.notify_all();
    return 0;
}

// A deinit from a handler cannot join the worker that runs it: it returns
// -1 and changes nothing, so the timers go on firing and a deinit from
// another thread then stops the list.
TEST_F(Timer, DeinitFromAHandlerRefusesAndTheListRunsOn)
{
    testsupport::StdoutCapture capture;
    ASSERT_EQ(ml_timer_init(), 0);
    SelfStopper stopper;
    ASSERT_NE(ml_timer_set_timer(1, 0, nullptr, stop_from_handler, &stopper), nullptr);
    {
        std::unique_lock<std::mutex> lock(stopper.mutex);
        ASSERT_TRUE(stopper.cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopper.fired >= 3; }))
            << "the timer stopped firing after the handler's deinit";
        EXPECT_EQ(stopper.deinit_result, -1);
        EXPECT_EQ(stopper.init_result, 0) << "still initialised";
    }
    std::string out = capture.stop();
    EXPECT_NE(out.find("bl_thread_join error"), std::string::npos);
    EXPECT_EQ(ml_timer_deinit(), 0);
    uint64_t tick = 0;
    EXPECT_EQ(ml_timer_tick(&tick), -1);
    // A new list after this runs its timers again.
    ASSERT_EQ(ml_timer_init(), 0);
    SelfStopper again;
    ASSERT_NE(ml_timer_set_timer(1, 1, nullptr, stop_from_handler, &again), nullptr);
    std::unique_lock<std::mutex> lock(again.mutex);
    EXPECT_TRUE(again.cv.wait_for(lock, std::chrono::seconds(30), [&] { return again.fired == 1; }));
}

// A caller sets, kills and reads timers while the list is initialised and
// stopped again in a loop: every call either works or is refused.
TEST_F(Timer, CallsBesideAnInitAndDeinitLoop)
{
    testsupport::StdoutCapture capture;
    std::atomic<bool> stop{false};
    std::atomic<int> set{0};
    std::thread caller([&] {
        while (!stop) {
            ml_timer_id id = ml_timer_set_timer(1000, 0, nullptr, failing_handler, nullptr);
            uint64_t tick;
            ml_timer_tick(&tick);
            if (id != nullptr) {
                set++;
                ml_timer_kill_timer(id);
            }
        }
    });
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(ml_timer_init(), 0);
        int before = set.load();
        while (set.load() == before) // the caller got in while it ran
            std::this_thread::yield();
        ASSERT_EQ(ml_timer_deinit(), 0);
    }
    stop = true;
    caller.join();
    capture.stop();
    uint64_t tick;
    EXPECT_EQ(ml_timer_tick(&tick), -1);
    EXPECT_EQ(ml_timer_set_timer(1, 0, nullptr, failing_handler, nullptr), nullptr);
}

// A handler that stays inside until told, on the worker.
struct Held {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> released_in_time{false};
    std::atomic<bool> done{false};
    std::atomic<int> runs{0};
};

int held_handler(ml_timer_id, void *user)
{
    auto *h = static_cast<Held *>(user);
    if (h->runs++ > 0)
        return 0;
    h->entered = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!h->release && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->released_in_time = h->release.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h->done = true;
    return 0;
}

// While a handler runs, other threads set, kill and read other timers
// without waiting for it; a kill of the timer whose handler runs returns
// only once that handler has returned, so its data may then be freed.
TEST_F(Timer, OtherThreadsDoNotWaitForARunningHandlerExceptToKillItsTimer)
{
    testsupport::StdoutCapture capture;
    ASSERT_EQ(ml_timer_init(), 0);
    Held held;
    ml_timer_id id = ml_timer_set_timer(1, 0, nullptr, held_handler, &held);
    ASSERT_NE(id, nullptr);
    while (!held.entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ml_timer_id other = ml_timer_set_timer(1000, 0, nullptr, failing_handler, nullptr);
    EXPECT_NE(other, nullptr);
    uint64_t tick = 0;
    EXPECT_EQ(ml_timer_tick(&tick), 0);
    EXPECT_EQ(ml_timer_kill_timer(other), 0);
    held.release = true;
    EXPECT_EQ(ml_timer_kill_timer(id), 0);
    EXPECT_TRUE(held.done) << "the kill returned while the handler ran";
    EXPECT_TRUE(held.released_in_time) << "calls about other timers waited for the handler";
    EXPECT_EQ(ml_timer_kill_timer(id), -1);
    EXPECT_EQ(ml_timer_deinit(), 0);
    capture.stop();
}

// A one-shot timer's handler kills its own timer and sets a new one, which
// may take the freed record's place: the new timer is the one that stays
// and fires, two passes later.
struct Successor {
    Record record;
    std::atomic<int> kill_result{1};
    std::atomic<ml_timer_id> next{nullptr};
};

int succeed_self(ml_timer_id id, void *user)
{
    auto *s = static_cast<Successor *>(user);
    s->kill_result = ml_timer_kill_timer(id);
    s->next = ml_timer_set_timer(2, 1, nullptr, record_handler, &s->record);
    return 0;
}

TEST_F(Timer, OneShotHandlerThatKillsItselfKeepsTheTimerItSets)
{
    testsupport::StdoutCapture capture;
    ASSERT_EQ(ml_timer_init(), 0);
    Successor successor;
    ASSERT_NE(ml_timer_set_timer(1, 1, nullptr, succeed_self, &successor), nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (successor.record.get().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(successor.kill_result.load(), 0);
    ASSERT_NE(successor.next.load(), nullptr);
    EXPECT_EQ(successor.record.get().size(), 1u) << "the timer set by the handler never fired";
    EXPECT_EQ(ml_timer_kill_timer(successor.next), -1) << "a one-shot timer goes after firing";
    EXPECT_EQ(ml_timer_deinit(), 0);
    capture.stop();
}

} // namespace
