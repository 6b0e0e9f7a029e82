/* Records the capture engine shares between its parts and with the public
 * interface: start and configuration records, fed frames, held frame ids,
 * filed capture results, delivered results with faces and crops, the still
 * request slot, the crop picture records and the intrusive list. All are
 * plain fixed-size structures; their layout is checked below. */
#ifndef FACEMW_HI3559_CAPTURE_RECORDS_H
#define FACEMW_HI3559_CAPTURE_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most items, faces, crops and held frames of one result. */
#define HI3559_CAPTURE_FACE_MAX 128
/* Sizes an array embedded in each capture item, so one more byte here costs 128 bytes per filed
   result and also moves the fields behind it, which the layout checks then reject. */
#define HI3559_FEATURE_BYTES_MAX 2048
#define HI3559_FEATURE_REQ_NUM 8
/* Bytes of user data of a track node (a HI3559_TRACK_CAPTURE_ST). */
#define HI3559_TRACK_USER_DATA_SIZE 336

/* ---- intrusive circular list with a sentinel ---- */

typedef struct HI3559_LIST_ST {
    struct HI3559_LIST_ST *next;
    struct HI3559_LIST_ST *prev;
} HI3559_LIST_ST;

/* An empty list is a head that points to itself, so this must run before the other operations. A
   head must not be copied or moved while in use, because its neighbours hold its address. */
static inline void hi3559_list_init(HI3559_LIST_ST *head)
{
    head->next = head->prev = head;
}

/* A zero-filled head does not count as empty, since NULL differs from the head's own address. */
static inline int hi3559_list_empty(const HI3559_LIST_ST *head)
{
    return head->next == head;
}

/* prev and next must be adjacent. In an empty list both are the head, and the same four writes
   make the node its only member. The node's old links are overwritten, so take it off its former
   list first. */
static inline void hi3559_list_link(HI3559_LIST_ST *node, HI3559_LIST_ST *prev, HI3559_LIST_ST *next)
{
    node->next = next;
    node->prev = prev;
    prev->next = node;
    next->prev = node;
}

/* With A, B on the list, adding N gives N, A, B. */
static inline void hi3559_list_add_front(HI3559_LIST_ST *head, HI3559_LIST_ST *node)
{
    hi3559_list_link(node, head, head->next);
}

/* With A, B on the list, adding N gives A, B, N. The head's prev is the tail, so no walk is
   needed; taking from the front then yields first in, first out. */
static inline void hi3559_list_add_back(HI3559_LIST_ST *head, HI3559_LIST_ST *node)
{
    hi3559_list_link(node, head->prev, head);
}

/* The node must be on a list. Its links become NULL, so it cannot be deleted again before it is
   relinked, and a loop that deletes while walking must save next beforehand. No head is needed:
   removing the last node leaves the head pointing to itself. */
static inline void hi3559_list_del(HI3559_LIST_ST *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = NULL;
}

/* ---- start and configuration ---- */

typedef struct HI3559_CAPTURE_INIT_ST {
    uint32_t bind_cpu_num;
    uint32_t feat_size_mode;
    uint32_t ds_mode;
    uint32_t video_chn_num;
    uint32_t static_chn_num;
} HI3559_CAPTURE_INIT_ST;

/* The paths are bare pointers. Copying this record copies the addresses and not the text, so the
   strings must outlive whichever copy still reads them. */
typedef struct HI3559_DET_CONFIG_ST {
    float detect_threshold;
    float postfilter_threshold;
    float gender_threshold;
    int32_t dev_type;
    int32_t use_face_head;
    int32_t use_fine_landmark;
    const char *fine_path;
    const char *det_path;
    uint64_t reserved[2];
} HI3559_DET_CONFIG_ST;

/* Three ints take 12 bytes and 4 bytes of padding align model_path at 16. encrypt sits at 32,
   followed by 7 bytes of padding. */
typedef struct HI3559_FEAT_CONFIG_ST {
    int32_t dev_type;
    int32_t feature_size;
    int32_t model_type;
    const char *model_path;
    const char *stn_path;
    uint8_t encrypt;
} HI3559_FEAT_CONFIG_ST;

