/* librtsvctl: publishes the appliance's streams through the RTSP server
 * library. One entry point per channel with at most one video, one audio
 * and one metadata track; frames handed in are copied once into
 * reference-counted frame objects that the server shares. With RTSP port 0
 * no server runs and frames go to the bypass queue for the application.
 * Results are 0 on success and -1 on failure unless stated. */
#ifndef RTSVCTL_H
#define RTSVCTL_H

#include <stdint.h>

#include "rtsv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame kinds. */
enum { RTSVCTL_KIND_P = 0, RTSVCTL_KIND_I = 1, RTSVCTL_KIND_AUDIO = 10, RTSVCTL_KIND_META = 20 };
/* Frame types of rtsvctl_put_frame. */
enum { RTSVCTL_TYPE_VIDEO = 1, RTSVCTL_TYPE_AUDIO = 2, RTSVCTL_TYPE_META = 3 };

/* Content of a frame object. */
typedef struct {
    int64_t time;  /* milliseconds */
    int32_t kind;
    char *data;    /* private copy, owned by the object */
    uint32_t size;
} RTSVCTL_FRAME;

/* A frame of the bypass queue; the application owns a popped one and
 * releases it with rtsvctl_bypass_frame_free. */
typedef struct {
    int32_t ch;
    int64_t time;
    int32_t kind;
    char *data;
    uint32_t size;
} RTSVCTL_BYPASS_FRAME;

/* Fills the 128-byte user-name and password fields; returns 0 on success. */
typedef int (*rtsvctl_user_cb)(void *user, char *user_name, char *password);
/* Fills the two 100-byte server-address fields; returns 0 on success. */
typedef int (*rtsvctl_svrip_cb)(void *user, char *address, char *address2);

/* Both registrations share one user-data pointer: the last one given wins. */
int rtsvctl_regiter_user_cb_func(void *user, rtsvctl_user_cb callback);
int rtsvctl_regiter_svrip_cb_func(void *user, rtsvctl_svrip_cb callback);

/* Both return -1 and change nothing when called from either callback: the
 * server-address one runs inside rtsvctl_init, the credentials one on the
 * server's thread, which rtsvctl_finalize waits for. */
int rtsvctl_init(int rtsp_port);
int rtsvctl_finalize(void);
int rtsvctl_set_http_tunneling_port(int port);

/* Returns the new entry point's id, -1 when the server does not run. */
int rtsvctl_add(int ch, const char *name, int mode, int vloss);
/* track_id 101-198 video (101 H.264, 102 H.265), 201-298 audio, 301-398
 * metadata; returns the server's track id or -1. */
int rtsvctl_add_track(int ep_id, const char *name, int track_id);
int rtsvctl_delete(int ch);
int rtsvctl_set_vloss(int ch);
void rtsvctl_print_entrypoint(void);

/* type 1 video (one Annex B access unit), 2 audio, 3 metadata; time_ms 0
 * means now. The bytes are copied. */
int rtsvctl_put_frame(int ch, int type, const char *data, uint32_t size, uint64_t time_ms);
int rtsvctl_put_xml(int ch, const char *xml, uint32_t len, uint64_t time_ms);
/* Wraps len bytes of JSON, Base64-encoded, into an ONVIF metadata document. */
int rtsvctl_put_json(int ch, const char *json, int32_t len, uint64_t time_ms);

/* Switches the bypass queue on or off; both directions empty it. */
void rtsvctl_bypass_frame_turn_on(int on);
/* The oldest queued frame, or NULL; the caller owns it. */
RTSVCTL_BYPASS_FRAME *rtsvctl_bypass_frame_get(void);
void rtsvctl_bypass_frame_free(RTSVCTL_BYPASS_FRAME *frame);

/* A frame object holding a copy of the bytes with one reference, or NULL. */
void *rtsvctl_frame_alloc(const char *data, uint32_t size, int32_t kind, uint64_t time_ms);
int rtsvctl_frame_ref(void *handle);
int rtsvctl_frame_unref(void *handle);
void *rtsvctl_frame_get_data(void *handle);
int rtsvctl_frame_get_info(void *handle, RTSV_FRAME_INFO *info);

/* Server callbacks. */
int yq_rtsv_cb_get_password(void *record);
int yq_rtsv_cb_get_svr_ip(void *record);
int yq_rtsv_cb_get_streaming_info(void *record);
int yq_rtsv_cb_get_covert(void *record);
int yq_rtsv_cb_get_udp_port(void *record);
int yq_rtsv_cb_get_mcast_info(void *record);
int yq_rtsv_cb_get_date_info(void *record);
int yq_rtsv_cb_noti_bitrate_ud(void *record);
int yq_rtsv_cb_session_changed(void *record);

/* Built-in video-loss clip: five H.264 access units (IDR, then four
 * pictures repeating it), 1920x1080 at 5 frames per second. */
extern const unsigned char bf_frame_1[6834];
extern const unsigned char bf_frame_2[12];
extern const unsigned char bf_frame_3[13];
extern const unsigned char bf_frame_4[12];
extern const unsigned char bf_frame_5[12];

#ifdef __cplusplus
}
#endif

#endif
