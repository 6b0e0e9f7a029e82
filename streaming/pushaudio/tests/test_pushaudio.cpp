// libpushaudio: a 1 kHz tone pushed into the ONVIF back channel of the
// test server arrives in its WAV file with the tone's duration and
// frequency; return codes; the retry of a failed back channel; local
// playback events in order with the WAV's data; finalize against a bus
// handler in progress, against the end callback and in a loop beside a
// caller.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pushaudio.h"
#include "pushaudio_internal.h"
#include "pushaudio_test_util.h"
#include "rtsp_server_process.h"
#include "testsupport/testsupport.h"

using namespace std::chrono_literals;

namespace {

// Holds the main loop's thread at its next clock read while armed.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool armed = false;
    bool entered = false;
    bool released = false;
};
Gate g_gate;

} // namespace

// The back-channel bus handler reads the clock when it marks a channel
// failed; this interposed clock lets a test hold that handler mid-dispatch.
extern "C" int64_t ku_get_milisec(void)
{
    using Clock = int64_t (*)(void);
    static const Clock real = (Clock)dlsym(RTLD_NEXT, "ku_get_milisec");
    if (g_main_context_is_owner(g_main_context_default())) {
        std::unique_lock<std::mutex> lock(g_gate.mutex);
        if (g_gate.armed) {
            g_gate.armed = false;
            g_gate.entered = true;
            g_gate.cv.notify_all();
            // Bounded, so that a failed test cannot hang the loop's thread.
            g_gate.cv.wait_for(lock, 30s, [] { return g_gate.released; });
        }
    }
    return real();
}

namespace {

// A mono 16-bit WAV tone made by GStreamer.
void make_tone(const std::string &path, int hz, double seconds, int rate)
{
    int buffers = (int)(seconds * rate / 800);
    std::string cmd = "gst-launch-1.0 -q audiotestsrc freq=" + std::to_string(hz) +
                      " samplesperbuffer=800 num-buffers=" + std::to_string(buffers) +
                      " ! audio/x-raw,format=S16LE,channels=1,rate=" + std::to_string(rate) +
                      " ! wavenc ! filesink location=" + path;
    ASSERT_EQ(testsupport::run_command(cmd), 0) << cmd;
}

// Samples of a 16-bit mono WAV file after its 44-byte header.
std::vector<int16_t> samples(const std::string &path)
{
    testsupport::Bytes bytes = testsupport::read_bytes(path);
    std::vector<int16_t> out;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        out.push_back((int16_t)(bytes[i] | bytes[i + 1] << 8));
    return out;
}

TEST(PushAudio, CodesBeforeInitAndForUnknownChannels)
{
    EXPECT_EQ(pa_push_audio(1, (char *)"/nonexistent.wav"), PA_ERR_NOT_RUNNING);
    EXPECT_EQ(pa_stop(1), PA_ERR_NOT_RUNNING);
    ASSERT_EQ(pa_init(), 0);
    ASSERT_EQ(pa_init(), 0);  // no second retry thread
    EXPECT_EQ(pa_push_audio(9, (char *)"/nonexistent.wav"), PA_ERR_NO_CHANNEL);
    EXPECT_EQ(pa_stop(9), PA_ERR_NO_CHANNEL);
    EXPECT_EQ(pa_finalize(), 0);
}

// Waits up to `limit` for `done`; whether it came true.
bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Samples the server has written so far to the WAV file at `path`.
size_t recorded(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 44 ? (size_t)(st.st_size - 44) / 2 : 0;
}

// Whether channel 1's back channel is (or is not) ready to carry a push.
std::function<bool()> ready(bool want)
{
    return [want] { return (pa_backchannel_ready(1) != 0) == want; };
}

const char kLaunch[] = "( audiotestsrc is-live=true ! mulawenc ! rtppcmupay name=pay0 pt=0 )";
const size_t kToneSamples = 2 * 8000;

// Starts the library and channel 1's back channel over TCP to the server,
// and waits until it can carry a push.
void start_back_channel(const RtspServerProcess &server)
{
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(pa_init(), 0);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/test";
    ASSERT_EQ(pa_start(1, (char *)"TCP", (char *)url.c_str()), 0);
    ASSERT_TRUE(wait_for(ready(true), 10s)) << "no back channel";
}

// The server sets up only the back channel for this client; its own audio
// stream keeps running unselected.
TEST(PushAudio, ToneArrivesThroughTheBackChannel)
{
    testsupport::TempDir dir("pushaudio");
    std::string tone = dir.file("tone.wav");
    make_tone(tone, 1000, 2.0, 8000);
    MainLoop loop;
    std::string received = dir.file("received.wav");
    RtspServerProcess server({"--launch", kLaunch, "--backchannel", received});
    ASSERT_NO_FATAL_FAILURE(start_back_channel(server));
    ASSERT_EQ(pa_push_audio(1, (char *)tone.c_str()), 0);
    EXPECT_EQ(pa_push_audio(1, (char *)tone.c_str()), PA_ERR_BUSY);
    // The push paces itself (sync): the whole tone arrives after its duration.
    EXPECT_TRUE(wait_for([&] { return recorded(received) >= kToneSamples; }, 15s));
    EXPECT_EQ(pa_stop(1), 0);
    pa_finalize();
    std::vector<int16_t> got = samples(received);
    double seconds = got.size() / 8000.0;
    EXPECT_NEAR(seconds, 2.0, 0.2) << got.size() << " samples";
    int crossings = 0;
    for (size_t i = 1; i < got.size(); i++)
        crossings += (got[i - 1] < 0) != (got[i] < 0);
    double hz = crossings / 2.0 / std::max(seconds, 0.001);
    EXPECT_NEAR(hz, 1000.0, 50.0);
}

// A push of a missing file fails on its own: the channel is free for the
// next file, which then counts as pushing (-5) until all of it has
// arrived, whatever the failed push's pipeline still had to say.
TEST(PushAudio, AFailedPushFreesTheChannelOnceAndTheNextStaysBusy)
{
    testsupport::TempDir dir("pushaudio_failed");
    std::string tone = dir.file("tone.wav");
    make_tone(tone, 1000, 2.0, 8000);
    MainLoop loop;
    std::string received = dir.file("received.wav");
    RtspServerProcess server({"--launch", kLaunch, "--backchannel", received});
    ASSERT_NO_FATAL_FAILURE(start_back_channel(server));
    ASSERT_EQ(pa_push_audio(1, (char *)dir.file("none.wav").c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return pa_push_audio(1, (char *)tone.c_str()) == PA_OK; }, 10s));
    drain_main_loop();
    EXPECT_EQ(pa_push_audio(1, (char *)tone.c_str()), PA_ERR_BUSY);
    EXPECT_TRUE(wait_for([&] { return recorded(received) >= kToneSamples; }, 15s));
    EXPECT_TRUE(wait_for([&] { return pa_push_audio(1, (char *)dir.file("none.wav").c_str()) == PA_OK; }, 10s));
    EXPECT_EQ(pa_stop(1), 0);
    pa_finalize();
}

