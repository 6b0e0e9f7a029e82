/* The bridge's worker: (re)connects started channels, copies their frames
 * into GStreamer buffers with the product metadata, keeps the bounded
 * queues, and every 15 s prints statistics, restarts channels without key
 * frames and watches for a stall of all video. */
#include <errno.h>
#include <math.h>
#include <string.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gst_yq_meta.h"
#include "kvt_util.h"
#include "kvtctl_internal.h"
#include "zuvutils.h"

/* One thread walks the channel array round after round: a channel flagged is_reconnect goes to
   connect_channel, a connected one has its session drained into kvtctl_handle_frame. Events enter
   through kvtctl_kvt_cb_func, which does not connect anything itself but sets is_connected, fail_t
   and is_reconnect for the thread to act on. Each channel has two locks: mutex for the counters
   and the trimming of the video queue, state_lock for the decision to reconnect. kvtctl_is_init()
   must be true before kvtctl_worker_start() and false before kvtctl_worker_join(), or the loop
   ends at once or the join never returns. */
static GThread *g_worker;
/* Silent windows in a row. Atomic because the event callback clears it on whatever thread delivers
   the event. */
static int g_stall_countdown;
static int g_windows;
static int64_t g_window_start;
static KVTCTL_STALL_FUNC g_stall_hook;
static void *g_stall_data;
static __thread int t_on_worker;
/* A depth rather than a flag, so that a callback nested in another on the same thread does not end
   the outer one's mark. */
static __thread int t_event_depth;

static const char kStallBanner[] =
    "------------------------------- KVT is Blocked --------------------------------------------";
#define STALL_BANNER_LINES 6
#define STALL_DELAY_MS 10000

static void print_line(void *ctx, const char *line)
{
    (void)ctx;
    printf("%s\n", line);
    fflush(stdout);
}

static void sleep_ms(void *ctx, int ms)
{
    (void)ctx;
    /* g_usleep takes microseconds: the 10000 ms of a stall become 10,000,000. */
    g_usleep((gulong)ms * 1000);
}

/* Runs argv[0] (looked up in PATH) with its arguments, no shell, and waits
 * for it. */
static int run_command(void *ctx, char *const argv[])
{
    (void)ctx;
    /* Returns the raw wait status, not the exit code: a command that cannot be executed exits with
       127 and reads as 127 << 8 = 32512 here. -1 means that the fork failed. */
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execvp(argv[0], argv);
        /* _exit and not exit: the child holds a copy of the parent's stdio buffers and must not
           flush them a second time. */
        _exit(127);
    }
    int status = 0;
    /* A signal can interrupt the wait while the child still runs, so EINTR waits again. */
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    return status;
}

static const KVTCTL_STALL_OPS kRealStallOps = {print_line, sleep_ms, run_command, NULL};
static const KVTCTL_STALL_OPS *g_stall_ops = &kRealStallOps;

void kvtctl_set_stall_ops(const KVTCTL_STALL_OPS *ops)
{
    /* Only the pointer is kept, so the table must outlive its use. NULL brings the real effects
       back. */
    g_atomic_pointer_set(&g_stall_ops, ops ? ops : &kRealStallOps);
}

const KVTCTL_STALL_OPS *kvtctl_stall_ops(void)
{
    return g_atomic_pointer_get(&g_stall_ops);
}

int kvtctl_set_stall_hook(void *user_data, KVTCTL_STALL_FUNC hook)
{
    /* With a NULL hook a stall takes the default path again. */
    g_stall_data = user_data;
    g_stall_hook = hook;
    return 0;
}

int kvtctl_window_count(void)
{
    return g_atomic_int_get(&g_windows);
}

/* The banner, then the application's hook when one is set, else the
 * default action: 10 s, then a forced reboot. */
