/* Internal records of libkvt shared by the session thread, the socket and
 * RTSP units and the depacketisers: session status bits, RTSP steps,
 * authentication types, the session table and the session and track items. */
#ifndef KVT_DEF_INTERNAL_H
#define KVT_DEF_INTERNAL_H

#include <stdint.h>
#include <glib.h>

#include "kvt_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Session status bits. */
enum {
    KVT_SESS_STATUS_NONE = 0,
    KVT_SESS_STATUS_TRY_CONNECT = 1,
    KVT_SESS_STATUS_TRY_PLAY = 2,
    KVT_SESS_STATUS_RECVING_STREAM = 4,
    KVT_SESS_STATUS_REQ = 8,
    KVT_SESS_STATUS_RES = 16,
    KVT_SESS_STATUS_PAUSE = 32,
    KVT_SESS_STATUS_CLOSE = 64,
    KVT_SESS_STATUS_SEND_RTCP = 128
};

/* RTSP steps; a request's receive step is its send step plus 100. */
enum {
    KVT_SESS_RTSP_STEP_NONE = 0,
    KVT_SESS_RTSP_STEP_SEND_NONE = 100,
    KVT_SESS_RTSP_STEP_SEND_OPTIONS = 101,
    KVT_SESS_RTSP_STEP_SEND_DESCRIBE = 102,
    KVT_SESS_RTSP_STEP_SEND_SETUP = 103,
    KVT_SESS_RTSP_STEP_SEND_PLAY = 104,
    KVT_SESS_RTSP_STEP_SEND_TEARDOWN = 105,
    KVT_SESS_RTSP_STEP_SEND_PAUSE = 106,
    KVT_SESS_RTSP_STEP_SEND_GET_PARAM = 107,
    KVT_SESS_RTSP_STEP_SEND_END = 108,
    KVT_SESS_RTSP_STEP_RECV_NONE = 200,
    KVT_SESS_RTSP_STEP_RECV_OPTIONS = 201,
    KVT_SESS_RTSP_STEP_RECV_DESCRIBE = 202,
    KVT_SESS_RTSP_STEP_RECV_SETUP = 203,
    KVT_SESS_RTSP_STEP_RECV_PLAY = 204,
    KVT_SESS_RTSP_STEP_RECV_TEARDOWN = 205,
    KVT_SESS_RTSP_STEP_RECV_PAUSE = 206,
    KVT_SESS_RTSP_STEP_RECV_GET_PARAM = 207,
    KVT_SESS_RTSP_STEP_RECV_END = 208
};

/* Authentication type, set from the server's challenge. */
enum {
    KVT_RTSP_AUTH_TYPE_NONE = 0,
    KVT_RTSP_AUTH_TYPE_BASIC = 1,
    KVT_RTSP_AUTH_TYPE_DIGEST = 2,
    KVT_RTSP_AUTH_TYPE_DIGEST_MD5 = 3,
    KVT_RTSP_AUTH_TYPE_DIGEST_SHA256 = 4,
    KVT_RTSP_AUTH_TYPE_DIGEST_SHA512 = 5
};

#define KVT_FRAME_BUF_INIT_SIZE 524288
/* Room for the stored H.265 parameter sets of one kind. */
#define KVT_H265_PARAM_SETS_MAX 1024
enum { KVT_H265_PARAM_VPS = 0, KVT_H265_PARAM_SPS = 1, KVT_H265_PARAM_PPS = 2 };
/* Receive buffer of the session thread: the largest interleaved packet
 * (4 + 65535 bytes), plus a line end and a terminating zero. */
#define KVT_RECV_BUF_SIZE 65540
#define KVT_RECV_BUF_SPARE 2
#define KVT_TEXT_TABLE_ENTRY_MAX 64

/* One connection request of the socket-connect thread. fd is 0 while the
 * connection is being made, -1 when it failed, else the connected socket. */
typedef struct {
    uint32_t session_id;
    char ip_addr[100];
    int rtsp_port;
    int is_url_move;
    int fd;
} KVT_SESSION_SOCK_CREATE;

