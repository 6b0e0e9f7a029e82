/* Image node managers and the node queue of the SDK layer. Images are made
 * once when a manager is made; taking and giving back nodes are walks over
 * the node array under the manager's mutex, without allocation. */
#include "sdk_layer0_image_node.h"
#include "sdk_common_share_mem.h"
#include "sdk_layer0_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "bl_memory.h"

/* Keeps fixed pools of preallocated images that callers borrow and give back, so pixel memory is
   allocated only when a manager is made. A manager is made, nodes are taken and released any
   number of times, and then it is freed. Taking marks the first unused node and raises busy_count;
   releasing reverses both, and the two must always agree, so they change together under the
   manager's mutex. Image nodes are found again by key, image id or node number, paste canvases by
   node number. Both pools clean up a partly built array with the same kind of helper. */
static void free_images(SDK_LAYER0_IMAGE_NODE_ST *nodes, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (nodes[i].image == NULL)
            continue;
        if (nodes[i].image->info.allocated)
            sdk_layer0_free_common_image(nodes[i].image);
        bl_free(nodes[i].image);
        nodes[i].image = NULL;
    }
}

/* Builds the whole pool in a local array and publishes it in mgr only when each image exists. A
   failed make therefore leaves mgr zeroed, and the other functions refuse it because nodes is
   null. */
