// A 302 keeps what the application asked for and nothing of the old server:
// the answer to a TEARDOWN ends the session; one to a PAUSE, or to a
// keep-alive while paused, moves the session and leaves it paused until the
// application plays; the old server session is torn down before the new
// location is set up, and its packets never reach the new session; each new
// SDP is read against the codec the application asked for; credentials go
// to another host or port only after its own challenge; a Location port
// outside 1-65535 fails the redirect.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "kvt_frame.h"
#include "redirect_server.h"
#include "session/kvt_session.h"

using namespace std::chrono_literals;
using namespace redirect;

namespace {

// The CRLF at both ends makes a match mean one whole header line, so a longer value that only
// starts with this text does not count.
const char kBasic[] = "\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n";  // user:secret

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class RedirectRequests : public Client {
protected:
    // The redirect wait is set without a session id, so a value set by one test would still hold
    // in the next. Putting the constant back here, even after a failed assertion, keeps the 5000
    // ms of the unanswered-teardown test out of the others.
    void TearDown() override
    {
        Client::TearDown();
        kvt_session_set_redirect_wait(KVT_SESSION_REDIRECT_WAIT_MS);
    }

    // Ends the session from the application's side and expects the close reason, which tells this
    // end apart from one forced by an error. A failed ASSERT_TRUE returns from this helper only,
    // so the calling test goes on with its next line.
    void teardown(unsigned id)
    {
        kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
        int reason = -1;
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
        EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
    }
};

// What the session does after the 302: kEnds never connects to the new server, kStaysPaused is set
// up there but waits for a start command, and kPlaysThere plays there without a further call.
enum Outcome { kEnds, kStaysPaused, kPlaysThere };

// The step at which the old server answers with its 302, paired with the state the session must
// reach. The test branches on the outcome alone; the step is used only to set up the server and
// the keep-alive interval.
struct PendingCase {
    const char *name;
    Step at;
    Outcome outcome;
};

TEST_F(RedirectRequests, TheApplicationsRequestOutlivesARedirect)
{
    const PendingCase cases[] = {
        {"TEARDOWN answered with a 302", kTeardown, kEnds},
        {"PAUSE answered with a 302", kPause, kStaysPaused},
        {"a keep-alive answered with a 302 while paused", kKeepAlivePaused, kStaysPaused},
        {"a 302 with nothing asked, while playing", kUnasked, kPlaysThere},
    };
    for (bool udp : {false, true}) {
        for (const PendingCase &k : cases) {
            SCOPED_TRACE(std::string(k.name) + (udp ? " over UDP" : " over TCP"));
            Server old_server, new_server;
            old_server.session_id = "0ld5e55";
            new_server.session_id = "n3w5e55";
            old_server.udp = new_server.udp = udp;
            // The tag comes back as the last byte of a video frame, which is how the test tells
            // whose frames it received.
            new_server.tag = 'B';
            old_server.redirect_at = k.at;
            // The location must be in place before the old server starts, because its script then
            // runs alongside the test and hands the location out in the 302.
            old_server.location = location_of(new_server);
            old_server.start();
            // Where the session must not go, a short wait for a connection.
            new_server.start(1, k.outcome == kEnds ? 3 : 10);
            // Only the paused keep-alive case needs a keep-alive to happen, so it gets a 300 ms
            // interval instead of the default. The timeouts are set before the session starts so
            // that they hold from its first request.
            kvt_session_set_timeouts(KVT_SESSION_SILENCE_MS,
                                     k.at == kKeepAlivePaused ? 300 : KVT_SESSION_KEEPALIVE_MS);
            unsigned id = start_session(old_server.peer.port(),
                                        udp ? KVT_IN_TYPE_UDP : KVT_IN_TYPE_TCP, "", "", true);
            EndSession end_session{this, id};
            ASSERT_TRUE(wait_status(id, KVT_EVENT_RTSP_STATUS_PLAY, 1, 10s));
            std::vector<std::vector<uint8_t>> video;
            std::string audio;
            // The frames of the first play are taken out here, so that the second collect further
            // down can hold only what the new server sent.
            collect(id, 1, video, audio);
            ASSERT_EQ(video.size(), (size_t)kVideoFrames);

            // The requests common to all four cases; the branches below append the rest in the
            // order the old server must see them. A paused case ends up with PAUSE and then
            // TEARDOWN after PLAY. Keep-alives are kept out of the comparison by the GET_PARAMETER
            // argument, as their number depends on timing.
            std::vector<std::string> old_requests = {"OPTIONS", "DESCRIBE", "SETUP", "SETUP",
                                                     "PLAY"};
            if (k.outcome == kEnds) {
                kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
                int reason = -1;
                ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 10s));
                EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
                // A connection made by mistake would come after the disconnect event, so the zero
                // count below means something only after a pause.
                std::this_thread::sleep_for(300ms);
                EXPECT_EQ(new_server.peer.accepted(), 0);
                EXPECT_EQ(events_of(id).size(), 2u);  // PLAY, then the disconnect
                old_requests.push_back("TEARDOWN");
                // The request list is read directly only once the server has been joined; while a
                // server still runs, the test uses requests_copy() instead.
                old_server.stop = true;
                old_server.peer.join();
                EXPECT_EQ(methods(old_server.requests, "GET_PARAMETER"), old_requests);
                continue;
            }
            if (k.outcome == kStaysPaused) {
                kvt_session_control(id, KVT_CMD_SESSION_PAUSE, nullptr);
                // The application gets its PAUSE status although a 302 came in place of a plain
                // answer, or arrived later on a keep-alive.
                ASSERT_TRUE(wait_status(id, KVT_EVENT_RTSP_STATUS_PAUSE, 1, 10s));
                // DESCRIBE and both SETUPs at the new location, then nothing.
                ASSERT_TRUE(wait_requests(new_server, 3, 10s));
                // Half a second without a frame, and status counts still at one, show that the
                // move neither resumed the stream nor was reported as a second play or pause.
                EXPECT_TRUE(frames_within(id, 500ms).empty());
                EXPECT_EQ(count_status(id, KVT_EVENT_RTSP_STATUS_PLAY), 1u);
                EXPECT_EQ(count_status(id, KVT_EVENT_RTSP_STATUS_PAUSE), 1u);
                EXPECT_EQ(methods(new_server.requests_copy(), "GET_PARAMETER"),
                          (std::vector<std::string>{"DESCRIBE", "SETUP", "SETUP"}));
                // The start command on the paused session is what sends PLAY to the new server;
                // the second PLAY status awaited below follows from it.
                kvt_session_control(id, KVT_CMD_SESSION_START, nullptr);
                old_requests.push_back("PAUSE");
            }
            // The last argument is the number of PLAY statuses seen so far, so 2 means the one
            // from the new location. In the playing case it must come without any call from the
            // test.
            ASSERT_TRUE(wait_status(id, KVT_EVENT_RTSP_STATUS_PLAY, 2, 10s));
            video.clear();
            audio.clear();
            collect(id, 1, video, audio);
            ASSERT_EQ(video.size(), (size_t)kVideoFrames);
            EXPECT_EQ(video.back().back(), 'B');
            teardown(id);
            old_server.peer.join();
            new_server.peer.join();
            old_requests.push_back("TEARDOWN");
            EXPECT_EQ(methods(old_server.requests, "GET_PARAMETER"), old_requests);
            // The session opens with DESCRIBE at the new location and does not repeat OPTIONS.
            // PLAY appears once, after both SETUPs, also when the session was paused in between.
            EXPECT_EQ(methods(new_server.requests, "GET_PARAMETER"),
                      (std::vector<std::string>{"DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"}));
            EXPECT_EQ(count_status(id, KVT_EVENT_RTSP_STATUS_PAUSE), k.outcome == kStaysPaused ? 1u : 0u);
        }
    }
}

