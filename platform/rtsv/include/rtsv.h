/* RTSP server library interface: server settings, callbacks, entry points
 * with their tracks, and the frames fed to them. Frames are handles owned
 * by the caller; the server reads them through the four accessors of their
 * track and takes its own reference (the track's ref accessor) for every
 * frame it keeps past rtsv_put_stream. Records are little-endian with the
 * offsets asserted below. */
#ifndef RTSV_H
#define RTSV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Entry-point settings (124 bytes). */
typedef struct {
    char name[100];
    int32_t reserved100;
    int32_t word104;
    int32_t word108;
    int32_t mode;
    int32_t reserved116;
    int32_t word120;
} RTSV_ENTRYPOINT_INFO;

/* What the frame-info accessor fills (56 bytes). */
typedef struct {
    uint64_t size;
    uint32_t rtp_timestamp;
    int32_t kind;
    uint32_t seconds;
    uint8_t five_ms;
    uint8_t reserved21[15];
    int32_t word36;
    int32_t word40;
    int32_t reserved44;
    uint64_t word48;
} RTSV_FRAME_INFO;

typedef int (*rtsv_frame_ref_func)(void *frame);
typedef int (*rtsv_frame_unref_func)(void *frame);
typedef void *(*rtsv_frame_get_data_func)(void *frame);
typedef int (*rtsv_frame_get_info_func)(void *frame, RTSV_FRAME_INFO *info);

/* Frame kinds the info accessor reports. */
enum { RTSV_FRAME_P = 0, RTSV_FRAME_I = 1, RTSV_FRAME_AUDIO = 10, RTSV_FRAME_META = 20 };
/* Media kinds of a track. */
enum { RTSV_MEDIA_VIDEO = 1, RTSV_MEDIA_AUDIO = 2, RTSV_MEDIA_META = 4 };
/* Video codecs of a track. */
enum { RTSV_CODEC_NONE = 0, RTSV_CODEC_H264 = 1, RTSV_CODEC_H265 = 2 };

/* Track settings (256 bytes). */
typedef struct {
    char name[100];
    uint8_t reserved100[100];
    int32_t media_kind;
    int32_t reserved204;
    int32_t video_codec;
    int32_t audio_flag;
    int32_t meta_flag;
    int32_t word220;
    rtsv_frame_ref_func frame_ref;
    rtsv_frame_unref_func frame_unref;
    rtsv_frame_get_data_func frame_get_data;
    rtsv_frame_get_info_func frame_get_info;
} RTSV_TRACK_INFO;

/* One session task (488 bytes). */
typedef struct {
    int32_t task_id;
    uint8_t reserved4[140];
    int32_t ep_id;
    uint8_t reserved148[340];
} RTSV_TASK_INFO;

/* Task list of rtsv_get_task_infos. */
typedef struct {
    int32_t count;
    int32_t reserved4;
    RTSV_TASK_INFO *tasks;
} RTSV_TASK_LIST;

/* Callback numbers of rtsv_register_callback_func. Every callback takes the
 * server's record for that question and answers 0 or -1. */
enum {
    RTSV_CB_GET_PASSWORD = 0,
    RTSV_CB_GET_UDP_PORT = 1,
    RTSV_CB_GET_STREAMING_INFO = 2,
    RTSV_CB_NOTI_BITRATE = 3,
    RTSV_CB_GET_MCAST_INFO = 4,
    RTSV_CB_GET_SVR_IP = 5,
    RTSV_CB_GET_DATE_INFO = 9,
    RTSV_CB_GET_COVERT = 10,
    RTSV_CB_SESSION_CHANGED = 11,
    RTSV_CB_COUNT = 12
};
typedef int (*rtsv_callback_func)(void *record);

typedef struct {
    int32_t reserved0;
    char user[128];
    char password[128];
    int32_t word260;
    int32_t word264;
} RTSV_CB_PASSWORD;

typedef struct {
    char address[100];
    char address2[100];
} RTSV_CB_SVR_IP;

typedef struct {
    int32_t reserved0[6];
    int32_t word24;
    int32_t word28;
    int32_t words32[16];
    int32_t reserved96[16];
    int32_t word160;
} RTSV_CB_STREAMING_INFO;

typedef struct {
    int32_t first_port;
    int32_t last_port;
} RTSV_CB_UDP_PORT;

typedef struct {
    int32_t ep_id;
    int32_t track_id;
    int32_t reserved8;
    char address[100];
    int32_t rtp_port;
    int32_t rtcp_port;
    int32_t ttl;
} RTSV_CB_MCAST_INFO;

typedef struct {
    int32_t word0;
    int32_t word4;
} RTSV_CB_DATE_INFO;

typedef struct {
    uint8_t reserved0[144];
    uint64_t covert;
} RTSV_CB_COVERT;

typedef struct {
    int32_t reserved0;
    int32_t task_id;
    int32_t reserved8;
    int32_t value;
    int32_t level;
    int32_t up;
    int32_t down;
} RTSV_CB_BITRATE;

/* Session states of RTSV_CB_SESSION. */
enum { RTSV_SESSION_CONNECTED = 4, RTSV_SESSION_DISCONNECTED = 16 };

