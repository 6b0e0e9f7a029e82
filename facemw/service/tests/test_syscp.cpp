// Command processor: registration, fail-closed authorisation, context and
// argument copies, submission order on the worker, answers through the
// response record, the drop of the oldest of 800 pending commands, and
// tear-down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bl_thread_info.h"
#include "ml_syscp_api.h"
#include "testsupport/testsupport.h"

namespace {

// Command type under which most tests register kTable, and the one request() fills in. A test that
// needs another table overwrites cmd_type afterwards.
constexpr uint32_t kType = 7;

// Record of the handler runs, written on the worker or on the thread of an immediate run and read
// by the test. Both vectors grow together under the mutex, so one index means the same run in
// each.
struct Ran {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> values; // first int of each argument, in run order
    std::vector<std::string> contexts;
    void add(int v, const char *ctx)
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(v);
        contexts.emplace_back(ctx);
        cv.notify_all();
    }
    // True once at least n runs are recorded, counted since the fixture was built and not since
    // the call, so tests with several rounds pass a running total. It gives false after 20
    // seconds, so a lost command fails the test instead of hanging it. Surplus runs go unnoticed
    // here; tests that care compare the exact size afterwards.
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return values.size() >= n; });
    }
};

// Handlers are plain functions without a user argument, so they reach the record of the current
// test through this pointer. It points into the fixture, so no handler may run once the fixture is
// gone.
Ran *g_ran;
// The gate holds gated_cmd inside its handler for as long as a test needs a busy worker. Tests
// change the flag under this mutex and then notify, so the waiting handler cannot miss the
// opening.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = true;

// Records the first int of the argument, or -1 without an argument, and answers with it: argument
// 5 gives result 5 and the data 10. The return value is that of the answer call, so an answer that
// fails makes the command fail too.
int record_cmd(syscp_cmd_msg *msg, syscp_resp_cmd **out)
{
    int value = -1;
    if (void *arg = ml_syscp_get_indata(msg))
        std::memcpy(&value, arg, sizeof value);
    int answer = value * 2;
    // Answer first: a test that sees the run also sees the answer.
    int rc = ml_syscp_submit_rescmd(value, out, &answer, sizeof answer);
    // The context is read as a C string and copied into the record, so the entry outlives the
    // message.
    g_ran->add(value, reinterpret_cast<const char *>(ml_syscp_get_context(msg)));
    return rc;
}

int gated_cmd(syscp_cmd_msg *msg, syscp_resp_cmd **out)
{
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    g_gate_cv.wait(lock, [] { return g_gate_open; });
    // Released before the answer and the recording, so the gate mutex is not held while the
    // processor or the mutex of the record is used.
    lock.unlock();
    return record_cmd(msg, out);
}

// Leaves no trace in the record, so wait_for cannot be used to wait for this command.
int failing_cmd(syscp_cmd_msg *, syscp_resp_cmd **) { return 3; }

// Each row is a command number, its handler and its authorisation level. Tests that pass a count
// of 1 register only the first row.
const syscp_cmd_entry kTable[] = {
    {1, record_cmd, 0},
    {2, record_cmd, 5}, // needs authorisation
    {3, gated_cmd, 0},
    {4, failing_cmd, 0},
};

class Syscp : public ::testing::Test {
protected:
    // The record and the gate are globals that outlive a test, so each test sets them up afresh
    // before it starts the processor.
    void SetUp() override
    {
        bl_dbg_thr_init(nullptr);
        g_ran = &ran_;
        g_gate_open = true;
    }
    // The gate opens first because a test may have ended early with the worker still inside
    // gated_cmd, and the deinit would then wait for a handler that cannot finish. The deinit comes
    // before the fixture is destroyed because handlers write to ran_. Its result is ignored: a
    // test may have stopped the processor already.
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(g_gate_mutex);
            g_gate_open = true;
        }
        g_gate_cv.notify_all();
        ml_syscp_deinit();
        // A callback cannot be removed; this one decides as no callback does.
        ml_syscp_register_auth_func(levels_refused);
    }
    // Zero accepts and anything else refuses, so level 0 passes and level 5 is refused.
    static long levels_refused(const void *, uint32_t level) { return level != 0; }
    // Builds a request that only points at the caller's storage. A null arg gives length 0. The
    // record behind out is written later by the answer, so it has to live until the run has been
    // seen.
    static syscp_cmd_req request(uint32_t cmd, int *arg, const char *context = nullptr, int context_size = 0,
                                 syscp_resp_cmd *out = nullptr)
    {
        return syscp_cmd_req{cmd, kType, arg, arg ? static_cast<int32_t>(sizeof *arg) : 0,
                             const_cast<char *>(context), context_size, out};
    }
    Ran ran_;
};

