// Thread registry: registration limits, kernel names, heartbeat and stuck-
// function detection with the alarm records handed to the callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bl_thread.h"
#include "bl_thread_info.h"
#include "bl_time.h"
#include "testsupport/testsupport.h"

using testsupport::StdoutCapture;

namespace {

// Drives the thread registry through its public calls and checks the alarm records, callback
// counts and printed text that result. Entries come from live helper threads or from made-up
// handles, and time-outs are provoked by calling the detection pass by hand after a sleep or in a
// loop. The fixture's callbacks append to these globals, which are emptied before each test. The
// registry itself is not emptied between tests, so each test deletes the handles it added; a
// leftover would upset the later counts. The test that switches detection off has to run last.
std::vector<bl_dbg_thr_alarm> g_alarms;
std::vector<uint64_t> g_alarm_args;
std::vector<std::string> g_added;
std::vector<std::string> g_deleted;
int g_thread_alarm_calls;

void on_add(const bl_dbg_thr_info *info) { g_added.push_back(info->thread_name); }
void on_del(const bl_dbg_thr_info *info) { g_deleted.push_back(info->thread_name); }
// Copies the whole record, so the tests can look at it long after the pass that raised it, without
// relying on the pointer passed in.
void on_alarm(uint64_t arg, const bl_dbg_thr_alarm *alarm)
{
    g_alarm_args.push_back(arg);
    g_alarms.push_back(*alarm);
}
// Installed for a single thread through its registration record, as opposed to on_alarm, which is
// installed for the whole registry. The separate counter shows that both run for the same alarm.
void on_thread_alarm(uint64_t, const bl_dbg_thr_alarm *) { g_thread_alarm_calls++; }
// Offered in a second initialisation that must not take effect, so being called at all is a
// failure.
void other_alarm(uint64_t, const bl_dbg_thr_alarm *) { ADD_FAILURE() << "replaced callbacks must not run"; }

class Registry : public ::testing::Test {
protected:
    // Initialises again before each test; later calls keep the callbacks already installed. The
    // globals are cleared afterwards, so each test starts counting from nothing.
    void SetUp() override
    {
        bl_dbg_thr_init_param callbacks = {on_add, on_del, nullptr, on_alarm};
        bl_dbg_thr_init(&callbacks);
        g_alarms.clear();
        g_alarm_args.clear();
        g_added.clear();
        g_deleted.clear();
        g_thread_alarm_calls = 0;
    }

    // Runs one detection pass with its output captured.
    static std::string detect()
    {
        StdoutCapture capture;
        bl_dbg_thr_detection();
        return capture.stop();
    }

    // Asks for the maximum number of records and then shrinks the vector to the number returned,
    // so its size equals the count of registered threads.
    static std::vector<bl_dbg_thr_info> all_info()
    {
        std::vector<bl_dbg_thr_info> info(BL_DBG_THR_MAX);
        int32_t n = bl_dbg_thr_get_all_info(info.data(), BL_DBG_THR_MAX);
        info.resize(static_cast<size_t>(n));
        return info;
    }
};

// A worker that registers itself, beats as told and stops on request.
class Worker {
public:
    // Returns only after body has run on the new thread, so a registration made there is in place
    // when the next statement of the test executes. The thread then stays parked until
    // destruction, which keeps its handle, its kernel id and its entry under /proc valid. A fatal
    // assertion inside body leaves only body, so the ready flag is still set and the constructor
    // does not hang.
    explicit Worker(std::function<void()> body)
    {
        // Started here and not in an initialiser list: thread_ is declared before the mutex, the
        // condition and the flags, and the new thread would otherwise use them before they exist.
        thread_ = std::thread([this, body] {
            handle_ = bl_thread_self();
            tid_ = static_cast<uint32_t>(bl_gettid());
            body();
            {
                std::lock_guard<std::mutex> lock(m_);
                ready_ = true;
            }
            cv_.notify_all();
            std::unique_lock<std::mutex> lock(m_);
            // The predicate is checked before sleeping, so a stop request made before the thread
            // gets here is not lost.
            cv_.wait(lock, [this] { return stop_; });
        });
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return ready_; });
    }
    // Sets the flag under the mutex, wakes the thread and joins it before the members it uses are
    // destroyed. It does not touch the registry; removing the entry is left to the test.
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    uint64_t handle() const { return handle_; }
    uint32_t tid() const { return tid_; }

