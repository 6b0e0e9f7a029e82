// UI command socket: dispatch of answering and plain requests from several
// threads, delivery on the response worker with the matching context,
// release of elements, sequenced data, synchronous waits, and refusal of
// wake datagrams from other processes, tables kept across deinit, and an
// init that waits for its socket's name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bl_thread_info.h"
#include "ml_uicp_api.h"
#include "testsupport/testsupport.h"

namespace {

constexpr uint32_t kSyscpType = 3;
constexpr uint32_t kProtocol = 0x21;

// Command handler: answers with the request's session number and argument.
int answer_cmd(syscp_cmd_msg *msg, syscp_resp_cmd **out)
{
    int arg = 0;
    std::memcpy(&arg, ml_syscp_get_indata(msg), sizeof arg);
    int session = 0;
    std::memcpy(&session, ml_syscp_get_context(msg), sizeof session);
    int answer[2] = {session, arg};
    return ml_syscp_submit_rescmd(0, out, answer, sizeof answer);
}

// Command 2 answers like command 1 once the gate opens.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = true;
std::atomic<int> g_gated_runs{0};
std::atomic<int> g_gate_entered{0};

int gated_answer_cmd(syscp_cmd_msg *msg, syscp_resp_cmd **out)
{
    g_gate_entered++;
    {
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        g_gate_cv.wait(lock, [] { return g_gate_open; });
    }
    int rc = answer_cmd(msg, out);
    g_gated_runs++;
    return rc;
}

void set_gate(bool open)
{
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = open;
    }
    g_gate_cv.notify_all();
}

const syscp_cmd_entry kCommands[] = {{1, answer_cmd, 0}, {2, gated_answer_cmd, 0}};

// Injected element clock: stands still unless moved, or advances by one on
// every read; a read on the stall thread can be made to sleep once.
std::atomic<uint64_t> g_fake_ms{1000000};
std::atomic<bool> g_fake_ticks{false};
std::atomic<uint64_t> g_stall_thread{0};
uint64_t fake_now()
{
    uint64_t now = g_fake_ticks ? g_fake_ms.fetch_add(1) : g_fake_ms.load();
    uint64_t stall = g_stall_thread.load();
    if (stall != 0 && stall == static_cast<uint64_t>(pthread_self()) &&
        g_stall_thread.compare_exchange_strong(stall, 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return now;
}

struct Delivery {
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen; // context session, answered session
    std::set<uint64_t> threads;
    std::atomic<int> count{0};
    std::atomic<int> mismatched{0};
    std::atomic<int> last_result{0};
    std::atomic<uint16_t> in_seq{0}, out_seq{0};
};
Delivery *g_delivery;

int in_async(const uicp_context *request, void *data, int len, uicp_resp_elem *elem)
{
    return ml_uicp_submit_syscmd(1, kSyscpType, data, len, elem, const_cast<uicp_context *>(request));
}

int in_no_answer(const uicp_context *, void *, int, uicp_resp_elem *) { return UICP_NO_ANSWER; }
int in_fails(const uicp_context *, void *, int, uicp_resp_elem *) { return 5; }
int in_keeps(const uicp_context *, void *, int, uicp_resp_elem *) { return 0; }
int in_gated(const uicp_context *request, void *data, int len, uicp_resp_elem *elem)
{
    return ml_uicp_submit_syscmd(2, kSyscpType, data, len, elem, const_cast<uicp_context *>(request));
}

int in_wrapped(const uicp_context *request, void *data, int len, uicp_resp_elem *elem)
{
    auto *wrapper = static_cast<uicp_seq_data *>(data);
    g_delivery->in_seq = wrapper->seq;
    return ml_uicp_submit_syscmd(1, kSyscpType, wrapper->data, len, elem, const_cast<uicp_context *>(request));
}

int out_record(uicp_context *context, void *data, int len)
{
    Delivery *d = g_delivery;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->threads.insert(static_cast<uint64_t>(pthread_self()));
        int answered = -1;
        if (data != nullptr && len == 8)
            std::memcpy(&answered, data, sizeof answered);
        if (context->cmd_flag != 0)
            std::memcpy(&answered, static_cast<uicp_seq_data *>(data)->data, sizeof answered);
        d->seen.emplace_back(context->session, answered);
        if (answered != context->session && context->cmd_flag == 0 && len == 8)
            d->mismatched++;
    }
    if (context->cmd_flag != 0)
        d->out_seq = static_cast<uicp_seq_data *>(data)->seq;
    d->count++;
    return 0;
}

const uicp_dispatch_entry kEntries[] = {
    {1, 1, in_async, out_record},     {2, 1, in_no_answer, out_record}, {3, 1, in_fails, out_record},
    {4, 0, in_no_answer, out_record}, {5, 1, in_keeps, out_record},     {6, 1, in_wrapped, out_record},
    {7, 1, in_gated, out_record},
};
constexpr int kEntryCount = sizeof kEntries / sizeof kEntries[0];

uicp_context context_of(int session, uint32_t protocol = kProtocol)
{
    uicp_context c{};
    c.session = session;
    c.cmdtbl_type = protocol;
    return c;
}

bool wait_until(const std::function<bool()> &done, int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

uint64_t worker_thread()
{
    std::vector<bl_dbg_thr_info> all(BL_DBG_THR_MAX);
    int n = bl_dbg_thr_get_all_info(all.data(), BL_DBG_THR_MAX);
    for (int i = 0; i < n; i++)
        if (std::string(all[i].thread_name) == "uicp_resp_proc_thr")
            return all[i].thr_id;
    return 0;
}

// The fixture of every case. A process keeps its dispatch tables
// registered for its whole life, across deinit and init, so each case runs
// in a child process of its own that starts with none (UICP_TEST).
class UicpCase {
public:
    virtual ~UicpCase() = default;
    void Run()
    {
        SetUp();
        if (!::testing::Test::HasFatalFailure())
            Body();
        TearDown();
    }

protected:
    virtual void Body() = 0;
    void SetUp()
    {
        bl_dbg_thr_init(nullptr);
        g_delivery = &delivery_;
        ASSERT_EQ(ml_syscp_init(), 0);
        ASSERT_EQ(ml_syscp_register_cmdtbl(kSyscpType, kCommands, 2), 0);
        ASSERT_EQ(ml_uicp_init(), 0);
        ASSERT_EQ(ml_uicp_register_cmdtbl(kProtocol, kEntries, kEntryCount), 0);
    }
    void TearDown()
    {
        set_gate(true);
        EXPECT_EQ(ml_uicp_deinit(), 0);
        ml_syscp_deinit();
        ml_uicp_set_clock(nullptr);
        ml_uicp_set_sync_timeout_ms(0);
        g_fake_ticks = false;
        g_stall_thread = 0;
    }
    // Dispatches count answering requests that never answer: all succeed
    // only when every element is free.
    void expect_all_elements_free()
    {
        uicp_context c = context_of(0);
        for (int i = 0; i < UICP_RESP_ELEM_COUNT; i++)
            ASSERT_EQ(ml_uicp_dispatch(&c, 5, nullptr, 0), 0) << "element " << i;
        testsupport::StdoutCapture capture;
        EXPECT_EQ(ml_uicp_dispatch(&c, 5, nullptr, 0), -1);
        EXPECT_NE(capture.stop().find("resp mgr is empty"), std::string::npos);
    }
    Delivery delivery_;
};

// Runs a case in a child process; its failures are reported there.
int in_own_process(UicpCase &c)
{
    return testsupport::run_in_child([&c] {
        c.Run();
        fflush(stdout);
        fflush(stderr);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

#define UICP_TEST(name)                                                                                          \
    class Uicp_##name : public UicpCase {                                                                        \
    protected:                                                                                                   \
        void Body() override;                                                                                    \
    };                                                                                                           \
    TEST(Uicp, name)                                                                                             \
    {                                                                                                            \
        Uicp_##name c;                                                                                           \
        EXPECT_EQ(in_own_process(c), 0) << "failed in its own process, see above";                               \
    }                                                                                                            \
    void Uicp_##name::Body()

UICP_TEST(RegistrationAndUnknownCommands)
{
    EXPECT_EQ(ml_uicp_register_cmdtbl(kProtocol, kEntries, 6), -1) << "type registered already";
    EXPECT_EQ(ml_uicp_register_cmdtbl(1, nullptr, 1), -1);
    EXPECT_EQ(ml_uicp_register_cmdtbl(1, kEntries, 0), -1);
    const uicp_dispatch_entry missing[] = {{1, 1, in_async, nullptr}};
    EXPECT_EQ(ml_uicp_register_cmdtbl(1, missing, 1), -1);
    for (uint32_t t = 0; t < UICP_PROTOCOL_MAX - 1; t++)
        ASSERT_EQ(ml_uicp_register_cmdtbl(100 + t, kEntries, 1), 0);
    testsupport::StdoutCapture capture;
    EXPECT_EQ(ml_uicp_register_cmdtbl(300, kEntries, 1), -1);
    uicp_context c = context_of(1);
    EXPECT_EQ(ml_uicp_dispatch(&c, 99, nullptr, 0), -1);
    c.cmdtbl_type = 0x55;
    EXPECT_EQ(ml_uicp_dispatch(&c, 1, nullptr, 0), -1);
    EXPECT_EQ(ml_uicp_dispatch(nullptr, 1, nullptr, 0), -1);
    std::string out = capture.stop();
    EXPECT_NE(out.find("please add UICP_PROTOCOL_MAX !!!n"), std::string::npos);
    EXPECT_NE(out.find("uicp_search_cmd_tbl error"), std::string::npos);
}

UICP_TEST(FourThreadsDispatchAThousandAnswersEachDeliveredOnce)
{
    constexpr int kThreads = 4, kPerThread = 250;
    std::atomic<int> dispatched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                int session = t * kPerThread + i;
                uicp_context c = context_of(session);
                int arg = session;
                // Keep fewer answers outstanding than there are elements.
                while (dispatched.load() - delivery_.count.load() >= UICP_RESP_ELEM_COUNT / 2)
                    std::this_thread::yield();
                dispatched++;
                EXPECT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
            }
        });
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() >= kThreads * kPerThread; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> lock(delivery_.mutex);
        EXPECT_EQ(delivery_.count.load(), kThreads * kPerThread);
        EXPECT_EQ(delivery_.mismatched.load(), 0);
        std::set<int> sessions;
        for (const auto &[context_session, answered] : delivery_.seen) {
            EXPECT_EQ(context_session, answered);
            sessions.insert(context_session);
        }
        EXPECT_EQ(sessions.size(), static_cast<size_t>(kThreads * kPerThread)) << "every answer once";
        EXPECT_EQ(delivery_.threads, (std::set<uint64_t>{worker_thread()})) << "delivered on the response worker";
    }
    expect_all_elements_free();
}

