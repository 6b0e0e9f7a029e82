// The redirect tests' scripted servers and client fixture.
#include "redirect_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kvt_frame.h"
#include "scripted_rtsp.h"

using namespace std::chrono_literals;
using scripted::be32;
using scripted::interleaved;
using scripted::ok;

namespace redirect {

// Plays RTSP servers that redirect a client at a chosen step, and gives the tests helpers to
// observe what the client does next. Server::start has serve run for each connection; serve
// records each request, then challenges, redirects or answers it. PLAY sends a fixed burst of
// media or starts a streamer thread, which shares the Connection with the script. Frames carry a
// tag that tells servers and connections apart, while the Client helpers poll frames and search
// the events recorded by the fixture.
std::string rtp(int payload_type, uint16_t seq, uint32_t ts, const std::string &payload)
{
    // 0x80 is RTP version 2 without padding, extension or contributing sources. The second byte
    // sets the marker bit over the payload type, so 96 becomes 0xE0. The sequence number goes high
    // byte first: 100 is 00 64.
    std::string p = {(char)0x80, (char)(0x80 | payload_type), (char)(seq >> 8), (char)seq};
    return p + be32(ts) + be32(0x11223344) + payload;
}

int header_number(const std::string &request, const std::string &name)
{
    // Requiring the line break before the name keeps a longer header that ends in the same name
    // from matching. The 4 added below skips that break and the ": " after the name. A missing
    // header gives -1.
    size_t at = request.find("\r\n" + name + ": ");
    return at == std::string::npos ? -1 : atoi(request.c_str() + at + name.size() + 4);
}

std::vector<std::string> methods(const std::vector<std::string> &requests, const std::string &skip)
{
    std::vector<std::string> out;
    for (const std::string &r : requests)
        if (r.substr(0, r.find(' ')) != skip)
            out.push_back(r.substr(0, r.find(' ')));
    return out;
}

// Members are initialised in the order of their declaration, so fd must be declared before port:
// bind_loopback needs the open socket.
UdpEnd::UdpEnd() : fd(socket(AF_INET, SOCK_DGRAM, 0)), port(bind_loopback(fd)) {}

UdpEnd::~UdpEnd()
{
    close(fd);
}

void UdpEnd::send_to(int to_port, const std::string &bytes) const
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)to_port);
    sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&addr, sizeof addr);
}

void Journal::add(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
}

std::vector<std::string> Journal::lines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// Lines are only appended, so an index stays valid and two results can be compared to see which
// line came first. A line shorter than the prefix does not match.
int Journal::find(const std::string &prefix)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); i++)
        if (lines_[i].compare(0, prefix.size(), prefix) == 0)
            return (int)i;
    return -1;
}

// One connection's state: its server session and transports.
struct Server::Connection {
    int index;
    std::string session_id;
    int client_port[2] = {0, 0};
    bool paused = false;
    // Set by the script's thread and read by the streamer's, hence atomic.
    std::atomic<bool> torn_down{false};
    std::mutex send_mutex;             // the script and the streamer both send
    ScriptedConnection *c;             // null once the script ended (send_mutex)
    uint16_t seq = 100;                // of the video packets (the sender's only)
    uint32_t ts = 0;

    Connection(ScriptedConnection &conn, int i) : index(i), c(&conn) {}
    void send(const std::string &bytes)
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        if (c)
            c->send(bytes);
    }
    // Called as serve returns, while a streamer may still hold this Connection. Taking the mutex
    // waits for a send in progress; later sends are dropped instead of using a connection that has
    // ended.
    void end()
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        c = nullptr;
    }
};

