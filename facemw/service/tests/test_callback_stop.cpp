// Starts and stops of the timer list, the command processor and the UI
// socket made from one another's callbacks (and from the thread registry's
// alarm callbacks) while the other side's callback or thread uses the
// first: each case runs in a time-limited child process, every call made
// there completes or is refused at once, and the application's own stops
// afterwards return.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bl_thread_info.h"
#include "ml_syscp_api.h"
#include "ml_timer_api.h"
#include "ml_uicp_api.h"
#include "testsupport/testsupport.h"

namespace {

// A case that hangs is ended by SIGALRM after this long.
constexpr unsigned kLimitSeconds = 40;
// The longest wait for the other side of a meeting inside a callback.
constexpr auto kMeetWait = std::chrono::seconds(10);

constexpr uint32_t kCmdType = 0x31;
constexpr uint32_t kProtocol = 0x41;

struct Flag {
    std::atomic<bool> set{false};
    void raise() { set = true; }
    bool wait() const
    {
        auto deadline = std::chrono::steady_clock::now() + kMeetWait;
        while (!set)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
};

// Runs body in a child process ended after kLimitSeconds; true when the
// child ran to its end without a failure.
bool in_limited_child(const std::function<void()> &body, std::string *why)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Failures recorded before the fork belong to the parent's rows.
        const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        int before = result->total_part_count();
        alarm(kLimitSeconds);
        body();
        fflush(stdout);
        fflush(stderr);
        for (int i = before; i < result->total_part_count(); i++)
            if (result->GetTestPartResult(i).failed())
                _exit(1);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        *why = "lost the child";
        return false;
    }
    if (WIFSIGNALED(status)) {
        *why = WTERMSIG(status) == SIGALRM ? "hung (ended after the time limit)"
                                           : "killed by signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    *why = "failed in the child, see above";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#define EXPECT_IN_LIMITED_CHILD(body)                                                                              \
    do {                                                                                                           \
        std::string why_;                                                                                          \
        bool ran_to_its_end_ = in_limited_child(body, &why_);                                                      \
        EXPECT_TRUE(ran_to_its_end_) << why_;                                                                      \
    } while (0)

// ---- what the two callbacks do when they meet ----

// A start or stop of another layer, or a use of the timer list, made from
// inside a callback; its result is recorded.
enum class Call {
    SyscpDeinit,
    SyscpInit,
    SyscpRunNow,
    UicpDeinit,
    UicpInit,
    SetTimer,
    KillOtherTimer,
    KillFiringTimer,
    TimerDeinit,
    TimerInit,
};

const char *name_of(Call c)
{
    switch (c) {
    case Call::SyscpDeinit: return "ml_syscp_deinit";
    case Call::SyscpInit: return "ml_syscp_init";
    case Call::SyscpRunNow: return "ml_syscp_run_cmd_now";
    case Call::UicpDeinit: return "ml_uicp_deinit";
    case Call::UicpInit: return "ml_uicp_init";
    case Call::SetTimer: return "ml_timer_set_timer";
    case Call::KillOtherTimer: return "ml_timer_kill_timer (another timer)";
    case Call::KillFiringTimer: return "ml_timer_kill_timer (the timer whose handler runs)";
    case Call::TimerDeinit: return "ml_timer_deinit";
    case Call::TimerInit: return "ml_timer_init";
    }
    return "?";
}

int idle_handler(ml_timer_id, void *) { return 0; }
int probe_cmd(syscp_cmd_msg *, syscp_resp_cmd **) { return 0; }

struct Meeting {
    Call timer_call = Call::SyscpDeinit; // made by the timer handler
    Call other_call = Call::SetTimer;    // made by the other layer's callback
    Flag timer_in, other_in, other_done;
    std::atomic<int> timer_result{1}, other_result{1};
    std::atomic<int> timer_runs{0};
    std::atomic<ml_timer_id> firing{nullptr}, other_timer{nullptr}, set_timer{nullptr};
    std::atomic<int> met{1}; // 0 once both sides met
};
Meeting *g_meeting;

int make(Call c)
{
    Meeting *m = g_meeting;
    switch (c) {
    case Call::SyscpDeinit: return ml_syscp_deinit();
    case Call::SyscpInit: return ml_syscp_init();
    case Call::SyscpRunNow: {
        syscp_cmd_req probe{2, kCmdType, nullptr, 0, nullptr, 0, nullptr};
        return ml_syscp_run_cmd_now(&probe);
    }
    case Call::UicpDeinit: return ml_uicp_deinit();
    case Call::UicpInit: return ml_uicp_init();
    case Call::SetTimer: {
        ml_timer_id id = ml_timer_set_timer(1000, 0, nullptr, idle_handler, nullptr);
        m->set_timer = id;
        return id != nullptr ? 0 : -1;
    }
    case Call::KillOtherTimer: return ml_timer_kill_timer(m->other_timer);
    case Call::KillFiringTimer: return ml_timer_kill_timer(m->firing);
    case Call::TimerDeinit: return ml_timer_deinit();
    case Call::TimerInit: return ml_timer_init();
    }
    return 1;
}

// The timer handler: waits for the other callback, makes its call, and
// stays inside until the other callback's call has returned (as a handler
// waiting for an answer from that layer would).
int meeting_handler(ml_timer_id id, void *)
{
    Meeting *m = g_meeting;
    if (m->timer_runs++ > 0)
        return 0;
    m->firing = id;
    m->timer_in.raise();
    if (!m->other_in.wait())
        m->met = -1;
    m->timer_result = make(m->timer_call);
    m->other_done.wait();
    return 0;
}

// The other layer's side: waits until the timer handler runs, then makes
// its call.
void other_side()
{
    Meeting *m = g_meeting;
    m->other_in.raise();
    if (!m->timer_in.wait())
        m->met = -1;
    else if (m->met != -1)
        m->met = 0;
    m->other_result = make(m->other_call);
    m->other_done.raise();
}

int meeting_cmd(syscp_cmd_msg *, syscp_resp_cmd **)
{
    other_side();
    return 0;
}

int answer_cmd(syscp_cmd_msg *, syscp_resp_cmd **out)
{
    int answer = 7;
    return ml_syscp_submit_rescmd(0, out, &answer, sizeof answer);
}

// Without a timer handler running: the timer list is stopped and started
// again from the callback, and a timer set there fires.
struct Restart {
    std::atomic<int> deinit_result{1}, init_result{1};
    std::atomic<int> fired{0};
    Flag done;
};
Restart g_restart;

int count_fired(ml_timer_id, void *)
{
    g_restart.fired++;
    return 0;
}

void restart_timers()
{
    g_restart.deinit_result = ml_timer_deinit();
    g_restart.init_result = ml_timer_init();
    ml_timer_set_timer(1, 1, nullptr, count_fired, nullptr);
    g_restart.done.raise();
}

int restart_cmd(syscp_cmd_msg *, syscp_resp_cmd **)
{
    restart_timers();
    return 0;
}

const syscp_cmd_entry kCommands[] = {{1, meeting_cmd, 0}, {2, probe_cmd, 0}, {3, answer_cmd, 0}, {4, restart_cmd, 0}};

std::atomic<int> g_delivered{0};

int in_meeting(const uicp_context *, void *, int, uicp_resp_elem *)
{
    other_side();
    return 0;
}
int in_answered(const uicp_context *request, void *data, int len, uicp_resp_elem *elem)
{
    return ml_uicp_submit_syscmd(3, kCmdType, data, len, elem, const_cast<uicp_context *>(request));
}
int out_meeting(uicp_context *, void *, int)
{
    other_side();
    g_delivered++;
    return 0;
}
int out_counted(uicp_context *, void *, int)
{
    g_delivered++;
    return 0;
}
int in_restart(const uicp_context *, void *, int, uicp_resp_elem *)
{
    restart_timers();
    return 0;
}
int out_restart(uicp_context *, void *, int)
{
    restart_timers();
    return 0;
}

const uicp_dispatch_entry kEntries[] = {
    {1, 0, in_meeting, out_counted}, {2, 1, in_answered, out_meeting}, {3, 1, in_answered, out_counted},
    {4, 0, in_restart, out_counted}, {5, 1, in_answered, out_restart},
};
constexpr int kEntryCount = sizeof kEntries / sizeof kEntries[0];

uicp_context request_of(uint32_t protocol = kProtocol)
{
    uicp_context c{};
    c.session = 1;
    c.cmdtbl_type = protocol;
    return c;
}

bool eventually(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done())
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

// Where the other layer's callback runs.
enum class Where {
    CommandOnWorker,   // a command handler on the processor's worker
    CommandRunNow,     // a command handler in an immediate run on an application thread
    UiInputFunction,   // a UI input function on the dispatching application thread
    UiOutputFunction,  // a UI output function on the UI socket's worker
};

const char *name_of(Where w)
{
    switch (w) {
    case Where::CommandOnWorker: return "command handler on the worker";
    case Where::CommandRunNow: return "command handler in an immediate run";
    case Where::UiInputFunction: return "UI input function";
    case Where::UiOutputFunction: return "UI output function";
    }
    return "?";
}

struct Row {
    Where where;
    Call timer_call;
    Call other_call;
    int timer_expected;
    int other_expected;
};

// Runs a callback of the other layer (command 1 or 4, UI entry 1/2 or 4/5).
void start_other(Where where, std::thread *runner, bool restart = false)
{
    uint32_t cmd = restart ? 4 : 1;
    switch (where) {
    case Where::CommandOnWorker: {
        syscp_cmd_req req{cmd, kCmdType, nullptr, 0, nullptr, 0, nullptr};
        EXPECT_EQ(ml_syscp_submit_cmd(&req), 0);
        break;
    }
    case Where::CommandRunNow:
        *runner = std::thread([cmd] {
            syscp_cmd_req req{cmd, kCmdType, nullptr, 0, nullptr, 0, nullptr};
            ml_syscp_run_cmd_now(&req);
        });
        break;
    case Where::UiInputFunction:
        *runner = std::thread([cmd] {
            uicp_context c = request_of();
            ml_uicp_dispatch(&c, cmd, nullptr, 0);
        });
        break;
    case Where::UiOutputFunction: {
        uicp_context c = request_of();
        int arg = 1;
        EXPECT_EQ(ml_uicp_dispatch(&c, restart ? 5 : 2, &arg, sizeof arg), 0);
        break;
    }
    }
}

// One meeting of a timer handler and another layer's callback, then the
// application's checks and stops.
void run_row(const Row &row)
{
    testsupport::StdoutCapture capture;
    bl_dbg_thr_init(nullptr);
    Meeting meeting;
    meeting.timer_call = row.timer_call;
    meeting.other_call = row.other_call;
    g_meeting = &meeting;
    ASSERT_EQ(ml_timer_init(), 0);
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kCmdType, kCommands, 4), 0);
    ASSERT_EQ(ml_uicp_init(), 0);
    ASSERT_EQ(ml_uicp_register_cmdtbl(kProtocol, kEntries, kEntryCount), 0);
    meeting.other_timer = ml_timer_set_timer(1000, 0, nullptr, idle_handler, nullptr);
    ASSERT_NE(meeting.other_timer.load(), nullptr);
    ASSERT_NE(ml_timer_set_timer(1, 0, nullptr, meeting_handler, nullptr), nullptr);
    std::thread runner;
    start_other(row.where, &runner);
    if (runner.joinable())
        runner.join();
    ASSERT_TRUE(eventually([&] { return meeting.other_done.set.load() && meeting.timer_result != 1; }));
    EXPECT_EQ(meeting.met.load(), 0) << "the two callbacks ran at the same time";
    EXPECT_EQ(meeting.timer_result.load(), row.timer_expected) << "timer handler's " << name_of(row.timer_call);
    EXPECT_EQ(meeting.other_result.load(), row.other_expected) << name_of(row.where) << "'s " << name_of(row.other_call);

