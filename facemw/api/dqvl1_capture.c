/* The video path of the API: frame checks and submission, result taking
 * through the engine's post filter into the host's result records, the
 * blocking feed, configuration, reset, and the release of result blocks. */
#include "dqvl1_capture.h"
#include "dqvl1_detect.h"
#include "dqvl1_search.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "bl_log.h"
#include "bl_memory.h"
#include "bl_time.h"
#include "hi3559_capture.h"

/* The ## before __VA_ARGS__ is a GNU extension that drops the comma when a message has no
   arguments. */
#define API_LOG(level, fmt, ...) BL_LOG(BL_MOD_API, (level), fmt, ##__VA_ARGS__)
#define API_ERR(fmt, ...) API_LOG(1, fmt, ##__VA_ARGS__)

/* The acquire load keeps the reads that follow from moving ahead of the check of the flag. */
static int started(void)
{
    return __atomic_load_n(&g_dqvl1_handle_mgr.started, __ATOMIC_ACQUIRE) != 0;
}

/* Returns NULL when the engine has no context for the key; the callers then skip the statistics
   and carry on. */
static HI3559_TIME_STAT_ST *timing_of(const DQVL1_HANDLE_INFO *h)
{
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_ctx((int)h->capture_key);
    return ctx != NULL ? &ctx->time_stat : NULL;
}

/* The checks of put and feed; the resolved handle in *hout. */
static int check_frame(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame, DQVL1_HANDLE_INFO **hout)
{
    /* The order fixes which code the host sees: -1 for an SDK or handle that is not ready, -4 for
       a bad argument. The null test must come before the first access to the frame. */
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        return -1;
    }
    if (frame == NULL) {
        API_ERR("input param is NULL !!!\n");
        return -4;
    }
    if (frame->u.data == 0) {
        API_ERR("input frame->data is NULL !!!\n");
        return -4;
    }
    uint64_t t0 = bl_get_relative_time_ms();
    DQVL1_HANDLE_INFO *h = dqvl1_check_type_handle(handle, DQVL1_HANDLE_VIDEO);
    API_LOG(2, "dqvl1_check_type_handle time_cost=%llu !!!\n", (unsigned long long)(bl_get_relative_time_ms() - t0));
    if (h == NULL) {
        API_ERR("handle is error !!!\n");
        return -4;
    }
    *hout = h;
    /* *hout is already set here, so the callers can book the elapsed time on the handle even when
       this or a later check fails. */
    if (!h->initialised) {
        API_ERR("input handle error: Not Init !!!\n");
        return -1;
    }
    if (frame->addr_type != 0) {
        API_ERR("input frame addr_type error: unsupport ADDR!!!\n");
        return -4;
    }
    if (dqvl1_check_image_size((int32_t)frame->width, (int32_t)frame->height) != 0) {
        API_ERR("dqvl1_captureimage_checksize error !!!\n");
        return -4;
    }
    return 0;
}

/* Describes the same frame twice, in info and in image, so format, size and frame id must agree in
   both. Returns 0, -10 when the engine has no buffer free, or -1 for other engine errors. */
static int submit(DQVL1_HANDLE_INFO *h, const DQVL1_FRAME_ST *frame)
{
    HI3559_IMAGE_INFO_ST info;
    HI3559_FEED_IMAGE_ST image;
    memset(&info, 0, sizeof(info));
    memset(&image, 0, sizeof(image));
    uint32_t type = 0, size = 0;
    if (frame->image_type == DQVL1_IMAGE_NV21) {
        type = 6;
        /* Multiplies before halving: 1920 x 1080 gives 3,110,400 bytes in NV21 and 2,073,600 in
           grey. */
        size = frame->width * frame->height * 3 / 2;
    } else if (frame->image_type == DQVL1_IMAGE_GRAY) {
        type = 3;
        size = frame->width * frame->height;
    } else {
        API_ERR("input frame type error[should DQVL1_IMAGE_NV21 or DQVL1_IMAGE_GRAY]:%d !!!\n", frame->image_type);
    }
    info.frame_id = frame->frame_id;
    info.format = type;
    info.height = frame->height;
    info.width = frame->width;
    info.size = size;
    info.carried32 = frame->slot_word;
    info.carried64 = frame->u.data;
    /* The host passes a pointer here; the value behind it is forwarded, and 0 stands for none. */
    info.video_frame = frame->video_frame != NULL ? *frame->video_frame : 0;
    image.format = type;
    image.width = frame->width;
    image.height = frame->height;
    for (int i = 0; i < 3; i++) {
        image.stride[i] = frame->u.pitch[i];
        image.phy_addr[i] = frame->phy_addr[i];
        image.vir_addr[i] = frame->vir_addr[i];
    }
    image.frame_id = frame->frame_id;
    int ret = hi3559_capture_feed_image((int)h->capture_key, &info, &image);
    /* A full engine is an ordinary state for a live stream, so it is logged as information and
       kept apart from real errors; the host can offer the frame again. */
    if (ret == -5) {
        API_LOG(3, "hi3559_capture_feed_image NO BUFF !!!\n");
        return -10;
    }
    if (ret != 0) {
        API_ERR("hi3559_capture_feed_image error !!!\n");
        return -1;
    }
    return 0;
}