static void stalled(void)
{
    /* Runs on the worker, inside kvtctl_stats_window, so no channel's frames are fetched while the
       hook or the 10 s sleep lasts. The table is read once, so the whole sequence uses the same
       effects even if another one is installed meanwhile. */
    const KVTCTL_STALL_OPS *ops = kvtctl_stall_ops();
    for (int i = 0; i < STALL_BANNER_LINES; i++)
        ops->print_line(ops->ctx, kStallBanner);
    kvt_debug_print("[%s][%d] no video from any connected channel for %d windows\n", __func__,
                    __LINE__, KVTCTL_STALL_WINDOWS);
    /* Read once, so that the pointer tested is the pointer called. */
    KVTCTL_STALL_FUNC hook = g_stall_hook;
    if (hook) {
        hook(g_stall_data);
        return;
    }
    ops->sleep_ms(ops->ctx, STALL_DELAY_MS);
    char *const reboot[] = {(char *)"reboot", (char *)"-f", NULL};
    ops->run(ops->ctx, reboot);
}

static int video_codec(int codec)
{
    /* Audio numbers start at 101, so the one codec field of the metadata tells video from audio as
       well. 0 stands for a codec that is not in the list. */
    return codec == KVT_VIDEO_CODEC_H264 ? 1 : codec == KVT_VIDEO_CODEC_H265 ? 2 : 0;
}

static int audio_codec(int codec)
{
    return codec == KVT_AUDIO_CODEC_G711 ? 101 : codec == KVT_AUDIO_CODEC_G726 ? 102
         : codec == KVT_AUDIO_CODEC_AAC ? 103 : 0;
}

static int is_key(const GstBuffer *buffer)
{
    /* A buffer without metadata counts as no key frame, so an overflow drops it. The cast is there
       because the metadata getter takes a non-const buffer. */
    GstYqMeta *meta = gst_buffer_get_yq_meta((GstBuffer *)buffer);
    return meta && meta->is_key_frame;
}

/* After an overflow only the newest key buffer stays queued. */
static void push_video(KVTCTL_SESS *s, GstBuffer *buffer, int64_t timestamp)
{
    /* Takes over the caller's reference: the buffer ends in the queue or is released here. Push
       and trimming form one step under the mutex, so the statistics do not read a length from the
       middle of a trim. */
    pthread_mutex_lock(&s->mutex);
    int64_t last = s->last_frame_t;
    s->last_frame_t = timestamp;
    ku_queue_push(s->v_q, buffer);
    if (ku_queue_get_length(s->v_q) > KVTCTL_VIDEO_QUEUE_MAX) {
        GstBuffer *kept = NULL, *b;
        /* Empties the whole queue, holding back one key buffer at a time and releasing it when a
           newer one turns up. With key frames at positions 0, 10 and 20, the first two count into
           i_d_cnt, the third goes back, and the predicted ones count into p_d_cnt. Without any key
           frame the queue ends empty. */
        while ((b = ku_queue_pop(s->v_q))) {
            if (!is_key(b)) {
                s->p_d_cnt++;
                gst_buffer_unref(b);
                continue;
            }
            if (kept) {
                s->i_d_cnt++;
                gst_buffer_unref(kept);
            }
            kept = b;
        }
        if (kept)
            ku_queue_push(s->v_q, kept);
        /* Even when a key buffer was kept, predicted frames after it are gone, and later ones
           build on them. count_frame therefore refuses everything up to the next key frame. */
        s->wait_key_frame = 1;
    }
    pthread_mutex_unlock(&s->mutex);
    /* Only steps forward of a second or more are logged, after the mutex is released. A last time
       of 0 means that there is no earlier frame to compare with. */
    if (last && timestamp - last >= 1000)
        kvt_debug_print("[%s][%d] frame_t jump - prv[%lld] curr[%lld]\n", "kvtctl_handle_frame",
                        __LINE__, (long long)last, (long long)timestamp);
}

static void push_audio(KVTCTL_SESS *s, GstBuffer *buffer)
{
    ku_queue_push(s->a_q, buffer);
    /* One buffer in, at most one out, so the length stays at the limit. Unlike video, a lost audio
       buffer starts no wait for a key frame. */
    if (ku_queue_get_length(s->a_q) > KVTCTL_AUDIO_QUEUE_MAX) {
        GstBuffer *oldest = ku_queue_pop(s->a_q);
        if (oldest) {
            gst_buffer_unref(oldest);
            pthread_mutex_lock(&s->mutex);
            s->a_d_cnt++;
            pthread_mutex_unlock(&s->mutex);
        }
    }
}

