/* Track-node manager: a fixed pool of nodes (header + user data) found by a
 * text key in a string-keyed hash table. Nodes are copied out, changed and
 * written back; releasing a node runs the pool's callback on its user data. */
#ifndef FACEMW_IVA_TNODE_H
#define FACEMW_IVA_TNODE_H

#include <pthread.h>
#include <stdint.h>

#include "bl_hash_table.h"
#include "hi3559_capture_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*iva_tnode_callback)(void *user_data, uint64_t word);

typedef struct IVA_TNODE_INFO_ST {
    uint64_t track_id;
    int32_t deal_chn;
    uint64_t deal_pts;
    int32_t mem_state;
    int32_t exist;
    int32_t exist_miss_counter;
    uint64_t exist_pts;
    uint64_t exist_heart_pts;
    struct {
        int32_t unit_state;
        uint64_t unit_state_pts;
        int32_t post_state;
        uint64_t post_state_pts;
        int32_t drop_counter;
        uint64_t drop_pts;
    } track_ps;
    struct {
        int32_t unit_state;
        uint64_t unit_state_pts;
        int32_t quality_state;
        int32_t post_state;
        uint64_t post_state_pts;
    } attr_ps;
    struct {
        int32_t unit_state;
        uint64_t unit_state_pts;
        int32_t post_state;
        uint64_t post_state_pts;
    } feature_ps;
    struct {
        int32_t track_flag;
        int32_t attr_flag;
        int32_t feature_flag;
        int32_t recognize_post_state;
        uint64_t recognize_post_pts;
        uint64_t recognize_id;
    } result_ps;
} IVA_TNODE_INFO_ST;

/* A node: the header, then user_size bytes of user data. */
typedef struct IVA_TNODE_ST {
    HI3559_LIST_ST link;
    struct {
        IVA_TNODE_INFO_ST info;
    } track_stat;
    /* user data follows, 8-byte aligned */
} IVA_TNODE_ST;

#define IVA_TNODE_USER(node) ((void *)((uint8_t *)(node) + sizeof(IVA_TNODE_ST)))

typedef struct IVA_TNODE_MGR_ST {
    int32_t inited;
    int32_t node_count;
    int32_t user_size;
    int32_t node_size;
    iva_tnode_callback callback;
    uint8_t *nodes;
    HI3559_LIST_ST free_list;
    HI3559_LIST_ST used_list;
    bl_hash_table *hash;
    pthread_mutex_t pool_mutex;
} IVA_TNODE_MGR_ST;

int iva_tnode_mgr_init(IVA_TNODE_MGR_ST *pool, int node_count, int user_size, iva_tnode_callback callback);
int iva_tnode_mgr_deinit(IVA_TNODE_MGR_ST *pool);
int iva_tnode_mgr_reset(IVA_TNODE_MGR_ST *pool);
int iva_tnode_get_free_node(IVA_TNODE_MGR_ST *pool, IVA_TNODE_ST **node_out);
int iva_tnode_put_free_node(IVA_TNODE_MGR_ST *pool, IVA_TNODE_ST *node);
int iva_tnode_get_hash_index(IVA_TNODE_MGR_ST *pool, bl_hash_link **list_out);
int iva_tnode_get_hash_node(IVA_TNODE_MGR_ST *pool, const char *key, void *buf);
int iva_tnode_put_hash_node(IVA_TNODE_MGR_ST *pool, const char *key, const void *buf);
int iva_tnode_put_new_hash_node(IVA_TNODE_MGR_ST *pool, const char *key, const void *buf);
/* The caller holds the table lock (pool->hash->mutex). */
int iva_tnode_rm_hash_node_nolock(IVA_TNODE_MGR_ST *pool, const char *key);
/* Nodes in use now. */
int iva_tnode_used_count(IVA_TNODE_MGR_ST *pool);

#ifdef __cplusplus
}
#endif

#endif