typedef struct HI3559_IOU_TRACK_CONFIG_ST {
    float score_threshold;
    float cost_threshold;
    int32_t t_min_head;
    int32_t t_min_face;
    int32_t m_tolerance;
    int32_t max_history_len;
    float smooth_factor;
} HI3559_IOU_TRACK_CONFIG_ST;

/* Sixteen settings and three reserved words, 4 bytes wide throughout, give 19 * 4 = 76 bytes
   without padding. A new setting has to take over a reserved word to keep that size. */
typedef struct HI3559_OPT_CONFIG_ST {
    float min_face;
    float yaw_th;
    float pitch_th;
    float blur_th;
    int32_t channel_num;
    int32_t do_ioutrack;
    int32_t do_poseblur;
    int32_t do_feature;
    int32_t do_search;
    int32_t dsp_enable;
    int32_t do_liveness;
    int32_t feature_frame_interval;
    int32_t top_k;
    int32_t frame_interval;
    int32_t face_sum;
    int32_t fast;
    int32_t reserved[3];
} HI3559_OPT_CONFIG_ST;

typedef struct HI3559_FACE_ATTR_CONFIG_ST {
    int32_t dev_type;
    const char *model_path;
} HI3559_FACE_ATTR_CONFIG_ST;

/* The parts follow one another without gaps: 16 + 56 = 72, + 40 = 112, + 28 = 140, + 76 = 216, +
   16 = 232. Growing one part shifts those behind it and breaks the checks below. */
typedef struct HI3559_CAPTURE_CFG_ST {
    int32_t enable; /* the public interface writes 1; not read */
    int32_t reserved;
    float crop_scale;
    int32_t frame_hold;
    HI3559_DET_CONFIG_ST det_config;
    HI3559_FEAT_CONFIG_ST feat_config;
    HI3559_IOU_TRACK_CONFIG_ST iou_track_config;
    HI3559_OPT_CONFIG_ST opt_config;
    HI3559_FACE_ATTR_CONFIG_ST face_attr_config;
} HI3559_CAPTURE_CFG_ST;

typedef struct HI3559_THRESHOLD_CFG_ST {
    int32_t track_new_threshold;
    int32_t track_timeout_threshold;
    int32_t track_removed_threshold;
    int32_t track_missed_count;
    int32_t reserved[3];
} HI3559_THRESHOLD_CFG_ST;

/* ---- fed video frames ---- */

typedef struct HI3559_IMAGE_INFO_ST {
    uint64_t reserved0;
    uint64_t frame_id;
    uint32_t format; /* 6 NV21, 3 grey */
    /* Height comes before width here, but after it in HI3559_FEED_IMAGE_ST, so fill these records
       by field name and not by position. */
    uint32_t height;
    uint32_t width;
    uint32_t size;
    uint32_t carried32;
    uint64_t carried64;
    /* Held as an integer, so the record does not own the frame. Test for 0 before casting it to a
       pointer. */
    uint64_t video_frame; /* address of the caller's VIDEO_FRAME_INFO_S, or 0 */
    uint64_t reserved1;
} HI3559_IMAGE_INFO_ST;

/* Strides and addresses are kept per plane, with room for three. NV21 needs two, luma and
   interleaved chroma. */
typedef struct HI3559_FEED_IMAGE_ST {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t stride[3];
    uint64_t phy_addr[3];
    uint64_t vir_addr[3];
    uint64_t frame_id;
} HI3559_FEED_IMAGE_ST;

/* A single count serves both arrays and must stay within 0 to 128, as the storage is fixed. */
typedef struct HI3559_FRAME_ID_LIST_ST {
    int32_t count;
    uint64_t values[HI3559_CAPTURE_FACE_MAX];
    uint64_t frame_ids[HI3559_CAPTURE_FACE_MAX];
} HI3559_FRAME_ID_LIST_ST;

/* ---- face records ---- */

typedef struct HI3559_BOX_ST {
    /* The box is stored as edges, not as a size: left 10 and right 50 mean a width of 40. */
    float left;
    float top;
    float right;
    float bottom;
    float score;
} HI3559_BOX_ST;

