/* Handle configuration of the API: range checks, the detector and tracker
 * presets of the image mode, and the fills of the capture engine's records
 * and of the library's image configuration. */
#include "dqvl1_config.h"

#include <string.h>
#include <unistd.h>

#include "bl_log.h"
#include "sdk_layer0_detect.h"

#ifndef FACEMW_N_CH
/* Checks host settings and turns them into the engine's capture, detect and threshold records,
   plus the image limits of the built-in mode. The capture and detect fills clear the record, then
   share fill_common, which takes its presets from the mode held in g_dqvl1_image_config. That
   global must therefore hold its mode before either fill runs. The fills test only for null
   pointers; ranges are tested in dqvl1_check_handleconfigU, which they do not call. */
#define FACEMW_N_CH 4
#endif
#ifndef FACEMW_IMAGE_MODE
/* A build may define another mode, but fill_presets has values for 4 and 5 only. */
#define FACEMW_IMAGE_MODE 5
#endif

#define API_ERR(fmt, ...) BL_LOG(BL_MOD_API, 1, fmt, ##__VA_ARGS__)

/* Zero until filled: mode 0 gives no presets, and zero video sides make dqvl1_convert_jpg_to_nv21
   fail its allocation. */
DQVL1_IMAGE_CONFIG_ST g_dqvl1_image_config;

int32_t dqvl1_deployed_image_mode(void)
{
    return FACEMW_IMAGE_MODE;
}

static int in_range(float v, float lo, float hi)
{
    /* Both ends are included, and a NaN fails both comparisons, so it is refused. */
    return v >= lo && v <= hi;
}

static int check_common(int32_t min_face, float roll, float pitch, float yaw, float blur, const char *model_path)
{
    if (min_face < 0 || min_face > 380)
        return -1;
    /* Limits are in degrees and unsigned in effect: -10 is refused, 0 and 180 pass. */
    if (!in_range(pitch, 0, 180) || !in_range(roll, 0, 180) || !in_range(yaw, 0, 180))
        return -1;
    if (!in_range(blur, 0, 1))
        return -1;
    /* A null path has its own code, but the range checks come first, so a bad range together with
       a null path gives -1. */
    if (model_path == NULL)
        return -5;
    if (access(model_path, F_OK) != 0)
        return -1;
    return 0;
}

int dqvl1_check_handleconfigU(int32_t mode, const void *cfg)
{
    if (cfg == NULL)
        return -1;
    /* The mode alone decides how cfg is read: 1 means the capture record, every other value the
       detect record, so the pointer must match. */
    if (mode == 1) {
        const DQVL1_CAPTURE_CFG_ST *c = (const DQVL1_CAPTURE_CFG_ST *)cfg;
        return check_common(c->min_face, c->roll_th, c->pitch_th, c->yaw_th, c->blur_th, c->model_path);
    }
    const DQVL1_DETECT_CFG_ST *d = (const DQVL1_DETECT_CFG_ST *)cfg;
    return check_common(d->min_face, d->roll_th, d->pitch_th, d->yaw_th, d->blur_th, d->model_path);
}

static float degree_to_radian(float x)
{
    return x / 180.0f * 3.141592f;
}

static void fill_presets(HI3559_CAPTURE_CFG_ST *out)
{
    const int32_t mode = g_dqvl1_image_config.image_mode;
    /* Any other mode writes nothing, so these fields keep the zeros of the caller's memset. */
    if (mode != 4 && mode != 5)
        return;
    out->det_config.detect_threshold = 0.5f;
    out->det_config.postfilter_threshold = mode == 4 ? 0.6f : 0.7f;
    out->det_config.gender_threshold = 0.6f;
    out->det_config.dev_type = mode == 4 ? 1 : 0;
    out->det_config.use_face_head = mode;
    out->det_config.use_fine_landmark = 1;
    out->det_config.fine_path = NULL;
    out->det_config.det_path = NULL;
    out->iou_track_config.score_threshold = 0.8f;
    out->iou_track_config.cost_threshold = 0.95f;
    out->iou_track_config.t_min_head = 4;
    out->iou_track_config.t_min_face = 4;
    out->iou_track_config.m_tolerance = 8;
    out->iou_track_config.max_history_len = 6;
    out->iou_track_config.smooth_factor = mode == 4 ? 0.3f : 0.5f;
}

