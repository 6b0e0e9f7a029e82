/* Entry points of libkvtctl: start and stop, channel records and their
 * array, the per-channel buffer queues, and the application callback. */
#include <stdio.h>
#include <string.h>

#include "kvt_util.h"
#include "kvtctl_internal.h"
#include "zuvutils.h"

static int g_init;
static void *g_channels;
/* Serialises kvtctl_init and kvtctl_finalize. A stop holds it while it
 * joins the worker and libkvt's event thread, so on those threads it is
 * only tried (lock_life). */
static pthread_mutex_t g_life_lock = PTHREAD_MUTEX_INITIALIZER;
/* libkvt was started by kvtctl_init and is still running: a finalize on
 * libkvt's event thread cannot stop it, so the next init takes it over and
 * the next finalize on another thread stops it. Under g_life_lock. */
static int g_kvt_started;
/* Held over every change of the channel array (add, remove, finalize) with
 * the initialised flag's check before it, so that an index found under it
 * still names the same channel when it is removed, and over the entry
 * points' session commands, so that none reaches libkvt while finalize
 * stops it. Lookups need not take it; it is never held while the
 * application is called. */
static pthread_mutex_t g_channels_lock = PTHREAD_MUTEX_INITIALIZER;
static KVTCTL_CB_FUNC g_callback;
static void *g_callback_data;
static KVTCTL_CLOCK_FUNC g_clock = ku_get_milisec;
static GOnce g_gst_once = G_ONCE_INIT;

/* Set by tests while the worker reads it. */
void kvtctl_set_clock(KVTCTL_CLOCK_FUNC clock)
{
    __atomic_store_n(&g_clock, clock ? clock : ku_get_milisec, __ATOMIC_RELAXED);
}

int64_t kvtctl_now(void)
{
    return __atomic_load_n(&g_clock, __ATOMIC_RELAXED)();
}

int kvtctl_is_init(void)
{
    return g_atomic_int_get(&g_init);
}

void *kvtctl_channels(void)
{
    return g_channels;
}

void kvtctl_report(int ch, int code)
{
    KVTCTL_CB_FUNC callback = __atomic_load_n(&g_callback, __ATOMIC_ACQUIRE);
    if (callback)
        callback(__atomic_load_n(&g_callback_data, __ATOMIC_ACQUIRE), ch, code);
}

void kvtctl_clear_stats(KVTCTL_SESS *s)
{
    pthread_mutex_lock(&s->mutex);
    s->width = s->height = 0;
    s->frame_rate = 0;
    s->byte_rate = 0;
    s->is_unsupported_res = 0;
    s->no_iframe_count = 0;
    s->last_frame_t = 0;
    s->rate_start_t = 0;
    s->rate_bytes = s->rate_frames = 0;
    s->i_f_cnt = s->p_f_cnt = s->a_f_cnt = 0;
    s->i_d_cnt = s->p_d_cnt = s->a_d_cnt = 0;
    pthread_mutex_unlock(&s->mutex);
}

void kvtctl_sess_free(void *data)
{
    KVTCTL_SESS *s = data;
    GstBuffer *buffer;
    while ((buffer = ku_queue_pop(s->v_q)))
        gst_buffer_unref(buffer);
    while ((buffer = ku_queue_pop(s->a_q)))
        gst_buffer_unref(buffer);
    ku_queue_free(s->v_q);
    ku_queue_free(s->a_q);
    pthread_mutex_destroy(&s->mutex);
    pthread_mutex_destroy(&s->state_lock);
    memset(s->session_setup.passwd, 0, sizeof s->session_setup.passwd);
    g_free(s);
}

void *kvtctl_sess_alloc(void)
{
    KVTCTL_SESS *s = g_try_new0(KVTCTL_SESS, 1);
    if (!s)
        return NULL;
    pthread_mutex_init(&s->mutex, NULL);
    pthread_mutex_init(&s->state_lock, NULL);
    s->v_q = ku_queue_alloc();
    s->a_q = ku_queue_alloc();
    void *handle = ku_obj_create(s, kvtctl_sess_free);
    if (!handle)
        kvtctl_sess_free(s);
    return handle;
}

void kvtctl_sess_ref(void *handle)
{
    ku_obj_ref(handle);
}

void kvtctl_sess_unref(void *handle)
{
    ku_obj_unref(handle);
}

KVTCTL_SESS *kvtctl_sess_get_data(void *handle)
{
    return ku_obj_get_data(handle);
}

static void *find(int by_kvt_id, int value, unsigned int *index)
{
    if (!g_channels)
        return NULL;
    for (unsigned int i = 0; i < ku_array_get_size(g_channels); i++) {
        void *handle = ku_array_get_index_and_ref(g_channels, i);
        if (!handle)
            continue;
        KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
        /* The worker sets the session id while others look channels up. */
        if ((by_kvt_id ? g_atomic_int_get(&s->kvt_id) : s->ch) == value) {
            if (index)
                *index = i;
            return handle;
        }
        ku_obj_unref(handle);
    }
    return NULL;
}