private:
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool stop_ = false;
    // Written by the worker before it sets ready_ under the mutex. The constructor sees ready_
    // under the same mutex, so the accessors can read this and tid_ without a lock.
    uint64_t handle_ = 0;
    uint32_t tid_ = 0;
};

// The thread must still be alive, because its /proc entry disappears with it. If the file cannot
// be opened, the result is an empty string.
std::string kernel_name(uint32_t tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Linux keeps 15 characters of a thread name plus the terminator. "a_name_of_twenty_chars" is
// therefore cut to "a_name_of_twent", and the registry's short name must be cut the same way,
// while the long name stays as given.
TEST_F(Registry, KernelNameIsTheShortName)
{
    struct NameCase {
        const char *short_name;
        const char *kernel;
    };
    const NameCase cases[] = {
        {"layer1_h264", "layer1_h264"},
        {"bl_wdog", "bl_wdog"},
        {"a_name_of_twenty_chars", "a_name_of_twent"},
    };
    for (const NameCase &c : cases) {
        // Registration happens on the worker itself because the registry records the kernel id of
        // the calling thread, not one derived from the handle.
        Worker worker([&] { ASSERT_EQ(bl_dbg_thr_add(bl_thread_self(), "capture_thread_proc", c.short_name), 0); });
        EXPECT_EQ(kernel_name(worker.tid()), c.kernel);
        std::vector<bl_dbg_thr_info> info = all_info();
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].thr_id, worker.handle());
        EXPECT_EQ(info[0].tid, worker.tid());
        EXPECT_EQ(info[0].pid, static_cast<uint32_t>(getpid()));
        EXPECT_STREQ(info[0].short_name, c.kernel);
        EXPECT_STREQ(info[0].thread_name, "capture_thread_proc");
        // Each round expects exactly one entry, so this one has to go before the next name is
        // tried.
        bl_dbg_thr_del(worker.handle());
    }
    EXPECT_EQ(g_added.size(), 3u);
    EXPECT_EQ(g_deleted, std::vector<std::string>(3, "capture_thread_proc"));
}

TEST_F(Registry, FullRegistryRefusesAndAFreedEntryIsReused)
{
    // The counter carries over from earlier tests, so only its growth can be checked.
    uint32_t count_before = g_sys_thr_count;
    for (uint64_t id = 1; id <= BL_DBG_THR_MAX; id++)
        ASSERT_EQ(bl_dbg_thr_add(1000 + id, "t", nullptr), 0) << id;
    StdoutCapture capture;
    // Both ways of registering must refuse when no entry is free.
    EXPECT_EQ(bl_dbg_thr_add(5000, "overflow", nullptr), -1);
    bl_dbg_thr_add_param rec = {};
    rec.thr_id = 5001;
    EXPECT_EQ(bl_dbg_thr_add_ex(&rec), -1);
    std::string out = capture.stop();
    EXPECT_NE(out.find(">>> ALARM: all system thread info used \n"), std::string::npos);

    // Handle 1040 was the 40th one added and sits at index 39. The new handle must appear at that
    // index, not at the end.
    bl_dbg_thr_del(1000 + 40);
    EXPECT_EQ(bl_dbg_thr_add(6000, "reused", nullptr), 0);
    std::vector<bl_dbg_thr_info> info = all_info();
    ASSERT_EQ(info.size(), static_cast<size_t>(BL_DBG_THR_MAX));
    EXPECT_EQ(info[39].thr_id, 6000u) << "the first free entry is taken";
    EXPECT_STREQ(info[39].thread_name, "reused");

    // One element more than the limit passed in. It is zeroed and serves as a guard that would
    // show a write beyond two records.
    bl_dbg_thr_info two[3] = {};
    EXPECT_EQ(bl_dbg_thr_get_all_info(two, 2), 2);
    EXPECT_EQ(two[2].thr_id, 0u) << "no third record is written";
    EXPECT_EQ(bl_dbg_thr_get_all_info(nullptr, 2), -1);

    // Handle 1040 is already gone, and deleting an unknown handle does nothing, so the loop needs
    // no exception. 6000 lies outside the range and is removed on its own.
    for (uint64_t id = 1; id <= BL_DBG_THR_MAX; id++)
        bl_dbg_thr_del(1000 + id);
    bl_dbg_thr_del(6000);
    EXPECT_TRUE(all_info().empty());
    // The successful additions are the full set plus the one reuse. The two refused ones and all
    // the deletions leave the counter alone.
    EXPECT_EQ(g_sys_thr_count - count_before, static_cast<uint32_t>(BL_DBG_THR_MAX + 1))
        << "the count never goes down";
}

