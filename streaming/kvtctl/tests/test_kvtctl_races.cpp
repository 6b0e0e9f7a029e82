// libkvtctl's entry points beside each other and beside the worker: a stop
// or removal while the worker is making the channel's session, two
// removals at once, finalize beside changes of the channel array, and
// start/stop/remove in a loop, and starts, stops and losses that clear a
// channel's statistics while the worker counts its frames. The session
// calls and the worker's frames are the stand-ins of kvt_calls.h (a gate,
// identifiers of their own, a record of the commands, frames of the
// test's own). The debug log goes to a /tmp of the program's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvt_calls.h"
#include "kvtctl_internal.h"
#include "stall_recorder.h"
#include "zuvutils.h"

namespace {

int add(int ch)
{
    return kvtctl_add(ch, (char *)"127.0.0.1", 1, (char *)"test", nullptr, nullptr, 0);
}

unsigned channel_count()
{
    return ku_array_get_size(kvtctl_channels());
}

// Releases the threads it was made for at once.
class StartLine {
public:
    explicit StartLine(int threads) : waiting_(threads) {}
    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0)
            go_.notify_all();
        else
            go_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable go_;
    int waiting_;
};

class KvtctlRaces : public KvtctlTest {
protected:
    void SetUp() override
    {
        KvtctlTest::SetUp();
        g_calls.reset();
        ASSERT_EQ(kvtctl_init(), 0);
    }
    void TearDown() override
    {
        g_calls.open_gate();  // never leave the worker at the gate
        kvtctl_finalize();
        kvtctl_set_clock(nullptr);
    }
};

