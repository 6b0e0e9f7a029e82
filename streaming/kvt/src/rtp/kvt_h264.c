/* H.264 depacketiser (RFC 6184 single NAL units, STAP-A and FU-A): one
 * Annex B access unit per marker packet, the in-band parameter sets kept
 * and put in front of key frames that arrive without them. */
#include <string.h>

#include "rtp/kvt_depay.h"
#include "kvt_seed128.h"
#include "kvt_sps.h"
#include "kvt_util.h"

enum { NAL_NON_IDR = 1, NAL_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9,
       NAL_STAP_A = 24, NAL_FU_A = 28, NAL_NONE = -1,
       NAL_DROPPED = -2 /* the access unit was emptied: the packet ends here */ };


static int is_single_unit(int type)
{
    return type == NAL_NON_IDR || (type >= NAL_IDR && type <= NAL_AUD);
}

static void mark_unit(KVT_TRACK_ITEM *track, int type)
{
    switch (type) {
    case NAL_NON_IDR: track->frame_slices |= KVT_H264_SLICE_NON_IDR; break;
    case NAL_IDR: track->frame_slices |= KVT_H264_SLICE_IDR; break;
    case NAL_SEI: track->frame_slices |= KVT_H264_SLICE_SEI; break;
    case NAL_SPS:
        track->frame_slices |= KVT_H264_SLICE_SPS;
        track->is_h264_sps_recv = 1;
        break;
    case NAL_PPS:
        track->frame_slices |= KVT_H264_SLICE_PPS;
        track->is_h264_pps_recv = 1;
        break;
    case NAL_AUD: track->frame_slices |= KVT_H264_SLICE_AUD; break;
    default: break;
    }
}

static void parse_size(KVT_TRACK_ITEM *track, const unsigned char *sps_body, int len)
{
    int width, height;
    if (h264_get_resolution(sps_body, len, &width, &height) == 0) {
        track->width = width;
        track->height = height;
    }
}

/* Keeps an SPS or PPS unit (len bytes from its header) unless it is too
 * long; -1 after emptying the access unit when it is. An SPS that differs
 * from the stored one is parsed for the picture size. */
static int store_param_set(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, int type,
                           const unsigned char *nal, int len)
{
    char *store = type == NAL_SPS ? track->h264_sps : track->h264_pps;
    int *store_len = type == NAL_SPS ? &track->h264_sps_len : &track->h264_pps_len;
    if (len + 4 > KVT_H264_PARAM_SET_MAX) {
        if (type == NAL_SPS)
            kvt_debug_print("[%s][%d] kvt_id[%u] RTP SPS Slice is strange. Drop packets until idr frame.\n",
                            __func__, __LINE__, sess->session_id);
        else
            kvt_debug_print("[%s][%d] kvt_id[%u] RTP PPS Slice is strange. Drop packets until idr frame.\n",
                            __func__, __LINE__, sess->session_id);
        kvt_frame_buf_discard(track);
        return -1;
    }
    if (*store_len == len + 4 && memcmp(store + 4, nal, (size_t)len) == 0)
        return 0;
    memset(store, 0, KVT_H264_PARAM_SET_MAX);
    static const char start_code[4] = {0, 0, 0, 1};
    memcpy(store, start_code, 4);
    memcpy(store + 4, nal, (size_t)len);
    *store_len = len + 4;
    if (type == NAL_SPS)
        parse_size(track, (const unsigned char *)store + 5, len - 1);
    return 0;
}

/* Bytes this packet adds to the access unit. */
static int appended_bytes(const unsigned char *data, int len, int type)
{
    if (is_single_unit(type))
        return len + 4;
    if (type == NAL_STAP_A)
        return kvt_aggregation_bytes(data, len, 1);
    if (type == NAL_FU_A && len >= 2)
        return len - 2 + ((data[1] & KVT_FU_START) ? 5 : 0);
    return 0;
}

static int add_single(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, const unsigned char *data,
                      int len, int type)
{
    unsigned char *nal = kvt_frame_buf_append_unit(track, data, len);
    if (sess->is_seed_128)
        kvt_seed128_decrypt_h264_nal(sess->seed128_round_key, nal, len);
    if ((type == NAL_SPS || type == NAL_PPS) && store_param_set(sess, track, type, nal, len) != 0)
        return NAL_DROPPED;
    return type;
}