TEST_F(Registry, MissedHeartbeatIsReportedOnEveryPassUntilTheThreadBeats)
{
    // heart_timeout 1 s: the beat is due after 1000 ms of silence.
    bl_dbg_thr_add_param rec = {};
    rec.mode = 0;
    rec.func_check_max = 30;
    rec.heart_timeout = 1;
    strcpy(rec.thread_name, "ml_timer_proc_thr");
    strcpy(rec.short_name, "ml_timer");
    rec.alarm_arg = 0xABCD;
    rec.alarm_fn = on_thread_alarm;
    Worker silent([&] {
        rec.thr_id = bl_thread_self();
        ASSERT_EQ(bl_dbg_thr_add_ex(&rec), 0);
        // Beating with this form is what puts the thread under the heartbeat check. The name and
        // line given here come back later in the alarm text.
        bl_dbg_thr_send_heartbeat_timeout(bl_thread_self(), "ml_timer_proc_thr", 120);
    });
    // A thread that beats only with the plain form is never checked.
    Worker plain([] {
        ASSERT_EQ(bl_dbg_thr_add(bl_thread_self(), "plain", "plain"), 0);
        bl_dbg_thr_send_heartbeat(bl_thread_self(), "plain", 1);
    });
    // This pass runs right after the beat, well within the second allowed, so silence is not yet
    // an error.
    EXPECT_EQ(detect().find(">>>"), std::string::npos);
    EXPECT_TRUE(g_alarms.empty());

    // Read after the beat was sent, so the beat time in the record cannot be later than this.
    uint64_t beat_wall = bl_getmillisecond();
    // 100 ms beyond the timeout, so the beat is overdue on the first pass below.
    bl_thread_sleep(1100);
    for (int pass = 1; pass <= 2; pass++) {
        std::string out = detect();
        // The alarm is not latched: the second pass reports the same silence again, and the total
        // grows by one each time.
        ASSERT_EQ(g_alarms.size(), static_cast<size_t>(pass)) << out;
        const bl_dbg_thr_alarm &a = g_alarms.back();
        EXPECT_EQ(a.mode, BL_DBG_THR_ALARM_HEART);
        EXPECT_EQ(a.thr_id, silent.handle());
        EXPECT_EQ(a.tid, silent.tid());
        EXPECT_EQ(a.pid, static_cast<uint32_t>(getpid()));
        EXPECT_STREQ(a.thread_name, "ml_timer_proc_thr");
        EXPECT_STREQ(a.short_name, "ml_timer");
        EXPECT_LE(a.heart_time, beat_wall);
        EXPECT_GE(a.now_pts, a.heart_time + 1000);
        // The argument stored at registration reaches the registry-wide callback as well as the
        // thread's own.
        EXPECT_EQ(g_alarm_args.back(), 0xABCDu);
        EXPECT_EQ(g_thread_alarm_calls, pass);
        char head[256];
        // The handle is 64 bits wide but printed as 32, so the expected text is cut down by the
        // same cast.
        snprintf(head, sizeof head, ">>> thread heart mode:1, state:1, thr_id:%u(%u) pid:%u, heart=%llu(%llu), now_pts=",
                 static_cast<unsigned>(silent.handle()), silent.tid(), static_cast<unsigned>(getpid()),
                 static_cast<unsigned long long>(a.heart_pts), static_cast<unsigned long long>(a.heart_time));
        EXPECT_NE(out.find(head), std::string::npos) << out;
        EXPECT_NE(out.find("thread_name:ml_timer_proc_thr(ml_timer) has exit, error\n"), std::string::npos);
        EXPECT_NE(out.find(">>> thread heart func(ml_timer_proc_thr):line(120)\n"), std::string::npos) << out;
    }
    // Sent from the test thread on behalf of the worker: a beat is matched by the handle passed
    // in, not by the thread that calls.
    bl_dbg_thr_send_heartbeat_timeout(silent.handle(), "ml_timer_proc_thr", 121);
    detect();
    EXPECT_EQ(g_alarms.size(), 2u) << "a fresh beat stops the reports";
    bl_dbg_thr_del(silent.handle());
    bl_dbg_thr_del(plain.handle());
}

