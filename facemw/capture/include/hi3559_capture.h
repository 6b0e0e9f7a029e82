/* The face capture engine: start and stop, capture contexts (video, still
 * detect, static), feeding video frames, fetching, post-filtering and giving
 * back results, configuration and reset, still pictures with features,
 * feature comparison, meta and versions. 0 success, -1 failure, -4 and -5
 * try again (see each call). */
#ifndef FACEMW_HI3559_CAPTURE_H
#define FACEMW_HI3559_CAPTURE_H

#include <stdint.h>

#include "hi3559_capture_ctx.h"
#include "hi3559_capture_records.h"
#include "sdk_layer0_detect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The features are reached through an array of count pointers, not one packed block, so they may
   sit in separate buffers. The record only refers to them: the array and the buffers must stay
   valid while a comparison uses the set. */
typedef struct HI3559_FEATURE_SET_ST {
    const void *const *items;
    uint64_t reserved[2];
    uint64_t count;
} HI3559_FEATURE_SET_ST;

int hi3559_capture_init(int count, const HI3559_CAPTURE_INIT_ST *init);
int hi3559_capture_deinit(void);
/* The return value carries only the status, so the new context's key comes back through key_out,
   and later calls name the context by it. The type codes 1, 2 and 4 are separate bits, so a lookup
   mask such as 1 | 4 = 5 accepts video and static contexts. */
int hi3559_capture_create(const HI3559_CAPTURE_CFG_ST *cfg, const void *filter_cfg,
                          const HI3559_THRESHOLD_CFG_ST *threshold_cfg, int *key_out, int type);
int hi3559_capture_destory(int key);
int hi3559_capture_feed_image(int key, const HI3559_IMAGE_INFO_ST *info, const HI3559_FEED_IMAGE_ST *frame);
int hi3559_read_meminfo(void);

int hi3559_capture_mgr_init(int count);
int hi3559_capture_mgr_deinit(void);
int hi3559_layer0_ctx_init(SDK_LAYER0_DETECT_CTX_ST **out, const SDK_LAYER0_DETECT_CFG_ST *detect_cfg);
int hi3559_layer0_ctx_deinit(SDK_LAYER0_DETECT_CTX_ST **slot);

/* The output is the record type that hi3559_layer0_ctx_init takes, so this translation has to come
   before the SDK context is opened with it. */
int hi3559_translate_capture_cfg(const HI3559_CAPTURE_CFG_ST *cfg, SDK_LAYER0_DETECT_CFG_ST *out);
int hi3559_capture_set_config(int key, const HI3559_CAPTURE_CFG_ST *cfg, const void *filter_cfg,
                              const HI3559_THRESHOLD_CFG_ST *threshold_cfg, int type);
int hi3559_capture_reset(int key, int type);
int hi3559_capture_config_dump(const HI3559_CAPTURE_CFG_ST *cfg, const void *filter_cfg,
                               const HI3559_THRESHOLD_CFG_ST *threshold_cfg);

int hi3559_layer0_fill_result(const SDK_LAYER0_RESULT_ST *res, HI3559_CAPTURE_INFO_ST *info);
int hi3559_fill_faceattr_result(const void *src, HI3559_FACEATTR_RESULT_ST *dst);
int hi3559_layer0_result_sync_get(SDK_LAYER0_DETECT_CTX_ST *detect_ctx, HI3559_CAPTURE_INFO_ST *out,
                                  uint64_t until_id, int chn);
int hi3559_layer0_result_async_get(SDK_LAYER0_DETECT_CTX_ST *detect_ctx, HI3559_CAPTURE_INFO_ST **out_ptr, int chn);
int fill_feature_result(HI3559_CAPTURE_RESULT_S *out, const SDK_LAYER0_RESULT_ST *res);
int hi3559_capture_layer0_static_result_dump(const SDK_LAYER0_RESULT_ST *res);
/* Frees every feature buffer of a still answer (not the record). */
void hi3559_free_result_features(HI3559_CAPTURE_RESULT_S *result);

int hi3559_capture_sync_result(int key, HI3559_CAPTURE_INFO_ST *out, uint64_t until_id);
/* Unlike hi3559_capture_sync_result, which fills a record of the caller's, this hands out a
   pointer. Give it back through hi3559_capture_async_result_free with the same key. */
int hi3559_capture_async_result(int key, HI3559_CAPTURE_INFO_ST **out_ptr);
int hi3559_capture_async_result_free(int key, HI3559_CAPTURE_INFO_ST *info);
/* The filed record is read-only here, so one obtained from the async call still has to be given
   back afterwards. */
int hi3559_capture_result_post_filter(int key, const HI3559_CAPTURE_INFO_ST *info, HI3559_CAPTURE_RESULT_S *out,
                                      int no_crop);

int hi3559_face_do_feature_sync(int key, const SDK_LAYER0_IMAGE_ST *frame, HI3559_CAPTURE_RESULT_S *out);
int hi3559_face_do_feature_async_put_image(int key, const SDK_LAYER0_IMAGE_ST *frame, uint64_t user);
int hi3559_face_do_feature_async_wait_result(int key, HI3559_CAPTURE_RESULT_S *out, uint64_t *user_out);
int hi3559_face_feature_compare_1X1(int key, const void *feat_a, const void *feat_b, uint64_t size, int encrypted,
                                    float *score);
/* One size and one encrypted flag cover both sets, so features of different length or form cannot
   be mixed in a call. */
int hi3559_face_feature_compare_MXN(int key, const HI3559_FEATURE_SET_ST *set_a, const HI3559_FEATURE_SET_ST *set_b,
                                    uint64_t size, int encrypted, float *scores);
int hi3559_get_feature_meta_info(int key, SDK_LAYER0_FEATURE_META_ST *meta);
int hi3559_get_daxface_version_info(const SDK_LAYER0_VERSION_REQ_ST *request, char *text);
float hi3559_radian_to_degree(float x);
float hi3559_degree_to_radian(float x);

/* The result thread's limit of waiting for a busy slot at destroy/reset
 * (ms); tests shorten it. */
extern int g_hi3559_busy_wait_ms;
/* A process-wide variable rather than a context setting, so a changed value is seen by whatever
   reads it, whichever context is being handled. */
extern int g_hi3559_still_wait_ms;

#ifdef __cplusplus
}
#endif

#endif
