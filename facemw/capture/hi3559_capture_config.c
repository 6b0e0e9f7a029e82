/* Capture configuration: translation into the SDK glue's detect
 * configuration, configuration changes, the context reset and the dump. */
#include "capture_internal.h"

#include <string.h>
#include <unistd.h>

/* Shifts the configured number by one: 0 becomes 1 and 1 becomes 2. Any other value, such as -1 or
   2, becomes 0. */
static uint32_t device_map(int32_t dev)
{
    return dev == 0 ? 1u : (dev == 1 ? 2u : 0u);
}

/* Tests against zero instead of casting, because a cast to uint8_t keeps only the low byte and
   would turn 256 into 0. */
static uint8_t flag(int32_t v)
{
    return v != 0 ? 1 : 0;
}

/* Combines one context's configuration with the manager-wide init values. It fails only on a null
   argument. Model paths are copied as pointers, so out is usable only as long as the strings
   behind cfg are. */
int hi3559_translate_capture_cfg(const HI3559_CAPTURE_CFG_ST *cfg, SDK_LAYER0_DETECT_CFG_ST *out)
{
    if (cfg == NULL || out == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return -1;
    }
    const HI3559_CAPTURE_INIT_ST *init = &g_hi3559_capture_mgr.init;
    /* Any field not assigned below reaches the SDK as zero rather than as stack contents, since
       callers pass an uninitialised local. */
    memset(out, 0, sizeof(*out));
    out->feat_size_mode = (int32_t)init->feat_size_mode;
    out->det_cfg.det_threshold = cfg->det_config.detect_threshold;
    out->det_cfg.postfilter_threshold = cfg->det_config.postfilter_threshold;
    out->det_cfg.gender_threshold = cfg->det_config.gender_threshold;
    out->det_cfg.dev_type = device_map(cfg->det_config.dev_type);
    out->det_cfg.face_head = (int64_t)cfg->det_config.use_face_head;
    out->det_cfg.do_fine = flag(cfg->det_config.use_fine_landmark);
    out->det_cfg.fine_path = cfg->det_config.fine_path;
    out->det_cfg.det_path = cfg->det_config.det_path;
    out->feat_cfg.feature_size = (uint64_t)(int64_t)cfg->feat_config.feature_size;
    out->feat_cfg.dev_type = device_map(cfg->feat_config.dev_type);
    out->feat_cfg.model_path = cfg->feat_config.model_path;
    out->feat_cfg.stn_path = cfg->feat_config.stn_path;
    /* Only types 0 and 1 pass through; any other value, for example 7, falls back to 0 without an
       error. */
    out->feat_cfg.model_type =
        cfg->feat_config.model_type == 0 || cfg->feat_config.model_type == 1 ? cfg->feat_config.model_type : 0;
    out->feat_cfg.encrypt = cfg->feat_config.encrypt;
    out->iou_cfg.score_th = cfg->iou_track_config.score_threshold;
    out->iou_cfg.cost_th = cfg->iou_track_config.cost_threshold;
    out->iou_cfg.t_min_head = cfg->iou_track_config.t_min_head;
    out->iou_cfg.t_min_face = cfg->iou_track_config.t_min_face;
    out->iou_cfg.m_tolerance = cfg->iou_track_config.m_tolerance;
    out->iou_cfg.max_history_len = cfg->iou_track_config.max_history_len;
    out->iou_cfg.sm_factor = cfg->iou_track_config.smooth_factor;
    out->opt_cfg.min_face = cfg->opt_config.min_face;
    out->opt_cfg.yaw_th = cfg->opt_config.yaw_th;
    out->opt_cfg.pitch_th = cfg->opt_config.pitch_th;
    out->opt_cfg.blur_th = cfg->opt_config.blur_th;
    out->opt_cfg.channel_num = cfg->opt_config.channel_num;
    out->opt_cfg.do_ioutrack = flag(cfg->opt_config.do_ioutrack);
    out->opt_cfg.do_poseblur = flag(cfg->opt_config.do_poseblur);
    out->opt_cfg.do_feature = flag(cfg->opt_config.do_feature);
    out->opt_cfg.do_search = flag(cfg->opt_config.do_search);
    out->opt_cfg.do_liveness = flag(cfg->opt_config.do_liveness);
    /* Attributes are always on and the DSP flag always off here, whatever the caller configured.
       The attribute model path, ds_mode and manual below are fixed in the same way. */
    out->opt_cfg.do_attr = 1;
    out->opt_cfg.dsp_enable = 0;
    out->opt_cfg.feature_frame_interval = cfg->opt_config.feature_frame_interval;
    out->opt_cfg.top_k = cfg->opt_config.top_k;
    out->opt_cfg.frame_interval = cfg->opt_config.frame_interval;
    out->opt_cfg.face_sum = cfg->opt_config.face_sum;
    out->opt_cfg.fast = cfg->opt_config.fast;
    out->face_attr_cfg.dev_type = device_map(cfg->face_attr_config.dev_type);
    out->face_attr_cfg.model_path = NULL;
    /* Taken from the manager's init values, so it is the same for every context and cannot be
       changed through a context's configuration. */
    out->opt_cfg.bind_cpu_num = (int32_t)init->bind_cpu_num;
    out->opt_cfg.ds_mode = 0;
    out->opt_cfg.manual = 0;
    return 0;
}

