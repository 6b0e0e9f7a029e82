/* SDK glue of the capture engine: the detect configuration and how it
 * becomes the face SDK's records, the capability rows of the face modes, the
 * shared detect context, video frame submission and result taking, channel
 * resets, the still-picture road, feature comparison, feature meta, version
 * texts and the synchronous model wrappers. Codes are SDK_LAYER0_*. */
#ifndef FACEMW_SDK_LAYER0_DETECT_H
#define FACEMW_SDK_LAYER0_DETECT_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "facesdk_records.h"
#include "sdk_layer0_image.h"
#include "sdk_layer0_image_node.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the records and calls through which a caller drives one face-detection context from
   configuration to results. sdk_layer0_detect_init takes a configuration and gives out a context,
   which holds the pipeline pointer, two image managers, the capability record and the result
   records. The video, still, reset, comparison and meta calls all work on that context. Sending a
   picture and taking a result are separate calls, so the result record carries the image id and
   channel it belongs to. */
#define SDK_LAYER0_RESULT_MAX 128
/* Also the highest channel index that the 17-channel statistics tables accept. */
#define SDK_LAYER0_STATIC_CHN 16
#define SDK_LAYER0_FEATURE_SIZE 512
/* Equals 512 floats of 4 bytes, one SDK_LAYER0_FEATURE_SIZE vector in float form. */
#define SDK_LAYER0_FEATURE_SCRATCH 2048
/* Leaves out the terminator: the context's path buffers add one byte, so a path of exactly 256
   characters still fits. */
#define SDK_LAYER0_PATH_MAX 256
/* Image node kinds of the key. */
#define SDK_LAYER0_NODE_VIDEO 0u
#define SDK_LAYER0_NODE_STILL 1u

/* Also passed on its own to sdk_layer0_tracker_reset and the synchronous tracker, without the rest
   of the configuration. */
typedef struct SDK_LAYER0_IOU_CFG_ST {
    float score_th;
    float cost_th;
    int32_t t_min_head;
    int32_t t_min_face;
    int32_t m_tolerance;
    int32_t max_history_len;
    float sm_factor;
} SDK_LAYER0_IOU_CFG_ST;

/* The paths are bare pointers. Assigning this struct copies the pointers and not the text, so the
   strings must outlive every copy that still reads them. */
typedef struct SDK_LAYER0_DETECT_CFG_ST {
    int32_t feat_size_mode; /* 0 float, 2 int8, 1 carried only */
    struct {
        float det_threshold;
        float postfilter_threshold;
        float gender_threshold;
        uint32_t dev_type;
        /* 64 bits wide here but int32_t in the capability record and the size calls, so the value
           is narrowed on the way; modes 1 to 5 fit both. */
        int64_t face_head; /* face mode 1..5 */
        int32_t do_fine;
        const char *fine_path;
        const char *det_path;
        const char *postfilter_path;
        const char *poseblur_path;
    } det_cfg;
    struct {
        uint64_t feature_size; /* must be 512 */
        uint32_t dev_type;
        const char *model_path; /* null or at most 256 characters */
        const char *stn_path;
        int32_t model_type;
        int32_t encrypt;
    } feat_cfg;
    SDK_LAYER0_IOU_CFG_ST iou_cfg;
    struct {
        uint32_t dev_type;
        const char *model_path;
    } face_attr_cfg;
    struct {
        float min_face;
        float yaw_th;
        float pitch_th;
        float blur_th;
        int32_t channel_num;
        uint8_t do_ioutrack;
        uint8_t do_poseblur;
        uint8_t do_feature;
        uint8_t do_search;
        uint8_t do_attr;
        uint8_t dsp_enable;
        uint8_t do_liveness;
        int64_t feature_frame_interval;
        int32_t top_k;
        int32_t frame_interval;
        int32_t face_sum;
        int32_t fast;
        int32_t bind_cpu_num;
        int32_t ds_mode;
        int32_t manual;
    } opt_cfg;
} SDK_LAYER0_DETECT_CFG_ST;

typedef struct SDK_LAYER0_CAPABILITY_ST {
    int32_t face_head;
    int32_t func_version; /* 0 one image, 1 full-size and detection images */
    int32_t rotate;
    int32_t aspect_w;
    int32_t aspect_h;
    int32_t width;
    int32_t height;
    int32_t min_width;
    int32_t min_height;
    int32_t max_width;
    int32_t max_height;
    int32_t image_type; /* 1 converted into a node, 2 the caller's video frame */
    int32_t zero0;
    int32_t static_width;
    int32_t static_height;
    int32_t static_min_width;
    int32_t static_min_height;
    int32_t static_max_width;
    int32_t static_max_height;
    int32_t static_image_type;
    int32_t paste_image_type;
    int32_t zero1;
} SDK_LAYER0_CAPABILITY_ST;

/* Output of both size checks: they take the context and the frame as const and answer through this
   record and the return code. */
