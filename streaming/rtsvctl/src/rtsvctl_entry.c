/* Start and stop of the bridge, entry points and their tracks, and the
 * video-loss command. */
#include "rtsvctl_internal.h"

#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zuvutils.h"

/* Keeps the bridge's shared state and runs its life: a start sets up the streaming server, the
   entry list, the sink thread and the bypass queue, and a stop takes them down again. A start with
   port 0 leaves the server out, and frames then go to the bypass queue alone. Entry points exist
   only while the server runs; each is added first and then given its tracks by entry-point id.
   lifecycle_lock orders starts and stops, while entry_change guards changes to the list. Threads
   that merely walk the list take a reference on an entry instead of that lock. */
RTSVCTL_STATE g_rtsvctl = {
    .entry_change = PTHREAD_MUTEX_INITIALIZER,
    .bypass_lock = PTHREAD_MUTEX_INITIALIZER,
};
char g_mcast_ipv4_addr[100];

/* Registered from any thread while the server's thread calls them. */
int rtsvctl_regiter_user_cb_func(void *user, rtsvctl_user_cb callback)
{
    /* The data pointer is stored before the callback, both with release order, so a thread that
       loads the new callback with acquire order also sees the data stored for it. */
    __atomic_store_n(&g_rtsvctl.user_data, user, __ATOMIC_RELEASE);
    __atomic_store_n(&g_rtsvctl.user_cb, callback, __ATOMIC_RELEASE);
    return 0;
}

int rtsvctl_regiter_svrip_cb_func(void *user, rtsvctl_svrip_cb callback)
{
    __atomic_store_n(&g_rtsvctl.user_data, user, __ATOMIC_RELEASE);
    __atomic_store_n(&g_rtsvctl.svrip_cb, callback, __ATOMIC_RELEASE);
    return 0;
}

/* "239.a.b.c" from the last three bytes of eth0's hardware address. */
static void make_mcast_address(void)
{
    /* This address is written first so that it stays in force when the socket cannot be opened or
       eth0 gives no hardware address. */
    strcpy(g_mcast_ipv4_addr, "239.1.2.3");
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return;
    struct ifreq request;
    /* The cleared structure supplies the terminator that strncpy leaves out when a name fills the
       whole length it is given. */
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "eth0", sizeof request.ifr_name - 1);
    if (ioctl(sock, SIOCGIFHWADDR, &request) == 0) {
        /* sa_data is plain char, which may be signed; read that way, a byte of 0xff would print as
           -1. As unsigned bytes, a hardware address ending in 0a:1b:ff gives 239.10.27.255. */
        const unsigned char *mac = (const unsigned char *)request.ifr_hwaddr.sa_data;
        snprintf(g_mcast_ipv4_addr, sizeof g_mcast_ipv4_addr, "239.%d.%d.%d", mac[3], mac[4], mac[5]);
        printf("[%s][%d] g_mcast_ipv4_addr[%s]\n", __func__, __LINE__, g_mcast_ipv4_addr);
    }
    close(sock);
}

/* Must run before rtsv_init, which already calls the server-address callback and so needs it
   registered. */
static void configure_server(int port)
{
    rtsv_set_ipv6_support(0);
    rtsv_set_rtsp_port(port);
    rtsv_set_rtsp_realm("ZUV_TALVO");
    rtsv_set_max_connection(64, 64, 64);
    rtsv_set_session_timeout(60000);
    rtsv_set_streaming_info_print(0);
    rtsv_set_bitrate_control_data(6, 10000, 1000);
    rtsv_set_thread_priority(-1);
    rtsv_register_callback_func(RTSV_CB_GET_PASSWORD, yq_rtsv_cb_get_password);
    rtsv_register_callback_func(RTSV_CB_GET_SVR_IP, yq_rtsv_cb_get_svr_ip);
    rtsv_register_callback_func(RTSV_CB_GET_STREAMING_INFO, yq_rtsv_cb_get_streaming_info);
    rtsv_register_callback_func(RTSV_CB_GET_DATE_INFO, yq_rtsv_cb_get_date_info);
    rtsv_register_callback_func(RTSV_CB_NOTI_BITRATE, yq_rtsv_cb_noti_bitrate_ud);
    rtsv_register_callback_func(RTSV_CB_SESSION_CHANGED, yq_rtsv_cb_session_changed);
    rtsv_register_callback_func(RTSV_CB_GET_COVERT, yq_rtsv_cb_get_covert);
    rtsv_register_callback_func(RTSV_CB_GET_UDP_PORT, yq_rtsv_cb_get_udp_port);
    rtsv_register_callback_func(RTSV_CB_GET_MCAST_INFO, yq_rtsv_cb_get_mcast_info);
}

