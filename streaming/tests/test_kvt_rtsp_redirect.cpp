// libkvt moved by a 302 answered to each request of the dialogue (DESCRIBE,
// the video SETUP, the audio SETUP, PLAY) and to a keep-alive while playing,
// over interleaved TCP and UDP. An old server session that exists is torn
// down. The new connection is a new server session: every track is set up
// there again, without the old session's identifier, before PLAY; the
// frames come on the channels and ports the new server names; no socket of
// the old session stays open.
#include <gtest/gtest.h>

#include "kvt_frame.h"
#include "redirect_server.h"
#include "session/kvt_session.h"

using namespace std::chrono_literals;
using namespace redirect;

namespace {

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

class Redirect : public Client {
protected:
    void run_case(const Case &k, bool udp)
    {
        Server first, second;
        first.udp = second.udp = udp;
        first.session_id = "0ld5e55";
        second.session_id = "n3w5e55";
        second.first_channel = 4;  // not the pairs asked for, nor the first server's
        first.redirect_at = k.at;
        first.location = location_of(second);
        first.start();
        second.start();

        // A keep-alive soon after PLAY where the first server answers one.
        kvt_session_set_timeouts(KVT_SESSION_SILENCE_MS,
                                 k.at == kKeepAlive ? 300 : KVT_SESSION_KEEPALIVE_MS);
        const size_t plays = k.at == kKeepAlive ? 2 : 1;
        unsigned id = start_session(first.peer.port(), udp ? KVT_IN_TYPE_UDP : KVT_IN_TYPE_TCP,
                                    "", "", true);
        EndSession end_session{this, id};
        ASSERT_TRUE(wait_status(id, KVT_EVENT_RTSP_STATUS_PLAY, plays, 10s));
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
        {"302 to the audio SETUP", kSetupAudio,
         {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "TEARDOWN"}},
        {"302 to PLAY", kPlay, {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"}},
        {"302 to a keep-alive while playing", kKeepAlive,
         {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "GET_PARAMETER", "TEARDOWN"}},
    };
    for (bool udp : {false, true}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.name) + (udp ? " over UDP" : " over TCP"));
            run_case(k, udp);
        }
    }
}

} // namespace
