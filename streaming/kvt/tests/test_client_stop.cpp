// kvt_finalize against the calls around it: from the event callback, while
// other threads create sessions and tracks, and while a session connects.
// The program interposes GLib functions that libkvt calls (g_malloc,
// g_usleep, g_thread_join, g_free) to hold a thread at a known point and to
// see which blocks are released.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "kvt.h"
#include "events/kvt_event.h"
#include "session/kvt_session.h"
#include "support/kvt_lock.h"
#include "testsupport/latch.h"

namespace {

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::mutex g_lock;
std::condition_variable g_changed;

// A hook runs once on the thread that armed it.
thread_local std::function<void()> t_copy_hook;        // in g_malloc
// Around the join of t_hook_thread in g_thread_join.
thread_local GThread *t_hook_thread;
thread_local std::function<void()> t_before_join_hook;
thread_local std::function<void()> t_after_join_hook;

bool g_hold_connect_thread = false;  // under g_lock
bool g_connect_thread_held = false;  // under g_lock
unsigned g_session_sleeps = 0;       // under g_lock
std::atomic<gpointer> g_watched_block{nullptr};
std::atomic<bool> g_watched_block_freed{false};

void run_once(std::function<void()> &hook)
{
    if (hook) {
        std::function<void()> run = std::move(hook);
        hook = nullptr;
        run();
    }
}

bool thread_named(const char *name)
{
    char own[16] = {};
    prctl(PR_GET_NAME, own);
    return strcmp(own, name) == 0;
}

template <typename P>
void wait_until(P ready)
{
    std::unique_lock<std::mutex> hold(g_lock);
    g_changed.wait(hold, ready);
}

void change(const std::function<void()> &what)
{
    std::lock_guard<std::mutex> hold(g_lock);
    what();
    g_changed.notify_all();
}

} // namespace

// A command's record is the first block libkvt takes with g_malloc (its
// own copy of the caller's data; the command itself comes from g_malloc0).
extern "C" gpointer g_malloc(gsize n_bytes)
{
    static auto next = real<gpointer (*)(gsize)>("g_malloc");
    run_once(t_copy_hook);
    return next(n_bytes);
}

extern "C" void g_usleep(gulong microseconds)
{
    static auto next = real<void (*)(gulong)>("g_usleep");
    if (thread_named("kvt_session")) {
        change([] { g_session_sleeps++; });
    } else if (thread_named("kvt_sock_conn")) {
        std::unique_lock<std::mutex> hold(g_lock);
        g_connect_thread_held = g_hold_connect_thread;
        g_changed.notify_all();
        g_changed.wait(hold, [] { return !g_hold_connect_thread; });
        g_connect_thread_held = false;
    }
    next(microseconds);
}

extern "C" gpointer g_thread_join(GThread *thread)
{
    static auto next = real<gpointer (*)(GThread *)>("g_thread_join");
    bool hooked = thread != nullptr && thread == t_hook_thread;
    if (hooked)
        run_once(t_before_join_hook);
    gpointer result = next(thread);
    if (hooked)
        run_once(t_after_join_hook);
    return result;
}

extern "C" void g_free(gpointer mem)
{
    static auto next = real<void (*)(gpointer)>("g_free");
    if (mem != nullptr && mem == g_watched_block.load())
        g_watched_block_freed = true;
    next(mem);
}

