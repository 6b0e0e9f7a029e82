/* Channel records of libkvtctl and the worker's steps, shared by the
 * entry points, the worker and the event callback (and by the tests, which
 * drive the steps with an injected clock). */
#ifndef KVTCTL_INTERNAL_H
#define KVTCTL_INTERNAL_H

#include <pthread.h>

#include "kvt.h"
#include "kvtctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVTCTL_RECONNECT_MS 3000
#define KVTCTL_WINDOW_MS 15000
#define KVTCTL_STALL_WINDOWS 7
#define KVTCTL_VIDEO_QUEUE_MAX 23
#define KVTCTL_AUDIO_QUEUE_MAX 20
#define KVTCTL_MAX_WIDTH 3840
#define KVTCTL_MAX_HEIGHT 2160

/* Prints a line on standard output and writes the same to libkvt's debug
 * log (the arguments are evaluated twice). */
#define KVTCTL_PRINT_AND_LOG(...)      \
    do {                               \
        printf(__VA_ARGS__);           \
        kvt_debug_print(__VA_ARGS__);  \
    } while (0)

typedef struct {
    KVT_SET_SESSION session_setup;
    KVT_SET_TRACK video_track;
    KVT_SET_TRACK audio_track;
    int ch;
    int kvt_id;
    int is_start;
    int is_reconnect;
    int64_t fail_t;
    int is_connected;
    int wait_key_frame;
    /* Statistics, under mutex: counted by the worker, cleared by a start,
     * a stop and a loss, read by kvtctl_get_info and the windows. */
    int width, height;
    double frame_rate;
    int byte_rate;
    int is_unsupported_res;
    int no_iframe_count;
    int64_t last_frame_t;
    int64_t rate_start_t;
    int rate_bytes, rate_frames;
    int i_f_cnt, p_f_cnt, a_f_cnt;
    int i_d_cnt, p_d_cnt, a_d_cnt;
    /* Guards the statistics and the video queue's overflow step; a leaf
     * lock (taken under state_lock, never the other way round), held over
     * no call out of the bridge. */
    pthread_mutex_t mutex;
    void *v_q;
    void *a_q;
    /* Makes start, stop, removal, the worker's connect and a loss each one
     * step on is_start, is_reconnect, kvt_id and fail_t (and the request's
     * text): a channel stopped while its session is being made ends with no
     * session running. Never held while the application is called. */
    pthread_mutex_t state_lock;
} KVTCTL_SESS;

/* fail_t is written on the application's, the worker's and the event
 * thread. */
static inline int64_t kvtctl_get_fail_t(const KVTCTL_SESS *s)
{
    return __atomic_load_n(&s->fail_t, __ATOMIC_SEQ_CST);
}

static inline void kvtctl_set_fail_t(KVTCTL_SESS *s, int64_t t)
{
    __atomic_store_n(&s->fail_t, t, __ATOMIC_SEQ_CST);
}

void *kvtctl_sess_alloc(void);
void kvtctl_sess_free(void *data);
void kvtctl_sess_ref(void *handle);
void kvtctl_sess_unref(void *handle);
KVTCTL_SESS *kvtctl_sess_get_data(void *handle);
void kvtctl_clear_stats(KVTCTL_SESS *s);

/* Millisecond clock of the bridge (default ku_get_milisec). */
typedef int64_t (*KVTCTL_CLOCK_FUNC)(void);
void kvtctl_set_clock(KVTCTL_CLOCK_FUNC clock);
int64_t kvtctl_now(void);

/* The channel handle whose field matches, with a reference the caller
 * drops; NULL when none. */
void *kvtctl_find_by_ch(int ch);
void *kvtctl_find_by_kvt_id(int kvt_id);
void *kvtctl_channels(void);
int kvtctl_is_init(void);
void kvtctl_report(int ch, int code);

/* Worker steps: one frame of a channel (the frame stays the caller's), the
 * 15-s statistics window, and libkvt's event callback. */
void kvtctl_handle_frame(KVTCTL_SESS *s, KVT_FRAME *frame);
void kvtctl_stats_window(void);
int kvtctl_kvt_cb_func(void *event);
/* The effects of the stall sequence: print a banner line, wait, run a
 * command (argv[0] looked up in PATH, no shell). The default prints to
 * stdout, sleeps and forks/execs; tests install a recorder so that the
 * sequence never reaches the real command. ops must outlive its use;
 * NULL restores the default. */
typedef struct {
    void (*print_line)(void *ctx, const char *line);
    void (*sleep_ms)(void *ctx, int ms);
    int (*run)(void *ctx, char *const argv[]);
    void *ctx;
} KVTCTL_STALL_OPS;
void kvtctl_set_stall_ops(const KVTCTL_STALL_OPS *ops);
const KVTCTL_STALL_OPS *kvtctl_stall_ops(void);

/* Windows completed so far (for tests). */
int kvtctl_window_count(void);
void kvtctl_worker_start(void);
void kvtctl_worker_join(void);
/* 1 on the bridge's worker thread, and inside kvtctl_kvt_cb_func (libkvt's
 * event thread), else 0. */
int kvtctl_on_worker(void);
int kvtctl_in_event_callback(void);

#ifdef __cplusplus
}
#endif

#endif
