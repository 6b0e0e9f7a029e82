/* Plain records of the face SDK's C interface: the shared face records
 * (boxes, landmarks, tracker records, grades) and the configuration and
 * result records that cross between the face middleware and libfacesdk.
 * Every record is a plain value; none owns memory. */
#ifndef FACESDK_RECORDS_H
#define FACESDK_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared face records ------------------------------------------------ */

/* A box in the pixel coordinates of the image it was found in. */
typedef struct Rect {
    float x1;
    float y1;
    float x2;    /* width is x2 - x1 */
    float y2;    /* height is y2 - y1 */
    float score; /* confidence; sort key of the suppression */
} Rect;

/* A Rect with a word that travels with the box and is never interpreted. */
typedef struct Rect_b {
    float x1;
    float y1;
    float x2;
    float y2;
    float score;
    uint32_t extra;
} Rect_b;

/* One detection: the face box and the head box, both with its score. */
typedef struct DenseBoxRect {
    Rect rect;
    Rect head_rect;
} DenseBoxRect;

typedef struct Point2f {
    float x;
    float y;
} Point2f;

#define FACESDK_LANDMARK_COUNT 81

/* The landmark set of one face. */
typedef struct LANDMARKS {
    float score;
    Point2f points[FACESDK_LANDMARK_COUNT];
    DenseBoxRect det_box;
} LANDMARKS;

/* The landmark records of one picture or frame: items[0 .. size-1]. */
typedef struct LandmarkResults {
    LANDMARKS *items;
    uint64_t size;
} LandmarkResults;

/* One detection as the IoU tracker takes it. */
typedef struct DetectionResult {
    Rect rect;      /* matched against the tracks; score is the detection score */
    Rect head_rect; /* carried along unchanged */
    Rect face_rect; /* smoothed and reported */
    uint8_t has_face;
} DetectionResult;

/* One reported track: the DetectionResult fields, then the track id. */
typedef struct IouTrackerResult {
    Rect rect;
    Rect head_rect;
    Rect face_rect;
    uint8_t has_face;
    int64_t tracker_id;
} IouTrackerResult;

/* The grades of one face. */
typedef struct PoseBlurResult {
    float roll; /* radians */
    float pitch;
    float yaw;
    float blurriness; /* larger is blurrier */
    uint32_t extra;   /* never written: 0 */
} PoseBlurResult;

#define FACESDK_ATTR_COUNT 36

/* The attributes of one face: 36 floats, the first being the age. */
typedef struct FaceAttrResult {
    float _age;
    float values[FACESDK_ATTR_COUNT - 1];
} FaceAttrResult;

/* ---- Configuration records (copied by the pipeline) --------------------- */

typedef struct DetectorConfig {
    float detect_threshold;
    float postfilter_threshold;
    uint64_t dev_type;
    uint64_t use_face_head;
    uint8_t use_fine_landmark;
    const char *det_path;        /* null: built-in detector */
    const char *postfilter_path; /* null: built-in post filter */
    const char *fine_path;
    const char *poseblur_path;   /* null: built-in pose/blur */
} DetectorConfig;

typedef struct FeatureConfig {
    uint64_t feature_size;
    uint64_t dev_type;
    const char *stn_path;   /* null: built-in alignment stage */
    const char *model_path; /* enciphered feature model file */
    int32_t model_type;
    uint8_t reserved;
} FeatureConfig;

typedef struct FaceAttributeConfig {
    uint64_t dev_type;
    const char *model_path;        /* null: built-in model */
    const char *second_model_path; /* null: built-in model */
} FaceAttributeConfig;

typedef struct IouTrackerParams {
    float score_threshold;
    float cost_threshold;
    int32_t t_min_head;
    int32_t t_min_face;
    int32_t m_tolerance;
    int32_t max_history_len;
    float smooth_factor;
} IouTrackerParams;

typedef struct GlobConfig {
    float min_face;
    float yaw_th;
    float pitch_th;
    float blur_th;
    uint64_t channel_num; /* at most 16 */
    uint64_t top_k;
    uint64_t frame_interval;
    uint64_t face_sum;
    uint8_t fast;
    uint8_t do_feature;
    uint8_t do_search;
    uint8_t do_attr;
    uint8_t do_liveness;
    uint8_t reserved_flag;
    uint64_t ds_mode; /* dispatch mode 0, 1 or 2 */
    uint64_t bind_cpu_num;
    uint8_t manual_mode;
} GlobConfig;

