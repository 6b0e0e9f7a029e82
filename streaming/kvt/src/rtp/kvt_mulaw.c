/* G.711 mu-law depacketiser: each RTP packet of payload type 0 is one audio
 * frame of its raw payload. Senders mark only the first packet of a
 * talkspurt, so the marker bit is not needed to form a frame, and after a
 * loss the next packet is delivered at once. */
#include <string.h>

#include "rtp/kvt_depay.h"
#include "kvt_frame.h"
#include "frames/kvt_frame_queue.h"
#include "kvt_util.h"
#include "support/kvt_tsan.h"

#define PCMU_PAYLOAD_TYPE 0

/* Time of the frame: the wall clock for the first one, then the previous
 * frame's time advanced by the 8000 Hz RTP clock. */
static int64_t audio_frame_time(KVT_TRACK_ITEM *track, uint32_t rtp_ts)
{
    int64_t time;
    if (track->frame_timestamp == 0) {
        time = kvt_get_timestamp();
    } else {
        int32_t step = (int32_t)(rtp_ts - (uint32_t)track->rtp_pre_timestamp);
        time = track->frame_timestamp + kvt_rtp_ticks_to_ms(step, KVT_AUDIO_CLOCK_HZ);
    }
    track->rtp_pre_timestamp = (int)rtp_ts;
    track->rtp_timestamp = (int)rtp_ts;
    track->frame_timestamp = time;
    return time;
}

int kvt_mulaw_create_frame(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                           unsigned char *p_data, int p_data_len, unsigned char p_ve2,
                           uint32_t p_rtp_t)
{
    if ((p_ve2 & 0x7F) != PCMU_PAYLOAD_TYPE)
        return -1;
    if (p_data_len <= 0)
        return 0;

    KVT_FRAME_INFO info;
    memset(&info, 0, sizeof info);
    info.session_id = p_session_data->session_id;
    info.track_type = KVT_TRACK_TYPE_AUDIO;
    info.codec_type = KVT_AUDIO_CODEC_G711;
    info.frame_data_len = p_data_len;
    info.timestamp = audio_frame_time(p_track_item, p_rtp_t);
    unsigned char *data = kvt_memdup(p_data, (size_t)p_data_len);

    kvt_session_push_frame(p_session_data, kvt_frame_create(info, data), 1);
    p_track_item->frame_len = 0;
    return 0;
}

int kvt_mulaw_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                          unsigned char *p_payload, int p_payload_len)
{
    KVT_RTP_PACKET pkt;
    if (kvt_rtp_parse(p_payload, p_payload_len, 0, &pkt) != 0)
        return 0;
    /* Every packet stands alone: a loss is logged and the stream goes on. */
    kvt_rtp_seq_gap(p_session_data, p_track_item, &pkt);
    p_track_item->rtp_seq = pkt.seq;
    kvt_mulaw_create_frame(p_session_data, p_track_item, (unsigned char *)pkt.payload,
                           pkt.payload_len, pkt.ve2, pkt.timestamp);
    return 0;
}
