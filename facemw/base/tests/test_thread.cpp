// Threads, locks, semaphores, clocks and the tracked allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/resource.h>

#include "bl_memory.h"
#include "bl_thread.h"
#include "bl_thread_info.h"
#include "bl_time.h"
#include "testsupport/testsupport.h"

using testsupport::run_in_child;
using testsupport::StdoutCapture;

namespace {

// Exercises the thread, lock, semaphore, clock and allocator wrappers by calling them directly and
// comparing results, errno, elapsed time and logged text. Timing checks take a reading from this
// helper before and after a blocking call. Both readings are cut to whole milliseconds, yet a real
// wait of 60 ms still gives a difference of at least 60, so the lower bounds hold; the upper
// bounds are loose to tolerate a busy machine. Log checks capture stdout or read a child's output
// file. Tests that hand stack variables to another thread must join it or wait for its flag before
// returning.
uint64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct DeadlineCase {
    time_t sec;
    long nsec;
    uint64_t ms;
    time_t want_sec;
    long want_nsec;
};

// The nanosecond field must stay below 1000000000. 100.499999999 plus 1500 ms gives exactly
// 999999999 and no carry beyond the whole second, so 101. One nanosecond more gives 1000000000,
// which has to become 102 and 0.
TEST(Deadline, AddsMillisecondsAndCarriesNanoseconds)
{
    const DeadlineCase cases[] = {
        {100, 0, 1500, 101, 500000000},
        {100, 499999999, 1500, 101, 999999999},
        {100, 500000000, 1500, 102, 0},
        {100, 999999999, 1, 101, 999999},
        {100, 999999999, 999, 101, 998999999},
        {0, 0, 0, 0, 0},
        {5, 123, 86400000, 86405, 123},
    };
    for (const DeadlineCase &c : cases) {
        struct timespec base = {c.sec, c.nsec};
        // The base is passed in rather than read from a clock, so the results are exact. The
        // 86400000 ms case moves only the seconds, by 86400, and leaves the 123 ns alone.
        struct timespec at = bl_timespec_after_ms(base, c.ms);
        EXPECT_EQ(at.tv_sec, c.want_sec) << c.sec << "." << c.nsec << " + " << c.ms;
        EXPECT_EQ(at.tv_nsec, c.want_nsec) << c.sec << "." << c.nsec << " + " << c.ms;
    }
}

TEST(Condition, TimedWaitExpiresOnTheMonotonicClock)
{
    pthread_mutex_t m;
    pthread_cond_t c;
    ASSERT_EQ(bl_thread_mutex_init(&m), 0);
    ASSERT_EQ(bl_thread_cond_init(&c), 0);
    // A condition wait needs the mutex held by the caller. The wait gives it up while blocked and
    // takes it again before returning, even on a timeout, so the unlock below is still due.
    bl_thread_mutex_lock(&m);
    uint64_t start = monotonic_ms();
    // Nothing signals this condition, so only the timeout can end the wait properly; a spurious
    // wakeup would show up here as a different result.
    EXPECT_EQ(bl_thread_cond_timedwait(&c, &m, 60), ETIMEDOUT);
    uint64_t waited = monotonic_ms() - start;
    bl_thread_mutex_unlock(&m);
    EXPECT_GE(waited, 60u);
    EXPECT_LT(waited, 5000u);
    bl_thread_cond_destroy(&c);
    bl_thread_mutex_destroy(&m);
}

TEST(Condition, InitSelectsTheMonotonicClock)
{
    // An absolute deadline on the monotonic clock lies decades in the past
    // on the wall clock: only a monotonic condition waits for it.
    pthread_mutex_t m;
    pthread_cond_t c;
    bl_thread_mutex_init(&m);
    ASSERT_EQ(bl_thread_cond_init(&c), 0);
    // The start is read before the deadline's base: a pause between the two
    // readings must not count against the wait.
    uint64_t start = monotonic_ms();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec deadline = bl_timespec_after_ms(now, 50);
    bl_thread_mutex_lock(&m);
    // The plain pthread call is used on purpose: it reads the deadline on whichever clock the
    // condition was created with, so the result depends on bl_thread_cond_init alone. On the wrong
    // clock it would also return ETIMEDOUT, but at once, which is why the elapsed time is checked
    // as well.
    EXPECT_EQ(pthread_cond_timedwait(&c, &m, &deadline), ETIMEDOUT);
    EXPECT_GE(monotonic_ms() - start, 50u);
    bl_thread_mutex_unlock(&m);
    bl_thread_cond_destroy(&c);
    bl_thread_mutex_destroy(&m);
}

TEST(Condition, SignalWakesATimedWaiter)
{
    pthread_mutex_t m;
    pthread_cond_t c;
    bl_thread_mutex_init(&m);
    bl_thread_cond_init(&c);
    // Guarded by m. The signal itself is not remembered, so this flag is what tells the waiter
    // that the event has happened.
    bool ready = false;
    std::thread signaller([&] {
        bl_thread_mutex_lock(&m);
        ready = true;
        bl_thread_cond_signal(&c);
        bl_thread_mutex_unlock(&m);
    });
    bl_thread_mutex_lock(&m);
    int rc = 0;
    // If the signaller ran first, ready is already true and no wait takes place, leaving rc at 0.
    // After a spurious wakeup the loop waits again with a full 10 s. A timeout makes rc non-zero
    // and ends the loop instead of hanging the test.
    while (!ready && rc == 0)
        rc = bl_thread_cond_timedwait(&c, &m, 10000);
    bl_thread_mutex_unlock(&m);
    // The signaller may still be inside its unlock when the waiter goes on, so it has to finish
    // before the mutex and condition are destroyed.
    signaller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ready);
    bl_thread_cond_destroy(&c);
    bl_thread_mutex_destroy(&m);
}

