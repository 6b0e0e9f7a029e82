/* RTP depacketisers of libkvt: H.264, H.265, G.711 mu-law and the vendor
 * payload, with the packet check, assembly buffer and frame clock they
 * share. Everything runs on the session thread; finished frames leave
 * through the session's frame queue, which takes their reference. */
#ifndef KVT_DEPAY_H
#define KVT_DEPAY_H

#include <stdint.h>

#include "support/kvt_def_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The assembly buffer grows in steps of its initial size and never past
 * thirty of them (15 MiB). */
#define KVT_FRAME_BUF_STEP KVT_FRAME_BUF_INIT_SIZE
#define KVT_FRAME_BUF_MAX (30 * KVT_FRAME_BUF_INIT_SIZE)
/* Largest stored H.264 parameter set, start code included. */
#define KVT_H264_PARAM_SET_MAX 200
#define KVT_VIDEO_CLOCK_HZ 90000
#define KVT_AUDIO_CLOCK_HZ 8000
#define KVT_ZUV_HEADER_SIZE 32

/* One RTP packet as read by the packet check. */
typedef struct {
    uint16_t seq;
    uint8_t ve2;          /* second header byte: marker and payload type */
    int marker;
    int payload_type;
    uint32_t timestamp;
    const unsigned char *payload;
    int payload_len;
} KVT_RTP_PACKET;

/* Reads the fixed header, skips the CSRC list and the header extension
 * and, with use_padding, removes the padding. -1 when a length reaches
 * past the packet; nothing is read beyond len bytes. */
int kvt_rtp_parse(const unsigned char *pkt, int len, int use_padding, KVT_RTP_PACKET *out);

/* 1 (and the loss logged) when the packet is not the successor of the last
 * accepted one; 0 when it is or no packet was accepted yet. */
int kvt_rtp_seq_gap(const KVT_SESSION_ITEM *sess, const KVT_TRACK_ITEM *track,
                    const KVT_RTP_PACKET *pkt);
/* On a marker packet: the first one's time goes to rtp_pre_timestamp, later
 * ones' to rtp_timestamp. */
void kvt_rtp_note_marker(KVT_TRACK_ITEM *track, const KVT_RTP_PACKET *pkt);
/* Milliseconds of a signed count of ticks of a clock_hz clock, truncated
 * towards zero. */
int64_t kvt_rtp_ticks_to_ms(int32_t ticks, int clock_hz);

/* Sequence check of the video depacketisers: 0 when the packet is to be
 * assembled, -1 when it is dropped (payload type, gap, skip to marker).
 * Updates the marker-packet time stamps. */
int kvt_rtp_check_video(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, const KVT_RTP_PACKET *pkt);

typedef int (*KVT_CREATE_FRAME_FN)(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track,
                                   unsigned char *data, int data_len, unsigned char ve2,
                                   uint32_t rtp_ts);
/* A video packet: read, checked and handed to create_frame. Always 0. */
int kvt_rtp_video_packet(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, unsigned char *pkt,
                         int len, KVT_CREATE_FRAME_FN create_frame);

/* Makes room for need more bytes (plus a margin of 6) in the assembly
 * buffer; -1 when that would pass KVT_FRAME_BUF_MAX. */
int kvt_frame_buf_reserve(KVT_TRACK_ITEM *track, int need);
/* Appends len bytes (after kvt_frame_buf_reserve) / a 4-byte start code. */
void kvt_frame_buf_append(KVT_TRACK_ITEM *track, const void *data, int len);
void kvt_frame_buf_start_code(KVT_TRACK_ITEM *track);
/* Appends a start code and the unit; returns where the unit now lies. */
unsigned char *kvt_frame_buf_append_unit(KVT_TRACK_ITEM *track, const void *nal, int len);

/* Start and end bits of a fragmentation unit header. */
#define KVT_FU_START 0x80
#define KVT_FU_END 0x40
/* Appends a fragment: on the start fragment a start code and the rebuilt
 * NAL header first. Returns where the body now lies, or NULL (the access
 * unit emptied) for a fragment whose start was never gathered. */
unsigned char *kvt_frame_buf_append_fragment(KVT_TRACK_ITEM *track, int fu_header,
                                             const unsigned char *header, int header_len,
                                             const unsigned char *body, int body_len);

/* Empties the access unit and waits for a key frame. */
void kvt_frame_buf_discard(KVT_TRACK_ITEM *track);
/* Next unit of an aggregation packet from *pos (16-bit size, then the
 * unit): returns its offset and stores its size, skipping empty units; 0
 * when none is left or the next one reaches past len. */
int kvt_aggregation_next(const unsigned char *data, int len, int *pos, int *size);
/* Bytes that the units of an aggregation packet occupy once each has a
 * start code in place of its 16-bit size; units start at offset, empty
 * units and a unit reaching past len count nothing. */
int kvt_aggregation_bytes(const unsigned char *data, int len, int offset);

/* Millisecond time of a finished video frame with RTP time rtp_ts, from the
 * last sender report when one arrived (the signed distance to the report's
 * RTP time), else chained along the RTP clock from the wall clock of the
 * first frame. Times go back where the time stamps do. */
int64_t kvt_video_frame_time(KVT_TRACK_ITEM *track, uint32_t rtp_ts);
/* Completes the access unit: the frame data is sps, pps (either may be
 * NULL with length 0) and the gathered bytes; the frame is timed, the unit
 * emptied, and the frame queued with the queue limit unless the track waits
 * for a key frame and this is none. */
void kvt_video_finish_frame(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, int codec_type,
                            uint32_t rtp_ts, int is_idr, const void *sps, int sps_len,
                            const void *pps, int pps_len);

/* H.264 (RFC 6184: single units, STAP-A, FU-A). Always 0. */
int kvt_h264_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                         unsigned char *p_payload, int p_payload_len);
int kvt_h264_create_frame(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                          unsigned char *p_data, int p_data_len, unsigned char p_ve2,
                          uint32_t p_rtp_t);

/* H.265 (RFC 7798: single units, AP, FU). create_frame: -1 for a NAL unit
 * type outside the accepted set (its marker bit completes nothing). */
int kvt_h265_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                         unsigned char *p_payload, int p_payload_len);
int kvt_h265_create_frame(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                          unsigned char *p_data, int p_data_len, unsigned char p_ve2,
                          uint32_t p_rtp_t);

/* G.711 mu-law: every packet of payload type 0 is one frame, timed by the
 * 8000 Hz RTP clock. create_frame: -1 for another payload type. */
int kvt_mulaw_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                          unsigned char *p_payload, int p_payload_len);
int kvt_mulaw_create_frame(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                           unsigned char *p_data, int p_data_len, unsigned char p_ve2,
                           uint32_t p_rtp_t);

/* Vendor payload: packets up to a marker packet form one frame that starts
 * with a 32-byte header, handed on whole. Always 0. */
int kvt_zuv_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                        unsigned char *p_payload, int p_payload_len);
int kvt_zuv_create_frame(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                         unsigned char *p_data, int p_data_len, unsigned char p_ve2,
                         uint32_t p_rtp_t);
/* Library codec type of a vendor codec number; -1 when unknown. */
int kvt_zuv_convert_codec_type(int codec);
/* Picture size of a vendor resolution code, 0 x 0 when unlisted; nothing
 * is written when either pointer is NULL. */
void kvt_zuv_get_width_height(int resol, int *w, int *h);

#ifdef __cplusplus
}
#endif

#endif
