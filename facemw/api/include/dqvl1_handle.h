/* The spine of the face middleware API: library start and stop, the
 * library-wide state, the table of typed handles given to the host as
 * opaque pointers, result blocks, small getters, video and still-picture
 * handle creation and release, and the frame-size checks. */
#ifndef FACEMW_DQVL1_HANDLE_H
#define FACEMW_DQVL1_HANDLE_H

#include <pthread.h>
#include <stdint.h>

#include "dqvl1_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
#define DQVL1_OK 0
#define DQVL1_ERR -1
#define DQVL1_ERR_PARAM -4
#define DQVL1_ERR_MODEL -5
#define DQVL1_ERR_FULL -10
#define DQVL1_ERR_EMPTY -11

/* Handle types. */
#define DQVL1_HANDLE_VIDEO 1u
#define DQVL1_HANDLE_DETECT 2u
#define PBN1_SDK_HANDLE_TYPE_DETECT 4u
#define DQVL1_HANDLE_FREE 0xFFFFFFFFu

#define DQVL1_POINT_MARKER 0x12345678u
#define DQVL1_TEXT_MAX 256

typedef struct DQVL1_SDK_PARAM_ST {
    int32_t word0;
    int32_t feature_select;
    int32_t feature_mode; /* 0 or 1 */
    int32_t pool_flag;    /* non-zero: 150 working blocks instead of 128 */
} DQVL1_SDK_PARAM_ST;

/* The host's configuration record with the texts it points to. */
typedef struct DQVL1_HANDLE_CONFIG_COPY_ST {
    union {
        DQVL1_CAPTURE_CFG_ST capture;
        DQVL1_DETECT_CFG_ST detect;
    } record;
    char model_path[DQVL1_TEXT_MAX];
    char aux_model_path[DQVL1_TEXT_MAX];
    char group_folder[DQVL1_TEXT_MAX];
    uint64_t attr_mask;
    int32_t has_mask;
} DQVL1_HANDLE_CONFIG_COPY_ST;

typedef struct DQVL1_HANDLE_INFO {
    int32_t in_use;
    int32_t initialised;
    uint32_t capture_word; /* video: no_crop */
    uint32_t capture_key;
    uint32_t capture_key_copy;
    int32_t frame_counter;
    uint32_t type;
    uint32_t mode;
    DQVL1_HANDLE_CONFIG_COPY_ST config;
} DQVL1_HANDLE_INFO;

typedef struct DQVL1_HANDLE_MGR {
    uint32_t started;
    uint32_t group_mode;
    uint32_t search_mode;
    int32_t table_size;
    char group_folder[255];
    char model_pack[128];
    DQVL1_HANDLE_INFO *table;
    DQVL1_IMAGE_CONFIG_ST *image_config; /* the library-wide image configuration */
    float feature_alpha;
    float feature_beta;
    int32_t feature_size;
    char feature_version[128];
    pthread_mutex_t table_mutex;
    uint32_t feature_mode;
} DQVL1_HANDLE_MGR;

typedef struct DQVL1_IMAGE_SIZE_ST {
    uint32_t video_min_width, video_min_height, video_max_width, video_max_height;
    uint32_t static_min_width, static_min_height, static_max_width, static_max_height;
} DQVL1_IMAGE_SIZE_ST;

typedef struct DQVL1_FEATURE_VERSION_ST {
    const char *version;
    float alpha;
    float beta;
    int32_t feature_size;
} DQVL1_FEATURE_VERSION_ST;

typedef struct DQVL1_ALG_VERSION_ST {
    uint32_t selector;
    const char *model_path;
    char text[128];
} DQVL1_ALG_VERSION_ST;

typedef struct DQVL1_ALG_THRESHOLD_ST {
    float *detect;  /* one value */
    float *compare; /* two values */
} DQVL1_ALG_THRESHOLD_ST;

typedef struct DQVL1_CAPACITY_ST {
    uint32_t *video_channels;
} DQVL1_CAPACITY_ST;

extern DQVL1_HANDLE_MGR g_dqvl1_handle_mgr;

int dqvl1_init_sdk(const DQVL1_SDK_PARAM_ST *param);
int dqvl1_deinit_sdk(void);
int dqvl1_get_input_image_size(DQVL1_IMAGE_SIZE_ST *out);
int dqvl1_set_log_level(int32_t level);
int dqvl1_get_version(const char **out);
int dqvl1_get_feature_version(DQVL1_FEATURE_VERSION_ST *rec);
int dqvl1_get_alg_version(DQVL1_ALG_VERSION_ST *rec);
int dqvl1_get_alg_threshold(DQVL1_ALG_THRESHOLD_ST **out);
int dqvl1_get_common_capacity(DQVL1_CAPACITY_ST **out);
int dqvl1_init_handle(const int32_t *mode, const void *config, DQVL1_HANDLE_INFO **out);
int dqvl1_release_handle(DQVL1_HANDLE_INFO *handle);

int dqvl1_handle_mgr_init(int32_t count, int32_t parameter, const char *model_pack);
int dqvl1_handle_mgr_deinit(void);
DQVL1_HANDLE_INFO *dqvl1_malloc_handle(void);
DQVL1_HANDLE_INFO *dqvl1_check_type_handle(const void *handle, uint32_t type);
DQVL1_HANDLE_INFO *dqvl1_multicheck_handletype(const void *handle, uint32_t mask);
DQVL1_HANDLE_INFO *dqvl1_type_handle_isexist(uint32_t type);
int dqvl1_free_handle(DQVL1_HANDLE_INFO *handle);
int dqvl1_malloc_point(void **block, int32_t body_length);
int dqvl1_free_point(void *block);
int dqvl1_check_image_size(int32_t width, int32_t height);
int dqvl1_check_detect_image_size(int32_t width, int32_t height);
int dqvl1_check_sdk_param(const DQVL1_SDK_PARAM_ST *param);
int dqvl1_translate_imgtype_iva2interface(uint32_t engine_type);
void dqvl1_save_handle_config(uint32_t type, const void *record, DQVL1_HANDLE_CONFIG_COPY_ST *copy);
void dqvl1_load_handle_config(uint32_t type, DQVL1_HANDLE_CONFIG_COPY_ST *copy, void *record);
/* A handle of exactly type `types` (exact) or of any type in the mask:
 * 0 and *out, -4 (logged "handle is error") or -1 (not initialised). */
int dqvl1_resolve_handle(const void *handle, uint32_t types, int exact, DQVL1_HANDLE_INFO **out);
/* Records the running feature model from a capture context, once per start. */
void dqvl1_record_feature_meta(int key);
/* Video and still-picture capacities of this build. */
uint32_t dqvl1_video_capacity(void);
uint32_t dqvl1_still_capacity(void);

#ifdef __cplusplus
}
#endif

#endif
