// The bypass queue while the bridge stops: frames put by other threads
// before, during and after rtsvctl_finalize are queued, or refused and
// freed, never left in a released queue. The program interposes three
// functions of the utility library to hold a put or a stop at a known point
// and to see how many frames a queue still holds when it is released.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "rtsv_fake.h"
#include "rtsvctl.h"
#include "testsupport/latch.h"
#include "zuvutils.h"

namespace {

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A hook runs once on the thread that armed it.
thread_local std::function<void()> t_clock_hook;      // in ku_get_milisec
thread_local std::function<void()> t_empty_pop_hook;  // when ku_queue_pop finds nothing
std::atomic<unsigned> g_left_at_release{0};           // frames in queues when released

void run_once(std::function<void()> &hook)
{
    if (hook) {
        std::function<void()> run = std::move(hook);
        hook = nullptr;
        run();
    }
}

using testsupport::Latch;

const char kJson[] = "{\"a\":1}";

} // namespace

extern "C" int64_t ku_get_milisec(void)
{
    static auto next = real<int64_t (*)(void)>("ku_get_milisec");
    run_once(t_clock_hook);
    return next();
}

extern "C" void *ku_queue_pop(void *queue)
{
    static auto next = real<void *(*)(void *)>("ku_queue_pop");
    void *item = next(queue);
    if (item == nullptr)
        run_once(t_empty_pop_hook);
    return item;
}

extern "C" void ku_queue_free(void *queue)
{
    static auto next = real<void (*)(void *)>("ku_queue_free");
    if (queue != nullptr)
        g_left_at_release += ku_queue_get_length(queue);
    next(queue);
}

namespace {

class BypassStop : public testing::Test {
protected:
    void SetUp() override
    {
        g_left_at_release = 0;
        rtsvctl_bypass_frame_turn_on(1);
        ASSERT_EQ(rtsvctl_init(0), 0);
    }
    void TearDown() override
    {
        rtsvctl_finalize();
        rtsvctl_bypass_frame_turn_on(0);
        EXPECT_EQ(g_left_at_release.load(), 0u) << "frames left in a released queue";
    }
};

// A put that has passed its checks and is held while the whole stop runs
// finds the queue gone when it goes on: its frame is freed, not queued, and
// a later start begins with an empty queue.
TEST_F(BypassStop, PutHeldAcrossTheWholeStopIsRefused)
{
    Latch held, go;
    int result = -1;
    std::thread put([&] {
        t_clock_hook = [&] {
            held.open();
            go.wait();
        };
        result = rtsvctl_put_json(1, kJson, sizeof kJson - 1, 0);
    });
    held.wait();
    EXPECT_EQ(rtsvctl_finalize(), 0);
    go.open();
    put.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rtsvctl_bypass_frame_get(), nullptr);
    ASSERT_EQ(rtsvctl_init(0), 0);
    EXPECT_EQ(rtsvctl_bypass_frame_get(), nullptr);
}

// The stop has emptied the queue and not yet released it when the held put
// goes on: the frame must neither land in the queue being released nor be
// lost unfreed.
TEST_F(BypassStop, PutResumedWhileTheStopDrainsIsNotLeftInTheQueue)
{
    ASSERT_EQ(rtsvctl_put_json(1, kJson, sizeof kJson - 1, 1000), 0);  // one for the drain
    Latch held, go;
    std::thread put([&] {
        t_clock_hook = [&] {
            held.open();
            go.wait();
        };
        EXPECT_EQ(rtsvctl_put_json(1, kJson, sizeof kJson - 1, 0), 0);
    });
    held.wait();
    std::thread stop([&] {
        t_empty_pop_hook = [&] { go.open(); };
        EXPECT_EQ(rtsvctl_finalize(), 0);
    });
    stop.join();
    put.join();
    EXPECT_EQ(g_left_at_release.load(), 0u);
    EXPECT_EQ(rtsvctl_bypass_frame_get(), nullptr);
}