/* Serialises start and stop against each other. It is held while
 * rtsv_init calls the server-address callback and while rtsv_close waits
 * for the server's thread, which calls the credentials callback; a start
 * or stop from either callback is refused instead of waiting for it. */
static pthread_mutex_t lifecycle_lock = PTHREAD_MUTEX_INITIALIZER;
/* Depth of application callbacks running on this thread. It is per thread, so a callback on the
   server's thread does not make a start or stop on another thread fail. */
static __thread int t_in_app_callback;

/* Counts up and down instead of setting a flag, so that when one callback leads to another, the
   end of the inner one does not clear the mark of the outer one. */
int rtsvctl_call_app(rtsvctl_app_call call, void *arg)
{
    t_in_app_callback++;
    int result = call(arg);
    t_in_app_callback--;
    return result;
}

/* The caller holds lifecycle_lock. A second start without a stop between returns -1 and changes
   nothing; a failed start leaves initialised at 0, so it can be tried again. */
static int init_locked(int rtsp_port)
{
    if (atomic_load(&g_rtsvctl.initialised))
        return -1;
    g_rtsvctl.server_port = rtsp_port;
    /* Port 0 skips the server, the list and the sink thread. server_running then stays 0, which
       makes the put functions use the bypass queue and rtsvctl_add return -1. */
    if (rtsp_port != 0) {
        make_mcast_address();
        configure_server(rtsp_port);
        if (rtsv_init() != 0) {
            printf("[%s][%d] rtsv_init failed\n", __func__, __LINE__);
            return -1;
        }
        /* A stop empties the list but keeps it, so a later start uses the same one again. */
        if (g_rtsvctl.entry_list == NULL)
            g_rtsvctl.entry_list = ku_array_alloc();
        /* Both flags are raised before the thread is created, so it finds them set from its first
           instruction. */
        atomic_store(&g_rtsvctl.server_running, 1);
        atomic_store(&g_rtsvctl.sink_running, 1);
        if (pthread_create(&g_rtsvctl.sink_thread, NULL, rtsvctl_sink_th_func, NULL) != 0) {
            /* Undoes the steps above in reverse order, so the failed start leaves no running
               server behind. */
            atomic_store(&g_rtsvctl.sink_running, 0);
            atomic_store(&g_rtsvctl.server_running, 0);
            rtsv_close();
            printf("[%s][%d] sink thread not started\n", __func__, __LINE__);
            return -1;
        }
    }
    /* The queue is opened in both modes and before initialised is set, since the put functions go
       ahead as soon as they see that flag. */
    rtsvctl_bypass_open();
    atomic_store(&g_rtsvctl.initialised, 1);
    return 0;
}

int rtsvctl_init(int rtsp_port)
{
    /* Tested before the lock is touched: the thread that holds the lock may be waiting for this
       very callback to return. */
    if (t_in_app_callback)
        return -1;
    pthread_mutex_lock(&lifecycle_lock);
    int result = init_locked(rtsp_port);
    pthread_mutex_unlock(&lifecycle_lock);
    return result;
}

/* Runs when the last reference to an entry is dropped, which may be in a walking thread some time
   after the entry left the list. rtsvctl_add also calls it directly when no handle could be made. */
static void entry_free(void *data)
{
    RTSVCTL_ENTRY *entry = data;
    pthread_mutex_destroy(&entry->lock);
    free(entry);
}

/* The reference keeps the entry's memory valid even if another thread removes it from the list
   meanwhile. Pass the handle to rtsvctl_entry_release after each non-NULL result, or the entry is
   never freed. */
RTSVCTL_ENTRY *rtsvctl_entry_at(unsigned int i, void **handle)
{
    *handle = ku_array_get_index_and_ref(g_rtsvctl.entry_list, i);
    return *handle != NULL ? ku_obj_get_data(*handle) : NULL;
}

