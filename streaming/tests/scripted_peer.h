// A scripted RTSP server on loopback: accepts one connection and runs a
// test's script on it (read a request, send bytes) in its own thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

class ScriptedConnection {
public:
    explicit ScriptedConnection(int fd) : fd_(fd) {}
    // The next request, through its empty line; "" when the client closed
    // the connection or nothing came within seconds.
    std::string read_request(int seconds = 10);
    void send(const std::string &bytes);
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
    void join();

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};
