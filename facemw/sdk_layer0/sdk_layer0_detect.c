/* The shared SDK detect context: the configuration and its SDK records, the
 * capability rows of the five face modes, making the pipeline with every
 * result record, image node and canvas up front, and teardown that drains
 * the pipeline of all work it still holds. */
#include "sdk_layer0_detect_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bl_memory.h"
#include "bl_time.h"
#include "facesdk_threadpool.h"
#include "sdk_common_share_mem.h"

#ifndef FACEMW_N_CH
/* A build may set its own count. Channel numbers run from 0 up to and including it, so the context
   keeps one result record more: 4 gives records 0 to 4. */
#define FACEMW_N_CH 4
#endif

/* Longest wait of teardown for work still in the pipeline. */
#define DRAIN_LIMIT_MS 30000

/* The row of face mode n sits at index n - 1, where row_of looks for it, so the order of rows
   matters. Values are given by position and must follow the field order of the struct. In modes 1
   to 4 the video sizes are all equal, so one exact size is accepted; mode 5 takes a range in both
   orientations and holds video frames to 16:9. */
static const SDK_LAYER0_CAPABILITY_ST g_capability[5] = {
    {1, 0, 0, 0, 0, 1280, 736, 1280, 736, 1280, 736, 1, 0, 1280, 736, 0, 0, 1280, 736, 1, 0, 0},
    {2, 0, 0, 0, 0, 1920, 1080, 1920, 1080, 1920, 1080, 1, 0, 1920, 1080, 1920, 1080, 1920, 1080, 1, 0, 0},
    {3, 0, 0, 0, 0, 1280, 736, 1280, 736, 1280, 736, 1, 0, 1280, 736, 0, 0, 1280, 736, 1, 0, 0},
    {4, 0, 0, 0, 0, 1024, 576, 1024, 576, 1024, 576, 1, 0, 1024, 576, 0, 0, 1024, 576, 1, 0, 0},
    {5, 1, 1, 16, 9, 1024, 576, 1024, 576, 1920, 1080, 2, 0, 1024, 576, 0, 0, 1024, 576, 2, 2, 0},
};

uint32_t sdk_layer0_channel_count(void)
{
    return FACEMW_N_CH;
}

/* The 64-bit parameter keeps a wide value from being narrowed before the range test: cut to 32
   bits, 4294967297 would become 1 and pass as a mode. Anything outside 1 to 5 gives NULL, which
   each caller turns into a parameter error. */
static const SDK_LAYER0_CAPABILITY_ST *row_of(int64_t face_head)
{
    return face_head >= 1 && face_head <= 5 ? &g_capability[face_head - 1] : NULL;
}

/* Fills out with rotate, then detection, minimum and maximum size, each as width and height. Mode
   1 gives 0, 1280, 736, 1280, 736, 1280, 736. It needs no context, and on an error out keeps what
   it held. */