    // Whatever was refused changed nothing: the layers still run.
    uint64_t tick = 0;
    bool timers_up = ml_timer_tick(&tick) == 0;
    EXPECT_EQ(timers_up, row.other_call != Call::TimerDeinit || row.other_expected != 0);
    if (timers_up) {
        uint64_t later = tick;
        EXPECT_TRUE(eventually([&] { return ml_timer_tick(&later) == 0 && later > tick; }))
            << "the timer worker goes on";
    }
    if (row.other_call == Call::KillFiringTimer && row.other_expected != 0) {
        EXPECT_TRUE(eventually([&] { return meeting.timer_runs.load() > 1; })) << "the timer was kept";
    }
    int before = g_delivered.load();
    uicp_context c = request_of();
    int arg = 3;
    ASSERT_EQ(ml_uicp_dispatch(&c, 3, &arg, sizeof arg), 0);
    EXPECT_TRUE(eventually([&] { return g_delivered.load() > before; })) << "the processor and the socket run on";

    // The application's stops return.
    EXPECT_EQ(ml_uicp_deinit(), 0);
    EXPECT_EQ(ml_syscp_deinit(), 0);
    EXPECT_EQ(ml_timer_deinit(), 0);
    // And its starts work again.
    ASSERT_EQ(ml_timer_init(), 0);
    ASSERT_EQ(ml_syscp_init(), 0);
    EXPECT_EQ(ml_syscp_deinit(), 0);
    EXPECT_EQ(ml_timer_deinit(), 0);
    std::string out = capture.stop();
    if (::testing::Test::HasFailure())
        fprintf(stderr, "%s\n", out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
}

std::string where_label(Where w)
{
    static const char *const names[] = {"CommandOnWorker", "CommandRunNow", "UiInput", "UiOutput"};
    return names[static_cast<int>(w)];
}

std::string describe(const Row &row)
{
    return std::string(name_of(row.where)) + " calls " + name_of(row.other_call) + " while a timer handler calls " +
           name_of(row.timer_call);
}

void PrintTo(const Row &row, std::ostream *os) { *os << describe(row); }
void PrintTo(Where where, std::ostream *os) { *os << name_of(where); }

class CallbackStop : public ::testing::TestWithParam<Row> {};

TEST_P(CallbackStop, BothCallsCompleteOrAreRefusedAtOnce)
{
    const Row row = GetParam();
    SCOPED_TRACE(describe(row));
    EXPECT_IN_LIMITED_CHILD([&row] { run_row(row); });
}

std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    static const char *const call[] = {"SyscpDeinit",    "SyscpInit",       "SyscpRunNow", "UicpDeinit",
                                       "UicpInit",       "SetTimer",        "KillOther",   "KillFiring",
                                       "TimerDeinit",    "TimerInit"};
    const Row &r = info.param;
    return where_label(r.where) + "_" + call[static_cast<int>(r.other_call)] +
           "_WhileTimer_" + call[static_cast<int>(r.timer_call)];
}