/* Submits a frame without taking a result; dqvl1_wait_result fetches results separately. Once the
   handle is resolved the call counts in the timing statistics, even if the frame is then refused. */
int dqvl1_put_frame(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame)
{
    API_LOG(2, "FUNC BEGIN: dqvl1_put_frame !!!\n");
    uint64_t t0 = bl_get_relative_time_ms();
    DQVL1_HANDLE_INFO *h = NULL;
    int ret = check_frame(handle, frame, &h);
    if (ret == 0)
        ret = submit(h, frame);
    /* Only accepted frames count. dqvl1_reset reads this counter to decide whether there is
       anything to reset; the addition is atomic but orders no other memory. */
    if (ret == 0)
        __atomic_add_fetch(&h->frame_counter, 1, __ATOMIC_RELAXED);
    uint64_t cost = bl_get_relative_time_ms() - t0;
    if (h != NULL) {
        HI3559_TIME_STAT_ST *t = timing_of(h);
        if (t != NULL) {
            t->put_cost = cost;
            t->put_count++;
        }
    }
    API_LOG(2, "FUNC END: dqvl1_put_frame time_cost=%llu !!!\n", (unsigned long long)cost);
    return ret;
}

/* Converts the float box to integers by dropping the fraction, so an edge at 10.9 becomes 10. */
static DQVL1_RECT_ST rect_of(const HI3559_DET_RESULT_ST *d)
{
    DQVL1_RECT_ST r = {(int32_t)d->face_rect.left, (int32_t)d->face_rect.top, (int32_t)d->face_rect.right,
                       (int32_t)d->face_rect.bottom};
    return r;
}

/* The fields every record of a list shares: ids, box, pose in degrees,
 * attributes, liveness value and second-form head of record k. */
#define FILL_COMMON(f, it, values, heads, k)                                                                    \
    do {                                                                                                        \
        (f)->frame_id = (it)->frame_id;                                                                         \
        (f)->track_id = (it)->track_id;                                                                         \
        (f)->rect = rect_of(&(it)->det_result);                                                                 \
        (f)->roll = hi3559_radian_to_degree((it)->attr_result.roll);                                            \
        (f)->pitch = hi3559_radian_to_degree((it)->attr_result.pitch);                                          \
        (f)->yaw = hi3559_radian_to_degree((it)->attr_result.yaw);                                              \
        (f)->blurriness = (it)->attr_result.blurriness;                                                         \
        dqvl1_fill_faceattr_result((it)->faceattr_result.values, &(f)->attr);                                   \
        (f)->head = &(heads)[k];                                                                                \
        dqvl1_fill_faceattr_v2((it)->faceattr_result.values, (f)->head);                                        \
        (values)[k] = (it)->liveness;                                                                           \
        (f)->value = &(values)[k];                                                                              \
    } while (0)

/* One allocation: n records of size rec, n floats, n second-form heads. */
static void *alloc_list(int n, size_t rec, float **values, DQVL1_ATTR_V2_ST **heads)
{
    /* The 16 spare bytes cover the rounding below, which moves the heads by at most 7. Values and
       heads lie inside this block and go with it, so they must not be freed on their own. */
    size_t bytes = (size_t)n * (rec + sizeof(float) + sizeof(DQVL1_ATTR_V2_ST)) + 16;
    uint8_t *p = (uint8_t *)bl_calloc(1, (uint32_t)bytes);
    if (p == NULL)
        return NULL;
    *values = (float *)(p + (size_t)n * rec);
    /* Rounds the start of the heads up to a multiple of 8. Three records of 104 bytes end at 312
       and the floats at 324, so the heads start at 328. */
    size_t heads_at = ((size_t)n * (rec + sizeof(float)) + 7) & ~(size_t)7;
    *heads = (DQVL1_ATTR_V2_ST *)(p + heads_at);
    return p;
}