TEST(Condition, TimedWaitWithWallClockAttributesStillTimesOut)
{
    pthread_mutex_t m;
    pthread_cond_t c;
    bl_thread_mutex_init(&m);
    // Null attributes give the default condition clock, the wall clock, instead of the monotonic
    // one chosen by bl_thread_cond_init.
    ASSERT_EQ(bl_thread_cond_init1(&c, nullptr), 0);
    bl_thread_mutex_lock(&m);
    uint64_t start = monotonic_ms();
    EXPECT_EQ(bl_thread_cond_timedwait(&c, &m, 30), ETIMEDOUT);
    // A deadline taken from one clock and judged on the other could expire immediately with the
    // same ETIMEDOUT. The lower bound tells a real 30 ms wait from that.
    EXPECT_GE(monotonic_ms() - start, 30u);
    bl_thread_mutex_unlock(&m);
    bl_thread_cond_destroy(&c);
    bl_thread_mutex_destroy(&m);
}

TEST(Semaphore, TimedWaitOnAnUnpostedSemaphoreFailsAfterTheTime)
{
    sem_t s;
    ASSERT_EQ(bl_thread_sem_init(&s, 0), 0);
    uint64_t start = monotonic_ms();
    // Successful calls need not reset errno, so it is cleared first to keep an old value from
    // satisfying the check.
    errno = 0;
    // Semaphore calls follow the POSIX style of returning -1 with the reason in errno, unlike the
    // condition calls above, which return the error code itself.
    EXPECT_EQ(bl_thread_sem_timed_wait(&s, 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    uint64_t waited = monotonic_ms() - start;
    EXPECT_GE(waited, 50u);
    EXPECT_LT(waited, 5000u);
    bl_thread_sem_destroy(&s);
}

TEST(Semaphore, CountsPostsAndWaits)
{
    sem_t s;
    ASSERT_EQ(bl_thread_sem_init(&s, 2), 0);
    // Starts at a value the semaphore cannot report here, so an output that was left unwritten is
    // noticed.
    int32_t value = -1;
    EXPECT_EQ(bl_thread_sem_getvalue(&s, &value), 0);
    EXPECT_EQ(value, 2);
    // The count goes from 2 to 1 here and to 0 with the trywait that follows. The next trywait
    // finds nothing to take and must fail with EAGAIN rather than block.
    EXPECT_EQ(bl_thread_sem_wait(&s), 0);
    EXPECT_EQ(bl_thread_sem_trywait(&s), 0);
    errno = 0;
    EXPECT_EQ(bl_thread_sem_trywait(&s), -1);
    EXPECT_EQ(errno, EAGAIN);
    std::thread poster([&] { bl_thread_sem_post(&s); });
    // The outcome is the same whichever thread runs first: an early post leaves the count at 1 for
    // this call to take, a late one wakes it. The 10 s limit only stops a lost post from hanging
    // the run.
    EXPECT_EQ(bl_thread_sem_timed_wait(&s, 10000), 0);
    poster.join();
    bl_thread_sem_destroy(&s);
}

TEST(NullObjects, EveryCallReturnsZero)
{
    StdoutCapture capture;
    EXPECT_EQ(bl_thread_mutex_trylock(nullptr), 0);
    EXPECT_EQ(bl_thread_cond_init(nullptr), 0);
    EXPECT_EQ(bl_thread_cond_wait(nullptr, nullptr), 0);
    // A null timed wait reports success at once, not ETIMEDOUT, so a caller cannot use the result
    // to learn that time has passed.
    EXPECT_EQ(bl_thread_cond_timedwait(nullptr, nullptr, 10), 0);
    EXPECT_EQ(bl_thread_cond_signal(nullptr), 0);
    EXPECT_EQ(bl_thread_cond_broadcast(nullptr), 0);
    EXPECT_EQ(bl_thread_cond_destroy(nullptr), 0);
    EXPECT_EQ(bl_thread_sem_init(nullptr, 1), 0);
    EXPECT_EQ(bl_thread_sem_wait(nullptr), 0);
    EXPECT_EQ(bl_thread_sem_timed_wait(nullptr, 10), 0);
    EXPECT_EQ(bl_thread_sem_post(nullptr), 0);
    EXPECT_EQ(bl_thread_sem_getvalue(nullptr, nullptr), 0);
    EXPECT_EQ(bl_thread_sem_destroy(nullptr), 0);
    std::string out = capture.stop();
    EXPECT_EQ(out, "") << "only lock and unlock log";
}

TEST(NullObjects, LockAndUnlockLogOneLineEach)
{
    // Initialisation comes before the capture so that anything it prints stays out of the count of
    // two lines.
    bl_dbg_thr_init(nullptr);
    StdoutCapture capture;
    EXPECT_EQ(bl_thread_mutex_lock(nullptr), 0);
    EXPECT_EQ(bl_thread_mutex_unlock(nullptr), 0);
    std::vector<std::string> lines = testsupport::split_lines(capture.stop());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": bl_thread.c:bl_thread_mutex_lock("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("): bl_thread_mutex_lock err"), std::string::npos);
    EXPECT_NE(lines[1].find("): bl_thread_mutex_unlock err"), std::string::npos);
}

// Hands its argument back, so the pointer obtained from a join proves that both the argument and
// the result were passed through.
void *return_arg(void *arg) { return arg; }

TEST(Threads, JoinableAndDetachedStarts)
{
    int token = 0;
    uint64_t joinable = 0;
    // The last argument selects the kind of start: 1 gives a thread that can be joined, 0 a
    // detached one, and the 7 used further down behaves like 1.
    ASSERT_EQ(bl_thread_create1(&joinable, "joinable", 0, 256 * 1024, return_arg, &token, 1), 0);
    void *result = nullptr;
    EXPECT_EQ(bl_thread_join(&joinable, &result), 0);
    EXPECT_EQ(result, &token);

    std::atomic<bool> ran{false};
    uint64_t detached = 0;
    ASSERT_EQ(bl_thread_create1(
                  &detached, "detached", 0, 256 * 1024,
                  [](void *arg) -> void * {
                      static_cast<std::atomic<bool> *>(arg)->store(true);
                      return nullptr;
                  },
                  &ran, 0),
              0);
    EXPECT_EQ(bl_thread_join(&detached, nullptr), EINVAL);
    // A detached thread cannot be joined, and this one writes to a variable on this stack frame.
    // The test has to see the flag before it may return.
    while (!ran.load())
        sched_yield();

    uint64_t defaulted = 0;
    ASSERT_EQ(bl_thread_create1(&defaulted, "default", 0, 256 * 1024, return_arg, &token, 7), 0);
    EXPECT_EQ(bl_thread_join(&defaulted, &result), 0);
    EXPECT_EQ(bl_thread_join(nullptr, nullptr), EINVAL);
}

TEST(Threads, FailedStartReturnsItsErrorAfterLoggingEachStep)
{
    bl_dbg_thr_init(nullptr);
    StdoutCapture capture;
    uint64_t handle = 0;
    // Priority 1000 is outside the real-time range: the parameter step fails
    // and the start with the first-in-first-out policy is refused.
    int32_t rc = bl_thread_create1(&handle, "bad_prio", 1000, 256 * 1024, return_arg, nullptr, 1);
    std::string out = capture.stop();
    // The exact code is left open because the reason for the refusal can depend on the privileges
    // of the process. The log line is then matched against whatever code was returned, while the
    // parameter step must report 22, which is EINVAL.
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("pthread_attr_setschedparam err 22, name bad_prio\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pthread_create err " + std::to_string(rc) + ", name bad_prio\n"), std::string::npos) << out;
}