TEST_F(Registry, StuckFunctionIsReportedOnThe31stPassAfterItWasSeen)
{
    // Handles without a real thread behind them are enough here, because function checks work on
    // the registry entry alone.
    ASSERT_EQ(bl_dbg_thr_add(7001, "stuck", "stuck"), 0);
    ASSERT_EQ(bl_dbg_thr_add(7002, "busy", "busy"), 0);
    bl_dbg_thr_check_func_start(7001, "sdk_call", 55);
    std::vector<int> alarm_passes;
    std::string first_alarm_text;
    for (int pass = 0; pass <= 62; pass++) {
        // Entering again before each pass counts as progress and restarts the counting, so this
        // handle stays below the limit however many passes are run.
        bl_dbg_thr_check_func_start(7002, "quick_call", 9); // progress every pass
        size_t before = g_alarms.size();
        std::string out = detect();
        if (g_alarms.size() > before) {
            alarm_passes.push_back(pass);
            if (first_alarm_text.empty())
                first_alarm_text = out;
        }
    }
    // Pass 0 sees the entry; the 31st pass after it raises the alarm.
    EXPECT_EQ(alarm_passes, (std::vector<int>{31, 62}));
    for (const bl_dbg_thr_alarm &a : g_alarms) {
        EXPECT_EQ(a.mode, BL_DBG_THR_ALARM_FUNC);
        EXPECT_EQ(a.thr_id, 7001u);
        EXPECT_EQ(a.step, 31u);
        EXPECT_GT(a.func_in_pts, 0u);
        EXPECT_STREQ(a.short_name, "stuck");
    }
    EXPECT_NE(first_alarm_text.find(">>> thread func mode:2, state:1, thr_id:7001("), std::string::npos)
        << first_alarm_text;
    EXPECT_NE(first_alarm_text.find(", step=31, diff="), std::string::npos);
    EXPECT_NE(first_alarm_text.find(">>> thread heart func(sdk_call):line(55)\n"), std::string::npos);

    // Leaving the function ends the reports.
    bl_dbg_thr_check_func_stop(7001);
    bl_dbg_thr_check_func_stop(7002);
    size_t before = g_alarms.size();
    // 40 passes are more than the 31 needed for an alarm, so a function still considered open
    // would be reported in this loop.
    for (int pass = 0; pass < 40; pass++)
        detect();
    EXPECT_EQ(g_alarms.size(), before);
    bl_dbg_thr_del(7001);
    bl_dbg_thr_del(7002);
}

