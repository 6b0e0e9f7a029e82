// Helpers of the libpushaudio tests: a GLib main loop for the bus watches,
// a wait until it has dispatched what the buses hold, and a camera port
// that refuses connections.
#pragma once

#include <gst/gst.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "testsupport/latch.h"

// A GLib main loop on the default context for the bus watches.
class MainLoop {
public:
    MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
    ~MainLoop()
    {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }

private:
    GMainLoop *loop_;
    std::thread thread_;
};

// Returns once the main loop has dispatched every bus message posted
// before the call: an idle source of low priority runs only when no
// message is pending. The latch is handed over through an atomic, which
// ThreadSanitizer sees (GLib's locks it does not).
inline std::atomic<testsupport::Latch *> g_drained_latch{nullptr};
inline void drain_main_loop()
{
    testsupport::Latch drained;
    g_drained_latch.store(&drained, std::memory_order_release);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) -> gboolean {
            g_drained_latch.exchange(nullptr, std::memory_order_acq_rel)->open();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    drained.wait();
}

// A loopback TCP port bound but not listening: connecting is refused at once,
// and no other program can take the port meanwhile.
class RefusedPort {
public:
    RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, (sockaddr *)&addr, sizeof addr) == 0 && getsockname(fd_, (sockaddr *)&addr, &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~RefusedPort() { close(fd_); }
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/none"; }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};