enum { FRAME_KEEP, FRAME_DROP, FRAME_DROP_OVERSIZED };

/* Counts a frame into the statistics (under the channel's mutex) and says
 * what becomes of it; FRAME_DROP_OVERSIZED is the first oversized picture
 * after a supported one, which is reported. */
static int count_frame(KVTCTL_SESS *s, const KVT_FRAME_INFO *info, int64_t now)
{
    /* 0 means that no rate period has begun; the first frame starts one. */
    if (s->rate_start_t == 0)
        s->rate_start_t = now;
    int64_t elapsed = now - s->rate_start_t;
    /* The frame that closes a period belongs to the next one. 30 pictures of 2000 bytes in 1200 ms
       give 30 * 1000 / 1200 = 25.0 frames and 60000 * 1000 / 1200 = 50000 bytes per second. */
    if (elapsed >= 1000) {
        /* Rounds up to one decimal: 25 pictures in 1001 ms are 24.975 and become 25.0. */
        s->frame_rate = ceil((double)s->rate_frames * 1000.0 / (double)elapsed * 10.0) / 10.0;
        /* The product is taken in 64 bits, because bytes times 1000 passes the int range from
           about 2.1 MB on. */
        s->byte_rate = (int)((int64_t)s->rate_bytes * 1000 / elapsed);
        s->rate_bytes = 0;
        s->rate_frames = 0;
        s->rate_start_t = now;
    }
    /* Bytes include audio and frames that are dropped further down, while rate_frames counts only
       video frames with a picture in them. */
    s->rate_bytes += info->frame_data_len;

    int video = info->track_type == KVT_TRACK_TYPE_VIDEO;
    int key = video && info->is_idr_frame;
    if (video) {
        s->width = info->width;
        s->height = info->height;
        /* Video data without a slice of a picture, such as parameter sets alone, must not raise
           the frame counts. The slice bits differ between the codecs, so each has its own mask. */
        int picture = info->codec_type == KVT_VIDEO_CODEC_H264
                          ? info->slices & (KVT_H264_SLICE_IDR | KVT_H264_SLICE_NON_IDR)
                          : info->codec_type == KVT_VIDEO_CODEC_H265
                              ? info->slices & (KVT_H265_SLICE_IDR | KVT_H265_SLICE_NON_IDR)
                              : 0;
        if (picture) {
            if (key)
                s->i_f_cnt++;
            else
                s->p_f_cnt++;
            s->rate_frames++;
        }
    } else if (info->track_type == KVT_TRACK_TYPE_AUDIO) {
        s->a_f_cnt++;
    }
    /* key is 0 for audio, so audio is refused during the wait too and counts into p_d_cnt. */
    if (s->wait_key_frame) {
        if (!key) {
            s->p_d_cnt++;
            return FRAME_DROP;
        }
        s->wait_key_frame = 0;
    }
    if (video) {
        /* Width and height are checked one by one, so a picture over either limit is dropped
           whatever its area. */
        if (info->width > KVTCTL_MAX_WIDTH || info->height > KVTCTL_MAX_HEIGHT) {
            if (key)
                s->i_d_cnt++;
            else
                s->p_d_cnt++;
            /* The flag holds the report back for the rest of an oversized run. One picture of a
               supported size clears it, and the next oversized one is reported again. */
            if (s->is_unsupported_res)
                return FRAME_DROP;
            s->is_unsupported_res = 1;
            return FRAME_DROP_OVERSIZED;
        }
        s->is_unsupported_res = 0;
    }
    return FRAME_KEEP;
}