TEST(PushAudio, LostServerIsNoticedAndRetriedAfterFiveSeconds)
{
    testsupport::TempDir dir("pushaudio_retry");
    std::string tone = dir.file("tone.wav");
    make_tone(tone, 1000, 2.0, 8000);
    MainLoop loop;
    std::string first = dir.file("first.wav");
    auto server = std::make_unique<RtspServerProcess>(
        std::vector<std::string>{"--launch", kLaunch, "--backchannel", first});
    int port = server->port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(pa_init(), 0);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
    ASSERT_EQ(pa_start(1, (char *)"TCP", (char *)url.c_str()), 0);
    ASSERT_TRUE(wait_for(ready(true), 10s)) << "no back channel";

    // The server dies during a push and comes back on the same port.
    ASSERT_EQ(pa_push_audio(1, (char *)tone.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return recorded(first) > 0; }, 10s)) << "the push did not start";
    std::string received = dir.file("after.wav");
    server.reset();
    server = std::make_unique<RtspServerProcess>(std::vector<std::string>{
        "--launch", kLaunch, "--backchannel", received, "--port", std::to_string(port)});
    ASSERT_EQ(server->port(), port);
    ASSERT_TRUE(wait_for(ready(false), 5s)) << "the lost server was not noticed";
    auto noticed = std::chrono::steady_clock::now();
    EXPECT_EQ(pa_push_audio(1, (char *)tone.c_str()), PA_ERR_FAILED);

    // The retry comes five seconds later (the thread looks once a second;
    // the camera's set-up comes on top).
    ASSERT_TRUE(wait_for(ready(true), 15s)) << "not retried";
    auto retried = std::chrono::steady_clock::now() - noticed;
    EXPECT_GE(retried, 4500ms);
    EXPECT_LE(retried, 8000ms);

    // A push through the re-established back channel reaches the new server.
    ASSERT_EQ(pa_push_audio(1, (char *)tone.c_str()), 0);
    EXPECT_TRUE(wait_for([&] { return recorded(received) >= kToneSamples; }, 15s));
    EXPECT_EQ(pa_stop(1), 0);
    pa_finalize();
    EXPECT_NEAR(samples(received).size() / 8000.0, 2.0, 0.2) << "the tone after the retry";
}

