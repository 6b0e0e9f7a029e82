// libkvtctl: frames into buffers and queues, overflow rules, rates and the
// 15-s windows under an injected clock (frames handed to the worker's step
// directly, the consumer paused), a live stream from the gst-rtsp-server
// test server with a server restart, and an H.265 open-GOP stream whose
// key frames are CRA pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gst_yq_meta.h"
#include "kvtctl_internal.h"
#include "rtsp_server_process.h"
#include "stall_recorder.h"
#include "testsupport/testsupport.h"
#include "zuvutils.h"

using namespace std::chrono_literals;

namespace {

// The Bridge tests hand made-up frames to kvtctl_handle_frame on the test thread, while the
// bridge's own worker runs beside them on a clock that moves only when a test adds to it. Their
// channel 5 has no stream behind it, just a session number and the started flag, and next_window()
// moves the clock to let the worker close a window. The live tests go the whole way from an RTSP
// server through the worker to the buffer getters. Reports and stall calls can arrive on other
// threads, so they are gathered under a mutex or in an atomic.
std::atomic<int64_t> g_fake_now{1000000};
int64_t fake_clock()
{
    return g_fake_now.load();
}

std::mutex g_mutex;
std::vector<std::pair<int, int>> g_reports;
std::atomic<int> g_stalls{0};

void on_report(void *, int ch, int code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back({ch, code});
}

void on_stall(void *)
{
    g_stalls++;
}

std::vector<std::pair<int, int>> reports()
{
    // Returns a copy, so a test can look through it while further reports come in.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_reports;
}

KVT_FRAME *video_frame(bool key, int64_t time_ms, int w = 320, int h = 240, int len = 100)
{
    KVT_FRAME_INFO info = {};
    info.track_type = KVT_TRACK_TYPE_VIDEO;
    info.codec_type = KVT_VIDEO_CODEC_H264;
    info.is_idr_frame = key;
    // count_frame counts only video frames with a slice bit, so without this the frame counts and
    // the rate would stay at 0.
    info.slices = key ? KVT_H264_SLICE_IDR : KVT_H264_SLICE_NON_IDR;
    info.width = w;
    info.height = h;
    info.timestamp = time_ms;
    info.frame_data_len = len;
    return kvt_frame_create(info, (unsigned char *)g_malloc0(len));
}

KVT_FRAME *audio_frame(int64_t time_ms, unsigned char mark)
{
    KVT_FRAME_INFO info = {};
    info.track_type = KVT_TRACK_TYPE_AUDIO;
    info.codec_type = KVT_AUDIO_CODEC_G711;
    info.timestamp = time_ms;
    info.frame_data_len = 160;
    unsigned char *data = (unsigned char *)g_malloc(160);
    // Fills the whole payload with the mark, so the first byte of a buffer tells which frame it
    // came from.
    memset(data, mark, 160);
    return kvt_frame_create(info, data);
}

void feed(KVTCTL_SESS *s, KVT_FRAME *frame)
{
    // Releases the frame after the step, just as the worker's loop does.
    kvtctl_handle_frame(s, frame);
    kvt_frame_unref(frame);
}

// Sets up channel 5 for each test and holds a reference to it for direct looks at its counters and
// queues.
class Bridge : public KvtctlTest {
protected:
    void SetUp() override
    {
        KvtctlTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // The list is global and would otherwise still hold the last test's reports.
            g_reports.clear();
        }
        g_stalls = 0;
        kvtctl_set_clock(fake_clock);
        kvtctl_regiter_cb_func(nullptr, on_report);
        // No hook, so a stall takes the default path, whose effects the recorder catches.
        kvtctl_set_stall_hook(nullptr, nullptr);
        ASSERT_EQ(kvtctl_init(), 0);
        ASSERT_EQ(kvtctl_add(5, (char *)"127.0.0.1", 1, (char *)"test", nullptr, nullptr, 0), 0);
        handle_ = kvtctl_find_by_ch(5);
        ASSERT_NE(handle_, nullptr);
        s_ = kvtctl_sess_get_data(handle_);
        // Started as far as the queues go, without a connection attempt. The
        // worker already runs: the flags it reads atomically are set so.
        s_->kvt_id = 4000;
        g_atomic_int_set(&s_->is_start, 1);
    }
    void TearDown() override
    {
        // Once the channel is not started, a window sends no teardown for session 4000 and a
        // disconnect event asks for no reconnection.
        g_atomic_int_set(&s_->is_start, 0);
        kvtctl_sess_unref(handle_);
        kvtctl_finalize();
        // Only after kvtctl_finalize(): a change of clock under a running worker would mix fake
        // and real times in its window arithmetic.
        kvtctl_set_clock(nullptr);
        kvtctl_set_stall_hook(nullptr, nullptr);
    }
    // Advances the clock by one window and waits for the worker to run it.
    void next_window()
    {
        // Read before the clock moves, or a window that runs at once would already be in the count
        // and the loop would wait for another. The loop gives up after 2000 naps of 1 ms, and the
        // assertion then fails.
        int before = kvtctl_window_count();
        g_fake_now += KVTCTL_WINDOW_MS;
        for (int i = 0; i < 2000 && kvtctl_window_count() == before; i++)
            std::this_thread::sleep_for(1ms);
        ASSERT_GT(kvtctl_window_count(), before);
    }
    void *handle_ = nullptr;
    KVTCTL_SESS *s_ = nullptr;
};

