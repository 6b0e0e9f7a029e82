/* What the depacketisers share: the bounded RTP packet reader, the video
 * sequence check, the growing assembly buffer and the video frame clock
 * and hand-off. */
#include <string.h>

#include "rtp/kvt_depay.h"
#include "kvt_frame.h"
#include "frames/kvt_frame_queue.h"
#include "kvt_util.h"

/* Carries a video packet from raw bytes to a queued frame, with the codec's own step passed in as
   a callback. kvt_rtp_video_packet parses the packet, checks its sequence number and calls that
   step, which reserves room, appends units and, at the marker, calls kvt_video_finish_frame. The
   state between packets lives on the track: the buffer and its fill length, the last sequence
   number and two skip flags. One flag drops packets up to a marker, the other drops finished
   frames up to a key frame. */
#define RTP_FIXED_HEADER 12
#define RTP_EXT_HEADER 4
#define RTP_ROOM_MARGIN 6

static uint32_t be16(const unsigned char *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int kvt_rtp_parse(const unsigned char *pkt, int len, int use_padding, KVT_RTP_PACKET *out)
{
    /* On any failure the output is left untouched. On success the payload points into the caller's
       packet, so it lives only as long as that. */
    if (!pkt || len < RTP_FIXED_HEADER)
        return -1;
    int offset = RTP_FIXED_HEADER + 4 * (pkt[0] & 0x0F);
    if (pkt[0] & 0x10) {
        if (offset + RTP_EXT_HEADER > len)
            return -1;
        /* The extension length counts words after its own 4-byte header. A first byte of 0x91 has
           one CSRC and an extension; with 2 extension words the payload starts at 12 + 4 + 4 + 8 =
           28. */
        offset += RTP_EXT_HEADER + 4 * (int)be16(pkt + offset + 2);
    }
    if (offset > len)
        return -1;
    int end = len;
    if (use_padding && (pkt[0] & 0x20)) {
        int padding = pkt[len - 1];
        /* The last byte counts itself among the padding, so 0 is invalid; a count equal to the
           remaining bytes leaves an empty payload. */
        if (padding == 0 || padding > len - offset)
            return -1;
        end -= padding;
    }
    out->seq = (uint16_t)be16(pkt + 2);
    out->ve2 = pkt[1];
    out->marker = (pkt[1] & 0x80) != 0;
    out->payload_type = pkt[1] & 0x7F;
    out->timestamp = be32(pkt + 4);
    out->payload = pkt + offset;
    out->payload_len = end - offset;
    return 0;
}

int kvt_rtp_seq_gap(const KVT_SESSION_ITEM *sess, const KVT_TRACK_ITEM *track,
                    const KVT_RTP_PACKET *pkt)
{
    if (track->rtp_seq == -1)
        return 0;
    /* Wraps from 65535 to 0. A repeated or late packet also differs from the expected number and
       counts as a gap. */
    int expected = (track->rtp_seq + 1) % 65536;
    if (pkt->seq == expected)
        return 0;
    kvt_debug_print("[%s][%d] kvt_id[%u] RTP SEQ dropped. [%d][%d] [%x]\n", __func__, __LINE__,
                    sess->session_id, pkt->seq, expected, pkt->seq);
    return 1;
}

void kvt_rtp_note_marker(KVT_TRACK_ITEM *track, const KVT_RTP_PACKET *pkt)
{
    if (!pkt->marker)
        return;
    /* The first marker fills only rtp_pre_timestamp, so kvt_video_frame_time still finds
       rtp_timestamp at 0 and starts from the wall clock. Later markers supply the new end of the
       step. */
    if (track->rtp_pre_timestamp != 0)
        track->rtp_timestamp = (int)pkt->timestamp;
    else
        track->rtp_pre_timestamp = (int)pkt->timestamp;
}

int kvt_rtp_check_video(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, const KVT_RTP_PACKET *pkt)
{
    if (pkt->payload_type != track->payload_type) {
        track->rtp_seq = -1;
        return -1;
    }
    if (kvt_rtp_seq_gap(sess, track, pkt)) {
        track->rtp_seq = -1;
        /* A marker on this packet already ends the damaged frame, so the next packet can start a
           new one. Otherwise everything through the next marker is dropped. */
        track->rtp_skip_until_marker = !pkt->marker;
        kvt_frame_buf_discard(track);
        return -1;
    }
    /* Kept up to date while skipping too, so that a further loss is noticed. */
    track->rtp_seq = pkt->seq;
    if (track->rtp_skip_until_marker) {
        if (pkt->marker)
            track->rtp_skip_until_marker = 0;
        return -1;
    }
    kvt_rtp_note_marker(track, pkt);
    return 0;
}

int kvt_rtp_video_packet(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, unsigned char *pkt,
                         int len, KVT_CREATE_FRAME_FN create_frame)
{
    KVT_RTP_PACKET rtp;
    if (kvt_rtp_parse(pkt, len, 1, &rtp) != 0)
        return 0;
    if (kvt_rtp_check_video(sess, track, &rtp) != 0)
        return 0;
    create_frame(sess, track, (unsigned char *)rtp.payload, rtp.payload_len, rtp.ve2, rtp.timestamp);
    return 0;
}

int kvt_frame_buf_reserve(KVT_TRACK_ITEM *track, int need)
{
    /* Computed in 64 bits so the sum cannot overflow before it is compared with the limit. */
    int64_t wanted = (int64_t)track->frame_len + need + RTP_ROOM_MARGIN;
    int64_t size = track->frame_buf_size;
    while (wanted >= size) {
        if (size >= KVT_FRAME_BUF_MAX)
            return -1;
        size += KVT_FRAME_BUF_STEP;
    }
    if (size != track->frame_buf_size) {
        /* A failed g_try_realloc leaves the old block valid, so the track keeps its pointer until
           the new one is known. Success may move the buffer, which makes unit pointers taken
           earlier stale. */
        unsigned char *grown = g_try_realloc(track->frame, (gsize)size);
        if (!grown)
            return -1;
        memset(grown + track->frame_buf_size, 0, (size_t)(size - track->frame_buf_size));
        track->frame = grown;
        track->frame_buf_size = (int)size;
    }
    return 0;
}

void kvt_frame_buf_append(KVT_TRACK_ITEM *track, const void *data, int len)
{
    /* No bounds check: the caller must have reserved the room, start codes included. */
    memcpy(track->frame + track->frame_len, data, (size_t)len);
    track->frame_len += len;
}

void kvt_frame_buf_start_code(KVT_TRACK_ITEM *track)
{
    static const unsigned char start_code[4] = {0, 0, 0, 1};
    kvt_frame_buf_append(track, start_code, sizeof start_code);
}

unsigned char *kvt_frame_buf_append_unit(KVT_TRACK_ITEM *track, const void *nal, int len)
{
    kvt_frame_buf_start_code(track);
    unsigned char *unit = track->frame + track->frame_len;
    kvt_frame_buf_append(track, nal, len);
    return unit;
}

unsigned char *kvt_frame_buf_append_fragment(KVT_TRACK_ITEM *track, int fu_header,
                                             const unsigned char *header, int header_len,
                                             const unsigned char *body, int body_len)
{
    if (fu_header & KVT_FU_START) {
        kvt_frame_buf_append_unit(track, header, header_len);
        /* Set before the end bit is looked at, so a fragment with both bits opens and closes its
           unit in one call. */
        track->fu_in_progress = 1;
    } else if (!track->fu_in_progress) {
        kvt_frame_buf_discard(track);
        return NULL;
    }
    unsigned char *at = track->frame + track->frame_len;
    kvt_frame_buf_append(track, body, body_len);
    if (fu_header & KVT_FU_END)
        track->fu_in_progress = 0;
    return at;
}

void kvt_frame_buf_discard(KVT_TRACK_ITEM *track)
{
    track->frame_slices = 0;
    track->frame_len = 0;
    track->frame_is_idr = 0;
    track->fu_in_progress = 0;
    /* Later frames may refer to the lost one, so kvt_video_finish_frame holds output back until a
       key frame. The buffer itself stays allocated for reuse. */
    track->skip_until_idr = 1;
}

int kvt_aggregation_next(const unsigned char *data, int len, int *pos, int *size)
{
    /* Each unit follows a 2-byte size. With the position at 2 and a size of 5, the unit starts at
       4 and the position moves to 9. Empty units are passed over; one that runs past the end stops
       the walk. */
    while (*pos + 2 <= len) {
        int unit_size = (int)be16(data + *pos);
        int start = *pos + 2;
        if (start + unit_size > len)
            return 0;
        *pos = start + unit_size;
        if (unit_size > 0) {
            *size = unit_size;
            return start;
        }
    }
    return 0;
}

int kvt_aggregation_bytes(const unsigned char *data, int len, int offset)
{
    int total = 0, size, pos = offset;
    while (kvt_aggregation_next(data, len, &pos, &size) > 0)
        total += 4 + size;
    return total;
}

int64_t kvt_rtp_ticks_to_ms(int32_t ticks, int clock_hz)
{
    return (int64_t)((double)ticks / clock_hz * 1000.0);
}

int64_t kvt_video_frame_time(KVT_TRACK_ITEM *track, uint32_t rtp_ts)
{
    /* Times follow the RTP time stamps wherever they go, back as well (the
     * B-frames of a stream in decode order); the first sender report moves
     * the clock onto the report's clock in one step. */
    int64_t time;
    if (track->rtcp_ts != 0) {
        /* Signed: frames in flight may be a little older than the report. */
        time = track->rtcp_ts +
               kvt_rtp_ticks_to_ms((int32_t)(rtp_ts - track->rtp_time), KVT_VIDEO_CLOCK_HZ);
        track->rtp_pre_timestamp = track->rtp_timestamp;
    } else if (track->rtp_timestamp == 0) {
        time = kvt_get_timestamp();
    } else {
        /* Unsigned subtraction read as signed survives the wrap: from 4294966296 to 2000 is a step
           of 3000, or 33 ms at 90000 Hz. */
        int32_t step = (int32_t)((uint32_t)track->rtp_timestamp - (uint32_t)track->rtp_pre_timestamp);
        time = track->frame_timestamp + kvt_rtp_ticks_to_ms(step, KVT_VIDEO_CLOCK_HZ);
        track->rtp_pre_timestamp = track->rtp_timestamp;
    }
    track->frame_timestamp = time;
    return time;
}

void kvt_video_finish_frame(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, int codec_type,
                            uint32_t rtp_ts, int is_idr, const void *sps, int sps_len,
                            const void *pps, int pps_len)
{
    KVT_FRAME_INFO info;
    memset(&info, 0, sizeof info);
    info.session_id = sess->session_id;
    info.track_type = KVT_TRACK_TYPE_VIDEO;
    info.codec_type = codec_type;
    info.rtp_timestamp = rtp_ts;
    info.is_idr_frame = is_idr;
    info.slices = track->frame_slices;
    info.width = track->width;
    info.height = track->height;
    info.frame_data_len = sps_len + pps_len + track->frame_len;
    /* g_malloc returns NULL for a size of 0, so at least one byte is asked for. */
    unsigned char *data = g_malloc(info.frame_data_len > 0 ? (gsize)info.frame_data_len : 1);
    if (sps_len > 0)
        memcpy(data, sps, (size_t)sps_len);
    if (pps_len > 0)
        memcpy(data + sps_len, pps, (size_t)pps_len);
    memcpy(data + sps_len + pps_len, track->frame, (size_t)track->frame_len);
    /* Runs before the key frame test below, so dropped frames still advance the clock. */
    info.timestamp = kvt_video_frame_time(track, rtp_ts);

    track->frame_slices = 0;
    track->frame_len = 0;
    track->frame_is_idr = 0;
    track->fu_in_progress = 0;

    KVT_FRAME *frame = kvt_frame_create(info, data);
    if (track->skip_until_idr) {
        if (!is_idr) {
            kvt_frame_unref(frame);
            return;
        }
        track->skip_until_idr = 0;
    }
    kvt_session_push_frame(sess, frame, 1);
}