TEST_F(Syscp, RegistrationLimitsAndLifecycle)
{
    EXPECT_EQ(ml_syscp_deinit(), -1) << "not initialised";
    EXPECT_EQ(ml_syscp_register_cmdtbl(kType, nullptr, 1), -1);
    EXPECT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 0), -1);
    EXPECT_EQ(ml_syscp_register_auth_func(nullptr), -1);
    // Fills every table slot before the processor is initialised, which shows that registration
    // does not depend on the init. The next registration is then the one too many.
    for (int i = 0; i < SYSCP_CMDTBL_TOTAL; i++)
        ASSERT_EQ(ml_syscp_register_cmdtbl(100 + i, kTable, 1), 0);
    testsupport::StdoutCapture capture;
    EXPECT_EQ(ml_syscp_register_cmdtbl(200, kTable, 1), -1);
    ASSERT_EQ(ml_syscp_init(), 0);
    EXPECT_EQ(ml_syscp_init(), 0);
    std::string out = capture.stop();
    EXPECT_NE(out.find("please add SYSCP_CMDTBL_TOTAL value"), std::string::npos);
    EXPECT_NE(out.find("ml_syscp_init already inited"), std::string::npos);

    int arg = 1;
    syscp_cmd_req req = request(1, &arg);
    // Type 100 is the first of the tables registered in the loop above, so this request proves
    // that tables registered before the init are used.
    req.cmd_type = 100;
    EXPECT_EQ(ml_syscp_submit_cmd(&req), 0);
    ASSERT_TRUE(ran_.wait_for(1));
    // Deinit unregisters every table.
    EXPECT_EQ(ml_syscp_deinit(), 0);
    ASSERT_EQ(ml_syscp_init(), 0);
    // The processor runs again here, so the refusal comes from the missing table and not from a
    // missing init.
    EXPECT_EQ(ml_syscp_submit_cmd(&req), -1);
    EXPECT_EQ(ml_syscp_run_cmd_now(&req), -1);
}

long allow_all(const void *, uint32_t) { return 0; }
long refuse_all(const void *, uint32_t) { return 1; }

// Rows: callback (none, allowing, refusing), context present, entry level,
// and whether submission and immediate run are accepted. An installed
// callback decides also without context; no callback refuses any level.
TEST_F(Syscp, AuthorisationFailsClosed)
{
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
    // The order of the rows matters. A null auth leaves the current callback in place, and a
    // callback cannot be removed, so the rows without one must come before the first row that
    // installs allow_all.
    struct Case {
        const char *name;
        syscp_auth_func auth;
        bool context;
        uint32_t cmd;
        bool accepted;
    } cases[] = {
        {"no level, no callback, no context", nullptr, false, 1, true},
        {"level, no callback, with context", nullptr, true, 2, false},
        {"level, no callback, no context", nullptr, false, 2, false},
        {"level, allowing callback, no context", allow_all, false, 2, true},
        {"level, allowing callback, with context", allow_all, true, 2, true},
        {"level, refusing callback, with context", refuse_all, true, 2, false},
        {"no level, refusing callback, with context", refuse_all, true, 1, false},
        {"no level, refusing callback, no context", refuse_all, false, 1, false},
        {"level, refusing callback, no context", refuse_all, false, 2, false},
    };
    size_t runs = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Registering null is itself refused with -1, so rows without a callback have to skip the
        // call.
        if (c.auth != nullptr) {
            ASSERT_EQ(ml_syscp_register_auth_func(c.auth), 0);
        }
        int arg = 5;
        // The size 4 counts the terminating zero of the three letters.
        syscp_cmd_req req = request(c.cmd, &arg, c.context ? "ctx" : nullptr, c.context ? 4 : 0);
        EXPECT_EQ(ml_syscp_submit_cmd(&req), c.accepted ? 0 : -1);
        EXPECT_EQ(ml_syscp_run_cmd_now(&req), c.accepted ? 0 : -1);
        // An accepted row runs twice, once on the worker and once at once. Three of the nine rows
        // are accepted, so the total ends at 6.
        runs += c.accepted ? 2 : 0;
        ASSERT_TRUE(ran_.wait_for(runs));
    }
    // wait_for is content with enough runs, so a command that was wrongly accepted gets a moment
    // to show up before the exact count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(ran_.mutex);
    EXPECT_EQ(ran_.values.size(), runs) << "a refused command ran";
}

