/* Vendor payload depacketiser: packets up to a marker packet are gathered
 * into one vendor frame (32-byte header, then the media) and handed on
 * whole, described from its header. */
#include <string.h>

#include "rtp/kvt_depay.h"
#include "kvt_frame.h"
#include "frames/kvt_frame_queue.h"
#include "kvt_util.h"
#include "support/kvt_tsan.h"

/* Collects payloads in the track's buffer until a marker, then copies the whole frame, header
   included, and queues it. Type, codec, picture size and time all come from the frame's own
   header, so the RTP time stamp is not used for them. After a loss or an overfull buffer the
   partial frame is thrown away and packets are skipped through a marker. Unlike the H.264 and
   H.265 paths, this one does not wait for a key frame afterwards. */
enum { ZUV_FRAME_P = 0, ZUV_FRAME_I = 1, ZUV_FRAME_AUDIO = 10, ZUV_FRAME_METADATA = 20 };

/* Offsets in the vendor frame header. */
enum { HDR_CODEC = 1, HDR_FRAME_TYPE = 8, HDR_TIMESTAMPL = 9, HDR_RESOLUTION = 10,
       HDR_TIMESTAMP = 12 };

int kvt_zuv_convert_codec_type(int codec)
{
    /* Codes 10 and 12 give 0 and unknown ones -1. The caller stores either result as it is and
       still delivers the frame. */
    switch (codec) {
    case 0: return KVT_AUDIO_CODEC_G711;
    case 1: case 2: case 6: case 7: case 8: case 9: return KVT_VIDEO_CODEC_H264;
    case 4: case 5: return KVT_VIDEO_CODEC_MJPEG;
    case 10: case 12: return 0;
    default: return -1;
    }
}

/* Searched by code, so the order of rows does not matter. Several codes may share a size, such as
   140 and 146 for 1280x720. */
static const struct {
    int code, width, height;
} kResolutions[] = {
    {1, 352, 240},     {4, 704, 480},     {17, 352, 288},    {20, 704, 576},
    {133, 640, 480},   {134, 720, 480},   {135, 720, 576},   {136, 800, 600},
    {137, 1024, 768},  {138, 1280, 1024}, {139, 1600, 1200}, {140, 1280, 720},
    {146, 1280, 720},  {141, 1920, 1080}, {147, 1920, 1080}, {142, 640, 352},
    {143, 640, 360},   {144, 640, 360},   {160, 640, 400},   {161, 800, 450},
    {162, 1440, 900},  {163, 320, 180},   {164, 2304, 1296}, {165, 2048, 1536},
    {166, 2560, 1440}, {167, 2688, 1520}, {168, 2560, 1600}, {169, 2560, 1920},
    {170, 2592, 1920}, {171, 2592, 1944}, {172, 2992, 1680}, {173, 2880, 1800},
    {174, 3200, 1800}, {175, 2880, 2160}, {224, 3072, 2048}, {225, 3200, 2400},
    {226, 3840, 2160},
};

void kvt_zuv_get_width_height(int resol, int *w, int *h)
{
    /* Both outputs are needed. A code that is not in the table leaves them at 0 by 0. */
    if (!w || !h)
        return;
    *w = 0;
    *h = 0;
    for (size_t i = 0; i < sizeof kResolutions / sizeof kResolutions[0]; i++) {
        if (kResolutions[i].code == resol) {
            *w = kResolutions[i].width;
            *h = kResolutions[i].height;
            return;
        }
    }
}

