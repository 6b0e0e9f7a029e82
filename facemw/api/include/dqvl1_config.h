/* Handle configuration records of the face middleware API (video capture,
 * still picture and face library), their check, and the fills that turn them
 * into the capture engine's configuration, thresholds and the library's
 * image configuration. */
#ifndef FACEMW_DQVL1_CONFIG_H
#define FACEMW_DQVL1_CONFIG_H

#include <stdint.h>

#include "hi3559_capture_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DQVL1_CAPTURE_CFG_ST {
    int32_t min_face;        /* 0 .. 380 pixels */
    float roll_th;           /* 0 .. 180 degrees */
    float pitch_th;          /* 0 .. 180 degrees */
    float yaw_th;            /* 0 .. 180 degrees */
    float blur_th;           /* 0 .. 1 */
    float crop_scale;
    const char *model_path;  /* an existing feature model file */
    const char *aux_model_path;
    int32_t no_crop;
    int32_t frame_width;
    int32_t frame_height;
    int32_t fast;
    int32_t face_sum;
    int32_t frame_interval;
    int32_t top_k;
    int32_t max_cached_frames; /* 0 or less: no limit */
    const uint64_t *attr_mask; /* bit 2: liveness */
} DQVL1_CAPTURE_CFG_ST;

typedef struct DQVL1_DETECT_CFG_ST {
    int32_t min_face;
    float roll_th;
    float pitch_th;
    float yaw_th;
    float blur_th;
    int32_t reserved[3];
    float crop_scale;
    const char *model_path;
    const char *aux_model_path;
    const char *group_folder;
    const uint64_t *attr_mask;
} DQVL1_DETECT_CFG_ST;

/* The library's image configuration (13 words). */
typedef struct DQVL1_IMAGE_CONFIG_ST {
    int32_t image_mode; /* 4 or 5 */
    int32_t video_rotate;
    int32_t work_width;
    int32_t work_height;
    int32_t video_min_width;
    int32_t video_min_height;
    int32_t video_max_width;
    int32_t video_max_height;
    int32_t static_rotate;
    int32_t static_min_width;
    int32_t static_min_height;
    int32_t static_max_width;
    int32_t static_max_height;
} DQVL1_IMAGE_CONFIG_ST;

/* The library-wide image configuration the fills read (its image mode). */
extern DQVL1_IMAGE_CONFIG_ST g_dqvl1_image_config;
/* The image mode this build deploys (a build setting, 4 or 5). */
int32_t dqvl1_deployed_image_mode(void);

int dqvl1_check_handleconfigU(int32_t mode, const void *cfg);
int dqvl1_fill_capture_cfg(HI3559_CAPTURE_CFG_ST *out, const void *filter_cfg, const DQVL1_CAPTURE_CFG_ST *in);
int dqvl1_fill_detect_cfg(HI3559_CAPTURE_CFG_ST *out, const void *filter_cfg, const DQVL1_DETECT_CFG_ST *in);
int dqvl1_fill_threshold_cfg(HI3559_THRESHOLD_CFG_ST *out);
int dqvl1_fill_sdk_image_config(DQVL1_IMAGE_CONFIG_ST *out);

#ifdef __cplusplus
}
#endif

#endif