typedef struct SDK_LAYER0_IMAGE_FIT_ST {
    int32_t rotated;
    int32_t resize;
    int32_t width;
    int32_t height;
    int32_t paste;
    int32_t paste_width;
    int32_t paste_height;
} SDK_LAYER0_IMAGE_FIT_ST;

/* Five 4-byte floats without padding, 20 bytes, the same size as the box-with-score words 163-167
   of a face record. */
typedef struct SDK_LAYER0_RECT_ST {
    float x1;
    float y1;
    float x2;
    float y2;
    float score;
} SDK_LAYER0_RECT_ST;

typedef struct SDK_LAYER0_TRACK_ITEM_ST {
    struct {
        SDK_LAYER0_RECT_ST rect;
        SDK_LAYER0_RECT_ST head_rect;
        SDK_LAYER0_RECT_ST face_rect;
        uint8_t has_face;
    } detection_result;
    uint64_t tracker_id;
} SDK_LAYER0_TRACK_ITEM_ST;

typedef struct SDK_LAYER0_POSEBLUR_ST {
    float roll;
    float pitch;
    float yaw;
    float blurriness;
} SDK_LAYER0_POSEBLUR_ST;

/* The lists carry separate counts, so bound a loop by the count of the list being read. Most lists
   are pointers: a plain struct copy shares their storage with the original instead of duplicating
   it. */
typedef struct SDK_LAYER0_RESULT_ST {
    struct {
        SDK_LAYER0_TRACK_ITEM_ST *items;
        uint64_t n_item;
    } track_result;
    struct {
        uint8_t **items;
        /* Length of one vector, not of the whole list: 512 elements take 2048 bytes as float and
           512 as int8. */
        uint64_t feature_byte_size;
        uint64_t *image_id;
        uint64_t n_item;
    } feat_result;
    struct {
        SDK_LAYER0_POSEBLUR_ST *items;
        uint64_t n_item;
    } poseblur_result;
    struct {
        /* Stored inline, unlike the pointer lists, so copying a result also copies all 128
           entries. */
        FaceAttrResult items[SDK_LAYER0_RESULT_MAX];
        uint64_t face_size;
    } attr_result;
    int32_t det_status; /* 2 a face, 1 a finished frame, 0 a frame that ended early */
    struct {
        /* Entry i of track_id and entry i of image_id belong together. Both arrays end at 128
           entries, so this count must not exceed that. */
        uint64_t n_item;
        uint64_t track_id[SDK_LAYER0_RESULT_MAX];
        uint64_t image_id[SDK_LAYER0_RESULT_MAX];
    } image_status;
    struct {
        float *items;
        uint64_t n_item;
    } liveness_result;
    /* One id for the whole result, whereas feat_result and image_status hold an id per entry. */
    uint64_t image_id;
    uint64_t channel;
} SDK_LAYER0_RESULT_ST;

/* Holds four mutexes by value, two of its own and one in each image manager. It must therefore be
   used in place through its pointer, because POSIX gives no meaning to a copied mutex. */
typedef struct SDK_LAYER0_DETECT_CTX_ST {
    void *pool; /* the face SDK pipeline */
    SDK_LAYER0_DETECT_CFG_ST cfg;
    /* The five values from here to quant_level reappear in the same order in
       SDK_LAYER0_FEATURE_META_ST. */
    float alpha;
    float beta;
    float vmin;
    float vdiff;
    float quant_level;
    uint64_t feature_size;
    int32_t feature_byte_size;
    uint8_t *feat_buff;
    uint32_t channel_count;       /* video channels of the build (N_CH) */
    /* The range includes N_CH itself, so it takes channel_count + 1 records: with 4 video channels
       there are 5, and the last index is 4. */
    SDK_LAYER0_RESULT_ST *results; /* channels 0 .. N_CH */
    SDK_LAYER0_RESULT_ST still_result;
    SDK_LAYER0_IMAGE_NODE_MGR_ST node_mgr;
    SDK_LAYER0_PASTE_IMAGE_MGR_ST paste_mgr;
    SDK_LAYER0_CAPABILITY_ST cap;
    pthread_mutex_t mutex_a; /* feature meta and version requests */
    pthread_mutex_t mutex_b; /* video result taking */
    /* A char array cannot express a null path, so a flag is needed to tell an absent path from an
       empty one. */
    int32_t model_path_present;
    int32_t stn_path_present;
    char model_path[SDK_LAYER0_PATH_MAX + 1];
    char stn_path[SDK_LAYER0_PATH_MAX + 1];
} SDK_LAYER0_DETECT_CTX_ST;

typedef struct SDK_LAYER0_FEATURE_META_ST {
    float alpha;
    float beta;
    float vmin;
    float vdiff;
    float quant_level;
    uint64_t byte_size;
    const char *version; /* owned by the SDK; null without a model path */
} SDK_LAYER0_FEATURE_META_ST;

