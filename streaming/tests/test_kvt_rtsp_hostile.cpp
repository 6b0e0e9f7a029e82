// libkvt against hostile scripted servers, each case bounded in time: a
// server that floods its connection beside a good session, sessions that
// would never end (endless redirects, CSeq 0 answers, an answer that never
// comes while other data does), teardowns while connecting or waiting, UDP
// client ports given back to the pool, and the byte bound of the frame
// queue. Frames are compared with the source by ffmpeg's framemd5.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "annex_b.h"
#include "depay_harness.h"
#include "kvt_client_fixture.h"
#include "kvt_frame.h"
#include "net/kvt_network.h"
#include "session/kvt_session.h"
#include "rtsp_server_process.h"
#include "scripted_peer.h"
#include "scripted_rtsp.h"
#include "testsupport/testsupport.h"

using namespace std::chrono_literals;
using scripted::describe_answer;
using scripted::interleaved;
using scripted::ok;
using Clock = std::chrono::steady_clock;

namespace {

const char kSetupTcp[] = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: s1\r\n";

// OPTIONS, DESCRIBE, SETUP and PLAY answered in order; false when a request
// did not come.
bool answer_dialogue(ScriptedConnection &c, int port, bool sprop = true)
{
    if (c.read_request().empty())
        return false;
    c.send(ok(1, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
    if (c.read_request().empty())
        return false;
    c.send(describe_answer(2, port, sprop));
    if (c.read_request().empty())
        return false;
    c.send(ok(3, kSetupTcp));
    if (c.read_request().empty())
        return false;
    c.send(ok(4, "Session: s1\r\n"));
    return true;
}

// An H.264 clip written by ffmpeg; empty when ffmpeg is missing.
std::string make_clip(testsupport::TempDir &dir, const std::string &name, const std::string &args)
{
    if (!testsupport::tool_available("ffmpeg"))
        return "";
    std::string path = dir.file(name);
    std::string cmd = "ffmpeg -nostdin -v error -y " + args + " -f h264 " + path;
    return testsupport::run_command(cmd) == 0 ? path : "";
}

class Hostile : public KvtClient {
protected:
    testsupport::TempDir dir_{"kvt_hostile"};
};

TEST_F(Hostile, AFloodingServerHoldsUpNoOtherSessionNorFinalize)
{
    std::string clip = make_clip(dir_, "clip.h264",
                                 "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 -c:v "
                                 "libx264 -pix_fmt yuv420p -x264-params "
                                 "keyint=10:min-keyint=10:scenecut=0:bframes=0");
    if (clip.empty())
        GTEST_SKIP() << "ffmpeg is not available";
    std::vector<std::string> source = depay::frame_md5s(clip);
    ASSERT_EQ(source.size(), 50u);

    // After PLAY the hostile server sends interleaved packets on a channel
    // of no track as fast as the connection takes them, for at most 60 s.
    ScriptedPeer flooder;
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    flooder.run([&](ScriptedConnection &c) {
        if (!answer_dialogue(c, flooder.port()))
            return;
        std::string burst;
        for (int i = 0; i < 64; i++)
            burst += interleaved(7, std::string(1400, (char)i));
        auto end = Clock::now() + 60s;
        while (!stop && Clock::now() < end) {
            ssize_t n = send(c.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            flooded += n;
        }
    });
    unsigned flood_id = start_session(flooder.port(), KVT_IN_TYPE_TCP, "", "");
    ASSERT_TRUE(wait_event(flood_id, KVT_EVENT_RTSP_STATUS, nullptr, 10s));
    for (int i = 0; i < 1000 && flooded < 16L * 1024 * 1024; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(flooded.load(), 16L * 1024 * 1024);

    RtspServerProcess server({"--launch", "( filesrc location=" + clip +
                                              " ! h264parse ! rtph264pay name=pay0 pt=96 "
                                              "config-interval=-1 )"});
    unsigned good = start_session(server.port(), KVT_IN_TYPE_TCP, "", "");
    ASSERT_TRUE(wait_event(good, KVT_EVENT_RTSP_STATUS, nullptr, 10s));
    auto frames = video_frames(good, source.size(), 20s);
    ASSERT_EQ(frames.size(), source.size());
    EXPECT_EQ(decoded_md5s(dir_, frames), source);

    auto before = Clock::now();
    EXPECT_EQ(kvt_finalize(), 0);
    EXPECT_LT(Clock::now() - before, 5s);
    stop = true;
    flooder.join();
    ASSERT_EQ(kvt_init(), 0);
}

TEST_F(Hostile, SessionsThatWouldNeverEndAreEnded)
{
    kvt_session_set_timeouts(1500, 500);
    struct Case {
        const char *name;
        int reason;
        std::chrono::milliseconds within;
        std::function<void(ScriptedPeer &)> script;
    };
    std::atomic<int> describes{0};
    const Case cases[] = {
        {"a 302 back to the same server, for ever", KVT_EVENT_DISCONNECT_RTSP_MSG, 10s,
         [&](ScriptedPeer &peer) {
             peer.run_each(
                 [&](ScriptedConnection &c, int index) {
                     if (index == 0) {
                         c.read_request();
                         c.send(ok(1));
                     }
                     for (;;) {
                         std::string request = c.read_request(3);
                         if (request.rfind("DESCRIBE", 0) != 0)
                             return;
                         describes++;
                         std::string cseq = request.substr(request.find("CSeq: ") + 6);
                         c.send("RTSP/1.0 302 Moved\r\nCSeq: " + std::to_string(std::stoi(cseq)) +
                                "\r\nLocation: rtsp://127.0.0.1:" + std::to_string(peer.port()) +
                                "/test\r\n\r\n");
                     }
                 },
                 20, 3);
         }},
        {"every answer with CSeq: 0", KVT_EVENT_DISCONNECT_RTSP_MSG, 5s,
         [](ScriptedPeer &peer) {
             peer.run([](ScriptedConnection &c) {
                 for (int i = 0; i < 20; i++) {
                     if (c.read_request(3).empty())
                         return;
                     c.send(ok(0));
                 }
             });
         }},
        {"DESCRIBE unanswered while other data arrives", KVT_EVENT_DISCONNECT_CLOSE, 4s,
         [](ScriptedPeer &peer) {
             peer.run([](ScriptedConnection &c) {
                 c.read_request();
                 c.send(ok(1));
                 c.read_request();
                 // A packet or a server request every 300 ms until the
                 // client leaves, for at most 10 s.
                 for (int i = 0; i < 33 && !c.closed(); i++) {
                     if (i % 2)
                         c.send(interleaved(7, std::string(100, 'x')));
                     else
                         c.send("OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n");
                     std::this_thread::sleep_for(300ms);
                 }
             });
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        c.script(peer);
        auto start = Clock::now();
        unsigned id = start_session(peer.port(), KVT_IN_TYPE_TCP, "", "");
        int reason = -1;
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, c.within));
        EXPECT_EQ(reason, c.reason);
        if (c.reason == KVT_EVENT_DISCONNECT_CLOSE) {
            EXPECT_GE(Clock::now() - start, 1400ms);  // the answer time-out, not earlier
        }
        peer.join();
    }
    // One redirect more than the five followed.
    EXPECT_EQ(describes.load(), 6);
}

// A port that refuses connections (bound and closed again).
int refused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = bind_loopback(fd);
    close(fd);
    return port;
}

TEST_F(Hostile, TeardownWhileConnectingOrWaitingEndsWithinASecond)
{
    struct Case {
        const char *name;
        bool refused;  // no server: the session is still connecting
        int answered;  // requests answered before the server falls silent
    };
    // Connecting last: the connect thread keeps trying the refused port for
    // about 3 s and serves no other connection meanwhile.
    const Case cases[] = {
        {"waiting for the OPTIONS answer", false, 0},
        {"waiting for the PLAY answer", false, 3},
        {"connecting", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        std::string after_silence;
        if (!c.refused) {
            peer.run([&](ScriptedConnection &conn) {
                for (int i = 1; i <= c.answered; i++) {
                    conn.read_request();
                    conn.send(i == 2 ? describe_answer(2, peer.port()) : ok(i, kSetupTcp));
                }
                conn.read_request();
                after_silence = conn.read_request(3);
            });
        }
        unsigned id = start_session(c.refused ? refused_port() : peer.port(), KVT_IN_TYPE_TCP,
                                    "", "");
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr), 0);
        int reason = -1;
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 1s));
        EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
        peer.join();
        if (c.answered == 3) {
            EXPECT_EQ(after_silence.rfind("TEARDOWN ", 0), 0u) << after_silence;
            EXPECT_NE(after_silence.find("Session: s1\r\n"), std::string::npos);
        }
        EXPECT_EQ(events_of(id).size(), 1u);
    }
}

TEST_F(Hostile, UdpClientPortsGoBackToThePool)
{
    // Ports of the program's own: no other socket can hold them.
    const int pool = kClientUdpPortFirst, named = kClientUdpPortFirst + 10;
    kvt_set_udp_port_range(pool, pool + 1);
    // Each SETUP answer names other client ports than the two asked for.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ScriptedPeer peer;
        std::string setup;
        peer.run([&](ScriptedConnection &c) {
            c.read_request();
            c.send(ok(1));
            c.read_request();
            c.send(describe_answer(2, peer.port()));
            setup = c.read_request();
            c.send(ok(3, "Transport: RTP/AVP;unicast;client_port=" + std::to_string(named) + "-" +
                             std::to_string(named + 1) + ";server_port=" +
                             std::to_string(named) + "-" + std::to_string(named + 1) +
                             "\r\nSession: s1\r\n"));
            c.read_request();
            c.send(ok(4, "Session: s1\r\n"));
            c.read_request();
            c.send(ok(5, "Session: s1\r\n"));
        });
        unsigned id = start_session(peer.port(), KVT_IN_TYPE_UDP, "", "");
        ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 5s));
        EXPECT_NE(setup.find("client_port=" + std::to_string(pool) + "-" +
                             std::to_string(pool + 1)),
                  std::string::npos)
            << setup;
        kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
        int reason = -1;
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 5s));
        EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
        peer.join();
    }
    // Every session has been freed: both pool ports are free again.
    ASSERT_EQ(kvt_finalize(), 0);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), pool);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), pool + 1);
    EXPECT_EQ(kvt_net_get_udp_port_avail(), -1);
    kvt_net_set_udp_unused_port(pool);
    kvt_net_set_udp_unused_port(pool + 1);
    kvt_set_udp_port_range(kClientUdpPortFirst, kClientUdpPortLast);
    ASSERT_EQ(kvt_init(), 0);
}