void kvtctl_handle_frame(KVTCTL_SESS *s, KVT_FRAME *frame)
{
    /* The frame stays the caller's: its data is copied, and the caller releases it afterwards. */
    const KVT_FRAME_INFO *info = kvt_get_frame_info(frame);
    const unsigned char *data = kvt_get_frame_data(frame);
    int64_t now = kvtctl_now();
    pthread_mutex_lock(&s->mutex);
    /* Counting comes before the checks for empty data below, so a frame that yields no buffer
       still shows in the statistics. */
    int fate = count_frame(s, info, now);
    pthread_mutex_unlock(&s->mutex);
    if (fate == FRAME_DROP_OVERSIZED) {
        KVTCTL_PRINT_AND_LOG("[%s][%d] ch[%d] kvt_id[%d] unsupported resolution w[%d] h[%d]\n",
                             __func__, __LINE__, s->ch, s->kvt_id, info->width, info->height);
        /* Reported after the mutex is released, so the report does not run with the counters
           locked. */
        kvtctl_report(s->ch, KVTCTL_UNSUPPORTED_RESOLUTION);
    }
    if (fate != FRAME_KEEP)
        return;
    int video = info->track_type == KVT_TRACK_TYPE_VIDEO;
    int audio = info->track_type == KVT_TRACK_TYPE_AUDIO;
    int key = video && info->is_idr_frame;
    /* A negative length has to stop here: cast to gsize it would ask for an enormous buffer. */
    if ((!video && !audio) || !data || info->frame_data_len <= 0)
        return;

    GstBuffer *buffer = gst_buffer_new_allocate(NULL, (gsize)info->frame_data_len, NULL);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
        if (buffer)
            gst_buffer_unref(buffer);
        return;
    }
    memcpy(map.data, data, (size_t)info->frame_data_len);
    gst_buffer_unmap(buffer, &map);
    /* An audio buffer is always flagged as a key frame and has no picture size. */
    GstYqMeta *meta = video ? gst_buffer_add_yq_meta(buffer, s->ch, info->timestamp,
                                                     video_codec(info->codec_type), key,
                                                     info->width, info->height)
                            : gst_buffer_add_yq_meta(buffer, s->ch, info->timestamp,
                                                     audio_codec(info->codec_type), 1, 0, 0);
    if (meta)
        GST_META_FLAG_SET((GstMeta *)meta, GST_META_FLAG_READONLY);
    /* Milliseconds to nanoseconds: 1700000000123 ms become 1700000000123000000. The product is
       below the 64-bit limit of about 9.2e18. */
    GST_BUFFER_PTS(buffer) = (GstClockTime)(info->timestamp * 1000000);
    GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
    if (video)
        push_video(s, buffer, info->timestamp);
    else
        push_audio(s, buffer);
}

static void print_row(const char *label, int field)
{
    void *channels = kvtctl_channels();
    printf("%s", label);
    for (unsigned int i = 0; i < ku_array_get_size(channels); i++) {
        void *handle = ku_array_get_index_and_ref(channels, i);
        if (!handle)
            continue;
        KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
        pthread_mutex_lock(&s->mutex);
        /* field picks from this list, so its order has to match the labels in kvtctl_stats_window:
           0 is the channel, 4 the queue length, 7 the dropped audio. */
        int values[] = {s->ch, s->i_f_cnt, s->p_f_cnt, s->a_f_cnt,
                        (int)ku_queue_get_length(s->v_q), s->i_d_cnt, s->p_d_cnt, s->a_d_cnt};
        pthread_mutex_unlock(&s->mutex);
        printf("%-3d ", values[field]);
        ku_obj_unref(handle);
    }
    printf("\n");
}