// A keep-alive answered with a 302 to the same server, which streams the
// old session until it is torn down, from the same address and port.
TEST_F(RedirectRequests, TheOldServerSessionIsTornDownBeforeTheNewSetup)
{
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "over UDP" : "over TCP");
        Journal log;
        Server server;
        server.journal = &log;
        server.udp = udp;
        server.session_id = "0ld5e55";
        server.tag = 'A';  // 'B' on the second connection
        // The old session would stream for 3 s, longer than the 2.5 s collected below, so it is
        // still sending when the new one is set up unless the teardown stops it.
        server.stream_for = 3s;
        server.redirect_at = kKeepAlive;
        server.location = location_of(server, "test");
        // Two connections are served, the first one and the one made after the 302 that points
        // back to this same server.
        server.start(2);
        kvt_session_set_timeouts(KVT_SESSION_SILENCE_MS, 300);
        unsigned id = start_session(server.peer.port(), udp ? KVT_IN_TYPE_UDP : KVT_IN_TYPE_TCP,
                                    "", "", true);
        EndSession end_session{this, id};
        std::vector<std::vector<uint8_t>> data;
        // One window covers both sessions: the 300 ms keep-alive brings the 302 early in it, and
        // the rest is left for frames of the second session.
        std::vector<KVT_FRAME_INFO> infos = frames_within(id, 2500ms, &data);
        EXPECT_EQ(count_status(id, KVT_EVENT_RTSP_STATUS_PLAY), 2u);
        // One letter per video frame in order of arrival. \"AAABBB\" passes, while \"AABAB\"
        // fails, because an A is found after the first B.
        std::string tags;
        for (size_t i = 0; i < infos.size(); i++)
            if (infos[i].track_type == KVT_TRACK_TYPE_VIDEO)
                tags += (char)data[i].back();
        EXPECT_NE(tags.find('A'), std::string::npos) << tags;
        ASSERT_NE(tags.find('B'), std::string::npos) << tags;
        EXPECT_EQ(tags.find('A', tags.find('B')), std::string::npos) << tags;
        teardown(id);
        server.peer.join();

        const int old_teardown = log.find("server TEARDOWN 0ld5e55");
        const int new_setup = log.find("server SETUP 0ld5e55-1");
        // A missing entry gives a negative index. Without this check, an absent TEARDOWN at -1
        // would let the order check below pass for any SETUP found.
        EXPECT_GE(old_teardown, 0);
        EXPECT_GT(new_setup, old_teardown);
        // Over UDP the new session must use other client ports, so that packets still under way to
        // the old ports cannot land in it. Over TCP there are no such ports to compare.
        if (udp) {
            ASSERT_EQ(server.client_ports.size(), 2u);
            EXPECT_NE(server.client_ports[0], server.client_ports[1]);
        }
    }
}