int sdk_layer0_get_facehead_image_size(int32_t face_head, int32_t out[7])
{
    if (out == NULL) {
        DET_ERR("input param is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    const SDK_LAYER0_CAPABILITY_ST *c = row_of(face_head);
    if (c == NULL) {
        DET_ERR("face_head error: face_head=%d !!!\n", face_head);
        return SDK_LAYER0_ERR_PARAM;
    }
    int32_t v[7] = {c->rotate, c->width, c->height, c->min_width, c->min_height, c->max_width, c->max_height};
    memcpy(out, v, sizeof(v));
    return SDK_LAYER0_OK;
}

/* The limits sit where the video variant puts them: minimum size at 3 and 4, maximum at 5 and 6. A
   minimum of 0 sets no lower bound on a still picture. */
int sdk_layer0_get_facehead_staticimage_size(int32_t face_head, int32_t out[7])
{
    if (out == NULL) {
        DET_ERR("input param is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    const SDK_LAYER0_CAPABILITY_ST *c = row_of(face_head);
    if (c == NULL) {
        DET_ERR("face_head error: face_head=%d !!!\n", face_head);
        return SDK_LAYER0_ERR_PARAM;
    }
    out[0] = 0;
    out[3] = c->static_min_width;
    out[4] = c->static_min_height;
    out[5] = c->static_max_width;
    out[6] = c->static_max_height;
    return SDK_LAYER0_OK;
}

/* Reads the face mode from the context's own configuration, so ctx->cfg must be filled in first.
   The row is copied into ctx->cap, from which the nodes, the canvases and the size checks take
   their numbers, so this must succeed before any of them is used. */
int sdk_layer0_capability_init(SDK_LAYER0_DETECT_CTX_ST *ctx)
{
    if (ctx == NULL) {
        DET_ERR("input param is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    const SDK_LAYER0_CAPABILITY_ST *c = row_of(ctx->cfg.det_cfg.face_head);
    if (c == NULL) {
        DET_ERR("face_head error: face_head=%d !!!\n", (int)ctx->cfg.det_cfg.face_head);
        return SDK_LAYER0_ERR_PARAM;
    }
    ctx->cap = *c;
    return SDK_LAYER0_OK;
}

/* Any output may be NULL and is then skipped; cfg may not. Paths are handed on as pointers, not
   copied, so the records are good only as long as the strings behind cfg. */
void sdk_layer0_make_sdk_records(const SDK_LAYER0_DETECT_CFG_ST *cfg, DetectorConfig *det, FeatureConfig *feat,
                                 FaceAttributeConfig *attr, IouTrackerParams *iou, GlobConfig *glob)
{
    if (det != NULL) {
        memset(det, 0, sizeof(*det));
        det->detect_threshold = cfg->det_cfg.det_threshold;
        det->postfilter_threshold = cfg->det_cfg.postfilter_threshold;
        det->dev_type = cfg->det_cfg.dev_type;
        det->use_face_head = (uint64_t)cfg->det_cfg.face_head;
        det->use_fine_landmark = (uint8_t)(cfg->det_cfg.do_fine & 0xFF);
        det->det_path = cfg->det_cfg.det_path;
        det->postfilter_path = cfg->det_cfg.postfilter_path;
        det->fine_path = cfg->det_cfg.fine_path;
        det->poseblur_path = cfg->det_cfg.poseblur_path;
    }
    if (feat != NULL) {
        memset(feat, 0, sizeof(*feat));
        feat->feature_size = cfg->feat_cfg.feature_size;
        feat->dev_type = cfg->feat_cfg.dev_type;
        feat->stn_path = NULL;
        feat->model_path = cfg->feat_cfg.model_path;
        feat->model_type = cfg->feat_cfg.model_type;
    }
    if (attr != NULL) {
        memset(attr, 0, sizeof(*attr));
        attr->dev_type = cfg->face_attr_cfg.dev_type;
        attr->model_path = cfg->face_attr_cfg.model_path;
    }
    if (iou != NULL) {
        /* Unlike the other records this one is not cleared first, so a field added to
           IouTrackerParams has no defined value until it is set here too. */
        iou->score_threshold = cfg->iou_cfg.score_th;
        iou->cost_threshold = cfg->iou_cfg.cost_th;
        iou->t_min_head = cfg->iou_cfg.t_min_head;
        iou->t_min_face = cfg->iou_cfg.t_min_face;
        iou->m_tolerance = cfg->iou_cfg.m_tolerance;
        iou->max_history_len = cfg->iou_cfg.max_history_len;
        iou->smooth_factor = cfg->iou_cfg.sm_factor;
    }
    if (glob != NULL) {
        memset(glob, 0, sizeof(*glob));
        glob->min_face = cfg->opt_cfg.min_face;
        glob->yaw_th = cfg->opt_cfg.yaw_th;
        glob->pitch_th = cfg->opt_cfg.pitch_th;
        glob->blur_th = cfg->opt_cfg.blur_th;
        /* A negative setting keeps its sign on the way to 64 bits: -1 arrives as 64 one bits,
           which reads as -1 again if taken as signed. */
        glob->channel_num = (uint64_t)(int64_t)cfg->opt_cfg.channel_num;
        glob->top_k = (uint64_t)(int64_t)cfg->opt_cfg.top_k;
        glob->frame_interval = (uint64_t)(int64_t)cfg->opt_cfg.frame_interval;
        glob->face_sum = (uint64_t)(int64_t)cfg->opt_cfg.face_sum;
        glob->fast = cfg->opt_cfg.fast != 0;
        glob->do_feature = cfg->opt_cfg.do_feature;
        glob->do_search = cfg->opt_cfg.do_search;
        glob->do_attr = cfg->opt_cfg.do_attr;
        glob->do_liveness = cfg->opt_cfg.do_liveness;
        glob->reserved_flag = cfg->opt_cfg.dsp_enable;
        glob->ds_mode = (uint64_t)(int64_t)cfg->opt_cfg.ds_mode;
        glob->bind_cpu_num = (uint64_t)(int64_t)cfg->opt_cfg.bind_cpu_num;
        glob->manual_mode = cfg->opt_cfg.manual != 0;
    }
}

/* Prints nothing unless the module's debug level is 3 or higher. A missing path is replaced by the
   text (null), because handing NULL to %s is undefined. */
void sdk_layer0_cfg_dump(const SDK_LAYER0_DETECT_CFG_ST *cfg, const char *caller)
{
    if (cfg == NULL || bl_dbg_level_get(BL_MOD_SDK_LAYER0) <= 2)
        return;
#define D(fmt, ...) DET_ERR("####### " fmt " #######\n", ##__VA_ARGS__)
    DET_ERR("###### FUNC:%s ######\n", caller ? caller : "");
    D("cfg-feat_size_mode is %d", cfg->feat_size_mode);
    D("cfg->det_cfg.det_threshold is %f", cfg->det_cfg.det_threshold);
    D("cfg->det_cfg.postfilter_threshold is %f", cfg->det_cfg.postfilter_threshold);
    D("cfg->det_cfg.gender_threshold is %f", cfg->det_cfg.gender_threshold);
    D("cfg->det_cfg.dev_type is %d", (int)cfg->det_cfg.dev_type);
    D("cfg->det_cfg.face_head is %ld", (long)cfg->det_cfg.face_head);
    D("cfg->det_cfg.do_fine is %d", cfg->det_cfg.do_fine);
    D("cfg->det_cfg.fine_path is %s", cfg->det_cfg.fine_path ? cfg->det_cfg.fine_path : "(null)");
    D("cfg->det_cfg.det_path is %s", cfg->det_cfg.det_path ? cfg->det_cfg.det_path : "(null)");
    D("cfg->det_cfg.postfilter_path is %s", cfg->det_cfg.postfilter_path ? cfg->det_cfg.postfilter_path : "(null)");
    D("cfg->det_cfg.poseblur_path is %s", cfg->det_cfg.poseblur_path ? cfg->det_cfg.poseblur_path : "(null)");
    D("cfg->feat_cfg.feature_size is %ld", (long)cfg->feat_cfg.feature_size);
    D("cfg->feat_cfg.dev_type is %d", (int)cfg->feat_cfg.dev_type);
    D("cfg->feat_cfg.model_path is %s", cfg->feat_cfg.model_path ? cfg->feat_cfg.model_path : "(null)");
    D("cfg->feat_cfg.stn_path is %s", cfg->feat_cfg.stn_path ? cfg->feat_cfg.stn_path : "(null)");
    D("cfg->feat_cfg.model_type is %d", cfg->feat_cfg.model_type);
    D("cfg->iou_cfg.score_th is %f", cfg->iou_cfg.score_th);
    D("cfg->iou_cfg.cost_th is %f", cfg->iou_cfg.cost_th);
    D("cfg->iou_cfg.t_min_head is %d", cfg->iou_cfg.t_min_head);
    D("cfg->iou_cfg.t_min_face is %d", cfg->iou_cfg.t_min_face);
    D("cfg->iou_cfg.m_tolerance is %d", cfg->iou_cfg.m_tolerance);
    D("cfg->iou_cfg.max_history_len is %d", cfg->iou_cfg.max_history_len);
    D("cfg->iou_cfg.sm_factor is %f", cfg->iou_cfg.sm_factor);
    D("cfg->face_attr_cfg.dev_type is %d", (int)cfg->face_attr_cfg.dev_type);
    D("cfg->face_attr_cfg.model_path is %s", cfg->face_attr_cfg.model_path ? cfg->face_attr_cfg.model_path : "(null)");
    D("cfg->opt_cfg.min_face is %f", cfg->opt_cfg.min_face);
    D("cfg->opt_cfg.yaw_th is %f", cfg->opt_cfg.yaw_th);
    D("cfg->opt_cfg.pitch_th is %f", cfg->opt_cfg.pitch_th);
    D("cfg->opt_cfg.blur_th is %f", cfg->opt_cfg.blur_th);
    D("cfg->opt_cfg.channel_num is %d", cfg->opt_cfg.channel_num);
    D("cfg->opt_cfg.do_ioutrack is %d", cfg->opt_cfg.do_ioutrack);
    D("cfg->opt_cfg.do_poseblur is %d", cfg->opt_cfg.do_poseblur);
    D("cfg->opt_cfg.do_feature is %d", cfg->opt_cfg.do_feature);
    D("cfg->opt_cfg.do_search is %d", cfg->opt_cfg.do_search);
    D("cfg->opt_cfg.dsp_enable is %d", cfg->opt_cfg.dsp_enable);
    D("cfg->opt_cfg.do_liveness is %d", cfg->opt_cfg.do_liveness);
    D("cfg->opt_cfg.top_k is %d", cfg->opt_cfg.top_k);
    D("cfg->opt_cfg.frame_interval is %d", cfg->opt_cfg.frame_interval);
    D("cfg->opt_cfg.face_sum is %d", cfg->opt_cfg.face_sum);
    D("cfg->opt_cfg.fast is %d", cfg->opt_cfg.fast);
    D("cfg->opt_cfg.bind_cpu_num is %d", cfg->opt_cfg.bind_cpu_num);
    D("cfg->opt_cfg.ds_mode is %d", cfg->opt_cfg.ds_mode);
#undef D
}

/* The entries of feat_result.items point into the context's shared feat_buff, so only the pointer
   array is freed here, not the features. attr_result gets no allocation in alloc_record and needs
   none freed. */
static void free_record(SDK_LAYER0_RESULT_ST *r)
{
    bl_free(r->track_result.items);
    bl_free(r->feat_result.items);
    bl_free(r->feat_result.image_id);
    bl_free(r->poseblur_result.items);
    bl_free(r->liveness_result.items);
    /* Cleared because a record can come here twice: alloc_record frees it after a failure of its
       own, and release_context then visits it again and must not find the old addresses. */
    memset(&r->track_result, 0, sizeof(r->track_result));
    memset(&r->feat_result, 0, sizeof(r->feat_result));
    memset(&r->poseblur_result, 0, sizeof(r->poseblur_result));
    memset(&r->liveness_result, 0, sizeof(r->liveness_result));
}

/* Arrays of result record r; its features use slots slot * 128 + j. */
static int alloc_record(SDK_LAYER0_DETECT_CTX_ST *ctx, SDK_LAYER0_RESULT_ST *r, uint32_t slot)
{
    const uint32_t n = SDK_LAYER0_RESULT_MAX;
    r->feat_result.items = (uint8_t **)bl_calloc(n, sizeof(uint8_t *));
    r->feat_result.image_id = (uint64_t *)bl_calloc(n, sizeof(uint64_t));
    r->poseblur_result.items = (SDK_LAYER0_POSEBLUR_ST *)bl_calloc(n, sizeof(SDK_LAYER0_POSEBLUR_ST));
    r->track_result.items = (SDK_LAYER0_TRACK_ITEM_ST *)bl_calloc(n, sizeof(SDK_LAYER0_TRACK_ITEM_ST));
    r->liveness_result.items = (float *)bl_calloc(n, sizeof(float));
    if (r->feat_result.items == NULL || r->feat_result.image_id == NULL || r->poseblur_result.items == NULL ||
        r->track_result.items == NULL || r->liveness_result.items == NULL) {
        free_record(r);
        return -1;
    }
    /* Record 2, feature 3 at 2048 bytes each starts (2 * 128 + 3) * 2048 = 530432 bytes into
       feat_buff. The buffer must exist and feature_byte_size must be final before the first record
       is made. */
    for (uint32_t j = 0; j < n; j++)
        r->feat_result.items[j] = ctx->feat_buff + ((size_t)slot * n + j) * (size_t)ctx->feature_byte_size;
    r->feat_result.feature_byte_size = (uint64_t)ctx->feature_byte_size;
    return 0;
}

/* Takes down a context at any stage of building, so sdk_layer0_detect_init can call it on every
   failure once the context is allocated. A null pointer marks a part not made yet. The mutexes are
   left to deinit, since init makes them only after the last step that can fail. */
static void release_context(SDK_LAYER0_DETECT_CTX_ST *ctx)
{
    /* The pool goes first because it was handed addresses inside the image nodes, which are freed
       further down. */
    if (ctx->pool != NULL)
        free_threadpool(ctx->pool);
    if (ctx->results != NULL) {
        for (uint32_t c = 0; c <= ctx->channel_count; c++)
            free_record(&ctx->results[c]);
        bl_free(ctx->results);
    }
    free_record(&ctx->still_result);
    if (ctx->node_mgr.nodes != NULL)
        sdk_layer0_free_image_node_mgr(&ctx->node_mgr);
    if (ctx->paste_mgr.nodes != NULL)
        sdk_layer0_free_paste_image_mgr(&ctx->paste_mgr);
    bl_free(ctx->feat_buff);
    bl_free(ctx);
}

/* The order of building matters: pool and capability row, then the feature buffer, then the
   records that point into it, with nodes and canvases sized from the row. *out is written only on
   success; after a failure the caller's pointer is as it was. */
int sdk_layer0_detect_init(SDK_LAYER0_DETECT_CTX_ST **out, const SDK_LAYER0_DETECT_CFG_ST *cfg)
{
    if (out == NULL || cfg == NULL) {
        DET_ERR("input param is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    if (cfg->feat_cfg.feature_size != SDK_LAYER0_FEATURE_SIZE) {
        DET_ERR("input feature size(%lu)!=512\n", (unsigned long)cfg->feat_cfg.feature_size);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Refused here because the snprintf below would otherwise cut the path short and leave the
       name of a different file. The stn path is held to the same limit. */
    if (cfg->feat_cfg.model_path != NULL && strlen(cfg->feat_cfg.model_path) > SDK_LAYER0_PATH_MAX) {
        DET_ERR("input feature model path(%s) is too long\n", cfg->feat_cfg.model_path);
        return SDK_LAYER0_ERR_PARAM;
    }
    if (cfg->feat_cfg.stn_path != NULL && strlen(cfg->feat_cfg.stn_path) > SDK_LAYER0_PATH_MAX) {
        DET_ERR("input feature stn path(%s) is too long\n", cfg->feat_cfg.stn_path);
        return SDK_LAYER0_ERR_PARAM;
    }
    sdk_layer0_cfg_dump(cfg, __func__);
    SDK_LAYER0_DETECT_CTX_ST *ctx = (SDK_LAYER0_DETECT_CTX_ST *)bl_malloc(sizeof(*ctx));
    if (ctx == NULL) {
        DET_ERR("sdk_layer0_detector_init malloc error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    ctx->channel_count = FACEMW_N_CH;
    /* A shallow copy: its paths still point at the caller's strings. Only the two feature paths
       are turned to the context's own buffers below; the detector and attribute paths stay the
       caller's. */
    ctx->cfg = *cfg;
    /* The context keeps its own copies of the feature model paths. */
    if (cfg->feat_cfg.model_path != NULL) {
        snprintf(ctx->model_path, sizeof(ctx->model_path), "%s", cfg->feat_cfg.model_path);
        ctx->model_path_present = 1;
    }
    if (cfg->feat_cfg.stn_path != NULL) {
        snprintf(ctx->stn_path, sizeof(ctx->stn_path), "%s", cfg->feat_cfg.stn_path);
        ctx->stn_path_present = 1;
    }
    ctx->cfg.feat_cfg.model_path = ctx->model_path_present ? ctx->model_path : NULL;
    ctx->cfg.feat_cfg.stn_path = ctx->stn_path_present ? ctx->stn_path : NULL;
    ctx->feature_size = cfg->feat_cfg.feature_size;
    /* Bytes per stored feature. For 512 values mode 0 takes 2048, as floats, mode 1 takes 516, and
       any other mode takes 512, one byte per value. */
    switch (cfg->feat_size_mode) {
    case 0: ctx->feature_byte_size = (int32_t)ctx->feature_size * 4; break;
    case 1: ctx->feature_byte_size = (int32_t)ctx->feature_size + 4; break;
    default: ctx->feature_byte_size = (int32_t)ctx->feature_size; break;
    }

    DetectorConfig det;
    FeatureConfig feat;
    FaceAttributeConfig attr;
    IouTrackerParams iou;
    GlobConfig glob;
    /* Built from ctx->cfg and not from cfg, so that the feature model path given to the SDK is the
       context's copy and does not depend on the caller's string. */
    sdk_layer0_make_sdk_records(&ctx->cfg, &det, &feat, &attr, &iou, &glob);
    LivenessConfig liveness = {NULL, 1};
    ctx->pool = make_threadpool(&det, &feat, &attr, &iou, &glob, liveness);
    if (ctx->pool == NULL) {
        DET_ERR("make_detector error\n");
        release_context(ctx);
        return SDK_LAYER0_ERR_BUILD;
    }
    if (sdk_layer0_capability_init(ctx) != SDK_LAYER0_OK) {
        DET_ERR("sdk_layer0_capability_init error\n");
        release_context(ctx);
        return SDK_LAYER0_ERR_BUILD;
    }
    /* One block of slots per channel record and one for the still-picture record: (4 + 2) * 128 =
       768. Channel records 0 to 4 use slots 0 to 639 and the still record 640 to 767. At 2048
       bytes each the buffer takes 1572864 bytes. */
    const size_t slots = (size_t)(FACEMW_N_CH + 2) * SDK_LAYER0_RESULT_MAX;
    ctx->feat_buff = (uint8_t *)bl_calloc((uint32_t)slots, (uint32_t)ctx->feature_byte_size);
    if (ctx->feat_buff == NULL) {
        DET_ERR("bl_malloc feat_buff error\n");
        release_context(ctx);
        return SDK_LAYER0_ERR_NOMEM;
    }
    ctx->results = (SDK_LAYER0_RESULT_ST *)bl_calloc(FACEMW_N_CH + 1, sizeof(SDK_LAYER0_RESULT_ST));
    if (ctx->results == NULL) {
        DET_ERR("sdk_layer0_detect_init malloc error\n");
        release_context(ctx);
        return SDK_LAYER0_ERR_NOMEM;
    }
    for (uint32_t c = 0; c <= FACEMW_N_CH; c++) {
        if (alloc_record(ctx, &ctx->results[c], c) != 0) {
            DET_ERR("sdk_layer0_detect_init malloc error\n");
            release_context(ctx);
            return SDK_LAYER0_ERR_NOMEM;
        }
    }
    /* The node count limits how much can be in flight at once: when no node is free,
       sdk_layer0_detect_frame_send returns SDK_LAYER0_ERR_FULL. */
    uint32_t nodes = ctx->cfg.opt_cfg.ds_mode == 0 ? 128 : 150;
    if (sdk_layer0_make_image_node_mgr(&ctx->node_mgr, (uint32_t)ctx->cap.width, (uint32_t)ctx->cap.height, nodes,
                                       (uint32_t)ctx->cap.image_type) != SDK_LAYER0_OK) {
        DET_ERR("sdk_layer0_detect_init malloc error\n");
        release_context(ctx);
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* NV21 chip images need sizes in multiples of 32 (1080 is not): such
     * canvases are made that much larger; pastes and conversions use only
     * the picture's and the detection size's part of them. */
    uint32_t canvas_w = (uint32_t)ctx->cap.static_max_width, canvas_h = (uint32_t)ctx->cap.static_max_height;
    if (ctx->cap.paste_image_type == (int32_t)SDK_LAYER0_KIND_NV21) {
        /* Rounds up to a multiple of 32: 1080 + 31 = 1111, and clearing the low five bits gives
           1088. A size that already fits, such as 1920, stays as it is. */
        canvas_w = (canvas_w + 31) & ~31u;
        canvas_h = (canvas_h + 31) & ~31u;
    }
    if (sdk_layer0_make_paste_image_mgr(&ctx->paste_mgr, canvas_w, canvas_h, 8,
                                        (uint32_t)ctx->cap.paste_image_type) != SDK_LAYER0_OK) {
        DET_ERR("sdk_layer0_make_paste_image_mgr malloc error\n");
        release_context(ctx);
        return SDK_LAYER0_ERR_NOMEM;
    }
    if (alloc_record(ctx, &ctx->still_result, FACEMW_N_CH + 1) != 0) {
        DET_ERR("sdk_layer0_detect_init malloc error\n");
        release_context(ctx);
        return SDK_LAYER0_ERR_NOMEM;
    }
    pthread_mutex_init(&ctx->mutex_a, NULL);
    pthread_mutex_init(&ctx->mutex_b, NULL);
    *out = ctx;
    sdk_common_share_mem_init();
    return SDK_LAYER0_OK;
}

/* No other thread may use the context during this call or after it, since its mutexes and memory
   are gone on return. */
int sdk_layer0_detect_deinit(SDK_LAYER0_DETECT_CTX_ST **pctx)
{
    if (pctx == NULL || *pctx == NULL) {
        DET_ERR("input params is error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    SDK_LAYER0_DETECT_CTX_ST *ctx = *pctx;
    /* Drain: results waiting to be taken, and work still inside the stages
     * (every submitted frame and picture holds an image node until its
     * result is taken). Each call that takes a result is made only when the
     * pipeline says one is waiting, so nothing here blocks on the SDK. */
    uint64_t start = bl_get_relative_time_ms();
    /* Each pass takes at most one result and asks again. The results themselves are thrown away;
       taking them matters because it gives their nodes back and so brings busy_count down. */
    for (;;) {
        int dynamic_waiting = threadpool_dynamic_empty(ctx->pool) != 1;
        int static_waiting = threadpool_static_empty(ctx->pool) != 1;
        if (dynamic_waiting) {
            DET_LOG(3, "threadpool_empty start %d \n", (int)ctx->node_mgr.busy_count);
            SDK_LAYER0_RESULT_ST *r = NULL;
            sdk_layer0_detect_result_get(ctx, &r);
            DET_LOG(3, "threadpool_empty end %d \n", (int)ctx->node_mgr.busy_count);
            continue;
        }
        if (static_waiting) {
            DET_LOG(3, "threadpool_static_empty start %d \n", (int)ctx->node_mgr.busy_count);
            SDK_LAYER0_RESULT_ST *r = NULL;
            sdk_layer0_face_result_get(ctx, &r);
            DET_LOG(3, "threadpool_static_empty end %d \n", (int)ctx->node_mgr.busy_count);
            continue;
        }
        /* Read only after both queues were found empty. A frame that finishes between those checks
           and this one still holds its node, so the count stays above 0 and the next pass takes
           its result. */
        pthread_mutex_lock(&ctx->node_mgr.mutex);
        uint32_t busy = ctx->node_mgr.busy_count;
        pthread_mutex_unlock(&ctx->node_mgr.mutex);
        if (busy == 0)
            break;
        /* After 30000 ms teardown goes ahead with nodes still marked busy, so that work which
           never comes back does not keep the loop running. */
        if (bl_get_relative_time_ms() - start > DRAIN_LIMIT_MS) {
            DET_ERR("threadpool drain timeout: %d images in flight\n", (int)busy);
            break;
        }
        usleep(5000);
    }
    pthread_mutex_destroy(&ctx->mutex_a);
    pthread_mutex_destroy(&ctx->mutex_b);
    release_context(ctx);
    return SDK_LAYER0_OK;
}