// Frames and texts put, and frames taken, from two threads while the main
// thread stops and starts the bridge again and again: every frame is
// queued and later taken or drained, or refused; the puts always answer 0.
TEST_F(BypassStop, PutsAndTakesBesideStopStartCycles)
{
    std::atomic<bool> done{false};
    std::atomic<unsigned> put_calls{0};
    std::thread putter([&] {
        const char access_unit[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
        while (!done) {
            EXPECT_EQ(rtsvctl_put_frame(2, RTSVCTL_TYPE_VIDEO, access_unit, sizeof access_unit, 5), 0);
            EXPECT_EQ(rtsvctl_put_xml(2, "<a/>", 4, 5), 0);
            put_calls++;
        }
    });
    std::thread taker([&] {
        while (!done)
            rtsvctl_bypass_frame_free(rtsvctl_bypass_frame_get());
    });
    for (int cycle = 0; cycle < 200; cycle++) {
        // Each cycle waits for at least one put, so the calls overlap.
        unsigned seen = put_calls;
        while (put_calls == seen)
            std::this_thread::yield();
        EXPECT_EQ(rtsvctl_finalize(), 0);
        EXPECT_EQ(rtsvctl_init(0), 0);
    }
    done = true;
    putter.join();
    taker.join();
}

// Calls on a bridge that never started or has stopped: puts answer 0 and
// queue nothing, the queue reads empty, a second stop is refused.
TEST(BypassOutsideARun, CallsBeforeStartAndAfterStop)
{
    g_left_at_release = 0;
    rtsvctl_bypass_frame_turn_on(1);
    EXPECT_EQ(rtsvctl_finalize(), -1);
    EXPECT_EQ(rtsvctl_put_frame(1, RTSVCTL_TYPE_AUDIO, "ab", 2, 1), 0);
    EXPECT_EQ(rtsvctl_put_xml(1, "<a/>", 4, 1), 0);
    EXPECT_EQ(rtsvctl_put_json(1, kJson, sizeof kJson - 1, 1), 0);
    EXPECT_EQ(rtsvctl_bypass_frame_get(), nullptr);
    rtsvctl_bypass_frame_turn_on(1);  // emptying an absent queue
    ASSERT_EQ(rtsvctl_init(0), 0);
    EXPECT_EQ(rtsvctl_init(0), -1);
    EXPECT_EQ(rtsvctl_bypass_frame_get(), nullptr);
    EXPECT_EQ(rtsvctl_put_frame(1, RTSVCTL_TYPE_AUDIO, "ab", 2, 1), 0);
    EXPECT_EQ(rtsvctl_finalize(), 0);  // drains the queued frame
    EXPECT_EQ(rtsvctl_finalize(), -1);
    EXPECT_EQ(rtsvctl_put_frame(1, RTSVCTL_TYPE_AUDIO, "ab", 2, 1), 0);
    EXPECT_EQ(rtsvctl_bypass_frame_get(), nullptr);
    rtsvctl_bypass_frame_turn_on(0);
    EXPECT_EQ(g_left_at_release.load(), 0u);
}

// Two threads stop the bridge at once, in either mode: one stop does the
// work and answers 0, the other answers -1; the bridge starts again.
TEST(BridgeStopTwice, TwoStopsAtOnceInEitherMode)
{
    for (int port : {0, 8554}) {
        SCOPED_TRACE(port);
        rtsv_fake_reset();
        ASSERT_EQ(rtsvctl_init(port), 0);
        auto results = testsupport::twice_at_once(rtsvctl_finalize);
        EXPECT_EQ(results.first + results.second, -1) << results.first << " " << results.second;
        ASSERT_EQ(rtsvctl_init(port), 0);
        EXPECT_EQ(rtsvctl_finalize(), 0);
        rtsv_fake_reset();
    }
}

} // namespace