enum WaitAction { kLetItWait, kTeardownMeanwhile, kFinalizeMeanwhile };

// The old server takes its TEARDOWN and never answers: the new location is
// set up after a short wait, and a teardown or kvt_finalize meanwhile ends
// the session at once.
TEST_F(RedirectRequests, AnUnansweredOldTeardownDelaysTheNewSetupShortly)
{
    for (WaitAction action : {kLetItWait, kTeardownMeanwhile, kFinalizeMeanwhile}) {
        SCOPED_TRACE(action);
        Journal log;
        Server old_server, new_server;
        old_server.name = "old";
        new_server.name = "new";
        old_server.journal = new_server.journal = &log;
        old_server.session_id = "0ld5e55";
        new_server.session_id = "n3w5e55";
        old_server.answer_teardown = false;
        // A 302 to PLAY comes after both SETUPs, so the old server holds a session that has to be
        // torn down before the move.
        old_server.redirect_at = kPlay;
        old_server.location = location_of(new_server);
        old_server.start();
        new_server.start(1, action == kLetItWait ? 10 : 2);
        // Time enough for the call meanwhile on a loaded machine.
        kvt_session_set_redirect_wait(action == kLetItWait ? KVT_SESSION_REDIRECT_WAIT_MS : 5000);
        unsigned id = start_session(old_server.peer.port(), KVT_IN_TYPE_TCP, "", "", true);
        EndSession end_session{this, id};
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Once the old server has logged the TEARDOWN, the session is waiting for an answer that
        // will not come, which is the moment the action has to hit.
        while (log.find("old TEARDOWN") < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_GE(log.find("old TEARDOWN"), 0);
        if (action == kLetItWait) {
            ASSERT_TRUE(wait_status(id, KVT_EVENT_RTSP_STATUS_PLAY, 1, 10s));
            EXPECT_GT(log.find("new DESCRIBE"), log.find("old TEARDOWN"));
            teardown(id);
            continue;
        }
        if (action == kTeardownMeanwhile) {
            kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
            int reason = -1;
            // The 2 s limit is well below the 5 s redirect wait set above, so a disconnect that
            // came only when the wait ran out would fail here.
            ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 2s));
            EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_CLOSE);
        } else {
            EXPECT_EQ(kvt_finalize(), 0);
            EXPECT_TRUE(events_of(id).empty());
            // kvt_finalize has already ended the session, so the guard is given id 0 in place of a
            // session that is gone. kvt_init then brings the library back for the fixture's own
            // cleanup.
            end_session.id = 0;
            ASSERT_EQ(kvt_init(), 0);
        }
        // Time for a late move to show itself in the journal, where entries of the new server
        // start with its name.
        std::this_thread::sleep_for(700ms);
        EXPECT_LT(log.find("new"), 0) << "the new location was set up";
        EXPECT_EQ(count_status(id, KVT_EVENT_RTSP_STATUS_PLAY), 0u);
    }
}

