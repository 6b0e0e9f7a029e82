/* The control thread hands queued commands to the session thread. */
#include "session/kvt_control.h"
#include "support/kvt_def_internal.h"
#include "session/kvt_session.h"
#include "support/kvt_lock.h"
#include "support/kvt_tsan.h"

/* Pause between two looks at an empty queue, in microseconds: a new command waits about 1 ms at
   most before it is picked up, and a stop is noticed after the same delay. */
#define CONTROL_POLL_US 1000

typedef struct {
    int is_run;
    GThread *thread_id;
    GAsyncQueue *cmd_queue;
} KVT_CONTROL_THREAD_INFO;

/* The fields is_run and cmd_queue change together under g_control_queue_lock, while the thread's
   loop reads is_run atomically without it. */
static KVT_CONTROL_THREAD_INFO g_control_th_info;
/* Counts on across a stop and a new start, so identifiers are not handed out again after kvt_init
   runs a second time. */
static guint g_session_id_key = 1;
/* Orders a push against kvt_control_close: a command is queued only while
 * the queue is live under this lock, so none lands on a released queue. */
static GMutex g_control_queue_lock;

static void free_cmd(KVT_CONTROL_CMD *cmd)
{
    g_free(cmd->data);
    g_free(cmd);
}

/* Frees what no session will take over; each pop is followed by the acquire mark that matches the
   release in kvt_control_set_cmd. */
static void drain_cmds(GAsyncQueue *queue)
{
    KVT_CONTROL_CMD *cmd;
    while ((cmd = g_async_queue_try_pop(queue))) {
        KVT_HANDOFF_ACQUIRE(queue);
        free_cmd(cmd);
    }
}

static gpointer kvt_control_th_func(gpointer arg)
{
    /* The queue comes as the argument because kvt_control_close clears g_control_th_info.cmd_queue
       while this loop may still be running. */
    GAsyncQueue *queue = arg;
    while (g_atomic_int_get(&g_control_th_info.is_run)) {
        KVT_CONTROL_CMD *cmd = g_async_queue_try_pop(queue);
        if (!cmd) {
            g_usleep(CONTROL_POLL_US);
            continue;
        }
        KVT_HANDOFF_ACQUIRE(queue);
        /* A result of 0 hands the command over to the session side; on any other result it still
           belongs to this thread and is freed here. */
        if (kvt_session_set_cmd(cmd) != 0)
            free_cmd(cmd);
    }
    drain_cmds(queue);
    return NULL;
}

int kvt_control_init(void)
{
    kvt_mutex_lock(&g_control_queue_lock);
    if (g_atomic_int_get(&g_control_th_info.is_run)) {
        kvt_mutex_unlock(&g_control_queue_lock);
        return -1;
    }
    GAsyncQueue *queue = g_async_queue_new();
    g_control_th_info.cmd_queue = queue;
    g_atomic_int_set(&g_control_th_info.is_run, 1);
    g_control_th_info.thread_id = g_thread_new("kvt_control", kvt_control_th_func, queue);
    kvt_mutex_unlock(&g_control_queue_lock);
    return 0;
}

int kvt_control_close(void)
{
    kvt_mutex_lock(&g_control_queue_lock);
    if (!g_atomic_int_get(&g_control_th_info.is_run)) {
        kvt_mutex_unlock(&g_control_queue_lock);
        return -1;
    }
    /* From here on no command is queued: a caller that meets the stop is
     * refused instead. */
    g_atomic_int_set(&g_control_th_info.is_run, 0);
    GThread *thread = g_control_th_info.thread_id;
    GAsyncQueue *queue = g_control_th_info.cmd_queue;
    g_control_th_info.thread_id = NULL;
    g_control_th_info.cmd_queue = NULL;
    kvt_mutex_unlock(&g_control_queue_lock);

    /* The thread holds no reference of its own to the queue, so the join has to come before the
       unref that releases it. */
    g_thread_join(thread);
    drain_cmds(queue);
    g_async_queue_unref(queue);
    return 0;
}

int kvt_control_set_cmd(int p_cmd, unsigned int p_session_id, void *p_data)
{
    /* An early refusal without the lock; the test that counts is the one on the queue further
       down, since a stop can come in between. */
    if (!g_atomic_int_get(&g_control_th_info.is_run) || p_cmd < KVT_CMD_CREATE_SESSION ||
        p_cmd >= KVT_CMD_END)
        return -1;
    KVT_CONTROL_CMD *cmd = g_new0(KVT_CONTROL_CMD, 1);
    cmd->cmd = p_cmd;
    cmd->session_id = p_session_id;
    int result = 0;
    switch (p_cmd) {
    case KVT_CMD_CREATE_SESSION:
        cmd->data = kvt_memdup(p_data, sizeof(KVT_SET_SESSION));
        break;
    case KVT_CMD_CREATE_TRACK: {
        const KVT_SET_TRACK *track = p_data;
        /* Only video and audio codecs are checked against their ranges; any other track type
           passes as it is. */
        int ok = track->track_type == KVT_TRACK_TYPE_VIDEO
                     ? track->codec_type >= KVT_VIDEO_CODEC_AUTO && track->codec_type <= KVT_VIDEO_CODEC_MJPEG
                 : track->track_type == KVT_TRACK_TYPE_AUDIO
                     ? track->codec_type >= KVT_AUDIO_CODEC_AUTO && track->codec_type <= KVT_AUDIO_CODEC_AAC
                     : 1;
        if (!ok) {
            g_free(cmd);
            return -1;
        }
        cmd->data = kvt_memdup(p_data, sizeof(KVT_SET_TRACK));
        break;
    }
    case KVT_CMD_SET_REPLAY:
        if (!p_data) {
            g_free(cmd);
            return -1;
        }
        cmd->data = kvt_memdup(p_data, sizeof(KVT_SET_REPLAY));
        break;
    case KVT_CMD_SET_ZUV_RTSP:
        if (!p_data) {
            g_free(cmd);
            return -1;
        }
        cmd->data = kvt_memdup(p_data, sizeof(KVT_SET_ZUV_RTSP));
        break;
    /* The other commands carry no record, so data stays NULL from g_new0. */
    default:
        break;
    }
    kvt_mutex_lock(&g_control_queue_lock);
    GAsyncQueue *queue = g_control_th_info.cmd_queue;
    if (!queue) {
        kvt_mutex_unlock(&g_control_queue_lock);
        free_cmd(cmd);
        return -1;
    }
    if (p_cmd == KVT_CMD_CREATE_SESSION) {
        /* Taken only for a queued command, so a refused call uses none. */
        cmd->session_id = (unsigned int)g_atomic_int_add(&g_session_id_key, 1);
        result = (int)cmd->session_id;
    }
    /* The mark and the copy into result come before the push, because the control thread may pop
       and free the command at once. */
    KVT_HANDOFF_RELEASE(queue);
    g_async_queue_push(queue, cmd);
    kvt_mutex_unlock(&g_control_queue_lock);
    return result;
}
