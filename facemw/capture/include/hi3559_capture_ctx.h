/* Capture contexts, the capture manager record, frame-buffer slots and the
 * result containers of the capture engine, with their operations. */
#ifndef FACEMW_HI3559_CAPTURE_CTX_H
#define FACEMW_HI3559_CAPTURE_CTX_H

#include <pthread.h>
#include <stdint.h>

#include "hi3559_capture_records.h"
#include "iva_tnode.h"
#include "sdk_layer0_detect.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HI3559_FRAME_NODE_NUM 128
#define HI3559_RESULT_NODE_NUM 20
#define HI3559_TRACK_NODE_NUM 256
#define HI3559_CTX_MAX 49
#define HI3559_FRAME_ID_MAX 4899999u
#define HI3559_ID_NONE 0xFFFFFFFFFFFFFFFFull

/* Context types. */
#define HI3559_CTX_VIDEO 1
#define HI3559_CTX_STILL 2
#define HI3559_CTX_STATIC 4

/* Control states. */
#define HI3559_CTRL_RUNNING 1u
#define HI3559_CTRL_RESETTING 2u
#define HI3559_CTRL_STOPPED 3u

/* Frame slot states. */
#define HI3559_FRAME_SENT 1u
#define HI3559_FRAME_RESULT 3u
#define HI3559_FRAME_DELIVERED 4u

typedef struct HI3559_FRAME_NODE_ST {
    HI3559_LIST_ST link;
    uint64_t frame_id;
    uint64_t algol_frame_id;
    uint32_t drop;
    uint32_t state;
    uint32_t held_count;
    uint64_t held_ids[HI3559_CAPTURE_FACE_MAX];
    HI3559_IMAGE_INFO_ST info;
    HI3559_FEED_IMAGE_ST image;
} HI3559_FRAME_NODE_ST;

typedef struct HI3559_FRAME_BUFF_MGR_ST {
    uint32_t inited;
    uint32_t node_count;
    uint32_t busy_count;
    HI3559_FRAME_NODE_ST nodes[HI3559_FRAME_NODE_NUM];
    HI3559_LIST_ST free_list;
    HI3559_LIST_ST busy_list;
    pthread_mutex_t mutex;
} HI3559_FRAME_BUFF_MGR_ST;

typedef struct HI3559_RESULT_NODE_ST {
    HI3559_LIST_ST link;
    uint32_t status; /* 0 free, 1 filling, 2 ready, 3 with a reader */
    HI3559_CAPTURE_INFO_ST info;
} HI3559_RESULT_NODE_ST;

typedef struct HI3559_RESULT_CONTAINER_ST {
    uint32_t inited;
    uint32_t node_count;
    HI3559_RESULT_NODE_ST *nodes;
    HI3559_FRAME_ID_LIST_ST unused;
    HI3559_LIST_ST free_list;
    HI3559_LIST_ST busy_list;
    pthread_mutex_t mutex;
} HI3559_RESULT_CONTAINER_ST;

/* Per-context timing: duration of the last call or step (ms) and number of
 * them. feed/put/wait: the API's video calls; send: a frame handed to the
 * face SDK; recv: a video result filed by the result thread; putframe: a
 * still picture submitted (ratecost: mean ms per picture since the first);
 * waitframe: a still result taken by the still-picture thread. */
typedef struct HI3559_TIME_STAT_ST {
    uint64_t feed_cost;
    uint64_t feed_count;
    uint64_t put_cost;
    uint64_t put_count;
    uint64_t wait_cost;
    uint64_t wait_count;
    uint64_t send_cost;
    uint64_t send_count;
    uint64_t recv_cost;
    uint64_t recv_count;
    uint64_t putframe_cost;
    uint64_t putframe_count;
    uint64_t putframe_ratecost;
    uint64_t putframe_first_ms;
    uint64_t waitframe_cost;
    uint64_t waitframe_count;
} HI3559_TIME_STAT_ST;

typedef struct HI3559_CAPTURE_CTX_ST {
    uint32_t created;
    uint32_t state; /* 0 free, 1 reserved, 2 created, 3 being destroyed */
    uint32_t used;
    uint32_t key;
    uint32_t type;
    uint32_t ctrl_state;
    uint64_t algol_frame_id;
    HI3559_CAPTURE_CFG_ST cfg;
    HI3559_THRESHOLD_CFG_ST threshold_cfg;
    SDK_LAYER0_DETECT_CTX_ST *detect_ctx;
    IVA_TNODE_MGR_ST tnode_mgr;
    HI3559_FRAME_BUFF_MGR_ST frame_mgr;
    pthread_mutex_t ctrl_mutex;
    pthread_mutex_t feed_mutex;
    pthread_mutex_t result_mutex;
    pthread_mutex_t feature_mutex;
    /* Held by the result thread while it works on this context's slots and
     * container, so teardown and reset never pull them from under it. */
    pthread_mutex_t thr_mutex;
    HI3559_FEATURE_REQ_ST *feature_req; /* 8 slots */
    HI3559_TIME_STAT_ST time_stat;
} HI3559_CAPTURE_CTX_ST;