void kvtctl_stats_window(void)
{
    /* Works in passes over the channels: the first adds up the frames, then each table row reads
       the counters afresh, and the last sets them to zero. The zeroing has to come last, or the
       table would show zeros. Each pass takes and drops its own reference to a handle, and skips
       entries that give none. */
    void *channels = kvtctl_channels();
    int connected = 0, frames = 0;
    for (unsigned int i = 0; i < ku_array_get_size(channels); i++) {
        void *handle = ku_array_get_index_and_ref(channels, i);
        if (!handle)
            continue;
        KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
        pthread_mutex_lock(&s->mutex);
        int i_f = s->i_f_cnt, p_f = s->p_f_cnt, a_f = s->a_f_cnt;
        int i_d = s->i_d_cnt, p_d = s->p_d_cnt, a_d = s->a_d_cnt;
        int v_q = (int)ku_queue_get_length(s->v_q);
        pthread_mutex_unlock(&s->mutex);
        kvt_debug_print("ch[%d] kvt_id[%d] %d %d %d %d   %d %d %d\n", s->ch, s->kvt_id, i_f, p_f, a_f,
                        v_q, i_d, p_d, a_d);
        /* Only connected channels count, so a bridge whose cameras are all offline does not drift
           towards a stall. */
        if (g_atomic_int_get(&s->is_connected)) {
            connected++;
            frames += i_f + p_f;
        }
        ku_obj_unref(handle);
    }
    /* One connected channel with video is enough to start the count again. Audio alone is not. */
    if (connected > 0 && frames == 0)
        g_atomic_int_inc(&g_stall_countdown);
    else
        g_atomic_int_set(&g_stall_countdown, 0);
    printf("reboot_countdown[%d] sess_count[%d] frame_count[%d]\n",
           g_atomic_int_get(&g_stall_countdown), connected, frames);
    printf("kvtsrc - curr_t[%lld]\n", (long long)kvtctl_now());
    static const char *const labels[] = {"kvtsrc - ch      : ", "kvtsrc - i_f_cnt : ",
                                         "kvtsrc - p_f_cnt : ", "kvtsrc - a_f_cnt : ",
                                         "kvtsrc - v_q_len : ", "kvtsrc - i_d_cnt : ",
                                         "kvtsrc - p_d_cnt : ", "kvtsrc - a_d_cnt : "};
    for (int row = 0; row < 8; row++)
        print_row(labels[row], row);
    printf("\n");
    /* Key frames: two windows without one restart the channel. */
    for (unsigned int i = 0; i < ku_array_get_size(channels); i++) {
        void *handle = ku_array_get_index_and_ref(channels, i);
        if (!handle)
            continue;
        KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
        pthread_mutex_lock(&s->mutex);
        if (s->i_f_cnt == 0)
            s->no_iframe_count++;
        else
            s->no_iframe_count = 0;
        /* The first window without a key frame gives 1 and is let pass, the second gives 2 and
           restarts the channel. The count is left standing, because the disconnect callback reads
           it to report KVTCTL_NO_DATA. */
        int no_key_frames = s->no_iframe_count > 1;
        s->i_f_cnt = s->p_f_cnt = s->a_f_cnt = 0;
        s->i_d_cnt = s->p_d_cnt = s->a_d_cnt = 0;
        pthread_mutex_unlock(&s->mutex);
        /* Sent after the mutex is released, as the disconnect callback takes the same mutex. The
           reconnection is not set up here but by that callback. */
        if (no_key_frames && g_atomic_int_get(&s->is_start))
            kvt_session_control((unsigned)s->kvt_id, KVT_CMD_SESSION_TEARDOWN, NULL);
        ku_obj_unref(handle);
    }
    if (g_atomic_int_get(&g_stall_countdown) >= KVTCTL_STALL_WINDOWS) {
        /* Cleared before the sequence runs, so a hook that returns is not called again until a
           full run of silent windows has passed. */
        g_atomic_int_set(&g_stall_countdown, 0);
        stalled();
    }
    /* Raised last: whoever waits for the count to change finds the window's work done, a stall
       sequence included. */
    g_atomic_int_inc(&g_windows);
}

int kvtctl_on_worker(void)
{
    return t_on_worker;
}

int kvtctl_in_event_callback(void)
{
    return t_event_depth > 0;
}