TEST_F(Bridge, BuffersCarryTimeAndMetadata)
{
    feed(s_, video_frame(true, 1700000000123));
    feed(s_, audio_frame(1700000000130, 7));
    GstBuffer *v = kvtctl_get_v_gst_buff(5);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(GST_BUFFER_PTS(v), 1700000000123ull * 1000000);
    EXPECT_EQ(GST_BUFFER_DTS(v), GST_BUFFER_PTS(v));
    GstYqMeta *meta = gst_buffer_get_yq_meta(v);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->ch, 5);
    EXPECT_EQ(meta->codec, 1);
    EXPECT_EQ(meta->is_key_frame, 1);
    EXPECT_EQ(meta->width, 320);
    EXPECT_TRUE(GST_META_FLAG_IS_SET((GstMeta *)meta, GST_META_FLAG_READONLY));
    gst_buffer_unref(v);
    GstBuffer *a = kvtctl_get_a_gst_buff(5);
    ASSERT_NE(a, nullptr);
    meta = gst_buffer_get_yq_meta(a);
    EXPECT_EQ(meta->codec, 101);
    // The frame's own key flag was left at 0; the bridge sets it for all audio.
    EXPECT_EQ(meta->is_key_frame, 1);
    EXPECT_EQ(gst_buffer_get_size(a), 160u);
    gst_buffer_unref(a);
    EXPECT_EQ(kvtctl_get_v_gst_buff(6), nullptr);
    // kvtctl_handle_frame does not look at is_start, so the next frame is still queued and the
    // null comes from the getter.
    g_atomic_int_set(&s_->is_start, 0);
    feed(s_, video_frame(true, 1));
    EXPECT_EQ(kvtctl_get_v_gst_buff(5), nullptr);  // a stopped channel hands out nothing
}

TEST_F(Bridge, VideoOverflowKeepsOnlyTheNewestKeyFrame)
{
    // Key frames are 0, 10 and 20, and the overflow comes after frame 20 is in. Frames 0 and 10
    // make up the two lost key frames. The 24 - 3 = 21 predicted ones are all lost, whether
    // trimmed from the queue or refused by the wait that follows.
    for (int i = 0; i < 24; i++)
        feed(s_, video_frame(i % 10 == 0, 1000 + i * 40));
    ASSERT_EQ(ku_queue_get_length(s_->v_q), 1u);
    EXPECT_EQ(s_->wait_key_frame, 1);
    EXPECT_EQ(s_->p_d_cnt, 21);
    EXPECT_EQ(s_->i_d_cnt, 2);
    feed(s_, video_frame(false, 2000));
    // Audio is refused during the wait for a key frame as well, so its queue stays empty.
    feed(s_, audio_frame(2000, 1));
    EXPECT_EQ(ku_queue_get_length(s_->v_q), 1u);
    EXPECT_EQ(ku_queue_get_length(s_->a_q), 0u);
    // Ends the wait and joins the key frame kept from the overflow.
    feed(s_, video_frame(true, 2040));
    EXPECT_EQ(ku_queue_get_length(s_->v_q), 2u);
    GstBuffer *b = kvtctl_get_v_gst_buff(5);
    // The oldest buffer is frame 20 of the first loop: 1000 + 20 * 40 = 1800 ms.
    EXPECT_EQ(GST_BUFFER_PTS(b), (1000ull + 20 * 40) * 1000000);
    gst_buffer_unref(b);

    // 24 predicted frames: nothing stays.
    while ((b = kvtctl_get_v_gst_buff(5)))
        gst_buffer_unref(b);
    // The key frame at 2040 ended the wait, so these are queued until the overflow, which finds no
    // key frame to put back.
    for (int i = 0; i < 24; i++)
        feed(s_, video_frame(false, 3000 + i));
    EXPECT_EQ(ku_queue_get_length(s_->v_q), 0u);
}