TEST_F(Syscp, WorkerRunsInOrderWithCopiesAndAnswers)
{
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
    // With the terminating zero the sizes are 511 and 512, the two sides of the limit for a
    // context copy.
    std::string ctx511(510, 'c'), ctx512(511, 'd');
    // Sized once at the start, because the requests keep pointers to the elements and a growing
    // vector would move them.
    std::vector<syscp_resp_cmd> answers(50);
    for (int i = 0; i < 50; i++) {
        int arg = i; // copied: the local changes right after
        // Only request 1 carries the longer context, so its neighbours show that an oversized
        // context costs the context alone: command 1 is still accepted, run and answered.
        const std::string &ctx = i == 1 ? ctx512 : ctx511;
        syscp_cmd_req req = request(1, &arg, ctx.c_str(), static_cast<int>(ctx.size() + 1), &answers[i]);
        answers[i].cmd = 1;
        ASSERT_EQ(ml_syscp_submit_cmd(&req), 0);
        // A worker that read the caller's variable instead of a copy could record -100 here.
        arg = -100;
    }
    ASSERT_TRUE(ran_.wait_for(50));
    std::lock_guard<std::mutex> lock(ran_.mutex);
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(ran_.values[i], i);
        // The handler gives the argument as result and its double as data, so run 3 must show 3
        // and 6. A mix-up between records would break the pairing.
        EXPECT_EQ(answers[i].result, i);
        ASSERT_NE(answers[i].data, nullptr);
        ASSERT_EQ(answers[i].data_len, 4);
        int data;
        std::memcpy(&data, answers[i].data, sizeof data);
        EXPECT_EQ(data, 2 * i);
        EXPECT_EQ(ml_syscp_resp_cmd_free(&answers[i]), 0);
        EXPECT_EQ(ml_syscp_resp_cmd_free(&answers[i]), -1) << "freed twice";
    }
    EXPECT_EQ(ran_.contexts[0], ctx511) << "511 bytes are copied";
    EXPECT_EQ(ran_.contexts[1], "") << "512 bytes are not";

    // A failing handler in the worker is logged and the next command runs;
    // run at once it gives -1.
    int arg = 99;
    // The lock on ran_.mutex is still held from here to the end of the test. That works because
    // failing_cmd does not record; a recording handler run at once on this thread would block on
    // the same mutex.
    syscp_cmd_req fail = request(4, &arg);
    EXPECT_EQ(ml_syscp_submit_cmd(&fail), 0);
    // The handler returns 3, but the caller of an immediate run sees -1, not the handler's own
    // value.
    EXPECT_EQ(ml_syscp_run_cmd_now(&fail), -1);
    // A request without a record must not make its handler fail. record_cmd relies on this, since
    // it answers without looking at out.
    syscp_resp_cmd *none = nullptr;
    EXPECT_EQ(ml_syscp_submit_rescmd(0, &none, &arg, 4), 0) << "needn't dispatch response";
    EXPECT_EQ(ml_syscp_submit_rescmd(0, nullptr, &arg, 4), 0);
    EXPECT_EQ(ml_syscp_resp_cmd_free(nullptr), -1);
}

