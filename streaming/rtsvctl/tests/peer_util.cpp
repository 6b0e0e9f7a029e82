// Helpers of the end-to-end test and the load program.
#include "peer_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int free_loopback_port()
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length);
    close(sock);
    return ntohs(address.sin_port);
}

std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t> &stream, bool h265)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < stream.size(); i++) {
        if (stream[i] || stream[i + 1] || stream[i + 2] != 1)
            continue;
        int type = h265 ? (stream[i + 3] >> 1) & 0x3F : stream[i + 3] & 0x1F;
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