// Calls for a handle that was not registered must neither create an entry nor run the delete
// callback. A null registration record is refused with -1 and a message.
TEST_F(Registry, UnknownHandlesAreIgnored)
{
    bl_dbg_thr_send_heartbeat_timeout(424242, "nobody", 1);
    bl_dbg_thr_check_func_start(424242, "nobody", 1);
    bl_dbg_thr_set_mode(424242, 7);
    bl_dbg_thr_del(424242);
    EXPECT_TRUE(all_info().empty());
    EXPECT_TRUE(g_deleted.empty());
    StdoutCapture capture;
    EXPECT_EQ(bl_dbg_thr_add_ex(nullptr), -1);
    EXPECT_NE(capture.stop().find("input param is NULL !!!\n"), std::string::npos);
}

TEST_F(Registry, SetModeCanTurnTheHeartbeatCheckOff)
{
    bl_dbg_thr_add_param rec = {};
    // With a timeout of 0 a beat is overdue almost as soon as it is sent, so a sleep of a few
    // milliseconds is enough to provoke an alarm.
    rec.heart_timeout = 0;
    rec.thr_id = 8001;
    strcpy(rec.thread_name, "quiet");
    ASSERT_EQ(bl_dbg_thr_add_ex(&rec), 0);
    bl_dbg_thr_send_heartbeat_timeout(8001, "quiet", 1);
    bl_thread_sleep(3);
    detect();
    EXPECT_EQ(g_alarms.size(), 1u);
    // The beat is still overdue, so the unchanged alarm count in the next pass can only come from
    // the mode. The entry stays registered and must still be deleted.
    bl_dbg_thr_set_mode(8001, BL_DBG_THR_MODE_REGISTERED);
    detect();
    EXPECT_EQ(g_alarms.size(), 1u);
    bl_dbg_thr_del(8001);
}

TEST_F(Registry, PrintListsRegisteredThreads)
{
    ASSERT_EQ(bl_dbg_thr_add(9001, "printed", nullptr), 0);
    StdoutCapture capture;
    bl_dbg_thr_printf();
    std::string out = capture.stop();
    char line[128];
    // The handle is made up, yet the ids are those of the calling thread, since the registry takes
    // them at registration. The used count of 1 checked below relies on earlier tests having
    // removed their entries.
    snprintf(line, sizeof line, ">>> thr_id:9001(%u) pid:%u, mode=1, thread_name:printed\n",
             static_cast<unsigned>(gettid()), static_cast<unsigned>(getpid()));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find(", used_count = 1\n\n"), std::string::npos) << out;
    bl_dbg_thr_del(9001);
}

TEST_F(Registry, StartBannerNamesTheThreadAndItsScheduling)
{
    std::string out;
    std::string want;
    // A fresh thread has the default time-sharing policy at priority 0.
    std::thread([&] {
        char line[256];
        snprintf(line, sizeof line, "##### thr ml_timer_proc_thr pid[%u][%u] tid[%u], running at [OTHER/0]\n",
                 static_cast<unsigned>(pthread_self()), static_cast<unsigned>(getpid()),
                 static_cast<unsigned>(gettid()));
        want = line;
        StdoutCapture capture;
        bl_dbg_thr_announce("ml_timer_proc_thr");
        out = capture.stop();
    }).join();
    EXPECT_EQ(out, want);
}

TEST_F(Registry, SecondInitKeepsTheFirstCallbacks)
{
    bl_dbg_thr_init_param others = {nullptr, nullptr, nullptr, other_alarm};
    StdoutCapture capture;
    // The fixture has already initialised the registry, so this call reports success but changes
    // nothing. The alarm provoked below must arrive in on_alarm.
    EXPECT_EQ(bl_dbg_thr_init(&others), 0);
    EXPECT_EQ(capture.stop().find("compile_time"), std::string::npos) << "no second banner";
    bl_dbg_thr_add_param rec = {};
    rec.thr_id = 8101;
    ASSERT_EQ(bl_dbg_thr_add_ex(&rec), 0);
    bl_dbg_thr_send_heartbeat_timeout(8101, "x", 1);
    bl_thread_sleep(3);
    detect();
    EXPECT_EQ(g_alarms.size(), 1u);
    bl_dbg_thr_del(8101);
}

