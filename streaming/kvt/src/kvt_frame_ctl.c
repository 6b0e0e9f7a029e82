/* Frame creation, references, accessors and the bounded per-session frame
 * queue that drops its oldest frames. */
#include "kvt_frame.h"
#include "kvt_tsan.h"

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
