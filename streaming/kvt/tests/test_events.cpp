// Callback registry and event thread: callbacks run on the event thread
// only, one event at a time in queue order; slot 1 events arrive all zero.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "events/kvt_callback.h"
#include "events/kvt_event.h"

namespace {

// Copy of an event taken inside the callback, so that tests never touch the event's memory after
// the callback has returned. reason is -1 when the event carried no data, which has_data tells
// apart from a real -1.
struct Seen {
    std::thread::id thread;
    int slot;
    int event_value;
    uint32_t session_id;
    int reason;
    bool has_data;
};

// Guards g_seen, which the event thread appends to while the test thread reads it.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Seen> g_seen;

// Runs on the event thread through the callbacks below. The slot number comes from the callback,
// since it identifies which registration was invoked.
void record(int slot, void *p)
{
    auto *event = static_cast<KVT_CB_NOTIFY_EVENT *>(p);
    Seen seen{std::this_thread::get_id(), slot, event->event_value, event->session_id,
              event->data ? *static_cast<int *>(event->data) : -1, event->data != nullptr};
    std::lock_guard<std::mutex> hold(g_lock);
    g_seen.push_back(seen);
    g_changed.notify_all();
}

int on_event(void *p)
{
    record(0, p);
    return 0;
}

int on_frame(void *p)
{
    record(1, p);
    return 0;
}

// Waits until at least count events have been recorded and returns false after five seconds. The
// predicate also covers events that arrived before the wait began.
bool wait_for(size_t count)
{
    std::unique_lock<std::mutex> hold(g_lock);
    return g_changed.wait_for(hold, std::chrono::seconds(5), [&] { return g_seen.size() >= count; });
}

class EventThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        // Callbacks are set before the thread starts, so the first event already finds them. Slot
        // 1 is emptied explicitly because the registry is global and outlives a single test.
        kvt_cb_func_register(KVT_CB_IDX_GET_EVENT, on_event);
        kvt_cb_func_register(KVT_CB_IDX_GET_FRAME, nullptr);
        ASSERT_EQ(kvt_event_init(), 0);
    }
    // Stopping the thread here is what lets the next SetUp succeed, as a second start is refused
    // while one is running.
    void TearDown() override { kvt_event_close(); }
};

TEST_F(EventThread, CallbacksRunOnTheEventThreadInOrder)
{
    ASSERT_EQ(kvt_event_push_queue(3, 0, KVT_EVENT_RTSP_STATUS, KVT_EVENT_RTSP_STATUS_PLAY), 0);
    ASSERT_EQ(kvt_event_push_queue(4, 0, KVT_EVENT_DISCONNECT, KVT_EVENT_DISCONNECT_AUTH), 0);
    ASSERT_TRUE(wait_for(2));
    std::lock_guard<std::mutex> hold(g_lock);
    ASSERT_EQ(g_seen.size(), 2u);
    // First checks that delivery is not on the pushing thread, then that both events share one
    // thread.
    EXPECT_NE(g_seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(g_seen[0].thread, g_seen[1].thread);
    EXPECT_EQ(g_seen[0].session_id, 3u);
    EXPECT_EQ(g_seen[0].event_value, KVT_EVENT_RTSP_STATUS);
    EXPECT_EQ(g_seen[0].reason, KVT_EVENT_RTSP_STATUS_PLAY);
    EXPECT_EQ(g_seen[1].session_id, 4u);
    EXPECT_EQ(g_seen[1].event_value, KVT_EVENT_DISCONNECT);
    EXPECT_EQ(g_seen[1].reason, KVT_EVENT_DISCONNECT_AUTH);
}

TEST_F(EventThread, SlotOneEventsAreZeroAndSkippedWhenEmpty)
{
    // Slot 1 holds no function: its event is consumed without a call.
    ASSERT_EQ(kvt_event_push_queue(9, 1, KVT_EVENT_DISCONNECT, 5), 0);
    // This event acts as a sentinel. The queue is served in order, so once it arrives the slot 1
    // event before it must already have been consumed.
    ASSERT_EQ(kvt_event_push_queue(10, 0, KVT_EVENT_DISCONNECT, 5), 0);
    ASSERT_TRUE(wait_for(1));
    {
        // The block releases g_lock before the next wait; record() needs the lock to add the
        // second event.
        std::lock_guard<std::mutex> hold(g_lock);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].slot, 0);
        EXPECT_EQ(g_seen[0].session_id, 10u);
    }
    kvt_cb_func_register(KVT_CB_IDX_GET_FRAME, on_frame);
    ASSERT_EQ(kvt_event_push_queue(11, 1, KVT_EVENT_DISCONNECT, 5), 0);
    ASSERT_TRUE(wait_for(2));
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(g_seen[1].slot, 1);
    // Session 11, the event value and the reason 5 given to the push are all absent from what a
    // slot 1 callback receives.
    EXPECT_EQ(g_seen[1].session_id, 0u);
    EXPECT_EQ(g_seen[1].event_value, 0);
    EXPECT_FALSE(g_seen[1].has_data);
    kvt_cb_func_register(KVT_CB_IDX_GET_FRAME, nullptr);
}

