// The RTSP connection reader and answers a hostile server can send: items
// are read one at a time with only their heads peeked ahead, a late answer
// passes once per earlier CSeq (0 never), and redirects are followed a few
// times only.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/kvt_network.h"
#include "session/kvt_rtsp.h"

// Bytes copied by recv() with MSG_PEEK in this program.
static long g_peeked;
extern "C" ssize_t recv(int fd, void *buf, size_t len, int flags)
{
    static auto real_recv = (ssize_t(*)(int, void *, size_t, int))dlsym(RTLD_NEXT, "recv");
    ssize_t got = real_recv(fd, buf, len, flags);
    if ((flags & MSG_PEEK) && got > 0)
        g_peeked += got;
    return got;
}

namespace {

std::string packet(int channel, size_t payload)
{
    std::string p = {'$', (char)channel, (char)(payload >> 8), (char)payload};
    return p + std::string(payload, (char)channel);
}

TEST(Reader, ItemsOneAtATimeWithOnlyHeadsPeeked)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int size = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::vector<unsigned char> buf(KVT_RECV_BUF_SIZE + KVT_RECV_BUF_SPARE);
    auto read_item = [&](int *got, int *kind) {
        return kvt_recv_rtsp(fds[0], buf.data(), KVT_RECV_BUF_SIZE, got, kind);
    };
    int got = -1, kind = -1;

    // 200 packets of 1400 bytes: each read peeks its 4-byte header only.
    std::string all;
    for (int i = 0; i < 200; i++)
        all += packet(i % 4, 1400);
    ASSERT_EQ(write(fds[1], all.data(), all.size()), (ssize_t)all.size());
    g_peeked = 0;
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(read_item(&got, &kind), 0);
        ASSERT_EQ(got, 1404);
        ASSERT_EQ(kind, KVT_RTSP_ITEM_PACKET);
        ASSERT_EQ(buf[1], i % 4);
    }
    EXPECT_EQ(g_peeked, 200 * 4);
    ASSERT_EQ(read_item(&got, &kind), 0);
    EXPECT_EQ(got, 0);

    // Parts of items stay queued until they are whole.
    struct Part {
        std::string bytes;
        int size, kind;  // what the read after these bytes yields
    };
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nv=0\r\n";
    const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\n";
    const Part parts[] = {
        {"$\x01", 0, 0},
        {std::string("\x00\x10", 2) + std::string(10, 'a'), 0, 0},
        {std::string(6, 'a'), 20, KVT_RTSP_ITEM_PACKET},
        {"OPTI", 0, 0},
        {request.substr(4), (int)request.size(), KVT_RTSP_ITEM_REQUEST},
        {answer.substr(0, 40), 0, 0},
        {answer.substr(40), (int)answer.size(), KVT_RTSP_ITEM_RESPONSE},
        {std::string(70000, 'R').replace(0, 5, "RTSP/"), -1, 0},  // a head that can never fit
    };
    for (const Part &p : parts) {
        SCOPED_TRACE(p.bytes.substr(0, 8));
        ASSERT_EQ(write(fds[1], p.bytes.data(), p.bytes.size()), (ssize_t)p.bytes.size());
        int result = read_item(&got, &kind);
        if (p.size < 0) {
            EXPECT_EQ(result, -1);
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(got, p.size);
        if (p.size > 0) {
            EXPECT_EQ(kind, p.kind);
        }
    }
    close(fds[0]);
    close(fds[1]);

    // Bytes that start no item end the connection.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ASSERT_EQ(write(fds[1], "abcd", 4), 4);
    EXPECT_EQ(read_item(&got, &kind), -1);
    close(fds[0]);
    close(fds[1]);
}

class HostileAnswers : public ::testing::Test {
protected:
    int apply(int step, std::string text)
    {
        sess.rtsp_step = step;
        return kvt_rtsp_process_msg(&sess, &text[0], (int)text.size());
    }
    KVT_SESSION_ITEM sess = {};
};

TEST_F(HostileAnswers, LateAnswersPassOncePerEarlierCSeqAndZeroNever)
{
    struct Case {
        int cseq;
        int result;
    };
    // Waiting for the answer to request 9.
    const Case cases[] = {{4, 0}, {4, -1}};
    sess.cseq = 9;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cseq);
        sess.status = KVT_SESS_STATUS_RECVING_STREAM | KVT_SESS_STATUS_RES;
        EXPECT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_PAUSE,
                        "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(c.cseq) + "\r\n\r\n"),
                  c.result);
        if (c.result == 0) {
            EXPECT_TRUE(sess.status & KVT_SESS_STATUS_RES);  // still waiting
            EXPECT_EQ(sess.rtsp_step, KVT_SESS_RTSP_STEP_RECV_PAUSE);
        } else {
            EXPECT_EQ(sess.event_fail_index, KVT_EVENT_DISCONNECT_RTSP_MSG);
        }
    }
    for (int earlier : {0, 3}) {
        SCOPED_TRACE(earlier);
        sess.event_fail_index = 0;
        EXPECT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_PAUSE,
                        "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(earlier) + "\r\n\r\n"),
                  -1);  // 0, or older than one already passed
        EXPECT_EQ(sess.event_fail_index, KVT_EVENT_DISCONNECT_RTSP_MSG);
    }
    EXPECT_EQ(apply(KVT_SESS_RTSP_STEP_RECV_PAUSE, "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n"), 0);
    EXPECT_EQ(sess.rtsp_step, KVT_SESS_RTSP_STEP_SEND_NONE);
}

TEST_F(HostileAnswers, RedirectsAreFollowedFiveTimes)
{
    for (int i = 1; i <= 6; i++) {
        SCOPED_TRACE(i);
        sess.cseq = i;
        sess.event_fail_index = 0;
        int result = apply(KVT_SESS_RTSP_STEP_RECV_DESCRIBE,
                           "RTSP/1.0 302 Found\r\nCSeq: " + std::to_string(i) +
                               "\r\nLocation: rtsp://10.0.0.9/live\r\n\r\n");
        EXPECT_EQ(result, i <= 5 ? 0 : -1);
        EXPECT_EQ(sess.event_fail_index, i <= 5 ? 0 : KVT_EVENT_DISCONNECT_RTSP_MSG);
    }
}

} // namespace
