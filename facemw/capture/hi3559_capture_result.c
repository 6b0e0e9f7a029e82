/* Result filling: an SDK result becomes a filed capture result (items merged
 * by tracker id, at most 128), filed results are taken from a channel's
 * container, and still-picture answers get copies of their features. */
#include "capture_internal.h"

#include <string.h>
#include <unistd.h>

#include "bl_memory.h"

/* Converts SDK results into the program's own records and takes filed records out of a channel's
   container. For video, the fill function gathers the separate SDK lists into one item per face or
   track, and the sync and async getters later pick such results from the container; sync merges
   several into the caller's struct, async lends out a node. For still pictures,
   fill_feature_result builds a result with heap copies of the features, which
   hi3559_free_result_features releases. The attribute copy is a plain memcpy, so both structs must
   share one layout. */
int hi3559_fill_faceattr_result(const void *src, HI3559_FACEATTR_RESULT_ST *dst)
{
    if (src == NULL || dst == NULL) {
        CAP_ERR("input param is NULL [%p|%p] !!!\n", src, (void *)dst);
        return -1;
    }
    memcpy(dst, src, sizeof(*dst));
    return 0;
}

/* Each box is copied as raw bytes in the size of HI3559_BOX_ST, so the SDK's rectangles must have
   the same layout. */
static void copy_det(HI3559_DET_RESULT_ST *dst, const SDK_LAYER0_TRACK_ITEM_ST *t)
{
    memcpy(&dst->rect, &t->detection_result.rect, sizeof(HI3559_BOX_ST));
    memcpy(&dst->head_rect, &t->detection_result.head_rect, sizeof(HI3559_BOX_ST));
    memcpy(&dst->face_rect, &t->detection_result.face_rect, sizeof(HI3559_BOX_ST));
}

/* The item of SDK entry i, or null when it cannot be kept. */
static HI3559_CAPTURE_ITEM_ST *item_of(const SDK_LAYER0_RESULT_ST *res, HI3559_CAPTURE_INFO_ST *info, uint64_t i,
                                       int face)
{
    /* Entries beyond the track list have no tracker id and get 0. */
    const uint64_t track_id = i < res->track_result.n_item ? res->track_result.items[i].tracker_id : 0;
    /* Face results pair the lists by index: entry 2 of any list belongs to item 2. Track results
       pair by tracker id, so ids 7, 9, 7 give two items, and the third entry writes into the first
       item again. */
    if (face) {
        if (i < (uint64_t)info->item_size)
            return &info->item[i];
    } else {
        for (int k = 0; k < info->item_size; k++)
            if (info->item[k].track_id == track_id && info->item[k].item_type == face)
                return &info->item[k];
    }
    /* An existing item is still found when the list is full; only a new one is refused, and the
       callers then skip that entry. */
    if (i >= HI3559_CAPTURE_FACE_MAX || info->item_size >= HI3559_CAPTURE_FACE_MAX)
        return NULL;
    HI3559_CAPTURE_ITEM_ST *item = &info->item[info->item_size++];
    memset(item, 0, sizeof(*item));
    item->track_id = track_id;
    item->item_type = face;
    return item;
}

/* The track list goes first so that its entries create the items, and the later lists mostly add
   fields to them. An entry without a matching item creates one, with only its own valid flag set. */
