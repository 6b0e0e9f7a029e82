/* Frame ids of still pictures and the 128 frame-buffer slots of a video
 * context: which caller frames went to the SDK under which image id, and
 * which of them results or face tracks still refer to. */
#include "hi3559_capture_ctx.h"
#include "capture_log.h"

#include <string.h>

/* One lock covers the counters of all channels, so the increment, the wrap and the reading of the
   new value form one step. */
pthread_mutex_t g_hi3559_frame_id_mutex = PTHREAD_MUTEX_INITIALIZER;
static uint32_t g_frame_id_counter[HI3559_CTX_MAX];

/* An id is the channel slot times 100000 plus a running number. For slot 2 with its counter at 41
   the result is 200042. The number goes from 99999 back to 0, so ids of a slot repeat after 100000
   calls. */
uint32_t hi3559_frame_id_new(int channel)
{
    /* Folding the sign and taking the remainder keeps the index inside the counter array. Channels
       with the same remainder share one counter and one id range. */
    uint32_t c = (uint32_t)(channel < 0 ? -channel : channel) % HI3559_CTX_MAX;
    pthread_mutex_lock(&g_hi3559_frame_id_mutex);
    g_frame_id_counter[c] += 1;
    if (g_frame_id_counter[c] > 99999)
        g_frame_id_counter[c] = 0;
    uint32_t id = c * 100000 + g_frame_id_counter[c];
    pthread_mutex_unlock(&g_hi3559_frame_id_mutex);
    return id;
}

/* Undoes the id layout: 200042 / 100000 gives 2. An id above the maximum yields 0, which a caller
   cannot tell apart from slot 0. */
int hi3559_frame_id_to_channel(uint32_t frame_id)
{
    return frame_id > HI3559_FRAME_ID_MAX ? 0 : (int)(frame_id / 100000);
}

/* Returns 1 when the manager can be used, unlike the 0 for success of the public functions. It has
   to run before the mutex is locked, since the mutex exists only while inited is set. */
static int check(const HI3559_FRAME_BUFF_MGR_ST *mgr)
{
    if (mgr == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return 0;
    }
    if (!mgr->inited) {
        CAP_ERR("frame buff pool not init !!!\n");
        return 0;
    }
    return 1;
}

/* Lists empty, slots zeroed and on free_list (slot 0 at the back). */
static void rebuild(HI3559_FRAME_BUFF_MGR_ST *mgr)
{
    /* Runs under the mutex in a reset, and without it in init, where the mutex does not exist yet. */
    hi3559_list_init(&mgr->free_list);
    hi3559_list_init(&mgr->busy_list);
    for (uint32_t i = 0; i < HI3559_FRAME_NODE_NUM; i++) {
        /* The memset wipes the link as well, so it must come before the slot is put on the list.
           take_locked takes from the back, which means slot 0 is handed out first. */
        memset(&mgr->nodes[i], 0, sizeof(mgr->nodes[i]));
        hi3559_list_add_front(&mgr->free_list, &mgr->nodes[i].link);
    }
    mgr->node_count = HI3559_FRAME_NODE_NUM;
    __atomic_store_n(&mgr->busy_count, 0, __ATOMIC_SEQ_CST);
}

/* inited is read before anything is set up, so the memory must be zeroed before the first call. A
   repeated call returns 0 and leaves the slots in use as they are. */