/* Releases what the records hold before the list itself, because the attributes and heads lie
   inside the list's block. The counts bound the loops, so they must match the filled records. The
   closing memset leaves no pointer to freed memory behind. */
static void free_result_lists(DQVL1_CAPTURE_RESULT_ST *r)
{
    for (int i = 0; r->image_list != NULL && i < r->image_count; i++) {
        dqvl1_free_face_attr(&r->image_list[i].attr);
        dqvl1_free_faceattr_v2(r->image_list[i].head);
        bl_free(r->image_list[i].pixels);
    }
    bl_free(r->image_list);
    for (int i = 0; r->face_list != NULL && i < r->face_count; i++) {
        dqvl1_free_face_attr(&r->face_list[i].attr);
        dqvl1_free_faceattr_v2(r->face_list[i].head);
    }
    bl_free(r->face_list);
    bl_free(r->cached_list);
    bl_free(r->message);
    for (int i = 0; r->feature_list != NULL && i < r->feature_count; i++) {
        bl_free(r->feature_list[i].feature);
        dqvl1_free_face_attr(&r->feature_list[i].attr);
        dqvl1_free_faceattr_v2(r->feature_list[i].head);
    }
    bl_free(r->feature_list);
    memset(r, 0, sizeof(*r));
}

/* Builds the host's lists from a post-filter record; on failure everything
 * built is freed (including crops handed over) and -1 is returned. */