TEST_F(Syscp, ArgumentLargerThanTheResponseMemoryIsRefused)
{
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
    // Larger than the whole response memory, so no state of that memory could make it fit. The
    // request is written out by hand because request() only takes an int.
    std::vector<char> big(SYSCP_MEM_SIZE + 16, 'x');
    syscp_cmd_req req{1, kType, big.data(), static_cast<int32_t>(big.size()), nullptr, 0, nullptr};
    testsupport::StdoutCapture capture;
    EXPECT_EQ(ml_syscp_submit_cmd(&req), -1);
    EXPECT_EQ(ml_syscp_run_cmd_now(&req), -1);
    std::string out = capture.stop();
    EXPECT_NE(out.find("arg size too long: "), std::string::npos);
    EXPECT_NE(out.find("begin dump SYS_MSG"), std::string::npos);
}

TEST_F(Syscp, FullPendingQueueDropsTheOldestCommand)
{
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = false;
    }
    // The gated command records -1, a value none of the numbered commands uses, so its place in
    // the run order can be told apart.
    int arg = -1;
    syscp_cmd_req gate = request(3, &arg);
    ASSERT_EQ(ml_syscp_submit_cmd(&gate), 0);
    // Wait until the worker holds the gated command, then fill all slots.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // One submission more than there are slots. With 800 slots the arguments run from 0 to 800,
    // and the last one pushes out command 0. If the worker had not yet taken the gated command,
    // that one would be the oldest and would be dropped instead. The submission that causes the
    // drop still returns 0.
    for (int i = 0; i < SYSCP_CMD_MSG_COUNT + 1; i++) {
        arg = i;
        syscp_cmd_req req = request(1, &arg);
        ASSERT_EQ(ml_syscp_submit_cmd(&req), 0);
    }
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    // The gated command plus the survivors: 1 + 800 = 801 runs.
    ASSERT_TRUE(ran_.wait_for(SYSCP_CMD_MSG_COUNT + 1));
    // Leaves time for a command that should have been dropped to run after all, which the exact
    // size below would reveal.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(ran_.mutex);
    ASSERT_EQ(ran_.values.size(), static_cast<size_t>(SYSCP_CMD_MSG_COUNT + 1));
    EXPECT_EQ(ran_.values[0], -1);
    EXPECT_EQ(ran_.values[1], 1) << "command 0 was dropped";
    EXPECT_EQ(ran_.values.back(), SYSCP_CMD_MSG_COUNT);
}

// Command 11 stands in both tables with different handlers: the one in kFirst fails, the one in
// kSecond records. The return value of a run therefore tells which entry was used.
const syscp_cmd_entry kFirst[] = {{10, record_cmd, 0}, {11, failing_cmd, 0}};
const syscp_cmd_entry kSecond[] = {{11, record_cmd, 0}, {12, record_cmd, 0}};

TEST_F(Syscp, TheEntryThatIsCheckedIsTheOneThatRuns)
{
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kFirst, 2), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kSecond, 2), 0);
    int arg = 12;
    syscp_cmd_req only_second = request(12, &arg);
    EXPECT_EQ(ml_syscp_run_cmd_now(&only_second), 0);
    arg = 11;
    syscp_cmd_req in_both = request(11, &arg);
    EXPECT_EQ(ml_syscp_run_cmd_now(&in_both), 0) << "the later table's entry is checked and run";
    arg = 10;
    syscp_cmd_req only_first = request(10, &arg);
    EXPECT_EQ(ml_syscp_submit_cmd(&only_first), 0);
    ASSERT_TRUE(ran_.wait_for(3));
    std::lock_guard<std::mutex> lock(ran_.mutex);
    // The first two ran at once on this thread, before the third was submitted, so the order is
    // fixed although two threads record.
    EXPECT_EQ(ran_.values, (std::vector<int>{12, 11, 10}));
}