int kvtctl_kvt_cb_func(void *p_event)
{
    KVT_CB_NOTIFY_EVENT *event = p_event;
    if (!kvtctl_is_init() || !event)
        return 0;
    /* An event without data reads as reason 0. */
    int reason = event->data ? *(int *)event->data : 0;
    /* Done before the lookup, so even an event for a session that belongs to no channel starts the
       stall count again. */
    g_atomic_int_set(&g_stall_countdown, 0);
    void *handle = kvtctl_find_by_kvt_id((int)event->session_id);
    if (!handle)
        return 0;
    /* Raised only after the early returns, so each increase meets its decrease at the end. */
    t_event_depth++;
    KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
    /* Set by the worker's connect meanwhile. */
    int kvt_id = g_atomic_int_get(&s->kvt_id);
    if (event->event_value == KVT_EVENT_DISCONNECT) {
        g_atomic_int_set(&s->is_connected, 0);
        int code = KVTCTL_DISCONNECTED;
        pthread_mutex_lock(&s->mutex);
        /* Read before kvtctl_clear_stats below. Two windows without key frames take precedence
           over the reason the event carries, since the teardown then came from
           kvtctl_stats_window. */
        int no_key_frames = s->no_iframe_count >= 2;
        pthread_mutex_unlock(&s->mutex);
        if (no_key_frames) {
            kvt_debug_print("[%s][%d] ch[%d] kvt_id[%d] NO_DATA\n", __func__, __LINE__, s->ch, kvt_id);
            code = KVTCTL_NO_DATA;
        } else if (reason == KVT_EVENT_DISCONNECT_AUTH) {
            kvt_debug_print("[%s][%d] ch[%d] kvt_id[%d] AUTH FAILED\n", __func__, __LINE__, s->ch, kvt_id);
            code = KVTCTL_AUTH_FAILED;
        } else if (reason == KVT_EVENT_DISCONNECT_SEED128) {
            kvt_debug_print("[%s][%d] ch[%d] kvt_id[%d] SEED128\n", __func__, __LINE__, s->ch, kvt_id);
            code = KVTCTL_SEED128_FAILED;
        } else {
            kvt_debug_print("[%s][%d] ch[%d] kvt_id[%d] disconnected\n", __func__, __LINE__, s->ch, kvt_id);
        }
        kvtctl_report(s->ch, code);
        pthread_mutex_lock(&s->state_lock);
        /* Checked under state_lock, so a stop that takes the same lock cannot fall between the
           test and the flag. fail_t and is_reconnect change together, and connect_channel reads
           both under that lock. */
        if (g_atomic_int_get(&s->is_start)) {
            kvtctl_set_fail_t(s, kvtctl_now());
            g_atomic_int_set(&s->is_reconnect, 1);
        }
        pthread_mutex_unlock(&s->state_lock);
        kvtctl_clear_stats(s);
    } else {
        printf("[%s][%d] ch[%d] kvt_id[%d] connected\n", __func__, __LINE__, s->ch, kvt_id);
        kvt_debug_print("[%s][%d] ch[%d] kvt_id[%d] connected\n", __func__, __LINE__, s->ch, kvt_id);
        /* Any event other than a disconnect marks the channel connected, and from then on the
           worker polls its session for frames. */
        g_atomic_int_set(&s->is_connected, 1);
        kvtctl_report(s->ch, KVTCTL_CONNECTED);
    }
    ku_obj_unref(handle);
    t_event_depth--;
    printf("[%s][%d] End\n", __func__, __LINE__);
    return 0;
}

/* Makes and starts the channel's session when a reconnection is due. The
 * session is made without the channel's lock (a stop need not wait for
 * it); a stop or removal meanwhile has cleared is_reconnect, and the new
 * session is then torn down instead of started. */