namespace {

using testsupport::Latch;

KVT_SET_SESSION session_to(const char *ip, unsigned port)
{
    KVT_SET_SESSION set = {};
    snprintf(set.ip_addr, sizeof set.ip_addr, "%s", ip);
    set.rtsp_port = port;
    snprintf(set.entry_point, sizeof set.entry_point, "stream");
    return set;
}

KVT_SET_TRACK video_track()
{
    KVT_SET_TRACK track = {};
    track.track_type = KVT_TRACK_TYPE_VIDEO;
    track.codec_type = KVT_VIDEO_CODEC_AUTO;
    return track;
}

// What a callback saw when it called the entry points.
struct FromCallback {
    int finalize = 0, init = 0, session = 0, track = 0, control = 0;
    bool frame_null = false;
};

FromCallback g_from_callback;
Latch *g_callback_entered;
Latch *g_callback_go;
Latch *g_callback_done;

int calling_callback(void *)
{
    if (g_callback_entered)
        g_callback_entered->open();
    if (g_callback_go)
        g_callback_go->wait();
    FromCallback &seen = g_from_callback;
    seen.finalize = kvt_finalize();
    seen.init = kvt_init();
    seen.session = kvt_create_session(session_to("127.0.0.1", 9));
    seen.track = kvt_create_track(1, video_track());
    seen.control = kvt_session_control(1, KVT_CMD_SESSION_TEARDOWN, nullptr);
    seen.frame_null = kvt_get_frame_from_session(1) == nullptr;
    g_callback_done->open();
    return 0;
}

class ClientStop : public testing::Test {
protected:
    void TearDown() override
    {
        kvt_register_callback_func(KVT_CB_IDX_GET_EVENT, nullptr);
        kvt_finalize();
        g_callback_entered = g_callback_go = g_callback_done = nullptr;
        g_from_callback = FromCallback();
    }
};

// A stop asked for from the callback is refused and changes nothing, as is
// a start; the other entry points work as on any thread.
TEST_F(ClientStop, FinalizeFromTheCallbackIsRefused)
{
    Latch done;
    g_callback_done = &done;
    ASSERT_EQ(kvt_init(), 0);
    kvt_register_callback_func(KVT_CB_IDX_GET_EVENT, calling_callback);
    ASSERT_EQ(kvt_event_push_queue(5, KVT_CB_IDX_GET_EVENT, KVT_EVENT_DISCONNECT, 1), 0);
    done.wait();
    EXPECT_EQ(g_from_callback.finalize, -1);
    EXPECT_EQ(g_from_callback.init, -1);
    EXPECT_GT(g_from_callback.session, 0);
    EXPECT_EQ(g_from_callback.track, 0);
    EXPECT_EQ(g_from_callback.control, 0);
    EXPECT_TRUE(g_from_callback.frame_null);
    // Still running: commands are taken and a stop from here completes.
    EXPECT_EQ(kvt_create_session(session_to("127.0.0.1", 9)), g_from_callback.session + 1);
    EXPECT_EQ(kvt_finalize(), 0);
    EXPECT_EQ(kvt_finalize(), -1);
}

// A callback still running when another thread stops the library: its own
// stop and its commands are refused at once, and the outer stop completes.
TEST_F(ClientStop, CallbackInFlightDuringFinalize)
{
    Latch entered, go, done;
    g_callback_entered = &entered;
    g_callback_go = &go;
    g_callback_done = &done;
    ASSERT_EQ(kvt_init(), 0);
    kvt_register_callback_func(KVT_CB_IDX_GET_EVENT, calling_callback);
    ASSERT_EQ(kvt_event_push_queue(5, KVT_CB_IDX_GET_EVENT, KVT_EVENT_DISCONNECT, 1), 0);
    entered.wait();
    int outer = 1;
    std::thread stopper([&] { outer = kvt_finalize(); });
    // The stop has reached the event thread once its run flag is down.
    while (__atomic_load_n(&g_event_th_info.is_run, __ATOMIC_ACQUIRE))
        std::this_thread::yield();
    go.open();
    done.wait();
    stopper.join();
    EXPECT_EQ(outer, 0);
    EXPECT_EQ(g_from_callback.finalize, -1);
    EXPECT_EQ(g_from_callback.init, -1);
    EXPECT_EQ(g_from_callback.session, -1);
    EXPECT_EQ(g_from_callback.track, -1);
    EXPECT_EQ(g_from_callback.control, -1);
    EXPECT_TRUE(g_from_callback.frame_null);
}

// Two callers have passed the running check and are held while their
// command's record is copied; the whole stop runs meanwhile. Both are then
// refused without blocking, and the refused session takes no identifier.
TEST_F(ClientStop, CreateCallsThatMeetAFinalizeAreRefused)
{
    ASSERT_EQ(kvt_init(), 0);
    int before = kvt_create_session(session_to("127.0.0.1", 9));
    ASSERT_GT(before, 0);
    Latch session_held, track_held, go;
    int session_result = 0, track_result = 0;
    std::thread session_caller([&] {
        t_copy_hook = [&] {
            session_held.open();
            go.wait();
        };
        session_result = kvt_create_session(session_to("127.0.0.1", 9));
    });
    std::thread track_caller([&] {
        t_copy_hook = [&] {
            track_held.open();
            go.wait();
        };
        track_result = kvt_create_track((unsigned)before, video_track());
    });
    session_held.wait();
    track_held.wait();
    EXPECT_EQ(kvt_finalize(), 0);
    go.open();
    session_caller.join();
    track_caller.join();
    EXPECT_EQ(session_result, -1);
    EXPECT_EQ(track_result, -1);
    ASSERT_EQ(kvt_init(), 0);
    EXPECT_EQ(kvt_create_session(session_to("127.0.0.1", 9)), before + 1);
}

// Callers on two threads beside a main thread that stops and starts the
// library again and again: every call answers (an identifier, 0 or -1)
// and nothing is left behind.
TEST_F(ClientStop, CallersBesideFinalizeInitCycles)
{
    std::atomic<bool> done{false};
    std::atomic<unsigned> calls{0};
    auto caller = [&] {
        while (!done) {
            int id = kvt_create_session(session_to("127.0.0.1", 9));
            EXPECT_TRUE(id == -1 || id > 0) << id;
            int track = kvt_create_track(id > 0 ? (unsigned)id : 1, video_track());
            EXPECT_TRUE(track == -1 || track == 0) << track;
            int control = kvt_session_control(id > 0 ? (unsigned)id : 1, KVT_CMD_SESSION_PAUSE, nullptr);
            EXPECT_TRUE(control == -1 || control == 0) << control;
            kvt_frame_unref(kvt_get_frame_from_session(id > 0 ? (unsigned)id : 1));
            calls++;
        }
    };
    std::thread first(caller), second(caller);
    for (int cycle = 0; cycle < 50; cycle++) {
        EXPECT_EQ(kvt_init(), 0);
        unsigned seen = calls;
        while (calls < seen + 2)
            std::this_thread::yield();
        EXPECT_EQ(kvt_finalize(), 0);
    }
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(kvt_finalize(), -1);
}

// A session that is still connecting when the library stops: the connect
// thread stops first and frees its requests, the session thread then
// queues the session's request again before it stops itself. The stop
// releases that request too.
TEST_F(ClientStop, FinalizeWhileConnectingReleasesTheRequest)
{
    change([] { g_hold_connect_thread = true; });
    ASSERT_EQ(kvt_init(), 0);
    // Held after a pass over an empty request list, before any request.
    wait_until([] { return g_connect_thread_held; });
    int id = kvt_create_session(session_to("127.0.0.1", 9));
    ASSERT_GT(id, 0);
    ASSERT_EQ(kvt_session_control((unsigned)id, KVT_CMD_SESSION_START, nullptr), 0);
    KVT_SESSION_THREAD_INFO *info = &g_session_th_info;
    auto requests = [info] {
        kvt_mutex_lock(&info->sock_mutex);
        guint len = info->sock_create_array->len;
        gpointer first = len ? g_ptr_array_index(info->sock_create_array, 0) : nullptr;
        kvt_mutex_unlock(&info->sock_mutex);
        return std::make_pair(len, first);
    };
    // The session thread queues the request; the held connect thread
    // leaves it unserved.
    unsigned sleeps = 0;
    do {
        wait_until([&] { return g_session_sleeps > sleeps; });
        sleeps = g_session_sleeps;
    } while (requests().first == 0);

    bool queued_again = false;
    t_hook_thread = info->sock_conn_th_id;
    t_before_join_hook = [] { change([] { g_hold_connect_thread = false; }); };
    t_after_join_hook = [&] {
        // The connect thread is gone; two more rounds of the session thread
        // make sure one whole pass ran after it.
        unsigned now;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            now = g_session_sleeps;
        }
        wait_until([&] { return g_session_sleeps >= now + 2; });
        auto left = requests();
        queued_again = left.first == 1;
        g_watched_block = left.second;
    };
    EXPECT_EQ(kvt_finalize(), 0);
    t_hook_thread = nullptr;
    EXPECT_TRUE(queued_again);
    EXPECT_TRUE(g_watched_block_freed);
    g_watched_block = nullptr;
}

// Two threads start, then stop, the library at once: one call of each pair
// does the work and answers 0, the other answers -1.
TEST_F(ClientStop, TwoStartsAndTwoStopsAtOnce)
{
    for (int (*call)(void) : {kvt_init, kvt_finalize}) {
        auto results = testsupport::twice_at_once(call);
        EXPECT_EQ(results.first + results.second, -1) << results.first << " " << results.second;
    }
    EXPECT_EQ(kvt_finalize(), -1);
}

} // namespace