typedef struct {
    int track_type;
    int codec_type;       /* resolved from the SDP when codec_requested is automatic */
    int codec_requested;  /* as the application created the track */
    char control[200];
    int rtp_pre_timestamp;
    int rtp_timestamp;
    int64_t frame_timestamp;
    uint32_t ssrc;
    int payload_type;
    int rtp_seq;
    int rtp_skip_until_marker;
    int skip_until_idr;
    int frame_num;
    int rtcp_num;
    int frame_fd;
    int rtcp_fd;
    char h264_sps[200];
    char h264_pps[200];
    int h264_sps_len;
    int h264_pps_len;
    int is_h264_sps_recv;
    int is_h264_pps_recv;
    int width;
    int height;
    int64_t rtcp_ts;
    uint32_t rtp_time;
    int is_rtcp_sending;
    unsigned char rtcp_buf[1024];
    int rtcp_buf_size;
    int rtcp_buf_index;
    int frame_buf_size;
    unsigned char *frame;
    int frame_len;
    int frame_is_idr;
    int frame_slices;
    int fu_in_progress;   /* a start fragment was gathered, its end not yet */
    /* H.265 parameter sets (VPS, SPS, PPS, by KVT_H265_PARAM_*), each kept
     * as start code + unit, several units of a kind one after another. */
    unsigned char h265_param[3][KVT_H265_PARAM_SETS_MAX];
    int h265_param_len[3];
    int pool_ports[2];    /* client ports lent by the pool for SETUP (0: none) */
    /* Ports of the transport before a redirect: back to the pool once the
     * new SETUP has ports of its own, so that the old server session's
     * packets never reach the new sockets. */
    int retired_ports[2];
} KVT_TRACK_ITEM;

typedef struct {
    uint32_t session_id;
    int status;
    int cmd;
    GAsyncQueue *cmd_queue;
    char ip_addr[100];
    uint32_t rtsp_port;
    char entry_point[200];
    char id[64];
    char passwd[64];
    int internet_protocol_type;
    int streaming_protocol_type;
    int playback_type;
    char rec_id[64];
    int start_time;
    int end_time;
    int rate_control;
    double scale;
    KVT_TRACK_ITEM *v_track;
    KVT_TRACK_ITEM *a_track;
    KVT_TRACK_ITEM *m_track;
    int setup_track_type;
    int event_fail_index;
    int get_frame_type;
    int fd;
    int rtsp_step;
    int is_rtsp_msg_sending;
    unsigned char *send_buf;   /* request being sent (g_malloc, sized to the request) */
    int send_buf_size;
    int send_buf_index;
    int64_t recv_time;
    int cseq;
    int auth_type;
    char basic_enc_base64[300];
    int auth_retry_cnt;
    char realm[300];
    char response[300];
    char nonce[300];
    char uri[300];
    char session[300];
    char mul_addr_ipv4[16];
    char mul_addr_ipv6[47];
    int zuv_v_channel;
    int zuv_a_channel;
    int zuv_m_channel;
    int iframe_only;
    int stream_index;
    char seed_mac[13];
    int is_seed_128;
    uint32_t seed128_round_key[32];
    int is_support_get_param;
    int64_t get_param_timestamp;
    GAsyncQueue *frame_queue;
    int setup_is_retry;        /* the next SETUP repeats a refused one */
    int server_timeout_s;      /* session time-out the server announced; 0 none */
    int64_t res_time;          /* when the request now awaiting its answer was sent */
    int late_cseq;             /* CSeq of the last late answer let through */
    int redirect_cnt;          /* redirects followed so far */
    int redirect_pause;        /* KVT_REDIRECT_*: what follows the setup at a new location */
    int retired_fd;            /* connection left by a redirect, awaiting its TEARDOWN answer */
    int64_t retired_until;     /* when it is closed unanswered */
    gint64 queued_bytes;       /* frame data in frame_queue (atomic) */
} KVT_SESSION_ITEM;

/* The session table (one instance, g_session_th_info, owned by the session
 * unit). session_mutex guards session_array and the session fields that
 * other threads read; sock_mutex guards sock_create_array. */
typedef struct {
    int is_sess_run;
    GThread *sess_th_id;
    int is_sock_conn_run;
    GThread *sock_conn_th_id;
    GPtrArray *sock_create_array;   /* of KVT_SESSION_SOCK_CREATE * */
    GMutex sock_mutex;
    GMutex session_mutex;
    GAsyncQueue *cmd_queue;         /* of KVT_CONTROL_CMD * */
    GPtrArray *session_array;       /* of KVT_SESSION_ITEM *, creation order */
} KVT_SESSION_THREAD_INFO;

/* Debug log settings (kvt_util): mode, rotation limit in bytes, file path. */
extern int g_kvt_debug_mode;
extern unsigned int g_kvt_debug_file_max_size;
extern char g_kvt_debug_file_dir[128];

/* Log texts of the command values (index = command, 0-7) and of the
 * disconnect reasons (index = reason, 0-8). Static, never freed. */
extern const char kvt_session_cmd_string[KVT_CMD_END][KVT_TEXT_TABLE_ENTRY_MAX];
extern const char dis_reason[KVT_EVENT_DISCONNECT_END + 1][KVT_TEXT_TABLE_ENTRY_MAX];

#ifdef __cplusplus
}
#endif

#endif
