// The test RTSP server as a child process: started with its options, its
// port read from its first line, stopped (SIGSTOP) to fall silent, ended
// with SIGTERM on destruction. A server that does not end cleanly (in a
// sanitizer build: one that reported anything) fails the running test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class RtspServerProcess {
public:
    explicit RtspServerProcess(const std::vector<std::string> &args);
    ~RtspServerProcess();
    RtspServerProcess(const RtspServerProcess &) = delete;
    RtspServerProcess &operator=(const RtspServerProcess &) = delete;

    int port() const { return port_; }
    void pause();   // SIGSTOP: the server keeps its sockets but answers nothing
    void resume();  // SIGCONT

private:
    pid_t pid_ = -1;
    int port_ = 0;
};
