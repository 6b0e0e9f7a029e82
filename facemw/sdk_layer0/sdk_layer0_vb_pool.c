/* The SDK layer's video-buffer pool manager: plans at most two pools from
 * the configured image sizes (equal sizes and blocks that already fit are
 * merged), makes them on the chip and answers which pool serves a request. */
#include "sdk_layer0_image.h"
#include "sdk_layer0_internal.h"

#include <string.h>

#include "mpi_vb.h"

/* The one pool table of the process. ready stops a second init, and a slot is in use as long as
   its pool_id is not VB_INVALID_POOLID. No lock guards it, so init and deinit must not overlap
   with lookups. */
static SDK_LAYER0_VB_POOL_CFG_ST g_vb_mgr;

/* Rounds the stride up to align and the height up to even, then adds half again for chroma. Width
   100, height 75 and align 32 give a stride of 128, 76 rows, 9728 luma bytes and 14592 in total.
   The rounding divides, so align need not be a power of two but must not be 0. */
uint32_t sdk_layer0_picture_buffer_size(uint32_t width, uint32_t height, uint32_t align, uint32_t *stride)
{
    uint64_t s = (uint64_t)align * (((uint64_t)width + align - 1) / align);
    uint64_t luma = s * (((uint64_t)height + 1) & ~1ull);
    uint64_t size = luma * 3 / 2;
    if (stride != NULL)
        *stride = (uint32_t)s;
    /* An oversized picture yields the largest 32-bit value instead of wrapping to a small one. */
    return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)size;
}

/* Both sides are rounded up to 16 before the stride is taken: 1920 x 1080 counts as 1920 x 1088
   and needs 3133440 bytes. */
uint32_t sdk_layer0_vb_pool_block_size(uint32_t width, uint32_t height)
{
    uint32_t w = (uint32_t)(((uint64_t)width + 15) & ~15ull);
    uint32_t h = (uint32_t)(((uint64_t)height + 15) & ~15ull);
    return sdk_layer0_picture_buffer_size(w, h, 32, NULL);
}

/* A pool that cannot be destroyed keeps its id, so a later call tries it again. */
static void destroy_pools(SDK_LAYER0_VB_POOL_CFG_ST *mgr)
{
    for (int i = 0; i < SDK_LAYER0_VB_POOL_MAX; i++) {
        if (mgr->pool[i].pool_id == VB_INVALID_POOLID)
            continue;
        if (HI_MPI_VB_DestroyPool(mgr->pool[i].pool_id) != HI_SUCCESS) {
            L0_ERR("HI_MPI_VB_DestroyPool[%d] error!!!\n", (int)mgr->pool[i].pool_id);
            continue;
        }
        mgr->pool[i].pool_id = VB_INVALID_POOLID;
    }
}

/* Plans all pools before making the first one, because merging can still raise a block count. Once
   ready is set, another call returns success and ignores its cfg. */