// A timer handler stops the command processor or the UI socket while a
// callback of that layer uses the timer list. The timer worker counts as
// being inside a call of theirs: their stops from it are refused at once
// (their starts find them started), and the timer list's calls do not wait
// for the handler.
INSTANTIATE_TEST_SUITE_P(TimerHandlerStopsALayer, CallbackStop,
                         ::testing::Values(Row{Where::CommandOnWorker, Call::SyscpDeinit, Call::SetTimer, -1, 0},
                                           Row{Where::CommandOnWorker, Call::SyscpDeinit, Call::KillOtherTimer, -1, 0},
                                           Row{Where::CommandRunNow, Call::SyscpDeinit, Call::SetTimer, -1, 0},
                                           Row{Where::CommandOnWorker, Call::SyscpInit, Call::SetTimer, 0, 0},
                                           Row{Where::UiOutputFunction, Call::UicpDeinit, Call::SetTimer, -1, 0},
                                           Row{Where::UiOutputFunction, Call::UicpDeinit, Call::KillOtherTimer, -1, 0},
                                           Row{Where::UiInputFunction, Call::UicpDeinit, Call::SetTimer, -1, 0},
                                           Row{Where::UiOutputFunction, Call::UicpInit, Call::SetTimer, 0, 0},
                                           Row{Where::UiOutputFunction, Call::SyscpDeinit, Call::SetTimer, -1, 0},
                                           Row{Where::CommandOnWorker, Call::UicpDeinit, Call::SetTimer, -1, 0}),
                         row_name);

