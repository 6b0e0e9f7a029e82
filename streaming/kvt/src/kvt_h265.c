/* H.265 depacketiser (RFC 7798 single NAL units, aggregation packets and
 * fragmentation units): one Annex B access unit per marker packet. */
#include <string.h>

#include "kvt_depay.h"
#include "kvt_seed128.h"
#include "kvt_sps.h"

enum { NAL_IDR_W_RADL = 19, NAL_IDR_N_LP = 20, NAL_VPS = 32, NAL_SPS = 33, NAL_PPS = 34,
       NAL_AUD = 35, NAL_PREFIX_SEI = 39, NAL_SUFFIX_SEI = 40, NAL_AP = 48, NAL_FU = 49 };

#define FU_START 0x80
#define FU_END 0x40

static int nal_type(unsigned char first_header_byte)
{
    return (first_header_byte >> 1) & 0x3F;
}

static int is_single_unit(int type)
{
    return (type >= 0 && type <= 9) || (type >= 16 && type <= 21) || (type >= 32 && type <= 40);
}

static void mark_unit(KVT_TRACK_ITEM *track, int type)
{
    if ((type >= 0 && type <= 9) || (type >= 16 && type <= 18)) {
        track->frame_slices |= KVT_H265_SLICE_NON_IDR;
    } else if (type == NAL_IDR_W_RADL || type == NAL_IDR_N_LP) {
        track->frame_slices |= KVT_H265_SLICE_IDR;
        track->frame_is_idr = 1;
    } else if (type == NAL_VPS) {
        track->frame_slices |= KVT_H265_SLICE_VPS;
    } else if (type == NAL_SPS) {
        track->frame_slices |= KVT_H265_SLICE_SPS;
    } else if (type == NAL_PPS) {
        track->frame_slices |= KVT_H265_SLICE_PPS;
    } else if (type == NAL_AUD) {
        track->frame_slices |= KVT_H265_SLICE_AUD;
    } else if (type == NAL_PREFIX_SEI || type == NAL_SUFFIX_SEI) {
        track->frame_slices |= KVT_H265_SLICE_SEI;
    }
}

static void parse_size(KVT_TRACK_ITEM *track, const unsigned char *sps, int len)
{
    unsigned int width, height;
    if (h265_get_resolution(sps, len, &width, &height) == 0) {
        track->width = (int)width;
        track->height = (int)height;
    }
}

static int appended_bytes(const unsigned char *data, int len, int type)
{
    if (type == NAL_AP)
        return kvt_aggregation_bytes(data, len, 2);
    if (type == NAL_FU)
        return len - 3 + ((data[2] & FU_START) ? 6 : 0);
    return len + 4;
}

static void add_single(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, const unsigned char *data,
                       int len, int type)
{
    kvt_frame_buf_start_code(track);
    unsigned char *nal = track->frame + track->frame_len;
    kvt_frame_buf_append(track, data, len);
    if (sess->is_seed_128)
        kvt_seed128_decrypt_h265_nal(sess->seed128_round_key, nal, len);
    if (type == NAL_SPS)
        parse_size(track, nal, len);
    mark_unit(track, type);
}

static void add_ap(KVT_TRACK_ITEM *track, const unsigned char *data, int len)
{
    int pos = 2;
    while (pos + 2 <= len) {
        int size = data[pos] << 8 | data[pos + 1];
        pos += 2;
        if (pos + size > len)
            break;
        if (size == 0)
            continue;
        int type = nal_type(data[pos]);
        if (type == NAL_SPS)
            parse_size(track, data + pos, size);
        mark_unit(track, type);
        kvt_frame_buf_start_code(track);
        kvt_frame_buf_append(track, data + pos, size);
        pos += size;
    }
}

/* 0, or -1 for a fragment whose start was never gathered (the access unit
 * is emptied). */
static int add_fu(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, const unsigned char *data,
                  int len)
{
    int fu_header = data[2];
    int type = fu_header & 0x3F;
    int start = (fu_header & FU_START) != 0;
    if (start) {
        unsigned char header[2] = {(unsigned char)((data[0] & 0x81) | (type << 1)), data[1]};
        kvt_frame_buf_start_code(track);
        kvt_frame_buf_append(track, header, 2);
        track->fu_in_progress = 1;
    } else if (!track->fu_in_progress) {
        kvt_frame_buf_discard(track);
        return -1;
    }
    unsigned char *body = track->frame + track->frame_len;
    kvt_frame_buf_append(track, data + 3, len - 3);
    if (fu_header & FU_END)
        track->fu_in_progress = 0;
    if (start && sess->is_seed_128)
        kvt_seed128_decrypt_fu_start(sess->seed128_round_key, KVT_VIDEO_CODEC_H265, type, body,
                                     len - 3);
    mark_unit(track, type);
    return 0;
}

static void complete_frame(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, uint32_t rtp_ts)
{
    KVT_FRAME_INFO info;
    memset(&info, 0, sizeof info);
    info.session_id = sess->session_id;
    info.track_type = KVT_TRACK_TYPE_VIDEO;
    info.codec_type = KVT_VIDEO_CODEC_H265;
    info.frame_data_len = track->frame_len;
    info.rtp_timestamp = rtp_ts;
    info.is_idr_frame = track->frame_is_idr;
    info.slices = track->frame_slices;
    info.width = track->width;
    info.height = track->height;
    track->frame_is_idr = 0;

    unsigned char *data = g_malloc(track->frame_len > 0 ? (gsize)track->frame_len : 1);
    memcpy(data, track->frame, (size_t)track->frame_len);
    info.timestamp = kvt_video_frame_time(track, rtp_ts);
    track->frame_slices = 0;
    track->frame_len = 0;
    track->fu_in_progress = 0;
    kvt_video_queue_frame(sess, track, &info, data);
}

int kvt_h265_create_frame(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                          unsigned char *p_data, int p_data_len, unsigned char p_ve2,
                          uint32_t p_rtp_t)
{
    KVT_SESSION_ITEM *sess = p_session_data;
    KVT_TRACK_ITEM *track = p_track_item;
    if (p_data_len < 2)
        return -1;
    int type = nal_type(p_data[0]);
    if (!is_single_unit(type) && type != NAL_AP && !(type == NAL_FU && p_data_len >= 3))
        return -1;

    if (kvt_frame_buf_reserve(track, appended_bytes(p_data, p_data_len, type)) != 0) {
        kvt_frame_buf_discard(track);
        return 0;
    }
    if (type == NAL_AP)
        add_ap(track, p_data, p_data_len);
    else if (type == NAL_FU) {
        if (add_fu(sess, track, p_data, p_data_len) != 0)
            return 0;
    } else
        add_single(sess, track, p_data, p_data_len, type);

    if (p_ve2 & 0x80)
        complete_frame(sess, track, p_rtp_t);
    return 0;
}

int kvt_h265_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                         unsigned char *p_payload, int p_payload_len)
{
    KVT_RTP_PACKET pkt;
    if (kvt_rtp_parse(p_payload, p_payload_len, 1, &pkt) != 0)
        return 0;
    if (kvt_rtp_check_video(p_session_data, p_track_item, &pkt) != 0)
        return 0;
    kvt_h265_create_frame(p_session_data, p_track_item, (unsigned char *)pkt.payload,
                          pkt.payload_len, pkt.ve2, pkt.timestamp);
    return 0;
}