void *kvtctl_find_by_ch(int ch)
{
    return find(0, ch, NULL);
}

void *kvtctl_find_by_kvt_id(int kvt_id)
{
    return find(1, kvt_id, NULL);
}

/* Stops a started channel: no reconnection, statistics cleared, its
 * session torn down. A connect of the worker in progress sees the cleared
 * flags and tears its new session down itself. */
static void stop_channel(KVTCTL_SESS *s, unsigned int p_id)
{
    pthread_mutex_lock(&s->state_lock);
    if (g_atomic_int_get(&s->is_start)) {
        kvt_debug_print("[%s][%d] Start - p_id[%d]\n", "kvtctl_stop", __LINE__, p_id);
        g_atomic_int_set(&s->is_start, 0);
        g_atomic_int_set(&s->is_reconnect, 0);
        kvtctl_set_fail_t(s, 0);
        kvtctl_clear_stats(s);
        kvt_session_control((unsigned)g_atomic_int_get(&s->kvt_id), KVT_CMD_SESSION_TEARDOWN, NULL);
        kvt_debug_print("[%s][%d] End - p_id[%d]\n", "kvtctl_stop", __LINE__, p_id);
    }
    pthread_mutex_unlock(&s->state_lock);
}

static gpointer init_gstreamer(gpointer arg)
{
    (void)arg;
    gst_init(NULL, NULL);
    guint major, minor, micro, nano;
    gst_version(&major, &minor, &micro, &nano);
    return NULL;
}

/* Takes g_life_lock; 0, or -1 on the worker or inside libkvt's event
 * callback when another thread holds it: that start or stop may be joining
 * the calling thread. */
static int lock_life(void)
{
    if (!kvtctl_on_worker() && !kvtctl_in_event_callback()) {
        pthread_mutex_lock(&g_life_lock);
        return 0;
    }
    return pthread_mutex_trylock(&g_life_lock) == 0 ? 0 : -1;
}

int kvtctl_init(void)
{
    printf("[%s][%d] Start\n", __func__, __LINE__);
    g_once(&g_gst_once, init_gstreamer, NULL);
    if (lock_life() != 0)
        return -1;
    if (kvtctl_is_init()) {
        pthread_mutex_unlock(&g_life_lock);
        return 0;
    }
    /* The worker of a bridge stopped from its own callback is on its way
     * out: a new one starts once it is gone. */
    if (kvtctl_on_worker()) {
        pthread_mutex_unlock(&g_life_lock);
        return -1;
    }
    kvtctl_worker_join();
    if (!g_kvt_started) {
        if (kvt_init() != 0) {
            printf("[%s][%d] kvt_init() failed\n", __func__, __LINE__);
            pthread_mutex_unlock(&g_life_lock);
            return -1;
        }
        g_kvt_started = 1;
    }
    if (kvt_register_callback_func(KVT_CB_IDX_GET_EVENT, kvtctl_kvt_cb_func) != 0) {
        printf("[%s][%d] kvt_register_callback_func() failed\n", __func__, __LINE__);
        if (!kvtctl_in_event_callback()) {
            kvt_finalize();
            g_kvt_started = 0;
        }
        pthread_mutex_unlock(&g_life_lock);
        return -1;
    }
    kvt_set_debug_mode(KVT_DEBUG_FILE, "/tmp/logs/kvtlog", 262144);
    pthread_mutex_lock(&g_channels_lock);
    if (!g_channels)
        g_channels = ku_array_alloc();
    g_atomic_int_set(&g_init, 1);
    pthread_mutex_unlock(&g_channels_lock);
    kvtctl_worker_start();
    pthread_mutex_unlock(&g_life_lock);
    printf("[%s][%d] End\n", __func__, __LINE__);
    return 0;
}

/* From the worker (a code 7 report, the stall hook) the worker is left to
 * end by itself and is joined by the next init or finalize; inside libkvt's
 * event callback libkvt keeps running (see g_kvt_started). */
int kvtctl_finalize(void)
{
    printf("[%s][%d] Start\n", __func__, __LINE__);
    if (lock_life() != 0)
        return -1;
    if (kvtctl_is_init()) {
        pthread_mutex_lock(&g_channels_lock);
        void *handle;
        while ((handle = ku_array_get_index(g_channels, 0))) {
            ku_array_remove_index(g_channels, 0);
            KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
            stop_channel(s, (unsigned)s->ch);
            ku_obj_unref(handle);
        }
        g_atomic_int_set(&g_init, 0);
        pthread_mutex_unlock(&g_channels_lock);
    }
    if (!kvtctl_on_worker())
        kvtctl_worker_join();
    /* libkvt stops too, so that the bridge can be started again. */
    if (g_kvt_started && !kvtctl_in_event_callback()) {
        kvt_finalize();
        g_kvt_started = 0;
    }
    pthread_mutex_unlock(&g_life_lock);
    printf("[%s][%d] End\n", __func__, __LINE__);
    return 0;
}