static int build_lists(HI3559_CAPTURE_RESULT_S *pf, DQVL1_CAPTURE_RESULT_ST *r, int image_type)
{
    /* The failure path frees whatever the record points at, so the pointers have to be null before
       the first allocation. */
    memset(r, 0, sizeof(*r));
    /* Each of the four lists is cut at 128 entries; an empty one keeps a null pointer and a count
       of 0. */
    int n = pf->track_list.count < 128 ? pf->track_list.count : 128;
    if (n > 0) {
        float *values;
        DQVL1_ATTR_V2_ST *heads;
        r->face_list = (DQVL1_FACE_ST *)alloc_list(n, sizeof(DQVL1_FACE_ST), &values, &heads);
        if (r->face_list == NULL)
            goto fail;
        r->face_count = n;
        for (int i = 0; i < n; i++) {
            const HI3559_FACE_ITEM_ST *it = &pf->track_list.items[i];
            DQVL1_FACE_ST *f = &r->face_list[i];
            FILL_COMMON(f, it, values, heads, i);
            /* Only the state 1 is reported as good; any other value becomes 0. */
            f->quality = it->quality_state == 1;
            API_LOG(3, "########### face: trackid=%llu, frame_id=%llu ############## !!!\n",
                    (unsigned long long)f->track_id, (unsigned long long)f->frame_id);
        }
    }
    n = pf->face_list.count < 128 ? pf->face_list.count : 128;
    if (n > 0) {
        float *values;
        DQVL1_ATTR_V2_ST *heads;
        r->feature_list = (DQVL1_FEATURE_ST *)alloc_list(n, sizeof(DQVL1_FEATURE_ST), &values, &heads);
        if (r->feature_list == NULL)
            goto fail;
        r->feature_count = n;
        for (int i = 0; i < n; i++) {
            const HI3559_FACE_ITEM_ST *it = &pf->face_list.items[i];
            DQVL1_FEATURE_ST *f = &r->feature_list[i];
            FILL_COMMON(f, it, values, heads, i);
            f->item_word = 1;
            /* Features are copied, unlike the crops further down, which change owner. If the copy
               cannot be allocated, the record is still delivered with a null feature and length 0
               instead of failing the whole result. */
            if (it->feature_size >= 1 && it->feature != NULL) {
                f->feature = (uint8_t *)bl_malloc((uint32_t)it->feature_size);
                if (f->feature == NULL) {
                    API_ERR("bl_malloc error:%s !!!\n", strerror(errno));
                } else {
                    memcpy(f->feature, it->feature, (size_t)it->feature_size);
                    f->feature_length = it->feature_size;
                }
            }
            API_LOG(3, "########### feature: trackid=%llu, frame_id=%llu, feature[%d,%p] ############## !!!\n",
                    (unsigned long long)f->track_id, (unsigned long long)f->frame_id, f->feature_length,
                    (void *)f->feature);
        }
    }
    n = pf->image_list.count < 128 ? pf->image_list.count : 128;
    if (n > 0) {
        float *values;
        DQVL1_ATTR_V2_ST *heads;
        r->image_list = (DQVL1_FACE_IMAGE_ST *)alloc_list(n, sizeof(DQVL1_FACE_IMAGE_ST), &values, &heads);
        if (r->image_list == NULL)
            goto fail;
        /* k counts the records written and i the source entries. When entry 1 of three has no
           buffer, entry 2 lands in record 1 and the host sees two records without a gap. */
        int k = 0;
        for (int i = 0; i < n; i++) {
            HI3559_FACE_IMAGE_ST *it = &pf->image_list.items[i];
            if (it->image.buffer == NULL) {
                API_ERR("bl_malloc image error:%s !!!\n", strerror(errno));
                continue;
            }
            DQVL1_FACE_IMAGE_ST *f = &r->image_list[k];
            f->pixels = it->image.buffer;
            it->image.buffer = NULL; /* the result owns the crop now */
            f->width = it->image.width;
            f->height = it->image.height;
            f->crop_word = it->image.carried;
            /* dqvl1_feed_frame passes the type of its frame, which then labels the crops;
               dqvl1_wait_result has no frame at hand and passes -1, so the type is translated from
               the crop's own format. */
            f->image_type = image_type >= 0 ? image_type : dqvl1_translate_imgtype_iva2interface(it->image.format);
            FILL_COMMON(f, it, values, heads, k);
            f->quality = it->quality_state == 1;
            f->item_word = 1;
            API_LOG(3, "########### image: trackid=%llu, frame_id=%llu ############## !!!\n",
                    (unsigned long long)f->track_id, (unsigned long long)f->frame_id);
            k++;
            /* Raised only once the record is complete, so the count covers just the filled records
               at the front of the list. */
            r->image_count = k;
        }
    }
    n = pf->image_status.count < 128 ? pf->image_status.count : 128;
    if (n > 0) {
        /* These entries hold no further allocations, so a plain array is enough and
           free_result_lists needs no loop for them. */
        r->cached_list = (DQVL1_CACHED_FRAME_ST *)bl_calloc((uint32_t)n, sizeof(DQVL1_CACHED_FRAME_ST));
        if (r->cached_list == NULL)
            goto fail;
        r->cached_count = n;
        for (int i = 0; i < n; i++) {
            r->cached_list[i].track_word = pf->image_status.values[i];
            r->cached_list[i].frame_id = pf->image_status.frame_ids[i];
            if (image_type < 0)
                API_LOG(3, "########### cached: trackid=%llu, frame_id=%llu ############## !!!\n",
                        (unsigned long long)r->cached_list[i].track_word,
                        (unsigned long long)r->cached_list[i].frame_id);
        }
    }
    r->frame_id = pf->id;
    r->state = pf->state;
    return 0;
fail:
    API_ERR("bl_malloc error:%s !!!\n", strerror(errno));
    free_result_lists(r);
    /* Frees the crops that were not handed over yet. Those already taken went with
       free_result_lists through pixels, and their source pointers were set to NULL, so none is
       freed twice. */
    for (int i = 0; i < pf->image_list.count && i < 128; i++) {
        bl_free(pf->image_list.items[i].image.buffer);
        pf->image_list.items[i].image.buffer = NULL;
    }
    return -1;
}

