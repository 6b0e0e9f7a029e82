// Runs kvt_test_rtsp_server (path from KVT_TEST_RTSP_SERVER) in a child.
#include "rtsp_server_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

RtspServerProcess::RtspServerProcess(const std::vector<std::string> &args)
{
    int out[2];
    if (pipe(out) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        // Nothing else of the test goes along: a connection the test
        // closes must really close.
        close_range(3, ~0u, 0);
        std::vector<char *> argv;
        // Inside the multicast test's namespaces the server runs in the
        // peer namespace whose holder process this names.
        const char *peer_ns = getenv("KVT_TEST_SERVER_NETNS");
        static std::string target;
        if (peer_ns && *peer_ns) {
            target = peer_ns;
            argv.push_back(const_cast<char *>("nsenter"));
            argv.push_back(const_cast<char *>("-t"));
            argv.push_back(const_cast<char *>(target.c_str()));
            argv.push_back(const_cast<char *>("-n"));
        }
        argv.push_back(const_cast<char *>(KVT_TEST_RTSP_SERVER));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[64] = "";
    if (f && fgets(line, sizeof line, f))
        sscanf(line, "PORT %d", &port_);
    if (f)
        fclose(f);
}

namespace {

// How long the server may take to end after SIGTERM: a guard against a hang,
// wide enough for the leak check an address build runs at the end (a few
// seconds of symbolising on a loaded machine).
constexpr int kEndMs = 60000;

// Waits for the child to end within ms; false if it is still running.
bool wait_for_end(pid_t pid, int ms, int *status)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd ended = {fd, POLLIN, 0};
        int ready;
        do
            ready = poll(&ended, 1, ms);
        while (ready < 0 && errno == EINTR);
        close(fd);
        if (ready == 0)
            return false;
    }
    return waitpid(pid, status, 0) == pid;
}

}  // namespace

RtspServerProcess::~RtspServerProcess()
{
    if (pid_ <= 0)
        return;
    // A paused server is woken first. A SIGCONT after the SIGTERM could
    // arrive during the leak check an address build runs at the end, and
    // would discard the stop signal with which that check suspends each
    // thread: the check would then wait for the thread for ever.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_for_end(pid_, kEndMs, &status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ADD_FAILURE() << "the test RTSP server did not end within " << kEndMs << " ms of SIGTERM";
        return;
    }
    // A sanitizer's report (above, on standard error) sets the status.
    if (WIFSIGNALED(status))
        ADD_FAILURE() << "the test RTSP server ended by signal " << WTERMSIG(status);
    else if (WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "the test RTSP server exited with status " << WEXITSTATUS(status);
}

void RtspServerProcess::pause()
{
    kill(pid_, SIGSTOP);
}

void RtspServerProcess::resume()
{
    kill(pid_, SIGCONT);
}