std::mutex g_mutex;
std::vector<int> g_events;
std::vector<uint8_t> g_pcm;

void on_local(int event, void *data, int size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event);
    if (event == 0)
        g_pcm.insert(g_pcm.end(), (uint8_t *)data, (uint8_t *)data + size);
}

TEST(PushAudio, LocalPlaybackEventsCarryTheData)
{
    testsupport::TempDir dir("pushaudio_local");
    std::string tone = dir.file("tone.wav");
    make_tone(tone, 440, 0.5, 8000);
    MainLoop loop;
    pa_register_local_cb_func(on_local);
    ASSERT_EQ(pa_push_audio_local((char *)tone.c_str()), 0);
    EXPECT_EQ(pa_push_audio_local((char *)tone.c_str()), PA_ERR_BUSY);
    auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_events.empty() && g_events.back() == 2)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_GE(g_events.size(), 3u);
    EXPECT_EQ(g_events.front(), 1);
    for (size_t i = 1; i + 1 < g_events.size(); i++)
        EXPECT_EQ(g_events[i], 0);
    // The PCM data is the WAV file's data chunk.
    testsupport::Bytes file = testsupport::read_bytes(tone);
    ASSERT_GT(file.size(), g_pcm.size());
    std::string text(file.begin(), file.end());
    size_t data = text.find("data");
    ASSERT_NE(data, std::string::npos);
    size_t size = file[data + 4] | file[data + 5] << 8 | file[data + 6] << 16 | (size_t)file[data + 7] << 24;
    ASSERT_LE(data + 8 + size, file.size());
    EXPECT_EQ(g_pcm, testsupport::Bytes(file.begin() + data + 8, file.begin() + data + 8 + size));
}

// pa_finalize while the main loop is inside a channel's bus handler: the
// handler finishes on a live record (an address-sanitizer build reports any
// use after free), and the channel is gone.
TEST(PushAudio, FinalizeDuringABusDispatchLeavesTheHandlerALiveChannel)
{
    RefusedPort refused;
    ASSERT_GT(refused.port(), 0);
    {
        MainLoop loop;
        ASSERT_EQ(pa_init(), 0);
        {
            std::lock_guard<std::mutex> lock(g_gate.mutex);
            g_gate.armed = true;
            g_gate.entered = false;
            g_gate.released = false;
        }
        // The refused connection is an error on the channel's bus.
        ASSERT_EQ(pa_start(1, (char *)"TCP", (char *)refused.url().c_str()), 0);
        {
            std::unique_lock<std::mutex> lock(g_gate.mutex);
            ASSERT_TRUE(g_gate.cv.wait_for(lock, 20s, [] { return g_gate.entered; }))
                << "the bus handler did not run";
        }
        EXPECT_EQ(pa_finalize(), 0);
        {
            std::lock_guard<std::mutex> lock(g_gate.mutex);
            g_gate.released = true;
        }
        g_gate.cv.notify_all();
    }  // the loop's thread returns from the handler before it stops
    ASSERT_EQ(pa_init(), 0);
    EXPECT_EQ(pa_push_audio(1, (char *)"/nonexistent.wav"), PA_ERR_NO_CHANNEL);
    EXPECT_EQ(pa_finalize(), 0);
    EXPECT_EQ(pa_finalize(), 0);  // twice in a row
}

std::string g_next_tone;
int g_restart_result = 1;
int g_other_thread_result = 1;

// Records the event; at the first end starts the next playback from the
// callback, after another thread has been told the player is busy.
void on_local_restart(int event, void *data, int size)
{
    (void)data;
    (void)size;
    bool first_end;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.push_back(event);
        first_end = event == 2 && std::count(g_events.begin(), g_events.end(), 2) == 1;
    }
    if (first_end) {
        std::thread other([] { g_other_thread_result = pa_push_audio_local((char *)g_next_tone.c_str()); });
        other.join();
        g_restart_result = pa_push_audio_local((char *)g_next_tone.c_str());
    }
}

size_t ends_seen()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return (size_t)std::count(g_events.begin(), g_events.end(), 2);
}

