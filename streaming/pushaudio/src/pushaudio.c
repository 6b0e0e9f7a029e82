/* Back channels of libpushaudio: one rtspsrc pipeline per channel that sets
 * up only the ONVIF back-channel stream, a push pipeline that turns a WAV
 * file into mu-law RTP samples for it, a retry thread for failed back
 * channels, and the local player. */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "pushaudio.h"
#include "pushaudio_internal.h"
#include "zuvutils.h"

/* GStreamer starts and stops its streaming and bus threads behind locks that
 * ThreadSanitizer cannot see: a channel (and its object handle) is released
 * once made and by each of its callbacks, and acquired by them and before it
 * is freed. Empty in other builds. */
#if defined(__SANITIZE_THREAD__)
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
#define PA_HANDOFF_RELEASE(c) __tsan_release(c)
#define PA_HANDOFF_ACQUIRE(c) __tsan_acquire(c)
#else
#define PA_HANDOFF_RELEASE(c) ((void)(c))
#define PA_HANDOFF_ACQUIRE(c) ((void)(c))
#endif

#define PA_RETRY_MS 5000
#define PA_PROTOCOL_UDP 1
#define PA_PROTOCOL_TCP 4

enum { PA_STOPPED = 0, PA_FAILED = 1, PA_RUNNING = 2, PA_PLAYING = 3 };

typedef struct {
    int ch;
    int backchannel_id;
    int state;
    int64_t fail_t;  /* written by the bus and streaming threads: atomic */
    GstElement *rtsp_pipeline;
    GstElement *rtsp_src;
    GstBus *rtsp_bus;
    guint rtsp_watch;
    int has_backchannel;
    int playing;  /* the camera has answered PLAY since the last (re)start */
    int push_state;
    GstElement *push_pipeline;
    GstBus *push_bus;
    guint push_watch;
    /* Runs of the pipeline whose end frees the channel for the next file
     * (the push pipeline; the local player's own), counted from 1, and the
     * last run whose end the local player has reported. */
    int run;
    int ended_run;
} PA_CHANNEL;

PA_LOCAL_CB_FUNC g_pa_local_cb_func;
static int g_running;
/* POSIX mutexes: ThreadSanitizer sees their order, which it cannot for GLib's.
 * g_life_mutex lets one pa_init or pa_finalize run at a time. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t g_life_mutex = PTHREAD_MUTEX_INITIALIZER;
static void *g_channels;
static GThread *g_retry;
static PA_CHANNEL *g_local;
/* Makes the local player once when two first playbacks meet; never held
 * while the local callback runs. */
static pthread_mutex_t g_local_make_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Thread reporting the local player's end while it does so: a playback it
 * starts from the callback takes over the playing state. */
static GThread *g_local_ending;

static void release_pipeline(GstElement **pipeline, GstBus **bus, guint *watch)
{
    if (*pipeline)
        gst_element_set_state(*pipeline, GST_STATE_NULL);
    if (*bus)
        gst_bus_set_sync_handler(*bus, NULL, NULL, NULL);
    if (*watch)
        g_source_remove(*watch);
    *watch = 0;
    if (*bus)
        gst_object_unref(*bus);
    *bus = NULL;
    if (*pipeline)
        gst_object_unref(*pipeline);
    *pipeline = NULL;
}

static void pa_channel_free(void *data)
{
    PA_CHANNEL *c = data;
    PA_HANDOFF_ACQUIRE(c);
    release_pipeline(&c->push_pipeline, &c->push_bus, &c->push_watch);
    if (c->rtsp_src)
        gst_object_unref(c->rtsp_src);
    release_pipeline(&c->rtsp_pipeline, &c->rtsp_bus, &c->rtsp_watch);
    g_free(c);
}

/* Stops a channel that is leaving the array and removes its bus watches. Each
 * watch holds a reference, dropped once a dispatch in progress has returned,
 * so the record outlives any handler still running on the main loop. */
