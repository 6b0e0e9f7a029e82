// Helpers of the end-to-end test and the load program: a free loopback port
// for the server, a stream cut into access units at its delimiters, and a
// plain RTSP connection for hand-written requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();
// The access units of an Annex B stream, each starting at its access-unit
// delimiter (H.264 type 9, H.265 type 35), start code included.
std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t> &stream, bool h265);

// A TCP connection to 127.0.0.1:port carrying hand-written RTSP requests.
class RtspConnection {
public:
    explicit RtspConnection(int port);
    ~RtspConnection();
    RtspConnection(const RtspConnection &) = delete;
    RtspConnection &operator=(const RtspConnection &) = delete;
    // Sends the request and returns the answer (head and body); "" when the
    // server closed the connection or said nothing within 5 s. Interleaved
    // packets before the answer are skipped.
    std::string exchange(const std::string &request);
    // Next interleaved packet after the answers: its channel and bytes;
    // false when none came within timeout_ms or the connection closed.
    bool next_packet(int *channel, std::vector<uint8_t> *packet, int timeout_ms);

private:
    // Reads more bytes into pending_; false on a closed connection or
    // nothing within timeout_ms.
    bool fill(int timeout_ms);
    int fd_ = -1;
    std::string pending_;
};