// The player is idle for the end callback: a playback it starts is
// accepted and reports its own start, data and end.
TEST(PushAudio, NextLocalPlaybackStartsFromTheEndCallback)
{
    testsupport::TempDir dir("pushaudio_local_next");
    std::string tone = dir.file("tone.wav");
    make_tone(tone, 440, 0.2, 8000);
    g_next_tone = tone;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
        g_pcm.clear();
    }
    MainLoop loop;
    pa_register_local_cb_func(on_local_restart);
    ASSERT_EQ(pa_push_audio_local((char *)tone.c_str()), 0);
    EXPECT_TRUE(wait_for([] { return ends_seen() >= 2; }, 10s));
    pa_register_local_cb_func(nullptr);
    EXPECT_EQ(g_other_thread_result, PA_ERR_BUSY);
    EXPECT_EQ(g_restart_result, 0);
    std::lock_guard<std::mutex> lock(g_mutex);
    // Two playbacks: 1, data, 2, then 1, data, 2.
    std::vector<int> shape;
    for (int event : g_events)
        if (shape.empty() || shape.back() != event)
            shape.push_back(event);
    EXPECT_EQ(shape, (std::vector<int>{1, 0, 2, 1, 0, 2}));
    g_events.clear();
    g_pcm.clear();
}

// The end callback finalizes the library with a channel open; later calls
// see it stopped.
TEST(PushAudio, FinalizeFromTheLocalEndCallback)
{
    testsupport::TempDir dir("pushaudio_local_fin");
    std::string tone = dir.file("tone.wav");
    make_tone(tone, 440, 0.2, 8000);
    RefusedPort refused;
    MainLoop loop;
    ASSERT_EQ(pa_init(), 0);
    ASSERT_EQ(pa_start(1, (char *)"TCP", (char *)refused.url().c_str()), 0);
    static std::atomic<int> finalized{1};
    finalized = 1;
    pa_register_local_cb_func([](int event, void *, int) {
        if (event == 2)
            finalized = pa_finalize();
    });
    ASSERT_EQ(pa_push_audio_local((char *)tone.c_str()), 0);
    EXPECT_TRUE(wait_for([] { return finalized.load() != 1; }, 10s));
    pa_register_local_cb_func(nullptr);
    EXPECT_EQ(finalized.load(), 0);
    EXPECT_EQ(pa_push_audio(1, (char *)tone.c_str()), PA_ERR_NOT_RUNNING);
    EXPECT_EQ(pa_stop(1), PA_ERR_NOT_RUNNING);
    EXPECT_EQ(pa_finalize(), 0);
}

// Two threads start and stop the library while a third uses a channel whose
// camera refuses it: every call gives one of its codes, nothing hangs, and
// no descriptor is left behind.
TEST(PushAudio, InitAndFinalizeInALoopBesideACaller)
{
    testsupport::TempDir dir("pushaudio_loop");
    std::string tone = dir.file("tone.wav");
    make_tone(tone, 440, 0.2, 8000);
    RefusedPort refused;
    std::string url = refused.url();
    MainLoop loop;
    // One round first: GStreamer keeps what it opens on first use.
    ASSERT_EQ(pa_init(), 0);
    ASSERT_EQ(pa_start(1, (char *)"TCP", (char *)url.c_str()), 0);
    pa_push_audio(1, (char *)tone.c_str());
    pa_stop(1);
    ASSERT_EQ(pa_finalize(), 0);
    int descriptors = int(testsupport::open_descriptors().size());

    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    auto among = [&](int code, std::initializer_list<int> codes) {
        if (std::find(codes.begin(), codes.end(), code) == codes.end())
            unexpected++;
    };
    std::thread caller([&] {
        while (!done) {
            among(pa_start(1, (char *)"TCP", (char *)url.c_str()), {PA_OK, PA_ERR_NOT_RUNNING});
            among(pa_push_audio(1, (char *)tone.c_str()),
                  {PA_OK, PA_ERR_NOT_RUNNING, PA_ERR_NO_CHANNEL, PA_ERR_FAILED, PA_ERR_BUSY});
            among(pa_stop(1), {PA_OK, PA_ERR_NOT_RUNNING, PA_ERR_NO_CHANNEL});
        }
    });
    auto cycle = [&] {
        for (int i = 0; i < 3; i++) {
            among(pa_init(), {PA_OK});
            among(pa_finalize(), {PA_OK});
        }
    };
    std::thread second(cycle);
    cycle();
    second.join();
    done = true;
    caller.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(pa_finalize(), 0);
    EXPECT_EQ(pa_push_audio(1, (char *)tone.c_str()), PA_ERR_NOT_RUNNING);
    EXPECT_EQ(int(testsupport::open_descriptors().size()), descriptors);
}

} // namespace