/* Logs the values as the caller gave them, before translation: a dev_type of 0 is printed as 0
   although the SDK receives 1. Null arguments are logged and skipped, and the result is 0 in every
   case. filter_cfg is only tested for null; its contents are not printed. */
int hi3559_capture_config_dump(const HI3559_CAPTURE_CFG_ST *cfg, const void *filter_cfg,
                               const HI3559_THRESHOLD_CFG_ST *threshold_cfg)
{
    if (cfg == NULL) {
        CAP_ERR("capture_cfg is NULL !!!\n");
    } else if (bl_dbg_level_get(BL_MOD_CAPTURE) >= 3) {
        const HI3559_CAPTURE_INIT_ST *init = &g_hi3559_capture_mgr.init;
        CAP_LOG(3, "capture_cfg->det_config.detect_threshold=%f !!!\n", cfg->det_config.detect_threshold);
        CAP_LOG(3, "capture_cfg->det_config.postfilter_threshold=%f !!!\n", cfg->det_config.postfilter_threshold);
        CAP_LOG(3, "capture_cfg->det_config.gender_threshold=%f !!!\n", cfg->det_config.gender_threshold);
        CAP_LOG(3, "capture_cfg->det_config.dev_type=%d !!!\n", cfg->det_config.dev_type);
        CAP_LOG(3, "capture_cfg->det_config.use_face_head=%d !!!\n", cfg->det_config.use_face_head);
        CAP_LOG(3, "capture_cfg->det_config.use_fine_landmark=%d !!!\n", cfg->det_config.use_fine_landmark);
        CAP_LOG(3, "capture_cfg->det_config.fine_path=%p !!!\n", (const void *)cfg->det_config.fine_path);
        CAP_LOG(3, "capture_cfg->det_config.det_path=%p !!!\n", (const void *)cfg->det_config.det_path);
        CAP_LOG(3, "capture_cfg->feat_config.dev_type=%d !!!\n", cfg->feat_config.dev_type);
        CAP_LOG(3, "capture_cfg->feat_config.feature_size=%d !!!\n", cfg->feat_config.feature_size);
        CAP_LOG(3, "capture_cfg->feat_config.model_type=%d !!!\n", cfg->feat_config.model_type);
        CAP_LOG(3, "capture_cfg->feat_config.model_path=%p !!!\n", (const void *)cfg->feat_config.model_path);
        CAP_LOG(3, "capture_cfg->iou_track_config.score_threshold=%f !!!\n", cfg->iou_track_config.score_threshold);
        CAP_LOG(3, "capture_cfg->iou_track_config.cost_threshold=%f !!!\n", cfg->iou_track_config.cost_threshold);
        CAP_LOG(3, "capture_cfg->iou_track_config.t_min_head=%d !!!\n", cfg->iou_track_config.t_min_head);
        CAP_LOG(3, "capture_cfg->iou_track_config.t_min_face=%d !!!\n", cfg->iou_track_config.t_min_face);
        CAP_LOG(3, "capture_cfg->iou_track_config.m_tolerance=%d !!!\n", cfg->iou_track_config.m_tolerance);
        CAP_LOG(3, "capture_cfg->iou_track_config.max_history_len=%d !!!\n", cfg->iou_track_config.max_history_len);
        CAP_LOG(3, "capture_cfg->iou_track_config.smooth_factor=%f !!!\n", cfg->iou_track_config.smooth_factor);
        CAP_LOG(3, "capture_cfg->opt_config.min_face=%f !!!\n", cfg->opt_config.min_face);
        CAP_LOG(3, "capture_cfg->opt_config.yaw_th=%f !!!\n", cfg->opt_config.yaw_th);
        CAP_LOG(3, "capture_cfg->opt_config.pitch_th=%f !!!\n", cfg->opt_config.pitch_th);
        CAP_LOG(3, "capture_cfg->opt_config.blur_th=%f !!!\n", cfg->opt_config.blur_th);
        CAP_LOG(3, "capture_cfg->opt_config.channel_num=%d !!!\n", cfg->opt_config.channel_num);
        CAP_LOG(3, "capture_cfg->opt_config.bind_cpu_num=%d !!!\n", (int)init->bind_cpu_num);
        CAP_LOG(3, "capture_cfg->opt_config.ds_mode=%d !!!\n", (int)init->ds_mode);
        CAP_LOG(3, "capture_cfg->face_attr_config.dev_type=%d !!!\n", cfg->face_attr_config.dev_type);
        CAP_LOG(3, "capture_cfg->face_attr_config.model_path=%p !!!\n", (const void *)cfg->face_attr_config.model_path);
    }
    if (filter_cfg == NULL)
        CAP_LOG(3, "filter_cfg is NULL !!!\n");
    if (threshold_cfg == NULL) {
        CAP_LOG(3, "threshold_cfg is NULL !!!\n");
    } else {
        CAP_LOG(3, "threshold_cfg->track_new_threshold=%d !!!\n", threshold_cfg->track_new_threshold);
        CAP_LOG(3, "threshold_cfg->track_timeout_threshold=%d !!!\n", threshold_cfg->track_timeout_threshold);
        CAP_LOG(3, "threshold_cfg->track_removed_threshold=%d !!!\n", threshold_cfg->track_removed_threshold);
        CAP_LOG(3, "threshold_cfg->track_missed_count=%d !!!\n", threshold_cfg->track_missed_count);
    }
    return 0;
}

