/* Entry points of libkvt, the RTSP/RTP client. Start the library with
 * kvt_init, create a session and its tracks, start it and poll its frames;
 * connection changes arrive through the registered callback on the event
 * thread. Commands are queued: their effect follows on the session thread. */
#ifndef KVT_H
#define KVT_H

#include "kvt_def.h"
#include "kvt_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the control, session, socket-connect and event threads; -1 when
 * running already or a start fails. */
int kvt_init(void);
/* Stops them (sessions are freed without disconnect events); -1 when not
 * running or a stop failed. */
int kvt_finalize(void);

/* Local addresses and the client RTP/RTCP port range (default 50300-50400);
 * allowed before kvt_init. Always 0. */
int kvt_set_ip(char *p_ipv4, char *p_ipv6);
int kvt_set_udp_port_range(int p_start, int p_end);
/* Most bytes of frame data one session keeps queued (default
 * KVT_FRAME_QUEUE_BYTES_DEFAULT, 64 MiB); beyond it the oldest frames are
 * dropped, as beyond the frame-count limit. Allowed before kvt_init; takes
 * effect at the next frame. 0, or -1 (nothing changed) for 0. */
#define KVT_FRAME_QUEUE_BYTES_DEFAULT (64u * 1024 * 1024)
int kvt_set_frame_queue_byte_limit(unsigned int p_bytes);

/* Queues a new session; returns its identifier (from 1, counting up for the
 * life of the process) or -1 when not running. */
int kvt_create_session(KVT_SET_SESSION p_session_setup);
/* Queues a track (video codec 101-104, audio 201-204, metadata any); 0, or
 * -1 when not running or the codec does not fit. */
int kvt_create_track(unsigned int p_session_id, KVT_SET_TRACK p_track_setup);
/* Commands 3 start, 4 teardown, 5 pause, 6 replay (p_data: KVT_SET_REPLAY),
 * 7 vendor options (KVT_SET_ZUV_RTSP); the record is copied. 0, or -1. */
int kvt_session_control(unsigned int p_session_id, int p_cmd_type, void *p_data);

/* The session's oldest frame, or NULL; the caller owns its reference and
 * releases it with kvt_frame_unref. */
KVT_FRAME *kvt_get_frame_from_session(unsigned int p_session_id);

int kvt_register_callback_func(int p_idx, KVT_CB_FUNC_STANDARD p_cb_func);
/* Modes KVT_DEBUG_STDOUT and KVT_DEBUG_FILE only; -1 for others. */
int kvt_set_debug_mode(int p_mode, char *p_file_dir, unsigned int p_file_max_size);

#ifdef __cplusplus
}
#endif

#endif
