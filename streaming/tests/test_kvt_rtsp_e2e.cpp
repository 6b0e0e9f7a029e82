// libkvt against the gst-rtsp-server test server on loopback: transports
// and authentication, frames identical to the source, the disconnect of a
// refused password and of a silent server, keep-alive past the server's
// session timeout, concurrent sessions, and a stop while streaming; in the
// address build, a leak in the server fails the test that started it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "depay_harness.h"
#include "kvt_client_fixture.h"
#include "session/kvt_session.h"
#include "rtsp_server_process.h"
#include "testsupport/testsupport.h"

using namespace std::chrono_literals;

namespace {

constexpr int kFrames = 50;

class RtspE2E : public KvtClient {
protected:
    void SetUp() override
    {
        if (!testsupport::tool_available("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not available";
        clip_ = dir_.file("clip.h264");
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                          "-frames:v " + std::to_string(kFrames) +
                          " -c:v libx264 -pix_fmt yuv420p -x264-params "
                          "keyint=10:min-keyint=10:scenecut=0:bframes=0 -f h264 " + clip_;
        ASSERT_EQ(testsupport::run_command(cmd), 0);
        source_md5s_ = depay::frame_md5s(clip_);
        ASSERT_EQ(source_md5s_.size(), (size_t)kFrames);
        KvtClient::SetUp();
    }

    std::string file_launch() const
    {
        return "( filesrc location=" + clip_ +
               " ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
    }

    std::vector<std::string> decode(const std::vector<std::vector<uint8_t>> &frames,
                                    const char *suffix = "h264")
    {
        return decoded_md5s(dir_, frames, suffix);
    }

    testsupport::TempDir dir_{"kvt_e2e"};
    std::string clip_;
    std::vector<std::string> source_md5s_;
};

struct Mode {
    const char *name;
    int transport;
    const char *auth;  // nullptr: none
};

class RtspModes : public RtspE2E, public ::testing::WithParamInterface<Mode> {};

TEST_P(RtspModes, FramesMatchTheSource)
{
    const Mode &m = GetParam();
    std::vector<std::string> args = {"--launch", file_launch()};
    if (m.auth)
        args.insert(args.end(), {"--auth", m.auth, "--user", "admin", "--pass", "s3cret"});
    RtspServerProcess server(args);
    ASSERT_GT(server.port(), 0);
    unsigned id = start_session(server.port(), m.transport, m.auth ? "admin" : "",
                                m.auth ? "s3cret" : "");
    int reason = -1;
    ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_RTSP_STATUS_PLAY);
    std::vector<KVT_FRAME_INFO> infos;
    auto frames = video_frames(id, kFrames, 15s, &infos);
    ASSERT_EQ(frames.size(), (size_t)kFrames);
    EXPECT_EQ(infos[0].is_idr_frame, 1);
    EXPECT_EQ(infos[0].width, 320);
    EXPECT_EQ(infos[0].codec_type, KVT_VIDEO_CODEC_H264);  // automatic codec taken from the SDP
    EXPECT_EQ(decode(frames), source_md5s_);

    EXPECT_EQ(kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr), 0);
    ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
}

INSTANTIATE_TEST_SUITE_P(
    TransportsAndAuth, RtspModes,
    ::testing::Values(Mode{"tcp", KVT_IN_TYPE_TCP, nullptr}, Mode{"udp", KVT_IN_TYPE_UDP, nullptr},
                      Mode{"tcp_basic", KVT_IN_TYPE_TCP, "basic"},
                      Mode{"udp_basic", KVT_IN_TYPE_UDP, "basic"},
                      Mode{"tcp_digest", KVT_IN_TYPE_TCP, "digest"},
                      Mode{"udp_digest", KVT_IN_TYPE_UDP, "digest"}),
    [](const auto &info) { return std::string(info.param.name); });

// A UDP socket bound to the port on every IPv4 address: another
// program's, or one with SO_REUSEADDR as libkvt's own sockets have.
struct HeldUdpPort {
    int fd;
    HeldUdpPort(int port, bool reuse) : fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        int on = 1;
        if (reuse)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons((uint16_t)port);
        EXPECT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0) << port;
    }
    ~HeldUdpPort() { close(fd); }
};