int hi3559_layer0_fill_result(const SDK_LAYER0_RESULT_ST *res, HI3559_CAPTURE_INFO_ST *info)
{
    if (res == NULL || info == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (const void *)res, (void *)info);
        return -1;
    }
    info->id = res->image_id;
    /* A status outside 0 to 3 is filed as 0, while the face test below uses the raw value. */
    info->state = res->det_status >= 0 && res->det_status <= 3 ? res->det_status : 0;
    info->item_size = 0;
    const int face = res->det_status == 2;
    const uint64_t nt = res->track_result.n_item < 128 ? res->track_result.n_item : 128;
    for (uint64_t i = 0; i < nt; i++) {
        HI3559_CAPTURE_ITEM_ST *it = item_of(res, info, i, face);
        if (it == NULL)
            continue;
        it->frame_id = info->id;
        copy_det(&it->det_result, &res->track_result.items[i]);
        it->det_valid = 1;
    }
    for (uint64_t i = 0; i < res->poseblur_result.n_item && i < 128; i++) {
        HI3559_CAPTURE_ITEM_ST *it = item_of(res, info, i, face);
        if (it == NULL)
            continue;
        it->frame_id = info->id;
        it->attr_result.roll = res->poseblur_result.items[i].roll;
        it->attr_result.pitch = res->poseblur_result.items[i].pitch;
        it->attr_result.yaw = res->poseblur_result.items[i].yaw;
        it->attr_result.blurriness = res->poseblur_result.items[i].blurriness;
        it->attr_valid = 1;
    }
    for (uint64_t i = 0; i < res->attr_result.face_size && i < 128; i++) {
        HI3559_CAPTURE_ITEM_ST *it = item_of(res, info, i, face);
        if (it == NULL)
            continue;
        it->frame_id = info->id;
        hi3559_fill_faceattr_result(&res->attr_result.items[i], &it->faceattr_result);
        it->attr_valid = 1;
    }
    for (uint64_t i = 0; i < res->feat_result.n_item && i < 128; i++) {
        HI3559_CAPTURE_ITEM_ST *it = item_of(res, info, i, face);
        if (it == NULL)
            continue;
        /* Replaces the result's id set by the loops above, since a feature may belong to another
           picture. The post filter uses this id to find the frame for the crop, so this loop has
           to run after those that write info->id. */
        it->frame_id = res->feat_result.image_id[i];
        it->quality_state = 1;
        /* The size is compared with the limit before the copy into the item's own array; a larger
           feature is logged and not copied. */
        if (res->feat_result.feature_byte_size <= HI3559_FEATURE_BYTES_MAX) {
            it->feature_item_size = (int32_t)res->feat_result.feature_byte_size;
            memcpy(it->feature, res->feat_result.items[i], res->feat_result.feature_byte_size);
        } else {
            CAP_ERR("feature size %lu above %d !!!\n", (unsigned long)res->feat_result.feature_byte_size,
                    HI3559_FEATURE_BYTES_MAX);
        }
        it->feat_valid = 1;
    }
    /* Track and frame ids are kept as pairs at the same index. The post filter passes them on when
       it clears frames. */
    for (uint64_t i = 0; i < res->image_status.n_item && i < 128; i++) {
        if (info->image_status.count >= HI3559_CAPTURE_FACE_MAX)
            break;
        info->image_status.values[info->image_status.count] = res->image_status.track_id[i];
        info->image_status.frame_ids[info->image_status.count] = res->image_status.image_id[i];
        info->image_status.count++;
    }
    for (uint64_t i = 0; i < res->liveness_result.n_item && i < 128; i++) {
        HI3559_CAPTURE_ITEM_ST *it = item_of(res, info, i, face);
        if (it == NULL)
            continue;
        it->liveness = res->liveness_result.items[i];
        it->liveness_valid = 1;
    }
    return 0;
}

/* Init is tested first, because the count and the container list are used only once the manager is
   set up. */
static HI3559_RESULT_CONTAINER_ST *container_of_chn(int chn)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    if (!CAP_LOAD(m->inited)) {
        CAP_ERR("hi3559 not init !!!\n");
        return NULL;
    }
    if (chn < 0 || chn >= m->count) {
        CAP_ERR("input chn not valid: chn=%d !!!\n", chn);
        return NULL;
    }
    return &m->container_list[chn];
}

/* Id, frame id and state come from the newest result, while items and status pairs are added to
   those already in out. The same track in two results gives two items, and whatever exceeds
   HI3559_CAPTURE_FACE_MAX is dropped. */
static void merge(HI3559_CAPTURE_INFO_ST *out, const HI3559_CAPTURE_INFO_ST *in)
{
    out->id = in->id;
    out->algol_frame_id = in->algol_frame_id;
    out->state = in->state;
    for (int i = 0; i < in->item_size && out->item_size < HI3559_CAPTURE_FACE_MAX; i++)
        out->item[out->item_size++] = in->item[i];
    for (int i = 0; i < in->image_status.count && out->image_status.count < HI3559_CAPTURE_FACE_MAX; i++) {
        out->image_status.values[out->image_status.count] = in->image_status.values[i];
        out->image_status.frame_ids[out->image_status.count] = in->image_status.frame_ids[i];
        out->image_status.count++;
    }
}

/* Needs out zeroed by the caller. The wait has no time limit: it ends with a suitable result, a
   container error or a reset. After an error, out may already hold merged results. */
