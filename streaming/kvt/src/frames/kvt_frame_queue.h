/* A session's frame queue with both of its bounds: at most
 * KVT_FRAME_QUEUE_MAX frames and at most the byte limit of frame data. The
 * depacketisers push on the session thread; callers pop on any thread. */
#ifndef KVT_FRAME_QUEUE_H
#define KVT_FRAME_QUEUE_H

#include "support/kvt_def_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Process-wide byte limit per session (> 0); -1 for 0. */
int kvt_frame_queue_set_byte_limit(unsigned int bytes);
unsigned int kvt_frame_queue_byte_limit(void);
/* Pushes the frame onto the session's queue (its reference passes to the
 * queue). With is_full_drop set, first drops the oldest frames while
 * KVT_FRAME_QUEUE_MAX or more are queued or the frame would take the queued
 * bytes past the limit; a frame alone over the limit is still queued.
 * -1, taking nothing, for a NULL frame. */
int kvt_session_push_frame(KVT_SESSION_ITEM *sess, KVT_FRAME *frame, int is_full_drop);
/* The oldest queued frame (the caller owns its reference), or NULL. */
KVT_FRAME *kvt_session_pop_frame(KVT_SESSION_ITEM *sess);

#ifdef __cplusplus
}
#endif

#endif