typedef struct SDK_LAYER0_VERSION_REQ_ST {
    const char *model_path;
    int32_t kind;
    int32_t sub_kind;
} SDK_LAYER0_VERSION_REQ_ST;

#define SDK_LAYER0_VERSION_TEXT_MAX 128

/* An array of pointers, so the vectors need not lie next to each other in memory. Neither the
   pointers nor the feature bytes can be changed through it. */
typedef struct SDK_LAYER0_FEATURE_LIST_ST {
    const void *const *items;
    uint64_t count;
} SDK_LAYER0_FEATURE_LIST_ST;

/* ---- configuration, capability, context ---- */

/* Video channels of this build. */
uint32_t sdk_layer0_channel_count(void);
int sdk_layer0_detect_init(SDK_LAYER0_DETECT_CTX_ST **out, const SDK_LAYER0_DETECT_CFG_ST *cfg);
int sdk_layer0_detect_deinit(SDK_LAYER0_DETECT_CTX_ST **ctx);
/* The caller must supply seven int32_t. In a parameter the [7] is only a pointer, so the compiler
   does not enforce the length. */
int sdk_layer0_get_facehead_image_size(int32_t face_head, int32_t out[7]);
int sdk_layer0_get_facehead_staticimage_size(int32_t face_head, int32_t out[7]);
int sdk_layer0_capability_init(SDK_LAYER0_DETECT_CTX_ST *ctx);
void sdk_layer0_cfg_dump(const SDK_LAYER0_DETECT_CFG_ST *cfg, const char *caller);
/* The SDK records of a configuration (the tables of the glue). */
void sdk_layer0_make_sdk_records(const SDK_LAYER0_DETECT_CFG_ST *cfg, DetectorConfig *det, FeatureConfig *feat,
                                 FaceAttributeConfig *attr, IouTrackerParams *iou, GlobConfig *glob);

/* ---- video road ---- */

int sdk_layer0_detect_frame_send(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame, uint64_t channel);
/* Hands out the address of a result record instead of filling one that the caller supplies. */
int sdk_layer0_detect_result_get(SDK_LAYER0_DETECT_CTX_ST *ctx, SDK_LAYER0_RESULT_ST **out);
int sdk_layer0_check_image_size(const SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame,
                                SDK_LAYER0_IMAGE_FIT_ST *fit);
int sdk_layer0_check_static_image_size(const SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame,
                                       SDK_LAYER0_IMAGE_FIT_ST *fit);
int sdk_layer0_get_paste_image_size(const SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame,
                                    int32_t *w, int32_t *h, int portrait);
/* Needs no context, because the range comes in as vmin and vdiff, values that the context and the
   feature meta also hold. sdk_layer0_quantize_fixed takes no range at all. */
int8_t sdk_layer0_quantize(float x, float vmin, float vdiff);
int8_t sdk_layer0_quantize_fixed(float x);
void sdk_layer0_detect_result_dump(const SDK_LAYER0_RESULT_ST *r);
void sdk_layer0_static_face_result_dump(const ThreadPoolResult *r);
int sdk_layer0_feature_to_txt(const char *path, const uint8_t *feature, int size);

/* ---- resets, stills, comparison, meta, versions ---- */

int sdk_layer0_tracker_reset(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IOU_CFG_ST *p, uint64_t channel);
int sdk_layer0_channel_reset(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_DETECT_CFG_ST *cfg, uint64_t channel);
int sdk_layer0_channel_reset_without_track_id(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_DETECT_CFG_ST *cfg,
                                              uint64_t channel);
/* Unlike sdk_layer0_detect_frame_send it has no channel argument. */
int sdk_layer0_face_send(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *picture);
int sdk_layer0_face_result_get(SDK_LAYER0_DETECT_CTX_ST *ctx, SDK_LAYER0_RESULT_ST **out);
/* One byte_len covers both vectors, so they must have the same format: a 2048-byte float vector
   cannot be paired with a 512-byte int8 one. */
int sdk_layer0_compare_1X1(SDK_LAYER0_DETECT_CTX_ST *ctx, const void *a, const void *b, uint64_t byte_len,
                           bool encrypted, float *score);
/* No size is passed for scores. With one score per pair it needs m->count x n->count floats, so 3
   features against 4 need room for 12. */
int sdk_layer0_compare_MXN(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_FEATURE_LIST_ST *m,
                           const SDK_LAYER0_FEATURE_LIST_ST *n, uint64_t byte_len, bool encrypted, float *scores);
int sdk_layer0_get_feature_meta_info(SDK_LAYER0_DETECT_CTX_ST *ctx, SDK_LAYER0_FEATURE_META_ST *out);
/* Works from the request alone, without a context. It is given no length for out, so the caller
   must bring a buffer large enough for the text. */
int sdk_layer0_get_sdk_version_info(const SDK_LAYER0_VERSION_REQ_ST *req, char *out);

#ifdef __cplusplus
}
#endif

#endif