/* NAL_NONE (the units mark themselves), or NAL_DROPPED when a parameter
 * set inside was too long. */
static int add_stap_a(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, const unsigned char *data,
                      int len)
{
    int pos = 1, start, size;
    while ((start = kvt_aggregation_next(data, len, &pos, &size)) > 0) {
        const unsigned char *nal = data + start;
        int type = nal[0] & 0x1F;
        if (type == NAL_SPS || type == NAL_PPS) {
            if (store_param_set(sess, track, type, nal, size) != 0)
                return NAL_DROPPED;
            mark_unit(track, type);
        } else if (type == NAL_NON_IDR || type == NAL_IDR) {
            mark_unit(track, type);
        }
        kvt_frame_buf_append_unit(track, nal, size);
    }
    return NAL_NONE;
}

/* The marking type of the fragment, NAL_NONE, or NAL_DROPPED for a
 * fragment whose start was never gathered (the access unit is emptied). */
static int add_fu_a(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, const unsigned char *data,
                    int len)
{
    if (len < 2)
        return NAL_NONE;
    int fu_header = data[1];
    int type = fu_header & 0x1F;
    int start = (fu_header & KVT_FU_START) != 0;
    unsigned char header = (unsigned char)((data[0] & 0xE0) | type);
    unsigned char *body = kvt_frame_buf_append_fragment(track, fu_header, &header, 1, data + 2,
                                                        len - 2);
    if (!body)
        return NAL_DROPPED;
    if (start && sess->is_seed_128)
        kvt_seed128_decrypt_fu_start(sess->seed128_round_key, KVT_VIDEO_CODEC_H264, type, body,
                                     len - 2);
    if (type == NAL_SPS) {
        /* A fragmented SPS is not stored; its first fragment gives the size.
         * It makes no key frame by itself. */
        if (start)
            parse_size(track, body, len - 2);
        track->frame_slices |= KVT_H264_SLICE_SPS;
        track->is_h264_sps_recv = 1;
        return NAL_NONE;
    }
    return type;
}

/* Key frames get the stored parameter sets that did not come with them. */
static void complete_frame(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, uint32_t rtp_ts)
{
    int is_idr = (track->frame_slices & KVT_H264_SLICE_IDR) != 0;
    int sps_len = 0, pps_len = 0;
    if (is_idr) {
        sps_len = track->is_h264_sps_recv ? 0 : track->h264_sps_len;
        pps_len = track->is_h264_pps_recv ? 0 : track->h264_pps_len;
        track->is_h264_sps_recv = 0;
        track->is_h264_pps_recv = 0;
    }
    kvt_video_finish_frame(sess, track, KVT_VIDEO_CODEC_H264, rtp_ts, is_idr, track->h264_sps,
                           sps_len, track->h264_pps, pps_len);
}

int kvt_h264_create_frame(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                          unsigned char *p_data, int p_data_len, unsigned char p_ve2,
                          uint32_t p_rtp_t)
{
    KVT_SESSION_ITEM *sess = p_session_data;
    KVT_TRACK_ITEM *track = p_track_item;
    int type = p_data_len > 0 ? (p_data[0] & 0x1F) : NAL_NONE;

    if (kvt_frame_buf_reserve(track, appended_bytes(p_data, p_data_len, type)) != 0) {
        kvt_frame_buf_discard(track);
        return 0;
    }
    int marking = NAL_NONE;
    if (is_single_unit(type))
        marking = add_single(sess, track, p_data, p_data_len, type);
    else if (type == NAL_STAP_A)
        marking = add_stap_a(sess, track, p_data, p_data_len);
    else if (type == NAL_FU_A)
        marking = add_fu_a(sess, track, p_data, p_data_len);
    if (marking == NAL_DROPPED)
        return 0;
    mark_unit(track, marking);
    if (p_ve2 & 0x80)
        complete_frame(sess, track, p_rtp_t);
    return 0;
}

int kvt_h264_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                         unsigned char *p_payload, int p_payload_len)
{
    return kvt_rtp_video_packet(p_session_data, p_track_item, p_payload, p_payload_len,
                                kvt_h264_create_frame);
}
