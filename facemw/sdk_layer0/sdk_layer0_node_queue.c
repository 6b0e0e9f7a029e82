/* The SDK layer's node queue: nodes carrying a 56-byte info beside an SVP
 * image descriptor move between a free list and a busy list (circular,
 * with sentinels) under the queue's mutex. */
#include "sdk_layer0_image_node.h"
#include "sdk_layer0_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Enqueue and dequeue copy the info through untyped pointers, so the caller's buffer must hold
   exactly this many bytes. A change to the struct that alters its size stops the build here. */
_Static_assert(sizeof(SDK_LAYER0_NODE_INFO_ST) == 56, "node info is 56 bytes");

static void list_init(SDK_LAYER0_LIST_ST *head)
{
    head->next = head->prev = head;
}

static int list_empty(const SDK_LAYER0_LIST_ST *head)
{
    return head->next == head;
}

/* Inserts right behind the sentinel, which makes head->next the newest node and head->prev the
   oldest. head->next must be overwritten last, because the line before still reaches the old first
   node through it. On an empty list that old first node is the sentinel, so the new node becomes
   both next and prev. */
static void list_add_front(SDK_LAYER0_LIST_ST *head, SDK_LAYER0_LIST_ST *node)
{
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}

/* Needs no list head, since the sentinel guarantees two neighbours. The node must be on a list:
   its links are NULL afterwards, and a second removal would dereference them. */
static void list_del(SDK_LAYER0_LIST_ST *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = NULL;
}

/* Takes all nodes from one array and puts them on the free list. The sentinels point at themselves
   inside mgr, so the manager must stay at its address and not be copied by value. */