/* Passed by value. */
typedef struct LivenessConfig {
    const char *model_path; /* null: built-in model */
    uint64_t dev_type;
} LivenessConfig;

/* ---- Result records (arrays owned by the pipeline) ---------------------- */

/* Filled by get_threadpool_result and get_static_result. The arrays belong to
 * the pipeline and stay valid until the next call on the same staging area. */
typedef struct ThreadPoolResult {
    IouTrackerResult *tracks;
    uint64_t track_num;
    int8_t **int8_features; /* always null */
    uint64_t int8_feature_num;
    float **features;
    uint64_t feature_num;
    PoseBlurResult *poseblurs;
    uint64_t poseblur_num;
    FaceAttrResult *attrs;
    uint64_t attr_num;
    float *liveness_scores;
    uint64_t liveness_num;
    uint64_t reserved[2];
    uint64_t *feature_image_ids;
    uint64_t *held_frame_ids; /* ascending */
    uint64_t held_frame_num;
    uint64_t channel;
    uint64_t frame_id;
    uint64_t kind; /* 2 face (or picture with faces), 1 frame with status 0, 0 otherwise */
} ThreadPoolResult;

/* Filled by get_threadpool_track_result. Arrays as for ThreadPoolResult. */
typedef struct ThreadPoolTrackerResult {
    IouTrackerResult *tracks;
    uint64_t track_num;
    PoseBlurResult *poseblurs;
    uint64_t poseblur_num;
    uint64_t *end_track_ids;
    uint64_t end_track_num;
    uint64_t channel;
    uint64_t frame_id;
    int64_t status;
} ThreadPoolTrackerResult;

/* Filled by get_threadpool_attr_result. Arrays as for ThreadPoolResult. */
typedef struct ThreadPoolAttrResult {
    uint64_t reserved[2];
    float **features;
    uint64_t feature_num;
    FaceAttrResult *attrs;
    uint64_t attr_num;
    float *liveness_scores;
    uint64_t liveness_num;
    uint64_t reserved2[2];
    uint64_t *feature_image_ids;
    uint64_t channel;
    uint64_t frame_id;
    uint64_t track_id;
    int64_t status;
    uint32_t tag;
} ThreadPoolAttrResult;

/* ---- Layout checks: both sides of the interface are built from these ---- */

#ifdef __cplusplus
#define FACESDK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define FACESDK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

FACESDK_STATIC_ASSERT(sizeof(Rect) == 20, "Rect is five floats");
FACESDK_STATIC_ASSERT(sizeof(Rect_b) == 24, "Rect_b is Rect plus a word");
FACESDK_STATIC_ASSERT(sizeof(DenseBoxRect) == 40, "DenseBoxRect is two Rects");
FACESDK_STATIC_ASSERT(offsetof(DenseBoxRect, head_rect) == 20, "head_rect follows rect");
FACESDK_STATIC_ASSERT(sizeof(Point2f) == 8, "Point2f is two floats");
FACESDK_STATIC_ASSERT(offsetof(LANDMARKS, points) == 4, "points follow score");
FACESDK_STATIC_ASSERT(offsetof(LANDMARKS, det_box) == 652, "det_box follows 81 points");
FACESDK_STATIC_ASSERT(sizeof(LANDMARKS) == 692, "LANDMARKS layout");
FACESDK_STATIC_ASSERT(offsetof(DetectionResult, face_rect) == 40, "DetectionResult layout");
FACESDK_STATIC_ASSERT(offsetof(DetectionResult, has_face) == 60, "DetectionResult layout");
FACESDK_STATIC_ASSERT(sizeof(DetectionResult) == 64, "DetectionResult layout");
FACESDK_STATIC_ASSERT(offsetof(IouTrackerResult, has_face) == 60, "IouTrackerResult layout");
FACESDK_STATIC_ASSERT(offsetof(IouTrackerResult, tracker_id) == 64, "IouTrackerResult layout");
FACESDK_STATIC_ASSERT(sizeof(IouTrackerResult) == 72, "IouTrackerResult layout");
FACESDK_STATIC_ASSERT(sizeof(PoseBlurResult) == 20, "PoseBlurResult layout");
FACESDK_STATIC_ASSERT(sizeof(FaceAttrResult) == 144, "FaceAttrResult is 36 floats");