int hi3559_layer0_result_sync_get(SDK_LAYER0_DETECT_CTX_ST *detect_ctx, HI3559_CAPTURE_INFO_ST *out,
                                  uint64_t until_id, int chn)
{
    if (detect_ctx == NULL || out == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)detect_ctx, (void *)out);
        return -1;
    }
    HI3559_RESULT_CONTAINER_ST *c = container_of_chn(chn);
    if (c == NULL)
        return -1;
    HI3559_CAPTURE_CTX_ST *ctx = &g_hi3559_capture_mgr.ctx_list[chn];
    for (;;) {
        /* A reset or destroy of the context ends the wait: its buffers are
         * about to be emptied or released. */
        if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING))
            return -4;
        HI3559_RESULT_NODE_ST *node = NULL;
        int ret = hi3559_result_container_getresult(c, &node, 2);
        /* -5 means nothing is filed at the moment, so the loop sleeps 10 ms and looks again,
           testing for a reset each time round. */
        if (ret == -5) {
            CAP_LOG(3, "hi3559_result_container_getresult error chn=%d, ret=%d !!!\n", chn, ret);
            usleep(10000);
            continue;
        }
        if (ret != 0) {
            CAP_ERR("hi3559_result_container_getresult error chn=%d, ret=%d !!!\n", chn, ret);
            return ret;
        }
        CAP_LOG(3, "############# dequeue node:chn=%d,image_id=%llu ############# !!!\n", chn,
                (unsigned long long)node->info.id);
        merge(out, &node->info);
        /* The items were copied by value with their feature bytes, so the node can go back before
           the next one is taken. */
        hi3559_result_container_tofree(c, node, 3);
        /* Stops at the first result that has reached until_id and is not in state 2. With until_id
           10, id 8 is merged and the wait goes on, id 10 in state 2 likewise, and id 11 in state 0
           ends it with all three merged. */
        if (!(out->id < until_id || out->state == 2))
            return 0;
    }
}

/* Tries once and passes -5 on when nothing is filed. The node is not given back here, since
   *out_ptr points into it; on failure *out_ptr is left unchanged. */
int hi3559_layer0_result_async_get(SDK_LAYER0_DETECT_CTX_ST *detect_ctx, HI3559_CAPTURE_INFO_ST **out_ptr, int chn)
{
    if (detect_ctx == NULL || out_ptr == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)detect_ctx, (void *)out_ptr);
        return -1;
    }
    HI3559_RESULT_CONTAINER_ST *c = container_of_chn(chn);
    if (c == NULL)
        return -1;
    HI3559_RESULT_NODE_ST *node = NULL;
    int ret = hi3559_result_container_getresult(c, &node, 2);
    if (ret == -5) {
        CAP_LOG(3, "hi3559_result_container_getresult error chn=%d, ret=%d !!!\n", chn, ret);
        return ret;
    }
    if (ret != 0) {
        CAP_ERR("hi3559_result_container_getresult error chn=%d, ret=%d !!!\n", chn, ret);
        return ret;
    }
    *out_ptr = &node->info;
    return 0;
}

/* Frees the copies made by fill_feature_result. Only the track list is walked, because features in
   the face list of a post-filter record are borrowed from the capture info. The pointers are
   cleared, so a second call finds no old address. */
void hi3559_free_result_features(HI3559_CAPTURE_RESULT_S *result)
{
    if (result == NULL)
        return;
    int n = result->track_list.count < HI3559_CAPTURE_FACE_MAX ? result->track_list.count : HI3559_CAPTURE_FACE_MAX;
    for (int i = 0; i < n; i++) {
        bl_free(result->track_list.items[i].feature);
        result->track_list.items[i].feature = NULL;
        result->track_list.items[i].feature_size = 0;
    }
}

/* Prints at error level, as fill_feature_result calls it when the list counts disagree. Each
   printed list stops at 128 entries. */
