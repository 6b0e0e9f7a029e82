// libkvt against a scripted RTSP peer: the request texts byte for byte,
// answers and packets sent back to back, a sender report setting the frame
// clock, requests from the server, 401 flows, a 302 redirect, partial sends
// of a request, and a server that writes header names in its own letter
// case and leaves CSeq out of its 401 answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "depay_harness.h"
#include "kvt_client_fixture.h"
#include "session/kvt_rtsp.h"
#include "scripted_peer.h"
#include "scripted_rtsp.h"
#include "testsupport/testsupport.h"

using namespace std::chrono_literals;

// A tiny send buffer: while g_send_limit is set, libkvt's send() calls
// take at most that many bytes, and every third call would block.
static int g_send_limit;
// Takes the place of the C library's send() for calls in this process that resolve to it. With a
// limit of 7, calls one and two pass on at most 7 bytes each and call three fails, so three calls
// move 14 bytes at best. With a limit of 0, calls go through unchanged.
extern "C" ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    // RTLD_NEXT looks past this definition to the next one; a plain lookup by name could find this
    // function again and recurse without end.
    static auto real_send = (ssize_t(*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
    static int calls;
    if (g_send_limit > 0) {
        if (++calls % 3 == 0) {
            // EAGAIN is what a non-blocking socket reports when its buffer is full, so the caller
            // must keep its data and try again later.
            errno = EAGAIN;
            return -1;
        }
        // Cutting the length makes the real call return a short count, which the caller has to
        // treat as a partial send.
        if (len > (size_t)g_send_limit)
            len = (size_t)g_send_limit;
    }
    return real_send(fd, buf, len, flags);
}

namespace {

const char kAgent[] = "User-Agent: ZUV M2M Client\r\n";

using scripted::be32;
using scripted::describe_answer;
using scripted::interleaved;
using scripted::ok;

// Sender report: NTP 3913056000.5 s (2024-01-01T00:00:00.5Z) at RTP time rtp.
std::string sender_report(uint32_t rtp)
{
    // The length of 4 is needed because the header holds a zero byte. Its last field, 6, is the
    // packet's size in 32-bit words less one: 28 bytes are 7 words. The fraction 0x80000000 is
    // half of 2^32, hence the .5 s.
    return std::string("\x80\xc8\x00\x06", 4) + be32(0x11223344) + be32(3913056000u) +
           be32(0x80000000u) + be32(rtp) + be32(0) + be32(0);
}

std::string rtp_idr(uint16_t seq, uint32_t ts)
{
    // 0x80 is RTP version 2, and 0x80 | 96 sets the marker bit on payload type 96. The marker
    // closes the frame, so this one packet is a whole frame. The sequence number goes high byte
    // first, and the source id is the one used in sender_report.
    std::string p = {(char)0x80, (char)(0x80 | 96), (char)(seq >> 8), (char)seq};
    p += be32(ts) + be32(0x11223344);
    return p + std::string("\x65\x88\x84\x00\x33\x44", 6);
}

class Scripted : public KvtClient {};

TEST_F(Scripted, RequestsAnswersAndTheSenderReportClock)
{
    ScriptedPeer peer;
    const int port = peer.port();
    // The URL with the port is what SETUP, PLAY and TEARDOWN must carry; OPTIONS and DESCRIBE are
    // expected without it.
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
    std::vector<std::string> requests;
    std::string answer_to_server;
    // The script fills variables of the test by reference, so they are declared before it and read
    // only after peer.join().
    peer.run([&](ScriptedConnection &c) {
        requests.push_back(c.read_request());
        c.send(ok(1, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
        requests.push_back(c.read_request());
        c.send(describe_answer(2, port));
        requests.push_back(c.read_request());
        c.send(ok(3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=0A0B0C0D\r\n"
                     "Session: abc;timeout=60\r\n"));
        requests.push_back(c.read_request());
        // The answer, a sender report, a frame and a server request at once.
        c.send(ok(4, "Session: abc\r\n") + interleaved(1, sender_report(900000)) +
               interleaved(0, rtp_idr(1, 900000 + 9000)) + "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
        // The client's answer to the server's OPTIONS has to come before its TEARDOWN, as the
        // script reads the two in this order.
        answer_to_server = c.read_request();
        requests.push_back(c.read_request());
        c.send(ok(5));
    });
    KVT_SET_SESSION set = {};
    strcpy(set.ip_addr, "127.0.0.1");
    set.rtsp_port = (uint32_t)port;
    strcpy(set.entry_point, "test");
    unsigned id = (unsigned)kvt_create_session(set);
    // The track is created between the session and the start command, so that the session already
    // knows what to set up when it begins.
    KVT_SET_TRACK track = {};
    track.track_type = KVT_TRACK_TYPE_VIDEO;
    track.codec_type = KVT_VIDEO_CODEC_AUTO;
    kvt_create_track(id, track);
    kvt_session_control(id, KVT_CMD_SESSION_START, nullptr);
    ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, nullptr, 10s));

    std::vector<KVT_FRAME_INFO> infos;
    auto frames = video_frames(id, 1, 5s, &infos);
    ASSERT_EQ(frames.size(), 1u);
    // NTP counts from 1900 and the frame clock from 1970: 3913056000 - 2208988800 = 1704067200 s,
    // and the half second makes 1704067200500 ms. The frame is 9000 ticks after the report, which
    // at 90 kHz adds 100 ms.
    EXPECT_EQ(infos[0].timestamp, 1704067200500 + 100);
    EXPECT_EQ(infos[0].width, 320);  // from the SDP's parameter sets
    // The key frame gets the SDP's parameter sets in front.
    EXPECT_EQ(frames[0][4], 0x67);
    // Leaves the client time to answer the server's OPTIONS before the TEARDOWN is asked for; the
    // script above counts on that order.
    std::this_thread::sleep_for(200ms);
    kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
    int reason = -1;
    ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
    peer.join();

    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0], "OPTIONS rtsp://127.0.0.1/test RTSP/1.0\r\nCSeq: 1\r\n" +
                               std::string(kAgent) + "\r\n");
    EXPECT_EQ(requests[1], "DESCRIBE rtsp://127.0.0.1/test RTSP/1.0\r\nCSeq: 2\r\n" +
                               std::string(kAgent) + "Accept: application/sdp\r\n\r\n");
    EXPECT_EQ(requests[2], "SETUP " + base + "/stream=0 RTSP/1.0\r\nCSeq: 3\r\n" + kAgent +
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    EXPECT_EQ(requests[3], "PLAY " + base + " RTSP/1.0\r\nCSeq: 4\r\n" + kAgent +
                               "Session: abc\r\n\r\n");
    // The answer repeats the server's own CSeq of 7 and uses up none of the client's numbers, so
    // the TEARDOWN still follows PLAY with 5.
    EXPECT_EQ(answer_to_server, "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n");
    EXPECT_EQ(requests[4], "TEARDOWN " + base + " RTSP/1.0\r\nCSeq: 5\r\n" + kAgent +
                               "Session: abc\r\n\r\n");
}

std::string md5_hex(const std::string &text)
{
    // printf '%s' adds no newline, which would change the sum. The text stands between single
    // quotes in a shell command, so it must not contain one itself. md5sum prints 32 hex digits
    // and then a file name, which the next line cuts off.
    std::string out = testsupport::command_output("printf '%s' '" + text + "' | md5sum");
    return out.substr(0, 32);
}

TEST_F(Scripted, ChallengesPreferDigestAndASecondRefusalEnds)
{
    struct Case {
        const char *name;
        std::string challenge;
        std::string authorization;  // expected on the second OPTIONS
    };
    const std::string realm = "cam", nonce = "n0nc3";
    // Digest without qop: MD5 of the user, realm and password, then the nonce, then MD5 of the
    // method and URI, joined by colons. The method is OPTIONS because that is the request being
    // refused, and the URI must be the exact text of the request line, without the port.
    const std::string response =
        md5_hex(md5_hex("admin:" + realm + ":s3cret") + ":" + nonce + ":" +
                md5_hex("OPTIONS:rtsp://127.0.0.1/test"));
    const Case cases[] = {
        {"both offered: Digest", "WWW-Authenticate: Basic realm=\"cam\"\r\n"
                                 "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nc3\"\r\n",
         "Authorization: Digest username=\"admin\", realm=\"cam\", nonce=\"n0nc3\", "
         "uri=\"rtsp://127.0.0.1/test\", response=\"" + response + "\"\r\n"},
        {"Basic only", "WWW-Authenticate: Basic realm=\"cam\"\r\n",
         "Authorization: Basic YWRtaW46czNjcmV0\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        std::string second;
        peer.run([&](ScriptedConnection &conn) {
            // The peer refuses the first request and also the one with credentials. The last read
            // keeps the script from returning right after the second 401, so the end of the
            // session comes from the client.
            conn.read_request();
            conn.send("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n" + c.challenge + "\r\n");
            second = conn.read_request();
            conn.send("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n" + c.challenge + "\r\n");
            conn.read_request(1);
        });
        unsigned id = start_session(peer.port(), KVT_IN_TYPE_TCP, "admin", "s3cret");
        int reason = -1;
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
        EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_AUTH);
        peer.join();
        // The repeated request takes a new CSeq and carries its credentials ahead of the
        // User-Agent line.
        EXPECT_EQ(second, "OPTIONS rtsp://127.0.0.1/test RTSP/1.0\r\nCSeq: 2\r\n" +
                              c.authorization + kAgent + "\r\n");
        // The disconnect is the only event: the first refusal is handled inside the library and is
        // not reported to the application.
        EXPECT_EQ(events_of(id).size(), 1u);
    }
}

TEST_F(Scripted, RedirectMovesToTheNewAddressAtDescribe)
{
    ScriptedPeer first, second;
    std::string moved;
    // second.port() is already valid here, before second.run(), so the Location can name a peer
    // whose script starts later.
    first.run([&](ScriptedConnection &c) {
        c.read_request();
        c.send(ok(1));
        c.read_request();
        c.send("RTSP/1.0 302 Moved Temporarily\r\nCSeq: 2\r\nLocation: rtsp://127.0.0.1:" +
               std::to_string(second.port()) + "/other/path\r\n\r\n");
        c.read_request(2);
    });
    second.run([&](ScriptedConnection &c) {
        moved = c.read_request();
        // A 404 ends the session at once, so the test needs no stream at the new address. Its
        // reason differs from the one for refused credentials.
        c.send("RTSP/1.0 404 Not Found\r\nCSeq: 3\r\n\r\n");
        c.read_request(1);
    });
    unsigned id = start_session(first.port(), KVT_IN_TYPE_TCP, "", "");
    int reason = -1;
    ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_RTSP_MSG);  // the 404 at the new address
    first.join();
    second.join();
    // The path comes from the Location, while the CSeq goes on from the old connection: 1 and 2
    // were used there, so the first request here is 3.
    EXPECT_EQ(moved, "DESCRIBE rtsp://127.0.0.1/other/path RTSP/1.0\r\nCSeq: 3\r\n" +
                         std::string(kAgent) + "Accept: application/sdp\r\n\r\n");
}

TEST(RtspSend, PartialSendsCompleteWithTheSameCSeq)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The session item is built by hand and passed straight to the request functions, without
    // starting the library. Zeroing it also ends the entry point below, which memset fills without
    // a terminator.
    KVT_SESSION_ITEM sess = {};
    sess.fd = fds[0];
    // These status and step values together stand for a session about to send its DESCRIBE; after
    // a complete send they must have moved on to waiting for the answer.
    sess.status = KVT_SESS_STATUS_TRY_PLAY | KVT_SESS_STATUS_REQ;
    sess.rtsp_step = KVT_SESS_RTSP_STEP_SEND_DESCRIBE;
    strcpy(sess.ip_addr, "127.0.0.1");
    // The long path pushes the request past 200 bytes. At 7 bytes a call that takes at least 29
    // calls that send, so the count of more than 20 unfinished rounds is reached.
    memset(sess.entry_point, 'p', 190);
    ASSERT_EQ(kvt_rtsp_create_msg(&sess), 0);
    // Copied before the first send, so that the bytes received can be compared with the request as
    // it was built.
    std::string request((const char *)sess.send_buf, (size_t)sess.send_buf_size);
    EXPECT_GT(request.size(), 200u);

    // The socket takes 7 bytes per call, and every third call none.
    g_send_limit = 7;
    int rounds = 0, partial = 0;
    // A return of 0 means the whole request is out. The flag is added up to count the rounds that
    // left it unfinished, and the bound of 1000 stops a send that makes no progress.
    while (kvt_rtsp_send(&sess) != 0 && rounds++ < 1000)
        partial += sess.is_rtsp_msg_sending;
    // The limit is global to the process, so it goes back to 0 before anything else sends.
    g_send_limit = 0;
    std::string received(request.size(), 0);
    ASSERT_EQ(recv(fds[1], &received[0], received.size(), MSG_WAITALL), (ssize_t)received.size());
    EXPECT_GT(partial, 20);
    EXPECT_EQ(received, request);
    // The number goes up once for the request, not once per call, and the step and status change
    // only when the last byte is out.
    EXPECT_EQ(sess.cseq, 1);
    EXPECT_EQ(sess.rtsp_step, KVT_SESS_RTSP_STEP_RECV_DESCRIBE);
    EXPECT_EQ(sess.status, KVT_SESS_STATUS_TRY_PLAY | KVT_SESS_STATUS_RES);
    // No library call ends this hand-made session, so the test frees the request buffer itself.
    g_free(sess.send_buf);
    close(fds[0]);
    close(fds[1]);
}