TEST_F(EventThread, RefusesBadPushesAndSecondStart)
{
    // SetUp has already started the thread, so another start is refused.
    EXPECT_EQ(kvt_event_init(), -1);
    EXPECT_EQ(kvt_event_push_queue(1, 2, KVT_EVENT_DISCONNECT, 1), -1);
    EXPECT_EQ(kvt_event_push_queue(1, -1, KVT_EVENT_DISCONNECT, 1), -1);
    // Event values 3 and -1 are refused, whereas KVT_EVENT_NONE is accepted and queued like any
    // other.
    EXPECT_EQ(kvt_event_push_queue(1, 0, 3, 1), -1);
    EXPECT_EQ(kvt_event_push_queue(1, 0, -1, 1), -1);
    EXPECT_EQ(kvt_event_push_queue(1, 0, KVT_EVENT_NONE, 0), 0);
}

// Guards the two flags below, through which the test holds the event thread inside a callback for
// as long as it needs.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
bool g_in_callback = false;

// Records the event, announces that it is running, then blocks the event thread until the test
// opens the gate.
int blocking_callback(void *p)
{
    record(0, p);
    std::unique_lock<std::mutex> hold(g_gate_lock);
    g_in_callback = true;
    g_gate_cv.notify_all();
    g_gate_cv.wait(hold, [] { return g_gate_open; });
    return 0;
}

// Stops the thread while event 1 is being handled and events 2 and 3 are still queued; only the
// first may reach the callback.
TEST(EventThreadStop, PendingEventsAreFreedWithoutCallback)
{
    g_seen.clear();
    kvt_cb_func_register(KVT_CB_IDX_GET_EVENT, blocking_callback);
    ASSERT_EQ(kvt_event_init(), 0);
    for (uint32_t id = 1; id <= 3; id++)
        ASSERT_EQ(kvt_event_push_queue(id, 0, KVT_EVENT_DISCONNECT, 7), 0);
    {
        std::unique_lock<std::mutex> hold(g_gate_lock);
        // Without this wait, close could run before any event was picked up, and the count of one
        // below would not hold.
        ASSERT_TRUE(g_gate_cv.wait_for(hold, std::chrono::seconds(5), [] { return g_in_callback; }));
    }
    // Closing happens on a second thread so that this one stays free to open the gate that the
    // callback is waiting on.
    std::thread closer([] { EXPECT_EQ(kvt_event_close(), 0); });
    // Let close clear the run flag while the first callback is still busy.
    while (__atomic_load_n(&g_event_th_info.is_run, __ATOMIC_ACQUIRE))
        std::this_thread::yield();
    {
        // Opened only after the run flag is clear, so the event thread sees the stop request when
        // the callback returns, before taking event 2.
        std::lock_guard<std::mutex> hold(g_gate_lock);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    closer.join();
    // No lock is needed here, because the join means close has returned and the event thread was
    // stopped.
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(kvt_event_close(), -1);
    EXPECT_EQ(kvt_event_push_queue(1, 0, KVT_EVENT_DISCONNECT, 1), -1) << "no thread to deliver";
    kvt_cb_func_register(KVT_CB_IDX_GET_EVENT, nullptr);
}

// The distinct results 11 and 22 show which function ran, and that kvt_cb_func_run hands its
// return value back.
int first_function(void *)
{
    return 11;
}

int second_function(void *)
{
    return 22;
}

TEST(CallbackRegistry, RegisterReplaceAndNullFunctions)
{
    KVT_CB_NOTIFY_EVENT event{};
    EXPECT_EQ(kvt_cb_func_register(-1, first_function), -1);
    EXPECT_EQ(kvt_cb_func_register(KVT_CB_IDX_END, first_function), -1);
    EXPECT_EQ(kvt_cb_func_run(KVT_CB_IDX_END, &event), -1);

    ASSERT_EQ(kvt_cb_func_register(0, first_function), 0);
    EXPECT_EQ(kvt_cb_func_run(0, &event), 11);
    ASSERT_EQ(kvt_cb_func_register(0, second_function), 0);
    EXPECT_EQ(kvt_cb_func_run(0, &event), 22);

    ASSERT_EQ(kvt_cb_func_register(1, nullptr), 0);
    // Registering a null function succeeds and still marks the slot as registered, yet running it
    // yields -1. The flag alone therefore does not mean the slot can be called.
    EXPECT_EQ(g_kvt_callback_unit[1].is_regiterd, 1);
    EXPECT_EQ(kvt_cb_func_run(1, &event), -1);
    EXPECT_EQ(kvt_cb_init(), 0);
    EXPECT_EQ(kvt_cb_close(), 0);
    kvt_cb_func_register(0, nullptr);
}

TEST(EventItems, NotifyItemForEachSlot)
{
    // The initialisers are the event value, the reason, the slot and the session id, in that
    // order.
    KVT_EVENT_NOTIFY_ITEM item{KVT_EVENT_DISCONNECT, KVT_EVENT_DISCONNECT_SEED128, 0, 42};
    KVT_CB_NOTIFY_EVENT *event = kvt_event_make_notify_item(&item);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->session_id, 42u);
    EXPECT_EQ(event->event_value, KVT_EVENT_DISCONNECT);
    ASSERT_NE(event->data, nullptr);
    EXPECT_EQ(*static_cast<int *>(event->data), KVT_EVENT_DISCONNECT_SEED128);
    // The reason is a separate allocation owned by the caller, and must be released before the
    // event that holds its pointer.
    g_free(event->data);
    g_free(event);

    item.kvt_cb_idx = 1;
    event = kvt_event_make_notify_item(&item);
    ASSERT_NE(event, nullptr);
    // Slot 1 items carry no data, so the event is the only allocation to free.
    EXPECT_EQ(event->data, nullptr);
    EXPECT_EQ(event->session_id, 0u);
    g_free(event);

    item.kvt_cb_idx = 2;
    EXPECT_EQ(kvt_event_make_notify_item(&item), nullptr);
}

}  // namespace
