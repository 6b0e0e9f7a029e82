/* Result delivery: fetching a channel's filed results, and the post filter
 * that keeps the channel's track nodes, cuts face crops, sorts items into
 * the delivered record, releases frames and ages tracks. */
#include "capture_internal.h"

#include <stdio.h>
#include <string.h>

#include "bl_memory.h"
#include "bl_time.h"
#include "hi3559_face_crop.h"

/* Hands a channel's filed results to callers and turns one such result into the delivered record.
   The fetch calls work under the result lock, the post filter under the control lock. A filter
   pass marks the pooled tracks absent, lets process_item refresh the tracks it meets and fill the
   output lists, clears frames, and then ages the tracks left absent. Face features in the record
   point into the filed result, so an async result may be given back only after the record is no
   longer used. Crop buffers belong to the record and are freed here if the pass fails. */
static HI3559_CAPTURE_CTX_ST *video_ctx(int key)
{
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_created_ctx(key, HI3559_CTX_VIDEO);
    if (ctx == NULL)
        CAP_ERR("hi3559_get_ctx error: key=%d !!!\n", key);
    return ctx;
}

/* Returns -1 for a null argument or a missing video context and -4 while the context is resetting
   or out of use. The result lock stays held during the whole wait in
   hi3559_layer0_result_sync_get, so the async calls on the same channel queue behind it. */
int hi3559_capture_sync_result(int key, HI3559_CAPTURE_INFO_ST *out, uint64_t until_id)
{
    CAP_LOG(3, "FUNC BEGIN: hi3559_capture_sync_result !!!\n");
    if (out == NULL) {
        CAP_ERR("input param is NULL!!!\n");
        return -1;
    }
    /* The sync getter appends merged items at the counts it finds in out, so these must start at
       zero. */
    memset(out, 0, sizeof(*out));
    HI3559_CAPTURE_CTX_ST *ctx = video_ctx(key);
    if (ctx == NULL)
        return -1;
    pthread_mutex_lock(&ctx->result_mutex);
    int ret;
    /* Tested again under the lock, because the context may have been reset or destroyed after
       video_ctx found it. */
    if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING) || !CAP_LOAD(ctx->used)) {
        CAP_ERR("hi3559_ctrl_checkstate error: key=%d, ret=%d!!!\n", key, 1);
        ret = -4;
    } else {
        ret = hi3559_layer0_result_sync_get(ctx->detect_ctx, out, until_id, key);
        if (ret != 0)
            CAP_ERR("hi3559_layer0_result_sync_get error: key=%d, ret=%d !!!\n", key, ret);
    }
    pthread_mutex_unlock(&ctx->result_mutex);
    CAP_LOG(3, "FUNC END: hi3559_capture_sync_result !!!\n");
    return ret;
}

/* Makes a single attempt. On success *out_ptr points into a container node, not to a copy, and the
   node stays with the caller until hi3559_capture_async_result_free is called. */
int hi3559_capture_async_result(int key, HI3559_CAPTURE_INFO_ST **out_ptr)
{
    CAP_LOG(3, "FUNC BEGIN: hi3559_capture_async_result !!!\n");
    if (out_ptr == NULL) {
        CAP_ERR("input param is NULL!!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = video_ctx(key);
    if (ctx == NULL)
        return -1;
    pthread_mutex_lock(&ctx->result_mutex);
    int ret;
    if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING) || !CAP_LOAD(ctx->used)) {
        CAP_ERR("hi3559_ctrl_checkstate error: key=%d, ret=%d!!!\n", key, 1);
        ret = -4;
    } else {
        ret = hi3559_layer0_result_async_get(ctx->detect_ctx, out_ptr, key);
        if (ret == -5)
            CAP_LOG(3, "hi3559_layer0_result_async_get error: key=%d, ret=%d !!!\n", key, ret);
        else if (ret != 0)
            CAP_ERR("hi3559_layer0_result_async_get error: key=%d, ret=%d !!!\n", key, ret);
    }
    pthread_mutex_unlock(&ctx->result_mutex);
    CAP_LOG(3, "FUNC END: hi3559_capture_async_result !!!\n");
    return ret;
}

/* info must be the very pointer that hi3559_capture_async_result gave for the same key. The node
   is computed from its address, so a copy of the struct does not work. */