// A callback of the command processor or the UI socket stops the timer list
// or kills the timer whose handler runs while that handler is inside a call
// of the same layer (and waits for it): refused at once, nothing changed.
INSTANTIATE_TEST_SUITE_P(
    LayerCallbackStopsTheTimers, CallbackStop,
    ::testing::Values(Row{Where::CommandOnWorker, Call::SyscpDeinit, Call::TimerDeinit, -1, -1},
                      Row{Where::CommandOnWorker, Call::SyscpRunNow, Call::TimerDeinit, 0, -1},
                      Row{Where::CommandRunNow, Call::SyscpDeinit, Call::TimerDeinit, -1, -1},
                      Row{Where::CommandOnWorker, Call::SyscpDeinit, Call::KillFiringTimer, -1, -1},
                      Row{Where::UiOutputFunction, Call::UicpDeinit, Call::TimerDeinit, -1, -1},
                      Row{Where::UiOutputFunction, Call::UicpDeinit, Call::KillFiringTimer, -1, -1},
                      Row{Where::UiInputFunction, Call::UicpDeinit, Call::TimerDeinit, -1, -1},
                      Row{Where::CommandOnWorker, Call::SyscpDeinit, Call::TimerInit, -1, 0}),
    row_name);

// With no timer handler running, a callback of either layer stops the
// timer list and starts it again: both complete (the join waits only for
// the worker's sleep), and a timer set there fires.
class CallbackRestartsTheTimers : public ::testing::TestWithParam<Where> {};