struct CodecCase {
    const char *name;
    bool first_h265, second_h265;
    int codec;
};

TEST_F(RedirectRequests, EachNewSdpIsReadAgainstTheRequestedCodec)
{
    const CodecCase cases[] = {
        {"H.264, then H.265 at the new location", false, true, KVT_VIDEO_CODEC_H265},
        {"H.265, then H.264 at the new location", true, false, KVT_VIDEO_CODEC_H264},
    };
    for (const CodecCase &k : cases) {
        SCOPED_TRACE(k.name);
        Server old_server, new_server;
        old_server.session_id = "0ld5e55";
        new_server.session_id = "n3w5e55";
        old_server.h265 = k.first_h265;
        new_server.h265 = k.second_h265;
        new_server.tag = 'B';
        // The 302 comes at the video SETUP, when the first SDP has already been read and its codec
        // found. The second SDP names the other codec, so a result kept from the first would show
        // up in the checks below.
        old_server.redirect_at = kSetupVideo;
        old_server.location = location_of(new_server);
        old_server.start();
        new_server.start();
        unsigned id = start_session(old_server.peer.port(), KVT_IN_TYPE_TCP, "", "", true,
                                    KVT_VIDEO_CODEC_AUTO);
        EndSession end_session{this, id};
        ASSERT_TRUE(wait_status(id, KVT_EVENT_RTSP_STATUS_PLAY, 1, 10s));
        std::vector<KVT_FRAME_INFO> infos;
        std::vector<std::vector<uint8_t>> frames = video_frames(id, kVideoFrames, 5s, &infos);
        ASSERT_EQ(frames.size(), (size_t)kVideoFrames);
        // The length of 7 is given because the literals begin with zero bytes, at which a plain C
        // string would end.
        const std::string slice = k.second_h265 ? std::string("\0\0\0\1\x26\x01\xAF", 7)
                                                : std::string("\0\0\0\1\x65\x88\x84", 7);
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_EQ(infos[i].codec_type, k.codec);
            EXPECT_EQ(frames[i].back(), 'B');
            EXPECT_TRUE(has(std::string(frames[i].begin(), frames[i].end()), slice));
        }
        teardown(id);
    }
}

struct CredentialCase {
    const char *name;
    bool same_server;
    const char *new_realm;  // "" : the new server asks for nothing
};

