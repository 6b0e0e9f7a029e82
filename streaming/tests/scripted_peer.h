// A scripted RTSP server on loopback: accepts connections and runs a
// test's script on each (read a request, send bytes) in its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// Binds the socket to loopback on a port of its own; returns the port.
int bind_loopback(int fd);

class ScriptedConnection {
public:
    explicit ScriptedConnection(int fd) : fd_(fd) {}
    // The next request, through its empty line; "" when the client closed
    // the connection or nothing came within seconds.
    std::string read_request(int seconds = 10);
    void send(const std::string &bytes);
    // True once the client has closed the connection.
    bool closed();
    int fd() const { return fd_; }

private:
    int fd_;
    std::string pending_;
};

class ScriptedPeer {
public:
    ScriptedPeer();
    ~ScriptedPeer();
    int port() const { return port_; }
    // Runs script on the first accepted connection.
    void run(std::function<void(ScriptedConnection &)> script);
    // Runs script on each of up to max connections, one after the other
    // (index from 0); stops when none comes within accept_seconds.
    void run_each(std::function<void(ScriptedConnection &, int index)> script, int max,
                  int accept_seconds = 5);
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    void join();

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};