static void pa_channel_close(void *handle)
{
    PA_CHANNEL *c = ku_obj_get_data(handle);
    g_atomic_int_set(&c->state, PA_STOPPED);
    g_atomic_int_set(&c->push_state, PA_STOPPED);
    if (c->push_pipeline)
        gst_element_set_state(c->push_pipeline, GST_STATE_NULL);
    if (c->rtsp_pipeline)
        gst_element_set_state(c->rtsp_pipeline, GST_STATE_NULL);
    if (c->push_watch)
        g_source_remove(c->push_watch);
    c->push_watch = 0;
    if (c->rtsp_watch)
        g_source_remove(c->rtsp_watch);
    c->rtsp_watch = 0;
    /* Handlers that have returned are behind GLib's lock. */
    PA_HANDOFF_ACQUIRE(handle);
}

/* A bus watch calling `func` with the channel's object handle; the watch holds
 * a reference to it. */
static guint add_channel_watch(GstBus *bus, GstBusFunc func, void *handle)
{
    ku_obj_ref(handle);
    return gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, func, handle, ku_obj_unref);
}

static void *pa_find_channel(int ch)
{
    for (unsigned int i = 0; g_channels && i < ku_array_get_size(g_channels); i++) {
        void *handle = ku_array_get_index(g_channels, i);
        if (handle && ((PA_CHANNEL *)ku_obj_get_data(handle))->ch == ch)
            return handle;
    }
    return NULL;
}

/* A run of a pipeline is what one set to PLAYING plays; its end-of-stream
 * or errors reach the bus watch later, on the main loop, possibly after
 * the next run has begun. Each such message is stamped, as it is posted,
 * with the run then current (the channel's counter), so that a late
 * message of an earlier run can be told apart. */
static GQuark run_quark(void)
{
    return g_quark_from_static_string("pa-run");
}

static int is_end_message(GstMessage *msg)
{
    return GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
}

static GstBusSyncReply stamp_run(GstBus *bus, GstMessage *msg, gpointer data)
{
    (void)bus;
    PA_CHANNEL *c = data;
    if (is_end_message(msg))
        gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(msg), run_quark(),
                                  GINT_TO_POINTER(g_atomic_int_get(&c->run)), NULL);
    PA_HANDOFF_RELEASE(c);
    return GST_BUS_PASS;
}

/* The run an end message belongs to; 0 for one not stamped. */
static int message_run(GstMessage *msg)
{
    return GPOINTER_TO_INT(gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(msg), run_quark()));
}

/* The end-of-stream or an error of the pipeline's current run. */
static int ends_current_run(GstMessage *msg, int *run)
{
    return is_end_message(msg) && message_run(msg) == g_atomic_int_get(run);
}

/* Moves the pipeline, stopped, to its next run; messages posted from then
 * on are that run's. */
static void begin_run(GstElement *pipeline, int *run)
{
    gst_element_set_state(pipeline, GST_STATE_NULL);
    g_atomic_int_inc(run);
}

/* rtspsrc reports a closed connection as a read warning only, and no EOS
 * reaches the sink when just the back channel is set up. */
static int is_connection_lost(PA_CHANNEL *c, GstMessage *msg)
{
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_WARNING || GST_MESSAGE_SRC(msg) != GST_OBJECT(c->rtsp_src))
        return 0;
    GError *error = NULL;
    gst_message_parse_warning(msg, &error, NULL);
    int lost = error && g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ);
    g_clear_error(&error);
    return lost;
}

/* rtspsrc drops back-channel samples until the camera has answered PLAY;
 * it posts the completed request as a progress message. */
static int is_play_answered(PA_CHANNEL *c, GstMessage *msg)
{
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_PROGRESS || GST_MESSAGE_SRC(msg) != GST_OBJECT(c->rtsp_src))
        return 0;
    GstProgressType type;
    gchar *code = NULL, *text = NULL;
    gst_message_parse_progress(msg, &type, &code, &text);
    int answered = type == GST_PROGRESS_TYPE_COMPLETE && code && strcmp(code, "request") == 0;
    g_free(code);
    g_free(text);
    return answered;
}