typedef struct HI3559_DET_RESULT_ST {
    HI3559_BOX_ST rect;
    HI3559_BOX_ST head_rect;
    HI3559_BOX_ST face_rect;
} HI3559_DET_RESULT_ST;

typedef struct HI3559_ATTR_RESULT_ST {
    float roll;
    float pitch;
    float yaw;
    float blurriness;
} HI3559_ATTR_RESULT_ST;

/* The SDK's attribute record of a face (36 floats), copied unchanged. */
typedef struct HI3559_FACEATTR_RESULT_ST {
    float values[36];
} HI3559_FACEATTR_RESULT_ST;

/* Optional parts have a flag of their own (det_valid, attr_valid, feat_valid, image_valid,
   liveness_valid); test it before reading the part. faceattr_result has none. The feature is
   stored inline, so an item can be copied whole without sharing a buffer. */
typedef struct HI3559_CAPTURE_ITEM_ST {
    uint64_t frame_id;
    uint64_t track_id;
    int32_t item_type;
    int32_t quality_state;
    int32_t det_valid;
    HI3559_DET_RESULT_ST det_result;
    int32_t attr_valid;
    HI3559_ATTR_RESULT_ST attr_result;
    HI3559_FACEATTR_RESULT_ST faceattr_result;
    int32_t feat_valid;
    uint8_t feature[HI3559_FEATURE_BYTES_MAX];
    int32_t feature_item_size;
    int32_t image_valid;
    struct {
        int32_t height;
        int32_t width;
    } image_result;
    int32_t liveness_valid;
    float liveness;
} HI3559_CAPTURE_ITEM_ST;

/* Takes 24 + 128 * 2328 + 2056 = 300064 bytes whatever the number of faces, so keep it off small
   thread stacks and avoid needless copies. item_size must not exceed 128. */
typedef struct HI3559_CAPTURE_INFO_ST {
    uint64_t id;
    uint64_t algol_frame_id;
    int32_t state;
    int32_t item_size;
    HI3559_CAPTURE_ITEM_ST item[HI3559_CAPTURE_FACE_MAX];
    HI3559_FRAME_ID_LIST_ST image_status;
} HI3559_CAPTURE_INFO_ST;

/* ---- crop pictures ---- */

/* Formats of a crop picture. */
#define HI3559_IMAGE_FORMAT_YUV420 2u
#define HI3559_IMAGE_FORMAT_GRAY 3u
#define HI3559_IMAGE_FORMAT_RGB_SWAPPED 8u
#define HI3559_IMAGE_FORMAT_RGB 9u
/* Codes 6 and 3 mean the same in HI3559_IMAGE_INFO_ST. An NV21 picture needs width * height * 3 /
   2 bytes, so 640 x 480 takes 460800, against 307200 for grey. */
#define HI3559_IMAGE_FORMAT_NV21 6u

/* Only buffer is owned; do not free the plane pointers. A plain copy of the record shares the
   buffer, so exactly one copy may release it. With the width as row pitch, luma pixel x = 10, y =
   2 of a picture 100 wide lies at 2 * 100 + 10 = 210. */
typedef struct HI3559_RECT_IMAGE_ST {
    uint32_t format;
    uint32_t height;
    uint32_t width; /* also the row pitch */
    uint32_t carried;
    uint32_t size;
    uint32_t stride[3];
    uint8_t *plane[3];
    uint8_t *buffer; /* owned pixel buffer (tracked allocator) */
} HI3559_RECT_IMAGE_ST;

/* The right and bottom edges lie outside the crop, so the width is x2 - x1 with no + 1: x1 = 10
   and x2 = 74 give 64. */
typedef struct HI3559_CROP_RECT_ST {
    int32_t scale;
    int32_t x1;
    int32_t y1;
    int32_t x2; /* exclusive */
    int32_t y2; /* exclusive */
} HI3559_CROP_RECT_ST;

/* Kept as the user data of a track node, so it may not outgrow HI3559_TRACK_USER_DATA_SIZE. The
   image inside owns a pixel buffer; overwriting the record without releasing or handing over that
   buffer loses it. */