void rtsvctl_entry_release(void *handle)
{
    ku_obj_unref(handle);
}

/* Removes entry i from the list, deletes its entry point and drops the
 * list's reference. The caller holds entry_change. */
static void remove_entry(unsigned int i)
{
    void *handle = ku_array_get_index(g_rtsvctl.entry_list, i);
    RTSVCTL_ENTRY *entry = ku_obj_get_data(handle);
    ku_array_remove_index(g_rtsvctl.entry_list, i);
    /* ep_id is read from the entry, so this has to come before the reference is dropped, which may
       free it. */
    rtsv_delete_entrypoint(entry->ep_id);
    ku_obj_unref(handle);
}

static int finalize_locked(void)
{
    if (!atomic_load(&g_rtsvctl.initialised))
        return -1;
    if (atomic_load(&g_rtsvctl.server_running)) {
        /* The sink thread is told to stop and joined first, so it no longer runs when the entries
           are removed and the server closes. */
        atomic_store(&g_rtsvctl.sink_running, 0);
        pthread_join(g_rtsvctl.sink_thread, NULL);
        /* Entry changes check the flag under the same lock: none adds to
         * the list once it has been emptied for the server's stop. */
        pthread_mutex_lock(&g_rtsvctl.entry_change);
        atomic_store(&g_rtsvctl.server_running, 0);
        /* Removal moves the later entries down, so taking index 0 until the size is 0 reaches them
           all. */
        while (ku_array_get_size(g_rtsvctl.entry_list) > 0)
            remove_entry(0);
        pthread_mutex_unlock(&g_rtsvctl.entry_change);
        /* Called after entry_change is released. rtsv_close waits for the server's thread, and a
           callback there that calls rtsvctl_delete needs that lock to get its -1 and return. */
        rtsv_close();
    }
    /* Cleared before the queue goes, so new puts turn back at once. A put already past the test
       finds the queue pointer NULL and frees its frame. */
    atomic_store(&g_rtsvctl.initialised, 0);
    atomic_store(&g_rtsvctl.server_running, 0);
    rtsvctl_bypass_close();
    return 0;
}

/* From the credentials callback this would join the server's own thread. */
int rtsvctl_finalize(void)
{
    if (t_in_app_callback)
        return -1;
    pthread_mutex_lock(&lifecycle_lock);
    int result = finalize_locked();
    pthread_mutex_unlock(&lifecycle_lock);
    return result;
}

int rtsvctl_set_http_tunneling_port(int port)
{
    return rtsv_set_http_tunneling_port(port);
}

/* Returns the new entry-point id, which rtsvctl_add_track needs, or -1. The channel number is not
   checked for duplicates, so one channel may have several entries. */
int rtsvctl_add(int ch, const char *name, int mode, int vloss)
{
    /* A quick refusal without the lock; the test repeated under entry_change is the one that
       decides. */
    if (!atomic_load(&g_rtsvctl.server_running))
        return -1;
    RTSVCTL_ENTRY *entry = calloc(1, sizeof *entry);
    if (entry == NULL)
        return -1;
    entry->ch = ch;
    snprintf(entry->ep_info.name, sizeof entry->ep_info.name, "%s", name ? name : "");
    entry->ep_info.word104 = 7;
    entry->ep_info.word108 = 1;
    /* Modes 1 and 2 are kept and other values become 0, so a mode of 5 is stored as 0. */
    entry->ep_info.mode = (mode == 1 || mode == 2) ? mode : 0;
    entry->ep_info.word120 = 6;
    pthread_mutex_init(&entry->lock, NULL);
    void *handle = ku_obj_create(entry, entry_free);
    /* Without a handle nothing else owns the entry, so it is freed directly. From here on,
       dropping the handle's reference frees it. */
    if (handle == NULL) {
        entry_free(entry);
        return -1;
    }
    /* The server is given a copy, so whatever the call writes there does not reach the entry's own
       ep_info. */
    RTSV_ENTRYPOINT_INFO info = entry->ep_info;
    pthread_mutex_lock(&g_rtsvctl.entry_change);
    if (!atomic_load(&g_rtsvctl.server_running)) {
        pthread_mutex_unlock(&g_rtsvctl.entry_change);
        ku_obj_unref(handle);
        return -1;
    }
    rtsv_create_entrypoint(&info, &entry->ep_id);
    /* Starting from the present time makes a new entry look as if video had just arrived, not as
       if it had been missing since time 0. */
    atomic_store(&entry->last_video_time, ku_get_milisec());
    entry->vloss = vloss;
    /* Once the lock is released a delete or finalize may free the entry. */
    int ep_id = entry->ep_id;
    /* Appended last, because walkers do not take entry_change and must find the id, time and vloss
       already filled in. The first reference now belongs to the list, and remove_entry drops it. */
    ku_array_append(g_rtsvctl.entry_list, handle);
    pthread_mutex_unlock(&g_rtsvctl.entry_change);
    printf("[%s][%d] ch[%d] ep_id[%d]\n", __func__, __LINE__, ch, ep_id);
    return ep_id;
}