static void describe(const unsigned char *header, KVT_FRAME_INFO *info)
{
    /* Reads up to byte 15, so the caller must have checked that a full header was gathered. An
       unlisted frame type leaves track_type as the caller zeroed it. */
    int frame_type = header[HDR_FRAME_TYPE];
    if (frame_type == ZUV_FRAME_P || frame_type == ZUV_FRAME_I) {
        info->track_type = KVT_TRACK_TYPE_VIDEO;
        kvt_zuv_get_width_height(header[HDR_RESOLUTION], &info->width, &info->height);
    } else if (frame_type == ZUV_FRAME_AUDIO) {
        info->track_type = KVT_TRACK_TYPE_AUDIO;
    } else if (frame_type == ZUV_FRAME_METADATA) {
        info->track_type = KVT_TRACK_TYPE_META;
    }
    info->codec_type = kvt_zuv_convert_codec_type(header[HDR_CODEC]);
    uint32_t seconds = (uint32_t)header[HDR_TIMESTAMP] << 24 |
                       (uint32_t)header[HDR_TIMESTAMP + 1] << 16 |
                       (uint32_t)header[HDR_TIMESTAMP + 2] << 8 | header[HDR_TIMESTAMP + 3];
    /* Big-endian seconds become milliseconds, and the separate byte adds steps of 5 ms: 1000
       seconds with a byte of 100 gives 1000500. */
    info->timestamp = (int64_t)seconds * 1000 + (int64_t)header[HDR_TIMESTAMPL] * 5;
    info->is_idr_frame = frame_type == ZUV_FRAME_I;
}

int kvt_zuv_create_frame(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                         unsigned char *p_data, int p_data_len, unsigned char p_ve2,
                         uint32_t p_rtp_t)
{
    (void)p_rtp_t;
    KVT_TRACK_ITEM *track = p_track_item;
    int marker = (p_ve2 & 0x80) != 0;
    if (kvt_frame_buf_reserve(track, p_data_len) != 0) {
        /* Past the buffer limit: the rest of this frame is dropped. */
        track->frame_len = 0;
        /* If the packet that did not fit was itself the marker, the frame is over and the next
           packet may start a new one. */
        track->rtp_skip_until_marker = !marker;
        return 0;
    }
    /* Appended before the marker test because the marker packet carries the last part of the
       frame. */
    kvt_frame_buf_append(track, p_data, p_data_len);
    if (!marker)
        return 0;
    if (track->frame_len < KVT_ZUV_HEADER_SIZE) {
        kvt_debug_print("[%s][%d] kvt_id[%u] vendor frame of %d bytes has no header. Dropped.\n",
                        __func__, __LINE__, p_session_data->session_id, track->frame_len);
        track->frame_len = 0;
        return 0;
    }

    KVT_FRAME_INFO info;
    memset(&info, 0, sizeof info);
    info.session_id = p_session_data->session_id;
    info.frame_data_len = track->frame_len;
    describe(track->frame, &info);
    /* The frame gets its own copy, since the track's buffer is filled again by the next packet. */
    unsigned char *data = kvt_memdup(track->frame, (size_t)track->frame_len);
    track->frame_len = 0;
    kvt_session_push_frame(p_session_data, kvt_frame_create(info, data), 1);
    return 0;
}

int kvt_zuv_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                        unsigned char *p_payload, int p_payload_len)
{
    KVT_TRACK_ITEM *track = p_track_item;
    KVT_RTP_PACKET pkt;
    /* Padding is not removed here, so bytes flagged as padding stay in the payload. */
    if (kvt_rtp_parse(p_payload, p_payload_len, 0, &pkt) != 0)
        return 0;
    if (kvt_rtp_seq_gap(p_session_data, track, &pkt)) {
        /* With -1 the next packet is taken as a fresh start instead of being compared with the
           number before the loss. */
        track->rtp_seq = -1;
        track->frame_len = 0;
        track->rtp_skip_until_marker = 1;
        return 0;
    }
    track->rtp_seq = pkt.seq;
    if (track->rtp_skip_until_marker) {
        if (pkt.marker)
            track->rtp_skip_until_marker = 0;
        return 0;
    }
    kvt_rtp_note_marker(track, &pkt);
    kvt_zuv_create_frame(p_session_data, track, (unsigned char *)pkt.payload, pkt.payload_len,
                         pkt.ve2, pkt.timestamp);
    return 0;
}
