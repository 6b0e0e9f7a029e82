/* Public records and enumerations of libkvt, the RTSP/RTP client: session and
 * track requests, frame description and frame object, callback events and the
 * codes every entry point uses. Values are fixed: callers and logs rely on them. */
#ifndef KVT_DEF_H
#define KVT_DEF_H

#include <stdint.h>
#include <glib-object.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_OK 0
#define KVT_ERROR (-1)

/* Transport (internet_protocol_type). */
enum {
    KVT_IN_TYPE_TCP = 0,
    KVT_IN_TYPE_UDP = 1,
    KVT_IN_TYPE_MULTICAST = 2,
    KVT_IN_TYPE_HTTP_TUNNELNELING = 3
};

/* Streaming protocol (streaming_protocol_type). */
enum {
    KVT_SP_TYPE_RTSP = 0,
    KVT_SP_TYPE_ZUV_RTSP = 1
};

/* Playback type. */
enum {
    KVT_PB_TYPE_NONE = 0,
    KVT_PB_TYPE_ZUV_RTSP = 1,
    KVT_PB_TYPE_RTSP = 2,
    KVT_PB_TYPE_ONVIF_RTSP = 3
};

/* Track type. */
enum {
    KVT_TRACK_TYPE_NONE = 0,
    KVT_TRACK_TYPE_VIDEO = 1,
    KVT_TRACK_TYPE_AUDIO = 2,
    KVT_TRACK_TYPE_META = 3,
    KVT_TRACK_TYPE_AUDIO_BACKCHANNEL = 4
};

/* Video codec. */
enum {
    KVT_VIDEO_CODEC_NONE = 0,
    KVT_VIDEO_CODEC_AUTO = 101,
    KVT_VIDEO_CODEC_H264 = 102,
    KVT_VIDEO_CODEC_H265 = 103,
    KVT_VIDEO_CODEC_MJPEG = 104
};

/* Audio codec. */
enum {
    KVT_AUDIO_CODEC_NONE = 0,
    KVT_AUDIO_CODEC_AUTO = 201,
    KVT_AUDIO_CODEC_G711 = 202,
    KVT_AUDIO_CODEC_G726 = 203,
    KVT_AUDIO_CODEC_AAC = 204
};

/* Metadata kind. */
enum {
    KVT_META_NONE = 0,
    KVT_META_AUTO = 1,
    KVT_META_ZUV = 2,
    KVT_META_ONVIF = 3
};

/* Commands of the control queue. */
enum {
    KVT_CMD_NONE = 0,
    KVT_CMD_CREATE_SESSION = 1,
    KVT_CMD_CREATE_TRACK = 2,
    KVT_CMD_SESSION_START = 3,
    KVT_CMD_SESSION_TEARDOWN = 4,
    KVT_CMD_SESSION_PAUSE = 5,
    KVT_CMD_SET_REPLAY = 6,
    KVT_CMD_SET_ZUV_RTSP = 7,
    KVT_CMD_END = 8
};

/* Callback slots. */
enum {
    KVT_CB_IDX_GET_EVENT = 0,
    KVT_CB_IDX_GET_FRAME = 1,
    KVT_CB_IDX_END = 2
};

/* Event values. */
enum {
    KVT_EVENT_NONE = 0,
    KVT_EVENT_RTSP_STATUS = 1,
    KVT_EVENT_DISCONNECT = 2,
    KVT_EVENT_END = 3
};

/* Reason of KVT_EVENT_RTSP_STATUS. */
enum {
    KVT_EVENT_RTSP_STATUS_NONE = 0,
    KVT_EVENT_RTSP_STATUS_PLAY = 1,
    KVT_EVENT_RTSP_STATUS_PAUSE = 2,
    KVT_EVENT_RTSP_STATUS_END = 3
};