int sdk_layer0_make_image_node_mgr(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint32_t width, uint32_t height, uint32_t count,
                                   uint32_t kind)
{
    if (mgr == NULL) {
        L0_ERR("input is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Overwrites whatever mgr held, so a manager that is still live must be freed first or its
       nodes and images are lost. */
    memset(mgr, 0, sizeof(*mgr));
    /* A count of 0 still asks for one element, because calloc may return null for an empty request
       and that would look like a lack of memory. The result is a valid manager from which no node
       can be taken. */
    SDK_LAYER0_IMAGE_NODE_ST *nodes = (SDK_LAYER0_IMAGE_NODE_ST *)calloc(count ? count : 1, sizeof(*nodes));
    if (nodes == NULL) {
        L0_ERR("malloc is error: %s !!!\n", strerror(errno));
        return SDK_LAYER0_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < count; i++) {
        nodes[i].node_no = i;
        nodes[i].image = (COMMON_IMAGE *)bl_malloc(sizeof(COMMON_IMAGE));
        if (nodes[i].image == NULL) {
            L0_ERR("bl_malloc COMMON_IMAGE is error !!!\n");
            /* Node i has no image yet, so only the i nodes before it are cleaned up. */
            free_images(nodes, i);
            free(nodes);
            return SDK_LAYER0_ERR_NOMEM;
        }
        if (sdk_layer0_malloc_common_image(nodes[i].image, width, height, kind) != SDK_LAYER0_OK) {
            L0_ERR("sdk_layer0_malloc_common_image is error !!!\n");
            /* Here node i already owns its COMMON_IMAGE structure, so it must be included: a
               failure at i = 2 cleans nodes 0, 1 and 2. */
            free_images(nodes, i + 1);
            free(nodes);
            return SDK_LAYER0_ERR_NOMEM;
        }
    }
    mgr->capacity = mgr->node_nums = count;
    mgr->nodes = nodes;
    pthread_mutex_init(&mgr->mutex, NULL);
    return SDK_LAYER0_OK;
}

/* Takes no lock, so the caller must make sure that no other thread still uses the manager. Nodes
   that are still taken are freed too, which makes pointers to them invalid. */
int sdk_layer0_free_image_node_mgr(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr)
{
    if (mgr == NULL || mgr->nodes == NULL) {
        L0_ERR("input is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    free_images(mgr->nodes, mgr->capacity);
    free(mgr->nodes);
    pthread_mutex_destroy(&mgr->mutex);
    /* Zeroing makes nodes null, so a second free or a late take is refused instead of touching
       freed memory. */
    memset(mgr, 0, sizeof(*mgr));
    return SDK_LAYER0_OK;
}

static int mgr_ok(const SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr)
{
    /* Read without the mutex, which works because nodes is set once by make and stays unchanged
       until the manager is freed. */
    if (mgr == NULL || mgr->nodes == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return 0;
    }
    return 1;
}

/* Caller holds the mutex. */
static void dump_locked(const SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr)
{
    L0_ERR("mgr->node_nums = %d\n", (int)mgr->node_nums);
    for (uint32_t i = 0; i < mgr->capacity; i++) {
        const SDK_LAYER0_IMAGE_NODE_ST *n = &mgr->nodes[i];
        const COMMON_IMAGE *img = n->image;
        /* Addresses stay 0 for a node without an image. The union member read must match kind; a
           kind that is neither SVP nor VB is read as NV21. */
        unsigned long long v[3] = {0, 0, 0};
        if (img != NULL && img->kind == SDK_LAYER0_KIND_SVP)
            for (int p = 0; p < 3; p++)
                v[p] = img->body.svp.au64VirAddr[p];
        else if (img != NULL && img->kind == SDK_LAYER0_KIND_VB)
            for (int p = 0; p < 3; p++)
                v[p] = img->body.vb.frame.stVFrame.u64VirAddr[p];
        else if (img != NULL)
            for (int p = 0; p < 3; p++)
                v[p] = (unsigned long long)(uintptr_t)img->body.nv21.vir_addr[p];
        L0_ERR("image node[%d]:used=%d,chn=%d,type=%d,image_id=%lu,viraddr[%llu,%llu,%llu] !!!\n", (int)i,
               (int)n->used, (int)n->chn, (int)n->type, (unsigned long)n->image_id, v[0], v[1], v[2]);
    }
}

void sdk_layer0_dump_image_node_mgr(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr)
{
    if (!mgr_ok(mgr))
        return;
    /* The lock keeps used and busy_count from changing during the walk, so the dump shows one
       consistent state. */
    pthread_mutex_lock(&mgr->mutex);
    dump_locked(mgr);
    pthread_mutex_unlock(&mgr->mutex);
}

/* Takes the first free node; null when none. Caller holds the mutex. */
static SDK_LAYER0_IMAGE_NODE_ST *take_locked(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, int dump_when_full)
{
    /* Reported before the node is taken, so the figure does not include this request: with 2 of 4
       nodes busy it reports 2 even though 3 are busy afterwards. It is also reported when the pool
       is full. */
    sdk_common_set_node_usage((int32_t)mgr->capacity, (int32_t)mgr->busy_count);
    /* The counter answers a full pool without a walk. It also covers a manager with capacity 0, as
       0 >= 0 holds. */
    if (mgr->busy_count >= mgr->capacity) {
        if (dump_when_full)
            dump_locked(mgr);
        L0_LOG(3, "no free elem !!!\n");
        return NULL;
    }
    for (uint32_t i = 0; i < mgr->capacity; i++) {
        SDK_LAYER0_IMAGE_NODE_ST *n = &mgr->nodes[i];
        if (n->used)
            continue;
        n->used = 1;
        mgr->busy_count++;
        return n;
    }
    /* Reached only if busy_count says a node is free while each node is marked used, that is, if
       the two have come apart. */
    L0_ERR("image node is null !!!\n");
    return NULL;
}

/* The caller holds the mutex and has checked that the node is used; releasing an unused one would
   lower busy_count wrongly. The image and the key fields stay in the node for reuse, so old key
   values are meaningful only while used is set. */
static void release_locked(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, SDK_LAYER0_IMAGE_NODE_ST *n, uint64_t *send_time)
{
    if (send_time != NULL)
        *send_time = n->send_time;
    /* Only the link is dropped. A canvas borrowed from a paste manager is not given back by this
       and needs its own release. */
    n->paste_image = NULL;
    n->used = 0;
    mgr->busy_count--;
}

/* Takes a node and labels it with the key under one lock, so a search by key cannot meet a
   half-labelled node. Keys are not checked for duplicates. The returned pointer refers into the
   manager's array and is the caller's until the node is released. */
SDK_LAYER0_IMAGE_NODE_ST *sdk_layer0_get_free_image_node_ex(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr,
                                                            const SDK_LAYER0_IMAGE_KEY_ST *key)
{
    if (!mgr_ok(mgr) || key == NULL)
        return NULL;
    pthread_mutex_lock(&mgr->mutex);
    SDK_LAYER0_IMAGE_NODE_ST *n = take_locked(mgr, 0);
    if (n != NULL) {
        n->chn = key->chn;
        n->type = key->type;
        n->image_id = key->image_id;
        n->paste_image = key->paste_image;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return n;
}

static int key_matches(const SDK_LAYER0_IMAGE_NODE_ST *n, const SDK_LAYER0_IMAGE_KEY_ST *key)
{
    /* The used test comes first because a released node keeps its old key. The paste_image field
       takes no part in the match. */
    return n->used && n->chn == key->chn && n->type == key->type && n->image_id == key->image_id;
}

/* Gives back the first node that matches the key. If the same key was taken twice, one call
   releases one node and a second call is needed for the other. When nothing matches, the call
   fails and send_time is not written. */
int sdk_layer0_set_free_image_node_ex(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, const SDK_LAYER0_IMAGE_KEY_ST *key,
                                      uint64_t *send_time)
{
    if (!mgr_ok(mgr) || key == NULL)
        return SDK_LAYER0_ERR_FAIL;
    int ret = SDK_LAYER0_ERR_FAIL;
    pthread_mutex_lock(&mgr->mutex);
    if (mgr->busy_count == 0) {
        L0_ERR("no busy elem !!!\n");
    } else {
        for (uint32_t i = 0; i < mgr->capacity; i++) {
            if (key_matches(&mgr->nodes[i], key)) {
                release_locked(mgr, &mgr->nodes[i], send_time);
                ret = SDK_LAYER0_OK;
                break;
            }
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Copies the ids of the busy nodes with this chn and type, in node order, and returns how many
   were written. A result of 0 can mean bad input as well as no match. The nodes stay taken. */
int sdk_layer0_get_busy_image_node_id_ex(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint32_t chn, uint32_t type,
                                         uint64_t *ids, uint32_t size)
{
    if (!mgr_ok(mgr) || ids == NULL)
        return 0;
    uint32_t n = 0;
    pthread_mutex_lock(&mgr->mutex);
    if (mgr->busy_count == 0) {
        L0_LOG(3, "no busy elem !!!\n");
    } else {
        for (uint32_t i = 0; i < mgr->capacity; i++) {
            const SDK_LAYER0_IMAGE_NODE_ST *node = &mgr->nodes[i];
            if (!node->used || node->chn != chn || node->type != type)
                continue;
            /* Tested before the write so that ids is never overrun. With three matches and size 2,
               two ids are returned and the shortage is only logged, so a result equal to size may
               be incomplete. */
            if (n >= size) {
                L0_LOG(2, "image_id size(%lu) is not enough\n", (unsigned long)size);
                break;
            }
            ids[n++] = node->image_id;
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return (int)n;
}

/* Releases by position, without a search, and can hand back the key the node was taken with. A
   node that is not in use gives failure and leaves both outputs unwritten. */
int sdk_layer0_set_free_image_node_byid(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint32_t node_no,
                                        SDK_LAYER0_IMAGE_KEY_ST *key_out, uint64_t *send_time)
{
    if (!mgr_ok(mgr))
        return SDK_LAYER0_ERR_FAIL;
    /* Capacity is fixed once the manager is made, so it can be tested before locking. */
    if (node_no >= mgr->capacity) {
        L0_ERR("input node_id error: node_id=%d !!!\n", (int)node_no);
        return SDK_LAYER0_ERR_FAIL;
    }
    int ret = SDK_LAYER0_ERR_FAIL;
    pthread_mutex_lock(&mgr->mutex);
    SDK_LAYER0_IMAGE_NODE_ST *n = &mgr->nodes[node_no];
    if (mgr->busy_count == 0) {
        L0_ERR("no busy elem !!!\n");
    } else if (n->used) {
        /* The key has to be copied before the release, which clears paste_image. */
        if (key_out != NULL) {
            key_out->chn = n->chn;
            key_out->type = n->type;
            key_out->image_id = n->image_id;
            key_out->paste_image = n->paste_image;
        }
        release_locked(mgr, n, send_time);
        ret = SDK_LAYER0_OK;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Attaches or replaces the paste image of a node that is already taken, for callers that do not
   have it yet at take time. The first node matching chn, type and image_id gets it; a null
   paste_image removes the link. */
int sdk_layer0_bind_paste_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, const SDK_LAYER0_IMAGE_KEY_ST *key)
{
    if (!mgr_ok(mgr) || key == NULL)
        return SDK_LAYER0_ERR_FAIL;
    int ret = SDK_LAYER0_ERR_FAIL;
    pthread_mutex_lock(&mgr->mutex);
    if (mgr->busy_count == 0) {
        L0_ERR("no busy elem !!!\n");
    } else {
        for (uint32_t i = 0; i < mgr->capacity; i++) {
            if (key_matches(&mgr->nodes[i], key)) {
                mgr->nodes[i].paste_image = key->paste_image;
                ret = SDK_LAYER0_OK;
                break;
            }
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Sets the image id only; chn and type keep what an earlier user left, or 0 in a fresh node. Nodes
   taken this way are meant to be found by image id, not by full key. A full pool is dumped to the
   log. */
SDK_LAYER0_IMAGE_NODE_ST *sdk_layer0_get_free_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint64_t image_id)
{
    if (!mgr_ok(mgr))
        return NULL;
    pthread_mutex_lock(&mgr->mutex);
    SDK_LAYER0_IMAGE_NODE_ST *n = take_locked(mgr, 1);
    if (n != NULL)
        n->image_id = image_id;
    pthread_mutex_unlock(&mgr->mutex);
    return n;
}

/* Releases by image id alone, whatever the node's chn and type. */
int sdk_layer0_set_free_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint64_t image_id, uint64_t *send_time)
{
    if (!mgr_ok(mgr))
        return SDK_LAYER0_ERR_FAIL;
    int ret = SDK_LAYER0_ERR_FAIL;
    pthread_mutex_lock(&mgr->mutex);
    /* The walk does not stop at a match, so each node with this id is released. With ids 7, 9, 7
       in nodes 0 to 2, a call for 7 frees nodes 0 and 2, and send_time ends up with node 2's
       value. */
    for (uint32_t i = 0; i < mgr->capacity; i++) {
        SDK_LAYER0_IMAGE_NODE_ST *n = &mgr->nodes[i];
        if (n->used && n->image_id == image_id) {
            release_locked(mgr, n, send_time);
            ret = SDK_LAYER0_OK;
        }
    }
    /* Reported after the walk, so the figure already reflects the released nodes; it is sent even
       if none matched. */
    sdk_common_set_node_usage((int32_t)mgr->capacity, (int32_t)mgr->busy_count);
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Like sdk_layer0_get_free_image_node, but also tells the node number, which lets the holder
   release the node directly without a search. When no node is free, *node_no is not written. */
SDK_LAYER0_IMAGE_NODE_ST *sdk_layer0_get_free_static_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint64_t image_id,
                                                                int *node_no)
{
    if (!mgr_ok(mgr))
        return NULL;
    pthread_mutex_lock(&mgr->mutex);
    SDK_LAYER0_IMAGE_NODE_ST *n = take_locked(mgr, 1);
    if (n != NULL) {
        n->image_id = image_id;
        if (node_no != NULL)
            *node_no = (int)n->node_no;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return n;
}

int sdk_layer0_set_free_static_image_node(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint32_t node_no, uint64_t *image_id)
{
    if (!mgr_ok(mgr))
        return SDK_LAYER0_ERR_FAIL;
    int ret = SDK_LAYER0_ERR_FAIL;
    pthread_mutex_lock(&mgr->mutex);
    /* The range test must come before the array access in the next branch. An index within range
       whose node is not in use also fails, but without a log line. */
    if (node_no >= mgr->capacity || mgr->busy_count < 1) {
        L0_ERR("no busy elem node_no=%d !!!\n", (int)node_no);
    } else if (mgr->nodes[node_no].used) {
        if (image_id != NULL)
            *image_id = mgr->nodes[node_no].image_id;
        release_locked(mgr, &mgr->nodes[node_no], NULL);
        ret = SDK_LAYER0_OK;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}

/* Lists the image ids of all busy nodes regardless of chn and type, in node order. An id held by
   two nodes appears twice, and the list is cut at size. */
int sdk_layer0_get_busy_node_image_id(SDK_LAYER0_IMAGE_NODE_MGR_ST *mgr, uint64_t *ids, uint32_t size)
{
    if (!mgr_ok(mgr) || ids == NULL)
        return 0;
    uint32_t n = 0;
    pthread_mutex_lock(&mgr->mutex);
    if (mgr->busy_count == 0) {
        L0_LOG(3, "no busy elem !!!\n");
    } else {
        for (uint32_t i = 0; i < mgr->capacity; i++) {
            if (!mgr->nodes[i].used)
                continue;
            if (n >= size) {
                L0_LOG(2, "image_id size(%lu) is not enough\n", (unsigned long)size);
                break;
            }
            ids[n++] = mgr->nodes[i].image_id;
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return (int)n;
}

/* ---- paste canvases ---- */

static void free_paste_images(SDK_LAYER0_PASTE_IMAGE_NODE_ST *nodes, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (nodes[i].image == NULL)
            continue;
        /* Pixel memory is released only if it was allocated, and before the structure that
           describes it. The structure itself came from bl_malloc and is returned in any case. */
        if (nodes[i].image->info.allocated)
            sdk_layer0_free_common_image(nodes[i].image);
        bl_free(nodes[i].image);
        nodes[i].image = NULL;
    }
}

/* Follows the same build-then-publish order as the image node manager, so a failure leaves mgr
   zeroed and unusable. */
int sdk_layer0_make_paste_image_mgr(SDK_LAYER0_PASTE_IMAGE_MGR_ST *mgr, uint32_t width, uint32_t height,
                                    uint32_t count, uint32_t kind)
{
    if (mgr == NULL) {
        L0_ERR("input is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    memset(mgr, 0, sizeof(*mgr));
    SDK_LAYER0_PASTE_IMAGE_NODE_ST *nodes =
        (SDK_LAYER0_PASTE_IMAGE_NODE_ST *)calloc(count ? count : 1, sizeof(*nodes));
    if (nodes == NULL) {
        L0_ERR("malloc is error: %s !!!\n", strerror(errno));
        return SDK_LAYER0_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < count; i++) {
        nodes[i].node_no = i;
        nodes[i].image = (COMMON_IMAGE *)bl_malloc(sizeof(COMMON_IMAGE));
        if (nodes[i].image == NULL) {
            L0_ERR("bl_malloc COMMON_IMAGE is error:%s !!!\n", strerror(errno));
            free_paste_images(nodes, i);
            free(nodes);
            return SDK_LAYER0_ERR_NOMEM;
        }
        if (sdk_layer0_malloc_common_image(nodes[i].image, width, height, kind) != SDK_LAYER0_OK) {
            L0_ERR("sdk_layer0_malloc_common_image is error !!!\n");
            free_paste_images(nodes, i + 1);
            free(nodes);
            return SDK_LAYER0_ERR_NOMEM;
        }
        /* Canvases are blackened once, here. Neither taking nor giving back clears them, so a
           reused canvas still shows the last paste unless its user fills it again. */
        sdk_layer0_fill_image_black(nodes[i].image);
    }
    mgr->node_count = count;
    mgr->nodes = nodes;
    pthread_mutex_init(&mgr->mutex, NULL);
    return SDK_LAYER0_OK;
}

/* Needs the same quiet moment as the image node manager: no lock is taken, and canvases still lent
   out are freed with the rest. */
int sdk_layer0_free_paste_image_mgr(SDK_LAYER0_PASTE_IMAGE_MGR_ST *mgr)
{
    if (mgr == NULL || mgr->nodes == NULL) {
        L0_ERR("input is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    free_paste_images(mgr->nodes, mgr->node_count);
    free(mgr->nodes);
    pthread_mutex_destroy(&mgr->mutex);
    memset(mgr, 0, sizeof(*mgr));
    return SDK_LAYER0_OK;
}

/* Lends the first unused canvas, or returns null when all are taken. The caller keeps the node's
   node_no to give it back later. */
SDK_LAYER0_PASTE_IMAGE_NODE_ST *sdk_layer0_get_free_paste_image(SDK_LAYER0_PASTE_IMAGE_MGR_ST *mgr)
{
    if (mgr == NULL || mgr->nodes == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return NULL;
    }
    SDK_LAYER0_PASTE_IMAGE_NODE_ST *found = NULL;
    pthread_mutex_lock(&mgr->mutex);
    /* Also true for a manager made with no canvases, as 0 >= 0. */
    if (mgr->busy_count >= mgr->node_count) {
        L0_LOG(3, "no free elem !!!\n");
    } else {
        for (uint32_t i = 0; i < mgr->node_count; i++) {
            if (!mgr->nodes[i].used) {
                mgr->nodes[i].used = 1;
                mgr->busy_count++;
                found = &mgr->nodes[i];
                break;
            }
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return found;
}

/* Gives a canvas back by its number. A second release of the same canvas, or an unknown number,
   matches no used node, so the call fails and busy_count is unchanged. */
int sdk_layer0_set_free_paste_image(SDK_LAYER0_PASTE_IMAGE_MGR_ST *mgr, uint32_t node_no)
{
    if (mgr == NULL || mgr->nodes == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_FAIL;
    }
    int ret = SDK_LAYER0_ERR_FAIL;
    pthread_mutex_lock(&mgr->mutex);
    if (mgr->busy_count == 0) {
        L0_ERR("no busy elem !!!\n");
    } else {
        for (uint32_t i = 0; i < mgr->node_count; i++) {
            /* The number is compared with each node instead of being used as an index, so one out
               of range needs no separate test. Numbers are unique within a manager, so at most one
               node is released although the walk goes on. */
            if (mgr->nodes[i].used && mgr->nodes[i].node_no == node_no) {
                mgr->nodes[i].used = 0;
                mgr->busy_count--;
                ret = SDK_LAYER0_OK;
            }
        }
    }
    pthread_mutex_unlock(&mgr->mutex);
    return ret;
}