TEST_F(Registry, ChildReaperReportsAnExitedChild)
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int32_t reaped = 0;
    StdoutCapture capture;
    // A result of 0 means that the child has not exited yet, so the loop sleeps 1 ms and asks
    // again. The limit of 1000 tries keeps a child that is not reported from blocking the run.
    for (int i = 0; i < 1000 && reaped <= 0; i++) {
        reaped = bl_dbg_process_detection();
        if (reaped == 0)
            bl_thread_sleep(1);
    }
    std::string out = capture.stop();
    EXPECT_EQ(reaped, child);
    // The text is matched letter for letter, including the spelling in the log.
    EXPECT_NE(out.find("bl_dbg_process_detection: chlid_process " + std::to_string(child) + " exit !!!\n"),
              std::string::npos);
}

TEST_F(Registry, HeartbeatsRaceWithDetectionPassesSafely)
{
    constexpr int kWorkers = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> registered{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++)
        workers.emplace_back([&, w] {
            uint64_t self = bl_thread_self();
            bl_dbg_thr_add(self, ("worker" + std::to_string(w)).c_str(), "racer");
            registered++;
            while (!stop.load()) {
                bl_dbg_thr_send_heartbeat_timeout(self, __func__, __LINE__);
                bl_dbg_thr_check_func_start(self, "step", w);
                bl_dbg_thr_check_func_stop(self);
            }
            bl_dbg_thr_del(self);
        });
    // Waits until all four workers are registered, so the passes really overlap with their updates
    // instead of running over an empty registry.
    while (registered.load() < kWorkers)
        sched_yield();
    StdoutCapture capture;
    for (int pass = 0; pass < 200; pass++) {
        bl_dbg_thr_detection();
        std::vector<bl_dbg_thr_info> info = all_info();
        // The number of entries is not what matters here; a record copied while half written would
        // show a wrong name.
        for (const bl_dbg_thr_info &i : info)
            EXPECT_STREQ(i.short_name, "racer");
    }
    stop = true;
    // Each worker deletes its own entry on the way out, so the registry is certain to be empty
    // only after all the joins.
    for (std::thread &w : workers)
        w.join();
    capture.stop();
    // A worker preempted inside its function for 31 passes is reported; any
    // report must carry a whole record of one of the workers.
    for (const bl_dbg_thr_alarm &a : g_alarms) {
        EXPECT_EQ(a.mode, BL_DBG_THR_ALARM_FUNC);
        EXPECT_STREQ(a.short_name, "racer");
        // A reverse search limited to position 0 is a prefix test: "worker2" gives 0, and a name
        // that does not start with "worker" gives npos.
        EXPECT_EQ(std::string(a.thread_name).rfind("worker", 0), 0u) << a.thread_name;
    }
    EXPECT_TRUE(all_info().empty());
}

// Last in the file: the switch cannot be turned back on.
TEST_F(Registry, DisabledDetectionRunsNoCallback)
{
    bl_dbg_thr_add_param rec = {};
    rec.thr_id = 8201;
    ASSERT_EQ(bl_dbg_thr_add_ex(&rec), 0);
    // Sets up the same overdue beat that raises an alarm in the earlier tests, so the empty alarm
    // list below is due to the switch and not to a lack of cause.
    bl_dbg_thr_send_heartbeat_timeout(8201, "x", 1);
    bl_thread_sleep(3);
    StdoutCapture capture;
    bl_dbg_thr_disable_check();
    bl_dbg_thr_detection();
    // The switch also covers the child reaper, which returns 0 while detection is off.
    EXPECT_EQ(bl_dbg_process_detection(), 0);
    std::string out = capture.stop();
    EXPECT_NE(out.find(">>> g_sys_thr_check_enable = 0, g_sys_thr_count = "), std::string::npos);
    EXPECT_NE(out.find("thread detection has closed !!!\n"), std::string::npos);
    EXPECT_TRUE(g_alarms.empty());
    bl_dbg_thr_del(8201);
}

} // namespace
