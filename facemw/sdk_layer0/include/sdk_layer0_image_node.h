/* Image node managers of the SDK layer: a fixed set of preallocated chip
 * images lent out per frame (image nodes) and per still picture (paste
 * canvases), and a list-based node queue. Each manager has its own mutex. */
#ifndef FACEMW_SDK_LAYER0_IMAGE_NODE_H
#define FACEMW_SDK_LAYER0_IMAGE_NODE_H

#include <pthread.h>
#include <stdint.h>

#include "sdk_layer0_image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes sets of chip images that are allocated up front and lent out, and a queue whose nodes
   are kept on a free and a busy list. A frame takes an image node under a key of channel, type and
   image id, and the node goes back by that key or by its number. A still picture can also have a
   paste canvas, which is tied to its image node through the key. Each manager carries its own node
   array, busy count and mutex, and has to be set up by its make or init call before the other
   calls use it. */
typedef struct SDK_LAYER0_PASTE_IMAGE_NODE_ST {
    uint32_t node_no;
    uint32_t used;
    COMMON_IMAGE *image;
} SDK_LAYER0_PASTE_IMAGE_NODE_ST;

typedef struct SDK_LAYER0_IMAGE_NODE_ST {
    uint32_t node_no;
    uint32_t used;
    uint32_t chn;
    uint32_t type;
    uint64_t image_id;
    /* Handed back when the node is released, so the caller can work out the time spent: sent at
       1000 and released at 1040 gives 40 ms. */
    uint64_t send_time; /* ms */
    COMMON_IMAGE *image;
    /* Points at a node of the separate paste manager, which has its own release call. */
    SDK_LAYER0_PASTE_IMAGE_NODE_ST *paste_image;
} SDK_LAYER0_IMAGE_NODE_ST;

/* Channel and type stand beside the image id, so equal ids on two channels or of two types remain
   distinct keys. */
typedef struct SDK_LAYER0_IMAGE_KEY_ST {
    uint32_t chn;
    uint32_t type;
    uint64_t image_id;
    SDK_LAYER0_PASTE_IMAGE_NODE_ST *paste_image;
} SDK_LAYER0_IMAGE_KEY_ST;

typedef struct SDK_LAYER0_IMAGE_NODE_MGR_ST {
    uint32_t capacity;
    uint32_t busy_count;
    uint32_t node_nums;
    SDK_LAYER0_IMAGE_NODE_ST *nodes;
    /* Held by value, so the manager must not be copied or moved once the mutex is initialised. */
    pthread_mutex_t mutex;
} SDK_LAYER0_IMAGE_NODE_MGR_ST;

typedef struct SDK_LAYER0_PASTE_IMAGE_MGR_ST {
    uint32_t node_count;
    uint32_t busy_count;
    SDK_LAYER0_PASTE_IMAGE_NODE_ST *nodes;
    pthread_mutex_t mutex;
} SDK_LAYER0_PASTE_IMAGE_MGR_ST;

int sdk_layer0_make_image_node_mgr(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint32_t width, uint32_t height, uint32_t count,
                                   uint32_t kind);
int sdk_layer0_free_image_node_mgr(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr);
void sdk_layer0_dump_image_node_mgr(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr);

/* Returns a node pointer rather than an SDK_LAYER0_* code, so a failure carries no reason. */
SDK_LAYER0_IMAGE_NODE_ST *sdk_layer0_get_free_image_node_ex(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr,
                                                            const SDK_LAYER0_IMAGE_KEY_ST *key);
int sdk_layer0_set_free_image_node_ex(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, const SDK_LAYER0_IMAGE_KEY_ST *key,
                                      uint64_t *send_time);
/* size is the number of entries that ids can hold, not a byte count. */
int sdk_layer0_get_busy_image_node_id_ex(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint32_t chn, uint32_t type,
                                         uint64_t *ids, uint32_t size);
/* The caller needs only the node number. The key comes back through key_out, so it can still learn
   which picture and which canvas the node was serving. */
int sdk_layer0_set_free_image_node_byid(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint32_t node_no,
                                        SDK_LAYER0_IMAGE_KEY_ST *key_out, uint64_t *send_time);
/* The key does two jobs here: its ids name the node, and its paste_image is the canvas to attach. */
int sdk_layer0_bind_paste_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, const SDK_LAYER0_IMAGE_KEY_ST *key);

