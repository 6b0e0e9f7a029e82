/* Records the frame buffer's writer and readers share: channel managers,
 * frame lists and the argument checks. Internal to the service layer. */
#ifndef FACEMW_ML_AVBUF_INTERNAL_H
#define FACEMW_ML_AVBUF_INTERNAL_H

#include <pthread.h>

#include "bl_queue.h"
#include "bl_thread.h"
#include "ml_avbuf_api_ex.h"

typedef struct frame_node {
    struct frame_node *next; /* free or frames list */
    struct frame_node *prev;
    struct frame_node *inext; /* I-frame list */
    struct frame_node *iprev;
    int32_t type;
    uint64_t pts;
    int32_t chn;
    int32_t frm_size;
    avbuf_node *addr;
    int32_t in_frames; /* linked in the frames list */
} frame_node;

typedef struct frame_list {
    int32_t node_count;
    int32_t free_count;
    int32_t used_count;
    frame_node *nodes;
    frame_node *cur_node; /* null: no cursor; &frames: past the end */
    frame_node free_head;
    frame_node frames;
    frame_node ilist;
    pthread_mutex_t mutex;
} frame_list;

struct avbuf_chn_mgr {
    int32_t index;
    chn_param param;
    pthread_mutex_t save_mutex;
    int32_t initialised;
    int32_t mem_id;
    const uint8_t *mem_start; /* the ring memory's byte area */
    uint32_t mem_bytes;
    bl_queue **empty_q;
    bl_queue **full_q;
    frm_msg **msgs;
    frame_list *lists; /* stream 0 only */
    avbuf_node *chain; /* oldest stored block */
    pthread_mutex_t chain_mutex;
};

typedef struct avbuf_stream {
    int32_t stream_type;
    int32_t chn_count;
    avbuf_chn_mgr *chns;
} avbuf_stream;

extern struct avbuf_mgr {
    int32_t initialised;
    int32_t stream_count;
    avbuf_stream *streams;
} g_avbuf;

/* Every operation holds the life lock shared for its whole run, set-up and
 * tear-down hold it alone: the buffer is never torn down under a caller.
 * Writers are preferred, so a caller must not take it twice. AVBUF_IN_USE()
 * takes it shared until the end of the enclosing block. */
extern pthread_rwlock_t avbuf_life;
#define AVBUF_IN_USE() BL_RWLOCK_SHARED(&avbuf_life)

/* The channel after the standard checks (logged), or null. */
avbuf_chn_mgr *avbuf_check(const char *func, uint32_t mem_type, uint32_t chn, int need_mem);
/* Logs the channel's ring memory and, with flag 0, its chain. */
void avbuf_print_all_qnode(avbuf_chn_mgr *c, int flag, uint32_t mem_type);
/* 1 when block is stored in the channel's chain; caller holds chain_mutex. */
int avbuf_chain_holds(const avbuf_chn_mgr *c, const avbuf_node *block);
/* 1 when block may start a stored frame of channel chn (of any stream): it
 * lies on a packet boundary inside that channel's live ring memory. */
int avbuf_block_in_ring(int32_t chn, const avbuf_node *block);

#endif