typedef struct HI3559_TRACK_CAPTURE_ST {
    uint64_t frame_id;
    uint64_t track_id;
    int32_t quality_state;
    HI3559_DET_RESULT_ST det_result;
    HI3559_ATTR_RESULT_ST attr_result;
    HI3559_FACEATTR_RESULT_ST faceattr_result;
    HI3559_RECT_IMAGE_ST image;
    HI3559_CROP_RECT_ST crop;
    float liveness;
} HI3559_TRACK_CAPTURE_ST;

/* Picture record of the rotation. */
typedef struct HI3559_PHY_IMAGE_ST {
    uint32_t format; /* 6 NV21 */
    uint32_t rotation;
    uint32_t width;
    uint32_t height;
    /* One stride serves both planes: NV21 chroma has half the rows, but its V and U byte pairs
       make a row as long as a luma row. */
    uint32_t stride;
    uint8_t *luma;
    uint8_t *chroma;
    uint64_t carried;
} HI3559_PHY_IMAGE_ST;

/* ---- delivered results ---- */

typedef struct HI3559_FACE_ITEM_ST {
    uint64_t frame_id;
    uint64_t track_id;
    int32_t feature_state; /* still answers: 0 feature attached, 1000 none */
    int32_t quality_state;
    HI3559_DET_RESULT_ST det_result;
    HI3559_ATTR_RESULT_ST attr_result;
    HI3559_FACEATTR_RESULT_ST faceattr_result;
    float liveness;
    /* A separate buffer, unlike the inline array of a capture item, so copying the face item
       shares it. hi3559_free_result_features releases these buffers for a still answer. */
    uint8_t *feature; /* tracked allocator */
    int32_t feature_size;
} HI3559_FACE_ITEM_ST;

/* Matches HI3559_TRACK_CAPTURE_ST up to and including image, 304 bytes, but has no crop rectangle.
   liveness therefore lies at another offset, and one record cannot be copied over the other as a
   whole. */
typedef struct HI3559_FACE_IMAGE_ST {
    uint64_t frame_id;
    uint64_t track_id;
    int32_t quality_state;
    HI3559_DET_RESULT_ST det_result;
    HI3559_ATTR_RESULT_ST attr_result;
    HI3559_FACEATTR_RESULT_ST faceattr_result;
    HI3559_RECT_IMAGE_ST image;
    float liveness;
} HI3559_FACE_IMAGE_ST;

typedef struct HI3559_FACE_LIST_ST {
    int32_t count;
    HI3559_FACE_ITEM_ST items[HI3559_CAPTURE_FACE_MAX];
} HI3559_FACE_LIST_ST;

typedef struct HI3559_IMAGE_LIST_ST {
    int32_t count;
    HI3559_FACE_IMAGE_ST items[HI3559_CAPTURE_FACE_MAX];
} HI3559_IMAGE_LIST_ST;

/* About 107 KiB of fixed storage, plus the feature and pixel buffers its entries point to. Freeing
   the record alone does not free those buffers. */
typedef struct HI3559_CAPTURE_RESULT_S {
    uint64_t id;
    int32_t state;
    HI3559_FACE_LIST_ST track_list;
    HI3559_FACE_LIST_ST face_list;
    HI3559_IMAGE_LIST_ST image_list;
    HI3559_FRAME_ID_LIST_ST image_status;
} HI3559_CAPTURE_RESULT_S;

/* Zero-filling a slot gives state 0 but not the free image_id, which is all ones, so both fields
   must be set when a slot is made free. */
typedef struct HI3559_FEATURE_REQ_ST {
    int32_t state; /* 0 free, 1 waiting for the SDK, 2 result filled */
    uint64_t image_id; /* all ones when free */
    HI3559_CAPTURE_RESULT_S *result;
    uint64_t user;
} HI3559_FEATURE_REQ_ST;

/* ---- layout checks ---- */

#ifdef __cplusplus
#define HI3559_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
/* C and C++ spell the compile-time check differently; the macro lets the same checks run in both. */
#define HI3559_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* A layout change stops the build here instead of shifting fields unnoticed. The sizes assume
   8-byte pointers: with 4-byte ones HI3559_DET_CONFIG_ST would be 48 bytes, not 56. */
