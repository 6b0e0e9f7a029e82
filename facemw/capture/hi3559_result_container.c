/* Result containers: a fixed pool of result nodes per video context that
 * carries filed results from the result thread to the readers. */
#include "hi3559_capture_ctx.h"
#include "capture_log.h"

#include <errno.h>
#include <string.h>

#include "bl_memory.h"

/* Returns 1 for a usable container. It reads inited without the lock, because the mutex exists
   only while that flag is set. */
static int check(const HI3559_RESULT_CONTAINER_ST *c)
{
    if (c == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return 0;
    }
    if (!c->inited) {
        CAP_ERR("result container not init !!!\n");
        return 0;
    }
    return 1;
}

/* Zeroes a payload. Only the used items and held entries can be non-zero
 * (the filler writes nothing else), so a payload is cleared without
 * touching the rest of its 128 items. */
static void zero_info(HI3559_CAPTURE_INFO_ST *info)
{
    /* The counts are read into locals and limited to the array size first, since they decide how
       much is cleared and are themselves set to 0 at the end. An item written beyond item_size
       would survive into the node's next use. */
    int items = info->item_size, held = info->image_status.count;
    items = items < 0 ? 0 : (items > HI3559_CAPTURE_FACE_MAX ? HI3559_CAPTURE_FACE_MAX : items);
    held = held < 0 ? 0 : (held > HI3559_CAPTURE_FACE_MAX ? HI3559_CAPTURE_FACE_MAX : held);
    memset(info->item, 0, (size_t)items * sizeof(info->item[0]));
    memset(info->image_status.values, 0, (size_t)held * sizeof(uint64_t));
    memset(info->image_status.frame_ids, 0, (size_t)held * sizeof(uint64_t));
    info->image_status.count = 0;
    info->id = 0;
    info->algol_frame_id = 0;
    info->state = 0;
    info->item_size = 0;
}

static void refill(HI3559_RESULT_CONTAINER_ST *c)
{
    hi3559_list_init(&c->free_list);
    hi3559_list_init(&c->busy_list);
    /* Node 0 ends up at the back of free_list and is therefore handed out first. The status is not
       touched here; it is set whenever a node is taken. */
    for (uint32_t i = 0; i < c->node_count; i++) {
        zero_info(&c->nodes[i].info);
        hi3559_list_add_front(&c->free_list, &c->nodes[i].link);
    }
}

/* A second call returns 0 and keeps the existing pool, even if node_count differs. As inited is
   read first, the structure must be zeroed before its first use. */
int hi3559_result_container_init(HI3559_RESULT_CONTAINER_ST *c, int node_count, int unused)
{
    (void)unused;
    CAP_LOG(4, "FUNC BEGIN hi3559_result_container_init !!!\n");
    if (c == NULL || node_count <= 0) {
        CAP_ERR("input param is NULL [%p|%d] !!!\n", (void *)c, node_count);
        return -1;
    }
    if (c->inited) {
        CAP_ERR("container has inited !!!\n");
        return 0;
    }
    /* The memory has to start out zeroed, because refill calls zero_info, which reads the counts
       inside each payload. */
    c->nodes = (HI3559_RESULT_NODE_ST *)bl_calloc((uint32_t)node_count, sizeof(HI3559_RESULT_NODE_ST));
    if (c->nodes == NULL) {
        CAP_ERR("bl_malloc result_node error:%s !!!\n", strerror(errno));
        return -1;
    }
    CAP_LOG(3, "############ begain node_count=%d,node_size=%lu, total_size=%lu ############## !!!\n", node_count,
            (unsigned long)sizeof(HI3559_RESULT_NODE_ST), (unsigned long)(node_count * sizeof(HI3559_RESULT_NODE_ST)));
    /* Must be set before refill, whose loop is bounded by it. */
    c->node_count = (uint32_t)node_count;
    refill(c);
    CAP_LOG(3, "############ end hi3559_result_container_init ############## !!!\n");
    pthread_mutex_init(&c->mutex, NULL);
    c->inited = 1;
    CAP_LOG(4, "FUNC END hi3559_result_container_init !!!\n");
    return 0;
}

/* Releases the whole pool without taking the lock. No other thread may be using the container, and
   node pointers handed out earlier become invalid. */
