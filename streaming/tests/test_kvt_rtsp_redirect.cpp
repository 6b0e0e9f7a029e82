// libkvt moved by a 302 answered to each request of the dialogue (DESCRIBE,
// the video SETUP, the audio SETUP, PLAY) and to a keep-alive while playing,
// over interleaved TCP and UDP. The
// new connection is a new server session: every track is set up there
// again, without the old session's identifier, before PLAY; the frames come
// on the channels and ports the new server names; no socket of the old
// session stays open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kvt_client_fixture.h"
#include "kvt_frame.h"
#include "session/kvt_session.h"
#include "scripted_peer.h"
#include "scripted_rtsp.h"

using namespace std::chrono_literals;
using scripted::be32;
using scripted::describe_answer;
using scripted::interleaved;
using scripted::ok;

namespace {

enum Step { kNone, kDescribe, kSetupVideo, kSetupAudio, kPlay, kKeepAlive };
constexpr int kVideoFrames = 3;
constexpr size_t kAudioBytes = 160;

std::string rtp(int payload_type, uint16_t seq, uint32_t ts, const std::string &payload)
{
    std::string p = {(char)0x80, (char)(0x80 | payload_type), (char)(seq >> 8), (char)seq};
    return p + be32(ts) + be32(0x11223344) + payload;
}

int header_number(const std::string &request, const std::string &name)
{
    size_t at = request.find("\r\n" + name + ": ");
    return at == std::string::npos ? -1 : atoi(request.c_str() + at + name.size() + 4);
}

// A UDP socket on loopback with a port of its own.
struct UdpEnd {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int port = bind_loopback(fd);
    ~UdpEnd() { close(fd); }
    void send_to(int to_port, const std::string &bytes) const
    {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((uint16_t)to_port);
        sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&addr, sizeof addr);
    }
};

