/* State of the RTSP server stand-in shared by its source files. */
#ifndef RTSV_INTERNAL_H
#define RTSV_INTERNAL_H

#include <pthread.h>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "rtsv.h"
#include "rtsv_host.h"

#define RTSV_MAX_TRACKS 3
/* Video frames of an entry point whose running times are remembered. */
#define RTSV_VIDEO_TIMES 64

typedef struct {
    int32_t id;
    RTSV_TRACK_INFO info;
    GstElement *appsrc;  /* of the shared media while it is prepared */
    gboolean need_key;   /* video: wait for an I picture after (re)start */
    guint16 seqnum;      /* metadata: RTP sequence number */
    guint32 ssrc;
    guint32 rtp_offset;  /* metadata: RTP time at running time 0 */
} RtsvTrack;

/* When a video frame was handed in: its time from the frame accessor (90 kHz)
 * and the running time of the media then. */
typedef struct {
    guint32 frame_time;
    GstClockTime running_time;
} RtsvVideoTime;

typedef struct {
    int32_t id;
    RTSV_ENTRYPOINT_INFO info;
    char path[128];
    GstRTSPMediaFactory *factory;
    RtsvTrack tracks[RTSV_MAX_TRACKS];
    int track_count;
    int refresh_count;
    RtsvVideoTime video_times[RTSV_VIDEO_TIMES]; /* a ring, newest at video_time_next - 1 */
    int video_time_count;
    int video_time_next;
} RtsvEntry;

typedef struct {
    pthread_mutex_t lock; /* guards everything below but the settings */
    /* settings */
    int port;
    char realm[128];
    int session_timeout_ms;
    int http_tunneling_port;
    rtsv_callback_func callbacks[RTSV_CB_COUNT];
    /* server */
    GMainContext *context;
    GMainLoop *loop;
    GThread *thread;
    GstRTSPServer *server;
    GstRTSPAuth *auth;
    GstRTSPAddressPool *pool;
    guint server_source;
    gboolean running;
    char basic_token[512];
    char digest_user[128];
    int udp_first, udp_last;
    /* entry points and session tasks */
    GPtrArray *entries;
    int next_ep_id;
    int next_track_id;
    GArray *tasks; /* RTSV_TASK_INFO */
    int next_task_id;
    GArray *task_controls; /* RTSV_HOST_TASK_CONTROL */
    int sessions_connected;
    int sessions_disconnected;
} RtsvServer;

extern RtsvServer rtsv_server;

/* Calls a registered callback with a record; -1 when none is registered. */
int rtsv_call_back(int number, void *record);
/* The entry point with that id; the caller holds the lock. */
RtsvEntry *rtsv_find_entry(int ep_id);
/* Entry point served at a mount path; the caller holds the lock. */
RtsvEntry *rtsv_find_entry_by_path(const char *path);
/* Connects the media signals of a new shared media of an entry point. */
void rtsv_media_configure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer entry_id);
/* Rebuilds the launch description of an entry point from its tracks. */
void rtsv_entry_update_launch(RtsvEntry *entry);
void rtsv_entry_free(RtsvEntry *entry);

#endif