/* Post filter, lists and the result block; *out on success. */
static int deliver(DQVL1_HANDLE_INFO *h, const HI3559_CAPTURE_INFO_ST *info, DQVL1_CAPTURE_RESULT_ST **out,
                   int image_type)
{
    HI3559_CAPTURE_RESULT_S *pf = (HI3559_CAPTURE_RESULT_S *)bl_malloc(sizeof(HI3559_CAPTURE_RESULT_S));
    if (pf == NULL) {
        API_ERR("bl_malloc error:%s !!!\n", strerror(errno));
        return -1;
    }
    /* Comes from the configuration saved in the handle, so a change through dqvl1_set_config takes
       effect with the next result. */
    const int no_crop = h->config.record.capture.no_crop != 0;
    int ret = hi3559_capture_result_post_filter((int)h->capture_key, info, pf, no_crop);
    /* Both codes mean that there is nothing to deliver yet. The host gets -11 and may ask again;
       it is not logged as an error. */
    if (ret == -4 || ret == -5) {
        API_LOG(3, "hi3559_capture_sync_result TRG_AGAIN:ret=%d !!!\n", ret);
        bl_free(pf);
        return -11;
    }
    if (ret != 0) {
        API_ERR("hi3559_capture_result_post_filter  error !!!\n");
        bl_free(pf);
        return -1;
    }
    DQVL1_CAPTURE_RESULT_ST lists;
    /* On failure build_lists has already released the lists and the crops, so only the record
       itself is left to free. */
    if (build_lists(pf, &lists, image_type) != 0) {
        bl_free(pf);
        return -1;
    }
    bl_free(pf);
    uint8_t *block = NULL;
    if (dqvl1_malloc_point((void **)&block, (int32_t)sizeof(DQVL1_CAPTURE_RESULT_ST)) != 0) {
        API_ERR("dqvl1_malloc_point error !!!\n");
        /* The crops belong to the lists by now, so they have to be released here as well. */
        free_result_lists(&lists);
        return -1;
    }
    const int32_t kind = 0;
    /* The block starts with the kind in bytes 0 to 3 and the marker in bytes 4 to 7; the record
       follows at 8. Only the kind is written here, and dqvl1_delete later reads both to choose how
       to free the block. */
    memcpy(block, &kind, 4);
    memcpy(block + 8, &lists, sizeof(lists));
    *out = (DQVL1_CAPTURE_RESULT_ST *)(block + 8);
    __atomic_add_fetch(&h->frame_counter, 1, __ATOMIC_RELAXED);
    return 0;
}

/* Takes the next finished result from the engine. Returns 0 with *out set, -11 when none is ready,
   -4 for a bad argument and -1 for other failures. */
int dqvl1_wait_result(DQVL1_HANDLE_INFO *handle, DQVL1_CAPTURE_RESULT_ST **out)
{
    API_LOG(2, "FUNC BEGIN: dqvl1_wait_result !!!\n");
    uint64_t t0 = bl_get_relative_time_ms();
    DQVL1_HANDLE_INFO *h = NULL;
    int ret;
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        ret = -1;
    } else if (out == NULL) {
        API_ERR("input param is NULL !!!\n");
        ret = -4;
    } else if ((*out = NULL, h = dqvl1_check_type_handle(handle, DQVL1_HANDLE_VIDEO)) == NULL) {
        /* The comma expression in the test cleared *out before the handle was looked up, so the
           host finds NULL after this and each later failure. */
        API_ERR("handle is error !!!\n");
        ret = -4;
    } else if (!h->initialised) {
        API_ERR("input handle error: Not Init !!!\n");
        ret = -1;
    } else {
        HI3559_CAPTURE_INFO_ST *info = NULL;
        ret = hi3559_capture_async_result((int)h->capture_key, &info);
        if (ret == -4 || ret == -5) {
            API_LOG(3, "hi3559_capture_sync_result TRG_AGAIN:ret=%d !!!\n", ret);
            ret = -11;
        } else if (ret != 0) {
            API_ERR("hi3559_capture_sync_result  error !!!\n");
            ret = -1;
        } else {
            ret = deliver(h, info, out, -1);
            /* Goes back to the engine whether or not deliver succeeded, and only afterwards, since
               the post filter reads info. */
            hi3559_capture_async_result_free((int)h->capture_key, info);
        }
    }
    uint64_t cost = bl_get_relative_time_ms() - t0;
    if (h != NULL) {
        HI3559_TIME_STAT_ST *t = timing_of(h);
        if (t != NULL) {
            t->wait_cost = cost;
            t->wait_count++;
        }
    }
    API_LOG(2, "FUNC END: dqvl1_wait_result time_cost=%llu !!!\n", (unsigned long long)cost);
    return ret;
}

/* The blocking form: submits one frame and asks for the result of that same frame id within the
   call. The codes of check_frame and submit pass through, so -10 means no buffer and -11 no result
   yet. */