TEST_F(Syscp, ResponseMemoryHandsOutAndTakesBackBlocks)
{
    // Zeroed so that the allocation before the init meets a defined, empty manager.
    syscp_mem_mgr mgr{};
    EXPECT_EQ(syscp_mem_init(nullptr, 4, 1024), -1);
    EXPECT_EQ(syscp_mem_init(&mgr, 0, 1024), -1);
    EXPECT_EQ(syscp_mem_malloc(&mgr, 16), nullptr) << "not initialised";
    ASSERT_EQ(syscp_mem_init(&mgr, 8, 1024), 0);
    EXPECT_EQ(syscp_mem_malloc(&mgr, 0), nullptr);
    void *a = syscp_mem_malloc(&mgr, 500);
    void *b = syscp_mem_malloc(&mgr, 500);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two blocks of 500 take at least 1000 of the 1024 bytes, so a third cannot fit.
    EXPECT_EQ(syscp_mem_malloc(&mgr, 500), nullptr) << "exhausted";
    EXPECT_EQ(syscp_mem_free(&mgr, a, 0), -1);
    EXPECT_EQ(syscp_mem_free(&mgr, nullptr, 500), -1);
    EXPECT_EQ(syscp_mem_free(&mgr, a, 500), 0);
    EXPECT_EQ(syscp_mem_free(&mgr, b, 500), 0);
    // No single returned block of 500 could serve this, so the request succeeds only if the space
    // of both is usable as one piece again.
    EXPECT_NE(syscp_mem_malloc(&mgr, 1000), nullptr);
    EXPECT_EQ(syscp_mem_deinit(&mgr), 0);
}

int g_record_handler_calls;
int count_handler(void *) { return ++g_record_handler_calls, 0; }

// A record given a new tag while its request's handler still runs has moved
// on: the late answer is dropped, neither stored nor handed to the record's
// handler. An answer to a record whose tag stayed is stored.
TEST_F(Syscp, AnswersForARetaggedRecordAreDropped)
{
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
    // The counter is global and keeps its value between tests in one process.
    g_record_handler_calls = 0;
    syscp_resp_cmd moved{}, kept{};
    for (syscp_resp_cmd *r : {&moved, &kept}) {
        r->cmd = 3;
        r->tag = 7;
        r->handler = count_handler;
    }
    {
        // The gate is closed before the submissions, so neither handler can answer before moved
        // has its new tag. Without it the worker could win the race and store the answer.
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = false;
    }
    int a = 1, b = 2;
    syscp_cmd_req first = request(3, &a, nullptr, 0, &moved);
    syscp_cmd_req second = request(3, &b, nullptr, 0, &kept);
    ASSERT_EQ(ml_syscp_submit_cmd(&first), 0);
    ASSERT_EQ(ml_syscp_submit_cmd(&second), 0);
    EXPECT_EQ(ml_syscp_resp_retag(&moved, 8), 0);
    EXPECT_EQ(ml_syscp_resp_retag(nullptr, 8), -1);
    testsupport::StdoutCapture capture;
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    bool ran = ran_.wait_for(2);
    std::string out = capture.stop();
    ASSERT_TRUE(ran);
    // The message names tag 7, the one the record had at submission, and not the new tag 8.
    EXPECT_NE(out.find("stale answer dropped: cmd=0x3, tag=7"), std::string::npos) << out;
    EXPECT_EQ(moved.data, nullptr);
    // The record started zeroed, and a stored answer would have left the argument 1 here.
    EXPECT_EQ(moved.result, 0);
    EXPECT_EQ(kept.result, 2);
    ASSERT_NE(kept.data, nullptr);
    EXPECT_EQ(g_record_handler_calls, 1);
    EXPECT_EQ(ml_syscp_resp_cmd_free(&kept), 0);
}

constexpr uint32_t kSelfType = 8;
// Starts at 1, which is neither success nor refusal, so a handler that did not run cannot pass for
// either.
std::atomic<int> g_inner_deinit{1};

// The deinit comes before the recording, so a test that sees the run also sees the result of the
// inner call.
int deinit_cmd(syscp_cmd_msg *msg, syscp_resp_cmd **out)
{
    g_inner_deinit = ml_syscp_deinit();
    return record_cmd(msg, out);
}

const syscp_cmd_entry kSelfTable[] = {{1, deinit_cmd, 0}};