TEST_F(Bridge, AudioQueueDropsItsOldest)
{
    // The 21st buffer pushes out the one marked 0, so the first to come out carries mark 1.
    for (int i = 0; i < 21; i++)
        feed(s_, audio_frame(i * 20, (unsigned char)i));
    EXPECT_EQ(ku_queue_get_length(s_->a_q), 20u);
    EXPECT_EQ(s_->a_d_cnt, 1);
    GstBuffer *a = kvtctl_get_a_gst_buff(5);
    GstMapInfo map;
    gst_buffer_map(a, &map, GST_MAP_READ);
    EXPECT_EQ(map.data[0], 1);
    gst_buffer_unmap(a, &map);
    gst_buffer_unref(a);
}

TEST_F(Bridge, OversizedPicturesAreDroppedAndReportedOnce)
{
    struct {
        int w, h;
        bool queued;
    } frames[] = {{3840, 2160, true}, {3841, 2160, false}, {3840, 2161, false},
                  {1920, 1080, true}, {4096, 2160, false}};
    // The second picture is one column too wide and is reported. The third is one row too high but
    // follows an oversized one, so it is dropped in silence. 1920x1080 clears the flag, and
    // 4096x2160 is reported anew: two queued, two reports.
    for (const auto &f : frames)
        feed(s_, video_frame(true, 1, f.w, f.h));
    EXPECT_EQ(ku_queue_get_length(s_->v_q), 2u);
    auto got = reports();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(5, (int)KVTCTL_UNSUPPORTED_RESOLUTION));
}

TEST_F(Bridge, FrameAndByteRates)
{
    // The clock stands still for these 30 frames, so they fall into one rate period of 30 * 2000 =
    // 60000 bytes.
    feed(s_, video_frame(true, 0, 320, 240, 2000));
    for (int i = 1; i < 30; i++)
        feed(s_, video_frame(false, i, 320, 240, 2000));
    g_fake_now += 1200;
    // Closes the period after 1200 ms: 30 / 1.2 = 25.0 pictures and 60000 / 1.2 = 50000 bytes per
    // second. Its own 10 bytes go into the next period.
    feed(s_, video_frame(false, 31, 320, 240, 10));
    double rate = 0;
    int bytes = 0, w = 0, h = 0;
    ASSERT_EQ(kvtctl_get_info(5, &w, &h, &rate, &bytes), 0);
    EXPECT_DOUBLE_EQ(rate, 25.0);
    EXPECT_EQ(bytes, 50000);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(kvtctl_get_info(6, &w, &h, &rate, &bytes), -1);
    // w held 320 from the call before, so this shows that an unknown channel has its outputs
    // cleared.
    EXPECT_EQ(w, 0);
}

TEST_F(Bridge, TwoWindowsWithoutKeyFramesReportNoData)
{
    g_atomic_int_set(&s_->is_connected, 1);
    // A predicted frame keeps the video count above 0, so these windows lack key frames without
    // being silent.
    feed(s_, video_frame(false, 1));
    next_window();
    EXPECT_EQ(s_->no_iframe_count, 1);
    feed(s_, video_frame(false, 2));
    next_window();
    // The second such window makes the count pass 1, and the worker sends the teardown. libkvt has
    // no session 4000, so the test delivers the disconnect itself.
    EXPECT_EQ(s_->no_iframe_count, 2);
    // The teardown's disconnect comes back through libkvt's callback.
    int reason = KVT_EVENT_DISCONNECT_CLOSE;
    KVT_CB_NOTIFY_EVENT event = {&reason, KVT_EVENT_DISCONNECT, 4000};
    kvtctl_kvt_cb_func(&event);
    auto got = reports();
    // The reason given is an ordinary close; the count of 2 is what turns the report into
    // KVTCTL_NO_DATA.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, KVTCTL_NO_DATA);
    EXPECT_EQ(g_atomic_int_get(&s_->is_reconnect), 1);
    // The clock has not moved since, so the reconnect delay is still running and the worker has
    // tried no connection.
    EXPECT_EQ(s_->fail_t, g_fake_now.load());
    g_atomic_int_set(&s_->is_reconnect, 0);
}