UICP_TEST(ElementsAreReleasedOnNoAnswerAndFailuresAreDelivered)
{
    uicp_context c = context_of(9);
    for (int i = 0; i < UICP_RESP_ELEM_COUNT + 5; i++)
        ASSERT_EQ(ml_uicp_dispatch(&c, 2, nullptr, 0), 0) << "-1001 releases the element";
    ASSERT_EQ(ml_uicp_dispatch(&c, 4, nullptr, 0), 0) << "entry without an answer";

    testsupport::StdoutCapture capture;
    ASSERT_EQ(ml_uicp_dispatch(&c, 3, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string out = capture.stop();
    EXPECT_NE(out.find("resp_cmd is error : seq=5"), std::string::npos);
    EXPECT_EQ(delivery_.count.load(), 1) << "only the failing entry answers";
    expect_all_elements_free();
}

UICP_TEST(SequencedDataIsWrappedBothWays)
{
    uicp_context c = context_of(77);
    c.cmd_flag = 1;
    c.cmd_seq = 65537;
    int arg = 77;
    ASSERT_EQ(ml_uicp_dispatch(&c, 6, &arg, sizeof arg), 0);
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 1; }));
    EXPECT_EQ(delivery_.in_seq.load(), 1);
    EXPECT_EQ(delivery_.out_seq.load(), 1);
    std::lock_guard<std::mutex> lock(delivery_.mutex);
    ASSERT_EQ(delivery_.seen.size(), 1u);
    EXPECT_EQ(delivery_.seen[0].second, 77);
}

UICP_TEST(EightSynchronousSubmissionsGetTheirOwnAnswers)
{
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                uicp_context c = context_of(1000 * t + i);
                int arg = t;
                int answer[2] = {-1, -1};
                if (ml_uicp_submit_syscmd_sync_ex(1, kSyscpType, &arg, sizeof arg, nullptr, &c, answer,
                                                  sizeof answer) == 0 &&
                    answer[0] == 1000 * t + i && answer[1] == t)
                    good++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), 160);
    // The copy is bounded by the caller's buffer.
    uicp_context c = context_of(5);
    int arg = 6;
    unsigned char small[6];
    std::memset(small, 0xEE, sizeof small);
    ASSERT_EQ(ml_uicp_submit_syscmd_sync_ex(1, kSyscpType, &arg, sizeof arg, nullptr, &c, small, 4), 0);
    int session;
    std::memcpy(&session, small, sizeof session);
    EXPECT_EQ(session, 5);
    EXPECT_EQ(small[4], 0xEE);
    EXPECT_EQ(delivery_.count.load(), 0) << "synchronous answers do not go through out_handler";
    expect_all_elements_free();
}

int in_sync(const uicp_context *request, void *data, int len, uicp_resp_elem *elem)
{
    if (ml_uicp_submit_syscmd_sync(1, kSyscpType, data, len, elem, const_cast<uicp_context *>(request)) != 0)
        return -1;
    int answer[2];
    std::memcpy(answer, ml_uicp_get_syscmd_outdata(elem), sizeof answer);
    g_delivery->last_result = answer[1];
    return ml_uicp_free_syscmd_outdata(elem) == 0 ? 0 : -1;
}