// A deinit from inside a handler, on the worker or in an immediate run,
// cannot stop the processor under itself: it returns -1 and changes
// nothing. Commands go on running; a deinit from outside then works.
TEST_F(Syscp, DeinitFromAHandlerIsRefused)
{
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kSelfType, kSelfTable, 1), 0);
    int arg = 1;
    syscp_cmd_req self = request(1, &arg);
    self.cmd_type = kSelfType;
    testsupport::StdoutCapture capture;
    ASSERT_EQ(ml_syscp_submit_cmd(&self), 0);
    ASSERT_TRUE(ran_.wait_for(1));
    EXPECT_EQ(g_inner_deinit.load(), -1) << "on the worker";
    // Reset, so the second check cannot be satisfied by the -1 left over from the worker run.
    g_inner_deinit = 1;
    ASSERT_EQ(ml_syscp_run_cmd_now(&self), 0);
    EXPECT_EQ(g_inner_deinit.load(), -1) << "in an immediate run";
    std::string out = capture.stop();
    EXPECT_NE(out.find("bl_thread_join error"), std::string::npos);
    // Still registered and running, with its response memory.
    int answer_from = 10;
    syscp_resp_cmd resp{};
    syscp_cmd_req with_answer = request(1, &answer_from, nullptr, 0, &resp);
    ASSERT_EQ(ml_syscp_submit_cmd(&with_answer), 0);
    for (int i = 0; i < 5; i++) {
        int v = 20 + i;
        syscp_cmd_req req = request(1, &v);
        ASSERT_EQ(ml_syscp_submit_cmd(&req), 0);
    }
    // Two runs of the self-stopping command, one with an answer and five plain ones make 8.
    ASSERT_TRUE(ran_.wait_for(8));
    ASSERT_NE(resp.data, nullptr);
    // The argument 10 comes back doubled.
    EXPECT_EQ(*static_cast<int *>(resp.data), 20);
    EXPECT_EQ(ml_syscp_resp_cmd_free(&resp), 0);
    EXPECT_EQ(ml_syscp_deinit(), 0);
    EXPECT_EQ(ml_syscp_deinit(), -1) << "twice";
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
    int again = 30;
    syscp_cmd_req req = request(1, &again);
    ASSERT_EQ(ml_syscp_submit_cmd(&req), 0);
    // The record goes on counting across the restart, so this is run number 9.
    ASSERT_TRUE(ran_.wait_for(9));
}

// Start and stop calls from each kind of callback of the processor: a
// handler (on the worker, or in an immediate run), the authorisation
// callback and an answer record's handler. The deinit is refused with -1
// and changes nothing; the init finds the processor initialised (0).
enum class Action { None, Init, Deinit };
// Armed by the test with the call to make. act() takes it out again, so one arming leads to one
// call.
std::atomic<Action> g_action{Action::None};
std::atomic<int> g_action_result{1};

// The exchange reads and disarms in one step, so callbacks that come later, or at the same time on
// another thread, do nothing. The result goes to g_action_result, while the return value stays 0
// so that callers used as handlers still report success.
int act()
{
    Action a = g_action.exchange(Action::None);
    if (a != Action::None)
        g_action_result = a == Action::Init ? ml_syscp_init() : ml_syscp_deinit();
    return 0;
}

// Acts before it records, so the result of the action is in place once the run is visible.
int acting_cmd(syscp_cmd_msg *msg, syscp_resp_cmd **out)
{
    act();
    return record_cmd(msg, out);
}
// Apart from the action it decides like levels_refused, so commands of level 0 still pass.
long acting_auth(const void *, uint32_t level)
{
    act();
    return level != 0;
}
int acting_answer_handler(void *) { return act(); }

const syscp_cmd_entry kActingTable[] = {{1, acting_cmd, 0}};

TEST_F(Syscp, StartAndStopFromCallbacks)
{
    enum Kind { kWorkerHandler, kRunNowHandler, kAuthCallback, kAnswerHandler };
    testsupport::StdoutCapture capture;
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kSelfType, kActingTable, 1), 0);
    ASSERT_EQ(ml_syscp_register_auth_func(acting_auth), 0);
    size_t runs = 0;
    for (Kind kind : {kWorkerHandler, kRunNowHandler, kAuthCallback, kAnswerHandler})
        for (Action action : {Action::Deinit, Action::Init}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + (action == Action::Init ? " init" : " deinit"));
            // The value 1 marks an action that has not happened; the expected results are 0 and
            // -1.
            g_action_result = 1;
            g_action = action;
            int arg = 1;
            char context[4] = "ctx";
            syscp_resp_cmd resp{};
            resp.handler = acting_answer_handler;
            syscp_cmd_req req = request(1, &arg, context, sizeof context, kind == kAnswerHandler ? &resp : nullptr);
            req.cmd_type = kind == kWorkerHandler || kind == kRunNowHandler ? kSelfType : kType;
            if (kind == kRunNowHandler)
                ASSERT_EQ(ml_syscp_run_cmd_now(&req), 0);
            else
                ASSERT_EQ(ml_syscp_submit_cmd(&req), 0);
            ASSERT_TRUE(ran_.wait_for(++runs));
            EXPECT_EQ(g_action_result.load(), action == Action::Init ? 0 : -1);
            if (kind == kAnswerHandler) {
                EXPECT_EQ(ml_syscp_resp_cmd_free(&resp), 0) << "the response memory stayed";
            }
            // Still initialised, registered and running.
            syscp_cmd_req next = request(1, &arg);
            // Each round adds this second run, so the four kinds with two actions end at 16 runs.
            ASSERT_EQ(ml_syscp_submit_cmd(&next), 0);
            ASSERT_TRUE(ran_.wait_for(++runs));
        }
    capture.stop();
}