TEST_F(Bridge, SevenSilentWindowsBannerWaitAndReboot)
{
    g_atomic_int_set(&s_->is_connected, 1);
    // Six silent windows bring the count to 6, one short of a stall.
    for (int i = 0; i < 6; i++)
        next_window();
    EXPECT_TRUE(stall_recorded().commands.empty());
    int reason = KVT_EVENT_RTSP_STATUS_PLAY;
    KVT_CB_NOTIFY_EVENT event = {&reason, KVT_EVENT_RTSP_STATUS, 4000};
    // The event sets the count to 0. Without it the first window of the next loop would be the
    // seventh.
    kvtctl_kvt_cb_func(&event);  // a sign of life starts the count again
    for (int i = 0; i < 6; i++)
        next_window();
    EXPECT_TRUE(stall_recorded().lines.empty());
    // The worker raises the window count after the stall sequence, so everything is recorded by
    // the time this returns.
    next_window();
    StallRecord got = stall_recorded();
    const std::string banner =
        "------------------------------- KVT is Blocked --------------------------------------------";
    EXPECT_EQ(got.lines, std::vector<std::string>(6, banner));
    EXPECT_EQ(got.sleeps_ms, std::vector<int>{10000});
    ASSERT_EQ(got.commands.size(), 1u);
    EXPECT_EQ(got.commands[0], (std::vector<std::string>{"reboot", "-f"}));
    // Windows with video do not count.
    for (int i = 0; i < 8; i++) {
        feed(s_, video_frame(true, i));
        next_window();
    }
    EXPECT_EQ(stall_recorded().commands.size(), 1u);
}

TEST_F(Bridge, AStallHookReplacesTheReboot)
{
    kvtctl_set_stall_hook(nullptr, on_stall);
    g_atomic_int_set(&s_->is_connected, 1);
    for (int i = 0; i < 7; i++)
        next_window();
    // The hook fires in the seventh window and returns before the sleep and the command, which
    // leaves the banner as the only recorded effect.
    EXPECT_EQ(g_stalls.load(), 1);
    StallRecord got = stall_recorded();
    EXPECT_EQ(got.lines.size(), 6u);  // the banner still goes out
    EXPECT_TRUE(got.sleeps_ms.empty());
    EXPECT_TRUE(got.commands.empty());
}

class BridgeLifecycle : public KvtctlTest {};

TEST_F(BridgeLifecycle, BeforeInitAndRestart)
{
    EXPECT_EQ(kvtctl_get_v_gst_buff(1), KVTCTL_NOT_INIT);
    EXPECT_EQ(kvtctl_get_a_gst_buff(1), KVTCTL_NOT_INIT);
    EXPECT_EQ(kvtctl_add(1, (char *)"127.0.0.1", 554, (char *)"x", nullptr, nullptr, 0), -1);
    ASSERT_EQ(kvtctl_init(), 0);
    // The add with 3 as its last argument is refused, and the same channel number can still be
    // added right after it.
    EXPECT_EQ(kvtctl_add(1, (char *)"127.0.0.1", 554, (char *)"x", nullptr, nullptr, 3), -1);
    EXPECT_EQ(kvtctl_add(1, (char *)"127.0.0.1", 554, (char *)"x", nullptr, nullptr, 0), 0);
    EXPECT_EQ(kvtctl_finalize(), 0);
    ASSERT_EQ(kvtctl_init(), 0);  // libkvt was stopped with the bridge
    EXPECT_EQ(kvtctl_get_info(1, nullptr, nullptr, nullptr, nullptr), -1);  // channels went too
    EXPECT_EQ(kvtctl_finalize(), 0);
}

// The live source runs in real time. At 25 pictures per second, gop-size=25 gives about one key
// frame a second, and config-interval=-1 sends the parameter sets with each of them.
const char kLive[] =
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
    "openh264enc gop-size=25 ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";

