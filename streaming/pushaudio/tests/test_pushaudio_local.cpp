// libpushaudio's local player: two threads asking for the very first local
// playback at once get one player between them, every start and stop
// of the library called from each event of the local callback either
// completes or is refused without a change, and each playback, failed or
// not, gives one start and one end, late messages of a failed playback
// changing nothing for the next. The program interposes
// gst_init and gst_parse_launch to hold the first playback while the
// player is being made until the second caller is inside the library.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pushaudio.h"
#include "pushaudio_test_util.h"
#include "testsupport/latch.h"
#include "testsupport/testsupport.h"

namespace {

using testsupport::Latch;

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char kLocalPipeline[] = "filesrc name=src ! wavparse ! appsink name=sink";
std::atomic<int> g_local_pipelines{0};  // local player pipelines made
thread_local Latch *t_on_gst_init;       // opened when this thread enters gst_init
thread_local Latch *t_parsing;           // opened when this thread makes the local pipeline
thread_local Latch *t_parse_go;          // waited for before it does

void open_once(Latch *&latch)
{
    if (latch) {
        latch->open();
        latch = nullptr;
    }
}

} // namespace

extern "C" void gst_init(int *argc, char ***argv)
{
    static auto next = real<void (*)(int *, char ***)>("gst_init");
    open_once(t_on_gst_init);
    next(argc, argv);
}

extern "C" GstElement *gst_parse_launch(const gchar *description, GError **error)
{
    static auto next = real<GstElement *(*)(const gchar *, GError **)>("gst_parse_launch");
    if (description && strcmp(description, kLocalPipeline) == 0) {
        g_local_pipelines++;
        open_once(t_parsing);
        if (t_parse_go) {
            t_parse_go->wait();
            t_parse_go = nullptr;
        }
    }
    return next(description, error);
}

namespace {

// A 16-bit mono 8 kHz ramp as a WAV file, 0.2 s unless told.
void write_wav(const std::string &path, uint32_t samples = 1600)
{
    const uint32_t rate = 8000, bytes = samples * 2;
    std::vector<uint8_t> out;
    auto text = [&](const char *s) { out.insert(out.end(), s, s + 4); };
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i))); };
    auto u16 = [&](uint16_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); };
    text("RIFF"), u32(36 + bytes), text("WAVE");
    text("fmt "), u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    text("data"), u32(bytes);
    for (uint32_t i = 0; i < samples; i++)
        u16(uint16_t(int16_t((i % 200) * 100 - 10000)));
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(out.data(), 1, out.size(), file), out.size());
    fclose(file);
}

std::mutex g_mutex;
std::vector<int> g_events;

size_t events_seen(int event)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return (size_t)std::count(g_events.begin(), g_events.end(), event);
}

// Waits for cond; false after a guard against a hang.
bool eventually(const std::function<bool()> &cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void on_local(int event, void *, int)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event);
}

// First in the program: the player does not exist yet. One caller is held
// while it makes the player until the other is inside pa_push_audio_local.
TEST(PushAudioLocal, TwoFirstPlaybacksAtOnceMakeOnePlayer)
{
    ASSERT_EQ(g_local_pipelines.load(), 0) << "the player was made before this test";
    testsupport::TempDir dir("pushaudio_first");
    std::string tone = dir.file("tone.wav");
    write_wav(tone);
    MainLoop loop;
    pa_register_local_cb_func(on_local);
    Latch parsing, second_inside;
    int results[2] = {1, 1};
    std::thread first([&] {
        t_parsing = &parsing;
        t_parse_go = &second_inside;
        results[0] = pa_push_audio_local((char *)tone.c_str());
    });
    std::thread second([&] {
        parsing.wait();
        t_on_gst_init = &second_inside;
        results[1] = pa_push_audio_local((char *)tone.c_str());
    });
    first.join();
    second.join();
    std::vector<int> sorted(results, results + 2);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{PA_ERR_BUSY, PA_OK}));
    EXPECT_EQ(g_local_pipelines.load(), 1);
    EXPECT_TRUE(eventually([] { return events_seen(2) >= 1; }));
    pa_register_local_cb_func(nullptr);
    EXPECT_EQ(events_seen(1), 1u);  // one playback started
    EXPECT_EQ(events_seen(2), 1u);  // and its end reported
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
}

std::atomic<int> g_armed_event{-1};
std::function<int()> g_call;
std::atomic<int> g_result{1};

