/* The control thread hands queued commands to the session thread. */
#include "session/kvt_control.h"
#include "support/kvt_def_internal.h"
#include "session/kvt_session.h"
#include "support/kvt_tsan.h"

#define CONTROL_POLL_US 1000

typedef struct {
    int is_run;
    GThread *thread_id;
    GAsyncQueue *cmd_queue;
} KVT_CONTROL_THREAD_INFO;

static KVT_CONTROL_THREAD_INFO g_control_th_info;
static guint g_session_id_key = 1;

static void free_cmd(KVT_CONTROL_CMD *cmd)
{
    g_free(cmd->data);
    g_free(cmd);
}

static gpointer kvt_control_th_func(gpointer arg)
{
    (void)arg;
    while (g_atomic_int_get(&g_control_th_info.is_run)) {
        KVT_CONTROL_CMD *cmd = g_async_queue_try_pop(g_control_th_info.cmd_queue);
        if (!cmd) {
            g_usleep(CONTROL_POLL_US);
            continue;
        }
        KVT_HANDOFF_ACQUIRE(g_control_th_info.cmd_queue);
        if (kvt_session_set_cmd(cmd) != 0)
            free_cmd(cmd);
    }
    KVT_CONTROL_CMD *cmd;
    while ((cmd = g_async_queue_try_pop(g_control_th_info.cmd_queue)))
        free_cmd(cmd);
    return NULL;
}

int kvt_control_init(void)
{
    if (g_atomic_int_get(&g_control_th_info.is_run))
        return -1;
    g_atomic_int_set(&g_control_th_info.is_run, 1);
    g_control_th_info.cmd_queue = g_async_queue_new();
    g_control_th_info.thread_id = g_thread_new("kvt_control", kvt_control_th_func, NULL);
    return 0;
}

int kvt_control_close(void)
{
    if (!g_atomic_int_get(&g_control_th_info.is_run))
        return -1;
    g_atomic_int_set(&g_control_th_info.is_run, 0);
    g_thread_join(g_control_th_info.thread_id);
    g_control_th_info.thread_id = NULL;
    g_async_queue_unref(g_control_th_info.cmd_queue);
    g_control_th_info.cmd_queue = NULL;
    return 0;
}

int kvt_control_set_cmd(int p_cmd, unsigned int p_session_id, void *p_data)
{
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
        cmd->session_id = (unsigned int)g_atomic_int_add(&g_session_id_key, 1);
        result = (int)cmd->session_id;
        break;
    case KVT_CMD_CREATE_TRACK: {
        const KVT_SET_TRACK *track = p_data;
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
    default:
        break;
    }
    KVT_HANDOFF_RELEASE(g_control_th_info.cmd_queue);
    g_async_queue_push(g_control_th_info.cmd_queue, cmd);
    return result;
}