static gboolean pa_rtsp_bus_cb(GstBus *bus, GstMessage *msg, gpointer data)
{
    (void)bus;
    PA_CHANNEL *c = data;
    if (is_play_answered(c, msg) && g_atomic_int_get(&c->state) == PA_RUNNING)
        g_atomic_int_set(&c->playing, 1);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR ||
        is_connection_lost(c, msg)) {
        /* A stopped or already failed channel stays as it is. */
        if (g_atomic_int_get(&c->state) != PA_RUNNING)
            return TRUE;
        __atomic_store_n(&c->fail_t, ku_get_milisec(), __ATOMIC_SEQ_CST);
        if (!g_atomic_int_compare_and_exchange(&c->state, PA_RUNNING, PA_FAILED))
            return TRUE;
        g_atomic_int_set(&c->playing, 0);
        printf("[%s][%d] ch %d: back channel lost, retry in %d ms\n", __func__, __LINE__, c->ch,
               PA_RETRY_MS);
        gst_element_set_state(c->push_pipeline, GST_STATE_NULL);
        g_atomic_int_set(&c->push_state, PA_STOPPED);
        gst_element_set_state(c->rtsp_pipeline, GST_STATE_NULL);
    }
    return TRUE;
}

static gboolean pa_rtsp_bus_watch(GstBus *bus, GstMessage *msg, gpointer handle)
{
    PA_HANDOFF_ACQUIRE(handle);
    PA_CHANNEL *c = ku_obj_get_data(handle);
    PA_HANDOFF_ACQUIRE(c);
    gboolean keep = pa_rtsp_bus_cb(bus, msg, c);
    PA_HANDOFF_RELEASE(c);
    PA_HANDOFF_RELEASE(handle);
    return keep;
}

static gboolean pa_select_stream_cb(GstElement *src, guint num, GstCaps *caps, gpointer data)
{
    (void)src;
    PA_CHANNEL *c = data;
    GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : NULL;
    gboolean back = s && gst_structure_has_field(s, "a-sendonly");
    if (back) {
        g_atomic_int_set(&c->backchannel_id, (int)num);
        g_atomic_int_set(&c->has_backchannel, 1);
    }
    PA_HANDOFF_RELEASE(c);
    return back;
}

/* The push that runs ends at its end-of-stream or first error; a late
 * message of an earlier push leaves the current one pushing. */
static gboolean pa_push_bus_cb(GstBus *bus, GstMessage *msg, gpointer data)
{
    (void)bus;
    PA_CHANNEL *c = data;
    if (ends_current_run(msg, &c->run))
        g_atomic_int_compare_and_exchange(&c->push_state, PA_PLAYING, PA_STOPPED);
    return TRUE;
}

static gboolean pa_push_bus_watch(GstBus *bus, GstMessage *msg, gpointer handle)
{
    PA_HANDOFF_ACQUIRE(handle);
    gboolean keep = pa_push_bus_cb(bus, msg, ku_obj_get_data(handle));
    PA_HANDOFF_RELEASE(handle);
    return keep;
}

static GstFlowReturn pa_push_new_sample_cb(GstElement *sink, gpointer data)
{
    PA_CHANNEL *c = data;
    int id = g_atomic_int_get(&c->backchannel_id);
    if (id == 0)
        return GST_FLOW_OK;
    GstSample *sample = NULL;
    g_signal_emit_by_name(sink, "pull-sample", &sample);
    if (!sample)
        return GST_FLOW_OK;
    GstFlowReturn ret = GST_FLOW_OK;
    /* The signal takes the sample. */
    g_signal_emit_by_name(c->rtsp_src, "push-backchannel-buffer", id, sample, &ret);
    /* With only the back channel set up over TCP, rtspsrc reports a lost
     * server through nothing but failed sends: the channel is marked failed
     * and the retry thread restarts it. */
    if (ret != GST_FLOW_OK && g_atomic_int_get(&c->state) == PA_RUNNING) {
        __atomic_store_n(&c->fail_t, ku_get_milisec(), __ATOMIC_SEQ_CST);
        if (g_atomic_int_compare_and_exchange(&c->state, PA_RUNNING, PA_FAILED))
            printf("[%s][%d] ch %d: back channel send failed (%s)\n", __func__, __LINE__, c->ch,
                   gst_flow_get_name(ret));
    }
    return ret;
}

static GstFlowReturn pa_push_new_sample_watch(GstElement *sink, gpointer data)
{
    PA_HANDOFF_ACQUIRE(data);
    GstFlowReturn ret = pa_push_new_sample_cb(sink, data);
    PA_HANDOFF_RELEASE(data);
    return ret;
}