int dqvl1_feed_frame(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame, DQVL1_CAPTURE_RESULT_ST **out)
{
    API_LOG(2, "FUNC BEGIN: dqvl1_feed_frame !!!\n");
    uint64_t t0 = bl_get_relative_time_ms();
    DQVL1_HANDLE_INFO *h = NULL;
    int ret;
    if (out == NULL) {
        /* Keeps the precedence of the other calls: with the SDK not started the host gets -1, even
           though out is null as well. */
        ret = started() ? -4 : -1;
        if (ret == -4)
            API_ERR("input param is NULL !!!\n");
        else
            API_ERR("sdk not init !!!\n");
    } else {
        *out = NULL;
        ret = check_frame(handle, frame, &h);
        if (ret == 0)
            ret = submit(h, frame);
        if (ret == 0) {
            /* Unlike the info in dqvl1_wait_result, this one is allocated here and freed here on
               each path. The frame is already with the engine at this point, so a -1 from here on
               does not mean that it was refused. */
            HI3559_CAPTURE_INFO_ST *sync = (HI3559_CAPTURE_INFO_ST *)bl_malloc(sizeof(HI3559_CAPTURE_INFO_ST));
            if (sync == NULL) {
                ret = -1;
            } else {
                ret = hi3559_capture_sync_result((int)h->capture_key, sync, frame->frame_id);
                if (ret == -4 || ret == -5) {
                    API_LOG(3, "hi3559_capture_sync_result TRG_AGAIN:ret=%d !!!\n", ret);
                    ret = -11;
                } else if (ret != 0) {
                    API_ERR("hi3559_capture_sync_result  error !!!\n");
                    ret = -1;
                } else {
                    ret = deliver(h, sync, out, frame->image_type);
                }
                bl_free(sync);
            }
        }
    }
    uint64_t cost = bl_get_relative_time_ms() - t0;
    if (h != NULL) {
        HI3559_TIME_STAT_ST *t = timing_of(h);
        if (t != NULL) {
            t->feed_cost = cost;
            t->feed_count++;
        }
    }
    API_LOG(2, "FUNC END:dqvl1_feed_frame time_cost=%llu !!!\n", (unsigned long long)cost);
    return ret;
}

/* Runs as a chain: check, translate, fill the thresholds, hand over to the engine, and save last.
   A step that fails ends the chain with -1, and the saved configuration stays as it was. */
int dqvl1_set_config(DQVL1_HANDLE_INFO *handle, const void *config)
{
    API_LOG(3, "BEGIN: dqvl1_set_config  !!!\n");
    int ret = -1;
    DQVL1_HANDLE_INFO *h = NULL;
    if (!started()) {
        API_ERR("sdk not init !!!\n");
    } else if ((h = dqvl1_multicheck_handletype(handle, 7)) == NULL) {
        API_ERR("handle is error !!!\n");
    } else if (!h->initialised) {
        API_ERR("input handle error: Not Init !!!\n");
    } else {
        /* The type of the handle alone decides how config is read. The pointer carries no type, so
           the host must pass the capture structure for a video handle and the detect structure for
           the others. */
        const int video = h->type == DQVL1_HANDLE_VIDEO;
        HI3559_CAPTURE_CFG_ST cfg;
        HI3559_THRESHOLD_CFG_ST th;
        if (dqvl1_check_handleconfigU(video ? 1 : 2, config) != 0) {
            API_ERR("dqvl1_check_handleconfigU error !!!\n");
        } else if ((video ? dqvl1_fill_capture_cfg(&cfg, &cfg, (const DQVL1_CAPTURE_CFG_ST *)config)
                          : dqvl1_fill_detect_cfg(&cfg, &cfg, (const DQVL1_DETECT_CFG_ST *)config)) != 0) {
            API_ERR("dqvl1_fill_capture_cfg error !!!\n");
        } else if (dqvl1_fill_threshold_cfg(&th) != 0) {
            API_ERR("dqvl1_fill_threshold_cfg error !!!\n");
        } else if (hi3559_capture_set_config((int)h->capture_key, &cfg, &cfg, &th, (int)h->mode) != 0) {
            API_ERR("hi3559_capture_set_config error !!!\n");
        } else {
            if (video)
                h->capture_word = (uint32_t)((const DQVL1_CAPTURE_CFG_ST *)config)->no_crop;
            /* Saved only after the engine has accepted it, because dqvl1_get_config and the crop
               choice in deliver read this copy. */
            dqvl1_save_handle_config(video ? DQVL1_HANDLE_VIDEO : DQVL1_HANDLE_DETECT, config, &h->config);
            ret = 0;
        }
    }
    API_LOG(3, "END: dqvl1_set_config  ret=%d !!!\n", ret);
    return ret;
}