TEST_P(CallbackRestartsTheTimers, WhenNoHandlerRuns)
{
    const Where where = GetParam();
    SCOPED_TRACE(name_of(where));
    EXPECT_IN_LIMITED_CHILD([where] {
        testsupport::StdoutCapture capture;
        bl_dbg_thr_init(nullptr);
        ASSERT_EQ(ml_timer_init(), 0);
        ASSERT_EQ(ml_syscp_init(), 0);
        ASSERT_EQ(ml_syscp_register_cmdtbl(kCmdType, kCommands, 4), 0);
        ASSERT_EQ(ml_uicp_init(), 0);
        ASSERT_EQ(ml_uicp_register_cmdtbl(kProtocol, kEntries, kEntryCount), 0);
        std::thread runner;
        start_other(where, &runner, true);
        if (runner.joinable())
            runner.join();
        ASSERT_TRUE(g_restart.done.wait());
        EXPECT_EQ(g_restart.deinit_result.load(), 0);
        EXPECT_EQ(g_restart.init_result.load(), 0);
        EXPECT_TRUE(eventually([] { return g_restart.fired.load() == 1; })) << "the new list runs its timers";
        EXPECT_EQ(ml_uicp_deinit(), 0);
        EXPECT_EQ(ml_syscp_deinit(), 0);
        EXPECT_EQ(ml_timer_deinit(), 0);
        capture.stop();
    });
}

std::string where_name(const ::testing::TestParamInfo<Where> &info) { return where_label(info.param); }

INSTANTIATE_TEST_SUITE_P(FromEachCallback, CallbackRestartsTheTimers,
                         ::testing::Values(Where::CommandOnWorker, Where::CommandRunNow, Where::UiInputFunction,
                                           Where::UiOutputFunction),
                         where_name);

// ---- the thread registry's alarm callbacks ----

