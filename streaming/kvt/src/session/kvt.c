/* Entry points of libkvt: start and stop order, argument checks, and the
 * frame lookup under the session table's lock. */
#include "kvt.h"

#include "events/kvt_callback.h"
#include "session/kvt_control.h"
#include "events/kvt_event.h"
#include "support/kvt_fd_reserve.h"
#include "frames/kvt_frame_queue.h"
#include "net/kvt_network.h"
#include "session/kvt_session.h"
#include "support/kvt_lock.h"
#include "kvt_util.h"

static gint g_kvt_is_run;
/* Serialises kvt_init and kvt_finalize. The event thread never takes it: a
 * callback's start or stop is refused before, so a stop that joins the
 * event thread cannot wait on its own callback. */
static GMutex g_kvt_life_lock;

static int kvt_init_locked(void)
{
    if (g_atomic_int_get(&g_kvt_is_run))
        return -1;
    kvt_util_reserve_fd0();
    if (kvt_control_init() != 0)
        return -1;
    if (kvt_session_init() != 0) {
        kvt_control_close();
        return -1;
    }
    if (kvt_event_init() != 0) {
        kvt_session_close();
        kvt_control_close();
        return -1;
    }
    kvt_cb_init();
    g_atomic_int_set(&g_kvt_is_run, 1);
    return 0;
}

/* Runs a start or stop under the lock; refused on the event thread, which
 * a stop would have to join. */
static int kvt_run_life_step(int (*step)(void))
{
    if (kvt_event_on_event_thread())
        return -1;
    kvt_mutex_lock(&g_kvt_life_lock);
    int result = step();
    kvt_mutex_unlock(&g_kvt_life_lock);
    return result;
}

int kvt_init(void)
{
    return kvt_run_life_step(kvt_init_locked);
}

static int kvt_finalize_locked(void)
{
    if (!g_atomic_int_get(&g_kvt_is_run))
        return -1;
    g_atomic_int_set(&g_kvt_is_run, 0);
    int failed = 0;
    failed |= kvt_control_close() != 0;
    failed |= kvt_session_close() != 0;
    failed |= kvt_event_close() != 0;
    failed |= kvt_cb_close() != 0;
    return failed ? -1 : 0;
}

int kvt_finalize(void)
{
    /* From a callback this is refused and changes nothing. */
    return kvt_run_life_step(kvt_finalize_locked);
}

int kvt_set_ip(char *p_ipv4, char *p_ipv6)
{
    return kvt_net_set_ip(p_ipv4, p_ipv6);
}

int kvt_set_udp_port_range(int p_start, int p_end)
{
    return kvt_net_set_udp_port_range(p_start, p_end);
}

int kvt_set_frame_queue_byte_limit(unsigned int p_bytes)
{
    return kvt_frame_queue_set_byte_limit(p_bytes);
}

int kvt_create_session(KVT_SET_SESSION p_session_setup)
{
    if (!g_atomic_int_get(&g_kvt_is_run))
        return -1;
    return kvt_control_set_cmd(KVT_CMD_CREATE_SESSION, 0, &p_session_setup);
}

int kvt_create_track(unsigned int p_session_id, KVT_SET_TRACK p_track_setup)
{
    if (!g_atomic_int_get(&g_kvt_is_run))
        return -1;
    return kvt_control_set_cmd(KVT_CMD_CREATE_TRACK, p_session_id, &p_track_setup);
}

int kvt_session_control(unsigned int p_session_id, int p_cmd_type, void *p_data)
{
    if (!g_atomic_int_get(&g_kvt_is_run) || p_cmd_type < KVT_CMD_SESSION_START || p_cmd_type > KVT_CMD_SET_ZUV_RTSP)
        return -1;
    return kvt_control_set_cmd(p_cmd_type, p_session_id, p_data);
}

static KVT_FRAME *kvt_get_frame_func(unsigned int ss_id)
{
    GPtrArray *array = kvt_session_get_array();
    GMutex *mutex = kvt_session_get_mutex();
    KVT_FRAME *frame = NULL;
    /* A stopped library has no frames; pollers then leave the session
     * lock to the stop, whose session thread needs it. */
    if (!g_atomic_int_get(&g_kvt_is_run) || !array || !mutex)
        return NULL;
    kvt_mutex_lock(mutex);
    for (guint i = 0; i < array->len; i++) {
        KVT_SESSION_ITEM *item = g_ptr_array_index(array, i);
        if (item->session_id == ss_id) {
            frame = kvt_session_pop_frame(item);
            break;
        }
    }
    kvt_mutex_unlock(mutex);
    return frame;
}

KVT_FRAME *kvt_get_frame_from_session(unsigned int p_session_id)
{
    return kvt_get_frame_func(p_session_id);
}

int kvt_register_callback_func(int p_idx, KVT_CB_FUNC_STANDARD p_cb_func)
{
    return kvt_cb_func_register(p_idx, p_cb_func);
}

int kvt_set_debug_mode(int p_mode, char *p_file_dir, unsigned int p_file_max_size)
{
    if (p_mode != KVT_DEBUG_STDOUT && p_mode != KVT_DEBUG_FILE)
        return -1;
    return kvt_util_set_debug_mode(p_mode, p_file_dir, p_file_max_size);
}