// The worker is held inside kvt_create_session for channel 7 while the
// application acts on the channel; then it goes on.
TEST_F(KvtctlRaces, StopOrRemoveDuringTheConnectLeavesNoSessionRunning)
{
    struct Case {
        const char *name;
        std::function<void()> during_connect;
        bool started_after;  // the channel is started again, so the new session is its own
    } cases[] = {
        {"stop", [] { EXPECT_EQ(kvtctl_stop(7), 0); }, false},
        {"remove", [] { EXPECT_EQ(kvtctl_remove(7), 0); }, false},
        {"stop and start",
         [] {
             EXPECT_EQ(kvtctl_stop(7), 0);
             EXPECT_EQ(kvtctl_start(7), 0);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.reset();
        {
            std::lock_guard<std::mutex> lock(g_calls.mutex);
            g_calls.hold_next_create = true;
        }
        ASSERT_EQ(add(7), 0);
        ASSERT_EQ(kvtctl_start(7), 0);
        ASSERT_TRUE(g_calls.wait_for([] { return g_calls.held; }));
        c.during_connect();
        {
            std::lock_guard<std::mutex> lock(g_calls.mutex);
            g_calls.open = true;
            g_calls.changed.notify_all();
        }
        ASSERT_TRUE(g_calls.wait_for([] { return !g_calls.created.empty(); }));
        const unsigned id = (unsigned)g_calls.created[0];
        ASSERT_GT(id, 0u);
        // The worker's first command for its new session ends its attempt.
        ASSERT_TRUE(g_calls.wait_for([id] {
            return std::any_of(g_calls.controls.begin(), g_calls.controls.end(),
                               [id](const std::pair<unsigned, int> &cmd) { return cmd.first == id; });
        }));
        if (c.started_after) {
            EXPECT_EQ(g_calls.commands_for(id), std::vector<int>{KVT_CMD_SESSION_START});
            void *handle = kvtctl_find_by_ch(7);
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(g_atomic_int_get(&kvtctl_sess_get_data(handle)->kvt_id), (int)id);
            kvtctl_sess_unref(handle);
        }
        // Finalize joins the worker: nothing of this channel is left to run.
        EXPECT_EQ(kvtctl_finalize(), 0);
        std::vector<int> commands = g_calls.commands_for(id);
        if (c.started_after)
            EXPECT_EQ(commands, (std::vector<int>{KVT_CMD_SESSION_START, KVT_CMD_SESSION_TEARDOWN}));
        else
            EXPECT_EQ(commands, std::vector<int>{KVT_CMD_SESSION_TEARDOWN});  // never started
        if (!c.started_after) {
            std::lock_guard<std::mutex> lock(g_calls.mutex);
            EXPECT_EQ(g_calls.created.size(), 1u);  // no attempt after the stop
        }
        ASSERT_EQ(kvtctl_init(), 0);
    }
}

// Finalize while the worker is making a session: finalize stops the
// channel (its teardown of the unset identifier 0 is seen), then waits for
// the worker, which tears its new session down unstarted.
TEST_F(KvtctlRaces, FinalizeDuringTheConnectLeavesNoSessionRunning)
{
    {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        g_calls.hold_next_create = true;
    }
    ASSERT_EQ(add(7), 0);
    ASSERT_EQ(kvtctl_start(7), 0);
    ASSERT_TRUE(g_calls.wait_for([] { return g_calls.held; }));
    std::thread finalizer([] { EXPECT_EQ(kvtctl_finalize(), 0); });
    bool stopped = g_calls.wait_for([] {
        return std::find(g_calls.controls.begin(), g_calls.controls.end(),
                         std::make_pair(0u, (int)KVT_CMD_SESSION_TEARDOWN)) != g_calls.controls.end();
    });
    {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        g_calls.open = true;
        g_calls.changed.notify_all();
    }
    finalizer.join();
    ASSERT_TRUE(stopped);
    ASSERT_EQ(g_calls.created.size(), 1u);
    EXPECT_EQ(g_calls.commands_for((unsigned)g_calls.created[0]),
              std::vector<int>{KVT_CMD_SESSION_TEARDOWN});
    ASSERT_EQ(kvtctl_init(), 0);
}

// The application stops the channel from its callback on the disconnect
// (libkvt's event thread): the callback is not called under the channel's
// lock, and the stopped channel is not reconnected.
void stop_on_loss(void *, int ch, int code)
{
    if (code == KVTCTL_DISCONNECTED) {
        EXPECT_EQ(kvtctl_stop((unsigned)ch), 0);
    }
}

TEST_F(KvtctlRaces, StopFromTheCallbackOnALoss)
{
    kvtctl_regiter_cb_func(nullptr, stop_on_loss);
    ASSERT_EQ(add(7), 0);
    ASSERT_EQ(kvtctl_start(7), 0);
    ASSERT_TRUE(g_calls.wait_for([] {
        return std::any_of(g_calls.controls.begin(), g_calls.controls.end(),
                           [](const std::pair<unsigned, int> &c) { return c.second == KVT_CMD_SESSION_START; });
    }));
    const unsigned id = (unsigned)g_calls.created.at(0);
    int reason = KVT_EVENT_DISCONNECT_CLOSE;
    KVT_CB_NOTIFY_EVENT event = {&reason, KVT_EVENT_DISCONNECT, id};
    kvtctl_kvt_cb_func(&event);
    kvtctl_regiter_cb_func(nullptr, nullptr);
    void *handle = kvtctl_find_by_ch(7);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(g_atomic_int_get(&kvtctl_sess_get_data(handle)->is_start), 0);
    EXPECT_EQ(g_atomic_int_get(&kvtctl_sess_get_data(handle)->is_reconnect), 0);
    kvtctl_sess_unref(handle);
    EXPECT_EQ(kvtctl_finalize(), 0);
    EXPECT_EQ(g_calls.commands_for(id), (std::vector<int>{KVT_CMD_SESSION_START, KVT_CMD_SESSION_TEARDOWN}));
    EXPECT_EQ(g_calls.created.size(), 1u);
    ASSERT_EQ(kvtctl_init(), 0);
}

// Two threads remove at once, from a start line, round after round.
// Channels 100 to 102 stand beside them and must stay, each record intact.
TEST_F(KvtctlRaces, TwoRemovalsAtOnce)
{
    struct Case {
        const char *name;
        std::vector<int> channels;                 // added and started, in this order
        std::vector<int> removes[2];               // per thread, in order
        std::vector<int> results;                  // every result, sorted
    } cases[] = {
        {"each its own channels",
         {100, 0, 1, 2, 3, 4, 5, 101, 6, 7, 8, 9, 10, 11, 102},
         {{0, 2, 4, 6, 8, 10}, {11, 9, 7, 5, 3, 1}},
         std::vector<int>(12, 0)},
        {"both one channel", {100, 9, 101, 102}, {{9}, {9}}, {-1, 0}},
        {"both one identifier held twice", {100, 9, 101, 9, 102}, {{9}, {9}}, {0, 0}},
    };
    const std::vector<int> bystanders = {100, 101, 102};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(round);
            for (int ch : c.channels) {
                ASSERT_EQ(add(ch), 0);
                ASSERT_EQ(kvtctl_start((unsigned)ch), 0);
            }
            StartLine line(2);
            std::vector<int> results[2];
            std::thread threads[2];
            for (int t = 0; t < 2; t++)
                threads[t] = std::thread([&, t] {
                    line.arrive_and_wait();
                    for (int ch : c.removes[t])
                        results[t].push_back(kvtctl_remove((unsigned)ch));
                });
            for (std::thread &t : threads)
                t.join();
            std::vector<int> all = results[0];
            all.insert(all.end(), results[1].begin(), results[1].end());
            std::sort(all.begin(), all.end());
            EXPECT_EQ(all, c.results);
            ASSERT_EQ(channel_count(), bystanders.size());
            for (int ch : bystanders) {
                void *handle = kvtctl_find_by_ch(ch);
                ASSERT_NE(handle, nullptr) << ch;
                EXPECT_EQ(g_atomic_int_get(&kvtctl_sess_get_data(handle)->is_start), 1);
                kvtctl_sess_unref(handle);
            }
            EXPECT_EQ(kvtctl_remove(9), -1);  // gone once, gone for good
            for (int ch : bystanders)
                ASSERT_EQ(kvtctl_remove((unsigned)ch), 0);
            ASSERT_EQ(channel_count(), 0u);
        }
    }
}

