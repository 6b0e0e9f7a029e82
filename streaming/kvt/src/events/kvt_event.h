/* Event queue and event thread: status changes from the session thread
 * reach the registered callback on the event thread only. */
#ifndef KVT_EVENT_H
#define KVT_EVENT_H

#include <stdint.h>
#include <glib.h>

#include "kvt_def.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_EVENT_POLL_USEC 10000

typedef struct {
    int event_value;
    int discon_reason;
    int kvt_cb_idx;
    uint32_t session_id;
} KVT_EVENT_NOTIFY_ITEM;

typedef struct {
    int is_run;
    GThread *thread_id;
    GAsyncQueue *event_queue; /* of KVT_EVENT_NOTIFY_ITEM * */
} KVT_EVENT_THREAD_INFO;

extern KVT_EVENT_THREAD_INFO g_event_th_info;

/* Starts the event thread; -1 when it already runs. */
int kvt_event_init(void);
/* Stops and joins the event thread; items still queued are freed without
 * a callback. -1 when it does not run. */
int kvt_event_close(void);
/* Queues an event for callback slot p_idx (0-1) with value p_value (0-2);
 * -1 for other values or when the event thread does not run. */
int kvt_event_push_queue(unsigned int p_session_id, int p_idx, int p_value, int p_reason);
/* New callback event for the item (slot 0: its values and a new int with
 * the reason in data; slot 1: all zero), or NULL for another slot. The
 * caller frees data and the event with g_free. */
KVT_CB_NOTIFY_EVENT *kvt_event_make_notify_item(KVT_EVENT_NOTIFY_ITEM *p_event_item);
gpointer kvt_event_th_func(gpointer p_arg);
/* 1 on the event thread (inside a callback), else 0. */
int kvt_event_on_event_thread(void);

#ifdef __cplusplus
}
#endif

#endif
