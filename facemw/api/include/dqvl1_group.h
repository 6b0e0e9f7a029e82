/* The face library of the face middleware API: the face-library handle,
 * enrolment from JPEG pictures, groups, bindings, deletions, stored
 * pictures, and recognition of features against groups. Every block handed
 * out is released with dqvl1_delete. */
#ifndef FACEMW_DQVL1_GROUP_H
#define FACEMW_DQVL1_GROUP_H

#include <stdint.h>

#include "dqvl1_capture.h"
#include "dqvl1_config.h"
#include "dqvl1_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the face library calls. */
#define DQVL1_ERR_DB_LOST -1000
#define DQVL1_ERR_MODEL_UPDATE -1001
#define DQVL1_ERR_DB_VERSION -1002
#define DQVL1_ERR_EXTRACTING -1004
#define DQVL1_ERR_RECOVERING -1005
#define DQVL1_ERR_IMAGE_EXIST -1020
#define DQVL1_ERR_JPG_SIZE -1021
#define DQVL1_ERR_STORE -1022
#define DQVL1_ERR_NO_FACE_TOKEN -1024
#define DQVL1_ERR_NO_IMAGE_TOKEN -1025
#define DQVL1_ERR_ALREADY_BIND -1029
#define DQVL1_ERR_NO_FACE -1101

/* Largest enrolment JPEG in bytes. */
#define DQVL1_JPEG_MAX 524288u
/* Largest feature of the picture-to-feature step. */
#define DQVL1_FEATURE_MAX 8192
/* Face boxes this wide or high are refused at enrolment. */
#define DQVL1_FACE_BOX_MAX 300
/* Recognition limits: group names, searched queries, hits per list. */
#define DQVL1_RECOGNIZE_GROUPS_MAX 64
#define DQVL1_RECOGNIZE_QUERIES_MAX 32
#define DQVL1_RECOGNIZE_TOPK_MAX 1024
/* Slots of the list blocks. */
#define DQVL1_NAME_SLOT 32
#define DQVL1_TOKEN_SLOT 25

typedef struct DQVL1_JPEG_ST {
    uint64_t word0; /* not read */
    const uint8_t *data;
    uint32_t size;
} DQVL1_JPEG_ST;

typedef struct DQVL1_STRING_ST {
    char *str;
    int32_t len;
} DQVL1_STRING_ST;

typedef struct DQVL1_STRING_LIST_ST {
    int32_t count;
    DQVL1_STRING_ST *items; /* only str is read */
} DQVL1_STRING_LIST_ST;

/* Kind-8 block body; the two 25-byte token slots follow it. */
typedef struct DQVL1_ADD_FACE_RESULT_ST {
    int32_t word0; /* stays zero */
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    char *face_token;
    int32_t face_token_len;
    char *image_token;
    int32_t image_token_len;
} DQVL1_ADD_FACE_RESULT_ST;

/* Outcome of the picture-to-feature step. The picture itself decides the
 * first four failures, so the same picture fails the same way again; a
 * passing failure (the engine refused or timed out, memory) may not. */
enum {
    DQVL1_JPG_DONE = 0,
    DQVL1_JPG_NO_FACE,  /* no face found */
    DQVL1_JPG_FACES,    /* several faces */
    DQVL1_JPG_BOX,      /* face box 300 pixels or more */
    DQVL1_JPG_UNUSABLE, /* not a JPEG that converts: undecodable, sampling or size refused */
    DQVL1_JPG_PASSING,
};

/* The picture-to-feature step's answer; crop is the caller's buffer of
 * crop_capacity bytes. */
typedef struct DQVL1_JPG_FEATURE_ST {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    uint8_t feature[DQVL1_FEATURE_MAX];
    int32_t feature_size;
    int32_t crop_size; /* JPEG length, 0 after a failed crop */
    uint8_t *crop;
    uint32_t crop_capacity;
    int32_t outcome; /* DQVL1_JPG_*, set by local3559a_daxface_jpg_feature */
} DQVL1_JPG_FEATURE_ST;

/* The decoded picture for the capture engine (NV21 in process memory). */
typedef struct DQVL1_NV21_IMAGE_ST {
    uint8_t *data; /* caller's buffer */
    uint32_t capacity;
    int32_t width;
    int32_t height;
    int32_t type; /* DQVL1_IMAGE_NV21 */
    uint32_t size;
} DQVL1_NV21_IMAGE_ST;

typedef struct DQVL1_RECOGNIZE_PARAM_ST {
    int32_t top_k;
    float threshold; /* on the 0..100 scale of the scores handed out */
} DQVL1_RECOGNIZE_PARAM_ST;