HI3559_STATIC_ASSERT(sizeof(HI3559_CAPTURE_INIT_ST) == 20, "start record is five words");
HI3559_STATIC_ASSERT(sizeof(HI3559_DET_CONFIG_ST) == 56, "det_config layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_DET_CONFIG_ST, fine_path) == 24, "det_config layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_FEAT_CONFIG_ST) == 40, "feat_config layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_FEAT_CONFIG_ST, encrypt) == 32, "feat_config layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_IOU_TRACK_CONFIG_ST) == 28, "iou_track_config is 7 words");
HI3559_STATIC_ASSERT(sizeof(HI3559_OPT_CONFIG_ST) == 76, "opt_config is 19 words");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_CFG_ST, det_config) == 16, "capture_cfg layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_CFG_ST, feat_config) == 72, "capture_cfg layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_CFG_ST, iou_track_config) == 112, "capture_cfg layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_CFG_ST, opt_config) == 140, "capture_cfg layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_CFG_ST, face_attr_config) == 216, "capture_cfg layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_CAPTURE_CFG_ST) == 232, "capture_cfg layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_THRESHOLD_CFG_ST) == 28, "threshold_cfg is 7 words");
HI3559_STATIC_ASSERT(offsetof(HI3559_IMAGE_INFO_ST, format) == 16, "image info layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_IMAGE_INFO_ST, carried64) == 40, "image info layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_IMAGE_INFO_ST, video_frame) == 48, "image info layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_IMAGE_INFO_ST) == 64, "image info layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_FEED_IMAGE_ST, phy_addr) == 24, "feed image layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_FEED_IMAGE_ST) == 80, "feed image layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_FRAME_ID_LIST_ST, values) == 8, "frame id list layout");
/* The leading 8 bytes are the 4-byte count plus padding that aligns the 64-bit arrays; the whole
   is 8 + 2048 = 2056. */
HI3559_STATIC_ASSERT(sizeof(HI3559_FRAME_ID_LIST_ST) == 8 + 2 * 8 * HI3559_CAPTURE_FACE_MAX, "frame id list");
HI3559_STATIC_ASSERT(sizeof(HI3559_DET_RESULT_ST) == 60, "det_result is 15 floats");
HI3559_STATIC_ASSERT(sizeof(HI3559_FACEATTR_RESULT_ST) == 144, "faceattr_result is 144 bytes");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_ITEM_ST, det_result) == 28, "capture item layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_ITEM_ST, faceattr_result) == 108, "capture item layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_ITEM_ST, feature) == 256, "capture item layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_ITEM_ST, liveness) == 2324, "capture item layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_CAPTURE_ITEM_ST) == 2328, "capture item layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_INFO_ST, item) == 24, "capture info layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_RECT_IMAGE_ST) == 64, "crop picture layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_CROP_RECT_ST) == 20, "crop rectangle is five ints");
HI3559_STATIC_ASSERT(offsetof(HI3559_TRACK_CAPTURE_ST, image) == 240, "track capture layout");
/* An upper bound, not an exact size: 240 + 64 for the image + 20 for the crop + 4 for liveness =
   328, which leaves 8 of the 336 bytes. */
HI3559_STATIC_ASSERT(sizeof(HI3559_TRACK_CAPTURE_ST) <= HI3559_TRACK_USER_DATA_SIZE, "fits a track node");
HI3559_STATIC_ASSERT(offsetof(HI3559_FACE_ITEM_ST, det_result) == 24, "face item layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_FACE_ITEM_ST, liveness) == 244, "face item layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_FACE_ITEM_ST, feature) == 248, "face item layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_FACE_ITEM_ST) == 264, "face item layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_FACE_IMAGE_ST, image) == 240, "face image layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_FACE_IMAGE_ST) == 312, "face image layout");
HI3559_STATIC_ASSERT(offsetof(HI3559_CAPTURE_RESULT_S, track_list) == 16, "capture result layout");
HI3559_STATIC_ASSERT(sizeof(HI3559_FEATURE_REQ_ST) == 32, "feature request slot layout");

#ifdef __cplusplus
}
#endif

#endif