/* Applies a new configuration, new thresholds or both to a created context; a null pointer leaves
   that part as it was. filter_cfg is only passed to the dump. The changes are made under
   ctrl_mutex, so they cannot interleave with a reset of the same context. */
int hi3559_capture_set_config(int key, const HI3559_CAPTURE_CFG_ST *cfg, const void *filter_cfg,
                              const HI3559_THRESHOLD_CFG_ST *threshold_cfg, int type)
{
    if (!CAP_LOAD(g_hi3559_capture_mgr.inited)) {
        CAP_ERR("hi3559 capture manager not inited !!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_created_ctx(key, 0xFFu);
    if (ctx == NULL) {
        CAP_ERR("hi3559_get_ctx error !!!\n");
        return -1;
    }
    CAP_LOG(3, "############### begain set config dump ################# !!!\n");
    hi3559_capture_config_dump(cfg, filter_cfg, threshold_cfg);
    CAP_LOG(3, "############### end set config dump ################# !!!\n");
    int ret = 0;
    pthread_mutex_lock(&ctx->ctrl_mutex);
    if (cfg != NULL) {
        /* A shallow copy: the path strings stay the caller's and must outlive their use, because
           hi3559_capture_reset translates this stored copy again. The copy is stored before the
           SDK call and is kept even if that call fails. */
        ctx->cfg = *cfg;
        SDK_LAYER0_DETECT_CFG_ST detect;
        if (hi3559_translate_capture_cfg(&ctx->cfg, &detect) != 0) {
            CAP_ERR("hi3559_translate_capture_cfg error !!!\n");
            ret = -1;
        } else if (type == HI3559_CTX_VIDEO) {
            int r = sdk_layer0_channel_reset_without_track_id(ctx->detect_ctx, &detect, ctx->key);
            if (r != 0) {
                CAP_ERR("sdk_layer0_channel_reset error: channel=%d, ret=%d !!!\n", (int)ctx->key, r);
                ret = -1;
            }
        }
    }
    /* Thresholds are taken over only if the configuration step succeeded or was not requested, so
       a failed call leaves the old ones in force. */
    if (ret == 0 && threshold_cfg != NULL)
        ctx->threshold_cfg = *threshold_cfg;
    pthread_mutex_unlock(&ctx->ctrl_mutex);
    return ret;
}

/* Upper limits for the two waits below, in milliseconds: one for video frames, one for still
   requests. */
int g_hi3559_busy_wait_ms = 10000;
int g_hi3559_still_wait_ms = 60000;

/* Waits while frames of a video context are inside the SDK. */
void hi3559_wait_frames_back(HI3559_CAPTURE_CTX_ST *ctx)
{
    int waited = 0;
    while (hi3559_frame_buff_check_busy(&ctx->frame_mgr) > 0) {
        /* Tested before each sleep, so with the limit of 10000 the loop sleeps 100 times and gives
           up on the 101st busy check. waited adds up the nominal sleeps, not measured time. The
           caller is not told of a timeout and carries on as if the frames were back. */
        if (waited >= g_hi3559_busy_wait_ms) {
            CAP_ERR("hi3559_frame_buff_check_busy over time exit!!!! key=%d ck_busy_time=%d(ms)!!!\n", (int)ctx->key,
                    waited);
            return;
        }
        CAP_LOG(3, "hi3559_frame_buff_check_busy for waiting !!!! key=%d ck_busy_time=%d(ms)!!!\n", (int)ctx->key,
                waited);
        usleep(100000);
        waited += 100;
    }
}

/* Looks at all request slots under feature_mutex, where state 1 marks a waiting one. The lock is
   released before the caller sleeps, so other threads can still change slots between polls. The
   answer is a snapshot and can be outdated as soon as it is returned. */
static int any_waiting(HI3559_CAPTURE_CTX_ST *ctx)
{
    int waiting = 0;
    pthread_mutex_lock(&ctx->feature_mutex);
    for (int i = 0; i < HI3559_FEATURE_REQ_NUM; i++)
        if (ctx->feature_req[i].state == 1)
            waiting = 1;
    pthread_mutex_unlock(&ctx->feature_mutex);
    return waiting;
}

/* Waits while still requests of a context wait for the SDK. */
void hi3559_wait_requests_back(HI3559_CAPTURE_CTX_ST *ctx)
{
    int waited = 0;
    while (any_waiting(ctx)) {
        /* Works like the frame wait but with its own limit: 60000 ms allows 600 sleeps of 100 ms
           before it gives up, again without telling the caller. */
        if (waited >= g_hi3559_still_wait_ms) {
            CAP_ERR("hi3559_frame_buff_check_busy static over time exit!!!! key=%d ck_busy_time=%d(ms)!!!\n",
                    (int)ctx->key, waited);
            return;
        }
        CAP_LOG(3, "hi3559_frame_buff_check_busy static for waiting !!!! key=%d ck_busy_time=%d(ms)!!!\n",
                (int)ctx->key, waited);
        usleep(100000);
        waited += 100;
    }
}

/* Brings a context back to the running state with its stored configuration. ctrl_mutex is held
   throughout, including the waits, so another reset or configuration change of the same context
   can block for as long as those limits allow. */
int hi3559_capture_reset(int key, int type)
{
    CAP_LOG(4, "FUNC BEGIN: hi3559_capture_reset\n");
    if (!CAP_LOAD(g_hi3559_capture_mgr.inited)) {
        CAP_ERR("hi3559 capture manager not inited !!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_created_ctx(key, 0xFFu);
    if (ctx == NULL) {
        CAP_ERR("hi3559_get_ctx error !!!\n");
        return -1;
    }
    pthread_mutex_lock(&ctx->ctrl_mutex);
    if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING)) {
        pthread_mutex_unlock(&ctx->ctrl_mutex);
        CAP_ERR("reseting !!!!: key=%d !!!\n", key);
        return -1;
    }
    /* From here on every path must reach the RUNNING state below; an early return would leave the
       context marked as resetting and later resets would be refused. */
    hi3559_ctrl_setstate(ctx, HI3559_CTRL_RESETTING);
    SDK_LAYER0_DETECT_CFG_ST detect;
    /* The result needs no check: the only failure is a null argument, and both pointers are valid
       here. */
    hi3559_translate_capture_cfg(&ctx->cfg, &detect);
    int ret = 0;
    if (type == HI3559_CTX_VIDEO) {
        /* The SDK is reset first, then its frames are awaited, and only then are the buffers
           cleared, so that frames still inside the SDK are not cleared under it. If the SDK call
           fails, the buffers are left untouched. */
        int r = sdk_layer0_channel_reset(ctx->detect_ctx, &detect, ctx->key);
        if (r != 0) {
            CAP_ERR("sdk_layer0_channel_reset error: channel=%d, ret=%d !!!\n", key, r);
            ret = -1;
        } else {
            CAP_ERR("sdk_layer0_channel_reset end key=%d !!!\n", key);
            hi3559_wait_frames_back(ctx);
            /* Readers and the result thread leave the buffers first. */
            pthread_mutex_lock(&ctx->result_mutex);
            /* The locks nest as ctrl_mutex, result_mutex, thr_mutex. Code that holds more than one
               of them has to take them in this order, or two threads can deadlock. */
            pthread_mutex_lock(&ctx->thr_mutex);
            /* A failure in one of these three resets is only logged. The others still run, and the
               function's return value does not change. */
            if (hi3559_frame_buff_mgr_reset(&ctx->frame_mgr) != 0)
                CAP_ERR("hi3559_frame_buff_mgr_reset error: key=%d !!!\n", key);
            if (hi3559_result_container_reset(&g_hi3559_capture_mgr.container_list[ctx->key]) != 0)
                CAP_ERR("hi3559_result_container_reset error: key=%d !!!\n", key);
            if (iva_tnode_mgr_reset(&ctx->tnode_mgr) != 0)
                CAP_ERR("iva_tnode_mgr_reset error: key=%d !!!\n", key);
            pthread_mutex_unlock(&ctx->thr_mutex);
            pthread_mutex_unlock(&ctx->result_mutex);
        }
    } else {
        /* For still contexts there is no SDK reset and nothing is cleared; the call just lets the
           waiting requests drain. */
        hi3559_wait_requests_back(ctx);
    }
    /* A failed SDK reset leaves the context running on its old settings
     * rather than stuck in the resetting state. */
    CAP_STORE(ctx->state, 2u);
    CAP_STORE(ctx->used, 1u);
    ctx->created = 1;
    hi3559_ctrl_setstate(ctx, HI3559_CTRL_RUNNING);
    pthread_mutex_unlock(&ctx->ctrl_mutex);
    CAP_LOG(4, "FUNC END: hi3559_capture_reset\n");
    return ret;
}