bool has_idr(GstBuffer *b)
{
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_READ);
    bool idr = false;
    // Looks for the start code 00 00 01 and takes the low five bits of the next byte as the NAL
    // unit type: 0x65 & 0x1F = 5, an IDR slice. The bound on i keeps the byte after the start code
    // inside the buffer.
    for (gsize i = 0; i + 4 < map.size; i++)
        if (map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 1 &&
            (map.data[i + 3] & 0x1F) == 5)
            idr = true;
    gst_buffer_unmap(b, &map);
    return idr;
}

class BridgeLive : public KvtctlTest {};

TEST_F(BridgeLive, StreamFromTheTestServerAndARestart)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
    }
    // Back to the real clock, since the reconnect delay has to pass in real time here.
    kvtctl_set_clock(nullptr);
    kvtctl_regiter_cb_func(nullptr, on_report);
    auto server = std::make_unique<RtspServerProcess>(std::vector<std::string>{"--launch", kLive});
    int port = server->port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(kvtctl_init(), 0);
    ASSERT_EQ(kvtctl_add(1, (char *)"127.0.0.1", port, (char *)"test", nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvtctl_start(1), 0);

    std::vector<GstBuffer *> buffers;
    auto end = std::chrono::steady_clock::now() + 10s;
    // 50 pictures take about 2 s at 25 per second; the 10 s leave room for the connection.
    while (buffers.size() < 50 && std::chrono::steady_clock::now() < end) {
        if (GstBuffer *b = kvtctl_get_v_gst_buff(1))
            buffers.push_back(b);
        else
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(buffers.size(), 50u);
    // The stream has no B-frames: times go back at most once, where the
    // first sender report moves the clock onto the server's.
    int steps_back = 0;
    for (size_t i = 0; i < buffers.size(); i++) {
        GstYqMeta *meta = gst_buffer_get_yq_meta(buffers[i]);
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(GST_BUFFER_PTS(buffers[i]), (GstClockTime)meta->time_ms * 1000000);
        if (i > 0 && GST_BUFFER_PTS(buffers[i]) < GST_BUFFER_PTS(buffers[i - 1]))
            steps_back++;
        // Compares the metadata flag with what the copied bytes themselves say.
        EXPECT_EQ(meta->is_key_frame != 0, has_idr(buffers[i])) << i;
        EXPECT_EQ(meta->codec, 1);
    }
    EXPECT_LE(steps_back, 1);
    EXPECT_NE(gst_buffer_get_yq_meta(buffers[0])->is_key_frame, 0);
    for (GstBuffer *b : buffers)
        gst_buffer_unref(b);
    int w = 0, h = 0, bytes = 0;
    double rate = 0;
    kvtctl_get_info(1, &w, &h, &rate, &bytes);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_GT(rate, 20.0);
    // The rate is rounded up to one decimal, hence the small margin over 30.
    EXPECT_LT(rate, 30.1);
    EXPECT_GT(bytes, 0);

    // Restart the server on the same port: code 1, then a new session
    // after the reconnect delay and code 0.
    server.reset();
    auto lost = std::chrono::steady_clock::now();
    // The channel reconnects with the setup it was given at first, so the new server has to listen
    // on the old port.
    server = std::make_unique<RtspServerProcess>(
        std::vector<std::string>{"--launch", kLive, "--port", std::to_string(port)});
    ASSERT_EQ(server->port(), port);
    std::chrono::steady_clock::time_point back;
    end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
        auto got = reports();
        // The third report is the second connection; the first came when the stream started.
        if (got.size() >= 3) {
            back = std::chrono::steady_clock::now();
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    auto got = reports();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].second, KVTCTL_CONNECTED);
    EXPECT_EQ(got[1].second, KVTCTL_DISCONNECTED);
    EXPECT_EQ(got[2].second, KVTCTL_CONNECTED);
    EXPECT_GE(back - lost, 3s);
    EXPECT_EQ(kvtctl_finalize(), 0);
}

// First NAL unit type of a slice in an H.265 access unit, -1 without one.
int h265_picture_type(GstBuffer *b)
{
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_READ);
    int type = -1;
    for (gsize i = 0; i + 3 < map.size && type < 0; i++) {
        if (map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 1) {
            // The type is the six bits above the lowest one of the first header byte: 0x2A gives
            // 21, a CRA picture, and 0x26 gives 19, an IDR picture.
            int t = (map.data[i + 3] >> 1) & 0x3F;
            // Types from 32 up are parameter sets and the like, so the search goes on past them to
            // the first slice.
            if (t < 32)
                type = t;
        }
    }
    gst_buffer_unmap(b, &map);
    return type;
}

