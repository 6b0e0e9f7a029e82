// Fuzz target: a frame buffer driven by a script of saves and reads. The
// first byte chooses whether stream 0 keeps frame lists, so the frame-list
// reads and time-stamp queries also meet a stream 0 without them; every
// later group of four bytes is one operation.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bl_debug.h"
#include "ml_avbuf_api_ex.h"

namespace {

void save(uint8_t type, uint8_t pts, uint8_t len, uint32_t seq)
{
    std::vector<uint8_t> data(static_cast<size_t>(len) * 8 + 1, static_cast<uint8_t>(seq));
    avfrmin_header hdr{};
    hdr.chn = 0;
    hdr.seq = seq;
    hdr.type = type % 5;
    hdr.pts = pts;
    hdr.len = static_cast<uint32_t>(data.size());
    hdr.data = data.data();
    ml_avbuf_save_frmdata(&hdr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        bl_dbg_level_set(BL_MOD_AVBUF, 0);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    chn_param p{4096, 8, 4, 2, 2048};
    stream_param stream{data[0] & 1, 1, &p};
    if (ml_avbuf_init_circlemem_ex(&stream, 1) != 0)
        return 0;
    static uint8_t copy[4096];
    uint32_t seq = 0;
    for (size_t at = 1; at + 4 <= size && at < 4 * 256; at += 4) {
        uint8_t op = data[at], a = data[at + 1], b = data[at + 2], c = data[at + 3];
        int reader = a % 3; // 2 is out of range
        frm_msg m{};
        m.pts = b;
        switch (op % 8) {
        case 0:
            save(a, b, c, ++seq);
            break;
        case 1:
            if (ml_avbuf_get_frminfo(0, 0, reader, &m) > 0)
                ml_avbuf_get_frminfo_check(&m);
            break;
        case 2:
            ml_avbuf_get_frmdata(0, 0, reader, b, copy, c * 16);
            break;
        case 3:
            if (ml_avbuf_get_frminfo_ex(0, 0, reader, c % 6, &m) == 0 && m.addr == nullptr)
                __builtin_trap();
            break;
        case 4:
            ml_avbuf_get_oldfrm_pts(0, c % 2, reader);
            break;
        case 5:
            ml_avbuf_get_newfrm_pts(0, 0, reader);
            break;
        case 6:
            ml_avbuf_get_special_iframe_pts(0, 0, reader, b);
            break;
        default:
            ml_avbuf_clear_buf(0, 0);
            break;
        }
    }
    ml_avbuf_deinit_circlemem_ex();
    return 0;
}
