// Fuzz target of the RTSP connection reader and the interleaved dispatch:
// the input is what the server sent; every item read is applied to a
// session (answers) or its tracks (interleaved packets).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session/kvt_rtsp.h"
#include "rtsp_fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    int buffer = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    if (size > 0 && write(fds[1], data, size) < 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    KVT_SESSION_ITEM *sess = fuzz_session_new(KVT_IN_TYPE_TCP);
    sess->v_track->codec_type = KVT_VIDEO_CODEC_H264;
    sess->v_track->payload_type = 96;
    sess->v_track->frame_num = 0;
    sess->v_track->rtcp_num = 1;
    sess->a_track->frame_num = 2;
    sess->a_track->rtcp_num = 3;
    sess->m_track->frame_num = 4;
    sess->m_track->rtcp_num = 5;
    sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_NONE;
    std::vector<unsigned char> buf(KVT_RECV_BUF_SIZE + KVT_RECV_BUF_SPARE);
    for (int items = 0; items < 10000; items++) {
        int got = 0, kind = 0;
        if (kvt_recv_rtsp(fds[0], buf.data(), KVT_RECV_BUF_SIZE, &got, &kind) != 0 || got == 0)
            break;
        if (kind == KVT_RTSP_ITEM_PACKET)
            kvt_rtsp_process_frame(sess, buf.data(), got);
        else if (kind == KVT_RTSP_ITEM_RESPONSE)
            kvt_rtsp_process_msg(sess, reinterpret_cast<char *>(buf.data()), got);
    }
    fuzz_session_free(sess);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