int sdk_layer0_node_mgr_init(SDK_LAYER0_NODE_MGR_ST *mgr, int count)
{
    if (mgr == NULL || count <= 0) {
        L0_ERR("input is error [%p|%d] !!!\n", (void *)mgr, count);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Clearing first leaves inited at 0 if the allocation fails, and the other calls then refuse
       the manager. */
    memset(mgr, 0, sizeof(*mgr));
    mgr->nodes = (SDK_LAYER0_QUEUE_NODE_ST *)calloc((size_t)count, sizeof(*mgr->nodes));
    if (mgr->nodes == NULL) {
        L0_ERR("malloc is error: %s !!!\n", strerror(errno));
        return SDK_LAYER0_ERR_FAIL;
    }
    list_init(&mgr->free_list);
    list_init(&mgr->busy_list);
    /* Front insertion reverses the order: with count 3 the list reads 2, 1, 0 from the head, so
       the tail, where enqueue takes its nodes, is node 0. */
    for (int i = 0; i < count; i++) {
        mgr->nodes[i].index = (uint32_t)i;
        list_add_front(&mgr->free_list, &mgr->nodes[i].link);
    }
    mgr->node_count = (uint32_t)count;
    mgr->busy_count = 0;
    mgr->inited = 1;
    pthread_mutex_init(&mgr->mutex, NULL);
    L0_ERR("----------- sdk_layer0_node_mgr_init success ---------------- !!!\n");
    return SDK_LAYER0_OK;
}

/* Nodes still on the busy list go with the array. The mutex is destroyed without being taken, so
   no other call may be using the manager. With inited at 0 the struct is only cleared. */
int sdk_layer0_node_mgr_deinit(SDK_LAYER0_NODE_MGR_ST *mgr)
{
    if (mgr == NULL) {
        L0_ERR("input is NULL !!!\n");
        return SDK_LAYER0_ERR_FAIL;
    }
    if (mgr->inited) {
        free(mgr->nodes);
        pthread_mutex_destroy(&mgr->mutex);
    }
    memset(mgr, 0, sizeof(*mgr));
    L0_ERR("----------- sdk_layer0_svpnode_mgr_deinit success ---------------- !!!\n");
    return SDK_LAYER0_OK;
}

/* Caller holds the mutex. */
static void dump_locked(const SDK_LAYER0_NODE_MGR_ST *mgr)
{
    /* Walks from the newest entry to the oldest. The cast from link to node relies on link being
       the node's first member. */
    for (const SDK_LAYER0_LIST_ST *l = mgr->busy_list.next; l != &mgr->busy_list; l = l->next) {
        const SDK_LAYER0_QUEUE_NODE_ST *n = (const SDK_LAYER0_QUEUE_NODE_ST *)l;
        L0_ERR("node_info: frame_id=%lu, track_id=%lu, type=%d, addr=%p !!!\n", (unsigned long)n->entry.info.frame_id,
               (unsigned long)n->entry.info.track_id, (int)n->entry.info.type, (const void *)n);
    }
}

/* Locking wrapper for outside callers. Enqueue and dequeue already hold the mutex when they dump,
   so they call dump_locked directly instead of locking twice. */
void sdk_layer0_node_mgr_dump(SDK_LAYER0_NODE_MGR_ST *mgr)
{
    if (mgr == NULL || !mgr->inited)
        return;
    pthread_mutex_lock(&mgr->mutex);
    dump_locked(mgr);
    pthread_mutex_unlock(&mgr->mutex);
}

/* Tells whether a free node is left, not whether entries are waiting: SDK_LAYER0_ERR_FULL means
   every node is busy. The answer can be outdated once the mutex is released, so enqueue checks
   again for itself. */
int sdk_layer0_node_mgr_empty(SDK_LAYER0_NODE_MGR_ST *mgr)
{
    if (mgr == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_FAIL;
    }
    if (!mgr->inited) {
        L0_ERR("mgr not init !!!\n");
        return SDK_LAYER0_ERR_FAIL;
    }
    int ret = SDK_LAYER0_OK;
    pthread_mutex_lock(&mgr->mutex);
    if (list_empty(&mgr->free_list)) {
        L0_ERR("mgr free_list is empty mgr->busy_count = %d,mgr->node_count = %d!!!\n", (int)mgr->busy_count,
               (int)mgr->node_count);
        ret = SDK_LAYER0_ERR_FULL;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

int sdk_layer0_node_mgr_enqueue(SDK_LAYER0_NODE_MGR_ST *mgr, const SVP_IMAGE_S *image, const void *info)
{
    if (mgr == NULL || image == NULL || info == NULL) {
        L0_ERR("input param is NULL [%p|%p|%p] !!!\n", (void *)mgr, (const void *)image, info);
        return SDK_LAYER0_ERR_FAIL;
    }
    if (!mgr->inited) {
        L0_ERR("mgr not init !!!\n");
        return SDK_LAYER0_ERR_FAIL;
    }
    int ret = SDK_LAYER0_OK;
    pthread_mutex_lock(&mgr->mutex);
    if (list_empty(&mgr->free_list)) {
        L0_ERR("mgr free_list is empty !!!\n");
        dump_locked(mgr);
        ret = SDK_LAYER0_ERR_FAIL;
    } else {
        /* The tail is the node that has been free the longest. */
        SDK_LAYER0_QUEUE_NODE_ST *n = (SDK_LAYER0_QUEUE_NODE_ST *)mgr->free_list.prev;
        list_del(&n->link);
        /* Only the descriptor is copied. The pixel memory it refers to has to stay valid until the
           entry is dequeued and used. */
        n->entry.image = *image;
        memcpy(&n->entry.info, info, sizeof(n->entry.info));
        list_add_front(&mgr->busy_list, &n->link);
        mgr->busy_count++;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Only these fields decide a match; the rest of the 56 bytes is ignored, and word0 counts only on
   request. */
static int info_matches(const SDK_LAYER0_NODE_INFO_ST *a, const SDK_LAYER0_NODE_INFO_ST *key, int with_word0)
{
    return a->frame_id == key->frame_id && a->track_id == key->track_id && a->type == key->type &&
           (!with_word0 || a->word0 == key->word0);
}

/* Finds a busy entry by key, copies it out and recycles its node. The key is a bare info, but out
   receives the whole entry, image descriptor included, and must be large enough for that. */
int sdk_layer0_node_mgr_dequeue(SDK_LAYER0_NODE_MGR_ST *mgr, const void *key, void *out)
{
    if (mgr == NULL || key == NULL || out == NULL) {
        L0_ERR("input param is NULL [%p|%p|%p] !!!\n", (void *)mgr, key, out);
        return SDK_LAYER0_ERR_FAIL;
    }
    if (!mgr->inited) {
        L0_ERR("mgr not init !!!\n");
        return SDK_LAYER0_ERR_FAIL;
    }
    SDK_LAYER0_NODE_INFO_ST k;
    memcpy(&k, key, sizeof(k));
    int ret = SDK_LAYER0_ERR_FAIL;
    pthread_mutex_lock(&mgr->mutex);
    if (list_empty(&mgr->busy_list)) {
        L0_ERR("mgr busy_list is empty !!!\n");
        dump_locked(mgr);
    } else {
        /* The oldest entry is tried first and may differ in word0. A key of frame 7, track 3, type
           1, word0 5 takes a tail of 7, 3, 1 with word0 9. If the tail does not fit, the scan runs
           from the newest entry and demands an equal word0 as well. */
        SDK_LAYER0_QUEUE_NODE_ST *match = (SDK_LAYER0_QUEUE_NODE_ST *)mgr->busy_list.prev;
        if (!info_matches(&match->entry.info, &k, 0)) {
            match = NULL;
            for (SDK_LAYER0_LIST_ST *l = mgr->busy_list.next; l != &mgr->busy_list; l = l->next) {
                SDK_LAYER0_QUEUE_NODE_ST *n = (SDK_LAYER0_QUEUE_NODE_ST *)l;
                if (info_matches(&n->entry.info, &k, 1)) {
                    match = n;
                    break;
                }
            }
        }
        if (match == NULL) {
            L0_ERR("frame_id = %d,track_id = %d,type = %d !!!\n", (int)k.frame_id, (int)k.track_id, (int)k.type);
        } else {
            /* The copy has to be made under the mutex, before the node returns to the free list,
               where the next enqueue may overwrite it. */
            memcpy(out, &match->entry, sizeof(match->entry));
            list_del(&match->link);
            mgr->busy_count--;
            L0_LOG(3, "track_id = %d,type = %d,mgr->busy_count = %d\n", (int)k.track_id, (int)k.type,
                   (int)mgr->busy_count);
            list_add_front(&mgr->free_list, &match->link);
            ret = SDK_LAYER0_OK;
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}