UICP_TEST(SynchronousSubmissionWithADispatchedElement)
{
    const uicp_dispatch_entry entries[] = {{1, 1, in_sync, out_record}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x99, entries, 1), 0);
    for (int i = 0; i < UICP_RESP_ELEM_COUNT + 10; i++) {
        uicp_context c = context_of(i, 0x99);
        int arg = i;
        ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
        ASSERT_EQ(delivery_.last_result.load(), i);
    }
    EXPECT_EQ(delivery_.count.load(), 0);
    EXPECT_EQ(ml_uicp_free_syscmd_outdata(nullptr), -1);
    EXPECT_EQ(ml_uicp_get_syscmd_outdata(nullptr), nullptr);
}

UICP_TEST(WakeDatagramsFromAnotherProcessAreRefused)
{
    // An answering request that stays unanswered: element 0 in use.
    uicp_context c = context_of(1);
    ASSERT_EQ(ml_uicp_dispatch(&c, 5, nullptr, 0), 0);
    pid_t self = getpid();
    testsupport::StdoutCapture capture;
    int rc = testsupport::run_in_child([self] {
        int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        int n = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "%s.%d", UICP_SOCK_NAME, (int)self);
        socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
        unsigned char pkt[32] = {};
        for (uint32_t gen = 0; gen < 4; gen++) {
            std::memcpy(pkt + 28, &gen, sizeof gen);
            if (sendto(sock, pkt, sizeof pkt, 0, reinterpret_cast<struct sockaddr *>(&addr), len) != 32)
                return 1;
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string out = capture.stop();
    EXPECT_NE(out.find("refused wake packet from pid"), std::string::npos) << out;
    EXPECT_EQ(out.find("resp pakcet is not waked"), std::string::npos) << "a forged packet reached an element";
    EXPECT_EQ(delivery_.count.load(), 0);
    // The real path still works.
    int arg = 3;
    uicp_context d = context_of(3);
    ASSERT_EQ(ml_uicp_dispatch(&d, 1, &arg, sizeof arg), 0);
    EXPECT_TRUE(wait_until([&] { return delivery_.count.load() == 1; }));
}

UICP_TEST(ImmediateRunsAreDeliveredByTheWorker)
{
    uicp_context c = context_of(42);
    int arg = 42;
    const uicp_dispatch_entry entries[] = {{1, 1,
                                            [](const uicp_context *request, void *data, int len, uicp_resp_elem *elem) {
                                                return ml_uicp_run_syscmd_now(1, kSyscpType, data, len, elem,
                                                                              const_cast<uicp_context *>(request));
                                            },
                                            out_record}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x77, entries, 1), 0);
    c.cmdtbl_type = 0x77;
    ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 1; }));
    std::lock_guard<std::mutex> lock(delivery_.mutex);
    // An immediate run carries no context: the handler sees session 0.
    EXPECT_EQ(delivery_.seen[0], (std::pair<int, int>{42, 0}));
    EXPECT_EQ(delivery_.threads, (std::set<uint64_t>{worker_thread()}));
}

// The purge read its clock before taking the lists' lock: an element taken
// meanwhile looked older than now, its unsigned age wrapped round and the
// element was given up unanswered, so its answer was dropped.
UICP_TEST(AnElementTakenWhileThePurgeStartsIsDelivered)
{
    ASSERT_TRUE(wait_until([] { return worker_thread() != 0; }, 5));
    set_gate(false);
    g_stall_thread = worker_thread();
    ml_uicp_set_clock(fake_now); // the purge runs and stalls in its clock read
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    g_fake_ms += 1;
    uicp_context c = context_of(11);
    int arg = 11;
    ASSERT_EQ(ml_uicp_dispatch(&c, 7, &arg, sizeof arg), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    set_gate(true);
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 1; }, 5));
    std::lock_guard<std::mutex> lock(delivery_.mutex);
    EXPECT_EQ(delivery_.seen[0], (std::pair<int, int>{11, 11}));
}

// Synchronous waits that give up leave their elements abandoned; they come
// back at the purge age, and the late answers of their requests, which now
// come, are dropped instead of reaching the elements' new owners.
UICP_TEST(AbandonedElementsComeBackAndTheirLateAnswersAreDropped)
{
    g_fake_ticks = true;
    ml_uicp_set_clock(fake_now);
    ml_uicp_set_sync_timeout_ms(3);
    set_gate(false);
    g_gated_runs = 0;
    std::vector<std::thread> threads;
    std::atomic<int> timed_out{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < UICP_RESP_ELEM_COUNT / 4; i++) {
                uicp_context c = context_of(t * 1000 + i);
                int arg = i;
                int answer[2];
                if (ml_uicp_submit_syscmd_sync_ex(2, kSyscpType, &arg, sizeof arg, nullptr, &c, answer,
                                                  sizeof answer) == -1)
                    timed_out++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    ASSERT_EQ(timed_out.load(), UICP_RESP_ELEM_COUNT);
    g_fake_ticks = false;
    uicp_context c = context_of(0);
    int before = 0, taken = 0, after = 0;
    bool back = false;
    {
        testsupport::StdoutCapture capture;
        before = ml_uicp_dispatch(&c, 5, nullptr, 0);
        // At the purge age all of them are free again, at once.
        g_fake_ms += 1800001;
        ml_uicp_set_clock(fake_now);
        back = wait_until([&] { return ml_uicp_dispatch(&c, 5, nullptr, 0) == 0; }, 5);
        for (int i = 1; back && i < UICP_RESP_ELEM_COUNT; i++)
            taken += ml_uicp_dispatch(&c, 5, nullptr, 0) == 0;
        after = ml_uicp_dispatch(&c, 5, nullptr, 0);
        capture.stop();
    }
    EXPECT_EQ(before, -1) << "every element waits for its answer";
    ASSERT_TRUE(back);
    EXPECT_EQ(taken, UICP_RESP_ELEM_COUNT - 1);
    EXPECT_EQ(after, -1);
    // The late answers come now; none reaches the new owners.
    testsupport::StdoutCapture capture;
    set_gate(true);
    ASSERT_TRUE(wait_until([&] { return g_gated_runs.load() == UICP_RESP_ELEM_COUNT; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string out = capture.stop();
    EXPECT_EQ(delivery_.count.load(), 0) << "a late answer was delivered to a new owner";
    EXPECT_NE(out.find("stale answer dropped"), std::string::npos);
}

UICP_TEST(TablesStayRegisteredAcrossDeinitAndInit)
{
    ASSERT_EQ(ml_uicp_deinit(), 0);
    ASSERT_EQ(ml_uicp_init(), 0);
    EXPECT_EQ(ml_uicp_register_cmdtbl(kProtocol, kEntries, kEntryCount), -1) << "still registered";
    int arg = 9;
    uicp_context c = context_of(9);
    ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 1; }));
    std::lock_guard<std::mutex> lock(delivery_.mutex);
    EXPECT_EQ(delivery_.seen[0], (std::pair<int, int>{9, 9}));
}

// Between deinit and init no element can be taken: an answering dispatch
// is refused without touching the freed elements, a non-answering one
// still runs, and after init dispatches are delivered again.
UICP_TEST(DispatchBetweenDeinitAndInit)
{
    int arg = 3;
    uicp_context c = context_of(3);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(ml_uicp_deinit(), 0);
        EXPECT_EQ(ml_uicp_deinit(), 0) << "twice";
        testsupport::StdoutCapture capture;
        EXPECT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), -1);
        EXPECT_EQ(ml_uicp_dispatch(&c, 4, nullptr, 0), 0) << "no element needed";
        int answer[2] = {};
        EXPECT_EQ(ml_uicp_submit_syscmd_sync_ex(1, kSyscpType, &arg, sizeof arg, nullptr, &c, answer, sizeof answer),
                  -1);
        std::string out = capture.stop();
        EXPECT_NE(out.find("uicp_resp_is_empty("), std::string::npos) << out;
        EXPECT_NE(out.find("resp mgr not init"), std::string::npos);
        EXPECT_NE(out.find("uicp_resp_malloc error"), std::string::npos);
        EXPECT_EQ(out.find("[Free]"), std::string::npos);
        EXPECT_NE(out.find("busy_count=0, free_count=0"), std::string::npos);
        ASSERT_EQ(ml_uicp_init(), 0);
        ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
        ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == round + 1; }));
    }
}