// True once the client closed the connection; what it sent stays queued.
static bool peer_closed(int fd)
{
    char byte;
    // Peeking leaves the byte for the next read_request. A result of 0 is the client's orderly
    // close, while EAGAIN only means that nothing has arrived yet.
    ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The order matters: stop ends the loops, then joining peer ensures that serve can add no more
// streamers, and only then is the list walked. The streamers use the connections and sockets of
// this object, so they must end before its members go.
Server::~Server()
{
    stop = true;
    peer.join();
    for (std::thread &t : streamers_)
        t.join();
}

void Server::start(int connections, int accept_seconds)
{
    peer.run_each([this](ScriptedConnection &c, int index) { serve(c, index); }, connections,
                  accept_seconds);
}

std::vector<std::string> Server::requests_copy()
{
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}


// The payload types, 96 for video and 0 for audio, must match those that send_video and send_media
// put in their packets.
static std::string sdp_of(bool h265)
{
    std::string video = h265 ? "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                             : "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                               "a=fmtp:96 packetization-mode=1;sprop-parameter-sets="
                               "Z2QADazZQUH7ARAAAAMAEAAAAwMg8UKZYA==,aOvjyyLA\r\n";
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n" + video +
           "a=control:stream=0\r\n"
           "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:stream=1\r\n";
}

void Server::serve(ScriptedConnection &c, int index)
{
    // The shared pointer keeps the Connection at one address when the vector grows and alive after
    // serve returns; the streamer holds a reference to it.
    connections_.push_back(std::make_shared<Connection>(c, index));
    Connection &conn = *connections_.back();
    // With the session_id "A", connection 0 uses "A" and connection 1 uses "A-1".
    conn.session_id = index == 0 ? session_id : session_id + "-" + std::to_string(index);
    bool streaming = false;
    int setups = 0;
    int last_cseq = 0;
    while (!stop) {
        std::string req = c.read_request(1);
        // Nothing read may mean a quiet client or a closed connection. Only the latter ends the
        // script; otherwise the loop looks at stop again.
        if (req.empty()) {
            if (peer_closed(c.fd()))
                break;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(req);
        }
        // Counted after the request is stored, so a test that saw the count through wait_requests
        // finds the request in requests_copy.
        request_count++;
        const std::string method = req.substr(0, req.find(' '));
        if (journal)
            journal->add(name + " " + method + " " + conn.session_id);
        const int cseq = header_number(req, "CSeq");
        last_cseq = cseq;
        // The first SETUP answered is taken as video and later ones as audio. A challenged or
        // redirected SETUP does not raise setups, so its repeat on this connection is the same
        // step. OPTIONS maps to kNone and is not redirected.
        Step step = method == "DESCRIBE" ? kDescribe
                  : method == "SETUP"    ? (setups == 0 ? kSetupVideo : kSetupAudio)
                  : method == "PLAY"     ? kPlay
                  : method == "PAUSE"    ? kPause
                  : method == "TEARDOWN" ? kTeardown
                  : method == "GET_PARAMETER" ? (conn.paused ? kKeepAlivePaused : kKeepAlive)
                                         : kNone;
        const std::string moved = "RTSP/1.0 302 Moved Temporarily\r\nCSeq: " +
                                  std::to_string(cseq) + "\r\nLocation: " + location + "\r\n\r\n";
        // The challenge comes before the redirect check, so a request without credentials does not
        // use up the redirect.
        if (!basic_realm.empty() && req.find("\r\nAuthorization: Basic ") == std::string::npos) {
            conn.send("RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(cseq) +
                      "\r\nWWW-Authenticate: Basic realm=\"" + basic_realm + "\"\r\n\r\n");
            continue;
        }
        // The exchange runs only at the matching step and lets one redirect through per server,
        // over all its connections. The next request at that step gets a normal answer.
        if (step != kNone && step == redirect_at && !redirected_.exchange(true)) {
            conn.send(moved);
            if (step == kTeardown)
                conn.torn_down = true;
            continue;  // until the client closes this connection
        }
        if (method == "OPTIONS") {
            conn.send(ok(cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, "
                               "GET_PARAMETER\r\n"));
        } else if (method == "DESCRIBE") {
            conn.send(ok(cseq, "Content-Base: rtsp://127.0.0.1:" + std::to_string(peer.port()) +
                                   "/test/\r\nContent-Type: application/sdp\r\n",
                         sdp_of(h265)));
        } else if (method == "SETUP") {
            conn.send(ok(cseq, "Transport: " + transport(conn, req, setups++) + "\r\nSession: " +
                                   conn.session_id + ";timeout=60\r\n"));
        } else if (method == "PLAY") {
            conn.paused = false;
            conn.send(ok(cseq, "Session: " + conn.session_id + "\r\n"));
            // With a positive stream_for, a connection gets one streamer however often PLAY comes,
            // and PAUSE does not stop it. With zero, each PLAY sends a new burst.
            if (stream_for > 0ms) {
                if (!streaming)
                    streamers_.emplace_back([this, &conn] { stream(conn); });
                streaming = true;
            } else {
                send_media(conn);
            }
            // This redirect answers no request: it follows the PLAY reply and repeats that
            // request's CSeq.
            if (redirect_at == kUnasked && !redirected_.exchange(true))
                conn.send("RTSP/1.0 302 Moved Temporarily\r\nCSeq: " + std::to_string(last_cseq) +
                          "\r\nLocation: " + location + "\r\n\r\n");
        } else if (method == "PAUSE") {
            conn.paused = true;
            conn.send(ok(cseq, "Session: " + conn.session_id + "\r\n"));
        } else if (method == "TEARDOWN" && !answer_teardown) {
            // No reply is sent and the loop goes on reading, until the client closes or stop is
            // set.
            conn.torn_down = true;
        } else {
            conn.send(ok(cseq));
            if (method == "TEARDOWN") {
                conn.torn_down = true;
                break;
            }
        }
    }
    conn.end();
}

std::string Server::transport(Connection &conn, const std::string &req, int track)
{
    if (!udp) {
        // Each track takes a pair of channels: with first_channel 0, video has 0-1 and audio 2-3.
        // send_media relies on the same spacing.
        const int ch = first_channel + 2 * track;
        return "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" +
               std::to_string(ch + 1);
    }
    size_t at = req.find("client_port=");
    int rtcp = 0;
    if (at != std::string::npos && track < 2)
        sscanf(req.c_str() + at, "client_port=%d-%d", &conn.client_port[track], &rtcp);
    if (track == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        client_ports.push_back(conn.client_port[0]);
    }
    // A third or later SETUP falls back to the audio entry, which keeps the index inside the
    // two-element arrays.
    const int t = track < 2 ? track : 1;
    return "RTP/AVP;unicast;client_port=" + std::to_string(conn.client_port[t]) + "-" +
           std::to_string(rtcp) + ";server_port=" + std::to_string(rtp_end_[t].port) + "-" +
           std::to_string(rtcp_end_[t].port);
}

// One IDR slice (H.264 type 5, H.265 type 19) ending in the connection's
// tag, in one packet with the marker.
void Server::send_video(Connection &conn)
{
    // With the tag 'A', frames of connection 0 end in 'A' and those of connection 1 in 'B'.
    const char frame_tag = (char)(tag + conn.index);
    // The explicit length 4 is needed for the H.264 bytes: their last one is zero, and a plain C
    // string would stop before it.
    const std::string slice = h265 ? std::string("\x26\x01\xAF\x10", 4) + frame_tag
                                   : std::string("\x65\x88\x84\x00", 4) + frame_tag;
    // The first packet has sequence 100 and timestamp 9000, a tenth of a second at 90000 Hz. Both
    // run on over repeated PLAYs of the connection.
    std::string packet = rtp(96, conn.seq++, conn.ts += 9000, slice);
    if (udp)
        rtp_end_[0].send_to(conn.client_port[0], packet);
    else
        conn.send(interleaved(first_channel, packet));
}

void Server::send_media(Connection &conn)
{
    // One burst is kVideoFrames frames and kAudioBytes of audio, the amounts that collect
    // multiplies by the number of plays.
    for (int i = 0; i < kVideoFrames; i++)
        send_video(conn);
    std::string packet = rtp(0, 7, 0, std::string(kAudioBytes, '\x55'));
    if (udp)
        rtp_end_[1].send_to(conn.client_port[1], packet);
    else
        conn.send(interleaved(first_channel + 2, packet));
}

void Server::stream(Connection &conn)
{
    const auto end = std::chrono::steady_clock::now() + stream_for;
    // Over UDP the packets do not pass through conn.send, so they continue after the script has
    // ended until one of these conditions stops them.
    while (!conn.torn_down && !stop && std::chrono::steady_clock::now() < end) {
        send_video(conn);
        std::this_thread::sleep_for(20ms);
    }
}

std::string location_of(const Server &to, const std::string &path)
{
    return "rtsp://127.0.0.1:" + std::to_string(to.peer.port()) + "/" + path;
}

Client::EndSession::~EndSession()
{
    // An id of 0 means there is no session to end. The zero wait only looks whether the disconnect
    // was already recorded; if not, the session is torn down and given up to five seconds, so that
    // it does not run on into the next test.
    if (id != 0 && !test->wait_event(id, KVT_EVENT_DISCONNECT, nullptr, 0ms)) {
        kvt_session_control(id, KVT_CMD_SESSION_TEARDOWN, nullptr);
        test->wait_event(id, KVT_EVENT_DISCONNECT, nullptr, 5s);
    }
}

size_t Client::count_status(unsigned id, int status)
{
    size_t count = 0;
    for (const KvtEvent &e : events_of(id))
        count += e.value == KVT_EVENT_RTSP_STATUS && e.reason == status;
    return count;
}

bool Client::wait_status(unsigned id, int status, size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts over the whole list, so count is a total since SetUp, not a number of new events.
    // count_status cannot be used here: it locks mutex_ again through events_of, and this thread
    // already holds it.
    return changed_.wait_for(lock, limit, [&] {
        size_t seen = 0;
        for (const KvtEvent &e : events_)
            seen += e.session_id == id && e.value == KVT_EVENT_RTSP_STATUS && e.reason == status;
        return seen >= count;
    });
}

void Client::collect(unsigned id, size_t plays, std::vector<std::vector<uint8_t>> &video,
                     std::string &audio)
{
    auto end = std::chrono::steady_clock::now() + 10s;
    // Waits for both totals; the containers are appended to, not cleared, so a later call can pass
    // a higher plays with the same ones. After ten seconds it returns with what has arrived.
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

std::vector<KVT_FRAME_INFO> Client::frames_within(unsigned id, std::chrono::milliseconds time,
                                                  std::vector<std::vector<uint8_t>> *data)
{
    std::vector<KVT_FRAME_INFO> infos;
    auto end = std::chrono::steady_clock::now() + time;
    // Runs for the full time even when frames arrive, so an empty result shows that none came in
    // that period. Entries of infos and data correspond by index if data was empty at the start.
    while (std::chrono::steady_clock::now() < end) {
        KVT_FRAME *frame = kvt_get_frame_from_session(id);
        if (!frame) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        const KVT_FRAME_INFO *info = kvt_get_frame_info(frame);
        infos.push_back(*info);
        if (data) {
            const uint8_t *bytes = kvt_get_frame_data(frame);
            data->emplace_back(bytes, bytes + info->frame_data_len);
        }
        kvt_frame_unref(frame);
    }
    return infos;
}

bool Client::wait_requests(Server &server, int count, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The count covers all connections since the server started, so callers pass a total.
    while (server.request_count < count) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace redirect
