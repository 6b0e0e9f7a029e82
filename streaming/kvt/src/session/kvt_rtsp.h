/* RTSP engine of libkvt: requests and the client's RTCP keep-alive, the
 * reader of the RTSP connection and of track sockets, the interpretation
 * of answers (with the SDP) and the dispatch of media packets. Everything
 * runs on the session thread. */
#ifndef KVT_RTSP_H
#define KVT_RTSP_H

#include "support/kvt_def_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* kvt_recv_rtsp's kinds of item. */
enum { KVT_RTSP_ITEM_PACKET = 0, KVT_RTSP_ITEM_RESPONSE = 1, KVT_RTSP_ITEM_REQUEST = 2 };

/* What follows the setup at a redirect's new location: PLAY, or a session
 * left paused (PAUSED), with the PAUSE event when the redirect answered the
 * application's PAUSE (PAUSE_ANSWER). Only raised until the setup ends. */
enum { KVT_REDIRECT_PLAY = 0, KVT_REDIRECT_PAUSED = 1, KVT_REDIRECT_PAUSE_ANSWER = 2 };

/* Every track is set up: PLAY is due (REQ), or a session a redirect moved
 * while paused becomes PAUSE with nothing to send. */
void kvt_rtsp_setup_done(KVT_SESSION_ITEM *sess);

/* Requests (kvt_rtsp_request.c). create_msg builds the request of the
 * current step into send_buf (sized to it); -1 when it cannot be built.
 * 0 with REQ cleared and nothing built when the setup ended in a pause. */
int kvt_rtsp_create_msg(KVT_SESSION_ITEM *sess);
int kvt_rtsp_create_setup_msg(KVT_SESSION_ITEM *sess, GString *out);
int kvt_create_msg_zuv_play_msg(KVT_SESSION_ITEM *sess, GString *out);
/* Sends what is left of the request: 0 when all is sent, -1 otherwise
 * (partly sent, would block or failed; a failure closes the session). */
int kvt_rtsp_send(KVT_SESSION_ITEM *sess);
/* SDES keep-alive on every track; clears SEND_RTCP when all are sent. */
int kvt_rtcp_send(KVT_SESSION_ITEM *sess);
int kvt_rtcp_track_send(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track);

/* Receiving (kvt_rtsp_response.c). recv_rtsp reads at most one whole item
 * (response, server request or interleaved/RTCP packet) into buf, which
 * holds buf_size bytes plus KVT_RECV_BUF_SPARE; *size 0 when none is
 * complete yet. Responses and requests end in a zero byte. -1 on a receive
 * failure or bytes that start no item. */
int kvt_recv_rtsp(int fd, unsigned char *buf, int buf_size, int *size, int *kind);
int kvt_recv_rtp(int fd, unsigned char *buf, int buf_size, int *size);
/* Applies one answer; -1 (event_fail_index set) when the session must end.
 * Header names match in any letter case; an answer without CSeq is taken
 * as the answer to the request awaited. */
int kvt_rtsp_process_msg(KVT_SESSION_ITEM *sess, char *msg, int len);
/* Answers a request the server sent (OPTIONS, GET/SET_PARAMETER, ANNOUNCE,
 * ...) with 200 OK, others with 501; nothing when a request of ours is
 * part-sent. Always 0. */
int kvt_rtsp_answer_request(KVT_SESSION_ITEM *sess, const char *msg);
/* Fills the tracks from the SDP of a DESCRIBE answer, each track's section
 * found wherever it stands; -1 when the video section is unusable. */
int kvt_rtsp_describe_sdp_parse(KVT_SESSION_ITEM *sess, const char *msg);
int kvt_rtsp_process_frame(KVT_SESSION_ITEM *sess, unsigned char *pkt, int len);
int kvt_rtp_process_frame(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, unsigned char *pkt,
                          int len);
int kvt_rtcp_process_frame(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, unsigned char *pkt,
                           int len);

#ifdef __cplusplus
}
#endif

#endif