typedef struct HI3559_CAPTURE_MGR_ST {
    int32_t inited;
    int32_t count;
    int32_t running;
    int32_t layer0_ctx_users;
    SDK_LAYER0_DETECT_CTX_ST *detect_ctx;
    SDK_LAYER0_DETECT_CFG_ST detect_cfg;
    int32_t ctx_in_use;
    HI3559_CAPTURE_CTX_ST *ctx_list;
    HI3559_RESULT_CONTAINER_ST *container_list;
    pthread_mutex_t mgr_mutex;
    uint64_t thr_id;
    HI3559_CAPTURE_INIT_ST init;
    uint64_t thr_feature_id;
    HI3559_FEATURE_REQ_ST *do_feature_satus;
} HI3559_CAPTURE_MGR_ST;

/* The engine's one manager. */
extern HI3559_CAPTURE_MGR_ST g_hi3559_capture_mgr;
/* The lock of the frame-id counters. */
extern pthread_mutex_t g_hi3559_frame_id_mutex;

/* ---- frame ids ---- */
uint32_t hi3559_frame_id_new(int channel);
int hi3559_frame_id_to_channel(uint32_t frame_id);

/* ---- contexts ---- */
HI3559_CAPTURE_CTX_ST *hi3559_malloc_ctx(int type);
HI3559_CAPTURE_CTX_ST *hi3559_get_ctx(int key);
int hi3559_free_ctx(HI3559_CAPTURE_CTX_ST *ctx);
int hi3559_ctrl_checkstate(HI3559_CAPTURE_CTX_ST *ctx, uint32_t value);
void hi3559_ctrl_setstate(HI3559_CAPTURE_CTX_ST *ctx, uint32_t value);
/* A created context (used, state 2) of one of the type bits, or null. */
HI3559_CAPTURE_CTX_ST *hi3559_get_created_ctx(int key, unsigned type_mask);

/* ---- frame buffers ---- */
int hi3559_frame_buff_mgr_init(HI3559_FRAME_BUFF_MGR_ST *mgr);
int hi3559_frame_buff_mgr_deinit(HI3559_FRAME_BUFF_MGR_ST *mgr);
int hi3559_frame_buff_mgr_reset(HI3559_FRAME_BUFF_MGR_ST *mgr);
int hi3559_frame_buff_new_ex(HI3559_FRAME_BUFF_MGR_ST *mgr, const HI3559_FRAME_NODE_ST *tmpl);
int hi3559_frame_buff_new(HI3559_FRAME_BUFF_MGR_ST *mgr, HI3559_FRAME_NODE_ST **out);
int hi3559_frame_buff_get(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t frame_id, HI3559_FRAME_NODE_ST **out);
int hi3559_frame_buff_set_state(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t algol_frame_id, int state);
int hi3559_frame_buff_transform_frameid(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t *ids, int count, int mark);
int hi3559_frame_buff_clear_ex(HI3559_FRAME_BUFF_MGR_ST *mgr, IVA_TNODE_MGR_ST *tnode_mgr, uint64_t frame_id,
                               uint64_t algol_limit, int keep, const HI3559_FRAME_ID_LIST_ST *held,
                               HI3559_FRAME_ID_LIST_ST *out, int key);
int hi3559_frame_buff_deleteframe_fromtail(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t frame_id);
int hi3559_frame_buff_check_busy(HI3559_FRAME_BUFF_MGR_ST *mgr);
int hi3559_frame_buff_free(HI3559_FRAME_BUFF_MGR_ST *mgr, HI3559_FRAME_NODE_ST *node);
int hi3559_frame_buff_free_nolock(HI3559_FRAME_BUFF_MGR_ST *mgr, HI3559_FRAME_NODE_ST *node);
int hi3559_frame_buff_clear(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t frame_id, const HI3559_FRAME_ID_LIST_ST *held);
int hi3559_frame_buff_get_ex(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t frame_id, HI3559_FRAME_NODE_ST *copy,
                             const HI3559_FRAME_ID_LIST_ST *held);

/* ---- result containers ---- */
int hi3559_result_container_init(HI3559_RESULT_CONTAINER_ST *c, int node_count, int unused);
int hi3559_result_container_deinit(HI3559_RESULT_CONTAINER_ST *c);
int hi3559_result_container_reset(HI3559_RESULT_CONTAINER_ST *c);
int hi3559_result_container_getfree(HI3559_RESULT_CONTAINER_ST *c, HI3559_RESULT_NODE_ST **out, int status);
int hi3559_result_container_getresult(HI3559_RESULT_CONTAINER_ST *c, HI3559_RESULT_NODE_ST **out, int status);
int hi3559_result_container_tofree(HI3559_RESULT_CONTAINER_ST *c, HI3559_RESULT_NODE_ST *node, int status);
/* Sets a node's status under the container's lock. */
int hi3559_result_container_setstatus(HI3559_RESULT_CONTAINER_ST *c, HI3559_RESULT_NODE_ST *node, int status);
int hi3559_result_container_free_empty(HI3559_RESULT_CONTAINER_ST *c);
int hi3559_result_container_busy_empty(HI3559_RESULT_CONTAINER_ST *c);
int hi3559_result_container_get(HI3559_RESULT_CONTAINER_ST *c, uint64_t id, HI3559_RESULT_NODE_ST **out);
int hi3559_result_container_enqueue(HI3559_RESULT_CONTAINER_ST *c, const HI3559_CAPTURE_INFO_ST *result);
int hi3559_result_container_enqueue_byid(HI3559_RESULT_CONTAINER_ST *c, uint64_t id,
                                         const HI3559_CAPTURE_INFO_ST *result);
int hi3559_result_container_dequeue(HI3559_RESULT_CONTAINER_ST *c, HI3559_CAPTURE_INFO_ST *out);

#ifdef __cplusplus
}
#endif

#endif