FACESDK_STATIC_ASSERT(sizeof(DetectorConfig) == 64, "DetectorConfig is 64 bytes");
FACESDK_STATIC_ASSERT(offsetof(DetectorConfig, detect_threshold) == 0, "score threshold first");
FACESDK_STATIC_ASSERT(offsetof(DetectorConfig, dev_type) == 8, "DetectorConfig layout");
FACESDK_STATIC_ASSERT(offsetof(DetectorConfig, use_fine_landmark) == 24, "DetectorConfig layout");
FACESDK_STATIC_ASSERT(offsetof(DetectorConfig, det_path) == 32, "DetectorConfig layout");
FACESDK_STATIC_ASSERT(offsetof(DetectorConfig, poseblur_path) == 56, "DetectorConfig layout");
FACESDK_STATIC_ASSERT(sizeof(FeatureConfig) == 40, "FeatureConfig is 40 bytes");
FACESDK_STATIC_ASSERT(offsetof(FeatureConfig, stn_path) == 16, "FeatureConfig layout");
FACESDK_STATIC_ASSERT(offsetof(FeatureConfig, model_path) == 24, "FeatureConfig layout");
FACESDK_STATIC_ASSERT(offsetof(FeatureConfig, model_type) == 32, "FeatureConfig layout");
FACESDK_STATIC_ASSERT(offsetof(FeatureConfig, reserved) == 36, "FeatureConfig layout");
FACESDK_STATIC_ASSERT(sizeof(FaceAttributeConfig) == 24, "FaceAttributeConfig is 24 bytes");
FACESDK_STATIC_ASSERT(sizeof(IouTrackerParams) == 28, "IouTrackerParams uses 28 bytes");
FACESDK_STATIC_ASSERT(offsetof(IouTrackerParams, smooth_factor) == 24, "IouTrackerParams layout");
FACESDK_STATIC_ASSERT(sizeof(GlobConfig) == 80, "GlobConfig is 80 bytes");
FACESDK_STATIC_ASSERT(offsetof(GlobConfig, channel_num) == 16, "GlobConfig layout");
FACESDK_STATIC_ASSERT(offsetof(GlobConfig, face_sum) == 40, "GlobConfig layout");
FACESDK_STATIC_ASSERT(offsetof(GlobConfig, fast) == 48, "GlobConfig layout");
FACESDK_STATIC_ASSERT(offsetof(GlobConfig, do_attr) == 51, "GlobConfig layout");
FACESDK_STATIC_ASSERT(offsetof(GlobConfig, do_liveness) == 52, "GlobConfig layout");
FACESDK_STATIC_ASSERT(offsetof(GlobConfig, ds_mode) == 56, "GlobConfig layout");
FACESDK_STATIC_ASSERT(offsetof(GlobConfig, bind_cpu_num) == 64, "GlobConfig layout");
FACESDK_STATIC_ASSERT(offsetof(GlobConfig, manual_mode) == 72, "GlobConfig layout");
FACESDK_STATIC_ASSERT(sizeof(LivenessConfig) == 16, "LivenessConfig is two words");

FACESDK_STATIC_ASSERT(offsetof(ThreadPoolResult, reserved) == 96, "ThreadPoolResult layout");
FACESDK_STATIC_ASSERT(offsetof(ThreadPoolResult, feature_image_ids) == 112, "ThreadPoolResult layout");
FACESDK_STATIC_ASSERT(offsetof(ThreadPoolResult, kind) == 152, "ThreadPoolResult layout");
FACESDK_STATIC_ASSERT(sizeof(ThreadPoolResult) == 160, "ThreadPoolResult layout");
FACESDK_STATIC_ASSERT(sizeof(ThreadPoolTrackerResult) == 72, "ThreadPoolTrackerResult layout");
FACESDK_STATIC_ASSERT(offsetof(ThreadPoolAttrResult, features) == 16, "ThreadPoolAttrResult layout");
FACESDK_STATIC_ASSERT(offsetof(ThreadPoolAttrResult, feature_image_ids) == 80, "ThreadPoolAttrResult layout");
FACESDK_STATIC_ASSERT(offsetof(ThreadPoolAttrResult, status) == 112, "ThreadPoolAttrResult layout");
FACESDK_STATIC_ASSERT(offsetof(ThreadPoolAttrResult, tag) == 120, "ThreadPoolAttrResult layout");
FACESDK_STATIC_ASSERT(sizeof(ThreadPoolAttrResult) == 128, "ThreadPoolAttrResult layout");

#ifdef __cplusplus
}
#endif

#endif /* FACESDK_RECORDS_H */