static void connect_channel(KVTCTL_SESS *s)
{
    pthread_mutex_lock(&s->state_lock);
    int64_t now = kvtctl_now();
    int64_t fail_t = kvtctl_get_fail_t(s);
    /* A fail_t of 0 means no failure to wait out, so the attempt is made at once. Otherwise more
       than KVTCTL_RECONNECT_MS must have passed. */
    int due = g_atomic_int_get(&s->is_reconnect) &&
              (fail_t == 0 || now - fail_t > KVTCTL_RECONNECT_MS);
    KVT_SET_SESSION setup;
    if (due)
        setup = s->session_setup;
    pthread_mutex_unlock(&s->state_lock);
    if (!due)
        return;
    int id = kvt_create_session(setup);
    memset(setup.passwd, 0, sizeof setup.passwd);
    if (id < 0) {
        KVTCTL_PRINT_AND_LOG("[%s][%d] ch[%d] kvt_create_session() failed\n", __func__, __LINE__, s->ch);
        /* is_reconnect stays set, so the worker tries again after the delay, which counts from the
           start of this attempt. */
        kvtctl_set_fail_t(s, now);
        return;
    }
    const char *failed = NULL;
    if (kvt_create_track((unsigned)id, s->video_track) != 0)
        failed = "video";
    else if (kvt_create_track((unsigned)id, s->audio_track) != 0)
        failed = "audio";
    if (failed) {
        KVTCTL_PRINT_AND_LOG("[%s][%d] ch[%d] kvt_id[%d] kvt_create_track(%s) failed\n", __func__, __LINE__,
                             s->ch, id, failed);
    }
    pthread_mutex_lock(&s->state_lock);
    /* is_reconnect is looked at a second time because the lock was free while the session was
       made. A session that is not wanted or not complete is torn down and its id never reaches the
       channel. */
    if (failed || !g_atomic_int_get(&s->is_reconnect)) {
        kvt_session_control((unsigned)id, KVT_CMD_SESSION_TEARDOWN, NULL);
        if (failed)
            kvtctl_set_fail_t(s, now);
    } else {
        /* Stored before the start command, as the callback finds the channel by this id and the
           session's first event could otherwise miss it. */
        g_atomic_int_set(&s->kvt_id, id);
        kvt_session_control((unsigned)id, KVT_CMD_SESSION_START, NULL);
        g_atomic_int_set(&s->is_reconnect, 0);
    }
    pthread_mutex_unlock(&s->state_lock);
}

static gpointer kvtctl_th_func(gpointer arg)
{
    (void)arg;
    t_on_worker = 1;
    printf("[%s][%d] Start\n", __func__, __LINE__);
    while (kvtctl_is_init()) {
        void *channels = kvtctl_channels();
        for (unsigned int i = 0; i < ku_array_get_size(channels); i++) {
            void *handle = ku_array_get_index_and_ref(channels, i);
            if (!handle)
                continue;
            KVTCTL_SESS *s = kvtctl_sess_get_data(handle);
            /* Comes first, so a channel waiting to reconnect is not polled under its old session
               id. */
            if (g_atomic_int_get(&s->is_reconnect)) {
                connect_channel(s);
            } else if (g_atomic_int_get(&s->is_connected)) {
                KVT_FRAME *frame;
                /* Takes everything the session has before moving to the next channel.
                   kvtctl_is_init() is asked for every frame, so that a stream that never runs dry
                   cannot hold up the end of the thread. */
                while (kvtctl_is_init() && (frame = kvt_get_frame_from_session((unsigned)s->kvt_id))) {
                    kvtctl_handle_frame(s, frame);
                    kvt_frame_unref(frame);
                }
            }
            ku_obj_unref(handle);
        }
        if (kvtctl_now() - g_window_start >= KVTCTL_WINDOW_MS) {
            kvtctl_stats_window();
            /* Taken anew after the window, so a long stall sequence delays the next window instead
               of causing several in a row. */
            g_window_start = kvtctl_now();
        }
        ku_sleep(1);
    }
    printf("[%s][%d] End\n", __func__, __LINE__);
    return NULL;
}

void kvtctl_worker_start(void)
{
    g_atomic_int_set(&g_stall_countdown, 0);
    /* Set before the thread exists; from then on only the worker touches it, which is why it needs
       no lock. */
    g_window_start = kvtctl_now();
    g_worker = g_thread_new("kvtctl_worker", kvtctl_th_func, NULL);
}

void kvtctl_worker_join(void)
{
    /* NULL when the worker was not started or is already joined, which makes a second call
       harmless. Must not be called on the worker, which would wait for itself. */
    if (g_worker)
        g_thread_join(g_worker);
    g_worker = NULL;
}