static GstElement *make_pipeline(const char *description, GstBus **bus)
{
    GstElement *pipeline = gst_parse_launch(description, NULL);
    if (!pipeline) {
        printf("[%s][%d] gst_parse_launch() failed\n", __func__, __LINE__);
        return NULL;
    }
    *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    if (!*bus) {
        printf("[%s][%d] gst_pipeline_get_bus() failed\n", __func__, __LINE__);
        gst_object_unref(pipeline);
        return NULL;
    }
    return pipeline;
}

static void setup_appsink(GstElement *pipeline, GCallback handler, gpointer data)
{
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "emit-signals", TRUE, "sync", TRUE, NULL);
    g_signal_connect(sink, "new-sample", handler, data);
    gst_object_unref(sink);
}

static void set_location(GstElement *pipeline, const char *path)
{
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    g_object_set(src, "location", path, NULL);
    gst_object_unref(src);
}

static void set_transport(PA_CHANNEL *c, const char *protocol, const char *url, int restart)
{
    int udp = protocol && strcmp(protocol, "UDP") == 0;
    g_object_set(c->rtsp_src, "location", url, "protocols", udp ? PA_PROTOCOL_UDP : PA_PROTOCOL_TCP,
                 NULL);
    if (udp && !restart)
        g_object_set(c->rtsp_src, "timeout", (guint64)0, NULL);
    if (udp && restart)
        g_object_set(c->rtsp_src, "port-range", "5000-5010", NULL);
}

static gpointer pa_retry_th_func(gpointer arg)
{
    (void)arg;
    while (g_atomic_int_get(&g_running)) {
        pthread_mutex_lock(&g_mutex);
        for (unsigned int i = 0; i < ku_array_get_size(g_channels); i++) {
            PA_CHANNEL *c = ku_obj_get_data(ku_array_get_index(g_channels, i));
            if (g_atomic_int_get(&c->state) == PA_FAILED && g_atomic_int_get(&c->has_backchannel) &&
                ku_get_milisec() - __atomic_load_n(&c->fail_t, __ATOMIC_SEQ_CST) > PA_RETRY_MS) {
                g_atomic_int_set(&c->playing, 0);
                g_atomic_int_set(&c->state, PA_RUNNING);
                gst_element_set_state(c->rtsp_pipeline, GST_STATE_NULL);
                gst_element_set_state(c->rtsp_pipeline, GST_STATE_PLAYING);
            }
        }
        pthread_mutex_unlock(&g_mutex);
        ku_sleep(1000);
    }
    return NULL;
}

int pa_init(void)
{
    gst_init(NULL, NULL);
    pthread_mutex_lock(&g_life_mutex);
    /* one retry thread serves every channel */
    if (!g_atomic_int_get(&g_running)) {
        pthread_mutex_lock(&g_mutex);
        if (!g_channels)
            g_channels = ku_array_alloc();
        g_atomic_int_set(&g_running, 1);
        pthread_mutex_unlock(&g_mutex);
        g_retry = g_thread_new("pa_retry", pa_retry_th_func, NULL);
    }
    pthread_mutex_unlock(&g_life_mutex);
    return 0;
}

int pa_finalize(void)
{
    pthread_mutex_lock(&g_life_mutex);
    if (!g_atomic_int_get(&g_running)) {
        pthread_mutex_unlock(&g_life_mutex);
        return 0;
    }
    pthread_mutex_lock(&g_mutex);
    while (ku_array_get_size(g_channels) > 0) {
        void *handle = ku_array_get_index(g_channels, 0);
        ku_array_remove_index(g_channels, 0);
        pa_channel_close(handle);
        ku_obj_unref(handle);
    }
    g_atomic_int_set(&g_running, 0);
    pthread_mutex_unlock(&g_mutex);
    g_thread_join(g_retry);
    g_retry = NULL;
    pthread_mutex_unlock(&g_life_mutex);
    return 0;
}

/* Registered from any thread while the pipelines' threads call it. */
int pa_register_local_cb_func(PA_LOCAL_CB_FUNC callback)
{
    __atomic_store_n(&g_pa_local_cb_func, callback, __ATOMIC_RELEASE);
    return 0;
}

