/* Event thread: pops queued status changes every 10 ms and runs the
 * registered callback for each, one at a time, on this thread only. */
#include <glib.h>

#include "events/kvt_callback.h"
#include "events/kvt_event.h"
#include "support/kvt_tsan.h"

KVT_EVENT_THREAD_INFO g_event_th_info;

/* Guards the queue pointer against a push racing with kvt_event_close. */
static GMutex event_queue_lock;
/* Set on the event thread, which must never be asked to join itself. */
static __thread int on_event_thread;

int kvt_event_on_event_thread(void)
{
    return on_event_thread;
}

static void kvt_event_free_item(gpointer item)
{
    g_free(item);
}

KVT_CB_NOTIFY_EVENT *kvt_event_make_notify_item(KVT_EVENT_NOTIFY_ITEM *p_event_item)
{
    if (!p_event_item)
        return NULL;
    if (p_event_item->kvt_cb_idx == KVT_CB_IDX_GET_EVENT) {
        KVT_CB_NOTIFY_EVENT *event = g_new0(KVT_CB_NOTIFY_EVENT, 1);
        int *reason = g_new(int, 1);
        *reason = p_event_item->discon_reason;
        event->data = reason;
        event->event_value = p_event_item->event_value;
        event->session_id = p_event_item->session_id;
        return event;
    }
    if (p_event_item->kvt_cb_idx == KVT_CB_IDX_GET_FRAME)
        return g_new0(KVT_CB_NOTIFY_EVENT, 1);
    return NULL;
}

static void kvt_event_deliver(KVT_EVENT_NOTIFY_ITEM *item)
{
    KVT_CB_NOTIFY_EVENT *event = kvt_event_make_notify_item(item);
    if (event) {
        kvt_cb_func_run(item->kvt_cb_idx, event);
        g_free(event->data);
        g_free(event);
    }
    kvt_event_free_item(item);
}

gpointer kvt_event_th_func(gpointer p_arg)
{
    GAsyncQueue *queue = p_arg;
    on_event_thread = 1;
    while (__atomic_load_n(&g_event_th_info.is_run, __ATOMIC_ACQUIRE)) {
        KVT_EVENT_NOTIFY_ITEM *item;
        /* A stop request ends delivery between two events. */
        while (__atomic_load_n(&g_event_th_info.is_run, __ATOMIC_ACQUIRE) &&
               (item = g_async_queue_try_pop(queue)) != NULL) {
            KVT_HANDOFF_ACQUIRE(queue);
            kvt_event_deliver(item);
        }
        g_usleep(KVT_EVENT_POLL_USEC);
    }
    KVT_EVENT_NOTIFY_ITEM *left;
    while ((left = g_async_queue_try_pop(queue)) != NULL) {
        KVT_HANDOFF_ACQUIRE(queue);
        kvt_event_free_item(left);
    }
    return NULL;
}

int kvt_event_init(void)
{
    g_mutex_lock(&event_queue_lock);
    if (g_event_th_info.is_run) {
        g_mutex_unlock(&event_queue_lock);
        return -1;
    }
    GAsyncQueue *queue = g_async_queue_new();
    __atomic_store_n(&g_event_th_info.is_run, 1, __ATOMIC_RELEASE);
    g_event_th_info.event_queue = queue;
    GThread *thread = g_thread_try_new("kvt_event", kvt_event_th_func, queue, NULL);
    if (!thread) {
        __atomic_store_n(&g_event_th_info.is_run, 0, __ATOMIC_RELEASE);
        g_event_th_info.event_queue = NULL;
        g_async_queue_unref(queue);
        g_mutex_unlock(&event_queue_lock);
        return -1;
    }
    g_event_th_info.thread_id = thread;
    g_mutex_unlock(&event_queue_lock);
    return 0;
}

int kvt_event_close(void)
{
    g_mutex_lock(&event_queue_lock);
    if (!g_event_th_info.is_run) {
        g_mutex_unlock(&event_queue_lock);
        return -1;
    }
    __atomic_store_n(&g_event_th_info.is_run, 0, __ATOMIC_RELEASE);
    GThread *thread = g_event_th_info.thread_id;
    GAsyncQueue *queue = g_event_th_info.event_queue;
    g_event_th_info.thread_id = NULL;
    g_event_th_info.event_queue = NULL;
    g_mutex_unlock(&event_queue_lock);

    g_thread_join(thread);
    g_async_queue_unref(queue);
    return 0;
}

int kvt_event_push_queue(unsigned int p_session_id, int p_idx, int p_value, int p_reason)
{
    if (p_idx < 0 || p_idx > KVT_CB_IDX_GET_FRAME)
        return -1;
    if (p_value < 0 || p_value >= KVT_EVENT_END)
        return -1;
    KVT_EVENT_NOTIFY_ITEM *item = g_new(KVT_EVENT_NOTIFY_ITEM, 1);
    item->event_value = p_value;
    item->discon_reason = p_reason;
    item->kvt_cb_idx = p_idx;
    item->session_id = p_session_id;

    g_mutex_lock(&event_queue_lock);
    GAsyncQueue *queue = g_event_th_info.event_queue;
    if (queue) {
        KVT_HANDOFF_RELEASE(queue);
        g_async_queue_push(queue, item);
    }
    g_mutex_unlock(&event_queue_lock);
    if (!queue) {
        g_free(item);
        return -1;
    }
    return 0;
}
