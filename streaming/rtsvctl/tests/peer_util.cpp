// Helpers of the end-to-end test and the load program.
#include "peer_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Lets a test talk RTSP over a bare socket and prepares a port and stream data for it. Both
// exchange() and next_packet() consume pending_, which fill() extends from the socket, so bytes
// left over by one call are the input of the next. exchange() discards media that arrives ahead of
// its answer, while packets behind the answer stay for next_packet().
int free_loopback_port()
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one, which getsockname reads back.
    bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length);
    close(sock);
    return ntohs(address.sin_port);
}

// Bytes ahead of the first delimiter are dropped, and a stream without delimiters gives an empty
// list.
std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t> &stream, bool h265)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < stream.size(); i++) {
        if (stream[i] || stream[i + 1] || stream[i + 2] != 1)
            continue;
        int type = h265 ? (stream[i + 3] >> 1) & 0x3F : stream[i + 3] & 0x1F;
        // Takes in the extra zero of a 4-byte start code: 00 00 00 01 at offset 10 matches at 11
        // but starts the unit at 10.
        if (type == (h265 ? 35 : 9))
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t n = 0; n < starts.size(); n++) {
        size_t end = n + 1 < starts.size() ? starts[n + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<long>(starts[n]),
                           stream.begin() + static_cast<long>(end));
    }
    return units;
}

RtspConnection::RtspConnection(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RtspConnection::~RtspConnection()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string RtspConnection::exchange(const std::string &request)
{
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; a partial send
    // counts as failure.
    if (fd_ < 0 || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size())
        return "";
    for (;;) {
        while (pending_.size() >= 4 && pending_[0] == '$') {
            // The length is big-endian after '$' and the channel: bytes 01 02 mean 258, so 262
            // with the prefix.
            size_t len = 4 + ((unsigned char)pending_[2] << 8 | (unsigned char)pending_[3]);
            if (pending_.size() < len)
                break;
            pending_.erase(0, len);
        }
        size_t head = pending_.find("\r\n\r\n");
        // On an empty buffer pending_[0] is the terminating null, and the search fails, so the
        // loop reads on.
        if (pending_[0] != '$' && head != std::string::npos) {
            size_t body = 0;
            size_t at = pending_.find("Content-Length:");
            if (at != std::string::npos && at < head)
                body = std::stoul(pending_.substr(at + 15));
            if (pending_.size() >= head + 4 + body) {
                std::string answer = pending_.substr(0, head + 4 + body);
                pending_.erase(0, head + 4 + body);
                return answer;
            }
        }
        if (!fill(5000))
            return "";
    }
}

bool RtspConnection::fill(int timeout_ms)
{
    pollfd p = {fd_, POLLIN, 0};
    char buf[4096];
    ssize_t got = fd_ >= 0 && poll(&p, 1, timeout_ms) > 0 ? recv(fd_, buf, sizeof buf, 0) : -1;
    if (got <= 0)
        return false;
    pending_.append(buf, static_cast<size_t>(got));
    return true;
}

// The outputs are set only on true. Each fill() gets the full timeout_ms, so data trickling in can
// stretch the total wait.
bool RtspConnection::next_packet(int *channel, std::vector<uint8_t> *packet, int timeout_ms)
{
    for (;;) {
        if (pending_.size() >= 4 && pending_[0] == '$') {
            size_t len = (unsigned char)pending_[2] << 8 | (unsigned char)pending_[3];
            if (pending_.size() >= 4 + len) {
                *channel = (unsigned char)pending_[1];
                packet->assign(pending_.begin() + 4, pending_.begin() + 4 + static_cast<long>(len));
                pending_.erase(0, 4 + len);
                return true;
            }
        } else if (!pending_.empty() && pending_[0] != '$') {
            // A message from the server between packets: skipped.
            size_t head = pending_.find("\r\n\r\n");
            if (head != std::string::npos) {
                pending_.erase(0, head + 4);
                continue;
            }
        }
        if (!fill(timeout_ms))
            return false;
    }
}