// Client ports of the pool that other sockets hold are passed over: the
// session plays on the next free ones and nothing shares a held port.
TEST_F(RtspE2E, UdpSessionPassesOverPoolPortsOtherSocketsHold)
{
    HeldUdpPort plain(kClientUdpPortFirst, false), reusing(kClientUdpPortFirst + 2, true);
    RtspServerProcess server({"--launch", file_launch()});
    unsigned id = start_session(server.port(), KVT_IN_TYPE_UDP, "", "");
    int reason = -1;
    ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_RTSP_STATUS_PLAY);
    std::vector<int> ports = bound_udp_ports();
    for (int port : {kClientUdpPortFirst + 1, kClientUdpPortFirst + 3})
        EXPECT_EQ(std::count(ports.begin(), ports.end(), port), 1) << port;
    for (int port : {kClientUdpPortFirst, kClientUdpPortFirst + 2})
        EXPECT_EQ(std::count(ports.begin(), ports.end(), port), 1) << port;  // the holder alone
    auto frames = video_frames(id, kFrames, 15s);
    ASSERT_EQ(frames.size(), (size_t)kFrames);
    EXPECT_EQ(decode(frames), source_md5s_);
    EXPECT_EQ(kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr), 0);
    ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
}

TEST_F(RtspE2E, WrongPasswordGivesOneAuthDisconnect)
{
    for (const char *auth : {"basic", "digest"}) {
        SCOPED_TRACE(auth);
        RtspServerProcess server({"--launch", file_launch(), "--auth", auth, "--user", "admin",
                                  "--pass", "s3cret"});
        unsigned id = start_session(server.port(), KVT_IN_TYPE_TCP, "admin", "wrong");
        int reason = -1;
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
        EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_AUTH);
        std::this_thread::sleep_for(300ms);
        auto events = events_of(id);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].value, KVT_EVENT_DISCONNECT);
    }
}

TEST_F(RtspE2E, SilentServerEndsTheSession)
{
    kvt_session_set_timeouts(1500, 500);
    RtspServerProcess server({"--launch", file_launch()});
    unsigned id = start_session(server.port(), KVT_IN_TYPE_TCP, "", "");
    ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 10s));
    server.pause();
    auto stopped = std::chrono::steady_clock::now();
    int reason = -1;
    ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
    auto waited = std::chrono::steady_clock::now() - stopped;
    EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
    EXPECT_GE(waited, 1400ms);
    EXPECT_LT(waited, 4s);
    server.resume();
}

TEST_F(RtspE2E, ConnectionRefusedGivesConnectDisconnect)
{
    int port;
    {
        RtspServerProcess server({"--launch", file_launch()});
        port = server.port();
    }
    unsigned id = start_session(port, KVT_IN_TYPE_TCP, "", "");
    int reason = -1;
    ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CONNECT);
}

TEST_F(RtspE2E, FinalizeWhileStreamingFreesEverything)
{
    RtspServerProcess server({"--launch", file_launch()});
    std::vector<unsigned> ids;
    for (int transport : {KVT_IN_TYPE_TCP, KVT_IN_TYPE_UDP})
        ids.push_back(start_session(server.port(), transport, "", ""));
    for (unsigned id : ids)
        ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 10s));
    // A frame held by the caller outlives its session.
    KVT_FRAME *held = nullptr;
    for (int i = 0; i < 200 && !held; i++) {
        held = kvt_get_frame_from_session(ids[0]);
        if (!held)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(kvt_finalize(), 0);
    EXPECT_GT(kvt_get_frame_info(held)->frame_data_len, 0);
    kvt_frame_unref(held);
    for (unsigned id : ids)
        EXPECT_EQ(events_of(id).size(), 1u);  // the PLAY event only: no disconnect
    ASSERT_EQ(kvt_init(), 0);
}

// A live source for the long-running tests.
const char kLiveLaunch[] =
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
    "openh264enc ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";

// Frames arrive for the whole of `span`; returns how many arrived.
size_t frames_during(unsigned id, std::chrono::milliseconds span)
{
    size_t count = 0;
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        KVT_FRAME *frame = kvt_get_frame_from_session(id);
        if (!frame) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        count++;
        kvt_frame_unref(frame);
    }
    return count;
}

// GET_PARAMETER requests in the test server's request log.
size_t keep_alives_logged(const std::string &log)
{
    auto lines = testsupport::split_lines(testsupport::read_file(log));
    return (size_t)std::count(lines.begin(), lines.end(), "GET_PARAMETER");
}