// The same calls from a handler while another thread's deinit waits for
// it (the handler first waits until that deinit has unregistered the
// tables): both are refused with -1, the deinit ends, and a later init
// works.
constexpr uint32_t kProbeType = 9;
int probe_cmd(syscp_cmd_msg *, syscp_resp_cmd **) { return 0; }
const syscp_cmd_entry kProbeTable[] = {{1, probe_cmd, 0}};
// Tells the test that the handler has been entered. Stopping earlier could end the processor
// before the command has started.
std::atomic<int> g_waiting_entered{0};

// Runs the probe again and again until it is refused, which shows that the other thread's deinit
// has removed the tables; only then does it act. It records nothing, so these runs do not count in
// ran_.
int acting_during_deinit_cmd(syscp_cmd_msg *, syscp_resp_cmd **)
{
    g_waiting_entered++;
    // The probe has no argument, context or record, and its handler does nothing, so repeating it
    // has no side effects.
    syscp_cmd_req probe{1, kProbeType, nullptr, 0, nullptr, 0, nullptr};
    while (ml_syscp_run_cmd_now(&probe) == 0)
        std::this_thread::yield();
    return act();
}
const syscp_cmd_entry kDuringDeinitTable[] = {{1, acting_during_deinit_cmd, 0}};

TEST_F(Syscp, StartAndStopFromAHandlerThatADeinitWaitsFor)
{
    testsupport::StdoutCapture capture;
    for (bool on_worker : {true, false})
        for (Action action : {Action::Deinit, Action::Init}) {
            SCOPED_TRACE(std::string(on_worker ? "worker" : "immediate run") +
                         (action == Action::Init ? " init" : " deinit"));
            ASSERT_EQ(ml_syscp_init(), 0);
            ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
            ASSERT_EQ(ml_syscp_register_cmdtbl(kSelfType, kDuringDeinitTable, 1), 0);
            // The probe table must be there before the handler starts; otherwise the first probe
            // would be refused and the handler would act before any deinit. All tables are
            // registered anew in each round because the deinit removes them.
            ASSERT_EQ(ml_syscp_register_cmdtbl(kProbeType, kProbeTable, 1), 0);
            g_waiting_entered = 0;
            g_action_result = 1;
            g_action = action;
            syscp_cmd_req req = request(1, nullptr);
            req.cmd_type = kSelfType;
            // An immediate run needs a thread of its own. Its handler returns only after the
            // deinit below has begun, so running it on this thread would never end.
            std::thread runner;
            if (on_worker)
                ASSERT_EQ(ml_syscp_submit_cmd(&req), 0);
            else
                runner = std::thread([&] { EXPECT_EQ(ml_syscp_run_cmd_now(&req), 0); });
            while (g_waiting_entered.load() == 0)
                std::this_thread::yield();
            EXPECT_EQ(ml_syscp_deinit(), 0);
            if (runner.joinable())
                runner.join();
            // The handler has finished by now, so a leftover 1 would mean that its action was not
            // carried out.
            EXPECT_EQ(g_action_result.load(), -1);
            // Stopped: a later start works.
            int arg = 5;
            syscp_cmd_req next = request(1, &arg);
            EXPECT_EQ(ml_syscp_submit_cmd(&next), -1) << "unregistered";
            ASSERT_EQ(ml_syscp_init(), 0);
            ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
            size_t before = ran_.values.size();
            ASSERT_EQ(ml_syscp_submit_cmd(&next), 0);
            ASSERT_TRUE(ran_.wait_for(before + 1));
            ASSERT_EQ(ml_syscp_deinit(), 0);
        }
    capture.stop();
}