int hi3559_capture_layer0_static_result_dump(const SDK_LAYER0_RESULT_ST *res)
{
    if (res == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return -1;
    }
    CAP_ERR(" layer0_result->det_status=%d !!!\n", res->det_status);
    CAP_ERR(" layer0_result->image_id=%llu !!!\n", (unsigned long long)res->image_id);
    CAP_ERR(" layer0_result->track_result.n_item=%llu !!!\n", (unsigned long long)res->track_result.n_item);
    for (uint64_t i = 0; i < res->track_result.n_item && i < 128; i++)
        CAP_ERR(" layer0_result->track_result.items[%d].tracker_id=%llu !!!\n", (int)i,
                (unsigned long long)res->track_result.items[i].tracker_id);
    CAP_ERR(" layer0_result->feat_result.n_item=%llu !!!\n", (unsigned long long)res->feat_result.n_item);
    CAP_ERR(" layer0_result->poseblur_result.n_item=%llu !!!\n", (unsigned long long)res->poseblur_result.n_item);
    CAP_ERR(" layer0_result->image_status.n_item=%llu !!!\n", (unsigned long long)res->image_status.n_item);
    for (uint64_t i = 0; i < res->image_status.n_item && i < 128; i++)
        CAP_ERR(" layer0_result->image_status.image_id[%d]=%llu !!!\n", (int)i,
                (unsigned long long)res->image_status.image_id[i]);
    return 0;
}

/* Pairs the lists by index without merging by tracker id. Feature memory in out belongs to whoever
   receives the result. out->id is not written here, so the value set when the request was booked
   remains. */
int fill_feature_result(HI3559_CAPTURE_RESULT_S *out, const SDK_LAYER0_RESULT_ST *res)
{
    if (out == NULL || res == NULL) {
        CAP_ERR("input param is NULL[%p|%p] !!!\n", (void *)out, (const void *)res);
        return -1;
    }
    if (res->feat_result.n_item != res->track_result.n_item) {
        CAP_ERR("feat_result.n_item %lu != track_result.n_item  %lu !!!\n", (unsigned long)res->feat_result.n_item,
                (unsigned long)res->track_result.n_item);
        hi3559_capture_layer0_static_result_dump(res);
        /* Fewer features than tracks is accepted, but a surplus feature would have no track to
           belong to. */
        if (res->feat_result.n_item > res->track_result.n_item)
            return -1;
    }
    const int nt = (int)(res->track_result.n_item < 128 ? res->track_result.n_item : 128);
    out->track_list.count = nt;
    for (int i = 0; i < nt; i++) {
        HI3559_FACE_ITEM_ST *it = &out->track_list.items[i];
        if ((uint64_t)i < res->feat_result.n_item) {
            uint32_t size = (uint32_t)res->feat_result.feature_byte_size;
            /* A request for zero bytes may return null, which would look like a lack of memory, so
               at least one byte is asked for. */
            it->feature = (uint8_t *)bl_malloc(size ? size : 1);
            if (it->feature == NULL) {
                CAP_ERR("hi3559_face_do_feature_sync malloc err  !!!\n");
                hi3559_free_result_features(out);
                out->track_list.count = 0;
                return -1;
            }
            memcpy(it->feature, res->feat_result.items[i], size);
            it->feature_size = (int32_t)size;
            it->feature_state = 0;
        } else {
            /* With three tracks and two features, entries 0 and 1 get copies, while entry 2 keeps
               its box and ids but has a null feature and state 1000. */
            it->feature = NULL;
            it->feature_size = 0;
            it->feature_state = 1000;
        }
        it->frame_id = res->image_id;
        it->track_id = res->track_result.items[i].tracker_id;
        copy_det(&it->det_result, &res->track_result.items[i]);
    }
    /* The lists below are also cut at nt, so surplus entries cannot write past the counted tracks. */
    for (uint64_t i = 0; i < res->poseblur_result.n_item && i < (uint64_t)nt; i++) {
        out->track_list.items[i].attr_result.roll = res->poseblur_result.items[i].roll;
        out->track_list.items[i].attr_result.pitch = res->poseblur_result.items[i].pitch;
        out->track_list.items[i].attr_result.yaw = res->poseblur_result.items[i].yaw;
        out->track_list.items[i].attr_result.blurriness = res->poseblur_result.items[i].blurriness;
    }
    for (uint64_t i = 0; i < res->attr_result.face_size && i < (uint64_t)nt; i++)
        hi3559_fill_faceattr_result(&res->attr_result.items[i], &out->track_list.items[i].faceattr_result);
    for (uint64_t i = 0; i < res->liveness_result.n_item && i < (uint64_t)nt; i++)
        out->track_list.items[i].liveness = res->liveness_result.items[i];
    return 0;
}