int kvt_ctl_set_ip(char *p_ipv4, char *p_ipv6)
{
    printf("[%s][%d] Start - p_ipv4[%s] p_ipv6[%s]\n", __func__, __LINE__, p_ipv4 ? p_ipv4 : "",
           p_ipv6 ? p_ipv6 : "");
    kvt_debug_print("[%s][%d] p_ipv4[%s] p_ipv6[%s]\n", __func__, __LINE__, p_ipv4 ? p_ipv4 : "",
                    p_ipv6 ? p_ipv6 : "");
    kvt_set_ip(p_ipv4, p_ipv6);
    printf("[%s][%d] End\n", __func__, __LINE__);
    return 0;
}

int kvt_ctl_set_udp_port_range(int p_start, int p_end)
{
    printf("[%s][%d] Start - p_start[%d] p_end[%d]\n", __func__, __LINE__, p_start, p_end);
    kvt_set_udp_port_range(p_start, p_end);
    printf("[%s][%d] End\n", __func__, __LINE__);
    return 0;
}

int kvtctl_regiter_cb_func(void *user_data, KVTCTL_CB_FUNC callback)
{
    /* Registered from any thread while the worker and libkvt's event
     * thread report. */
    __atomic_store_n(&g_callback_data, user_data, __ATOMIC_RELEASE);
    __atomic_store_n(&g_callback, callback, __ATOMIC_RELEASE);
    return 0;
}

int kvtctl_add(int ch, char *ip, int port, char *entry_point, char *user, char *password,
               int transport)
{
    if (!kvtctl_is_init() || transport < KVT_IN_TYPE_TCP || transport > KVT_IN_TYPE_MULTICAST)
        return -1;
    void *handle = kvtctl_sess_alloc();
    if (!handle)
        return -1;
    KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
    KVT_SET_SESSION *set = &s->session_setup;
    g_strlcpy(set->ip_addr, ip ? ip : "", sizeof set->ip_addr);
    set->rtsp_port = (uint32_t)port;
    g_strlcpy(set->entry_point, entry_point ? entry_point : "", sizeof set->entry_point);
    g_strlcpy(set->id, user ? user : "", sizeof set->id);
    g_strlcpy(set->passwd, password ? password : "", sizeof set->passwd);
    set->internet_protocol_type = transport;
    set->streaming_protocol_type = KVT_SP_TYPE_RTSP;
    set->playback_type = KVT_PB_TYPE_NONE;
    s->video_track.track_type = KVT_TRACK_TYPE_VIDEO;
    s->video_track.codec_type = KVT_VIDEO_CODEC_AUTO;
    s->audio_track.track_type = KVT_TRACK_TYPE_AUDIO;
    s->audio_track.codec_type = KVT_AUDIO_CODEC_G711;
    s->ch = ch;
    pthread_mutex_lock(&g_channels_lock);
    int added = kvtctl_is_init();
    if (added)
        ku_array_append(g_channels, handle);
    pthread_mutex_unlock(&g_channels_lock);
    if (!added) {
        ku_obj_unref(handle);
        return -1;
    }
    printf("[%s][%d] End - id[%d]\n", __func__, __LINE__, ch);
    return 0;
}

int kvtctl_set_seedmac(unsigned int p_id, char *p_mac)
{
    if (!kvtctl_is_init())
        return -1;
    kvt_debug_print("[%s][%d] p_id[%d] p_mac[%s]\n", __func__, __LINE__, p_id, p_mac ? p_mac : "");
    void *handle = kvtctl_find_by_ch((int)p_id);
    if (!handle) {
        kvt_debug_print("[%s][%d] End - p_id[%d] p_mac[%s] no match\n", __func__, __LINE__, p_id,
                        p_mac ? p_mac : "");
        return -1;
    }
    KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
    pthread_mutex_lock(&s->state_lock);
    g_strlcpy(s->session_setup.seed_mac, p_mac ? p_mac : "", sizeof s->session_setup.seed_mac);
    kvt_debug_print("[%s][%d] End p_id[%d] p_mac[%s]\n", __func__, __LINE__, p_id,
                    s->session_setup.seed_mac);
    pthread_mutex_unlock(&s->state_lock);
    ku_obj_unref(handle);
    return 0;
}