int hi3559_capture_async_result_free(int key, HI3559_CAPTURE_INFO_ST *info)
{
    CAP_LOG(3, "FUNC BEGIN: hi3559_capture_async_result_free !!!\n");
    if (info == NULL) {
        CAP_ERR("input param is NULL!!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = video_ctx(key);
    if (ctx == NULL)
        return -1;
    HI3559_RESULT_NODE_ST *node =
        (HI3559_RESULT_NODE_ST *)((uint8_t *)info - offsetof(HI3559_RESULT_NODE_ST, info));
    /* Under the result lock, so a destroy cannot free the container meanwhile. */
    pthread_mutex_lock(&ctx->result_mutex);
    int ret = hi3559_result_container_tofree(&g_hi3559_capture_mgr.container_list[key], node, 3);
    pthread_mutex_unlock(&ctx->result_mutex);
    if (ret != 0)
        CAP_ERR("hi3559_result_container_tofree error: ctx->key=%d !!!\n", key);
    CAP_LOG(3, "FUNC END: hi3559_capture_async_result_free !!!\n");
    return ret;
}

/* A node buffer: header + user data, at most 8192 bytes. */
typedef union {
    /* Sharing the storage gives the byte array the alignment of the node header, and the user data
       follows the header in the same buffer. */
    IVA_TNODE_ST node;
    uint8_t bytes[8192];
} NODE_BUF;

static HI3559_TRACK_CAPTURE_ST *capture_of(NODE_BUF *b)
{
    return (HI3559_TRACK_CAPTURE_ST *)IVA_TNODE_USER(&b->node);
}

static void mark_all_absent(IVA_TNODE_MGR_ST *pool)
{
    pthread_mutex_lock(&pool->hash->mutex);
    /* The links form a ring closed by head, so an empty table skips the loop. The cast needs the
       link to be the first member of bl_hash_node. */
    bl_hash_link *head = bl_hash_table_get_index(pool->hash);
    for (bl_hash_link *l = head->next; l != head; l = l->next)
        ((IVA_TNODE_ST *)((bl_hash_node *)l)->data)->track_stat.info.exist = 0;
    pthread_mutex_unlock(&pool->hash->mutex);
}

static void age_tracks(HI3559_CAPTURE_CTX_ST *ctx)
{
    IVA_TNODE_MGR_ST *pool = &ctx->tnode_mgr;
    pthread_mutex_lock(&pool->hash->mutex);
    bl_hash_link *head = bl_hash_table_get_index(pool->hash);
    for (bl_hash_link *l = head->next; l != head; l = l->next) {
        IVA_TNODE_INFO_ST *info = &((IVA_TNODE_ST *)((bl_hash_node *)l)->data)->track_stat.info;
        if (info->exist)
            continue;
        /* Below the threshold a miss is forgiven. With track_missed_count 3, three misses in a row
           raise the counter to 1, 2 and 3 and keep the node; on the fourth, 3 < 3 is false, exist
           stays 0 and the second loop removes it. A sighting sets the counter back to 0. */
        if (info->exist_miss_counter < ctx->threshold_cfg.track_missed_count) {
            info->exist = 1;
            info->exist_miss_counter++;
        } else {
            CAP_LOG(3, "track is miss:track_id=%llu !!!\n", (unsigned long long)info->track_id);
        }
    }
    for (bl_hash_link *l = head->next, *next; l != head; l = next) {
        /* Read before the removal, because the link is part of the node that goes away. */
        next = l->next;
        bl_hash_node *hn = (bl_hash_node *)l;
        IVA_TNODE_ST *node = (IVA_TNODE_ST *)hn->data;
        if (node->track_stat.info.exist)
            continue;
        char key[64];
        /* The name lives in the hash node being removed, so the removal works with a local copy. */
        snprintf(key, sizeof(key), "%s", hn->name);
        CAP_LOG(3, "hash_table rm: data=%p, chn=%d, key=%s !!!\n", (void *)node, (int)ctx->key, key);
        iva_tnode_rm_hash_node_nolock(pool, key);
    }
    pthread_mutex_unlock(&pool->hash->mutex);
}

static void free_crops(HI3559_CAPTURE_RESULT_S *out)
{
    for (int i = 0; i < out->image_list.count; i++) {
        bl_free(out->image_list.items[i].image.buffer);
        out->image_list.items[i].image.buffer = NULL;
    }
    out->image_list.count = 0;
}

/* Works on a stack copy of the track node and stores it back near the end, so an early return
   leaves the pooled node as it was. A skipped item also returns 0; -1 makes the caller stop the
   pass. */
static int process_item(HI3559_CAPTURE_CTX_ST *ctx, const HI3559_CAPTURE_ITEM_ST *it, HI3559_CAPTURE_RESULT_S *out,
                        int no_crop, uint64_t now)
{
    NODE_BUF buf;
    char key[64];
    snprintf(key, sizeof(key), "trackid%llu", (unsigned long long)it->track_id);
    int found = iva_tnode_get_hash_node(&ctx->tnode_mgr, key, &buf) == 0;
    if (!found)
        memset(&buf, 0, (size_t)ctx->tnode_mgr.node_size);
    IVA_TNODE_INFO_ST *info = &buf.node.track_stat.info;
    info->track_id = it->track_id;
    info->exist = 1;
    info->exist_heart_pts = now;
    info->exist_miss_counter = 0;
    if (!found)
        info->exist_pts = now;
    HI3559_TRACK_CAPTURE_ST *cap = capture_of(&buf);
    cap->frame_id = it->frame_id;
    cap->track_id = it->track_id;
    cap->quality_state = it->quality_state;
    cap->det_result = it->det_result;
    cap->attr_result = it->attr_result;
    cap->faceattr_result = it->faceattr_result;
    cap->liveness = it->liveness;

    HI3559_FRAME_NODE_ST *frame = NULL;
    int have_frame = hi3559_frame_buff_get(&ctx->frame_mgr, it->frame_id, &frame) == 0;
    /* A face item whose frame is gone is dropped before the store, so it does not refresh its
       track either. A track item goes on without a crop. */
    if (!have_frame && it->item_type == 1) {
        CAP_LOG(3, "hi3559_frame_buff_get is error: key=%d,frame_id=%llu, ret=%d !!!\n", (int)ctx->key,
                (unsigned long long)it->frame_id, -1);
        return 0;
    }
    /* hi3559_layer0_fill_result sets quality_state 1 on items that come with a feature, and sets
       their frame_id to the picture the feature belongs to, so the crop is cut from that picture. */
    if (have_frame && it->quality_state == 1 && no_crop == 0) {
        HI3559_RECT_IMAGE_ST src;
        memset(&src, 0, sizeof(src));
        src.format = frame->image.format ? frame->image.format : frame->info.format;
        src.width = frame->image.width;
        src.height = frame->image.height;
        for (int p = 0; p < 3; p++) {
            src.stride[p] = frame->image.stride[p];
            src.plane[p] = (uint8_t *)(uintptr_t)frame->image.vir_addr[p];
        }
        src.buffer = src.plane[0];
        HI3559_CROP_RECT_ST face = {(int32_t)ctx->cfg.crop_scale, (int32_t)it->det_result.face_rect.left,
                                    (int32_t)it->det_result.face_rect.top, (int32_t)it->det_result.face_rect.right,
                                    (int32_t)it->det_result.face_rect.bottom};
        cap->image.format = src.format;
        int r = hi3559_new_rect_image(&src, &cap->image, &face, &cap->crop);
        if (r != 0) {
            CAP_ERR("face_capture_new_rect_image is error: key=%d, ret=%d !!!\n", (int)ctx->key, r);
            return -1;
        }
        if (out->image_list.count < HI3559_CAPTURE_FACE_MAX) {
            HI3559_FACE_IMAGE_ST *img = &out->image_list.items[out->image_list.count++];
            img->frame_id = it->frame_id;
            img->track_id = it->track_id;
            img->quality_state = it->quality_state;
            img->det_result = it->det_result;
            img->attr_result = it->attr_result;
            img->faceattr_result = it->faceattr_result;
            img->image = cap->image;
            img->liveness = it->liveness;
            info->attr_ps.quality_state = 1;
            info->attr_ps.post_state = 3;
            info->attr_ps.post_state_pts = now;
            CAP_LOG(3, "create new_capture_image: image=%p !!!\n", (void *)cap->image.buffer);
            /* The record owns the buffer from here on. Without this reset the failure path below
               would free it, and free_crops would then free it a second time. */
            cap->image.buffer = NULL;
        }
    }
    int stored = found ? iva_tnode_put_hash_node(&ctx->tnode_mgr, key, &buf)
                       : iva_tnode_put_new_hash_node(&ctx->tnode_mgr, key, &buf);
    /* Only a crop still held by cap is freed here. One already moved into the record is left to
       free_crops in the caller. */
    if (stored != 0) {
        if (cap->image.buffer != NULL) {
            CAP_ERR("----- free image: image=%p  ------ !!!\n", (void *)cap->image.buffer);
            bl_free(cap->image.buffer);
            cap->image.buffer = NULL;
        }
        CAP_ERR("iva_tnode_put_hash_node error: %s !!!\n", key);
        return -1;
    }
    /* item_type is 1 for items of a det_status 2 result and 0 otherwise. Once a list is full,
       further items still update their track but are not listed. Fields whose valid flag is 0 stay
       zero from the initial memset. */
    if (it->item_type == 1) {
        if (out->face_list.count < HI3559_CAPTURE_FACE_MAX) {
            HI3559_FACE_ITEM_ST *f = &out->face_list.items[out->face_list.count++];
            f->frame_id = it->frame_id;
            f->track_id = it->track_id;
            f->quality_state = it->quality_state;
            if (it->det_valid)
                f->det_result = it->det_result;
            if (it->attr_valid) {
                f->attr_result = it->attr_result;
                f->faceattr_result = it->faceattr_result;
            }
            if (it->feat_valid) {
                /* Borrowed, not copied: the bytes stay in the capture info, which must outlive
                   this use of the record. */
                f->feature = (uint8_t *)it->feature;
                f->feature_size = it->feature_item_size;
            }
            if (it->liveness_valid)
                f->liveness = it->liveness;
        }
    } else if (out->track_list.count < HI3559_CAPTURE_FACE_MAX) {
        HI3559_FACE_ITEM_ST *t = &out->track_list.items[out->track_list.count++];
        t->frame_id = it->frame_id;
        t->track_id = it->track_id;
        t->quality_state = it->quality_state;
        if (it->det_valid)
            t->det_result = it->det_result;
        if (it->attr_valid) {
            t->attr_result = it->attr_result;
            t->faceattr_result = it->faceattr_result;
        }
        if (it->liveness_valid)
            t->liveness = it->liveness;
    }
    return 0;
}

/* Returns -1 for bad arguments, an unusable context or a failed item, -4 when the result's frame
   is missing or the frame state cannot be set, -5 when there is nothing to deliver, and otherwise
   the code of the frame clearing. */
int hi3559_capture_result_post_filter(int key, const HI3559_CAPTURE_INFO_ST *info, HI3559_CAPTURE_RESULT_S *out,
                                      int no_crop)
{
    if (info == NULL || out == NULL) {
        CAP_ERR("input param is NULL [%p|%p] !!!\n", (const void *)info, (void *)out);
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = video_ctx(key);
    if (ctx == NULL)
        return -1;
    const uint64_t now = bl_get_relative_time_ms();
    memset(out, 0, sizeof(*out));
    pthread_mutex_lock(&ctx->ctrl_mutex);
    if (!CAP_LOAD(ctx->used) || !ctx->tnode_mgr.inited) {
        pthread_mutex_unlock(&ctx->ctrl_mutex);
        CAP_ERR("hi3559_get_ctx error: key=%d !!!\n", key);
        return -1;
    }
    mark_all_absent(&ctx->tnode_mgr);
    int status = 0;
    int run_items = 1;
    /* Outside state 2 the result's own frame must still be buffered and algol_frame_id must accept
       the delivered state, or no item is processed. State 2 skips both steps and uses
       HI3559_ID_NONE, which the empty check at the end looks for. */
    if (info->state != 2) {
        out->id = info->id;
        out->state = info->state;
        HI3559_FRAME_NODE_ST *frame = NULL;
        int r = hi3559_frame_buff_get(&ctx->frame_mgr, info->id, &frame);
        if (r != 0) {
            CAP_ERR("hi3559_frame_buff_get is error: key=%d,frame_id=%llu, ret=%d !!!\n", key,
                    (unsigned long long)info->id, r);
            status = -4;
            run_items = 0;
        } else if ((r = hi3559_frame_buff_set_state(&ctx->frame_mgr, info->algol_frame_id, HI3559_FRAME_DELIVERED)) !=
                   0) {
            CAP_ERR("hi3559_frame_buff_set_state is error: key=%d,frame_id=%llu, ret=%d !!!\n", key,
                    (unsigned long long)info->id, r);
            status = -4;
            run_items = 0;
        }
    } else {
        out->id = HI3559_ID_NONE;
        out->state = 2;
    }
    if (run_items) {
        int n = info->item_size < HI3559_CAPTURE_FACE_MAX ? info->item_size : HI3559_CAPTURE_FACE_MAX;
        for (int i = 0; i < n && status == 0; i++)
            status = process_item(ctx, &info->item[i], out, no_crop, now);
        /* Comes after the items, because they cut their crops from the buffered frames that are
           cleared here. */
        if (status == 0) {
            int r = hi3559_frame_buff_clear_ex(&ctx->frame_mgr, &ctx->tnode_mgr, out->id, info->algol_frame_id,
                                               ctx->cfg.frame_hold, &info->image_status, &out->image_status,
                                               (int)ctx->key);
            if (r != 0) {
                CAP_ERR("hi3559_frame_buff_clear error: key=%d !!!\n", key);
                status = r;
            }
        }
    }
    /* Runs after a failed pass too. Exist was cleared for the whole pool at the start, so tracks
       that were not stored count one miss even then. */
    age_tracks(ctx);
    /* Example: a state 2 result holding one face whose frame is gone ends with no id, no face and
       no image, which gives -5. With no_crop set the image count does not matter. */
    if (status == 0 && out->id == HI3559_ID_NONE && out->face_list.count == 0 &&
        (no_crop || out->image_list.count == 0)) {
        CAP_ERR("capture result error[all_zero]: key=%d !!!\n", key);
        status = -5;
    }
    pthread_mutex_unlock(&ctx->ctrl_mutex);
    if (status != 0)
        free_crops(out);
    return status;
}
