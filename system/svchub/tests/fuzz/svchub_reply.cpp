// Fuzz target: JSON-RPC replies read by libsvchub from the other end of a
// ZeroMQ socket pair. The input is the reply; NUL bytes split it into the
// frames of one message (at most four), the rest being discarded by the reader.
#include <zmq.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "yq_json_rcp.h"

namespace {

struct Pair {
    void *context = zmq_ctx_new();
    void *service = zmq_socket(context, ZMQ_PAIR);
    void *client = zmq_socket(context, ZMQ_PAIR);
    Pair()
    {
        int timeout = 1000;
        zmq_setsockopt(client, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        if (zmq_bind(service, "inproc://svchub_reply") != 0 ||
            zmq_connect(client, "inproc://svchub_reply") != 0)
            abort();
    }
};

Pair &pair()
{
    static Pair *p = new Pair;  // lives as long as the process
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<std::vector<uint8_t>> frames(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && frames.size() < 4)
            frames.emplace_back();
        else
            frames.back().push_back(data[i]);
    }
    Pair &p = pair();
    for (size_t k = 0; k < frames.size(); ++k) {
        int flags = k + 1 < frames.size() ? ZMQ_SNDMORE : 0;
        if (zmq_send(p.service, frames[k].data(), frames[k].size(), flags) < 0)
            abort();
    }
    json_object *result = yq_json_rpc_recv(p.client);
    if (result && !json_object_to_json_string(result))
        __builtin_trap();
    json_object_put(result);
    // The whole message was taken: nothing is left for the next request.
    zmq_msg_t left;
    zmq_msg_init(&left);
    if (zmq_msg_recv(&left, p.client, ZMQ_DONTWAIT) >= 0)
        __builtin_trap();
    zmq_msg_close(&left);
    return 0;
}
