// Fuzz target of the LAN admin datagram parser: any datagram is classified;
// set requests are staged into a reply and a frame whose checksums must verify.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "yq_admintool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t xid[4] = {0x5c, 0x0a, 0x00, 0x11};
    admin_request req;
    admin_request_kind kind = admin_parse_request(data, size, xid, &req);
    if (size != ADMIN_PACKET_LEN && kind != ADMIN_REQ_LENGTH)
        abort();
    if (kind == ADMIN_REQ_SET || kind == ADMIN_REQ_DISCOVER) {
        admin_config config{};
        config.ip = req.ip;
        config.netmask = req.netmask;
        config.vsource_count = req.version;
        memcpy(config.model, data + AP_MODEL, ADMIN_MODEL_LEN);
        uint8_t reply[ADMIN_PACKET_LEN], frame[ADMIN_FRAME_LEN];
        admin_build_reply(reply, &config, xid, data + AP_CMAC, data[AP_AUTH]);
        admin_build_frame(frame, reply);
        if (in_cksum(frame + 14, 20) != 0)
            abort();
    }
    return 0;
}
