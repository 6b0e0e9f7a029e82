/* Track-node manager: one block of nodes, a free and a used list under the
 * pool mutex, and the hash table (with its own mutex) that maps "trackid%llu"
 * keys to nodes. Nothing is allocated after creation. */
#include "iva_tnode.h"
#include "capture_log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "bl_memory.h"

/* The macro itself supplies the source name, function and line, so every format must open with
   %s:%s(%d) and callers pass only the arguments after those three. */
#define TN_ERR(fmt, ...) bl_dbg_module_printf(BL_MOD_CAPTURE, 1, fmt, BL_SOURCE_NAME, __func__, __LINE__, ##__VA_ARGS__)
#define TN_LOG(level, fmt, ...) \
    bl_dbg_module_printf(BL_MOD_CAPTURE, (level), fmt, BL_SOURCE_NAME, __func__, __LINE__, ##__VA_ARGS__)

/* Gate for the public calls that work on a live pool. It reads inited without a lock, so init and
   deinit must not run at the same time as other calls on the pool. */
static int ready(const IVA_TNODE_MGR_ST *pool)
{
    if (pool == NULL || !pool->inited) {
        TN_ERR("%s:%s(%d): capture track pool not init !!!\n");
        return 0;
    }
    return 1;
}

/* Clears the header info and the user data but leaves link alone, so the node stays on whichever
   list holds it and can still be unlinked afterwards. */
static void zero_node(IVA_TNODE_MGR_ST *pool, IVA_TNODE_ST *node)
{
    memset(&node->track_stat, 0, (size_t)pool->node_size - offsetof(IVA_TNODE_ST, track_stat));
}

/* Ends a node's use; the caller holds pool_mutex. The callback therefore runs under that mutex and
   must not call back into functions that lock the pool, as the mutex is not recursive. */
static void release_node_locked(IVA_TNODE_MGR_ST *pool, IVA_TNODE_ST *node)
{
    /* Runs before the node is zeroed, because the callback needs the user data to find what it has
       to free. */
    pool->callback(IVA_TNODE_USER(node), 0);
    zero_node(pool, node);
    hi3559_list_del(&node->link);
    hi3559_list_add_front(&pool->free_list, &node->link);
}

/* Builds the pool in one allocation plus the hash table. The struct must be zeroed before the
   first call, since inited is read before anything is set. A failed call leaves inited at 0, so it
   can be tried again. */
int iva_tnode_mgr_init(IVA_TNODE_MGR_ST *pool, int node_count, int user_size, iva_tnode_callback callback)
{
    if (pool == NULL || node_count < 1 || callback == NULL || user_size < 0) {
        TN_ERR("%s:%s(%d): input param is NULL [%p|%d|%p] !!!\n", (void *)pool, node_count, (void *)callback);
        return -1;
    }
    /* A second init reports success but ignores its arguments: the node count, user size and
       callback of the first call stay in force. */
    if (pool->inited) {
        TN_ERR("%s:%s(%d): tnode pool has inited !!!\n");
        return 0;
    }
    const int header = (int)sizeof(IVA_TNODE_ST);
    /* User data is rounded up to a multiple of 8: a user_size of 13 takes (13 + 7) & ~7 = 16
       bytes, while 16 stays 16. Nodes lie node_size apart, so this keeps the stride aligned. */
    const int node_size = header + ((user_size + 7) & ~7);
    pool->nodes = (uint8_t *)bl_calloc((uint32_t)node_count, (uint32_t)node_size);
    pool->hash = pool->nodes != NULL ? bl_hash_table_new() : NULL;
    if (pool->nodes == NULL || pool->hash == NULL) {
        TN_ERR("%s:%s(%d): bl_malloc error: %s !!!\n", strerror(errno));
        bl_free(pool->nodes);
        pool->nodes = NULL;
        return -1;
    }
    TN_LOG(2, "%s:%s(%d): iva_tnode_mgr_init:mem_size=%d, node_size=%d !!!\n", node_count * header, header);
    hi3559_list_init(&pool->free_list);
    hi3559_list_init(&pool->used_list);
    /* Goes from the last node down, so node 0 ends up at the back of the list, the end
       iva_tnode_get_free_node takes from. */
    for (int i = node_count - 1; i >= 0; i--)
        hi3559_list_add_back(&pool->free_list, (HI3559_LIST_ST *)(pool->nodes + (size_t)i * node_size));
    pool->node_count = node_count;
    pool->user_size = user_size;
    pool->node_size = node_size;
    pool->callback = callback;
    pthread_mutex_init(&pool->pool_mutex, NULL);
    /* Set last, once every field that the other calls rely on has its value. */
    pool->inited = 1;
    return 0;
}

/* Takes neither mutex, so all other use of the pool must have ended. Calling it on a pool already
   shut down returns 0. */
int iva_tnode_mgr_deinit(IVA_TNODE_MGR_ST *pool)
{
    if (pool == NULL) {
        TN_ERR("%s:%s(%d): input param is NULL[%p|%p] !!!\n", (void *)pool, NULL);
        return -1;
    }
    if (!pool->inited) {
        TN_LOG(3, "%s:%s(%d): tnode pool has deinited !!!\n");
        return 0;
    }
    /* Nodes in use still own what their user data refers to, so each gets its callback while the
       node block and the callback pointer are still there. */
    while (!hi3559_list_empty(&pool->used_list)) {
        IVA_TNODE_ST *node = (IVA_TNODE_ST *)pool->used_list.next;
        pool->callback(IVA_TNODE_USER(node), 0);
        hi3559_list_del(&node->link);
    }
    while (!hi3559_list_empty(&pool->free_list))
        hi3559_list_del(pool->free_list.next);
    bl_hash_table_delete(pool->hash);
    bl_free(pool->nodes);
    pthread_mutex_destroy(&pool->pool_mutex);
    /* Also clears inited, which makes later calls fail in ready() and lets the pool be initialised
       again. */
    memset(pool, 0, sizeof(*pool));
    return 0;
}

/* Empties the pool without giving up its memory: the keys go first, then the callback runs on each
   used node, then both lists are built anew. Both mutexes are held during the callbacks. */
int iva_tnode_mgr_reset(IVA_TNODE_MGR_ST *pool)
{
    if (!ready(pool))
        return -1;
    /* Lock order everywhere: the table, then the pool. */
    pthread_mutex_lock(&pool->hash->mutex);
    bl_hash_link *head = bl_hash_table_get_index(pool->hash);
    while (head->next != head) {
        void *data = NULL;
        char name[64];
        /* The key is copied because the original lives inside the entry about to be removed. */
        snprintf(name, sizeof(name), "%s", ((bl_hash_node *)head->next)->name);
        /* An unchanged count means nothing was removed; without this check the loop would try the
           same first entry forever. */
        const int32_t before = pool->hash->count;
        bl_hash_table_rm_ex(pool->hash, name, &data);
        if (pool->hash->count == before)
            break; /* a key too long for the copy: the table is rebuilt below */
    }
    pthread_mutex_lock(&pool->pool_mutex);
    /* Only used nodes need the callback; free ones were zeroed when they were released. */
    for (HI3559_LIST_ST *l = pool->used_list.next; l != &pool->used_list; l = l->next)
        pool->callback(IVA_TNODE_USER(l), 0);
    hi3559_list_init(&pool->free_list);
    hi3559_list_init(&pool->used_list);
    for (int i = pool->node_count - 1; i >= 0; i--) {
        IVA_TNODE_ST *node = (IVA_TNODE_ST *)(pool->nodes + (size_t)i * pool->node_size);
        memset(node, 0, (size_t)pool->node_size);
        hi3559_list_add_back(&pool->free_list, &node->link);
    }
    pthread_mutex_unlock(&pool->pool_mutex);
    pthread_mutex_unlock(&pool->hash->mutex);
    return 0;
}

/* Moves a node from the back of the free list to the used list. It counts as used from here on,
   even before it has a key. An empty pool gives -1 at once, with no waiting. */
int iva_tnode_get_free_node(IVA_TNODE_MGR_ST *pool, IVA_TNODE_ST **node_out)
{
    if (!ready(pool))
        return -1;
    if (node_out == NULL) {
        TN_ERR("%s:%s(%d): input param is NULL[%p|%p] !!!\n", (void *)pool, (void *)node_out);
        return -1;
    }
    pthread_mutex_lock(&pool->pool_mutex);
    if (hi3559_list_empty(&pool->free_list)) {
        pthread_mutex_unlock(&pool->pool_mutex);
        TN_ERR("%s:%s(%d): capture track pool is empty !!!\n");
        return -1;
    }
    IVA_TNODE_ST *node = (IVA_TNODE_ST *)pool->free_list.prev;
    hi3559_list_del(&node->link);
    hi3559_list_add_front(&pool->used_list, &node->link);
    pthread_mutex_unlock(&pool->pool_mutex);
    *node_out = node;
    return 0;
}

/* Releases a node and runs the callback on its user data. It does not touch the hash table, so a
   node that has a key must be removed there first, as iva_tnode_rm_hash_node_nolock does. */
int iva_tnode_put_free_node(IVA_TNODE_MGR_ST *pool, IVA_TNODE_ST *node)
{
    if (!ready(pool))
        return -1;
    uint8_t *p = (uint8_t *)node, *start = pool->nodes, *end = pool->nodes + (size_t)pool->node_count * pool->node_size;
    /* A null pointer lies below start and is refused here too; end is one past the last node. */
    if (p < start || p >= end) {
        TN_ERR("%s:%s(%d): free_node point error: p=%p,start=%p,end=%p !!!\n", (void *)p, (void *)start, (void *)end);
        TN_ERR("%s:%s(%d): free_node point is error: free_node=%p !!!\n", (void *)node);
        return -1;
    }
    /* The pointer must be the start of a node: with a node_size of 400, offset 800 is node 2,
       while offset 810 leaves 10 and is refused. */
    if ((size_t)(p - start) % (size_t)pool->node_size != 0) {
        TN_ERR("%s:%s(%d): free_node point not align: p=%p,start=%p,end=%p !!!\n", (void *)p, (void *)start,
               (void *)end);
        TN_ERR("%s:%s(%d): free_node point is error: free_node=%p !!!\n", (void *)node);
        return -1;
    }
    pthread_mutex_lock(&pool->pool_mutex);
    if (node->link.next == NULL) {
        pthread_mutex_unlock(&pool->pool_mutex);
        return -1;
    }
    release_node_locked(pool, node);
    pthread_mutex_unlock(&pool->pool_mutex);
    return 0;
}

/* Hands out the table's own list, not a copy, and takes no lock. The caller must hold
   pool->hash->mutex while walking it. */
int iva_tnode_get_hash_index(IVA_TNODE_MGR_ST *pool, bl_hash_link **list_out)
{
    if (!ready(pool))
        return -1;
    if (list_out == NULL) {
        TN_ERR("%s:%s(%d): input param is NULL[%p|%p] !!!\n", (void *)pool, (void *)list_out);
        return -1;
    }
    *list_out = bl_hash_table_get_index(pool->hash);
    return 0;
}

int iva_tnode_get_hash_node(IVA_TNODE_MGR_ST *pool, const char *key, void *buf)
{
    if (!ready(pool))
        return -1;
    if (key == NULL || buf == NULL) {
        TN_ERR("%s:%s(%d): input param is NULL[%p|%p|%p] !!!\n", (void *)pool, (const void *)key, buf);
        return -1;
    }
    pthread_mutex_lock(&pool->hash->mutex);
    int ret = bl_hash_table_get_ex(pool->hash, key, buf);
    pthread_mutex_unlock(&pool->hash->mutex);
    if (ret != 0) {
        TN_LOG(3, "%s:%s(%d): bl_hash_table_get error:key=%s !!!\n", key);
        return -1;
    }
    return 0;
}

/* Updates an existing key only; an unknown key gives -1. Lookup and write share one hold of the
   table mutex, so the key cannot vanish between them. */
int iva_tnode_put_hash_node(IVA_TNODE_MGR_ST *pool, const char *key, const void *buf)
{
    if (!ready(pool))
        return -1;
    if (key == NULL || buf == NULL) {
        TN_ERR("%s:%s(%d): input param is NULL[%p|%p|%p] !!!\n", (void *)pool, (const void *)key, buf);
        return -1;
    }
    pthread_mutex_lock(&pool->hash->mutex);
    int ret = bl_hash_table_get(pool->hash, key) != NULL ? bl_hash_table_put_ex(pool->hash, key, buf, pool->node_size)
                                                         : -1;
    pthread_mutex_unlock(&pool->hash->mutex);
    if (ret != 0) {
        TN_ERR("%s:%s(%d): bl_hash_table_put_ex error:key=%s !!!\n", key);
        return -1;
    }
    return 0;
}

/* Adds a key that must not exist yet. On success the pool takes over what the user data refers to,
   and the callback will free it on release; on failure that stays with the caller. */
int iva_tnode_put_new_hash_node(IVA_TNODE_MGR_ST *pool, const char *key, const void *buf)
{
    if (!ready(pool))
        return -1;
    if (key == NULL || buf == NULL) {
        TN_ERR("%s:%s(%d): input param is NULL[%p|%p|%p] !!!\n", (void *)pool, (const void *)key, buf);
        return -1;
    }
    /* Held from the duplicate check to the insert, so two threads cannot both add the same key.
       The pool mutex is taken inside it, in the same order as in reset. */
    pthread_mutex_lock(&pool->hash->mutex);
    if (bl_hash_table_get(pool->hash, key) != NULL) {
        pthread_mutex_unlock(&pool->hash->mutex);
        TN_ERR("%s:%s(%d): bl_hash_table_put_ex error:key=%s !!!\n", key);
        return -1;
    }
    IVA_TNODE_ST *node = NULL;
    if (iva_tnode_get_free_node(pool, &node) != 0) {
        pthread_mutex_unlock(&pool->hash->mutex);
        TN_ERR("%s:%s(%d): iva_tnode_get_free_node error:key=%s !!!\n", key);
        return -1;
    }
    /* Skips link in the buffer, because the node's own link already ties it into the used list. */
    memcpy(&node->track_stat, (const uint8_t *)buf + offsetof(IVA_TNODE_ST, track_stat),
           (size_t)pool->node_size - offsetof(IVA_TNODE_ST, track_stat));
    int ret = bl_hash_table_put_new_ex(pool->hash, key, node, pool->node_size, NULL);
    if (ret != 0) {
        /* Back to the free pool without running the callback: the caller
         * still owns what its buffer refers to. */
        pthread_mutex_lock(&pool->pool_mutex);
        zero_node(pool, node);
        hi3559_list_del(&node->link);
        hi3559_list_add_front(&pool->free_list, &node->link);
        pthread_mutex_unlock(&pool->pool_mutex);
    }
    pthread_mutex_unlock(&pool->hash->mutex);
    if (ret != 0) {
        TN_ERR("%s:%s(%d): bl_hash_table_put_ex error:key=%s !!!\n", key);
        return -1;
    }
    return 0;
}

int iva_tnode_rm_hash_node_nolock(IVA_TNODE_MGR_ST *pool, const char *key)
{
    if (!ready(pool))
        return -1;
    if (key == NULL) {
        TN_ERR("%s:%s(%d): input param is NULL[%p|%p] !!!\n", (void *)pool, (const void *)key);
        return -1;
    }
    /* Looked up first, so a missing key is reported before anything is changed. */
    void *data = bl_hash_table_get(pool->hash, key);
    if (data == NULL) {
        TN_ERR("%s:%s(%d): face_capture_free_node_put error:key=%s !!!\n", key);
        return -1;
    }
    /* The key leaves the table before the node is released, so a lookup cannot reach a node that
       is back on the free list. */
    bl_hash_table_rm_ex(pool->hash, key, &data);
    if (iva_tnode_put_free_node(pool, (IVA_TNODE_ST *)data) != 0) {
        TN_ERR("%s:%s(%d): face_capture_free_node_put error:key=%s !!!\n", key);
        return -1;
    }
    return 0;
}

/* Counts by walking the used list, so the cost grows with the nodes in use. An uninitialised pool
   gives -1, not 0. */
int iva_tnode_used_count(IVA_TNODE_MGR_ST *pool)
{
    if (!ready(pool))
        return -1;
    int n = 0;
    pthread_mutex_lock(&pool->pool_mutex);
    for (HI3559_LIST_ST *l = pool->used_list.next; l != &pool->used_list; l = l->next)
        n++;
    pthread_mutex_unlock(&pool->pool_mutex);
    return n;
}