int hi3559_result_container_deinit(HI3559_RESULT_CONTAINER_ST *c)
{
    if (c == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (!c->inited) {
        CAP_ERR("container has deinited !!!\n");
        return 0;
    }
    bl_free(c->nodes);
    c->nodes = NULL;
    c->node_count = 0;
    c->inited = 0;
    hi3559_list_init(&c->free_list);
    hi3559_list_init(&c->busy_list);
    pthread_mutex_destroy(&c->mutex);
    return 0;
}

/* Discards all results still waiting. A node that a reader holds at this moment is cleared and put
   back on free_list as well. */
int hi3559_result_container_reset(HI3559_RESULT_CONTAINER_ST *c)
{
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    refill(c);
    pthread_mutex_unlock(&c->mutex);
    return 0;
}

/* Moves a free node to busy_list with the caller's status, so that it can be filled in place after
   the lock is released. Returns -5 when no node is free, as opposed to -1 for bad arguments. */
int hi3559_result_container_getfree(HI3559_RESULT_CONTAINER_ST *c, HI3559_RESULT_NODE_ST **out, int status)
{
    if (out != NULL)
        *out = NULL;
    if (out == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)c, (void *)out);
        return -1;
    }
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    int ret = -5;
    if (!hi3559_list_empty(&c->free_list)) {
        HI3559_RESULT_NODE_ST *n = (HI3559_RESULT_NODE_ST *)c->free_list.prev;
        hi3559_list_del(&n->link);
        n->status = (uint32_t)status;
        hi3559_list_add_front(&c->busy_list, &n->link);
        *out = n;
        ret = 0;
    }
    pthread_mutex_unlock(&c->mutex);
    return ret;
}

/* Busy nodes are added at the front, so walking from the back finds the oldest one with the wanted
   status. The node stays on busy_list until hi3559_result_container_tofree returns it. */
int hi3559_result_container_getresult(HI3559_RESULT_CONTAINER_ST *c, HI3559_RESULT_NODE_ST **out, int status)
{
    if (out != NULL)
        *out = NULL;
    if (out == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)c, (void *)out);
        return -1;
    }
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    int ret = -5;
    for (HI3559_LIST_ST *l = c->busy_list.prev; l != &c->busy_list; l = l->prev) {
        HI3559_RESULT_NODE_ST *n = (HI3559_RESULT_NODE_ST *)l;
        if (n->status == (uint32_t)status) {
            /* Status 3 marks the node as handed out, so another search for the original status
               passes over it. */
            n->status = 3;
            *out = n;
            ret = 0;
            break;
        }
    }
    pthread_mutex_unlock(&c->mutex);
    return ret;
}

/* The status must match the node's current one: a node obtained from getresult is returned with 3.
   The result is -5 when nothing is busy, and -1 when the node is not on busy_list or has another
   status. */
int hi3559_result_container_tofree(HI3559_RESULT_CONTAINER_ST *c, HI3559_RESULT_NODE_ST *node, int status)
{
    if (node == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)c, (void *)node);
        return -1;
    }
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    int ret = -5;
    if (!hi3559_list_empty(&c->busy_list)) {
        ret = -1;
        for (HI3559_LIST_ST *l = c->busy_list.next; l != &c->busy_list; l = l->next) {
            HI3559_RESULT_NODE_ST *n = (HI3559_RESULT_NODE_ST *)l;
            /* The walk proves that the node is on busy_list before it is unlinked, so returning
               the same node twice cannot damage the lists. */
            if (n == node && n->status == (uint32_t)status) {
                n->status = 0;
                zero_info(&n->info);
                hi3559_list_del(&n->link);
                hi3559_list_add_front(&c->free_list, &n->link);
                ret = 0;
                break;
            }
        }
    }
    pthread_mutex_unlock(&c->mutex);
    return ret;
}