/* Returns the saved configuration by value. There is no error code: on failure the host gets a
   zeroed union, and only the log tells why. */
DQVL1_CONFIG_UN dqvl1_get_config(DQVL1_HANDLE_INFO *handle)
{
    API_LOG(3, "BEGIN: dqvl1_get_config !!!\n");
    DQVL1_CONFIG_UN r;
    memset(&r, 0, sizeof(r));
    DQVL1_HANDLE_INFO *h = NULL;
    if (!started()) {
        API_ERR("sdk not init !!!\n");
    } else if ((h = dqvl1_multicheck_handletype(handle, 7)) == NULL) {
        API_ERR("handle is error !!!\n");
    } else if (!h->initialised) {
        API_ERR("input handle error: Not Init !!!\n");
    } else {
        dqvl1_load_handle_config(h->type == DQVL1_HANDLE_VIDEO ? DQVL1_HANDLE_VIDEO : DQVL1_HANDLE_DETECT, &h->config,
                                 &r);
    }
    API_LOG(3, "END: dqvl1_get_config !!!\n");
    return r;
}

/* Only video handles can be reset; other types get -4. */
int dqvl1_reset(DQVL1_HANDLE_INFO *handle)
{
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        return -1;
    }
    DQVL1_HANDLE_INFO *h = dqvl1_check_type_handle(handle, DQVL1_HANDLE_VIDEO);
    if (h == NULL) {
        API_ERR("handle is error or no support reset !!!\n");
        return -4;
    }
    if (!h->initialised) {
        API_ERR("input handle error: Not Init !!!\n");
        return -1;
    }
    /* Nothing was submitted or delivered since the last reset, so the engine is left alone and the
       call succeeds. */
    if (h->frame_counter == 0)
        return 0;
    if (hi3559_capture_reset((int)h->capture_key, (int)h->mode) != 0) {
        API_ERR("hi3559_capture_reset error !!!\n");
        return -1;
    }
    /* Cleared only after the engine has reset. Otherwise a retry after a failure would find 0 and
       return without doing anything. */
    h->frame_counter = 0;
    return 0;
}

int dqvl1_delete(void *result)
{
    if (result == NULL) {
        API_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* Steps back from the host's pointer to the start of the block. These 8 bytes are read before
       anything can be verified, so the pointer must be one that the API handed out and that has
       not been deleted yet. */
    uint8_t *block = (uint8_t *)result - 8;
    uint32_t marker;
    int32_t kind;
    memcpy(&marker, block + 4, 4);
    if (marker != DQVL1_POINT_MARKER) {
        API_ERR("input point is error !!!\n");
        return -1;
    }
    memcpy(&kind, block, 4);
    /* Kinds 0, 10 and 11 hold allocations of their own, which must go before the block that points
       at them. */
    switch (kind) {
    case 0: {
        DQVL1_CAPTURE_RESULT_ST *r = (DQVL1_CAPTURE_RESULT_ST *)result;
        API_LOG(3, "dqvl1_delete 111 frame_id=%llu, result=%p, face_list=%p image_list=%p, message=%p !!!\n",
                (unsigned long long)r->frame_id, result, (void *)r->face_list, (void *)r->image_list, r->message);
        free_result_lists(r);
        break;
    }
    case 10: dqvl1_detect_result_free((DQVL1_DETECT_RESULT_ST *)result); break;
    case 11: dqvl1_search_result_free((DQVL1_SEARCH_RESULT_ST *)result); break;
    /* These kinds need no release of their own; freeing the block below is enough. */
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 13: break;
    default:
        /* An unknown kind leaves the block allocated, since what it holds cannot be told. */
        API_ERR("point is error !!!\n");
        return -1;
    }
    /* A failure here is only logged and the call still returns 0; nested lists are gone by now, so
       the host must not use the result again. */
    if (dqvl1_free_point(block) != 0)
        API_ERR("dqvl1_free_point error !!!\n");
    return 0;
}