/* The entry whose entry-point id is ep_id, with a reference held. */
static RTSVCTL_ENTRY *find_by_ep(int ep_id, void **handle, unsigned int *position)
{
    /* References to entries that do not match are dropped on the way; the one to a match passes to
       the caller. */
    for (unsigned int i = 0; i < ku_array_get_size(g_rtsvctl.entry_list); i++) {
        RTSVCTL_ENTRY *entry = rtsvctl_entry_at(i, handle);
        if (entry == NULL)
            break;
        if (entry->ep_id == ep_id) {
            if (position != NULL)
                *position = i;
            return entry;
        }
        rtsvctl_entry_release(*handle);
    }
    *handle = NULL;
    return NULL;
}

/* The number picks both the kind of track and the codec: 101 to 198 is video, 201 to 298 audio,
   301 to 398 metadata. Numbers between, such as 199 or 200, return -1. An entry holds at most one
   track of each kind. */
int rtsvctl_add_track(int ep_id, const char *name, int track_id)
{
    printf("[%s][%d] start p_ep_id[%d]\n", __func__, __LINE__, ep_id);
    pthread_mutex_lock(&g_rtsvctl.entry_change);
    if (!atomic_load(&g_rtsvctl.server_running)) {
        pthread_mutex_unlock(&g_rtsvctl.entry_change);
        return -1;
    }
    void *handle;
    RTSVCTL_ENTRY *entry = find_by_ep(ep_id, &handle, NULL);
    if (entry == NULL) {
        pthread_mutex_unlock(&g_rtsvctl.entry_change);
        printf("[%s][%d] entry is null\n", __func__, __LINE__);
        return -1;
    }
    atomic_int *track_field;
    RTSV_TRACK_INFO *info;
    const char *field_name;
    int media;
    if (track_id >= 101 && track_id <= 198) {
        track_field = &entry->ep_v_track_id, info = &entry->v_track_info;
        field_name = "ep_v_track_id", media = RTSV_MEDIA_VIDEO;
    } else if (track_id >= 201 && track_id <= 298) {
        track_field = &entry->ep_a_track_id, info = &entry->a_track_info;
        field_name = "ep_a_track_id", media = RTSV_MEDIA_AUDIO;
    } else if (track_id >= 301 && track_id <= 398) {
        track_field = &entry->ep_m_track_id, info = &entry->m_track_info;
        field_name = "ep_m_track_id", media = RTSV_MEDIA_META;
    } else {
        rtsvctl_entry_release(handle);
        pthread_mutex_unlock(&g_rtsvctl.entry_change);
        printf("[%s][%d] Error\n", __func__, __LINE__);
        return -1;
    }
    /* An id of 0 means that there is no track yet. Holding entry_change keeps two callers from
       both finding 0 and creating the track twice. */
    if (atomic_load(track_field) != 0) {
        rtsvctl_entry_release(handle);
        pthread_mutex_unlock(&g_rtsvctl.entry_change);
        printf("[%s][%d] %s is already set.\n", __func__, __LINE__, field_name);
        return -1;
    }
    memset(info, 0, sizeof *info);
    snprintf(info->name, sizeof info->name, "%s", name ? name : "");
    info->media_kind = media;
    /* Only 101 and 102 name a codec. A track made with 103 gets none, and video_kind then counts
       its frames as P. */
    if (media == RTSV_MEDIA_VIDEO)
        info->video_codec = track_id == 101 ? RTSV_CODEC_H264
                          : track_id == 102 ? RTSV_CODEC_H265 : RTSV_CODEC_NONE;
    info->audio_flag = media == RTSV_MEDIA_AUDIO;
    info->meta_flag = media == RTSV_MEDIA_META;
    info->word220 = -1;
    /* The server reaches the frame handles from rtsvctl_frame_alloc through these four functions. */
    info->frame_ref = rtsvctl_frame_ref;
    info->frame_unref = rtsvctl_frame_unref;
    info->frame_get_data = rtsvctl_frame_get_data;
    info->frame_get_info = rtsvctl_frame_get_info;
    RTSV_TRACK_INFO copy = *info;
    int32_t written = 0;
    rtsv_create_track(ep_id, &copy, &written);
    /* Stored after the track information is filled in: the put functions take a non-zero id as
       leave to read the codec and send. */
    atomic_store(track_field, written);
    int result = written;
    printf("[%s][%d] end ch[%d] ep_id[%d] %s[%d]\n", __func__, __LINE__, entry->ch, ep_id,
           field_name, result);
    rtsvctl_entry_release(handle);
    pthread_mutex_unlock(&g_rtsvctl.entry_change);
    return result;
}