static void fill_common(HI3559_CAPTURE_CFG_ST *out, int32_t min_face, float pitch, float yaw, float blur,
                        const char *model_path, const uint64_t *attr_mask)
{
    fill_presets(out);
    out->feat_config.dev_type = 1;
    out->feat_config.feature_size = 512;
    out->feat_config.model_type = 1;
    /* Only the pointer is stored, so the path string must stay valid as long as the record is
       used. */
    out->feat_config.model_path = model_path;
    out->feat_config.encrypt = 1;
    out->opt_config.min_face = (float)min_face;
    /* The engine takes radians: 90 degrees becomes 1.570796. Roll is not passed on here; for still
       pictures dqvl1_still_filter_code applies it. */
    out->opt_config.yaw_th = degree_to_radian(yaw);
    out->opt_config.pitch_th = degree_to_radian(pitch);
    out->opt_config.blur_th = blur;
    out->opt_config.channel_num = FACEMW_N_CH;
    out->opt_config.do_ioutrack = 1;
    out->opt_config.do_poseblur = 1;
    out->opt_config.do_feature = 1;
    out->opt_config.do_search = 0;
    out->opt_config.dsp_enable = g_dqvl1_image_config.image_mode == 4 ? 1 : 0;
    /* Bit value 4 asks for liveness: mask 6 gives 1, while mask 3 or a null mask gives 0. */
    out->opt_config.do_liveness = attr_mask != NULL && (*attr_mask & 4u) != 0 ? 1 : 0;
    out->opt_config.feature_frame_interval = 30;
}

int dqvl1_fill_capture_cfg(HI3559_CAPTURE_CFG_ST *out, const void *filter_cfg, const DQVL1_CAPTURE_CFG_ST *in)
{
    if (out == NULL || filter_cfg == NULL || in == NULL) {
        API_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* Must come before fill_common, which leaves fields unset for some modes. */
    memset(out, 0, sizeof(*out));
    out->capture_mode = 1;
    out->crop_scale = in->crop_scale;
    out->frame_hold = in->max_cached_frames;
    fill_common(out, in->min_face, in->pitch_th, in->yaw_th, in->blur_th, in->model_path, in->attr_mask);
    out->opt_config.top_k = in->top_k;
    out->opt_config.frame_interval = in->frame_interval;
    out->opt_config.face_sum = in->face_sum;
    out->opt_config.fast = in->fast != 0 ? 1 : 0;
    return 0;
}

int dqvl1_fill_detect_cfg(HI3559_CAPTURE_CFG_ST *out, const void *filter_cfg, const DQVL1_DETECT_CFG_ST *in)
{
    if (out == NULL || filter_cfg == NULL || in == NULL) {
        API_ERR("input param is NULL !!!\n");
        return -1;
    }
    memset(out, 0, sizeof(*out));
    out->capture_mode = 2;
    out->crop_scale = in->crop_scale;
    /* Still pictures use fixed values where the capture fill copies the host's settings. */
    out->frame_hold = 0;
    fill_common(out, in->min_face, in->pitch_th, in->yaw_th, in->blur_th, in->model_path, in->attr_mask);
    out->opt_config.top_k = 1;
    out->opt_config.frame_interval = 25;
    out->opt_config.face_sum = 0;
    out->opt_config.fast = 0;
    return 0;
}

int dqvl1_fill_threshold_cfg(HI3559_THRESHOLD_CFG_ST *out)
{
    if (out == NULL) {
        API_ERR("input param is NULL !!!\n");
        return -1;
    }
    memset(out, 0, sizeof(*out));
    out->track_removed_threshold = 5000;
    out->track_missed_count = 12;
    out->reserved[2] = 1000;
    return 0;
}

int dqvl1_fill_sdk_image_config(DQVL1_IMAGE_CONFIG_ST *out)
{
    if (out == NULL) {
        API_ERR("input param is NULL !!!\n");
        return -1;
    }
    const int32_t mode = dqvl1_deployed_image_mode();
    out->image_mode = mode;
    int32_t v[7];
    if (sdk_layer0_get_facehead_image_size(mode, v) != 0) {
        API_ERR("sdk_layer0_get_facehead_image_size error!!!\n");
        return -1;
    }
    /* Copies seven values in one go, so the seven int32 fields starting at video_rotate must stay
       adjacent and in the getter's order. */
    memcpy(&out->video_rotate, v, sizeof(v));
    int32_t s[7] = {0, 0, 0, 0, 0, 0, 0};
    /* A failure here returns -1 with the mode and video fields already written, so the record is
       complete only on 0. */
    if (sdk_layer0_get_facehead_staticimage_size(mode, s) != 0) {
        API_ERR("sdk_layer0_get_facehead_image_size error!!!\n");
        return -1;
    }
    /* Entries 1 and 2 are not used; the side limits start at entry 3. */
    out->static_rotate = s[0];
    out->static_min_width = s[3];
    out->static_min_height = s[4];
    out->static_max_width = s[5];
    out->static_max_height = s[6];
    return 0;
}