int hi3559_frame_buff_mgr_init(HI3559_FRAME_BUFF_MGR_ST *mgr)
{
    CAP_LOG(4, "FUNC BEGIN hi3559_frame_buff_mgr_init !!!\n");
    if (mgr == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (mgr->inited) {
        CAP_ERR("frame buff has inited !!!\n");
        return 0;
    }
    rebuild(mgr);
    pthread_mutex_init(&mgr->mutex, NULL);
    /* Set last, because check() lets other calls through to the lists and the mutex as soon as it
       sees this flag. */
    mgr->inited = 1;
    CAP_LOG(4, "FUNC END hi3559_frame_buff_mgr_init !!!\n");
    return 0;
}

/* Takes no lock and destroys the mutex, so the caller must have stopped all other users of the
   manager first. */
int hi3559_frame_buff_mgr_deinit(HI3559_FRAME_BUFF_MGR_ST *mgr)
{
    CAP_LOG(4, "FUNC BEGIN hi3559_frame_buff_mgr_deinit !!!\n");
    if (mgr == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (!mgr->inited) {
        CAP_LOG(3, "frame buff has deinited !!!\n");
        return 0;
    }
    hi3559_list_init(&mgr->free_list);
    hi3559_list_init(&mgr->busy_list);
    mgr->node_count = 0;
    mgr->busy_count = 0;
    mgr->inited = 0;
    pthread_mutex_destroy(&mgr->mutex);
    CAP_LOG(4, "FUNC END hi3559_frame_buff_mgr_deinit !!!\n");
    return 0;
}

/* Puts all slots back on free_list, whatever their state. A node pointer obtained earlier then
   refers to a free slot and must not be used any more. */
int hi3559_frame_buff_mgr_reset(HI3559_FRAME_BUFF_MGR_ST *mgr)
{
    CAP_LOG(4, "FUNC BEGIN hi3559_frame_buff_mgr_reset !!!\n");
    if (!check(mgr))
        return -1;
    pthread_mutex_lock(&mgr->mutex);
    rebuild(mgr);
    pthread_mutex_unlock(&mgr->mutex);
    CAP_LOG(4, "FUNC END hi3559_frame_buff_mgr_reset !!!\n");
    return 0;
}

/* The caller holds the mutex. New slots join busy_list at the back, so that list runs from oldest
   at the front to newest at the back, an order the cleanup functions rely on. Freed slots enter
   free_list at the front, so the one that has been free longest is reused first. */
static HI3559_FRAME_NODE_ST *take_locked(HI3559_FRAME_BUFF_MGR_ST *mgr)
{
    if (hi3559_list_empty(&mgr->free_list)) {
        CAP_ERR("frame buff pool is empty !!!\n");
        return NULL;
    }
    /* The cast from link to node, used throughout, requires link to be the first member of the
       node. */
    HI3559_FRAME_NODE_ST *n = (HI3559_FRAME_NODE_ST *)mgr->free_list.prev;
    hi3559_list_del(&n->link);
    hi3559_list_add_back(&mgr->busy_list, &n->link);
    __atomic_add_fetch(&mgr->busy_count, 1, __ATOMIC_SEQ_CST);
    return n;
}

int hi3559_frame_buff_new_ex(HI3559_FRAME_BUFF_MGR_ST *mgr, const HI3559_FRAME_NODE_ST *tmpl)
{
    if (!check(mgr))
        return -1;
    if (tmpl == NULL) {
        CAP_ERR("input param is NULL[%p] !!!\n", (const void *)tmpl);
        return -1;
    }
    pthread_mutex_lock(&mgr->mutex);
    HI3559_FRAME_NODE_ST *n = take_locked(mgr);
    if (n != NULL) {
        /* Copied field by field because a copy of the whole structure would overwrite the link
           that has just been put on busy_list. */
        n->frame_id = tmpl->frame_id;
        n->algol_frame_id = tmpl->algol_frame_id;
        n->drop = 0;
        n->held_count = 0;
        n->state = HI3559_FRAME_SENT;
        n->info = tmpl->info;
        n->image = tmpl->image;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return n != NULL ? 0 : -1;
}

/* Hands out a cleared slot that is already on busy_list. Its state is 0, so
   hi3559_frame_buff_check_busy does not count it until the caller sets a state. */
int hi3559_frame_buff_new(HI3559_FRAME_BUFF_MGR_ST *mgr, HI3559_FRAME_NODE_ST **out)
{
    if (!check(mgr))
        return -1;
    if (out == NULL) {
        CAP_ERR("input param is NULL[%p] !!!\n", (void *)out);
        return -1;
    }
    pthread_mutex_lock(&mgr->mutex);
    *out = take_locked(mgr);
    pthread_mutex_unlock(&mgr->mutex);
    return *out != NULL ? 0 : -1;
}

/* Walks the busy slots from oldest to newest; the mutex must be held. The next pointer is read
   after the loop body, so a body that frees n has to leave the loop at once, or the walk would
   continue in free_list. */
#define FOR_BUSY(mgr, n)                                                                                        \
    for (HI3559_FRAME_NODE_ST *n = (HI3559_FRAME_NODE_ST *)(mgr)->busy_list.next;                                 \
         &n->link != &(mgr)->busy_list; n = (HI3559_FRAME_NODE_ST *)n->link.next)

/* Gives out a pointer to the slot itself, valid only until that slot is freed. Slots marked as
   dropped are not found, and *out is left unwritten when nothing matches. */
int hi3559_frame_buff_get(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t frame_id, HI3559_FRAME_NODE_ST **out)
{
    if (!check(mgr))
        return -1;
    if (out == NULL) {
        CAP_ERR("input param is NULL[%p] !!!\n", (void *)out);
        return -1;
    }
    int ret = -1;
    pthread_mutex_lock(&mgr->mutex);
    FOR_BUSY(mgr, n)
    {
        if (n->frame_id == frame_id && n->drop == 0) {
            *out = n;
            ret = 0;
            break;
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Looks up by the image id used on the SDK side, not by the caller's frame id. Returns -1 when no
   busy slot carries it. */
int hi3559_frame_buff_set_state(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t algol_frame_id, int state)
{
    if (!check(mgr))
        return -1;
    int ret = -1;
    pthread_mutex_lock(&mgr->mutex);
    FOR_BUSY(mgr, n)
    {
        if (n->algol_frame_id == algol_frame_id) {
            n->state = (uint32_t)state;
            ret = 0;
            break;
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Replaces SDK image ids by caller frame ids in place. If only 7 is known, as frame 300, then {7,
   9} becomes {300, 0} and the result is -1. An unknown id does not stop the loop, so the entries
   after it are still translated. */
int hi3559_frame_buff_transform_frameid(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t *ids, int count, int mark)
{
    if (count == 0)
        return 0;
    if (!check(mgr))
        return -1;
    if (ids == NULL || count < 0) {
        CAP_ERR("input param is NULL[%p] !!!\n", (void *)ids);
        return -1;
    }
    int ret = 0;
    pthread_mutex_lock(&mgr->mutex);
    for (int i = 0; i < count; i++) {
        HI3559_FRAME_NODE_ST *found = NULL;
        FOR_BUSY(mgr, n)
        {
            if (n->algol_frame_id == ids[i]) {
                found = n;
                break;
            }
        }
        if (found == NULL) {
            ids[i] = 0;
            ret = -1;
            continue;
        }
        /* Only a mark of exactly 1 moves the slot on to the result state; other values make this a
           pure lookup. */
        if (mark == 1)
            found->state = HI3559_FRAME_RESULT;
        ids[i] = found->frame_id;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* The caller holds the mutex, and node must be on busy_list, because busy_count goes down by one
   without a check of which list the node is on. */
int hi3559_frame_buff_free_nolock(HI3559_FRAME_BUFF_MGR_ST *mgr, HI3559_FRAME_NODE_ST *node)
{
    if (!check(mgr))
        return -1;
    /* A node without a next pointer is taken to be on no list and is refused. */
    if (node == NULL || node->link.next == NULL) {
        CAP_ERR("input param is NULL[%p] !!!\n", (void *)node);
        return -1;
    }
    node->frame_id = 0;
    node->algol_frame_id = 0;
    node->drop = 0;
    node->state = 0;
    /* The held_ids entries may keep old values, since held_count tells how many of them count. */
    node->held_count = 0;
    memset(&node->info, 0, sizeof(node->info));
    memset(&node->image, 0, sizeof(node->image));
    hi3559_list_del(&node->link);
    __atomic_sub_fetch(&mgr->busy_count, 1, __ATOMIC_SEQ_CST);
    hi3559_list_add_front(&mgr->free_list, &node->link);
    return 0;
}

int hi3559_frame_buff_free(HI3559_FRAME_BUFF_MGR_ST *mgr, HI3559_FRAME_NODE_ST *node)
{
    if (!check(mgr))
        return -1;
    pthread_mutex_lock(&mgr->mutex);
    int ret = hi3559_frame_buff_free_nolock(mgr, node);
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Searches from the newest slot backwards, so if a frame id occurs twice the later one is freed.
   State and drop mark play no part. */
int hi3559_frame_buff_deleteframe_fromtail(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t frame_id)
{
    if (!check(mgr))
        return -1;
    int ret = -1;
    pthread_mutex_lock(&mgr->mutex);
    for (HI3559_LIST_ST *l = mgr->busy_list.prev; l != &mgr->busy_list; l = l->prev) {
        HI3559_FRAME_NODE_ST *n = (HI3559_FRAME_NODE_ST *)l;
        if (n->frame_id == frame_id) {
            ret = hi3559_frame_buff_free_nolock(mgr, n);
            break;
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

int hi3559_frame_buff_check_busy(HI3559_FRAME_BUFF_MGR_ST *mgr)
{
    if (mgr == NULL || !mgr->inited)
        return 0;
    int count = 0;
    pthread_mutex_lock(&mgr->mutex);
    FOR_BUSY(mgr, n)
    {
        /* Counts frames that are under way but have no result yet. The test depends on the numeric
           order of the state constants. A manager that is NULL or not initialised counts as 0,
           without a log entry. */
        if (n->state != 0 && n->state < HI3559_FRAME_RESULT)
            count++;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return count;
}

static int held_has(const HI3559_FRAME_ID_LIST_ST *held, uint64_t frame_id)
{
    /* The count is limited to the array size, so an oversized list is not read past its end; a
       negative count simply finds nothing. */
    int n = held->count < HI3559_CAPTURE_FACE_MAX ? held->count : HI3559_CAPTURE_FACE_MAX;
    for (int i = 0; i < n; i++)
        if (held->frame_ids[i] == frame_id)
            return 1;
    return 0;
}

/* Frees the slots up to and including frame_id unless held names them. With busy frames 10, 11, 12
   and 13, a frame_id of 12 and 11 held, slots 10 and 12 are freed. */
int hi3559_frame_buff_clear(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t frame_id, const HI3559_FRAME_ID_LIST_ST *held)
{
    if (frame_id == HI3559_ID_NONE)
        return 0;
    if (!check(mgr))
        return -1;
    if (held == NULL) {
        CAP_ERR("input param is NULL[%p] !!!\n", (const void *)held);
        return -1;
    }
    pthread_mutex_lock(&mgr->mutex);
    for (HI3559_LIST_ST *l = mgr->busy_list.next, *next; l != &mgr->busy_list; l = next) {
        /* Saved before the slot may be freed, because freeing moves its link to free_list. */
        next = l->next;
        HI3559_FRAME_NODE_ST *n = (HI3559_FRAME_NODE_ST *)l;
        if (n->frame_id <= frame_id && !held_has(held, n->frame_id))
            hi3559_frame_buff_free_nolock(mgr, n);
    }
    pthread_mutex_unlock(&mgr->mutex);
    return 0;
}

/* Copies the slot out under the lock, then frees it if held does not name the frame. Slots marked
   as dropped are found here as well. The link inside the copy still points into the pool lists and
   must not be used for list operations. */
int hi3559_frame_buff_get_ex(HI3559_FRAME_BUFF_MGR_ST *mgr, uint64_t frame_id, HI3559_FRAME_NODE_ST *copy,
                             const HI3559_FRAME_ID_LIST_ST *held)
{
    if (!check(mgr))
        return -1;
    if (copy == NULL || held == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)copy, (const void *)held);
        return -1;
    }
    int ret = -1;
    pthread_mutex_lock(&mgr->mutex);
    FOR_BUSY(mgr, n)
    {
        if (n->frame_id == frame_id) {
            *copy = *n;
            /* The copy has to be made first, as freeing clears the fields. The break below ends
               the walk before n's changed link is followed. */
            if (!held_has(held, frame_id))
                hi3559_frame_buff_free_nolock(mgr, n);
            ret = 0;
            break;
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Collects the values filed under this frame. With frame_ids {10, 12, 10} and values {5, 6, 8},
   frame 10 gets held_ids {5, 8}. */
static void rebuild_held(HI3559_FRAME_NODE_ST *n, const HI3559_FRAME_ID_LIST_ST *held)
{
    n->held_count = 0;
    int count = held->count < HI3559_CAPTURE_FACE_MAX ? held->count : HI3559_CAPTURE_FACE_MAX;
    for (int i = 0; i < count; i++)
        if (held->frame_ids[i] == n->frame_id && n->held_count < HI3559_CAPTURE_FACE_MAX)
            n->held_ids[n->held_count++] = held->values[i];
}

/* Works in three steps under one lock: free delivered slots nothing refers to, thin out old ones
   once keep is reached, then list the remaining frames in out. tnode_mgr is only tested for NULL.
   When frame_id is HI3559_ID_NONE the first step frees nothing and just refreshes the held ids of
   the slots. */
int hi3559_frame_buff_clear_ex(HI3559_FRAME_BUFF_MGR_ST *mgr, IVA_TNODE_MGR_ST *tnode_mgr, uint64_t frame_id,
                               uint64_t algol_limit, int keep, const HI3559_FRAME_ID_LIST_ST *held,
                               HI3559_FRAME_ID_LIST_ST *out, int key)
{
    if (mgr == NULL || tnode_mgr == NULL || held == NULL || out == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)mgr, (void *)tnode_mgr);
        return -1;
    }
    if (!check(mgr))
        return -1;
    memset(out, 0, sizeof(*out));
    pthread_mutex_lock(&mgr->mutex);
    for (HI3559_LIST_ST *l = mgr->busy_list.next, *next; l != &mgr->busy_list; l = next) {
        next = l->next;
        HI3559_FRAME_NODE_ST *n = (HI3559_FRAME_NODE_ST *)l;
        /* Only delivered slots qualify. The one special id passes whatever algol_limit is. */
        if (n->state == HI3559_FRAME_DELIVERED &&
            (n->algol_frame_id <= algol_limit || n->algol_frame_id == 0xFFFFFFFFFFFFFFFEull) &&
            frame_id != HI3559_ID_NONE) {
            rebuild_held(n, held);
            if (n->held_count == 0) {
                CAP_LOG(3,
                        "ctx key %d  del < frame_node: frame_id=%llu, algol_frame_id= %llu (<)frame_id=%llu !!!\n",
                        key, (unsigned long long)n->frame_id, (unsigned long long)n->algol_frame_id,
                        (unsigned long long)frame_id);
                hi3559_frame_buff_free_nolock(mgr, n);
            }
        } else {
            n->held_count = 0;
            if (frame_id == HI3559_ID_NONE)
                rebuild_held(n, held);
        }
    }
    uint32_t busy = __atomic_load_n(&mgr->busy_count, __ATOMIC_SEQ_CST);
    /* A keep of 0 or less switches this whole step off. */
    if (keep > 0 && busy >= (uint32_t)keep) {
        int seen = 0;
        for (HI3559_LIST_ST *l = mgr->busy_list.prev; l != &mgr->busy_list; l = l->prev) {
            HI3559_FRAME_NODE_ST *n = (HI3559_FRAME_NODE_ST *)l;
            /* Skips the newest keep slots. With keep 8 and 10 busy slots, only the two oldest can
               be marked. */
            if (seen++ < keep)
                continue;
            if (n->drop == 0 && n->state == HI3559_FRAME_DELIVERED) {
                /* Only a mark: hi3559_frame_buff_get and the list built below pass over the slot,
                   while its image stays available to hi3559_frame_buff_get_ex. */
                n->drop = 1;
                CAP_ERR("ctx key %d delay drop oldest frame_node: frame_id=%llu, algol_frame_id= %llu, busy_count=%d "
                        "!!!\n",
                        key, (unsigned long long)n->frame_id, (unsigned long long)n->algol_frame_id, (int)busy);
            }
        }
        /* With 128 slots the limit is 127. Delivered slots are freed from the oldest on until 126
           are busy, so two are free again, even if tracks still hold the freed ones. Slots not yet
           delivered are skipped, so the pool can stay above the limit. */
        uint32_t limit = __atomic_load_n(&mgr->node_count, __ATOMIC_SEQ_CST) - 1;
        for (HI3559_LIST_ST *l = mgr->busy_list.next, *next;
             l != &mgr->busy_list && __atomic_load_n(&mgr->busy_count, __ATOMIC_SEQ_CST) >= limit; l = next) {
            next = l->next;
            HI3559_FRAME_NODE_ST *n = (HI3559_FRAME_NODE_ST *)l;
            if (n->state != HI3559_FRAME_DELIVERED)
                continue;
            CAP_ERR("ctx key %d ture drop oldest frame_node: frame_id=%llu, algol_frame_id= %llu, busy_count=%d !!!\n",
                    key, (unsigned long long)n->frame_id, (unsigned long long)n->algol_frame_id,
                    (int)__atomic_load_n(&mgr->busy_count, __ATOMIC_SEQ_CST));
            hi3559_frame_buff_free_nolock(mgr, n);
        }
    }
    FOR_BUSY(mgr, n)
    {
        if (n->drop != 0)
            continue;
        /* Once out is full, further frames are logged and left out, but their slots stay busy. */
        if (out->count >= HI3559_CAPTURE_FACE_MAX) {
            CAP_ERR("ctx key %d out_list < HI3559_CAPTURE_FACE_MAX frame_node: frame_id=%llu, algol_frame_id= %llu,"
                    "busy_count=%d !!!\n",
                    key, (unsigned long long)n->frame_id, (unsigned long long)n->algol_frame_id,
                    (int)__atomic_load_n(&mgr->busy_count, __ATOMIC_SEQ_CST));
            continue;
        }
        out->values[out->count] = 0;
        out->frame_ids[out->count] = n->frame_id;
        out->count++;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return 0;
}