// Before the first init the lists were never set up: the same refusal.
TEST(UicpBeforeInit, CallsAreRefusedWithoutACrash)
{
    EXPECT_EQ(testsupport::run_in_child([] {
                  bl_dbg_thr_init(nullptr);
                  if (ml_uicp_register_cmdtbl(kProtocol, kEntries, kEntryCount) != 0)
                      return 1;
                  uicp_context c = context_of(1);
                  int arg = 1, answer[2];
                  int failures = 0;
                  failures += ml_uicp_dispatch(&c, 1, &arg, sizeof arg) != -1;
                  failures += ml_uicp_dispatch(&c, 5, nullptr, 0) != -1;
                  failures += ml_uicp_submit_syscmd_sync_ex(1, kSyscpType, &arg, sizeof arg, nullptr, &c, answer,
                                                            sizeof answer) != -1;
                  failures += ml_uicp_free_syscmd_outdata(nullptr) != -1;
                  failures += ml_uicp_deinit() != 0;
                  return failures;
              }),
              0);
}

// Waits, within a bound, until the gated command has been entered n times.
bool gate_entered(int n)
{
    return wait_until([n] { return g_gate_entered.load() >= n; });
}

// An answer to a dispatched element that comes after deinit (and after a
// new init) is dropped: the command runs, nothing is written into the
// freed elements and nothing is delivered. One command is running behind
// the gate, one is still pending behind it.
UICP_TEST(AnswersStillToComeAtDeinitAreDropped)
{
    for (int reinit = 0; reinit < 2; reinit++) {
        set_gate(false);
        g_gate_entered = 0;
        g_gated_runs = 0;
        int arg = 7;
        uicp_context c = context_of(7);
        ASSERT_EQ(ml_uicp_dispatch(&c, 7, &arg, sizeof arg), 0);
        ASSERT_TRUE(gate_entered(1));
        ASSERT_EQ(ml_uicp_dispatch(&c, 7, &arg, sizeof arg), 0); // pending
        testsupport::StdoutCapture capture;
        ASSERT_EQ(ml_uicp_deinit(), 0);
        if (reinit) {
            ASSERT_EQ(ml_uicp_init(), 0);
        }
        set_gate(true);
        ASSERT_TRUE(wait_until([] { return g_gated_runs.load() == 2; }));
        std::string out = capture.stop();
        EXPECT_NE(out.find("needn't dispatch response"), std::string::npos);
        EXPECT_EQ(delivery_.count.load(), 0);
        if (!reinit) {
            ASSERT_EQ(ml_uicp_init(), 0);
        }
        expect_all_elements_free();
        ASSERT_EQ(ml_uicp_deinit(), 0);
        ASSERT_EQ(ml_uicp_init(), 0);
        ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
        ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 1; }));
        delivery_.count = 0;
    }
}

int in_sync_gated(const uicp_context *request, void *data, int len, uicp_resp_elem *elem)
{
    return ml_uicp_submit_syscmd_sync(2, kSyscpType, data, len, elem, const_cast<uicp_context *>(request));
}

// A caller waiting for an answer when deinit comes returns -1 at once,
// with its own element and with a dispatched one; the late answers are
// dropped.
UICP_TEST(DeinitEndsSynchronousWaits)
{
    const uicp_dispatch_entry entries[] = {{1, 1, in_sync_gated, out_record}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x98, entries, 1), 0);
    set_gate(false);
    g_gate_entered = 0;
    g_gated_runs = 0;
    std::atomic<int> own{1}, dispatched{1};
    std::thread waiter([&] {
        uicp_context c = context_of(1);
        int arg = 1, answer[2];
        own = ml_uicp_submit_syscmd_sync_ex(2, kSyscpType, &arg, sizeof arg, nullptr, &c, answer, sizeof answer);
    });
    ASSERT_TRUE(gate_entered(1));
    std::thread dispatcher([&] {
        uicp_context c = context_of(2, 0x98);
        int arg = 2;
        dispatched = ml_uicp_dispatch(&c, 1, &arg, sizeof arg);
    });
    // The dispatcher's command is queued behind the first, which the
    // worker holds at the gate; the slot dump shows it.
    ASSERT_TRUE(wait_until([] {
        testsupport::StdoutCapture capture;
        ml_syscp_dump_info();
        return capture.stop().find("].cmd=0x2") != std::string::npos;
    }));
    ASSERT_EQ(ml_uicp_deinit(), 0);
    waiter.join();
    dispatcher.join();
    EXPECT_EQ(own.load(), -1);
    EXPECT_EQ(dispatched.load(), 0) << "the entry was found and run";
    ASSERT_EQ(ml_uicp_init(), 0);
    set_gate(true);
    ASSERT_TRUE(wait_until([] { return g_gated_runs.load() >= 1; }));
    EXPECT_EQ(delivery_.count.load(), 0);
}

// Two threads initialising at once: both return 0, one set of elements,
// one socket and one worker exist, and the layer works.
UICP_TEST(ConcurrentInitsAreSerialised)
{
    const int descriptors = int(testsupport::open_descriptors().size());
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(ml_uicp_deinit(), 0);
        std::atomic<int> ready{0};
        int results[2] = {1, 1};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; t++)
            threads.emplace_back([&, t] {
                ready++;
                while (ready.load() < 2) {
                }
                results[t] = ml_uicp_init();
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
        EXPECT_EQ(int(testsupport::open_descriptors().size()), descriptors) << "one wake socket";
        int arg = round;
        uicp_context c = context_of(round);
        ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
        ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == round + 1; }));
    }
    expect_all_elements_free();
}