// x265's default open GOP: an IDR picture, then only CRA pictures. Windows
// of the injected clock that see CRA pictures but no IDR picture still
// count key frames, so the channel is not restarted for want of them.
TEST_F(BridgeLive, H265OpenGopCountsRandomAccessPicturesAsKeyFrames)
{
    testsupport::TempDir dir("kvtctl_open_gop");
    const std::string clip = dir.file("open_gop.h265");
    ASSERT_EQ(testsupport::run_command(
                  "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 90 "
                  "-pix_fmt yuv420p -c:v libx265 -x265-params keyint=15:log-level=error -f hevc " + clip),
              0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
    }
    // Earlier tests have moved the fake clock; each run starts from the same time.
    g_fake_now = 1000000;
    kvtctl_set_clock(fake_clock);
    kvtctl_regiter_cb_func(nullptr, on_report);
    RtspServerProcess server({"--launch", "( filesrc location=" + clip +
                                              " ! h265parse ! rtph265pay name=pay0 pt=96 )"});
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(kvtctl_init(), 0);
    ASSERT_EQ(kvtctl_add(2, (char *)"127.0.0.1", server.port(), (char *)"test", nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvtctl_start(2), 0);
    void *handle = kvtctl_find_by_ch(2);
    ASSERT_NE(handle, nullptr);
    KVTCTL_SESS *s = kvtctl_sess_get_data(handle);

    std::vector<GstBuffer *> buffers;
    // Takes buffers up to count, then closes the statistics window.
    auto window_until = [&](size_t count) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (buffers.size() < count && std::chrono::steady_clock::now() < end) {
            if (GstBuffer *b = kvtctl_get_v_gst_buff(2))
                buffers.push_back(b);
            else
                std::this_thread::sleep_for(2ms);
        }
        int before = kvtctl_window_count();
        // The count is read before the clock moves, as in next_window(). The result says only
        // whether exactly count buffers are in hand.
        g_fake_now += KVTCTL_WINDOW_MS;
        for (int i = 0; i < 2000 && kvtctl_window_count() == before; i++)
            std::this_thread::sleep_for(1ms);
        return buffers.size() == count;
    };
    ASSERT_TRUE(window_until(20));
    ASSERT_TRUE(window_until(45));  // no IDR picture in frames 20 to 44
    // The windows after the first see CRA pictures as their only key frames. If those did not
    // count, this would be 1, and 2 after the next window.
    EXPECT_EQ(s->no_iframe_count, 0);
    ASSERT_TRUE(window_until(75));
    EXPECT_EQ(s->no_iframe_count, 0);
    int cra = 0;
    for (size_t i = 0; i < buffers.size(); i++) {
        SCOPED_TRACE(i);
        GstYqMeta *meta = gst_buffer_get_yq_meta(buffers[i]);
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(meta->codec, 2);
        int type = h265_picture_type(buffers[i]);
        // Types 16 to 21 are the random access pictures, BLA, IDR and CRA, at which decoding can
        // begin.
        EXPECT_EQ(meta->is_key_frame != 0, type >= 16 && type <= 21) << "type " << type;
        cra += type == 21;
    }
    // With a key frame every 15 pictures, the first 75 hold the IDR picture and CRA pictures near
    // 15, 30, 45 and 60.
    EXPECT_GE(cra, 4);
    // The raw file gives the payloader no picture times: every RTP time is
    // the same, and so are the frame times, but for the one step where the
    // first sender report moves the clock.
    int steps = 0;
    for (size_t i = 1; i < buffers.size(); i++)
        steps += GST_BUFFER_PTS(buffers[i]) != GST_BUFFER_PTS(buffers[i - 1]);
    EXPECT_LE(steps, 1);
    for (GstBuffer *b : buffers)
        gst_buffer_unref(b);
    for (const auto &r : reports())
        EXPECT_NE(r.second, KVTCTL_NO_DATA);
    EXPECT_EQ(reports().size(), 1u);  // connected, never lost
    // The reference from kvtctl_find_by_ch is given back before the bridge shuts down.
    kvtctl_sess_unref(handle);
    EXPECT_EQ(kvtctl_finalize(), 0);
    kvtctl_set_clock(nullptr);
}

} // namespace