static int create_channel(int ch, const char *protocol, const char *url)
{
    PA_CHANNEL *c = g_new0(PA_CHANNEL, 1);
    c->ch = ch;
    void *handle = ku_obj_create(c, pa_channel_free);
    c->rtsp_pipeline = make_pipeline("rtspsrc backchannel=onvif rtp-blocksize=800 name=src ! fakesink",
                                     &c->rtsp_bus);
    if (!c->rtsp_pipeline) {
        ku_obj_unref(handle);
        return PA_ERR_PIPELINE;
    }
    c->rtsp_src = gst_bin_get_by_name(GST_BIN(c->rtsp_pipeline), "src");
    set_transport(c, protocol, url, 0);
    c->rtsp_watch = add_channel_watch(c->rtsp_bus, pa_rtsp_bus_watch, handle);
    g_signal_connect(c->rtsp_src, "select-stream", G_CALLBACK(pa_select_stream_cb), c);
    c->push_pipeline = make_pipeline(
        "filesrc name=src ! wavparse ! mulawenc ! rtppcmupay ! appsink name=sink", &c->push_bus);
    if (!c->push_pipeline) {
        pa_channel_close(handle);
        ku_obj_unref(handle);
        return PA_ERR_PIPELINE;
    }
    setup_appsink(c->push_pipeline, G_CALLBACK(pa_push_new_sample_watch), c);
    gst_bus_set_sync_handler(c->push_bus, stamp_run, c, NULL);
    c->push_watch = add_channel_watch(c->push_bus, pa_push_bus_watch, handle);
    PA_HANDOFF_RELEASE(c);
    PA_HANDOFF_RELEASE(handle);
    ku_array_append(g_channels, handle);
    return PA_OK;
}

int pa_start(int ch, char *protocol, char *url)
{
    pthread_mutex_lock(&g_mutex);
    int result = PA_OK;
    if (!g_atomic_int_get(&g_running)) {
        result = PA_ERR_NOT_RUNNING;
    } else {
        void *handle = pa_find_channel(ch);
        if (!handle) {
            result = create_channel(ch, protocol, url);
            handle = pa_find_channel(ch);
        } else {
            PA_CHANNEL *c = ku_obj_get_data(handle);
            g_atomic_int_set(&c->has_backchannel, 0);
            gst_element_set_state(c->push_pipeline, GST_STATE_NULL);
            gst_element_set_state(c->rtsp_pipeline, GST_STATE_NULL);
            set_transport(c, protocol, url, 1);
        }
        if (result == PA_OK && handle) {
            PA_CHANNEL *c = ku_obj_get_data(handle);
            g_atomic_int_set(&c->playing, 0);
            g_atomic_int_set(&c->state, PA_RUNNING);
            g_atomic_int_set(&c->push_state, PA_STOPPED);
            gst_element_set_state(c->rtsp_pipeline, GST_STATE_PLAYING);
        }
    }
    pthread_mutex_unlock(&g_mutex);
    return result;
}

int pa_backchannel_ready(int ch)
{
    pthread_mutex_lock(&g_mutex);
    void *handle = pa_find_channel(ch);
    PA_CHANNEL *c = handle ? ku_obj_get_data(handle) : NULL;
    int ready = c && g_atomic_int_get(&c->has_backchannel) && g_atomic_int_get(&c->playing) &&
                g_atomic_int_get(&c->state) == PA_RUNNING;
    pthread_mutex_unlock(&g_mutex);
    return ready;
}

int pa_stop(int ch)
{
    pthread_mutex_lock(&g_mutex);
    int result = PA_OK;
    void *handle = g_atomic_int_get(&g_running) ? pa_find_channel(ch) : NULL;
    if (!g_atomic_int_get(&g_running)) {
        result = PA_ERR_NOT_RUNNING;
    } else if (!handle) {
        result = PA_ERR_NO_CHANNEL;
    } else {
        PA_CHANNEL *c = ku_obj_get_data(handle);
        g_atomic_int_set(&c->state, PA_STOPPED);
        g_atomic_int_set(&c->push_state, PA_STOPPED);
        gst_element_set_state(c->push_pipeline, GST_STATE_NULL);
        gst_element_set_state(c->rtsp_pipeline, GST_STATE_NULL);
    }
    pthread_mutex_unlock(&g_mutex);
    return result;
}