TEST(Threads, CreateStartsADetachedThreadWithAOneMiBStack)
{
    struct Seen {
        std::atomic<bool> done{false};
        size_t stack = 0;
        int detach = -1;
    } seen;
    uint64_t handle = 0;
    ASSERT_EQ(bl_thread_create(
                  &handle, "worker",
                  [](void *arg) -> void * {
                      auto *s = static_cast<Seen *>(arg);
                      pthread_attr_t attr;
                      // Reads the attributes of the running thread, so the test sees what the
                      // thread really got and not merely what was requested.
                      pthread_getattr_np(pthread_self(), &attr);
                      pthread_attr_getstacksize(&attr, &s->stack);
                      pthread_attr_getdetachstate(&attr, &s->detach);
                      pthread_attr_destroy(&attr);
                      // Stored last. The two plain fields are written before this atomic store and
                      // read after the loop has loaded true, which orders the accesses. The thread
                      // must not touch the structure afterwards, since the test may already have
                      // returned.
                      s->done.store(true);
                      return nullptr;
                  },
                  &seen),
              0);
    while (!seen.done.load())
        sched_yield();
    EXPECT_EQ(seen.stack, 1048576u);
    EXPECT_EQ(seen.detach, PTHREAD_CREATE_DETACHED);
}

TEST(Threads, IdsAndSleeps)
{
    EXPECT_EQ(bl_thread_self(), static_cast<uint64_t>(pthread_self()));
    EXPECT_EQ(bl_thread_self1(), bl_thread_self());
    EXPECT_EQ(bl_getpid(), getpid());
    EXPECT_EQ(bl_gettid(), static_cast<int64_t>(gettid()));
    uint64_t start = monotonic_ms();
    EXPECT_EQ(bl_thread_sleep(20), 0);
    EXPECT_GE(monotonic_ms() - start, 20u);
    start = monotonic_ms();
    // A negative value converted to an unsigned duration would turn into a very long sleep; the
    // time check below would expose that.
    EXPECT_EQ(bl_thread_sleep(-5), 0);
    EXPECT_EQ(bl_thread_sleep_s(-1), 0);
    EXPECT_LT(monotonic_ms() - start, 1000u) << "negative durations do not sleep";
    EXPECT_EQ(bl_thread_init(), 0);
    EXPECT_EQ(bl_thread_deinit(), 0);
    EXPECT_EQ(bl_thread_delete(), 0);
}