typedef struct DQVL1_FEATURE_DATA_ST {
    int32_t type; /* 1 */
    const uint8_t *data;
    int32_t length; /* the library's feature size */
    uint8_t reserved[44];
} DQVL1_FEATURE_DATA_ST;

typedef struct DQVL1_HIT_ST {
    char *search_facetoken;
    int32_t search_facetoken_len;
    char *search_imagetoken;
    int32_t search_imagetoken_len;
    float search_score;
} DQVL1_HIT_ST;

typedef struct DQVL1_GROUP_HITS_ST {
    int32_t top_k;
    DQVL1_HIT_ST *topk;
    const char *groupname; /* the caller's pointer */
} DQVL1_GROUP_HITS_ST;

/* Kind-7 block body: then T feature records, T x G group lists, N hits,
 * N face-token slots and N image-token slots (N = T x G x K). */
typedef struct DQVL1_RECOGNIZE_RESULT_ST {
    uint64_t word0;
    int32_t face_num;
    DQVL1_FEATURE_ST *feature_list;
    DQVL1_FEATURE_ST *features_area;
    DQVL1_GROUP_HITS_ST *groups_area;
    DQVL1_HIT_ST *hits_area;
    char *face_tokens_area;
    char *image_tokens_area;
} DQVL1_RECOGNIZE_RESULT_ST;

/* Face-library handle. */
int dqvl1_init_group_handle(const DQVL1_DETECT_CFG_ST *config, DQVL1_HANDLE_INFO **out);
int dqvl1_release_group_handle(DQVL1_HANDLE_INFO *handle);
int dqvl1_init_group_insert_face_cb(void *feature, int count, char **texts, char **names);
int dqvl1_model_version_differs(const char *a, const char *b);

/* Face-library management. */
int dqvl1_add_face(DQVL1_HANDLE_INFO *handle, const DQVL1_JPEG_ST *picture, DQVL1_ADD_FACE_RESULT_ST **result);
int dqvl1_create_local_group(DQVL1_HANDLE_INFO *handle, const char *group_name);
int dqvl1_get_local_groups(DQVL1_HANDLE_INFO *handle, DQVL1_STRING_ST **names, int32_t *count);
int dqvl1_get_local_group_info(DQVL1_HANDLE_INFO *handle, const char *group_name, DQVL1_STRING_ST **face_tokens,
                               int32_t *count);
int dqvl1_get_local_group_image_token(DQVL1_HANDLE_INFO *handle, const char *group_name,
                                      DQVL1_STRING_ST **image_tokens, int32_t *count);
int dqvl1_delete_local_group(DQVL1_HANDLE_INFO *handle, const char *group_name);
int dqvl1_bind_group(DQVL1_HANDLE_INFO *handle, const char *group_name, const char *face_token);
int dqvl1_unbind_group(DQVL1_HANDLE_INFO *handle, const char *group_name, const char *face_token);
int dqvl1_bind_group_by_image_token(DQVL1_HANDLE_INFO *handle, const char *group_name, const char *image_token);
int dqvl1_unbind_group_by_image_token(DQVL1_HANDLE_INFO *handle, const char *group_name, const char *image_token);
int dqvl1_delete_face(DQVL1_HANDLE_INFO *handle, const char *face_token);
int dqvl1_delete_face_by_image_token(DQVL1_HANDLE_INFO *handle, const char *image_token);
int dqvl1_delete_face_batch_by_image_token(DQVL1_HANDLE_INFO *handle, const DQVL1_STRING_LIST_ST *image_tokens,
                                           int32_t *results);
int dqvl1_get_face_image(DQVL1_HANDLE_INFO *handle, const char *face_token, uint8_t **picture, int32_t *size);
int dqvl1_get_face_image_by_image_token(DQVL1_HANDLE_INFO *handle, const char *image_token, uint8_t **picture,
                                        int32_t *size);

/* The picture-to-feature steps, shared with re-extraction and conversions. */
int local3559a_daxface_convert_jpg_for_add_face(const uint8_t *jpeg, uint32_t size, DQVL1_NV21_IMAGE_ST *image);
int local3559a_daxface_jpg_feature(int channel, const uint8_t *jpeg, uint32_t size, DQVL1_JPG_FEATURE_ST *rec);

/* Recognition. */
int dqvl1_recognize(const char *const *group_names, int32_t group_count, const DQVL1_RECOGNIZE_PARAM_ST *param,
                    const DQVL1_FEATURE_DATA_ST *features, int32_t feature_count,
                    DQVL1_RECOGNIZE_RESULT_ST **result);

#ifdef __cplusplus
}
#endif

#endif
