// Event sockets: a datagram sent reaches a forked receiver bound over a stale
// socket file; bad arguments and files that are not sockets are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bl_event.h"
#include "bl_thread_info.h"
#include "testsupport/testsupport.h"

using testsupport::TempDir;

namespace {

// Leaves a socket file behind, as a crashed receiver would.
void make_stale_socket(const std::string &path)
{
    // Binding creates the socket file and closing the descriptor does not unlink it, so the name
    // stays behind with nobody listening.
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    // A failed assertion here leaves this helper but not the test that called it; the lstat check
    // in the caller then stops the test if no file was made.
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    close(sock);
}

class EventSocket : public ::testing::Test {
protected:
    void SetUp() override { bl_dbg_thr_init(nullptr); }
    TempDir dir_;
};

TEST_F(EventSocket, ForkedPeerReceivesOverAStaleSocketFile)
{
    std::string path = dir_.file("event.sock");
    make_stale_socket(path);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    // With nobody bound, a send to the stale file fails.
    EXPECT_LT(bl_event_send(path.c_str(), "x", 1), 0);

    // sizeof counts the zero inside the text and the closing one, 27 bytes in all. A sender or
    // receiver that treated the data as a C string would stop after 13.
    const char message[] = "face event \x01\x02\x00 with a zero";
    // The pipe orders the two processes: the child writes one byte once its open has returned, and
    // the parent sends nothing before reading it. Without that, the send could run before the
    // child is bound and fail.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    pid_t child = fork();
    // The child reports through its exit code and leaves with _exit, so it never runs on into the
    // parent's assertions: 0 means the bytes matched, 1 that they differed, 2 that the socket did
    // not open or the pipe write failed.
    if (child == 0) {
        close(ready[0]);
        int sock = bl_event_open_unix_sock(path.c_str());
        char ok = sock >= 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1 || sock < 0)
            _exit(2);
        char buf[256];
        // One recv takes one whole datagram, and the buffer is larger than the 27 bytes, so a
        // longer message would show up as a wrong length.
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        close(sock);
        _exit(n == static_cast<ssize_t>(sizeof message) && memcmp(buf, message, sizeof message) == 0 ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking forever.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(bl_event_send(path.c_str(), message, sizeof message), 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the peer got the datagram unchanged";
}

TEST_F(EventSocket, SameProcessSendAndReceive)
{
    std::string path = dir_.file("local.sock");
    int sock = bl_event_open_unix_sock(path.c_str());
    ASSERT_GE(sock, 0);
    // One thread can play both roles because the kernel queues datagrams on the bound socket until
    // they are received.
    EXPECT_EQ(bl_event_send(path.c_str(), "", 0), 0) << "an empty datagram is an event too";
    EXPECT_EQ(bl_event_send(path.c_str(), "abc", 3), 0);
    char buf[8];
    // For a datagram socket 0 is the length of an empty message, not the end of a stream. The next
    // recv then returns 3, so the two sends stay separate and in order.
    EXPECT_EQ(recv(sock, buf, sizeof buf, 0), 0);
    EXPECT_EQ(recv(sock, buf, sizeof buf, 0), 3);
    close(sock);
}

TEST_F(EventSocket, RefusesBadArguments)
{
    std::string path = dir_.file("bad.sock");
    testsupport::StdoutCapture capture;
    EXPECT_EQ(bl_event_send(path.c_str(), nullptr, 4), BL_EVENT_ERR_PARAM);
    EXPECT_LT(bl_event_send(path.c_str(), "x", -1), 0);
    EXPECT_LT(bl_event_send(nullptr, "x", 1), 0);
    // The prefix adds five characters to BL_EVENT_PATH_MAX, so the path is over the limit whatever
    // that constant is.
    std::string too_long = "/tmp/" + std::string(BL_EVENT_PATH_MAX, 'p');
    EXPECT_LT(bl_event_send(too_long.c_str(), "x", 1), 0);
    EXPECT_LT(bl_event_open_unix_sock(too_long.c_str()), 0);
    EXPECT_LT(bl_event_open_unix_sock(nullptr), 0);
    std::string out = capture.stop();
    EXPECT_NE(out.find("param send_data is null!\n"), std::string::npos) << out;
}

TEST_F(EventSocket, KeepsAFileThatIsNotASocket)
{
    std::string path = dir_.file("data.bin");
    testsupport::write_file(path, "precious");
    EXPECT_LT(bl_event_open_unix_sock(path.c_str()), 0);
    // Reading the content back matters as much as the error: clearing the way for a bind must
    // remove sockets only.
    EXPECT_EQ(testsupport::read_file(path), "precious");
}

TEST_F(EventSocket, GivesUpAfterBoundedBindAttempts)
{
    // The folder never appears: every attempt fails, one second apart.
    std::string path = dir_.file("missing/event.sock");
    testsupport::StdoutCapture capture;
    EXPECT_LT(bl_event_open_unix_sock(path.c_str()), 0);
    std::string out = capture.stop();
    // The fifth failure is the first one logged, and the line after it looks for the one at the
    // last attempt, which shows that the loop ran to its limit.
    EXPECT_NE(out.find("bind error = No such file or directory, cnt = 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cnt = " + std::to_string(BL_EVENT_BIND_ATTEMPTS) + "\n"), std::string::npos) << out;
    // The newline belongs to the search text; without it a count such as 40 would match too.
    EXPECT_EQ(out.find("cnt = 4\n"), std::string::npos) << "the first four failures are not logged";
    EXPECT_EQ(out.find("bind success"), std::string::npos);
}

} // namespace
