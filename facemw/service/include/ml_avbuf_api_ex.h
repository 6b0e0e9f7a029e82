/* Frame buffer: the newest audio and video frames of every channel of up to
 * three streams, kept in ring memory. Each reader (message type) has its own
 * queue of frame messages and, on the indexed stream 0, its own frame list
 * with an I-frame index and a read cursor. When a channel's memory is full,
 * its oldest frames are dropped. */
#ifndef FACEMW_ML_AVBUF_API_EX_H
#define FACEMW_ML_AVBUF_API_EX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AVBUF_STREAM_MAX 3
#define AVBUF_FRAME_FLAG 0x0056414Cu /* "LAV" and a zero byte */
#define AVBUF_NODE_SIZE 32
#define AVBUF_HEADER_SIZE 56
#define AVBUF_DATA_OFFSET (AVBUF_NODE_SIZE + AVBUF_HEADER_SIZE)
#define AVBUF_FRAME_I 1

typedef struct chn_param {
    int32_t mem_size;
    int32_t frm_count;
    int32_t msg_count;
    int32_t msg_type_count;
    int32_t video_size;
} chn_param;

typedef struct stream_param {
    int32_t stream_type; /* 0: indexed (frame lists) */
    int32_t chn_count;
    chn_param *chn_param;
} stream_param;

/* The host's frame header (56 bytes, little-endian). */
typedef struct avfrmin_header {
    int32_t chn;
    uint32_t seq;
    uint32_t len;
    int32_t type; /* 1 I-frame; 4 goes to stream 2, 0 to stream 1, others to 0 */
    uint64_t reserved1[2];
    void *data; /* null: the data follows the header */
    uint64_t pts;
    uint64_t reserved2;
} avfrmin_header;

/* Head of a stored frame block; the header copy follows at +32 and the data
 * at +88. */
typedef struct avbuf_node {
    uint64_t pts;
    uint32_t flag;
    int32_t chn;
    int32_t frm_size; /* len + 56 */
    int32_t zero;
    struct avbuf_node *next;
} avbuf_node;

typedef struct frm_msg {
    uint64_t pts;
    int32_t chn;
    int32_t frm_size;
    avbuf_node *addr;
} frm_msg;

typedef struct avbuf_chn_mgr avbuf_chn_mgr;

/* Frame-list read commands of ml_avbuf_get_frminfo_ex. */
enum {
    AVBUF_GET_NEXT = 0,
    AVBUF_GET_NEXT_I_BEFORE = 1,
    AVBUF_GET_NEXT_I = 2,
    AVBUF_GET_NEWEST_I = 3,
    AVBUF_GET_OLDEST_I = 4,
};

int32_t ml_avbuf_init_circlemem_ex(const stream_param *params, uint32_t stream_count);
/* Waits until no other frame-buffer call is running, then frees every
 * channel: blocks and messages handed out before are invalid from then on. */
int32_t ml_avbuf_deinit_circlemem_ex(void);
/* Stores one frame: 0 (the block through *out when out is not null), -1
 * for a rejected frame, -2 when no room could be made. */
int32_t ml_avbuf_save_frmdata(const avfrmin_header *hdr, avbuf_node **out);
void ml_avbuf_clear_buf(uint32_t chn, uint32_t mem_type);

/* Readers. Queue reads consume messages and return how many were waiting,
 * the returned one included; blocks are the writer's and may be reused at
 * any time, so a reader in place checks them again after reading. */
int32_t ml_avbuf_get_frminfo(uint32_t chn, uint32_t mem_type, int msg_type, frm_msg *msg);
/* 0 when the message's block still holds its frame; -1 otherwise, also for
 * a message of a buffer torn down since (its block is not read). */
int32_t ml_avbuf_get_frminfo_check(const frm_msg *msg);
/* Copies the next frame (56-byte header copy and data) into dst. */
int32_t ml_avbuf_get_frmdata(uint32_t chn, uint32_t mem_type, int msg_type, uint64_t pts, void *dst, int buff_len);
int32_t ml_avbuf_get_frminfo_ex(uint32_t chn, uint32_t mem_type, int msg_type, uint32_t cmd, frm_msg *msg);
uint64_t ml_avbuf_get_oldfrm_pts(uint32_t chn, uint32_t mem_type, int msg_type);
uint64_t ml_avbuf_get_newfrm_pts(uint32_t chn, uint32_t mem_type, int msg_type);
uint64_t ml_avbuf_get_special_iframe_pts(uint32_t chn, uint32_t mem_type, int msg_type, uint64_t pts);
int32_t avbuf_return_qfrminfo(avbuf_chn_mgr *chn_mgr, int repeat);

#ifdef __cplusplus
}
#endif

#endif
