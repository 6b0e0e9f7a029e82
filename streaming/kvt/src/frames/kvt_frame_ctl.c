/* Frame creation, references, accessors and the bounded per-session frame
 * queue that drops its oldest frames. */
#include "kvt.h"
#include "kvt_frame.h"
#include "frames/kvt_frame_queue.h"
#include "support/kvt_tsan.h"

static gint64 g_queue_byte_limit = KVT_FRAME_QUEUE_BYTES_DEFAULT;

KVT_FRAME *kvt_frame_create(KVT_FRAME_INFO p_info, unsigned char *p_data)
{
    KVT_FRAME *frame = kvt_frame_new();
    frame->frame_info = p_info;
    frame->frame_data = p_data;
    return frame;
}

void *kvt_frame_ref_func(void *p_obj)
{
    return g_object_ref(p_obj);
}

void kvt_frame_unref_func(void *p_obj)
{
    g_object_unref(p_obj);
}

void kvt_frame_ref(void *p_kvt_frame)
{
    if (p_kvt_frame)
        g_object_ref(p_kvt_frame);
}

void kvt_frame_unref(void *p_kvt_frame)
{
    if (p_kvt_frame)
        g_object_unref(p_kvt_frame);
}

KVT_FRAME_INFO *kvt_get_frame_info(void *p_data)
{
    return p_data ? &((KVT_FRAME *)p_data)->frame_info : NULL;
}

unsigned char *kvt_get_frame_data(void *p_data)
{
    return p_data ? ((KVT_FRAME *)p_data)->frame_data : NULL;
}

int kvt_push_frame_queue(GAsyncQueue *queue, KVT_FRAME *frame, int is_full_drop)
{
    if (!queue || !frame)
        return -1;
    if (is_full_drop) {
        while (g_async_queue_length(queue) >= KVT_FRAME_QUEUE_MAX) {
            KVT_FRAME *oldest = g_async_queue_try_pop(queue);
            if (!oldest)
                break;
            KVT_HANDOFF_ACQUIRE(queue);
            g_object_unref(oldest);
        }
    }
    KVT_HANDOFF_RELEASE(queue);
    g_async_queue_push(queue, frame);
    return 0;
}

int kvt_frame_queue_set_byte_limit(unsigned int bytes)
{
    if (bytes == 0)
        return -1;
    __atomic_store_n(&g_queue_byte_limit, (gint64)bytes, __ATOMIC_RELAXED);
    return 0;
}

unsigned int kvt_frame_queue_byte_limit(void)
{
    return (unsigned int)__atomic_load_n(&g_queue_byte_limit, __ATOMIC_RELAXED);
}

static gint64 frame_bytes(const KVT_FRAME *frame)
{
    return frame->frame_info.frame_data_len > 0 ? frame->frame_info.frame_data_len : 0;
}

/* The counter is only ever changed by atomic adds: the frames' own lengths
 * are added on push and taken off on pop or drop. */
static void count_bytes(KVT_SESSION_ITEM *sess, gint64 delta)
{
    __atomic_add_fetch(&sess->queued_bytes, delta, __ATOMIC_RELAXED);
}

static gint64 queued_bytes(KVT_SESSION_ITEM *sess)
{
    return __atomic_load_n(&sess->queued_bytes, __ATOMIC_RELAXED);
}

KVT_FRAME *kvt_session_pop_frame(KVT_SESSION_ITEM *sess)
{
    KVT_FRAME *frame = g_async_queue_try_pop(sess->frame_queue);
    if (!frame)
        return NULL;
    KVT_HANDOFF_ACQUIRE(sess->frame_queue);
    count_bytes(sess, -frame_bytes(frame));
    return frame;
}

int kvt_session_push_frame(KVT_SESSION_ITEM *sess, KVT_FRAME *frame, int is_full_drop)
{
    if (!sess || !frame)
        return -1;
    gint64 len = frame_bytes(frame);
    if (is_full_drop) {
        gint64 limit = kvt_frame_queue_byte_limit();
        while (g_async_queue_length(sess->frame_queue) >= KVT_FRAME_QUEUE_MAX ||
               queued_bytes(sess) + len > limit) {
            KVT_FRAME *oldest = kvt_session_pop_frame(sess);
            if (!oldest)
                break;
            g_object_unref(oldest);
        }
    }
    count_bytes(sess, len);
    KVT_HANDOFF_RELEASE(sess->frame_queue);
    g_async_queue_push(sess->frame_queue, frame);
    return 0;
}