TEST(Clocks, WallAndMonotonicMilliseconds)
{
    struct timeval tv;
    // The readings go from oldest to newest: timeval, milliseconds, microseconds. Each later one
    // may therefore be equal or larger, and swapping them would make the comparisons fail at
    // random.
    ASSERT_EQ(bl_gettimeofday(&tv, nullptr), 0);
    uint64_t wall = bl_getmillisecond();
    uint64_t micro = bl_getmicrosecond();
    uint64_t from_tv = static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
    EXPECT_GE(wall, from_tv);
    // The subtraction is unsigned, so a wall value below from_tv would wrap to a huge number and
    // fail here too.
    EXPECT_LT(wall - from_tv, 1000u);
    EXPECT_GE(micro / 1000u, wall);
    time_t now = 0;
    int64_t seconds = bl_time(&now);
    EXPECT_EQ(seconds, static_cast<int64_t>(now));
    // The tolerance covers a second boundary between the two readings and a time source that is
    // updated less often.
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(wall / 1000u), 2.0);

    struct timespec raw;
    // The relative time is compared with the raw monotonic clock, which is not adjusted in rate by
    // time synchronisation and can drift from CLOCK_MONOTONIC.
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    uint64_t mono = bl_get_relative_time_ms();
    uint64_t raw_ms = static_cast<uint64_t>(raw.tv_sec) * 1000u + static_cast<uint64_t>(raw.tv_nsec) / 1000000u;
    EXPECT_GE(mono, raw_ms);
    EXPECT_LT(mono - raw_ms, 1000u);
    // Two readings within the same millisecond would be equal; the sleep makes a strictly larger
    // value certain.
    bl_thread_sleep(5);
    EXPECT_GT(bl_get_relative_time_ms(), mono);
    EXPECT_EQ(time_difference, 28800);
}