// Access units of an Annex B stream: NAL units up to and including each
// slice.
std::vector<std::vector<std::vector<uint8_t>>> access_units(const std::string &path)
{
    std::vector<std::vector<std::vector<uint8_t>>> units(1);
    for (const auto &nal : split_annex_b(testsupport::read_bytes(path))) {
        units.back().push_back(nal);
        int type = nal[0] & 0x1F;
        if (type == 1 || type == 5)
            units.emplace_back();
    }
    units.pop_back();
    return units;
}

TEST_F(Hostile, QueuedFramesAreBoundedInBytes)
{
    // Large key frames only (lossless noise, every frame an IDR with its
    // parameter sets), so that any newest run of them decodes alone.
    std::string clip = make_clip(dir_, "big.h264",
                                 "-f lavfi -i nullsrc=size=480x360:rate=25 -vf "
                                 "geq=lum='random(1)*255':cb=128:cr=128 -frames:v 30 -c:v "
                                 "libx264 -pix_fmt yuv420p -qp 0 -x264-params keyint=1:bframes=0");
    if (clip.empty())
        GTEST_SKIP() << "ffmpeg is not available";
    std::vector<std::string> source = depay::frame_md5s(clip);
    auto units = access_units(clip);
    ASSERT_EQ(units.size(), source.size());
    ASSERT_EQ(units.size(), 30u);
    size_t total = 0;
    for (const auto &unit : units)
        for (const auto &nal : unit)
            total += 4 + nal.size();
    const unsigned limit = 1024 * 1024;
    ASSERT_GT(total, 3u * limit);
    ASSERT_EQ(kvt_set_frame_queue_byte_limit(0), -1);
    ASSERT_EQ(kvt_set_frame_queue_byte_limit(limit), 0);

    ScriptedPeer peer;
    std::atomic<bool> sent{false};
    peer.run([&](ScriptedConnection &c) {
        if (!answer_dialogue(c, peer.port(), false))
            return;
        uint16_t seq = 1;
        for (size_t i = 0; i < units.size(); i++)
            c.send(scripted::packetise_access_unit(units[i], seq, (uint32_t)(3600 * i)));
        sent = true;
        c.read_request(10);  // the TEARDOWN
        c.send(ok(5));
    });
    unsigned id = start_session(peer.port(), KVT_IN_TYPE_TCP, "", "");
    ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 5s));
    for (int i = 0; i < 1000 && !sent; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sent);
    std::this_thread::sleep_for(1s);  // the client reads what is on the wire

    std::vector<std::vector<uint8_t>> frames;
    size_t kept = 0;
    while (KVT_FRAME *frame = kvt_get_frame_from_session(id)) {
        const KVT_FRAME_INFO *info = kvt_get_frame_info(frame);
        const uint8_t *data = kvt_get_frame_data(frame);
        frames.emplace_back(data, data + info->frame_data_len);
        kept += (size_t)info->frame_data_len;
        kvt_frame_unref(frame);
    }
    kvt_set_frame_queue_byte_limit(KVT_FRAME_QUEUE_BYTES_DEFAULT);
    EXPECT_LE(kept, limit);
    ASSERT_GE(frames.size(), 2u);
    ASSERT_LT(frames.size(), units.size());
    // The newest frames stayed, identical to the source.
    std::vector<std::string> tail(source.end() - (long)frames.size(), source.end());
    EXPECT_EQ(decoded_md5s(dir_, frames), tail);
    kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
    ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, nullptr, 5s));
    peer.join();
}

} // namespace
