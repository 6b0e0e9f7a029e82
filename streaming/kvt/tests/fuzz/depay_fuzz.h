// Shared body of the depacketiser fuzz targets. Input: one flag byte
// (bit 0: SEED-128 keyed, bit 1: a sender report is known), then packets,
// each a 16-bit big-endian length and that many bytes (RFC 4571 framing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/kvt_depay.h"
#include "kvt_frame.h"
#include "session/kvt_track.h"
#include "kvt_util.h"

inline volatile unsigned char fuzz_depay_sink;

using DepayFn = int (*)(KVT_SESSION_ITEM *, KVT_TRACK_ITEM *, unsigned char *, int);

inline int fuzz_depay(const uint8_t *data, size_t size, DepayFn process, int track_type,
                      int codec_type, int payload_type)
{
    if (size < 1)
        return 0;
    KVT_SESSION_ITEM sess = {};
    sess.session_id = 1;
    sess.frame_queue = g_async_queue_new();
    if (data[0] & 1) {
        sess.is_seed_128 = 1;
        kvt_util_create_roundkey("admin", "secret", "001122334455", sess.seed128_round_key);
    }
    KVT_TRACK_ITEM *track = kvt_track_item_new(track_type, codec_type);
    track->payload_type = payload_type;
    if (data[0] & 2) {
        track->rtcp_ts = 1700000000000;
        track->rtp_time = 0x80000000u;
    }
    size_t pos = 1;
    std::vector<unsigned char> packet;
    while (pos + 2 <= size) {
        size_t len = (size_t)data[pos] << 8 | data[pos + 1];
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        // An exact-size copy, so that reading past the packet is caught.
        packet.assign(data + pos, data + pos + len);
        process(&sess, track, packet.data(), (int)packet.size());
        pos += len;
        while (void *frame = g_async_queue_try_pop(sess.frame_queue)) {
            const KVT_FRAME_INFO *info = kvt_get_frame_info(frame);
            const unsigned char *bytes = kvt_get_frame_data(frame);
            // Touch the frame's ends so that a wrong length shows.
            if (bytes && info->frame_data_len > 0)
                fuzz_depay_sink = bytes[0] ^ bytes[info->frame_data_len - 1];
            kvt_frame_unref(frame);
        }
    }
    kvt_track_item_free(track);
    g_async_queue_unref(sess.frame_queue);
    return 0;
}