// Finalize on one thread while another adds and removes: every channel
// added before finalize took the array goes with it, every later add is
// refused, and nothing stays behind.
TEST_F(KvtctlRaces, FinalizeBesideAddAndRemoveLeavesNoChannel)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        for (int ch = 0; ch < 8; ch++) {
            ASSERT_EQ(add(ch), 0);
            ASSERT_EQ(kvtctl_start((unsigned)ch), 0);
        }
        StartLine line(2);
        std::thread changer([&] {
            line.arrive_and_wait();
            for (int ch = 0; ch < 8; ch++) {
                int removed = kvtctl_remove((unsigned)ch);
                EXPECT_TRUE(removed == 0 || removed == -1) << removed;
                int added = add(20 + ch);
                EXPECT_TRUE(added == 0 || added == -1) << added;
            }
        });
        line.arrive_and_wait();
        EXPECT_EQ(kvtctl_finalize(), 0);
        changer.join();
        EXPECT_EQ(channel_count(), 0u);
        EXPECT_EQ(add(1), -1);
        ASSERT_EQ(kvtctl_init(), 0);
    }
}

// Start, stop, remove and add again in a loop while the worker connects:
// afterwards every session the worker started has been torn down after its
// start, and every other one it made was torn down unstarted.
TEST_F(KvtctlRaces, StartStopRemoveLoopBesideTheWorker)
{
    ASSERT_EQ(add(3), 0);
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(kvtctl_start(3), 0);
        if (i % 3 == 0)
            std::this_thread::yield();
        switch (i % 4) {
        case 0:
        case 1:
            ASSERT_EQ(kvtctl_stop(3), 0);
            break;
        case 2:
            ASSERT_EQ(kvtctl_start(3), 0);  // already started: nothing
            ASSERT_EQ(kvtctl_stop(3), 0);
            break;
        case 3:
            ASSERT_EQ(kvtctl_remove(3), 0);
            ASSERT_EQ(add(3), 0);
            break;
        }
    }
    EXPECT_EQ(kvtctl_finalize(), 0);
    std::map<unsigned, std::vector<int>> by_session;
    {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        for (const auto &c : g_calls.controls)
            by_session[c.first].push_back(c.second);
        for (int id : g_calls.created)
            by_session[(unsigned)id];
    }
    for (const auto &entry : by_session) {
        if (entry.first == 0)
            continue;  // a stop before the first session was made
        SCOPED_TRACE(entry.first);
        const std::vector<int> &cmds = entry.second;
        auto start = std::find(cmds.begin(), cmds.end(), KVT_CMD_SESSION_START);
        if (start != cmds.end())
            EXPECT_NE(std::find(start, cmds.end(), KVT_CMD_SESSION_TEARDOWN), cmds.end());
        else
            EXPECT_EQ(cmds, std::vector<int>{KVT_CMD_SESSION_TEARDOWN});
    }
}