// Dispatches and synchronous submissions go on while the layer is
// stopped and started again in a loop: each either works or is refused.
UICP_TEST(CallsBesideADeinitAndInitLoop)
{
    testsupport::StdoutCapture capture;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; t++)
        callers.emplace_back([&, t] {
            for (int i = 0; !stop; i++) {
                uicp_context c = context_of(i);
                int arg = i, answer[2];
                int rc = t == 0 ? ml_uicp_dispatch(&c, 1, &arg, sizeof arg)
                                : ml_uicp_submit_syscmd_sync_ex(1, kSyscpType, &arg, sizeof arg, nullptr, &c,
                                                                answer, sizeof answer);
                if (rc == 0)
                    accepted++;
            }
        });
    for (int i = 0; i < 10; i++) {
        int before = accepted.load();
        while (accepted.load() < before + 2) // callers got in while it ran
            std::this_thread::yield();
        ASSERT_EQ(ml_uicp_deinit(), 0);
        ASSERT_EQ(ml_uicp_init(), 0);
    }
    stop = true;
    for (std::thread &t : callers)
        t.join();
    capture.stop();
    int delivered = delivery_.count.load();
    int arg = 1;
    uicp_context c = context_of(1);
    ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
    EXPECT_TRUE(wait_until([&] { return delivery_.count.load() > delivered; }));
}

int in_deinit(const uicp_context *, void *, int, uicp_resp_elem *)
{
    g_delivery->last_result = ml_uicp_deinit();
    return UICP_NO_ANSWER;
}

int out_deinit(uicp_context *, void *, int)
{
    g_delivery->last_result = ml_uicp_deinit();
    g_delivery->count++;
    return 0;
}

// A deinit from a callback of the layer (an input function, an output
// function on the worker) is refused and changes nothing.
UICP_TEST(DeinitFromACallbackIsRefused)
{
    const uicp_dispatch_entry entries[] = {{1, 1, in_deinit, out_record}, {2, 1, in_async, out_deinit}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x97, entries, 2), 0);
    uicp_context c = context_of(1, 0x97);
    int arg = 1;
    delivery_.last_result = 0;
    ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
    EXPECT_EQ(delivery_.last_result.load(), -1);
    delivery_.last_result = 0;
    ASSERT_EQ(ml_uicp_dispatch(&c, 2, &arg, sizeof arg), 0);
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 1; }));
    EXPECT_EQ(delivery_.last_result.load(), -1);
    uicp_context d = context_of(5);
    ASSERT_EQ(ml_uicp_dispatch(&d, 1, &arg, sizeof arg), 0);
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 2; }));
    expect_all_elements_free();
}

// Command handlers that stop or start the UI socket while the command
// processor is being stopped by another thread: the handler waits until
// that deinit has begun (its probe command is no longer registered), then
// makes its call.
constexpr uint32_t kStopType = 0x51;
std::atomic<int> g_stop_entered{0};
std::atomic<int> g_stop_result{1};
std::atomic<int> g_stop_call{0}; // 0: ml_uicp_deinit, 1: ml_uicp_init

int probe_cmd(syscp_cmd_msg *, syscp_resp_cmd **) { return 0; }

int uicp_stop_cmd(syscp_cmd_msg *, syscp_resp_cmd **)
{
    g_stop_entered++;
    syscp_cmd_req probe{2, kStopType, nullptr, 0, nullptr, 0, nullptr};
    while (ml_syscp_run_cmd_now(&probe) == 0)
        std::this_thread::yield();
    g_stop_result = g_stop_call.load() == 0 ? ml_uicp_deinit() : ml_uicp_init();
    return 0;
}

const syscp_cmd_entry kStopCommands[] = {{1, uicp_stop_cmd, 0}, {2, probe_cmd, 0}};

// Where the handler runs: the processor's worker, an immediate run of the
// processor in a thread of the test, or an immediate run through the UI
// socket (the handler is then inside a call of the socket).
enum StopRunner { kOnWorker, kSyscpRunNow, kUicpRunNow };

// A command handler calls ml_uicp_deinit (or ml_uicp_init) while
// ml_syscp_deinit waits for that handler: both end. The UI socket's deinit
// completes from the worker or an immediate run of the processor (its
// revocation of the pending answers does not wait for the stopping
// processor), and is refused with -1 inside a call of the socket; its init
// returns 0 (the socket is up). A caller keeps submitting and running
// commands through the socket meanwhile (without answers): its calls are
// refused while the processor stops instead of waiting for it. A second
// caller dispatches answering requests and waits for answers: every answer
// it gets is its own, none is read from freed memory. Afterwards both
// start again and a dispatched request is delivered.
UICP_TEST(SyscpDeinitBesideAHandlersUicpStartOrStop)
{
    struct Case {
        StopRunner runner;
        int call;
        int expected;
    };
    const Case cases[] = {{kOnWorker, 0, 0},    {kSyscpRunNow, 0, 0}, {kUicpRunNow, 0, -1},
                          {kOnWorker, 1, 0},    {kSyscpRunNow, 1, 0}, {kUicpRunNow, 1, 0}};
    // Commands discarded by the deinit are never answered: their waits give up soon.
    ml_uicp_set_sync_timeout_ms(100);
    testsupport::StdoutCapture capture;
    for (const Case &k : cases) {
        SCOPED_TRACE("runner " + std::to_string(k.runner) + (k.call == 0 ? " deinit" : " init"));
        ASSERT_EQ(ml_syscp_register_cmdtbl(kStopType, kStopCommands, 2), 0);
        g_stop_entered = 0;
        g_stop_result = 1;
        g_stop_call = k.call;
        std::atomic<bool> stop{false};
        std::thread caller([&] {
            for (int i = 0; !stop; i++) {
                uicp_context c = context_of(i);
                int arg = i;
                if (i % 2 == 0)
                    ml_uicp_submit_syscmd(1, kSyscpType, &arg, sizeof arg, nullptr, &c);
                else
                    ml_uicp_run_syscmd_now(1, kSyscpType, &arg, sizeof arg, nullptr, &c);
            }
        });
        std::thread answered([&] {
            for (int i = 0; !stop; i++) {
                uicp_context c = context_of(5000 + i);
                int arg = i, answer[2] = {-1, -1};
                if (i % 2 == 0) {
                    ml_uicp_dispatch(&c, 1, &arg, sizeof arg);
                } else if (ml_uicp_submit_syscmd_sync_ex(1, kSyscpType, &arg, sizeof arg, nullptr, &c, answer,
                                                         sizeof answer) == 0) {
                    // A refused submission is answered with its failure code and no data.
                    EXPECT_TRUE(answer[1] == -1 || answer[1] == i) << answer[1] << " for " << i;
                }
            }
        });
        std::thread runner;
        syscp_cmd_req req{1, kStopType, nullptr, 0, nullptr, 0, nullptr};
        if (k.runner == kOnWorker)
            ASSERT_EQ(ml_syscp_submit_cmd(&req), 0);
        else if (k.runner == kSyscpRunNow)
            runner = std::thread([&] { EXPECT_EQ(ml_syscp_run_cmd_now(&req), 0); });
        else
            runner = std::thread([&] { EXPECT_EQ(ml_uicp_run_syscmd_now(1, kStopType, nullptr, 0, nullptr, nullptr), 0); });
        ASSERT_TRUE(wait_until([] { return g_stop_entered.load() == 1; }));
        EXPECT_EQ(ml_syscp_deinit(), 0);
        if (runner.joinable())
            runner.join();
        EXPECT_EQ(g_stop_result.load(), k.expected);
        stop = true;
        caller.join();
        answered.join();
        // Both start again and work.
        ASSERT_EQ(ml_syscp_init(), 0);
        ASSERT_EQ(ml_syscp_register_cmdtbl(kSyscpType, kCommands, 2), 0);
        ASSERT_EQ(ml_uicp_init(), 0);
        int before = delivery_.count.load();
        int arg = 3;
        uicp_context c = context_of(3);
        ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
        ASSERT_TRUE(wait_until([&] { return delivery_.count.load() > before; }));
    }
    capture.stop();
    EXPECT_EQ(delivery_.mismatched.load(), 0) << "an answer delivered with another request's data";
}