// The answers of a server that writes "Cseq", other header names in lower
// case, and a 401 without any CSeq; the stream it then sends is a real
// clip, whose frames must all arrive intact.
TEST_F(Scripted, HeaderNamesInAnotherCaseAndA401WithoutCSeq)
{
    if (!testsupport::tool_available("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not available";
    testsupport::TempDir dir("kvt_scripted");
    const std::string clip = dir.file("clip.h264");
    // Without B-frames the pictures are coded in the order they are shown, so the sums of source
    // and received clip can be compared one by one. A key frame at least every 10 frames puts
    // several into the 30.
    ASSERT_EQ(testsupport::run_command(
                  "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 30 "
                  "-c:v libx264 -pix_fmt yuv420p -x264-params keyint=10:bframes=0 -f h264 " + clip), 0);
    const std::vector<std::string> source = depay::frame_md5s(clip);
    ASSERT_EQ(source.size(), 30u);
    // The SDP below carries no parameter sets, so config-interval=-1 sends them in the stream with
    // each key frame. The payload type matches the SDP's 96, and the packet limit makes larger
    // frames span several packets.
    auto packets = depay::run_pipeline("filesrc location=" + clip + " ! h264parse ! rtph264pay "
                                       "pt=96 mtu=1200 config-interval=-1 ! appsink name=rtp",
                                       {"rtp"})["rtp"];
    ASSERT_GT(packets.size(), 30u);

    ScriptedPeer peer;
    const int port = peer.port();
    std::vector<std::string> requests;
    peer.run([&](ScriptedConnection &c) {
        requests.push_back(c.read_request());
        c.send("RTSP/1.0 200 OK\r\nServer: VLC/3.0.18 LIVE555/2016.11.28\r\nContent-Length: 0\r\n"
               "Cseq: 1\r\nPublic: DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE,GET_PARAMETER\r\n\r\n");
        requests.push_back(c.read_request());
        // With no CSeq to go by, this answer has to be taken for the DESCRIBE just sent. The
        // client then repeats it as its third request, which is why the next answer has CSeq 3.
        c.send("RTSP/1.0 401 Unauthorized\r\nServer: VLC/3.0.18\r\nContent-Length: 0\r\n"
               "www-authenticate: Basic realm=\"VLC stream\"\r\n\r\n");
        requests.push_back(c.read_request());
        const std::string body =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=clip\r\nt=0 0\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
        c.send("RTSP/1.0 200 OK\r\nCseq: 3\r\ncontent-type: application/sdp\r\n"
               "content-base: rtsp://127.0.0.1:" + std::to_string(port) + "/test/\r\n"
               "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        requests.push_back(c.read_request());
        c.send("RTSP/1.0 200 OK\r\ntransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1a2b3c4d\r\n"
               "SESSION: 5cd4e9;timeout=60\r\nCseq: 4\r\n\r\n");
        requests.push_back(c.read_request());
        // The PLAY answer and all the packets go out as one string, so the client must find where
        // the text ends and the interleaved data begins.
        std::string stream = "RTSP/1.0 200 OK\r\ncseq: 5\r\nsession: 5cd4e9\r\n\r\n";
        for (const auto &p : packets)
            stream += interleaved(0, std::string(p.begin(), p.end()));
        c.send(stream);
        requests.push_back(c.read_request());
        c.send("RTSP/1.0 200 OK\r\nCseq: 6\r\n\r\n");
    });
    unsigned id = start_session(port, KVT_IN_TYPE_TCP, "admin", "s3cret");
    int reason = -1;
    ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_RTSP_STATUS_PLAY);
    auto frames = video_frames(id, 30, 10s);
    ASSERT_EQ(frames.size(), 30u);
    // The frames joined end to end form a clip file that can be decoded like the source. Equal
    // sums for the 30 pictures then show that nothing was lost, damaged or reordered.
    std::vector<uint8_t> all;
    for (const auto &f : frames)
        all.insert(all.end(), f.begin(), f.end());
    const std::string received = dir.file("received.h264");
    testsupport::write_bytes(received, all);
    EXPECT_EQ(depay::frame_md5s(received), source);
    kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
    ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
    peer.join();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[2].find("DESCRIBE "), 0u);
    EXPECT_NE(requests[2].find("Authorization: Basic YWRtaW46czNjcmV0\r\n"), std::string::npos);
    // requests[4] is the PLAY, after OPTIONS, two DESCRIBEs and SETUP. It must carry the session
    // id read from \"SESSION\", without the timeout that followed it.
    EXPECT_NE(requests[4].find("Session: 5cd4e9\r\n"), std::string::npos);
}

// An answer that matches no request ends the session with a reason that
// says so.
TEST_F(Scripted, AnAnswerMatchingNoRequestEndsTheSession)
{
    ScriptedPeer peer;
    peer.run([&](ScriptedConnection &c) {
        c.read_request();
        // The first answer belongs to the OPTIONS. The second arrives along with it, before the
        // peer has read another request, and has no CSeq to tie it to one.
        c.send(ok(1) + "RTSP/1.0 200 OK\r\nServer: x\r\n\r\n");
        c.read_request(2);
    });
    unsigned id = start_session(peer.port(), KVT_IN_TYPE_TCP, "", "");
    int reason = -1;
    ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
    EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_RTSP_MSG);
    peer.join();
}

} // namespace
