// Scripted RTSP servers for the redirect tests: each answers the dialogue
// (OPTIONS, DESCRIBE with H.264 or H.265 video and G.711 audio, the SETUPs,
// PLAY with its media, PAUSE, GET_PARAMETER, TEARDOWN) over interleaved TCP
// or UDP, and answers one request of its choice with a 302; a client fixture
// that counts the session's events and collects its frames.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvt_client_fixture.h"
#include "scripted_peer.h"

namespace redirect {

// The request a server answers with its 302. kUnasked: none, a 302 sent
// unasked right after the PLAY answer and its media.
enum Step {
    kNone, kDescribe, kSetupVideo, kSetupAudio, kPlay, kPause, kTeardown,
    kKeepAlive, kKeepAlivePaused, kUnasked
};
constexpr int kVideoFrames = 3;
constexpr size_t kAudioBytes = 160;

std::string rtp(int payload_type, uint16_t seq, uint32_t ts, const std::string &payload);
int header_number(const std::string &request, const std::string &name);
// The methods of the requests, less those named skip.
std::vector<std::string> methods(const std::vector<std::string> &requests,
                                 const std::string &skip = "");

// A UDP socket on loopback with a port of its own.
struct UdpEnd {
    int fd;
    int port;
    UdpEnd();
    ~UdpEnd();
    void send_to(int to_port, const std::string &bytes) const;
};

// Requests of several servers in the order they came, as "name METHOD".
class Journal {
public:
    void add(const std::string &line);
    std::vector<std::string> lines();
    // Index of the first line starting with prefix, or -1.
    int find(const std::string &prefix);

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct Server {
    ScriptedPeer peer;
    std::string name = "server";
    Journal *journal = nullptr;
    bool udp = false;
    std::string session_id;      // connection i > 0 gets session_id + "-i"
    int first_channel = 0;       // of the video track; audio has the next pair
    bool h265 = false;           // the SDP and the video packets
    char tag = 'A';              // last byte of the video frames of connection 0; +1 each next
    Step redirect_at = kNone;    // answered with a 302 to location, once
    std::string location;
    std::string basic_realm;     // when set, requests without Basic credentials get a 401
    bool answer_teardown = true; // false: a TEARDOWN is taken and never answered
    // After PLAY, video frames every 20 ms for as long as this, until the
    // server session is torn down (over UDP also after its connection
    // closed, as servers keep a session until it times out), instead of
    // the frames of one burst.
    std::chrono::milliseconds stream_for{0};

    std::mutex mutex;            // guards requests and client_ports
    std::vector<std::string> requests;
    std::vector<int> client_ports;  // the video client port of each UDP SETUP
    std::atomic<int> request_count{0};
    std::atomic<bool> stop{false};

    // The script uses the members: it ends before they go, also when a
    // failed case left the client connected.
    ~Server();
    // Serves up to connections connections, one after the other, each
    // awaited for at most accept_seconds.
    void start(int connections = 1, int accept_seconds = 10);
    std::vector<std::string> requests_copy();

private:
    struct Connection;
    void serve(ScriptedConnection &c, int index);
    std::string transport(Connection &conn, const std::string &req, int track);
    void send_video(Connection &conn);
    void send_media(Connection &conn);
    void stream(Connection &conn);

    UdpEnd rtp_end_[2], rtcp_end_[2];
    std::atomic<bool> redirected_{false};
    std::vector<std::shared_ptr<Connection>> connections_;  // touched by the script thread only
    std::vector<std::thread> streamers_;                      // joined when the server goes
};

// A 302 to another server's path on loopback.
std::string location_of(const Server &to, const std::string &path = "moved");

class Client : public KvtClient {
protected:
    // Ends a session that a failed case left, before its servers go (none
    // when id is 0).
    struct EndSession {
        Client *test;
        unsigned id;
        ~EndSession();
    };

    size_t count_status(unsigned id, int status);
    bool wait_status(unsigned id, int status, size_t count, std::chrono::milliseconds limit);
    // Pops frames until the video frames and audio bytes that plays bursts
    // send arrived or the limit passed.
    void collect(unsigned id, size_t plays, std::vector<std::vector<uint8_t>> &video,
                 std::string &audio);
    // Pops every frame that comes within the time.
    std::vector<KVT_FRAME_INFO> frames_within(unsigned id, std::chrono::milliseconds time,
                                              std::vector<std::vector<uint8_t>> *data = nullptr);
    // Waits until the server has had count requests.
    bool wait_requests(Server &server, int count, std::chrono::milliseconds limit);
};

} // namespace redirect