TEST_F(RedirectRequests, CredentialsGoToAnotherServerOnlyAfterItsChallenge)
{
    const CredentialCase cases[] = {
        {"another port that asks for nothing", false, ""},
        {"another port that asks for Basic", false, "r2"},
        {"the same host and port", true, "r1"},
    };
    for (const CredentialCase &k : cases) {
        SCOPED_TRACE(k.name);
        Server old_server, new_server;
        // The server whose requests are checked: the one the session ends up on, which is the old
        // one itself in the last case.
        Server &target = k.same_server ? old_server : new_server;
        old_server.session_id = "0ld5e55";
        new_server.session_id = "n3w5e55";
        old_server.basic_realm = "r1";
        new_server.basic_realm = k.new_realm;
        old_server.redirect_at = kDescribe;
        old_server.location = location_of(target);
        old_server.start(k.same_server ? 2 : 1);
        if (!k.same_server)
            new_server.start();
        unsigned id = start_session(old_server.peer.port(), KVT_IN_TYPE_TCP, "user", "secret", true);
        EndSession end_session{this, id};
        ASSERT_TRUE(wait_status(id, KVT_EVENT_RTSP_STATUS_PLAY, 1, 10s));
        teardown(id);
        old_server.peer.join();
        new_server.peer.join();

        std::vector<std::string> requests = target.requests;
        if (k.same_server) {
            // The refused OPTIONS, OPTIONS, DESCRIBE (moved), then the new connection.
            ASSERT_GT(requests.size(), 3u);
            // Dropping the three requests of the first connection leaves a list that starts with
            // the DESCRIBE after the move, so both kinds of target are compared with the same
            // expected list.
            requests.erase(requests.begin(), requests.begin() + 3);
        }
        const bool asks = k.new_realm[0] != 0;
        std::vector<std::string> expected = {"DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"};
        if (asks && !k.same_server)
            expected.insert(expected.begin(), "DESCRIBE");  // refused, then with credentials
        ASSERT_EQ(methods(requests), expected);
        for (size_t i = 0; i < requests.size(); i++) {
            const bool sent = has(requests[i], kBasic);
            // With realm r2 on another port, request 0 must go without credentials and requests 1
            // to 5 with them. On the same host and port, request 0 already carries them. Where
            // nothing is asked, none does.
            const bool due = asks && (k.same_server || i > 0);
            EXPECT_EQ(sent, due) << requests[i];
        }
    }
}

// A listener on a port of this program's network namespace; -1 when the
// port cannot be had.
int listen_on(int port)
{
    // The listener is non-blocking so that take_connections can end its loop when no connection is
    // waiting.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connections accepted (and closed) on the listener.
int take_connections(int fd)
{
    int count = 0;
    // The loop stops at the first failed accept, normally because the queue is empty. Each call
    // thus empties the queue, and the next count covers only what came since.
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; count++)
        close(c);
    return count;
}

TEST_F(RedirectRequests, LocationPortsOutsideTheRangeFailTheRedirect)
{
    // Where each port lands when it is cut to 16 bits.
    const int landings[] = {84337 - 65536, 65535, 554};
    int listeners[3];
    for (int i = 0; i < 3; i++)
        listeners[i] = listen_on(landings[i]);  // -1 without a namespace of our own
    // 84337 cut to 16 bits is 18801, -1 becomes 65535 and 66090 becomes 554. \"554x\" and \"+554\"
    // would also give 554 to a parser that accepts a sign or stops at the first non-digit.
    for (const char *port : {"84337", "-1", "0", "", "65536", "66090", "554x", "+554"}) {
        SCOPED_TRACE(std::string("port \"") + port + "\"");
        Server server;
        server.session_id = "0ld5e55";
        server.redirect_at = kDescribe;
        server.location = std::string("rtsp://127.0.0.1:") + port + "/B";
        server.start();
        unsigned id = start_session(server.peer.port(), KVT_IN_TYPE_TCP, "", "", true);
        EndSession end_session{this, id};
        int reason = -1;
        ASSERT_TRUE(wait_event(id, KVT_EVENT_DISCONNECT, &reason, 5s));
        EXPECT_EQ(reason, KVT_EVENT_DISCONNECT_RTSP_MSG);
        // Checked after each port text, so that a connection is reported under the text that
        // caused it. Landings that could not be bound are passed over.
        for (int i = 0; i < 3; i++) {
            if (listeners[i] >= 0) {
                EXPECT_EQ(take_connections(listeners[i]), 0) << landings[i];
            }
        }
    }
    for (int fd : listeners) {
        if (fd >= 0)
            close(fd);
    }
}

} // namespace