// The broken-down fields are not compared with fixed numbers, so the test passes in whatever time
// zone the machine uses. Only the way there and back must give the same second.
TEST(Clocks, LocalTimeRoundTrip)
{
    time_t t = 1548893931; // 2019-01-31 00:18:51 UTC
    struct tm broken;
    EXPECT_EQ(bl_localtime_r(&t, &broken), &broken);
    EXPECT_EQ(bl_mktime(&broken), static_cast<int64_t>(t));
    EXPECT_EQ(bl_mktime(nullptr), 0);
}

TEST(TrackedMemory, BlocksAreZeroedAndStringsCopied)
{
    auto *bytes = static_cast<unsigned char *>(_bl_malloc(__FILE__, __LINE__, 4096));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(bytes[i], 0);
    _bl_free(__FILE__, __LINE__, bytes);
    auto *words = static_cast<uint32_t *>(_bl_calloc(__FILE__, __LINE__, 100, 4));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words[99], 0u);
    // Grows the block from 400 to 800 bytes. Element 99 is the last one of the old block, so it
    // must survive the move; nothing is assumed about the new half.
    words = static_cast<uint32_t *>(_bl_realloc(__FILE__, __LINE__, words, 800));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words[99], 0u);
    _bl_free(__FILE__, __LINE__, words);
    _bl_free(__FILE__, __LINE__, nullptr);
    char *copy = bl_strdup("face");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "face");
    bl_free(copy);
    EXPECT_EQ(bl_strdup(nullptr), nullptr);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes reserve a very large address range for their shadow memory, which does not
// fit under the 512 MiB limit set below.
#define FACEMW_SANITIZED 1
#endif

TEST(TrackedMemory, FailedAllocationNamesTheCaller)
{
#ifdef FACEMW_SANITIZED
    GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
#else
    bl_dbg_thr_init(nullptr);
    testsupport::TempDir dir;
    std::string log = dir.file("out");
    // The limit is set in a child because a lowered hard limit cannot be raised again without
    // privilege, and the remaining tests need their memory. The child's result separates the
    // outcomes: 2 for a failed redirect, 1 for an allocation that succeeded, 0 for both refused.
    int status = run_in_child([&] {
        FILE *out = freopen(log.c_str(), "w", stdout);
        if (out == nullptr)
            return 2;
        struct rlimit limit = {512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &limit);
        // 0xF0000000 is 4026531840 bytes, far above the limit. The log prints the size as a signed
        // 32-bit number, 4026531840 - 4294967296 = -268435456, and the expected text below relies
        // on that.
        void *block = _bl_malloc("caller_file.c", 4321, 0xF0000000u);
        // 65536 elements of 65536 bytes make 4294967296 bytes. The log shows 65536, one factor and
        // not the product; as both are equal, the test does not tell which one.
        void *elements = _bl_calloc("other_file.c", 99, 0x10000u, 0x10000u);
        // Output to a file is fully buffered, so the lines are pushed out before the parent reads
        // the file.
        fflush(stdout);
        return block == nullptr && elements == nullptr ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    std::string out = testsupport::read_file(log);
    EXPECT_NE(out.find(": bl_thread.c:_bl_malloc("), std::string::npos) << out;
    EXPECT_NE(out.find(": bl_thread.c:_bl_calloc("), std::string::npos) << out;
    EXPECT_NE(out.find("): bl_malloc err, [caller_file.c]:[4321] size[-268435456]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("): bl_calloc err, [other_file.c]:[99] size[65536]\n"), std::string::npos) << out;
#endif
}

TEST(TrackedMemory, BacktraceDumpNamesThePosition)
{
    bl_dbg_thr_init(nullptr);
    StdoutCapture capture;
    _bl_bt_dump("where.c", 77);
    _bl_mem_dump("where.c", 78);
    std::vector<std::string> lines = testsupport::split_lines(capture.stop());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": bl_thread.c:_bl_bt_dump("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("): bacetrace func[where.c:77]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(": bl_thread.c:_bl_bt_dump("), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("):   |-> "), std::string::npos) << lines[1];
    // Bounds the output of both dump calls together: at most ten lines besides the first header.
    EXPECT_LE(lines.size(), 11u);
}

} // namespace