// Start calls of the socket and start and stop calls of the command
// processor from the socket's callbacks (an input function on the
// dispatching thread, an output function on the response worker): the
// socket's init finds it up (0) and the processor's init finds it up (0);
// the processor's deinit is refused (-1: a handler stopping the socket
// meanwhile would wait for the callback, which would wait for the handler)
// and the processor goes on answering.
enum class UicpAct { UicpInit, SyscpDeinit, SyscpInit };
std::atomic<int> g_uicp_act{-1};
std::atomic<int> g_uicp_act_result{1};

void uicp_act()
{
    int a = g_uicp_act.exchange(-1);
    if (a == int(UicpAct::UicpInit))
        g_uicp_act_result = ml_uicp_init();
    else if (a == int(UicpAct::SyscpDeinit))
        g_uicp_act_result = ml_syscp_deinit();
    else if (a == int(UicpAct::SyscpInit))
        g_uicp_act_result = ml_syscp_init();
}

int in_acting(const uicp_context *, void *, int, uicp_resp_elem *)
{
    uicp_act();
    return UICP_NO_ANSWER;
}

int out_acting(uicp_context *, void *, int)
{
    uicp_act();
    g_delivery->count++;
    return 0;
}

UICP_TEST(StartAndStopFromCallbacks)
{
    const uicp_dispatch_entry entries[] = {{1, 1, in_acting, out_record}, {2, 1, in_async, out_acting}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x96, entries, 2), 0);
    testsupport::StdoutCapture capture;
    for (int cmd : {1, 2})
        for (UicpAct act : {UicpAct::UicpInit, UicpAct::SyscpDeinit, UicpAct::SyscpInit}) {
            SCOPED_TRACE(std::string(cmd == 1 ? "input function " : "output function ") +
                         std::to_string(int(act)));
            g_uicp_act_result = 1;
            g_uicp_act = int(act);
            uicp_context c = context_of(1, 0x96);
            int arg = 1;
            int before = delivery_.count.load();
            ASSERT_EQ(ml_uicp_dispatch(&c, uint32_t(cmd), &arg, sizeof arg), 0);
            if (cmd == 2) {
                ASSERT_TRUE(wait_until([&] { return delivery_.count.load() > before; }));
            }
            EXPECT_EQ(g_uicp_act_result.load(), act == UicpAct::SyscpDeinit ? -1 : 0);
            before = delivery_.count.load();
            uicp_context d = context_of(4);
            ASSERT_EQ(ml_uicp_dispatch(&d, 1, &arg, sizeof arg), 0);
            ASSERT_TRUE(wait_until([&] { return delivery_.count.load() > before; }));
        }
    capture.stop();
    expect_all_elements_free();
}

// ---- answer data beside a deinit of the command processor ----

int in_run_now(const uicp_context *request, void *data, int len, uicp_resp_elem *elem)
{
    return ml_uicp_run_syscmd_now(1, kSyscpType, data, len, elem, const_cast<uicp_context *>(request));
}

// Records the delivery; the answer to session kHeldSession then waits in
// the output function (on the response worker) until released.
constexpr int kHeldSession = 100;
std::atomic<bool> g_out_held{false};
std::atomic<bool> g_out_release{false};

int out_held(uicp_context *context, void *data, int len)
{
    out_record(context, data, len);
    if (context->session == kHeldSession) {
        g_out_held = true;
        while (!g_out_release)
            std::this_thread::yield();
    }
    return 0;
}

// The probe command of kStopCommands runs while the processor is up.
bool syscp_stopping()
{
    syscp_cmd_req probe{2, kStopType, nullptr, 0, nullptr, 0, nullptr};
    return ml_syscp_run_cmd_now(&probe) != 0;
}

// An answer whose wake waits behind a delivery in progress when the
// processor is stopped: the deinit waits for the delivery in progress
// (whose data it would free), and the waiting answer, whose data is gone
// with the processor's memory, is dropped instead of handing freed memory
// to its output function. A request made after a new start is delivered.
UICP_TEST(AnswerDataFreedByAProcessorDeinitIsNotDelivered)
{
    const uicp_dispatch_entry entries[] = {{1, 1, in_gated, out_held}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x93, entries, 1), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kStopType, kStopCommands, 2), 0);
    g_gated_runs = 0;
    for (int session : {kHeldSession, 200}) {
        uicp_context c = context_of(session, 0x93);
        int arg = session;
        ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
        if (session == kHeldSession) {
            ASSERT_TRUE(wait_until([] { return g_out_held.load(); }));
        }
    }
    ASSERT_TRUE(wait_until([] { return g_gated_runs.load() == 2; })) << "both answers stored";
    testsupport::StdoutCapture capture;
    std::atomic<int> stopped{1};
    std::thread deinit([&] { stopped = ml_syscp_deinit(); });
    ASSERT_TRUE(wait_until(syscp_stopping));
    g_out_release = true;
    deinit.join();
    EXPECT_EQ(stopped.load(), 0);
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kSyscpType, kCommands, 2), 0);
    int arg = 300;
    uicp_context c = context_of(300);
    ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string out = capture.stop();
    EXPECT_NE(out.find("answer data gone with the command memory"), std::string::npos);
    {
        std::lock_guard<std::mutex> lock(delivery_.mutex);
        EXPECT_EQ(delivery_.seen, (std::vector<std::pair<int, int>>{{kHeldSession, kHeldSession}, {300, 300}}));
    }
    expect_all_elements_free();
}

// A clock that blocks the reads of one thread until released; the released
// read and all later ones lie far beyond any wait's deadline.
std::atomic<uint64_t> g_block_thread{0};
std::atomic<bool> g_clock_blocked{false};
std::atomic<bool> g_clock_release{false};
uint64_t blocking_now()
{
    if (g_block_thread.load() == static_cast<uint64_t>(pthread_self()) && !g_clock_release) {
        g_clock_blocked = true;
        while (!g_clock_release)
            std::this_thread::yield();
    }
    return g_fake_ms.load();
}

