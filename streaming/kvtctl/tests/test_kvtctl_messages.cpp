// libkvtctl's lines for a channel whose track cannot be made and for
// libkvt's events: printed on standard output and, where they are logged,
// in the debug log (on a /tmp of the program's own), and a FIFO planted at
// the log's path while a live stream runs. kvt_create_track is interposed
// here to fail for one kind of track.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "kvt_util.h"
#include "kvtctl_internal.h"
#include "rtsp_server_process.h"
#include "stall_recorder.h"
#include "testsupport/testsupport.h"

using namespace std::chrono_literals;

namespace {
// 0: every track is made; else tracks of that type fail.
std::atomic<int> g_failing_track_type{0};
const char kLog[] = "/tmp/logs/kvtlog";
} // namespace

extern "C" int kvt_create_track(unsigned int p_session_id, KVT_SET_TRACK p_track_setup)
{
    using CreateTrack = int (*)(unsigned int, KVT_SET_TRACK);
    static const CreateTrack real = reinterpret_cast<CreateTrack>(dlsym(RTLD_NEXT, "kvt_create_track"));
    if (p_track_setup.track_type == g_failing_track_type.load())
        return -1;
    return real(p_session_id, p_track_setup);
}

namespace {

size_t count_matches(const std::string &text, const std::string &pattern)
{
    std::regex re(pattern);
    return (size_t)std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

class KvtctlMessages : public KvtctlTest {
protected:
    void TearDown() override
    {
        g_failing_track_type = 0;
        kvtctl_finalize();
    }
};

TEST_F(KvtctlMessages, AFailedTrackIsPrintedAndLoggedByKind)
{
    struct Case {
        int failing;
        const char *kind, *other;
    } cases[] = {{KVT_TRACK_TYPE_VIDEO, "video", "audio"}, {KVT_TRACK_TYPE_AUDIO, "audio", "video"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        unlink(kLog);
        g_failing_track_type = c.failing;
        const std::string line = std::string("\\[connect_channel\\]\\[\\d+\\] ch\\[5\\] kvt_id\\[\\d+\\] ") +
                                 "kvt_create_track\\(" + c.kind + "\\) failed\n";
        const std::string other = std::string("kvt_create_track\\(") + c.other + "\\)";
        testing::internal::CaptureStdout();
        ASSERT_EQ(kvtctl_init(), 0);
        ASSERT_EQ(kvtctl_add(5, (char *)"127.0.0.1", 1, (char *)"test", nullptr, nullptr, 0), 0);
        ASSERT_EQ(kvtctl_start(5), 0);
        std::string log;
        for (auto end = std::chrono::steady_clock::now() + 5s;
             count_matches(log, line) == 0 && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms))
            log = testsupport::read_file(kLog);
        kvtctl_finalize();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_matches(log, line), 1u) << log;
        EXPECT_EQ(count_matches(out, line), 1u) << out;
        EXPECT_EQ(count_matches(log + out, other), 0u);
        EXPECT_EQ(count_matches(log + out, "kvt_create_track\\(\\)"), 0u);
    }
}

TEST_F(KvtctlMessages, EventCallbackEndsWithEnd)
{
    ASSERT_EQ(kvtctl_init(), 0);
    ASSERT_EQ(kvtctl_add(6, (char *)"127.0.0.1", 1, (char *)"test", nullptr, nullptr, 0), 0);
    void *handle = kvtctl_find_by_ch(6);
    ASSERT_NE(handle, nullptr);
    kvtctl_sess_get_data(handle)->kvt_id = 4100;
    kvtctl_sess_unref(handle);
    const std::string end = "\\[kvtctl_kvt_cb_func\\]\\[\\d+\\] End\n";
    struct Case {
        const char *name;
        int event_value;
        uint32_t session_id;
        size_t ends;
    } cases[] = {
        {"PLAY answered", KVT_EVENT_RTSP_STATUS, 4100, 1},
        {"disconnect", KVT_EVENT_DISCONNECT, 4100, 1},
        {"no such channel", KVT_EVENT_DISCONNECT, 4101, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int reason = 0;
        KVT_CB_NOTIFY_EVENT event = {&reason, c.event_value, c.session_id};
        testing::internal::CaptureStdout();
        kvtctl_kvt_cb_func(&event);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_matches(out, end), c.ends) << out;
    }
}

std::atomic<int> g_connected_reports{0};

void count_connected(void *, int, int code)
{
    if (code == KVTCTL_CONNECTED)
        g_connected_reports++;
}

// Any local user can make "/tmp/logs" and put a FIFO at the log's path.
// With a camera stream running and threads logging beside libkvt's own,
// no thread waits for a reader, no write raises SIGPIPE, the channel
// connects and delivers buffers, and the bridge and libkvt stop. Run in a
// child, on a /tmp of its own (the FIFO stays there), that an alarm ends
// should anything hang.
TEST_F(KvtctlMessages, AFifoAtTheLogPathNeitherBlocksNorKillsTheStream)
{
    constexpr int kNoTmpOfItsOwn = 7;
    RtspServerProcess server({"--launch",
                              "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
                              "openh264enc gop-size=25 ! h264parse ! rtph264pay name=pay0 pt=96 )"});
    ASSERT_GT(server.port(), 0);
    int status = testsupport::run_in_child([&] {
        signal(SIGPIPE, SIG_DFL);
        alarm(30);
        if (!testsupport::enter_private_tmp())
            return kNoTmpOfItsOwn;
        mkdir("/tmp/logs", 0700);
        if (mkfifo(kLog, 0600) != 0)
            return 1;
        kvtctl_regiter_cb_func(nullptr, count_connected);
        if (kvtctl_init() != 0 ||
            kvtctl_add(3, (char *)"127.0.0.1", server.port(), (char *)"test", nullptr, nullptr, 0) != 0)
            return 2;
        std::atomic<bool> done{false};
        std::vector<std::thread> loggers;
        for (int t = 0; t < 2; t++)
            loggers.emplace_back([&done, t] {
                while (!done)
                    kvt_debug_print((char *)"[%s][%d] beside the stream\n", "logger", t);
            });
        if (kvtctl_start(3) != 0)
            return 3;
        int buffers = 0;
        for (auto end = std::chrono::steady_clock::now() + 15s;
             buffers < 25 && std::chrono::steady_clock::now() < end;) {
            if (GstBuffer *buffer = kvtctl_get_v_gst_buff(3)) {
                gst_buffer_unref(buffer);
                buffers++;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        done = true;
        for (auto &logger : loggers)
            logger.join();
        kvtctl_finalize();
        struct stat st;
        if (lstat(kLog, &st) != 0 || !S_ISFIFO(st.st_mode))
            return 6;
        return buffers == 25 && g_connected_reports > 0 ? 0 : 4;
    });
    if (status == kNoTmpOfItsOwn)
        GTEST_SKIP() << "no /tmp of the test's own";
    EXPECT_EQ(status, 0) << "-1: the child hung or was killed";
}

} // namespace