typedef struct {
    int32_t valid;
    uint8_t reserved4[272];
    char session[88];
    int32_t state;
} RTSV_CB_SESSION;

/* Task-control commands. */
enum { RTSV_TASK_BITRATE = 2, RTSV_TASK_APPLY = 6, RTSV_TASK_VLOSS = 9 };

/* Settings, stored before rtsv_init. */
int rtsv_set_ipv6_support(int on);
int rtsv_set_rtsp_port(int port);
int rtsv_set_rtsp_realm(const char *realm);
int rtsv_set_max_connection(int total, int per_entry, int per_track);
int rtsv_set_session_timeout(int milliseconds);
int rtsv_set_streaming_info_print(int on);
int rtsv_set_bitrate_control_data(int steps, int64_t high, int64_t low);
int rtsv_set_thread_priority(int priority);
int rtsv_register_callback_func(int number, rtsv_callback_func func);

/* Starts the server on the configured port: 0 when it listens. */
int rtsv_init(void);
/* Stops the server and deletes every entry point. */
int rtsv_close(void);
int rtsv_set_http_tunneling_port(int port);

/* Writes the new entry point's id to *ep_id; the record is copied. */
int rtsv_create_entrypoint(const RTSV_ENTRYPOINT_INFO *info, int32_t *ep_id);
/* Writes the new track's id to *track_id; the record is copied. */
int rtsv_create_track(int ep_id, const RTSV_TRACK_INFO *info, int32_t *track_id);
int rtsv_delete_entrypoint(int ep_id);
int rtsv_refresh_entrypoint(int ep_id);
void rtsv_print_entrypoints(void);

/* Offers a frame to a track; the server takes its own reference to keep it. */
int rtsv_put_stream(int ep_id, int track_id, int flags, void *frame);

/* The current session tasks; release with rtsv_free_task_infos. */
int rtsv_get_task_infos(RTSV_TASK_LIST **list);
int rtsv_free_task_infos(RTSV_TASK_LIST **list);
int rtsv_set_task_control(int task_id, int command, void *param);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define RTSV_STATIC_ASSERT static_assert
#else
#define RTSV_STATIC_ASSERT _Static_assert
#endif
RTSV_STATIC_ASSERT(sizeof(RTSV_ENTRYPOINT_INFO) == 124, "entry-point record");
RTSV_STATIC_ASSERT(offsetof(RTSV_ENTRYPOINT_INFO, mode) == 112, "entry-point mode");
RTSV_STATIC_ASSERT(offsetof(RTSV_ENTRYPOINT_INFO, word120) == 120, "entry-point last word");
RTSV_STATIC_ASSERT(sizeof(RTSV_TRACK_INFO) == 256, "track record");
RTSV_STATIC_ASSERT(offsetof(RTSV_TRACK_INFO, media_kind) == 200, "track media kind");
RTSV_STATIC_ASSERT(offsetof(RTSV_TRACK_INFO, video_codec) == 208, "track codec");
RTSV_STATIC_ASSERT(offsetof(RTSV_TRACK_INFO, word220) == 220, "track word 220");
RTSV_STATIC_ASSERT(offsetof(RTSV_TRACK_INFO, frame_ref) == 224, "track accessors");
RTSV_STATIC_ASSERT(offsetof(RTSV_TRACK_INFO, frame_get_info) == 248, "track info accessor");
RTSV_STATIC_ASSERT(offsetof(RTSV_FRAME_INFO, rtp_timestamp) == 8, "frame rtp time");
RTSV_STATIC_ASSERT(offsetof(RTSV_FRAME_INFO, five_ms) == 20, "frame 5 ms units");
RTSV_STATIC_ASSERT(offsetof(RTSV_FRAME_INFO, word36) == 36, "frame word 36");
RTSV_STATIC_ASSERT(offsetof(RTSV_FRAME_INFO, word48) == 48, "frame word 48");
RTSV_STATIC_ASSERT(sizeof(RTSV_TASK_INFO) == 488, "task record");
RTSV_STATIC_ASSERT(offsetof(RTSV_TASK_INFO, ep_id) == 144, "task entry point");
RTSV_STATIC_ASSERT(offsetof(RTSV_TASK_LIST, tasks) == 8, "task list pointer");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_PASSWORD, user) == 4, "credentials user");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_PASSWORD, password) == 132, "credentials password");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_PASSWORD, word264) == 264, "credentials words");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_SVR_IP, address2) == 100, "server address");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_STREAMING_INFO, words32) == 32, "streaming words");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_STREAMING_INFO, word160) == 160, "streaming word 160");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_MCAST_INFO, address) == 12, "multicast address");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_MCAST_INFO, rtp_port) == 112, "multicast ports");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_MCAST_INFO, ttl) == 120, "multicast ttl");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_COVERT, covert) == 144, "covert word");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_BITRATE, down) == 24, "bit-rate flags");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_SESSION, session) == 276, "session text");
RTSV_STATIC_ASSERT(offsetof(RTSV_CB_SESSION, state) == 364, "session state");
#undef RTSV_STATIC_ASSERT

#endif