// Recorded after the call, so that a test seeing the event sees its result.
void on_local_calling(int event, void *data, int size)
{
    int expected = event;
    if (g_armed_event.compare_exchange_strong(expected, -1))
        g_result = g_call();
    on_local(event, data, size);
}

// Each event of the local callback (PCM data on a streaming thread, the
// start inside pa_push_audio_local, the end on the main loop) x each start
// and stop of the library, with channel 1 started against a camera that
// refuses: every call answers one of its codes, the playback ends, and the
// library and the player start again in the next round.
TEST(PushAudioLocal, StartsAndStopsFromEveryLocalEvent)
{
    testsupport::TempDir dir("pushaudio_events");
    std::string tone = dir.file("tone.wav");
    write_wav(tone);
    RefusedPort refused;
    std::string url = refused.url();
    char *tone_path = (char *)tone.c_str();
    struct Call {
        const char *name;
        std::function<int()> call;
        std::vector<int> allowed[3];  // per event 0, 1, 2
    } calls[] = {
        {"pa_init", pa_init, {{0}, {0}, {0}}},
        {"pa_finalize", pa_finalize, {{0}, {0}, {0}}},
        {"pa_start", [&] { return pa_start(1, (char *)"TCP", (char *)url.c_str()); }, {{0}, {0}, {0}}},
        {"pa_stop", [] { return pa_stop(1); }, {{0}, {0}, {0}}},
        // The refused camera may have failed the channel already.
        {"pa_push_audio", [&] { return pa_push_audio(1, tone_path); },
         {{PA_OK, PA_ERR_FAILED}, {PA_OK, PA_ERR_FAILED}, {PA_OK, PA_ERR_FAILED}}},
        // Busy while it plays; idle for its end callback.
        {"pa_push_audio_local", [&] { return pa_push_audio_local(tone_path); },
         {{PA_ERR_BUSY}, {PA_ERR_BUSY}, {PA_OK}}},
    };
    MainLoop loop;
    pa_register_local_cb_func(on_local_calling);
    for (int event = 0; event < 3; event++) {
        for (const Call &c : calls) {
            SCOPED_TRACE(std::string(c.name) + " from event " + std::to_string(event));
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                g_events.clear();
            }
            ASSERT_EQ(pa_init(), 0);
            ASSERT_EQ(pa_start(1, (char *)"TCP", (char *)url.c_str()), 0);
            g_call = c.call;
            g_result = 1;
            g_armed_event = event;
            // The previous playback's end may still be on its way out.
            ASSERT_TRUE(eventually([&] { return pa_push_audio_local(tone_path) == PA_OK; }));
            // A playback started from the end callback reports its own end.
            size_t ends = event == 2 && std::string(c.name) == "pa_push_audio_local" ? 2 : 1;
            ASSERT_TRUE(eventually([ends] { return events_seen(2) >= ends; }));
            EXPECT_EQ(g_armed_event.load(), -1) << "the event did not come";
            const std::vector<int> &allowed = c.allowed[event];
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), g_result.load()), allowed.end())
                << g_result.load();
            // The next round starts the library and the player again.
            EXPECT_EQ(pa_finalize(), 0);
        }
    }
    ASSERT_EQ(pa_init(), 0);
    EXPECT_EQ(pa_start(1, (char *)"TCP", (char *)url.c_str()), 0);
    EXPECT_EQ(pa_stop(1), 0);
    EXPECT_EQ(pa_finalize(), 0);
    pa_register_local_cb_func(nullptr);
}

void clear_events()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
}

// A missing file, a file that is no WAV file and a good one: each
// playback reports one start and, once every message of its pipeline has
// been dispatched, exactly one end, and the player is free again.
TEST(PushAudioLocal, EachPlaybackEndsOnceFailedOrNot)
{
    testsupport::TempDir dir("pushaudio_ends");
    const std::string tone = dir.file("tone.wav"), junk = dir.file("junk.wav");
    write_wav(tone);
    testsupport::write_file(junk, std::string(4000, 'j'));
    MainLoop loop;
    pa_register_local_cb_func(on_local);
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {{"missing file", dir.file("none.wav")}, {"not a WAV file", junk}, {"tone", tone}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_events();
        ASSERT_TRUE(eventually([&] { return pa_push_audio_local((char *)c.path.c_str()) == PA_OK; }));
        ASSERT_TRUE(eventually([] { return events_seen(2) >= 1; }));
        drain_main_loop();
        EXPECT_EQ(events_seen(1), 1u);
        EXPECT_EQ(events_seen(2), 1u);
    }
    pa_register_local_cb_func(nullptr);
    clear_events();
}