int kvtctl_remove(unsigned int p_id)
{
    if (!kvtctl_is_init())
        return -1;
    kvt_debug_print("[%s][%d] Start - p_id[%d]\n", __func__, __LINE__, p_id);
    /* Found and taken out in one step: a removal beside it cannot shift
     * the array in between. */
    unsigned int index = 0;
    pthread_mutex_lock(&g_channels_lock);
    void *handle = kvtctl_is_init() ? find(0, (int)p_id, &index) : NULL;
    if (!handle) {
        pthread_mutex_unlock(&g_channels_lock);
        kvt_debug_print("[%s][%d] End - no match - p_id[%d]\n", __func__, __LINE__, p_id);
        return -1;
    }
    ku_array_remove_index(g_channels, index);
    KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
    pthread_mutex_lock(&s->state_lock);
    if (g_atomic_int_get(&s->is_start)) {
        g_atomic_int_set(&s->is_start, 0);
        g_atomic_int_set(&s->is_reconnect, 0);
        g_atomic_int_set(&s->is_connected, 0);
        kvt_session_control((unsigned)g_atomic_int_get(&s->kvt_id), KVT_CMD_SESSION_TEARDOWN, NULL);
    }
    pthread_mutex_unlock(&s->state_lock);
    pthread_mutex_unlock(&g_channels_lock);
    ku_obj_unref(handle);  /* the array's reference */
    ku_obj_unref(handle);  /* the lookup's */
    kvt_debug_print("[%s][%d] End - p_id[%d]\n", __func__, __LINE__, p_id);
    return 0;
}

/* The channel with a reference, or NULL (logged) when the bridge is not
 * running or none matches. */
static void *lookup(unsigned int p_id, const char *caller)
{
    if (!kvtctl_is_init())
        return NULL;
    void *handle = kvtctl_find_by_ch((int)p_id);
    if (!handle)
        kvt_debug_print("[%s][%d] End - no match - p_id[%d]\n", caller, __LINE__, p_id);
    return handle;
}

int kvtctl_start(unsigned int p_id)
{
    void *handle = lookup(p_id, __func__);
    if (!handle)
        return -1;
    KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
    pthread_mutex_lock(&s->state_lock);
    if (!g_atomic_int_get(&s->is_start)) {
        kvt_debug_print("[%s][%d] Start - p_id[%d]\n", __func__, __LINE__, p_id);
        kvtctl_set_fail_t(s, 0);
        kvtctl_clear_stats(s);
        g_atomic_int_set(&s->is_reconnect, 1);
        g_atomic_int_set(&s->is_start, 1);
        kvt_debug_print("[%s][%d] End - p_id[%d]\n", __func__, __LINE__, p_id);
    }
    pthread_mutex_unlock(&s->state_lock);
    ku_obj_unref(handle);
    return 0;
}

int kvtctl_stop(unsigned int p_id)
{
    pthread_mutex_lock(&g_channels_lock);
    void *handle = lookup(p_id, __func__);
    if (handle)
        stop_channel(kvtctl_sess_get_data(handle), p_id);
    pthread_mutex_unlock(&g_channels_lock);
    if (!handle)
        return -1;
    ku_obj_unref(handle);
    return 0;
}

static GstBuffer *pop_buffer(int ch, int video)
{
    if (!kvtctl_is_init())
        return KVTCTL_NOT_INIT;
    void *handle = kvtctl_find_by_ch(ch);
    if (!handle)
        return NULL;
    KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
    GstBuffer *buffer = NULL;
    if (g_atomic_int_get(&s->is_start)) {
        if (video) {
            pthread_mutex_lock(&s->mutex);
            buffer = ku_queue_pop(s->v_q);
            pthread_mutex_unlock(&s->mutex);
        } else {
            buffer = ku_queue_pop(s->a_q);
        }
    }
    ku_obj_unref(handle);
    return buffer;
}

GstBuffer *kvtctl_get_v_gst_buff(int ch)
{
    return pop_buffer(ch, 1);
}

GstBuffer *kvtctl_get_a_gst_buff(int ch)
{
    return pop_buffer(ch, 0);
}

int kvtctl_get_info(int ch, int *width, int *height, double *frame_rate, int *byte_rate)
{
    if (width) *width = 0;
    if (height) *height = 0;
    if (frame_rate) *frame_rate = 0;
    if (byte_rate) *byte_rate = 0;
    if (!kvtctl_is_init())
        return -1;
    void *handle = kvtctl_find_by_ch(ch);
    if (!handle)
        return -1;
    KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
    pthread_mutex_lock(&s->mutex);
    if (width) *width = s->width;
    if (height) *height = s->height;
    if (frame_rate) *frame_rate = s->frame_rate;
    if (byte_rate) *byte_rate = s->byte_rate;
    pthread_mutex_unlock(&s->mutex);
    ku_obj_unref(handle);
    return 0;
}
