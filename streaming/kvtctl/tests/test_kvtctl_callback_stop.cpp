// Starts and stops of libkvtctl called from its own callbacks: the
// application callback on a connect or a loss (libkvt's event thread, from
// events pushed into libkvt's real event queue) and on an oversized picture
// (the worker), and the stall hook (the worker). Each call either completes
// or is refused without a change, and the bridge starts again afterwards.
// The session calls and the worker's frames are the stand-ins of
// kvt_calls.h. The debug log goes to a /tmp of the program's own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/kvt_event.h"
#include "kvt_calls.h"
#include "kvtctl_internal.h"
#include "stall_recorder.h"
#include "testsupport/latch.h"

namespace {

using testsupport::Latch;

std::atomic<int64_t> g_fake_now{1000000};
int64_t fake_clock()
{
    return g_fake_now.load();
}

int add(int ch)
{
    return kvtctl_add(ch, (char *)"127.0.0.1", 1, (char *)"test", nullptr, nullptr, 0);
}

// A 3841 x 2160 key picture: reported with code 7 on the worker.
KVT_FRAME *oversized_frame()
{
    KVT_FRAME_INFO info = {};
    info.track_type = KVT_TRACK_TYPE_VIDEO;
    info.codec_type = KVT_VIDEO_CODEC_H264;
    info.is_idr_frame = 1;
    info.slices = KVT_H264_SLICE_IDR;
    info.width = KVTCTL_MAX_WIDTH + 1;
    info.height = KVTCTL_MAX_HEIGHT;
    info.frame_data_len = 100;
    return kvt_frame_create(info, (unsigned char *)g_malloc0(100));
}

// Where the calls are made from.
enum class Kind { kConnected, kDisconnected, kUnsupportedResolution, kStallHook };
constexpr int kStallCode = -100;  // the stall hook's stand-in for a code

struct KindCase {
    const char *name;
    Kind kind;
    int code;        // the callback's code that runs the calls
    bool on_worker;  // else libkvt's event thread
};

const KindCase kKinds[] = {
    {"connected (event thread)", Kind::kConnected, KVTCTL_CONNECTED, false},
    {"disconnected (event thread)", Kind::kDisconnected, KVTCTL_DISCONNECTED, false},
    {"unsupported resolution (worker)", Kind::kUnsupportedResolution, KVTCTL_UNSUPPORTED_RESOLUTION, true},
    {"stall hook (worker)", Kind::kStallHook, kStallCode, true},
};

// The calls a callback makes, armed for one code of channel 7.
std::atomic<int> g_armed_code{0x7fff};
std::function<void()> g_calls_to_make;
testsupport::HeldCallback g_held;
std::atomic<bool> g_ran{false};

void run_armed(int code)
{
    int expected = code;
    if (!g_armed_code.compare_exchange_strong(expected, 0x7fff))
        return;
    g_ran = true;
    g_held.run(g_calls_to_make);
}

void on_report(void *, int ch, int code)
{
    if (ch == 7)
        run_armed(code);
}

void on_stall(void *)
{
    run_armed(kStallCode);
}

// One of the channel's atomic flags; false when there is no such channel.
bool channel_flag(int ch, int KVTCTL_SESS::*flag)
{
    void *handle = kvtctl_find_by_ch(ch);
    if (!handle)
        return false;
    bool set = g_atomic_int_get(&(kvtctl_sess_get_data(handle)->*flag)) != 0;
    kvtctl_sess_unref(handle);
    return set;
}

bool is_started(int ch)
{
    return channel_flag(ch, &KVTCTL_SESS::is_start);
}

bool is_connected(int ch)
{
    return channel_flag(ch, &KVTCTL_SESS::is_connected);
}

// Waits for cond, or fails after the hang guard.
bool eventually(const std::function<bool()> &cond)
{
    auto end = std::chrono::steady_clock::now() + kKvtCallsHangGuard;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class KvtctlCallbackStop : public KvtctlTest {
protected:
    void SetUp() override
    {
        KvtctlTest::SetUp();
        g_calls.reset();
        kvtctl_set_clock(fake_clock);
        kvtctl_regiter_cb_func(nullptr, on_report);
        kvtctl_set_stall_hook(nullptr, on_stall);
    }
    void TearDown() override
    {
        g_armed_code = 0x7fff;
        g_ran = false;
        g_calls.open_gate();
        kvtctl_finalize();
        kvtctl_regiter_cb_func(nullptr, nullptr);
        kvtctl_set_stall_hook(nullptr, nullptr);
        kvtctl_set_clock(nullptr);
        g_held = testsupport::HeldCallback();
        g_calls.reset();  // frames never handed out are released
    }

    // Channel 7 started, its session made and started; its identifier.
    unsigned started_channel()
    {
        g_calls.reset();
        EXPECT_EQ(add(7), 0);
        EXPECT_EQ(kvtctl_start(7), 0);
        EXPECT_TRUE(g_calls.wait_for([] { return !g_calls.created.empty(); }));
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        return g_calls.created.empty() ? 0 : (unsigned)g_calls.created.back();
    }

    // Makes the callback of this kind run for channel 7 (session id).
    void trigger(Kind kind, unsigned id)
    {
        ASSERT_TRUE(g_calls.wait_for_command(id, KVT_CMD_SESSION_START));
        switch (kind) {
        case Kind::kConnected:
            ASSERT_EQ(kvt_event_push_queue(id, KVT_CB_IDX_GET_EVENT, KVT_EVENT_RTSP_STATUS,
                                           KVT_EVENT_RTSP_STATUS_PLAY), 0);
            break;
        case Kind::kDisconnected:
            ASSERT_EQ(kvt_event_push_queue(id, KVT_CB_IDX_GET_EVENT, KVT_EVENT_DISCONNECT,
                                           KVT_EVENT_DISCONNECT_CLOSE), 0);
            break;
        case Kind::kUnsupportedResolution: {
            std::lock_guard<std::mutex> lock(g_calls.mutex);
            g_calls.frames[id].push_back(oversized_frame());
        }
            // The worker takes frames of a connected channel only.
            ASSERT_EQ(kvt_event_push_queue(id, KVT_CB_IDX_GET_EVENT, KVT_EVENT_RTSP_STATUS,
                                           KVT_EVENT_RTSP_STATUS_PLAY), 0);
            break;
        case Kind::kStallHook:
            // Connected, then seven windows without a frame or an event.
            ASSERT_EQ(kvt_event_push_queue(id, KVT_CB_IDX_GET_EVENT, KVT_EVENT_RTSP_STATUS,
                                           KVT_EVENT_RTSP_STATUS_PLAY), 0);
            ASSERT_TRUE(eventually([] { return is_connected(7); }));
            for (int window = 0; window < KVTCTL_STALL_WINDOWS; window++) {
                int before = kvtctl_window_count();
                g_fake_now += KVTCTL_WINDOW_MS;
                // The hook runs within the last window, which it may hold.
                ASSERT_TRUE(eventually([before] { return kvtctl_window_count() > before || g_ran; }));
            }
            break;
        }
    }

    // From the application's thread: stopped and started again, the bridge
    // makes and starts the session of a new channel.
    void expect_a_later_start_works()
    {
        EXPECT_EQ(kvtctl_finalize(), 0);
        ASSERT_EQ(kvtctl_init(), 0);
        size_t before;
        {
            std::lock_guard<std::mutex> lock(g_calls.mutex);
            before = g_calls.created.size();
        }
        ASSERT_EQ(add(8), 0);
        ASSERT_EQ(kvtctl_start(8), 0);
        ASSERT_TRUE(g_calls.wait_for([before] { return g_calls.created.size() > before; }));
        unsigned id;
        {
            std::lock_guard<std::mutex> lock(g_calls.mutex);
            id = (unsigned)g_calls.created.back();
        }
        EXPECT_TRUE(g_calls.wait_for_command(id, KVT_CMD_SESSION_START));
    }
};

// What the callback calls, what each call answers on the event thread and
// on the worker, and what holds afterwards (before the bridge is stopped
// and started again from the application's thread).
struct CallsCase {
    const char *name;
    std::vector<std::function<int()>> calls;
    std::vector<int> on_event_thread, on_worker;
    std::function<void(const KindCase &, unsigned id)> afterwards;
};

const std::vector<CallsCase> &calls_cases()
{
    static const std::vector<CallsCase> cases = {
        {"finalize",
         {kvtctl_finalize},
         {0},
         {0},
         [](const KindCase &, unsigned id) {
             EXPECT_EQ(add(20), -1);  // stopped
             EXPECT_EQ(g_calls.commands_for(id).back(), KVT_CMD_SESSION_TEARDOWN);
         }},
        {"finalize, then init",
         {kvtctl_finalize, kvtctl_init},
         {0, 0},
         // The worker cannot start its own successor.
         {0, -1},
         [](const KindCase &kind, unsigned id) {
             EXPECT_EQ(kvtctl_find_by_ch(7), nullptr);
             EXPECT_EQ(add(20), kind.on_worker ? -1 : 0);
             EXPECT_EQ(g_calls.commands_for(id).back(), KVT_CMD_SESSION_TEARDOWN);
         }},
        {"init while running",
         {kvtctl_init},
         {0},
         {0},
         [](const KindCase &, unsigned) { EXPECT_TRUE(is_started(7)); }},
        {"stop",
         {[] { return kvtctl_stop(7); }},
         {0},
         {0},
         [](const KindCase &, unsigned id) {
             EXPECT_FALSE(is_started(7));
             EXPECT_EQ(g_calls.commands_for(id).back(), KVT_CMD_SESSION_TEARDOWN);
         }},
        {"remove",
         {[] { return kvtctl_remove(7); }},
         {0},
         {0},
         [](const KindCase &, unsigned id) {
             EXPECT_EQ(kvtctl_find_by_ch(7), nullptr);
             EXPECT_EQ(g_calls.commands_for(id).back(), KVT_CMD_SESSION_TEARDOWN);
         }},
        {"add and start another channel",
         {[] { return add(9); }, [] { return kvtctl_start(9); }},
         {0, 0},
         {0, 0},
         [](const KindCase &, unsigned id) {
             EXPECT_TRUE(is_started(7));
             EXPECT_TRUE(is_started(9));
             EXPECT_TRUE(g_calls.wait_for([id] {
                 return !g_calls.created.empty() && (unsigned)g_calls.created.back() != id;
             }));
         }},
    };
    return cases;
}

// Every kind of callback x every start and stop: each call answers as its
// row says, nothing hangs or aborts, and the bridge starts again.
TEST_F(KvtctlCallbackStop, StartsAndStopsFromEveryCallback)
{
    for (const KindCase &kind : kKinds) {
        for (const CallsCase &c : calls_cases()) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            ASSERT_EQ(kvtctl_init(), 0);
            unsigned id = started_channel();
            ASSERT_NE(id, 0u);
            std::vector<int> results;
            Latch done;
            g_held = {nullptr, nullptr, &done};
            g_calls_to_make = [&] {
                for (const auto &call : c.calls)
                    results.push_back(call());
            };
            g_ran = false;
            g_armed_code = kind.code;
            trigger(kind.kind, id);
            if (HasFatalFailure())
                return;
            done.wait();
            EXPECT_EQ(results, kind.on_worker ? c.on_worker : c.on_event_thread);
            c.afterwards(kind, id);
            expect_a_later_start_works();
            EXPECT_EQ(kvtctl_finalize(), 0);
            g_held = testsupport::HeldCallback();
        }
    }
}

// A callback still running while the application's thread stops the
// bridge (which waits for the callback's thread): the callback's start and
// stop are refused at once, and the outer stop completes.
TEST_F(KvtctlCallbackStop, CallbackInFlightDuringFinalize)
{
    for (const KindCase &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_EQ(kvtctl_init(), 0);
        unsigned id = started_channel();
        ASSERT_NE(id, 0u);
        std::vector<int> results;
        Latch entered, go, done;
        g_held = {&entered, &go, &done};
        g_calls_to_make = [&] {
            results.push_back(kvtctl_finalize());
            results.push_back(kvtctl_init());
            results.push_back(kvtctl_stop(7));
        };
        g_ran = false;
        g_armed_code = kind.code;
        trigger(kind.kind, id);
        if (HasFatalFailure())
            return;
        entered.wait();
        size_t seen;
        {
            std::lock_guard<std::mutex> lock(g_calls.mutex);
            seen = g_calls.controls.size();
        }
        int outer = 1;
        std::thread stopper([&] { outer = kvtctl_finalize(); });
        // The stop holds the bridge once it has torn the channel down (the
        // stall windows may have done so before).
        EXPECT_TRUE(g_calls.wait_for([id, seen] {
            for (size_t i = seen; i < g_calls.controls.size(); i++)
                if (g_calls.controls[i] == std::make_pair(id, (int)KVT_CMD_SESSION_TEARDOWN))
                    return true;
            return false;
        }));
        go.open();
        done.wait();
        stopper.join();
        EXPECT_EQ(outer, 0);
        EXPECT_EQ(results, (std::vector<int>{-1, -1, -1}));
        expect_a_later_start_works();
        EXPECT_EQ(kvtctl_finalize(), 0);
        g_held = testsupport::HeldCallback();
    }
}

} // namespace