/* Does not check that node belongs to this container; that is up to the caller. */
int hi3559_result_container_setstatus(HI3559_RESULT_CONTAINER_ST *c, HI3559_RESULT_NODE_ST *node, int status)
{
    if (node == NULL || !check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    node->status = (uint32_t)status;
    pthread_mutex_unlock(&c->mutex);
    return 0;
}

/* Reports whether a node is available: 0 if there is one, -5 if free_list is empty. The answer can
   be out of date as soon as the lock is released, so getfree or enqueue may still return -5. */
int hi3559_result_container_free_empty(HI3559_RESULT_CONTAINER_ST *c)
{
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    int ret = hi3559_list_empty(&c->free_list) ? -5 : 0;
    pthread_mutex_unlock(&c->mutex);
    return ret;
}

/* Same convention for waiting results: 0 if there are some, -5 if there are none. */
int hi3559_result_container_busy_empty(HI3559_RESULT_CONTAINER_ST *c)
{
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    int ret = hi3559_list_empty(&c->busy_list) ? -5 : 0;
    pthread_mutex_unlock(&c->mutex);
    return ret;
}

/* Starts at the front, so the most recently added node with this id is found. Its status is left
   alone, and *out is not written when nothing matches. */
int hi3559_result_container_get(HI3559_RESULT_CONTAINER_ST *c, uint64_t id, HI3559_RESULT_NODE_ST **out)
{
    if (out == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)c, (void *)out);
        return -1;
    }
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    int ret = -1;
    for (HI3559_LIST_ST *l = c->busy_list.next; l != &c->busy_list; l = l->next) {
        if (((HI3559_RESULT_NODE_ST *)l)->info.id == id) {
            *out = (HI3559_RESULT_NODE_ST *)l;
            ret = 0;
            break;
        }
    }
    pthread_mutex_unlock(&c->mutex);
    return ret;
}

/* The caller holds the mutex. The payload is copied into the node, so the caller may reuse its own
   structure afterwards. */
static int enqueue_locked(HI3559_RESULT_CONTAINER_ST *c, const HI3559_CAPTURE_INFO_ST *result)
{
    if (hi3559_list_empty(&c->free_list)) {
        CAP_ERR("result container free_list is empty !!!\n");
        return -5;
    }
    HI3559_RESULT_NODE_ST *n = (HI3559_RESULT_NODE_ST *)c->free_list.prev;
    hi3559_list_del(&n->link);
    n->info = *result;
    /* The status a reader passes to getresult to pick up results filed this way. */
    n->status = 2;
    hi3559_list_add_front(&c->busy_list, &n->link);
    return 0;
}

int hi3559_result_container_enqueue(HI3559_RESULT_CONTAINER_ST *c, const HI3559_CAPTURE_INFO_ST *result)
{
    if (result == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)c, (const void *)result);
        return -1;
    }
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    int ret = enqueue_locked(c, result);
    pthread_mutex_unlock(&c->mutex);
    return ret;
}

/* Overwrites the payload of busy nodes that already carry this id and adds a new node only if
   there are none. An updated node keeps its status and its place in the queue. Search and
   insertion share one lock, so two callers cannot both add the same id. */
int hi3559_result_container_enqueue_byid(HI3559_RESULT_CONTAINER_ST *c, uint64_t id,
                                         const HI3559_CAPTURE_INFO_ST *result)
{
    if (result == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)c, (const void *)result);
        return -1;
    }
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    int found = 0;
    for (HI3559_LIST_ST *l = c->busy_list.next; l != &c->busy_list; l = l->next) {
        HI3559_RESULT_NODE_ST *n = (HI3559_RESULT_NODE_ST *)l;
        /* There is no break after a match, so if several nodes carry the id they all get the new
           payload. */
        if (n->info.id == id) {
            n->info = *result;
            found = 1;
        }
    }
    int ret = found ? 0 : enqueue_locked(c, result);
    pthread_mutex_unlock(&c->mutex);
    return ret;
}

/* Removes the oldest busy node, whatever its status, and returns a copy of its payload. Nothing
   has to be given back afterwards, unlike with getresult. Returns -5 when nothing is waiting. */
int hi3559_result_container_dequeue(HI3559_RESULT_CONTAINER_ST *c, HI3559_CAPTURE_INFO_ST *out)
{
    if (out == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)c, (void *)out);
        return -1;
    }
    if (!check(c))
        return -1;
    pthread_mutex_lock(&c->mutex);
    int ret = -5;
    if (!hi3559_list_empty(&c->busy_list)) {
        HI3559_RESULT_NODE_ST *n = (HI3559_RESULT_NODE_ST *)c->busy_list.prev;
        *out = n->info;
        hi3559_list_del(&n->link);
        /* Must follow the copy to *out, as it wipes the payload for the node's next use. */
        zero_info(&n->info);
        n->status = 0;
        hi3559_list_add_front(&c->free_list, &n->link);
        ret = 0;
    }
    pthread_mutex_unlock(&c->mutex);
    return ret;
}