/* Reason of KVT_EVENT_DISCONNECT. */
enum {
    KVT_EVENT_DISCONNECT_NONE = 0,
    KVT_EVENT_DISCONNECT_CONNECT = 1,
    KVT_EVENT_DISCONNECT_AUTH = 2,
    KVT_EVENT_DISCONNECT_SEED128 = 3,
    KVT_EVENT_DISCONNECT_RTSP_MSG = 4,
    KVT_EVENT_DISCONNECT_RECV = 5,
    KVT_EVENT_DISCONNECT_SEND = 6,
    KVT_EVENT_DISCONNECT_CLOSE = 7,
    KVT_EVENT_DISCONNECT_END = 8
};

/* Debug log modes. */
enum {
    KVT_DEBUG_NONE = 0,
    KVT_DEBUG_STDOUT = 1,
    KVT_DEBUG_FILE = 2,
    KVT_DEBUG_END = 3
};

/* NAL unit kinds held by a frame (KVT_FRAME_INFO.slices). */
enum {
    KVT_SLICE_NONE = 0,
    KVT_H264_SLICE_SPS = 1,
    KVT_H264_SLICE_PPS = 2,
    KVT_H264_SLICE_IDR = 4,
    KVT_H264_SLICE_NON_IDR = 8,
    KVT_H264_SLICE_SEI = 16,
    KVT_H264_SLICE_AUD = 32
};
enum {
    KVT_H265_SLICE_VPS = 1,
    KVT_H265_SLICE_SPS = 2,
    KVT_H265_SLICE_PPS = 4,
    KVT_H265_SLICE_IDR = 8,        /* a random-access picture: IDR, CRA or BLA */
    KVT_H265_SLICE_NON_IDR = 16,
    KVT_H265_SLICE_SEI = 32,
    KVT_H265_SLICE_AUD = 64
};

/* Session request, passed by value to kvt_create_session. */
typedef struct {
    char ip_addr[100];
    uint32_t rtsp_port;
    char entry_point[200];
    char id[64];
    char passwd[64];
    int internet_protocol_type;
    int streaming_protocol_type;
    int playback_type;
    char rec_id[64];
    char seed_mac[13];
    int get_frame_type;
} KVT_SET_SESSION;

/* Track request, passed by value to kvt_create_track. */
typedef struct {
    int32_t track_type;
    int32_t codec_type;
    int32_t v_channel;
    int32_t a_channel;
    int32_t m_channel;
    int32_t is_iframe_only;
    int32_t stream_index;
} KVT_SET_TRACK;

/* Replay parameters (command 6). */
typedef struct {
    int32_t start_time;
    int32_t end_time;
    int32_t rate_control;
    double scale;
} KVT_SET_REPLAY;

/* Vendor live parameters (command 7). */
typedef struct {
    int32_t v_channel_mask;
    int32_t a_channel_mask;
    int32_t m_channel_mask;
    int32_t stream_index;
    int32_t iframe_only;
    int32_t rate_control;
    double scale;
} KVT_SET_ZUV_RTSP;

/* Queued command; data is the library's own copy of the command's record. */
typedef struct {
    uint32_t session_id;
    int32_t cmd;
    void *data;
} KVT_CONTROL_CMD;

/* Description of one frame. */
typedef struct {
    uint32_t session_id;
    int track_type;
    int codec_type;
    int frame_data_len;
    int64_t timestamp;
    uint32_t rtp_timestamp;
    int is_clip_end;
    int is_idr_frame;
    int slices;
    int width;
    int height;
} KVT_FRAME_INFO;

/* Reference-counted frame object (GObject type "KVT_FRAME"). */
typedef struct {
    GObject parent;
    unsigned char *frame_data;
    KVT_FRAME_INFO frame_info;
} KVT_FRAME;

typedef struct {
    GObjectClass parent_class;
} KVT_FRAMEClass;

/* Event handed to the registered callback; data points to the event's
 * reason and is freed by the library after the callback returns. */
typedef struct {
    void *data;
    int event_value;
    uint32_t session_id;
} KVT_CB_NOTIFY_EVENT;

typedef int (*KVT_CB_FUNC_STANDARD)(void *p_event);

#ifdef __cplusplus
}
#endif

#endif
