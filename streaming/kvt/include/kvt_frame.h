/* Frame objects of libkvt (reference-counted GObject "KVT_FRAME") and the
 * per-session frame queues. A frame popped from a queue belongs to the
 * caller, who releases it with kvt_frame_unref. */
#ifndef KVT_FRAME_H
#define KVT_FRAME_H

#include <glib.h>
#include <glib-object.h>

#include "kvt_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most frames a queue holds after a push with the drop flag. */
#define KVT_FRAME_QUEUE_MAX 301

GType yq_kvt_frame_get_type(void);
#define KVT_TYPE_FRAME (yq_kvt_frame_get_type())

/* New frame without data, one reference owned by the caller. */
KVT_FRAME *kvt_frame_new(void);
/* New frame with one reference owned by the caller; copies p_info and takes
 * ownership of p_data, which must come from g_malloc (may be NULL). */
KVT_FRAME *kvt_frame_create(KVT_FRAME_INFO p_info, unsigned char *p_data);

/* Add or drop one reference; NULL is ignored. The last reference frees the
 * frame and its data. */
void kvt_frame_ref(void *p_kvt_frame);
void kvt_frame_unref(void *p_kvt_frame);
/* g_object_ref / g_object_unref of a frame (not NULL-tolerant). */
void *kvt_frame_ref_func(void *p_obj);
void kvt_frame_unref_func(void *p_obj);

/* The frame's description or data, valid while a reference is held; NULL
 * for a NULL frame (and, for the data, a frame without data). */
KVT_FRAME_INFO *kvt_get_frame_info(void *p_data);
unsigned char *kvt_get_frame_data(void *p_data);

/* Pushes the frame; its reference passes to the queue. With is_full_drop
 * set, first drops (and unrefs) the oldest frames while KVT_FRAME_QUEUE_MAX
 * or more are queued. -1, taking nothing, when queue or frame is NULL. */
int kvt_push_frame_queue(GAsyncQueue *queue, KVT_FRAME *frame, int is_full_drop);

#ifdef __cplusplus
}
#endif

#endif