/* Removes the first entry of the channel and stops, so a channel added twice needs two calls.
   Returns -1 when there is no such entry. */
int rtsvctl_delete(int ch)
{
    printf("[%s][%d] start ch[%d]\n", __func__, __LINE__, ch);
    pthread_mutex_lock(&g_rtsvctl.entry_change);
    if (!atomic_load(&g_rtsvctl.server_running)) {
        pthread_mutex_unlock(&g_rtsvctl.entry_change);
        return -1;
    }
    for (unsigned int i = 0; i < ku_array_get_size(g_rtsvctl.entry_list); i++) {
        /* No reference is needed here, because entries are removed only under entry_change, which
           is held. */
        RTSVCTL_ENTRY *entry = ku_obj_get_data(ku_array_get_index(g_rtsvctl.entry_list, i));
        if (entry != NULL && entry->ch == ch) {
            remove_entry(i);
            pthread_mutex_unlock(&g_rtsvctl.entry_change);
            printf("[%s][%d] end deleted ch[%d]\n", __func__, __LINE__, ch);
            return 0;
        }
    }
    pthread_mutex_unlock(&g_rtsvctl.entry_change);
    printf("[%s][%d] Error\n", __func__, __LINE__);
    return -1;
}

/* Applies to the first entry of the channel that was added with a non-zero vloss. Having no such
   entry, or no task list, still returns 0; -1 means only that the server is not running. */
int rtsvctl_set_vloss(int ch)
{
    if (!atomic_load(&g_rtsvctl.server_running))
        return -1;
    int ep_id = 0, found = 0;
    for (unsigned int i = 0; i < ku_array_get_size(g_rtsvctl.entry_list); i++) {
        void *handle;
        RTSVCTL_ENTRY *entry = rtsvctl_entry_at(i, &handle);
        if (entry == NULL)
            break;
        found = entry->ch == ch && entry->vloss;
        /* The id is copied so that the entry can be released before the calls to the server. */
        if (found)
            ep_id = entry->ep_id;
        rtsvctl_entry_release(handle);
        if (found)
            break;
    }
    if (!found)
        return 0;
    RTSV_TASK_LIST *list = NULL;
    if (rtsv_get_task_infos(&list) != 0)
        return 0;
    /* One entry point may have several tasks, so the loop goes on after a match and marks each of
       them. */
    for (int32_t t = 0; list != NULL && t < list->count; t++)
        if (list->tasks[t].ep_id == ep_id)
            rtsv_set_task_control(list->tasks[t].task_id, RTSV_TASK_VLOSS, NULL);
    rtsv_free_task_infos(&list);
    return 0;
}

void rtsvctl_print_entrypoint(void)
{
    if (atomic_load(&g_rtsvctl.server_running))
        rtsv_print_entrypoints();
}
