/* Synchronous model wrappers: detect, feature and pose/blur objects without
 * a model (their init answers 6 and frees what it made), and the IoU
 * tracker object over the face SDK's stand-alone tracker. */
#include "sdk_layer0_sync.h"

#include <string.h>

#include "bl_memory.h"
#include "facesdk_face_models.h"
#include "facesdk_iou_tracker.h"

#include "bl_debug.h"

/* The source name is an argument because the objects here log under four different names. __func__
   and __LINE__ still expand where the macro is used. */
#define SYNC_ERR(src, fmt, ...)                                                                                 \
    bl_dbg_module_printf(BL_MOD_SDK_LAYER0, 1, "%s:%s(%d): " fmt, (src), __func__, __LINE__, ##__VA_ARGS__)

static const char *const kDetect = "sdk_layer0_sync_detect.c";
static const char *const kFeature = "sdk_layer0_sync_feature.c";
static const char *const kPoseblur = "sdk_layer0_sync_poseblur.c";
static const char *const kTracker = "sdk_layer0_sync_tracker.c";

/* sdk_layer0_face_to_landmarks fills a LANDMARKS as raw words, so its size must be exactly 692
   bytes. */
_Static_assert(sizeof(LANDMARKS) == 173 * 4, "a DetectionResult is 173 words");

/* Moves the bits without converting them. Words 0 to 167 keep their place, source word 168 is
   dropped, and source words 169 to 173 land at 168 to 172, which gives 168 + 5 = 173 words. A new
   field in either struct shifts these offsets. */
void sdk_layer0_face_to_landmarks(const SDK_LAYER0_FACE_RECORD_ST *face, LANDMARKS *out)
{
    uint32_t words[173];
    memcpy(words, face->words, 168 * 4);
    memcpy(words + 168, face->words + 169, 5 * 4);
    memcpy(out, words, sizeof(words));
}

/* Both allocations are released again before the build error is returned, and out is not written,
   so the caller must go by the return code. */
int sdk_layer0_sync_detect_init(SDK_LAYER0_SYNC_DETECT_ST **out, uint32_t unused)
{
    (void)unused;
    SDK_LAYER0_SYNC_DETECT_ST *obj = (SDK_LAYER0_SYNC_DETECT_ST *)bl_malloc(sizeof(*obj));
    if (obj == NULL) {
        SYNC_ERR(kDetect, "sdk_layer0_detector_init malloc error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    obj->result.items = (SDK_LAYER0_FACE_RECORD_ST *)bl_calloc(128, sizeof(SDK_LAYER0_FACE_RECORD_ST));
    if (obj->result.items == NULL) {
        SYNC_ERR(kDetect, "sdk_layer0_detect_init malloc error\n");
        bl_free(obj);
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* No detector model is attached to this object. */
    SYNC_ERR(kDetect, "make_detector error\n");
    bl_free(obj->result.items);
    bl_free(obj);
    (void)out;
    return SDK_LAYER0_ERR_BUILD;
}

/* The item array goes first because its pointer lives inside the object. The caller's own pointer
   is not cleared and must not be used again. */
int sdk_layer0_sync_detect_deinit(SDK_LAYER0_SYNC_DETECT_ST **obj)
{
    if (obj == NULL || *obj == NULL) {
        SYNC_ERR(kDetect, "input params is error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    bl_free((*obj)->result.items);
    bl_free(*obj);
    return SDK_LAYER0_OK;
}

/* Answers a valid request with an empty result. The pointer handed out refers to memory inside
   obj, so it must not be freed by the caller and ends with deinit. Bad arguments give
   SDK_LAYER0_ERR_NOMEM here, while a wrong image size gives SDK_LAYER0_ERR_PARAM. */
int sdk_layer0_sync_detect_proc(SDK_LAYER0_SYNC_DETECT_ST *obj, const SVP_IMAGE_S *image, uint32_t kind, void **out)
{
    if (obj == NULL || image == NULL || out == NULL || kind >= 3) {
        SYNC_ERR(kDetect, "input params is error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* Only exactly 1024 x 576 passes; smaller images are refused too. */
    if (image->u32Width != 1024 || image->u32Height != 576) {
        SYNC_ERR(kDetect, "not support image size(%d x %d)\n", (int)image->u32Width, (int)image->u32Height);
        return SDK_LAYER0_ERR_PARAM;
    }
    obj->result.count = 0;
    *out = &obj->result;
    return SDK_LAYER0_OK;
}

int sdk_layer0_sync_feature_init(SDK_LAYER0_SYNC_FEATURE_ST **out, const uint64_t *feature_size)
{
    (void)out;
    SDK_LAYER0_SYNC_FEATURE_ST *obj = (SDK_LAYER0_SYNC_FEATURE_ST *)bl_malloc(sizeof(*obj));
    if (obj == NULL) {
        SYNC_ERR(kFeature, "sdk_layer0_feature_init malloc error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* A missing size is accepted and stored as 0. */
    obj->feature_size = feature_size != NULL ? *feature_size : 0;
    SYNC_ERR(kFeature, "make_feature error\n");
    free_feature(obj->feature);
    bl_free(obj);
    return SDK_LAYER0_ERR_BUILD;
}

/* The feature handle is released before the object that holds it. */
int sdk_layer0_sync_feature_deinit(SDK_LAYER0_SYNC_FEATURE_ST **obj)
{
    if (obj == NULL || *obj == NULL) {
        SYNC_ERR(kFeature, "input params is error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    free_feature((*obj)->feature);
    bl_free(*obj);
    return SDK_LAYER0_OK;
}

/* Faces must be given, but neither its count nor its items are read. The result is empty and
   belongs to obj. Unlike the detect call, bad arguments and a wrong size share one error code. */
int sdk_layer0_sync_feature_proc(SDK_LAYER0_SYNC_FEATURE_ST *obj, const SVP_IMAGE_S *image,
                                 const SDK_LAYER0_FACES_ST *faces, uint32_t kind, void **out)
{
    if (obj == NULL || image == NULL || faces == NULL || out == NULL || kind >= 3) {
        SYNC_ERR(kFeature, "input params is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    if (image->u32Width != 1024 || image->u32Height != 576) {
        SYNC_ERR(kFeature, "not support image size(%d x %d)\n", (int)image->u32Width, (int)image->u32Height);
        return SDK_LAYER0_ERR_PARAM;
    }
    obj->result.count = 0;
    *out = &obj->result;
    return SDK_LAYER0_OK;
}

int sdk_layer0_sync_poseblur_init(SDK_LAYER0_SYNC_POSEBLUR_ST **out, uint32_t unused)
{
    (void)out;
    (void)unused;
    SDK_LAYER0_SYNC_POSEBLUR_ST *obj = (SDK_LAYER0_SYNC_POSEBLUR_ST *)bl_malloc(sizeof(*obj));
    if (obj == NULL) {
        SYNC_ERR(kPoseblur, "sdk_layer0_sync_poseblur_init malloc error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    obj->result.items = (uint8_t *)bl_malloc(2048);
    /* Room for 128 converted faces, the same number to which sdk_layer0_sync_poseblur_proc limits
       its loop. The two must change together. */
    obj->faces = (LANDMARKS *)bl_calloc(128, sizeof(LANDMARKS));
    if (obj->result.items == NULL || obj->faces == NULL) {
        SYNC_ERR(kPoseblur, "sdk_layer0_poseblur_init malloc error\n");
        bl_free(obj->result.items);
        bl_free(obj->faces);
        bl_free(obj);
        return SDK_LAYER0_ERR_NOMEM;
    }
    SYNC_ERR(kPoseblur, "make_pose_blur error\n");
    bl_free(obj->result.items);
    bl_free(obj->faces);
    bl_free(obj);
    return SDK_LAYER0_ERR_BUILD;
}

/* Both buffers are reached through the object, so the object is freed last. */
int sdk_layer0_sync_poseblur_deinit(SDK_LAYER0_SYNC_POSEBLUR_ST **obj)
{
    if (obj == NULL || *obj == NULL) {
        SYNC_ERR(kPoseblur, "input params is error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    bl_free((*obj)->result.items);
    bl_free((*obj)->faces);
    bl_free(*obj);
    return SDK_LAYER0_OK;
}

/* Converts the faces into the object's own array, retags the image and returns an empty result
   owned by obj. A NULL items pointer is allowed only with a count of 0. Images smaller than 1024 x
   576 are accepted here, unlike in the detect and feature calls. */
int sdk_layer0_sync_poseblur_proc(SDK_LAYER0_SYNC_POSEBLUR_ST *obj, SVP_IMAGE_S *image,
                                  const SDK_LAYER0_FACES_ST *faces, uint32_t kind, void **out)
{
    if (obj == NULL || image == NULL || faces == NULL || out == NULL || kind >= 3 ||
        (faces->count > 0 && faces->items == NULL)) {
        SYNC_ERR(kPoseblur, "input params is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    if (image->u32Width > 1024 || image->u32Height > 576) {
        SYNC_ERR(kPoseblur, "not support image size(%d x %d)\n", (int)image->u32Width, (int)image->u32Height);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Surplus faces are ignored without an error: a count of 200 converts the first 128, which is
       all obj->faces can hold. */
    uint64_t n = faces->count < 128 ? faces->count : 128;
    for (uint64_t i = 0; i < n; i++)
        sdk_layer0_face_to_landmarks(&faces->items[i], &obj->faces[i]);
    /* This writes to the caller's descriptor, which is why image is not const. Only the type tag
       changes; no pixels are converted. */
    image->enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    obj->result.count = 0;
    *out = &obj->result;
    return SDK_LAYER0_OK;
}

/* Builds the object, then the tracker, then the result array. Each failure releases what was made
   before it, and out is written only on full success. */
int sdk_layer0_sync_tracker_init(SDK_LAYER0_SYNC_TRACKER_ST **out, const SDK_LAYER0_IOU_CFG_ST *params)
{
    if (out == NULL || params == NULL) {
        SYNC_ERR(kTracker, "input params is error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    SDK_LAYER0_SYNC_TRACKER_ST *obj = (SDK_LAYER0_SYNC_TRACKER_ST *)bl_malloc(sizeof(*obj));
    if (obj == NULL) {
        SYNC_ERR(kTracker, "sdk_layer0_sync_tracker_init malloc error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* The values are matched by position, so their order must follow the members of
       IouTrackerParams. */
    IouTrackerParams p = {params->score_th,      params->cost_th,         params->t_min_head, params->t_min_face,
                          params->m_tolerance,   params->max_history_len, params->sm_factor};
    obj->tracker = make_ioutracker(&p);
    if (obj->tracker == NULL) {
        SYNC_ERR(kTracker, "make_ioutracker error\n");
        bl_free(obj);
        return SDK_LAYER0_ERR_BUILD;
    }
    /* sdk_layer0_sync_tracker_proc writes up to 128 items here, so SDK_LAYER0_TRACK_ITEMS_MAX must
       not fall below that. */
    obj->result.items =
        (SDK_LAYER0_TRACK_ITEM_ST *)bl_calloc(SDK_LAYER0_TRACK_ITEMS_MAX, sizeof(SDK_LAYER0_TRACK_ITEM_ST));
    if (obj->result.items == NULL) {
        SYNC_ERR(kTracker, "sdk_layer0_sync_tracker_init malloc error\n");
        free_ioutracker(obj->tracker);
        bl_free(obj);
        return SDK_LAYER0_ERR_NOMEM;
    }
    *out = obj;
    return SDK_LAYER0_OK;
}

int sdk_layer0_sync_tracker_deinit(SDK_LAYER0_SYNC_TRACKER_ST **obj)
{
    if (obj == NULL || *obj == NULL) {
        SYNC_ERR(kTracker, "input params is error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    free_ioutracker((*obj)->tracker);
    bl_free((*obj)->result.items);
    bl_free(*obj);
    return SDK_LAYER0_OK;
}

/* Converts the faces to landmarks, runs the tracker and copies its results into obj. The tracker
   also runs when there are no faces, with an empty input. The returned result is overwritten by
   the next call on the same object, so a caller who needs it longer must copy it. */
int sdk_layer0_sync_tracker_proc(SDK_LAYER0_SYNC_TRACKER_ST *obj, const SDK_LAYER0_FACES_ST *faces, void **out)
{
    if (obj == NULL || faces == NULL || out == NULL || (faces->count > 0 && faces->items == NULL)) {
        SYNC_ERR(kTracker, "input params is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    LANDMARKS *marks = NULL;
    if (faces->count > 0) {
        /* The limit is tested before the cast, so the count always fits 32 bits when it reaches
           the allocation. A count of 16777216 is refused without allocating. */
        if (faces->count > 0xFFFFFFu ||
            (marks = (LANDMARKS *)bl_calloc((uint32_t)faces->count, sizeof(LANDMARKS))) == NULL) {
            SYNC_ERR(kTracker, "landmark malloc error\n");
            return SDK_LAYER0_ERR_NOMEM;
        }
        for (uint64_t i = 0; i < faces->count; i++)
            sdk_layer0_face_to_landmarks(&faces->items[i], &marks[i]);
    }
    LandmarkResults input = {marks, faces->count};
    /* Starting from NULL and 0 means that a tracker call which writes nothing yields a count of 0. */
    IouTrackerResults results = {NULL, 0};
    cal_ioutracker(obj->tracker, &input, &results);
    /* Caps what is copied: 130 tracks give 128, and a NULL array gives 0 whatever size says. */
    uint64_t n = results.items != NULL ? (results.size < 128 ? results.size : 128) : 0;
    for (uint64_t i = 0; i < n; i++) {
        const IouTrackerResult *t = &results.items[i];
        SDK_LAYER0_TRACK_ITEM_ST *o = &obj->result.items[i];
        /* The rectangles are separate types on the two sides and are copied as bytes, so their
           layouts must stay the same. */
        memcpy(&o->detection_result.rect, &t->rect, sizeof(SDK_LAYER0_RECT_ST));
        memcpy(&o->detection_result.head_rect, &t->head_rect, sizeof(SDK_LAYER0_RECT_ST));
        memcpy(&o->detection_result.face_rect, &t->face_rect, sizeof(SDK_LAYER0_RECT_ST));
        o->detection_result.has_face = t->has_face;
        o->tracker_id = (uint64_t)t->tracker_id;
    }
    obj->result.count = n;
    *out = &obj->result;
    bl_free(marks);
    return SDK_LAYER0_OK;
}