TEST_F(RtspE2E, KeepAliveOutlivesTheServerSessionTimeout)
{
    // Scaled in time: the server's sessions time out after 2 s, the client
    // keeps alive every 0.5 s, and the stream runs three times as long.
    kvt_session_set_timeouts(20000, 500);
    for (int transport : {KVT_IN_TYPE_TCP, KVT_IN_TYPE_UDP}) {
        SCOPED_TRACE(transport);
        std::string log = dir_.file("requests" + std::to_string(transport));
        RtspServerProcess server({"--launch", kLiveLaunch, "--timeout", "2", "--log", log});
        unsigned id = start_session(server.port(), transport, "", "");
        ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 10s));
        size_t frames = frames_during(id, 6s);
        EXPECT_GT(frames, 6u * 25 / 2);
        EXPECT_EQ(events_of(id).size(), 1u) << "the session ended";
        size_t keep_alives = keep_alives_logged(log);
        EXPECT_GE(keep_alives, 8u);
        EXPECT_LE(keep_alives, 13u);
        kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, nullptr, 5s));
    }
}

TEST_F(RtspE2E, SixteenSessionsLoseNothing)
{
    RtspServerProcess server({"--launch", file_launch()});
    std::vector<unsigned> ids;
    for (int i = 0; i < 16; i++)
        ids.push_back(start_session(server.port(), i % 2 ? KVT_IN_TYPE_UDP : KVT_IN_TYPE_TCP, "", ""));
    for (unsigned id : ids)
        ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 15s)) << id;
    std::vector<std::vector<std::vector<uint8_t>>> received(ids.size());
    auto end = std::chrono::steady_clock::now() + 40s;
    size_t complete = 0;
    while (complete < ids.size() && std::chrono::steady_clock::now() < end) {
        bool any = false;
        complete = 0;
        for (size_t i = 0; i < ids.size(); i++) {
            if (KVT_FRAME *frame = kvt_get_frame_from_session(ids[i])) {
                const KVT_FRAME_INFO *info = kvt_get_frame_info(frame);
                const uint8_t *data = kvt_get_frame_data(frame);
                received[i].emplace_back(data, data + info->frame_data_len);
                kvt_frame_unref(frame);
                any = true;
            }
            complete += received[i].size() >= (size_t)kFrames;
        }
        if (!any)
            std::this_thread::sleep_for(2ms);
    }
    for (size_t i = 0; i < ids.size(); i++) {
        SCOPED_TRACE("session " + std::to_string(i));
        ASSERT_EQ(received[i].size(), (size_t)kFrames);
        EXPECT_EQ(decode(received[i]), source_md5s_);
    }
}

// An x265 clip in its default open GOP (an IDR picture, then CRA pictures
// with leading pictures) in MP4, whose samples do not hold the parameter
// sets: the server gives them only in the SDP (sprop-vps, sprop-sps,
// sprop-pps). Every frame arrives decodable, the
// random-access pictures count as key frames and get the sets in front.
TEST_F(RtspE2E, H265OpenGopWithParameterSetsOnlyInTheSdp)
{
    const int frames_wanted = 45;
    std::string clip = dir_.file("open_gop.mp4");
    ASSERT_EQ(testsupport::run_command(
                  "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " +
                  std::to_string(frames_wanted) +
                  " -pix_fmt yuv420p -c:v libx265 -x265-params keyint=15:log-level=error -tag:v hvc1 " +
                  clip), 0);
    std::vector<std::string> source = depay::frame_md5s(clip);
    ASSERT_EQ(source.size(), (size_t)frames_wanted);
    RtspServerProcess server({"--launch", "( filesrc location=" + clip +
                                              " ! qtdemux ! h265parse ! rtph265pay name=pay0 pt=96 )"});
    for (int transport : {KVT_IN_TYPE_TCP, KVT_IN_TYPE_UDP}) {
        SCOPED_TRACE(transport);
        unsigned id = start_session(server.port(), transport, "", "");
        ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 10s));
        std::vector<KVT_FRAME_INFO> infos;
        auto frames = video_frames(id, frames_wanted, 15s, &infos);
        ASSERT_EQ(frames.size(), (size_t)frames_wanted);
        EXPECT_EQ(decode(frames, "h265"), source);
        int keys = 0;
        for (size_t i = 0; i < infos.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(infos[i].codec_type, KVT_VIDEO_CODEC_H265);
            EXPECT_EQ(infos[i].width, 320);
            EXPECT_EQ(infos[i].height, 240);
            const std::vector<uint8_t> &f = frames[i];
            ASSERT_GT(f.size(), 5u);
            if (infos[i].is_idr_frame) {
                keys++;
                EXPECT_EQ((f[4] >> 1) & 0x3F, 32) << "key frame without its VPS in front";
            }
        }
        EXPECT_EQ(keys, 3);  // the IDR picture and two CRA pictures
        kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, nullptr, 5s));
    }
}