// A stop of a service library made from an alarm callback of the thread
// registry joins that library's worker, whose end leaves the registry: the
// alarms are raised with the registry unlocked, so the stop completes and
// the library starts again afterwards.
enum class Stopped { Timers, Processor, Socket };
std::atomic<Stopped> g_stopped{Stopped::Timers};
std::atomic<int> g_alarm_stop_result{1};
std::atomic<int> g_alarms{0};

void stop_on_alarm(uint64_t, const bl_dbg_thr_alarm *)
{
    if (g_alarms++ > 0)
        return;
    switch (g_stopped.load()) {
    case Stopped::Timers: g_alarm_stop_result = ml_timer_deinit(); break;
    case Stopped::Processor: g_alarm_stop_result = ml_syscp_deinit(); break;
    case Stopped::Socket: g_alarm_stop_result = ml_uicp_deinit(); break;
    }
}

struct AlarmRow {
    Stopped stopped;
    bool process_wide; // the registry's own callback, else the stalled thread's
};

class RegistryAlarmStops : public ::testing::TestWithParam<AlarmRow> {};

TEST_P(RegistryAlarmStops, ALibraryWhoseWorkerIsRegistered)
{
    const AlarmRow row = GetParam();
    EXPECT_IN_LIMITED_CHILD([row] {
        testsupport::StdoutCapture capture;
        bl_dbg_thr_init_param callbacks{};
        if (row.process_wide)
            callbacks.alarm_fn = stop_on_alarm;
        bl_dbg_thr_init(&callbacks);
        g_stopped = row.stopped;
        ASSERT_EQ(ml_timer_init(), 0);
        ASSERT_EQ(ml_syscp_init(), 0);
        ASSERT_EQ(ml_uicp_init(), 0);
        // A registered thread that never beats: its heartbeat alarm comes
        // at the first pass.
        bl_dbg_thr_add_param stalled{};
        stalled.mode = BL_DBG_THR_MODE_REGISTERED | BL_DBG_THR_MODE_HEART;
        stalled.func_check_max = 30;
        stalled.heart_timeout = 1;
        std::strcpy(stalled.thread_name, "stalled");
        stalled.thr_id = 0x5157;
        if (!row.process_wide)
            stalled.alarm_fn = stop_on_alarm;
        ASSERT_EQ(bl_dbg_thr_add_ex(&stalled), 0);
        bl_dbg_thr_detection();
        EXPECT_GE(g_alarms.load(), 1);
        EXPECT_EQ(g_alarm_stop_result.load(), 0);
        bl_dbg_thr_del(stalled.thr_id);
        EXPECT_EQ(ml_timer_init(), 0);
        EXPECT_EQ(ml_syscp_init(), 0);
        EXPECT_EQ(ml_uicp_init(), 0);
        EXPECT_EQ(ml_uicp_deinit(), 0);
        EXPECT_EQ(ml_syscp_deinit(), 0);
        EXPECT_EQ(ml_timer_deinit(), 0);
        std::string out = capture.stop();
        EXPECT_NE(out.find("thread_name:stalled("), std::string::npos) << "the alarm is printed";
    });
}

std::string alarm_row_name(const ::testing::TestParamInfo<AlarmRow> &info)
{
    static const char *const names[] = {"TimerList", "CommandProcessor", "UiSocket"};
    return std::string(names[static_cast<int>(info.param.stopped)]) +
           (info.param.process_wide ? "_FromTheProcessWideCallback" : "_FromTheThreadsOwnCallback");
}

void PrintTo(const AlarmRow &row, std::ostream *os) { *os << alarm_row_name({row, 0}); }

INSTANTIATE_TEST_SUITE_P(FromAnAlarmCallback, RegistryAlarmStops,
                         ::testing::Values(AlarmRow{Stopped::Timers, false}, AlarmRow{Stopped::Processor, false},
                                           AlarmRow{Stopped::Socket, false}, AlarmRow{Stopped::Timers, true},
                                           AlarmRow{Stopped::Processor, true}, AlarmRow{Stopped::Socket, true}),
                         alarm_row_name);

} // namespace