int sdk_layer0_vb_pool_mgr_init(const SDK_LAYER0_VB_POOL_CFG_ST *cfg)
{
    if (cfg == NULL) {
        L0_ERR("input is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    if (g_vb_mgr.ready) {
        L0_ERR("sdk_layer0_make_vb_pool inited!!!\n");
        return SDK_LAYER0_OK;
    }
    SDK_LAYER0_VB_POOL_ST plan[SDK_LAYER0_VB_POOL_MAX];
    uint32_t planned = 0;
    uint32_t entries = cfg->pool_count < SDK_LAYER0_VB_POOL_MAX ? cfg->pool_count : SDK_LAYER0_VB_POOL_MAX;
    for (uint32_t e = 0; e < entries; e++) {
        const SDK_LAYER0_VB_POOL_ST *want = &cfg->pool[e];
        uint32_t size = sdk_layer0_vb_pool_block_size(want->width, want->height);
        int found = -1;
        for (uint32_t p = 0; p < planned && found < 0; p++)
            if (plan[p].width == want->width && plan[p].height == want->height)
                found = (int)p;
        /* The order of entries matters. If 1920 x 1080 with 4 blocks comes first, 1024 x 576 with
           2 blocks needs 884736 bytes, fits, and gives one pool of 6. In reverse order two pools
           result. */
        for (uint32_t p = 0; p < planned && found < 0; p++)
            if (plan[p].block_size >= size)
                found = (int)p;
        if (found >= 0) {
            plan[found].block_count += want->block_count;
        } else if (planned < SDK_LAYER0_VB_POOL_MAX) {
            plan[planned].width = want->width;
            plan[planned].height = want->height;
            plan[planned].block_size = size;
            plan[planned].block_count = want->block_count;
            plan[planned].pool_id = VB_INVALID_POOLID;
            planned++;
        }
    }

    memset(&g_vb_mgr, 0, sizeof(g_vb_mgr));
    /* Empty slots are recognised by this value, not by zero, so the memset alone is not enough. */
    for (int i = 0; i < SDK_LAYER0_VB_POOL_MAX; i++)
        g_vb_mgr.pool[i].pool_id = VB_INVALID_POOLID;
    for (uint32_t i = 0; i < planned; i++) {
        VB_POOL_CONFIG_S pool_cfg;
        memset(&pool_cfg, 0, sizeof(pool_cfg));
        pool_cfg.u64BlkSize = plan[i].block_size;
        pool_cfg.u32BlkCnt = plan[i].block_count;
        pool_cfg.enRemapMode = VB_REMAP_MODE_NONE;
        VB_POOL id = HI_MPI_VB_CreatePool(&pool_cfg);
        /* Pools made in earlier rounds are given back and ready stays 0, so init can be called
           again. */
        if (id == VB_INVALID_POOLID) {
            L0_ERR("HI_MPI_VB_CreatePool error!!!\n");
            destroy_pools(&g_vb_mgr);
            g_vb_mgr.pool_count = 0;
            return SDK_LAYER0_ERR_CHIP;
        }
        L0_ERR("i = %d,vb_pool_id = %d!!!\n", (int)i, (int)id);
        /* The plan entry carries an invalid id, so the real one has to be stored after this copy. */
        g_vb_mgr.pool[i] = plan[i];
        g_vb_mgr.pool[i].pool_id = id;
        g_vb_mgr.pool_count++;
    }
    g_vb_mgr.ready = 1;
    L0_LOG(3, "ret = %d!!!\n", 0);
    return SDK_LAYER0_OK;
}

void sdk_layer0_vb_pool_mgr_deinit(void)
{
    destroy_pools(&g_vb_mgr);
    g_vb_mgr.ready = 0;
}

/* Takes the first slot that has the same dimensions or a large enough block, so a large block in
   slot 0 wins over an exact match in slot 1. A negative size restricts the search to equal
   dimensions. */
int sdk_layer0_get_vb_pool_id(uint32_t width, uint32_t height, int size, uint32_t *pool_id, uint32_t *block_size)
{
    if (pool_id == NULL || block_size == NULL) {
        L0_ERR("input is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    for (int i = 0; i < SDK_LAYER0_VB_POOL_MAX; i++) {
        const SDK_LAYER0_VB_POOL_ST *p = &g_vb_mgr.pool[i];
        if (p->pool_id == VB_INVALID_POOLID)
            continue;
        if ((p->width == width && p->height == height) || (size >= 0 && p->block_size >= (uint32_t)size)) {
            *pool_id = p->pool_id;
            *block_size = p->block_size;
            return SDK_LAYER0_OK;
        }
    }
    L0_ERR("width = %d,height = %d !!!\n", (int)width, (int)height);
    return SDK_LAYER0_ERR_PARAM;
}

/* Hands out a copy, which does not follow later changes to the table. */
void sdk_layer0_vb_pool_mgr_get(SDK_LAYER0_VB_POOL_CFG_ST *out)
{
    if (out != NULL)
        *out = g_vb_mgr;
}
