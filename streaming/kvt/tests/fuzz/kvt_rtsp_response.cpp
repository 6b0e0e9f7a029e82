// Fuzz target of the answer and SDP parser. Input: one byte choosing the
// awaited step and the transport, then the answer text.
#include <unistd.h>

#include "net/kvt_network.h"
#include "session/kvt_rtsp.h"
#include "rtsp_fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const int steps[] = {201, 202, 203, 204, 205, 206, 207, 100};
    int step = steps[data[0] & 7];
    // TCP or UDP to loopback only: no multicast joins from a fuzzer.
    int transport = (data[0] & 8) ? KVT_IN_TYPE_UDP : KVT_IN_TYPE_TCP;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    KVT_SESSION_ITEM *sess = fuzz_session_new(transport);
    sess->rtsp_step = step;
    sess->setup_track_type = 1 + (data[0] >> 4) % 3;
    sess->status = KVT_SESS_STATUS_TRY_PLAY | KVT_SESS_STATUS_RES;
    std::vector<char> msg(text.begin(), text.end());
    msg.push_back(0);
    kvt_rtsp_process_msg(sess, msg.data(), (int)text.size());
    fuzz_session_free(sess);

    sess = fuzz_session_new(transport);
    kvt_rtsp_describe_sdp_parse(sess, text.c_str());
    fuzz_session_free(sess);
    kvt_net_finalize();
    return 0;
}