SDK_LAYER0_IMAGE_NODE_ST *sdk_layer0_get_free_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint64_t image_id);
int sdk_layer0_set_free_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint64_t image_id, uint64_t *send_time);
/* Gives out the node number as well, which sdk_layer0_set_free_static_image_node needs to release
   the node and report its image id. */
SDK_LAYER0_IMAGE_NODE_ST *sdk_layer0_get_free_static_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint64_t image_id,
                                                                int *node_no);
int sdk_layer0_set_free_static_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint32_t node_no, uint64_t *image_id);
int sdk_layer0_get_busy_node_image_id(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint64_t *ids, uint32_t size);

int sdk_layer0_make_paste_image_mgr(SDK_LAYER0_PASTE_IMAGE_MGR_ST *mgr, uint32_t width, uint32_t height,
                                    uint32_t count, uint32_t kind);
int sdk_layer0_free_paste_image_mgr(SDK_LAYER0_PASTE_IMAGE_MGR_ST *mgr);
SDK_LAYER0_PASTE_IMAGE_NODE_ST *sdk_layer0_get_free_paste_image(SDK_LAYER0_PASTE_IMAGE_MGR_ST *mgr);
/* Takes the number stored in the canvas node, not the address of the node. */
int sdk_layer0_set_free_paste_image(SDK_LAYER0_PASTE_IMAGE_MGR_ST *mgr, uint32_t node_no);

/* ---- node queue ---- */

typedef struct SDK_LAYER0_LIST_ST {
    struct SDK_LAYER0_LIST_ST *next;
    struct SDK_LAYER0_LIST_ST *prev;
} SDK_LAYER0_LIST_ST;

/* The 56-byte node info: a first word, the type, frame and track ids, and
 * further words carried unread. */
typedef struct SDK_LAYER0_NODE_INFO_ST {
    uint32_t word0;
    uint32_t type;
    uint64_t frame_id;
    uint64_t track_id;
    uint64_t extra[4];
} SDK_LAYER0_NODE_INFO_ST;

/* What a queue node holds and what dequeue hands out. */
typedef struct SDK_LAYER0_NODE_ENTRY_ST {
    SDK_LAYER0_NODE_INFO_ST info;
    SVP_IMAGE_S image;
} SDK_LAYER0_NODE_ENTRY_ST;

typedef struct SDK_LAYER0_QUEUE_NODE_ST {
    SDK_LAYER0_LIST_ST link; /* first: a list link is the node */
    uint32_t index;
    SDK_LAYER0_NODE_ENTRY_ST entry;
} SDK_LAYER0_QUEUE_NODE_ST;

typedef struct SDK_LAYER0_NODE_MGR_ST {
    uint32_t inited;
    uint32_t node_count;
    uint32_t busy_count;
    /* The two list heads are bare links inside the manager, not queue nodes, so a walk must stop
       at the head and never cast it to SDK_LAYER0_QUEUE_NODE_ST. */
    SDK_LAYER0_LIST_ST free_list;
    SDK_LAYER0_LIST_ST busy_list;
    SDK_LAYER0_QUEUE_NODE_ST *nodes;
    pthread_mutex_t mutex;
} SDK_LAYER0_NODE_MGR_ST;

int sdk_layer0_node_mgr_init(SDK_LAYER0_NODE_MGR_ST *mgr, int count);
int sdk_layer0_node_mgr_deinit(SDK_LAYER0_NODE_MGR_ST *mgr);
void sdk_layer0_node_mgr_dump(SDK_LAYER0_NODE_MGR_ST *mgr);
int sdk_layer0_node_mgr_empty(SDK_LAYER0_NODE_MGR_ST *mgr);
/* info: a SDK_LAYER0_NODE_INFO_ST. */
int sdk_layer0_node_mgr_enqueue(SDK_LAYER0_NODE_MGR_ST *mgr, const SVP_IMAGE_S *image, const void *info);
/* key: a SDK_LAYER0_NODE_INFO_ST; out: a SDK_LAYER0_NODE_ENTRY_ST. */
int sdk_layer0_node_mgr_dequeue(SDK_LAYER0_NODE_MGR_ST *mgr, const void *key, void *out);

#ifdef __cplusplus
}
#endif

#endif
