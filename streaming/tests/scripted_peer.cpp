// Loopback listener and line-level reading for the scripted peer.
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The listening socket is ready when the ScriptedPeer constructor returns, so a client may connect
// before a script is started. run_each then accepts connections on its own thread, one at a time,
// and lends each to the script as a ScriptedConnection. The script alternates read_request and
// send; read_request gathers bytes in pending_ up to an empty line and keeps what follows for the
// next call. closed throws away unread input, so a script calls it only when it expects no further
// request.
std::string ScriptedConnection::read_request(int seconds)
{
    for (;;) {
        size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string request = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return request;
        }
        pollfd p = {fd_, POLLIN, 0};
        // The limit applies to each wait, not to the whole request: every piece that arrives
        // starts it anew.
        if (poll(&p, 1, seconds * 1000) <= 0)
            return "";
        char buf[4096];
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        if (got <= 0)
            return "";
        pending_.append(buf, (size_t)got);
        // Interleaved RTCP from the client is not a request.
        while (!pending_.empty() && pending_[0] == '$' && pending_.size() >= 4) {
            // Bytes 2 and 3 hold the payload length, high byte first: '$' 1 0 28 makes a frame of
            // 4 + 28 = 32 bytes. An incomplete frame stays until more bytes arrive.
            size_t len = 4 + ((unsigned char)pending_[2] << 8 | (unsigned char)pending_[3]);
            if (pending_.size() < len)
                break;
            pending_.erase(0, len);
        }
    }
}

void ScriptedConnection::send(const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
        // connection the client has closed into an error return; SIGPIPE would end the whole test
        // program.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

bool ScriptedConnection::closed()
{
    char byte;
    for (;;) {
        // Peeks without waiting: 0 means the client closed, EAGAIN that it is connected but idle.
        // Unread bytes hide the close behind them, so they are drained below before looking again.
        ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
        if (got < 0)
            return false;
        // Whatever the client sent is not of interest here.
        char buf[4096];
        if (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0)
            return false;
    }
}

int bind_loopback(int fd)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one, which getsockname then reads
    // back.
    bind(fd, (sockaddr *)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    return ntohs(addr.sin_port);
}

ScriptedPeer::ScriptedPeer()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    port_ = bind_loopback(listen_fd_);
    listen(listen_fd_, 4);
}

ScriptedPeer::~ScriptedPeer()
{
    // The script thread polls and accepts on listen_fd_, so it must end before the descriptor is
    // closed.
    join();
    close(listen_fd_);
}

void ScriptedPeer::run(std::function<void(ScriptedConnection &)> script)
{
    run_each([script](ScriptedConnection &c, int) { script(c); }, 1, 10);
}

void ScriptedPeer::run_each(std::function<void(ScriptedConnection &, int)> script, int max,
                            int accept_seconds)
{
    // The script is captured by value because run_each returns while the thread still runs. Call
    // join before starting another run: assigning to a joinable std::thread terminates the
    // program.
    thread_ = std::thread([this, script, max, accept_seconds] {
        for (int index = 0; index < max; index++) {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, accept_seconds * 1000) <= 0)
                return;
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                return;
            accepted_++;
            ScriptedConnection conn(fd);
            script(conn, index);
            // ScriptedConnection does not own its descriptor; the connection ends here, once the
            // script returns.
            close(fd);
        }
    });
}

void ScriptedPeer::join()
{
    if (thread_.joinable())
        thread_.join();
}