// An SDP listing the audio section before the video section.
TEST_F(RtspE2E, AudioListedBeforeVideoIsKept)
{
    RtspServerProcess server(
        {"--launch", "( audiotestsrc num-buffers=100 samplesperbuffer=160 ! "
                     "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay0 pt=0 "
                     "filesrc location=" + clip_ +
                     " ! h264parse ! rtph264pay name=pay1 pt=96 config-interval=-1 )"});
    for (int transport : {KVT_IN_TYPE_TCP, KVT_IN_TYPE_UDP}) {
        SCOPED_TRACE(transport);
        unsigned id = start_session(server.port(), transport, "", "", true);
        ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 10s));
        std::vector<uint8_t> audio;
        auto frames = video_frames(id, kFrames, 15s, nullptr, &audio);
        ASSERT_EQ(frames.size(), (size_t)kFrames);
        EXPECT_EQ(decode(frames), source_md5s_);
        // 160-byte mu-law frames of the test tone, not silence.
        EXPECT_GE(audio.size(), 160u * 10);
        EXPECT_NE(std::count(audio.begin(), audio.end(), audio.empty() ? 0 : audio[0]),
                  (long)audio.size());
        kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, nullptr, 5s));
    }
}

// The server's sessions time out after 2 s; the client's own keep-alive
// period stays at its default of 10 s, so only keeping alive at half the
// announced time-out keeps the stream going. Frame times follow the RTP
// times, apart from the one step where the first sender report takes over
// the clock.
TEST_F(RtspE2E, KeepAliveFollowsTheAnnouncedSessionTimeout)
{
    for (int transport : {KVT_IN_TYPE_TCP, KVT_IN_TYPE_UDP}) {
        SCOPED_TRACE(transport);
        std::string log = dir_.file("timeout_requests" + std::to_string(transport));
        testsupport::write_bytes(log, {});
        RtspServerProcess server({"--launch", kLiveLaunch, "--timeout", "2", "--log", log});
        unsigned id = start_session(server.port(), transport, "", "");
        ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 10s));
        std::vector<KVT_FRAME_INFO> infos;
        video_frames(id, 7 * 25, 7s, &infos);
        size_t late = frames_during(id, 1s);
        EXPECT_GT(late, 15u) << "the stream stopped";
        EXPECT_EQ(events_of(id).size(), 1u) << "the session ended";
        EXPECT_GT(infos.size(), 6u * 25);
        size_t off_clock = 0;
        for (size_t i = 1; i < infos.size(); i++) {
            double rtp_ms = (int32_t)(infos[i].rtp_timestamp - infos[i - 1].rtp_timestamp) / 90.0;
            if (std::fabs((double)(infos[i].timestamp - infos[i - 1].timestamp) - rtp_ms) > 5.0)
                off_clock++;
        }
        EXPECT_LE(off_clock, 1u);
        size_t keep_alives = keep_alives_logged(log);
        EXPECT_GE(keep_alives, 6u);
        EXPECT_LE(keep_alives, 10u);
        kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, nullptr, 5s));
    }
}

} // namespace

// The server ends through _exit, past the leak check exit would run: it runs
// the check itself, and a block it lost (--plant-leak) sets its status.
TEST(RtspServer, LeakInTheServerFailsItsTest)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "leaks are checked in the address build";
#else
    EXPECT_NONFATAL_FAILURE(
        {
            RtspServerProcess server({"--launch", "( videotestsrc ! rtpvrawpay name=pay0 )", "--plant-leak"});
            ASSERT_GT(server.port(), 0);
        },
        "the test RTSP server exited with status");
#endif
}
