/* H.265 depacketiser (RFC 7798 single NAL units, aggregation packets and
 * fragmentation units): one Annex B access unit per marker packet, the
 * parameter sets (in band or from the SDP) kept and put in front of key
 * frames that arrive without them. */
#include <string.h>

#include "rtp/kvt_depay.h"
#include "kvt_seed128.h"
#include "kvt_sps.h"

/* Turns the payload of one RTP packet into bytes in the track's assembly buffer and, on the
   marker, into a finished frame. kvt_h265_create_frame reserves room first, because the append
   helpers do not check it, then one of three adders copies the units, marks them in frame_slices
   and, except for fragments, keeps parameter sets. Those marks drive the rest: store_param_set
   reads them to tell a first set from a repeat, and complete_frame reads them to find which sets a
   key frame lacks. Packets must arrive in sequence, which kvt_rtp_video_packet checks beforehand. */
enum { NAL_BLA_W_LP = 16, NAL_CRA = 21, NAL_VPS = 32, NAL_SPS = 33, NAL_PPS = 34,
       NAL_AUD = 35, NAL_PREFIX_SEI = 39, NAL_SUFFIX_SEI = 40, NAL_AP = 48, NAL_FU = 49 };


static int nal_type(unsigned char first_header_byte)
{
    /* The type is the six bits below the top bit: 0x42 >> 1 gives 33, an SPS. The lowest bit
       belongs to the layer id and is shifted out. */
    return (first_header_byte >> 1) & 0x3F;
}

static int is_single_unit(int type)
{
    /* The gaps (10 to 15, 22 to 31, 41 and up) are turned away, so aggregation and fragment
       packets must be tested for separately. */
    return (type >= 0 && type <= 9) || (type >= 16 && type <= 21) || (type >= 32 && type <= 40);
}

/* Every random-access picture (BLA, IDR, CRA) makes a key frame. */
static void mark_unit(KVT_TRACK_ITEM *track, int type)
{
    if (type >= 0 && type <= 9) {
        track->frame_slices |= KVT_H265_SLICE_NON_IDR;
    } else if (type >= NAL_BLA_W_LP && type <= NAL_CRA) {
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
    /* A set that cannot be parsed leaves the last known size in place. */
    if (h265_get_resolution(sps, len, &width, &height) == 0) {
        track->width = (int)width;
        track->height = (int)height;
    }
}

static const int param_slice[3] = {KVT_H265_SLICE_VPS, KVT_H265_SLICE_SPS, KVT_H265_SLICE_PPS};

/* Keeps an in-band VPS, SPS or PPS: the first of its kind in an access
 * unit replaces the stored ones, later ones are added to it. */
static void store_param_set(KVT_TRACK_ITEM *track, int type, const unsigned char *nal, int len)
{
    if (type < NAL_VPS || type > NAL_PPS)
        return;
    /* Gives 0, 1 or 2 for VPS, SPS and PPS, the index shared by param_slice and the track's stored
       sets. */
    int kind = type - NAL_VPS;
    /* The mark must still be unset for the first set of its kind, so callers store before they
       call mark_unit. A first SPS of 40 bytes fills 0 to 43; a second of 10 goes in at 44 and the
       length becomes 58. */
    int at = (track->frame_slices & param_slice[kind]) ? track->h265_param_len[kind] : 0;
    /* A set that does not fit is not kept, but it still goes out inside its own access unit. */
    if (at + 4 + len > KVT_H265_PARAM_SETS_MAX)
        return;
    static const unsigned char start_code[4] = {0, 0, 0, 1};
    memcpy(track->h265_param[kind] + at, start_code, 4);
    memcpy(track->h265_param[kind] + at + 4, nal, (size_t)len);
    track->h265_param_len[kind] = at + 4 + len;
}

/* Key frames get the stored parameter sets of the kinds they lack. */
static void complete_frame(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, uint32_t rtp_ts)
{
    unsigned char prefix[3 * KVT_H265_PARAM_SETS_MAX];
    int prefix_len = 0;
    if (track->frame_is_idr) {
        for (int kind = 0; kind < 3; kind++) {
            /* Sets that came in this access unit are already in the buffer; the others go in front
               in the order VPS, SPS, PPS. */
            if (track->frame_slices & param_slice[kind])
                continue;
            memcpy(prefix + prefix_len, track->h265_param[kind], (size_t)track->h265_param_len[kind]);
            prefix_len += track->h265_param_len[kind];
        }
    }
    kvt_video_finish_frame(sess, track, KVT_VIDEO_CODEC_H265, rtp_ts, track->frame_is_idr, prefix,
                           prefix_len, NULL, 0);
}

static int appended_bytes(const unsigned char *data, int len, int type)
{
    if (type == NAL_AP)
        return kvt_aggregation_bytes(data, len, 2);
    if (type == NAL_FU)
        return len - 3 + ((data[2] & KVT_FU_START) ? 6 : 0);
    return len + 4;
}

static void add_single(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, const unsigned char *data,
                       int len, int type)
{
    unsigned char *nal = kvt_frame_buf_append_unit(track, data, len);
    /* Decryption works on the copy in the buffer and comes before parsing and storing, which need
       the readable set. */
    if (sess->is_seed_128)
        kvt_seed128_decrypt_h265_nal(sess->seed128_round_key, nal, len);
    if (type == NAL_SPS)
        parse_size(track, nal, len);
    store_param_set(track, type, nal, len);
    mark_unit(track, type);
}

static void add_ap(KVT_TRACK_ITEM *track, const unsigned char *data, int len)
{
    int pos = 2, start, size;
    while ((start = kvt_aggregation_next(data, len, &pos, &size)) > 0) {
        int type = nal_type(data[start]);
        if (type == NAL_SPS)
            parse_size(track, data + start, size);
        store_param_set(track, type, data + start, size);
        mark_unit(track, type);
        kvt_frame_buf_append_unit(track, data + start, size);
    }
}

/* 0, or -1 for a fragment whose start was never gathered (the access unit
 * is emptied). */
static int add_fu(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, const unsigned char *data,
                  int len)
{
    int fu_header = data[2];
    int type = fu_header & 0x3F;
    int start = (fu_header & KVT_FU_START) != 0;
    /* Rebuilds the unit header that fragmentation replaced, keeping the outer bits of the first
       byte: 0x62 with fragment header 0x93 (start, type 19) gives 0x26. */
    unsigned char header[2] = {(unsigned char)((data[0] & 0x81) | (type << 1)), data[1]};
    unsigned char *body = kvt_frame_buf_append_fragment(track, fu_header, header, 2, data + 3,
                                                        len - 3);
    if (!body)
        return -1;
    if (start && sess->is_seed_128)
        kvt_seed128_decrypt_fu_start(sess->seed128_round_key, KVT_VIDEO_CODEC_H265, type, body,
                                     len - 3);
    mark_unit(track, type);
    return 0;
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
        /* The access unit was just emptied, so even a marker packet must not finish a frame here. */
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
    return kvt_rtp_video_packet(p_session_data, p_track_item, p_payload, p_payload_len,
                                kvt_h265_create_frame);
}