std::atomic<uicp_resp_elem *> g_kept{nullptr};
int in_keep_elem(const uicp_context *, void *, int, uicp_resp_elem *elem)
{
    g_kept = elem;
    return 0;
}

// A synchronous caller woken by its answer copies it only while the
// processor's memory holds it: when a deinit of the processor freed the
// memory between the wake and the copy, the call fails (-1), the caller's
// buffer is left alone and the element comes back. The caller's wait is
// held in its first clock read (its deadline) while the answer comes.
UICP_TEST(SynchronousAnswerFreedBeforeItsCopyFails)
{
    const uicp_dispatch_entry entries[] = {{1, 1, in_keep_elem, out_record}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x8F, entries, 1), 0);
    uicp_context k = context_of(5, 0x8F);
    ASSERT_EQ(ml_uicp_dispatch(&k, 1, nullptr, 0), 0);
    uicp_resp_elem *elem = g_kept.load();
    ASSERT_NE(elem, nullptr);
    set_gate(false);
    g_gated_runs = 0;
    ml_uicp_set_clock(blocking_now);
    std::atomic<int> rc{1};
    int answer[2] = {-7, -7};
    std::thread waiter([&] {
        g_block_thread = static_cast<uint64_t>(pthread_self());
        uicp_context c = context_of(5);
        int arg = 5;
        rc = ml_uicp_submit_syscmd_sync_ex(2, kSyscpType, &arg, sizeof arg, elem, &c, answer, sizeof answer);
    });
    ASSERT_TRUE(wait_until([] { return g_clock_blocked.load(); }));
    set_gate(true);
    ASSERT_TRUE(wait_until([] { return g_gated_runs.load() == 1; })) << "answered";
    testsupport::StdoutCapture capture;
    EXPECT_EQ(ml_syscp_deinit(), 0);
    g_fake_ms += 1000000000;
    g_clock_release = true;
    waiter.join();
    std::string out = capture.stop();
    EXPECT_EQ(rc.load(), -1);
    EXPECT_EQ(answer[0], -7);
    EXPECT_NE(out.find("answer data gone with the command memory"), std::string::npos);
    ml_uicp_set_clock(nullptr);
    ASSERT_EQ(ml_syscp_init(), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(kSyscpType, kCommands, 2), 0);
    uicp_context c = context_of(6);
    int arg = 6;
    ASSERT_EQ(ml_uicp_submit_syscmd_sync_ex(1, kSyscpType, &arg, sizeof arg, nullptr, &c, answer, sizeof answer), 0);
    EXPECT_EQ(answer[0], 6);
    expect_all_elements_free();
}

// An element whose answer data went with a stopped processor: freeing it
// gives the element back (0) without returning its stale block to the new
// memory, where a block at the same place may hold another answer now.
UICP_TEST(OutdataOfAStoppedProcessorIsNotReturnedToTheNextOne)
{
    const uicp_dispatch_entry entries[] = {{1, 1, in_keep_elem, out_record}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x92, entries, 1), 0);
    uicp_resp_elem *elems[2];
    for (int i = 0; i < 2; i++) {
        uicp_context c = context_of(10 + i, 0x92);
        int arg = 10 + i;
        ASSERT_EQ(ml_uicp_dispatch(&c, 1, nullptr, 0), 0);
        elems[i] = g_kept.load();
        ASSERT_NE(elems[i], nullptr);
        ASSERT_EQ(ml_uicp_submit_syscmd_sync(1, kSyscpType, &arg, sizeof arg, elems[i], &c), 0);
        if (i == 0) {
            ASSERT_EQ(ml_syscp_deinit(), 0);
            ASSERT_EQ(ml_syscp_init(), 0);
            ASSERT_EQ(ml_syscp_register_cmdtbl(kSyscpType, kCommands, 2), 0);
        }
    }
    testsupport::StdoutCapture capture;
    EXPECT_EQ(ml_uicp_free_syscmd_outdata(elems[0]), 0);
    int answer[2] = {};
    std::memcpy(answer, ml_uicp_get_syscmd_outdata(elems[1]), sizeof answer);
    EXPECT_EQ(answer[0], 11);
    EXPECT_EQ(ml_uicp_free_syscmd_outdata(elems[1]), 0) << "its block was returned by the first free";
    capture.stop();
    expect_all_elements_free();
}

// ---- deinits of the two layers from each other's callbacks ----

// A command handler stops the socket once the socket's callback has been
// entered; the callback waits until that stop has begun (the socket's init
// from there no longer finds it up), then stops the processor.
std::atomic<bool> g_cross_entered{false};
std::atomic<int> g_cross_result{1};

void cross_stop()
{
    g_cross_entered = true;
    while (ml_uicp_init() == 0)
        std::this_thread::yield();
    g_cross_result = ml_syscp_deinit();
}

int in_cross(const uicp_context *, void *, int, uicp_resp_elem *)
{
    cross_stop();
    return 0;
}

int out_cross(uicp_context *, void *, int)
{
    cross_stop();
    return 0;
}

int uicp_deinit_cmd(syscp_cmd_msg *, syscp_resp_cmd **)
{
    g_stop_entered++;
    while (!g_cross_entered)
        std::this_thread::yield();
    g_stop_result = ml_uicp_deinit();
    return 0;
}

const syscp_cmd_entry kCrossCommands[] = {{1, uicp_deinit_cmd, 0}};

// The processor's deinit from an input function (on the dispatching
// thread) or an output function (on the response worker) while a handler,
// on the processor's worker or run at once on another thread, stops the
// socket: the processor's deinit is refused (-1, the processor runs on),
// the socket's deinit completes (0), and afterwards the socket starts
// again and answers are delivered.
UICP_TEST(DeinitsFromEachOthersCallbacks)
{
    const uicp_dispatch_entry entries[] = {{1, 0, in_cross, out_record}, {2, 1, in_run_now, out_cross}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x91, entries, 2), 0);
    ASSERT_EQ(ml_syscp_register_cmdtbl(0x52, kCrossCommands, 1), 0);
    testsupport::StdoutCapture capture;
    for (int callback : {1, 2})
        for (StopRunner runner : {kOnWorker, kSyscpRunNow}) {
            SCOPED_TRACE(std::string(callback == 1 ? "input function" : "output function") + " runner " +
                         std::to_string(runner));
            g_cross_entered = false;
            g_cross_result = 1;
            g_stop_result = 1;
            g_stop_entered = 0;
            syscp_cmd_req req{1, 0x52, nullptr, 0, nullptr, 0, nullptr};
            std::thread handler;
            if (runner == kOnWorker)
                ASSERT_EQ(ml_syscp_submit_cmd(&req), 0);
            else
                handler = std::thread([&] { EXPECT_EQ(ml_syscp_run_cmd_now(&req), 0); });
            ASSERT_TRUE(wait_until([] { return g_stop_entered.load() == 1; }));
            uicp_context c = context_of(8, 0x91);
            int arg = 8;
            EXPECT_EQ(ml_uicp_dispatch(&c, uint32_t(callback), &arg, sizeof arg), 0);
            if (handler.joinable())
                handler.join();
            ASSERT_TRUE(wait_until([] { return g_stop_result.load() != 1 && g_cross_result.load() != 1; }));
            EXPECT_EQ(g_stop_result.load(), 0);
            EXPECT_EQ(g_cross_result.load(), -1);
            ASSERT_EQ(ml_uicp_init(), 0);
            int before = delivery_.count.load();
            uicp_context d = context_of(4);
            ASSERT_EQ(ml_uicp_dispatch(&d, 1, &arg, sizeof arg), 0);
            ASSERT_TRUE(wait_until([&] { return delivery_.count.load() > before; })) << "the processor runs on";
        }
    capture.stop();
}

