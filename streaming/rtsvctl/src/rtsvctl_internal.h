/* State shared by the bridge's source files: module state, entries, and the
 * helpers that make frame objects and fill the bypass queue. */
#ifndef RTSVCTL_INTERNAL_H
#define RTSVCTL_INTERNAL_H

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>

#include "rtsvctl.h"

/* One server entry point. Entries are ku_obj handles in the entry list, so
 * a thread walking the list holds a reference while it uses one. */
typedef struct {
    int32_t ch;
    int32_t ep_id;
    /* Track ids are set once by rtsvctl_add_track while others read them. */
    atomic_int ep_v_track_id;
    atomic_int ep_a_track_id;
    atomic_int ep_m_track_id;
    RTSV_ENTRYPOINT_INFO ep_info;
    RTSV_TRACK_INFO v_track_info;
    RTSV_TRACK_INFO a_track_info;
    RTSV_TRACK_INFO m_track_info;
    atomic_llong last_video_time;
    int32_t vloss;
    atomic_int vloss_active;
    uint32_t i_f_cnt;
    uint32_t p_f_cnt;
    uint32_t m_f_cnt;
    pthread_mutex_t lock;
} RTSVCTL_ENTRY;

typedef struct {
    atomic_int initialised;
    int server_port;
    atomic_int server_running;
    void *entry_list;             /* ku_array of entry objects */
    pthread_mutex_t entry_change; /* serialises add, delete and finalize */
    char mcast_addr[100];
    rtsvctl_user_cb user_cb;
    rtsvctl_svrip_cb svrip_cb;
    void *user_data;
    pthread_t sink_thread;
    atomic_int sink_running;
    atomic_int bypass_on;
    void *bypass_queue;
    pthread_mutex_t bypass_lock;
    int64_t last_stat_time;
} RTSVCTL_STATE;

extern RTSVCTL_STATE g_rtsvctl;
extern char g_mcast_ipv4_addr[100];

/* Entry number i of the list with a reference held, or NULL past the end. */
RTSVCTL_ENTRY *rtsvctl_entry_at(unsigned int i, void **handle);
void rtsvctl_entry_release(void *handle);

/* I/P tests of one access unit: 1 for a key picture (H.264 IDR; H.265
 * IDR, CRA or BLA), else 0. */
int rtsvctl_h264_is_idr(const uint8_t *data, uint32_t size);
int rtsvctl_h265_is_idr(const uint8_t *data, uint32_t size);

/* Queues a private copy when the bypass queue is on; at most 200 stay. */
void rtsvctl_bypass_offer(int ch, int64_t time, int kind, const char *data, uint32_t size);
void rtsvctl_bypass_clear(void);
/* Makes the bypass queue at start; at stop frees every queued frame and the
 * queue, after which offered frames are freed instead of queued. */
void rtsvctl_bypass_open(void);
void rtsvctl_bypass_close(void);

/* Counts a frame under the entry's lock, hands it to a track and drops the
 * bridge's reference. counter may be NULL. */
void rtsvctl_send_frame(RTSVCTL_ENTRY *entry, int32_t track_id, uint32_t *counter,
                        const char *data, uint32_t size, int kind, int64_t time);

void *rtsvctl_sink_th_func(void *arg);

/* Runs call(arg), an application callback, marked so that rtsvctl_init
 * and rtsvctl_finalize called from it return -1 at once. */
typedef int (*rtsvctl_app_call)(void *arg);
int rtsvctl_call_app(rtsvctl_app_call call, void *arg);

/* Folder of the video-loss clip files vloss01.raw to vloss05.raw. */
#ifndef RTSVCTL_VLOSS_DIR
#define RTSVCTL_VLOSS_DIR "/KESTO/web/plimo/static/images/logo"
#endif

#endif