// Answer data taken before a deinit belongs to a response memory that is
// gone: freeing it after the next init is refused with -1, whether the new
// memory is free there or holds blocks of its own.
TEST_F(Syscp, AnswerDataFromBeforeDeinitIsRefused)
{
    size_t runs = 0;
    for (int round = 0; round < 4; round++) {
        ASSERT_EQ(ml_syscp_init(), 0);
        ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
        int arg = round;
        // old keeps a pointer into the first response memory across the restart, while fresh gets
        // its block from the second.
        syscp_resp_cmd old{}, fresh{};
        syscp_cmd_req req = request(1, &arg, nullptr, 0, &old);
        ASSERT_EQ(ml_syscp_submit_cmd(&req), 0);
        ASSERT_TRUE(ran_.wait_for(++runs));
        ASSERT_NE(old.data, nullptr);
        ASSERT_EQ(ml_syscp_deinit(), 0);
        testsupport::StdoutCapture capture;
        EXPECT_EQ(ml_syscp_resp_cmd_free(&old), -1) << "no response memory";
        ASSERT_EQ(ml_syscp_init(), 0);
        EXPECT_EQ(ml_syscp_resp_cmd_free(&old), -1) << "free memory of the new ring";
        ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
        syscp_cmd_req next = request(1, &arg, nullptr, 0, &fresh);
        ASSERT_EQ(ml_syscp_submit_cmd(&next), 0);
        ASSERT_TRUE(ran_.wait_for(++runs));
        ASSERT_NE(fresh.data, nullptr);
        // If the new memory hands out the same address again, the old pointer cannot be told from
        // the fresh one. Freeing it would then release the block of fresh and spoil the check on
        // fresh below.
        if (fresh.data != old.data) { // the same address is the new owner's block
            EXPECT_EQ(ml_syscp_resp_cmd_free(&old), -1) << "new ring in use";
        }
        std::string out = capture.stop();
        EXPECT_NE(out.find("syscp_mem_free error"), std::string::npos);
        EXPECT_EQ(ml_syscp_resp_cmd_free(&fresh), 0);
        EXPECT_EQ(ml_syscp_resp_cmd_free(&fresh), -1) << "freed already";
        ASSERT_EQ(ml_syscp_deinit(), 0);
    }
}

// Callers submit, run at once and answer while the processor is
// initialised and stopped again in a loop: every call either works or is
// refused, and nothing is left running afterwards.
TEST_F(Syscp, CallsBesideAnInitAndDeinitLoop)
{
    testsupport::StdoutCapture capture;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> callers;
    // Thread 0 submits to the worker and thread 1 runs at once, so both ways in are tried against
    // the start and the stop.
    for (int t = 0; t < 2; t++)
        callers.emplace_back([&, t] {
            while (!stop) {
                int arg = t;
                syscp_cmd_req req = request(1, &arg);
                int rc = t == 0 ? ml_syscp_submit_cmd(&req) : ml_syscp_run_cmd_now(&req);
                if (rc == 0)
                    accepted++;
            }
        });
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(ml_syscp_init(), 0);
        ASSERT_EQ(ml_syscp_register_cmdtbl(kType, kTable, 4), 0);
        int before = accepted.load();
        // Without this wait all 20 rounds could pass before a caller was scheduled, and nothing
        // would have been tested side by side.
        while (accepted.load() == before) // a caller got in while it ran
            std::this_thread::yield();
        ASSERT_EQ(ml_syscp_deinit(), 0);
    }
    // The callers are joined before the capture ends and before the locals they refer to go away.
    stop = true;
    for (std::thread &t : callers)
        t.join();
    capture.stop();
    int arg = 1;
    syscp_cmd_req req = request(1, &arg);
    EXPECT_EQ(ml_syscp_run_cmd_now(&req), -1) << "unregistered";
}

} // namespace