// ---- wakes with the worker's queue full ----

// Sends ticks (wake packets that name no element) to the socket until its
// queue is full; the number sent.
int fill_wake_queue()
{
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "%s.%d", UICP_SOCK_NAME, (int)getpid());
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    unsigned char pkt[32] = {};
    const uint32_t tick = 0xFFFFFFFFu;
    std::memcpy(pkt + 24, &tick, sizeof tick);
    int sent = 0;
    while (sendto(sock, pkt, sizeof pkt, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&addr), len) == 32)
        sent++;
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    close(sock);
    return sent;
}

std::atomic<bool> g_queue_full{false};
std::atomic<int> g_nested_dispatch{1};

// On the response worker: once the queue is full, dispatches a request
// answered at once, whose wake the worker itself sends.
int out_nested(uicp_context *context, void *data, int len)
{
    out_record(context, data, len);
    g_out_held = true;
    while (!g_queue_full)
        std::this_thread::yield();
    uicp_context c = context_of(30, 0x90);
    int arg = 30;
    g_nested_dispatch = ml_uicp_dispatch(&c, 2, &arg, sizeof arg);
    return 0;
}

// With the socket's queue full, neither a handler on the processor's
// worker nor the response worker itself waits in its wake's send (the
// worker would wait for itself for ever): the wake is not sent, and the
// worker, woken by the queued packets, delivers both answers.
UICP_TEST(WakesWithTheQueueFullAreDelivered)
{
    const uicp_dispatch_entry entries[] = {{1, 1, in_async, out_nested}, {2, 1, in_run_now, out_record},
                                           {3, 1, in_gated, out_record}};
    ASSERT_EQ(ml_uicp_register_cmdtbl(0x90, entries, 3), 0);
    g_gated_runs = 0;
    uicp_context c = context_of(10, 0x90);
    int arg = 10;
    ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
    ASSERT_TRUE(wait_until([] { return g_out_held.load(); }));
    testsupport::StdoutCapture capture;
    EXPECT_GT(fill_wake_queue(), 0);
    uicp_context d = context_of(20, 0x90);
    arg = 20;
    ASSERT_EQ(ml_uicp_dispatch(&d, 3, &arg, sizeof arg), 0);
    ASSERT_TRUE(wait_until([] { return g_gated_runs.load() == 1; })) << "the handler's wake did not wait";
    g_queue_full = true;
    ASSERT_TRUE(wait_until([&] { return delivery_.count.load() == 3; }));
    capture.stop();
    EXPECT_EQ(g_nested_dispatch.load(), 0);
    {
        std::lock_guard<std::mutex> lock(delivery_.mutex);
        std::set<std::pair<int, int>> seen(delivery_.seen.begin(), delivery_.seen.end());
        // An immediate run carries no context: its handler answers session 0.
        EXPECT_EQ(seen, (std::set<std::pair<int, int>>{{10, 10}, {20, 20}, {30, 0}}));
        EXPECT_EQ(delivery_.seen.size(), 3u) << "each once";
    }
    expect_all_elements_free();
}

// Descriptor 1 goes through a pipe whose reader passes everything on and
// runs a callback once a text has been written.
class StdoutWatch {
public:
    StdoutWatch(const std::string &text, std::function<void()> seen) : text_(text), seen_(std::move(seen))
    {
        fflush(stdout);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        saved_ = dup(1);
        dup2(fds[1], 1);
        close(fds[1]);
        reader_ = std::thread([this, in = fds[0]] {
            char buf[4096];
            ssize_t n;
            bool done = false;
            while ((n = read(in, buf, sizeof buf)) > 0) {
                all_.append(buf, size_t(n));
                if (write(saved_, buf, size_t(n)) != n)
                    break;
                if (!done && all_.find(text_) != std::string::npos) {
                    done = true;
                    seen_();
                }
            }
            close(in);
        });
    }
    // Restores descriptor 1; everything written meanwhile.
    std::string stop()
    {
        fflush(stdout);
        dup2(saved_, 1);
        reader_.join();
        close(saved_);
        return all_;
    }

private:
    std::string text_;
    std::function<void()> seen_;
    int saved_ = -1;
    std::thread reader_;
    std::string all_;
};

// The wake socket's name is held elsewhere when init starts: init waits
// for it, logs from the fifth failed bind on, and succeeds once it is free.
UICP_TEST(InitWaitsUntilTheSocketNameIsFree)
{
    ASSERT_EQ(ml_uicp_deinit(), 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "%s.%d", UICP_SOCK_NAME, (int)getpid());
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len), 0);
    std::atomic<int> holder{fd};
    StdoutWatch watch("bind error = Address already in use, cnt = 5", [&holder] { close(holder.exchange(-1)); });
    const int rc = ml_uicp_init();
    const bool freed = holder.load() == -1;
    std::string out = watch.stop();
    if (holder.load() >= 0)
        close(holder.load());
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(freed) << "init returned while the name was held";
    EXPECT_EQ(out.find("cnt = 4\n"), std::string::npos) << "the first four failures are not logged";
    EXPECT_NE(out.find("bind success!"), std::string::npos);
    int arg = 4;
    uicp_context c = context_of(4);
    ASSERT_EQ(ml_uicp_dispatch(&c, 1, &arg, sizeof arg), 0);
    EXPECT_TRUE(wait_until([&] { return delivery_.count.load() == 1; }));
}

TEST(UicpWakePacket, ParserTakesOnlyWellFormedPackets)
{
    struct Case {
        const char *name;
        int len;
        uint32_t index;
        uint8_t filler;
        int expected;
    } cases[] = {
        {"element 0", 32, 0, 0, 0},         {"last element", 32, 799, 0, 0},
        {"index past the pool", 32, 800, 0, -1}, {"short", 31, 0, 0, -1},
        {"long", 33, 0, 0, -1},              {"nonzero filler", 32, 1, 0xFF, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char pkt[40] = {};
        std::memcpy(pkt + 24, &c.index, sizeof c.index);
        pkt[8] = c.filler;
        uint32_t index = 12345, generation = 0;
        EXPECT_EQ(uicp_wake_pkt_parse(pkt, c.len, &index, &generation), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(index, c.index);
        }
    }
    EXPECT_EQ(uicp_wake_pkt_parse(nullptr, 32, nullptr, nullptr), -1);
}

} // namespace