KVT_FRAME *frame(int track, bool key, int width, int64_t time_ms)
{
    KVT_FRAME_INFO info = {};
    info.track_type = track;
    info.timestamp = time_ms;
    info.frame_data_len = 64;
    if (track == KVT_TRACK_TYPE_VIDEO) {
        info.codec_type = KVT_VIDEO_CODEC_H264;
        info.is_idr_frame = key;
        info.slices = key ? KVT_H264_SLICE_IDR : KVT_H264_SLICE_NON_IDR;
        info.width = width;
        info.height = 240;
    } else {
        info.codec_type = KVT_AUDIO_CODEC_G711;
    }
    return kvt_frame_create(info, (unsigned char *)g_malloc0(64));
}

std::atomic<int64_t> g_fake_now{1000000};
int64_t fake_clock()
{
    return g_fake_now.load();
}

bool channel_info(int ch, int *width, double *rate, int *bytes)
{
    int height = 0;
    return kvtctl_get_info(ch, width, &height, rate, bytes) == 0;
}

// The worker counts a long run of frames (key and predicted pictures,
// audio, oversized pictures, some with a gap in time) while the
// application stops and starts the channel and reads its statistics, libkvt
// reports losses and connects, and 15-s windows pass. Counts may be off by
// the frames in flight, but every clear is one step beside the counting;
// once the worker is idle a picture's size is reported and a stop clears it.
// The bridge runs on the fake clock from its start, so that the worker's
// windows follow it. Nothing waits on the worker's timing: the worker is
// let into its frames once connected, held at the first until the threads
// around it run, and each connect event is sent once the worker has made
// its session, so that it cannot be dropped as an event of the session
// just replaced.
TEST_F(KvtctlRaces, StatisticsClearedBesideTheWorkerCounting)
{
    ASSERT_EQ(kvtctl_finalize(), 0);
    kvtctl_set_clock(fake_clock);
    ASSERT_EQ(kvtctl_init(), 0);
    constexpr int kFrames = 6000;
    {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        for (int n = 0; n < kFrames; n++) {
            int track = n % 3 == 2 ? KVT_TRACK_TYPE_AUDIO : KVT_TRACK_TYPE_VIDEO;
            int width = n % 50 == 7 ? KVTCTL_MAX_WIDTH + 1 : 320;
            g_calls.frames_for_any.push_back(frame(track, n % 10 == 0, width, n * 40 + (n % 100 == 99 ? 2000 : 0)));
        }
    }
    ASSERT_EQ(add(7), 0);
    ASSERT_EQ(kvtctl_start(7), 0);
    // Until the worker has made the channel's session (and set its id).
    auto wait_for_session = [] {
        void *handle = kvtctl_find_by_ch(7);
        ASSERT_NE(handle, nullptr);
        for (auto guard = std::chrono::steady_clock::now() + kKvtCallsHangGuard;
             g_atomic_int_get(&kvtctl_sess_get_data(handle)->is_reconnect) &&
             std::chrono::steady_clock::now() < guard;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(g_atomic_int_get(&kvtctl_sess_get_data(handle)->is_reconnect));
        kvtctl_sess_unref(handle);
    };
    wait_for_session();
    auto event = [](int value, int reason) {
        void *handle = kvtctl_find_by_ch(7);
        ASSERT_NE(handle, nullptr);
        KVT_CB_NOTIFY_EVENT e = {&reason, value,
                                 (unsigned)g_atomic_int_get(&kvtctl_sess_get_data(handle)->kvt_id)};
        kvtctl_sess_unref(handle);
        kvtctl_kvt_cb_func(&e);
    };
    auto remaining = [] {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        return g_calls.frames_for_any.size();
    };
    {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        g_calls.hold_frames = true;
    }
    event(KVT_EVENT_RTSP_STATUS, KVT_EVENT_RTSP_STATUS_PLAY);
    // Connected, the worker takes every frame in one run, whatever the
    // channel's state meanwhile.
    ASSERT_TRUE(g_calls.wait_for([] { return g_calls.frames_held; }));
    int width = 0, bytes = 0;
    double rate = 0;
    {
        // Beside the application's thread, a thread of libkvt's events.
        std::atomic<bool> counting{true};
        std::thread events([&] {
            while (counting) {
                event(KVT_EVENT_DISCONNECT, KVT_EVENT_DISCONNECT_CLOSE);
                event(KVT_EVENT_RTSP_STATUS, KVT_EVENT_RTSP_STATUS_PLAY);
                std::this_thread::yield();
            }
        });
        g_calls.release_frames();
        auto guard = std::chrono::steady_clock::now() + kKvtCallsHangGuard;
        while (remaining() > 0 && std::chrono::steady_clock::now() < guard) {
            EXPECT_EQ(kvtctl_stop(7), 0);
            EXPECT_TRUE(channel_info(7, &width, &rate, &bytes));
            EXPECT_EQ(kvtctl_start(7), 0);
            // A window every round; a reconnection after a loss is due at once.
            g_fake_now += KVTCTL_WINDOW_MS;
            std::this_thread::yield();
        }
        counting = false;
        events.join();
    }
    ASSERT_EQ(remaining(), 0u) << "the worker took no frame";
    // A reconnection still due after the last loss is made now; the
    // connect event then belongs to the session the worker keeps.
    g_fake_now += KVTCTL_WINDOW_MS;
    wait_for_session();
    event(KVT_EVENT_RTSP_STATUS, KVT_EVENT_RTSP_STATUS_PLAY);
    // One last picture, taken once the worker has gone round again.
    int polls;
    {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        polls = g_calls.empty_polls;
        g_calls.frames_for_any.push_back(frame(KVT_TRACK_TYPE_VIDEO, true, 352, kFrames * 40));
    }
    ASSERT_TRUE(g_calls.wait_for([polls] { return g_calls.frames_for_any.empty() && g_calls.empty_polls > polls; }));
    ASSERT_TRUE(channel_info(7, &width, &rate, &bytes));
    EXPECT_EQ(width, 352);
    ASSERT_EQ(kvtctl_stop(7), 0);
    ASSERT_TRUE(channel_info(7, &width, &rate, &bytes));
    EXPECT_EQ(width, 0);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(kvtctl_finalize(), 0);
    kvtctl_set_clock(nullptr);
    EXPECT_EQ(kvtctl_init(), 0);
}

// The entry points before init, twice in a row and after finalize.
TEST_F(KvtctlRaces, EntryPointsOutsideTheBridgesLifeAndTwice)
{
    auto outside = [] {
        EXPECT_EQ(kvtctl_start(1), -1);
        EXPECT_EQ(kvtctl_stop(1), -1);
        EXPECT_EQ(kvtctl_remove(1), -1);
        EXPECT_EQ(kvtctl_set_seedmac(1, (char *)"0011223344aa"), -1);
        EXPECT_EQ(kvtctl_get_info(1, nullptr, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(kvtctl_get_v_gst_buff(1), KVTCTL_NOT_INIT);
        EXPECT_EQ(add(1), -1);
    };
    EXPECT_EQ(kvtctl_finalize(), 0);
    outside();
    EXPECT_EQ(kvtctl_finalize(), 0);  // twice
    ASSERT_EQ(kvtctl_init(), 0);
    EXPECT_EQ(kvtctl_init(), 0);  // twice
    ASSERT_EQ(add(1), 0);
    EXPECT_EQ(kvtctl_start(1), 0);
    EXPECT_EQ(kvtctl_start(1), 0);
    EXPECT_EQ(kvtctl_stop(1), 0);
    EXPECT_EQ(kvtctl_stop(1), 0);
    EXPECT_EQ(kvtctl_remove(1), 0);
    EXPECT_EQ(kvtctl_remove(1), -1);
    EXPECT_EQ(kvtctl_start(1), -1);
    EXPECT_EQ(kvtctl_stop(1), -1);
    EXPECT_EQ(kvtctl_finalize(), 0);
    outside();
    ASSERT_EQ(kvtctl_init(), 0);
}

} // namespace