std::atomic<int> g_ends_to_hold{0};
std::atomic<Latch *> g_hold_main_loop{nullptr};  // the main loop waits here after the armed end

// After an end, the main loop is held (by a source of high priority, which
// runs before the bus's next message) until the test lets it go.
void on_local_holding(int event, void *data, int size)
{
    on_local(event, data, size);
    if (event == 2 && g_ends_to_hold.fetch_sub(1) == 1)
        g_idle_add_full(G_PRIORITY_HIGH, [](gpointer) -> gboolean {
            g_hold_main_loop.load()->wait();
            return G_SOURCE_REMOVE;
        }, nullptr, nullptr);
}

// A failed playback's end is reported and the main loop is held before
// its pipeline's further messages; another thread starts a long playback
// meanwhile. Once the main loop goes on, the failed playback's late
// messages change nothing: the long playback still runs (-5 for the next
// call) and in the end there were two starts and two ends.
TEST(PushAudioLocal, LateMessagesOfAFailedPlaybackLeaveTheNextBusy)
{
    testsupport::TempDir dir("pushaudio_late");
    const std::string long_tone = dir.file("long.wav");
    write_wav(long_tone, 8000 * 3);
    const std::string missing = dir.file("none.wav");
    MainLoop loop;
    Latch go_on;
    g_hold_main_loop = &go_on;
    clear_events();
    g_ends_to_hold = 1;
    pa_register_local_cb_func(on_local_holding);
    ASSERT_TRUE(eventually([&] { return pa_push_audio_local((char *)missing.c_str()) == PA_OK; }));
    ASSERT_TRUE(eventually([] { return events_seen(2) >= 1; }));
    int second = 1;
    std::thread other([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((second = pa_push_audio_local((char *)long_tone.c_str())) == PA_ERR_BUSY &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    other.join();
    go_on.open();
    EXPECT_EQ(second, PA_OK);
    drain_main_loop();
    EXPECT_EQ(pa_push_audio_local((char *)long_tone.c_str()), PA_ERR_BUSY) << "the long playback was freed";
    EXPECT_EQ(events_seen(1), 2u);
    EXPECT_EQ(events_seen(2), 1u);
    EXPECT_TRUE(eventually([] { return events_seen(2) >= 2; }));
    drain_main_loop();
    EXPECT_EQ(events_seen(1), 2u);
    EXPECT_EQ(events_seen(2), 2u);
    pa_register_local_cb_func(nullptr);
    clear_events();
}

// Three threads start playbacks as fast as the player lets them, one file
// in five missing: every start is answered 0 or -5, the events of the
// playbacks never overlap (a start, then exactly one end, before the next
// start), and there are as many of each as calls answered 0.
TEST(PushAudioLocal, PlaybacksFromThreeThreadsNeverOverlap)
{
    testsupport::TempDir dir("pushaudio_storm");
    const std::string tone = dir.file("short.wav"), missing = dir.file("none.wav");
    write_wav(tone, 80);
    MainLoop loop;
    clear_events();
    pa_register_local_cb_func(on_local);
    constexpr int kStartsPerThread = 15;
    std::atomic<int> started{0}, other_codes{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; t++)
        callers.emplace_back([&, t] {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int n = 0, mine = 0; mine < kStartsPerThread && std::chrono::steady_clock::now() < end; n++) {
                const std::string &path = (n + t) % 5 == 0 ? missing : tone;
                int result = pa_push_audio_local((char *)path.c_str());
                if (result == PA_OK) {
                    mine++;
                    started++;
                } else if (result != PA_ERR_BUSY) {
                    other_codes++;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (auto &caller : callers)
        caller.join();
    EXPECT_EQ(started.load(), 3 * kStartsPerThread);
    EXPECT_EQ(other_codes.load(), 0);
    EXPECT_TRUE(eventually([&] { return events_seen(2) >= (size_t)started.load(); }));
    drain_main_loop();
    pa_register_local_cb_func(nullptr);
    std::vector<int> order;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::copy_if(g_events.begin(), g_events.end(), std::back_inserter(order), [](int e) { return e != 0; });
        g_events.clear();
    }
    ASSERT_EQ(order.size(), 2u * started.load());
    for (size_t i = 0; i < order.size(); i++)
        ASSERT_EQ(order[i], i % 2 == 0 ? 1 : 2) << "event " << i;
}

} // namespace