int pa_push_audio(int ch, char *wav_path)
{
    pthread_mutex_lock(&g_mutex);
    int result = PA_OK;
    void *handle = g_atomic_int_get(&g_running) ? pa_find_channel(ch) : NULL;
    PA_CHANNEL *c = handle ? ku_obj_get_data(handle) : NULL;
    if (!g_atomic_int_get(&g_running))
        result = PA_ERR_NOT_RUNNING;
    else if (!c)
        result = PA_ERR_NO_CHANNEL;
    else if (g_atomic_int_get(&c->state) == PA_FAILED)
        result = PA_ERR_FAILED;
    else if (g_atomic_int_get(&c->push_state) == PA_PLAYING)
        result = PA_ERR_BUSY;
    else {
        begin_run(c->push_pipeline, &c->run);
        g_atomic_int_set(&c->push_state, PA_PLAYING);
        set_location(c->push_pipeline, wav_path);
        gst_element_set_state(c->push_pipeline, GST_STATE_PLAYING);
    }
    pthread_mutex_unlock(&g_mutex);
    return result;
}

static GstFlowReturn pa_local_new_sample_cb(GstElement *sink, gpointer data)
{
    (void)data;
    GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        PA_LOCAL_CB_FUNC cb = __atomic_load_n(&g_pa_local_cb_func, __ATOMIC_ACQUIRE);
        if (cb)
            cb(0, map.data, (int)map.size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

/* The end is reported at end-of-stream (or an error), not when the
 * pipeline has merely prerolled, and once per playback: the further errors
 * of a failed playback and late messages of an earlier one are passed
 * over. */
static gboolean pa_local_bus_cb(GstBus *bus, GstMessage *msg, gpointer data)
{
    (void)bus;
    PA_CHANNEL *c = data;
    int run = message_run(msg);
    if (is_end_message(msg) && run == g_atomic_int_get(&c->run) &&
        g_atomic_int_compare_and_exchange(&c->ended_run, run - 1, run)) {
        /* The player counts as idle for a playback started from the end
         * callback; other threads see it busy until the end is reported. */
        GThread *self = g_thread_self();
        g_atomic_pointer_set(&g_local_ending, self);
        PA_LOCAL_CB_FUNC cb = __atomic_load_n(&g_pa_local_cb_func, __ATOMIC_ACQUIRE);
        if (cb)
            cb(2, NULL, 0);
        if (g_atomic_pointer_compare_and_exchange(&g_local_ending, self, NULL))
            g_atomic_int_set(&c->state, PA_STOPPED);
    }
    return TRUE;
}

/* The local player, made on first use; NULL when it cannot be made (the
 * next call tries again). */
static PA_CHANNEL *local_player(void)
{
    PA_CHANNEL *player = g_atomic_pointer_get(&g_local);
    if (player)
        return player;
    pthread_mutex_lock(&g_local_make_mutex);
    player = g_local;
    if (!player) {
        PA_CHANNEL *c = g_new0(PA_CHANNEL, 1);
        c->rtsp_pipeline = make_pipeline("filesrc name=src ! wavparse ! appsink name=sink", &c->rtsp_bus);
        if (c->rtsp_pipeline) {
            setup_appsink(c->rtsp_pipeline, G_CALLBACK(pa_local_new_sample_cb), c);
            gst_bus_set_sync_handler(c->rtsp_bus, stamp_run, c, NULL);
            c->rtsp_watch = gst_bus_add_watch(c->rtsp_bus, pa_local_bus_cb, c);
            player = c;
            g_atomic_pointer_set(&g_local, player);
        } else {
            g_free(c);
        }
    }
    pthread_mutex_unlock(&g_local_make_mutex);
    return player;
}

int pa_push_audio_local(char *wav_path)
{
    gst_init(NULL, NULL);
    PA_CHANNEL *player = local_player();
    if (!player)
        return PA_ERR_PIPELINE;
    if (!g_atomic_int_compare_and_exchange(&player->state, PA_STOPPED, PA_PLAYING) &&
        !g_atomic_pointer_compare_and_exchange(&g_local_ending, g_thread_self(), NULL))
        return PA_ERR_BUSY;
    begin_run(player->rtsp_pipeline, &player->run);
    PA_LOCAL_CB_FUNC cb = __atomic_load_n(&g_pa_local_cb_func, __ATOMIC_ACQUIRE);
    if (cb)
        cb(1, NULL, 0);
    set_location(player->rtsp_pipeline, wav_path);
    gst_element_set_state(player->rtsp_pipeline, GST_STATE_PLAYING);
    return PA_OK;
}
