// Runs kvt_test_rtsp_server (path from KVT_TEST_RTSP_SERVER) in a child.
#include "rtsp_server_process.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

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

RtspServerProcess::~RtspServerProcess()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

void RtspServerProcess::pause()
{
    kill(pid_, SIGSTOP);
}

void RtspServerProcess::resume()
{
    kill(pid_, SIGCONT);
}