// True once the client closed the connection; what it sent stays queued.
bool peer_closed(int fd)
{
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One server's side of the dialogue: answers OPTIONS, DESCRIBE (video and
// G.711 audio), the SETUPs, PLAY (then sends the media) and TEARDOWN;
// the request of redirect_at gets a 302 to moved_port instead.
struct Server {
    ScriptedPeer peer;
    bool udp = false;
    std::string session_id;
    int first_channel = 0;       // of the video track; audio has the next pair
    Step redirect_at = kNone;
    int moved_port = 0;
    std::vector<std::string> requests;
    UdpEnd rtp_end[2], rtcp_end[2];
    int client_port[2] = {0, 0};

    std::atomic<bool> stop{false};

    // The script uses the members: it ends before they go, also when a
    // failed case left the client connected.
    ~Server()
    {
        stop = true;
        peer.join();
    }

    void serve(ScriptedConnection &c)
    {
        int setups = 0;
        for (;;) {
            std::string req = c.read_request(1);
            if (req.empty()) {
                if (stop || peer_closed(c.fd()))
                    return;
                continue;
            }
            requests.push_back(req);
            const std::string method = req.substr(0, req.find(' '));
            const int cseq = header_number(req, "CSeq");
            Step step = method == "DESCRIBE" ? kDescribe
                      : method == "SETUP"    ? (setups == 0 ? kSetupVideo : kSetupAudio)
                      : method == "PLAY"     ? kPlay
                      : method == "GET_PARAMETER" ? kKeepAlive
                                             : kNone;
            if (step != kNone && step == redirect_at) {
                c.send("RTSP/1.0 302 Moved Temporarily\r\nCSeq: " + std::to_string(cseq) +
                       "\r\nLocation: rtsp://127.0.0.1:" + std::to_string(moved_port) +
                       "/moved\r\n\r\n");
                continue;  // until the client closes this connection
            }
            if (method == "OPTIONS") {
                c.send(ok(cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n"));
            } else if (method == "DESCRIBE") {
                c.send(describe_answer(cseq, peer.port(), true, true));
            } else if (method == "SETUP") {
                c.send(ok(cseq, "Transport: " + transport(req, setups++) + "\r\nSession: " +
                                    session_id + ";timeout=60\r\n"));
            } else if (method == "PLAY") {
                c.send(ok(cseq, "Session: " + session_id + "\r\n"));
                send_media(c);
            } else {
                c.send(ok(cseq));
                if (method == "TEARDOWN")
                    return;
            }
        }
    }

    std::string transport(const std::string &req, int track)
    {
        if (!udp) {
            const int ch = first_channel + 2 * track;
            return "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" +
                   std::to_string(ch + 1);
        }
        size_t at = req.find("client_port=");
        int rtcp = 0;
        if (at != std::string::npos)
            sscanf(req.c_str() + at, "client_port=%d-%d", &client_port[track], &rtcp);
        return "RTP/AVP;unicast;client_port=" + std::to_string(client_port[track]) + "-" +
               std::to_string(rtcp) + ";server_port=" + std::to_string(rtp_end[track].port) + "-" +
               std::to_string(rtcp_end[track].port);
    }

    void send_media(ScriptedConnection &c)
    {
        const std::string idr("\x65\x88\x84\x00\x33\x44", 6);
        for (int i = 0; i < kVideoFrames; i++) {
            std::string packet = rtp(96, (uint16_t)(100 + i), 9000u * (uint32_t)i, idr);
            if (udp)
                rtp_end[0].send_to(client_port[0], packet);
            else
                c.send(interleaved(first_channel, packet));
        }
        std::string packet = rtp(0, 7, 0, std::string(kAudioBytes, '\x55'));
        if (udp)
            rtp_end[1].send_to(client_port[1], packet);
        else
            c.send(interleaved(first_channel + 2, packet));
    }
};

// The methods of the requests, less those named skip.
std::vector<std::string> methods(const std::vector<std::string> &requests,
                                 const std::string &skip = "")
{
    std::vector<std::string> out;
    for (const std::string &r : requests)
        if (r.substr(0, r.find(' ')) != skip)
            out.push_back(r.substr(0, r.find(' ')));
    return out;
}

// UDP sockets of this program's network namespace bound to a port of
// libkvt's client port pool.
int pool_udp_sockets()
{
    int count = 0;
    for (int port : bound_udp_ports())
        count += port >= kClientUdpPortFirst && port <= kClientUdpPortLast;
    return count;
}

struct Case {
    const char *name;
    Step at;
    std::vector<std::string> old_requests;
};

class Redirect : public KvtClient {
protected:
    // Ends a session that a failed case left, before its servers go.
    struct EndSession {
        Redirect *test;
        unsigned id;
        ~EndSession()
        {
            if (!test->wait_event(id, KVT_EVENT_DISCONNECT, nullptr, 0ms)) {
                kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
                test->wait_event(id, KVT_EVENT_DISCONNECT, nullptr, 5s);
            }
        }
    };

    bool wait_plays(unsigned id, size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            size_t plays = 0;
            for (const KvtEvent &e : events_)
                plays += e.session_id == id && e.value == KVT_EVENT_RTSP_STATUS &&
                         e.reason == KVT_EVENT_RTSP_STATUS_PLAY;
            return plays >= count;
        });
    }

    // Pops frames until the video frames and audio bytes that plays
    // servers send arrived or the limit passed.
    void collect(unsigned id, size_t plays, std::vector<std::vector<uint8_t>> &video,
                 std::string &audio)
    {
        auto end = std::chrono::steady_clock::now() + 10s;
        while ((video.size() < plays * kVideoFrames || audio.size() < plays * kAudioBytes) &&
               std::chrono::steady_clock::now() < end) {
            KVT_FRAME *frame = kvt_get_frame_from_session(id);
            if (!frame) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const KVT_FRAME_INFO *info = kvt_get_frame_info(frame);
            const uint8_t *data = kvt_get_frame_data(frame);
            if (info->track_type == KVT_TRACK_TYPE_VIDEO)
                video.emplace_back(data, data + info->frame_data_len);
            else if (info->track_type == KVT_TRACK_TYPE_AUDIO)
                audio.append((const char *)data, (size_t)info->frame_data_len);
            kvt_frame_unref(frame);
        }
    }

    void run_case(const Case &k, bool udp)
    {
        Server first, second;
        first.udp = second.udp = udp;
        first.session_id = "0ld5e55";
        second.session_id = "n3w5e55";
        second.first_channel = 4;  // not the pairs asked for, nor the first server's
        first.redirect_at = k.at;
        first.moved_port = second.peer.port();
        first.peer.run([&](ScriptedConnection &c) { first.serve(c); });
        second.peer.run([&](ScriptedConnection &c) { second.serve(c); });

        // A keep-alive soon after PLAY where the first server answers one.
        kvt_session_set_timeouts(KVT_SESSION_SILENCE_MS,
                                 k.at == kKeepAlive ? 300 : KVT_SESSION_KEEPALIVE_MS);
        const size_t plays = k.at == kKeepAlive ? 2 : 1;
        unsigned id = start_session(first.peer.port(), udp ? KVT_IN_TYPE_UDP : KVT_IN_TYPE_TCP,
                                    "", "", true);
        EndSession end_session{this, id};
        ASSERT_TRUE(wait_plays(id, plays));
        std::vector<std::vector<uint8_t>> video;
        std::string audio;
        collect(id, plays, video, audio);
        ASSERT_EQ(video.size(), plays * kVideoFrames);
        // The new SDP's parameter sets before the new server's first key frame.
        EXPECT_EQ(video[(plays - 1) * kVideoFrames][4], 0x67);
        EXPECT_EQ(audio, std::string(plays * kAudioBytes, '\x55'));
        if (udp) {
            EXPECT_EQ(pool_udp_sockets(), 4);  // RTP and RTCP of the two new transports
        }
        kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
        int reason = -1;
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
        EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
        first.peer.join();
        second.peer.join();

        EXPECT_EQ(methods(first.requests), k.old_requests);
        const std::vector<std::string> new_requests = {"DESCRIBE", "SETUP", "SETUP", "PLAY",
                                                       "TEARDOWN"};
        ASSERT_EQ(methods(second.requests, "GET_PARAMETER"), new_requests);
        const std::string base = "rtsp://127.0.0.1:" + std::to_string(second.peer.port()) + "/test/";
        EXPECT_EQ(second.requests[0].find("DESCRIBE rtsp://127.0.0.1/moved RTSP/1.0\r\n"), 0u);
        EXPECT_EQ(second.requests[1].find("SETUP " + base + "stream=0 RTSP/1.0\r\n"), 0u);
        EXPECT_EQ(second.requests[2].find("SETUP " + base + "stream=1 RTSP/1.0\r\n"), 0u);
        EXPECT_EQ(second.requests[1].find("Session:"), std::string::npos);
        for (size_t i = 2; i < second.requests.size(); i++)
            EXPECT_NE(second.requests[i].find("\r\nSession: n3w5e55\r\n"), std::string::npos)
                << second.requests[i];
        for (const std::string &r : second.requests)
            EXPECT_EQ(r.find("0ld5e55"), std::string::npos) << r;
        EXPECT_EQ(events_of(id).size(), plays + 1);  // PLAY from each server, a disconnect
    }
};

TEST_F(Redirect, EveryTrackIsSetUpAgainOnTheNewConnectionBeforePlay)
{
    const Case cases[] = {
        {"302 to DESCRIBE", kDescribe, {"OPTIONS", "DESCRIBE"}},
        {"302 to the video SETUP", kSetupVideo, {"OPTIONS", "DESCRIBE", "SETUP"}},
        {"302 to the audio SETUP", kSetupAudio, {"OPTIONS", "DESCRIBE", "SETUP", "SETUP"}},
        {"302 to PLAY", kPlay, {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"}},
        {"302 to a keep-alive while playing", kKeepAlive,
         {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "GET_PARAMETER"}},
    };
    for (bool udp : {false, true}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.name) + (udp ? " over UDP" : " over TCP"));
            run_case(k, udp);
        }
    }
}

} // namespace
