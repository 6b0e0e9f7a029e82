/* Synchronous model wrappers of the SDK glue: detect, feature and pose/blur
 * objects that carry their buffers and checks but no model (their init ends
 * with code 6), and an IoU tracker object backed by the face SDK. */
#ifndef FACEMW_SDK_LAYER0_SYNC_H
#define FACEMW_SDK_LAYER0_SYNC_H

#include <stdint.h>

#include "facesdk_records.h"
#include "hi_comm_svp.h"
#include "sdk_layer0_detect.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDK_LAYER0_FACE_WORDS 175
#define SDK_LAYER0_TRACK_ITEMS_MAX 512

/* One face record: word 0, 81 points (words 1-162), the box with its score
 * (163-167), one word not passed on, five words (169-173), one word. */
typedef struct SDK_LAYER0_FACE_RECORD_ST {
    uint32_t words[SDK_LAYER0_FACE_WORDS];
} SDK_LAYER0_FACE_RECORD_ST;

typedef struct SDK_LAYER0_FACES_ST {
    uint64_t count;
    const SDK_LAYER0_FACE_RECORD_ST *items;
} SDK_LAYER0_FACES_ST;

typedef struct SDK_LAYER0_SYNC_DETECT_ST {
    void *detector;
    struct {
        uint64_t count;
        SDK_LAYER0_FACE_RECORD_ST *items;
    } result;
} SDK_LAYER0_SYNC_DETECT_ST;

typedef struct SDK_LAYER0_SYNC_FEATURE_ST {
    void *feature;
    struct {
        uint8_t **items;
        uint64_t count;
    } result;
    uint64_t feature_size;
} SDK_LAYER0_SYNC_FEATURE_ST;

typedef struct SDK_LAYER0_SYNC_POSEBLUR_ST {
    void *poseblur;
    LANDMARKS *faces; /* 128 */
    struct {
        uint8_t *items; /* 2048 bytes */
        uint64_t count;
    } result;
} SDK_LAYER0_SYNC_POSEBLUR_ST;

typedef struct SDK_LAYER0_SYNC_TRACKER_ST {
    void *tracker;
    struct {
        SDK_LAYER0_TRACK_ITEM_ST *items; /* 512 */
        uint64_t count;
    } result;
} SDK_LAYER0_SYNC_TRACKER_ST;

int sdk_layer0_sync_detect_init(SDK_LAYER0_SYNC_DETECT_ST **out, uint32_t unused);
int sdk_layer0_sync_detect_deinit(SDK_LAYER0_SYNC_DETECT_ST **obj);
int sdk_layer0_sync_detect_proc(SDK_LAYER0_SYNC_DETECT_ST *obj, const SVP_IMAGE_S *image, uint32_t kind,
                                void **out);
int sdk_layer0_sync_feature_init(SDK_LAYER0_SYNC_FEATURE_ST **out, const uint64_t *feature_size);
int sdk_layer0_sync_feature_deinit(SDK_LAYER0_SYNC_FEATURE_ST **obj);
int sdk_layer0_sync_feature_proc(SDK_LAYER0_SYNC_FEATURE_ST *obj, const SVP_IMAGE_S *image,
                                 const SDK_LAYER0_FACES_ST *faces, uint32_t kind, void **out);
int sdk_layer0_sync_poseblur_init(SDK_LAYER0_SYNC_POSEBLUR_ST **out, uint32_t unused);
int sdk_layer0_sync_poseblur_deinit(SDK_LAYER0_SYNC_POSEBLUR_ST **obj);
int sdk_layer0_sync_poseblur_proc(SDK_LAYER0_SYNC_POSEBLUR_ST *obj, SVP_IMAGE_S *image,
                                  const SDK_LAYER0_FACES_ST *faces, uint32_t kind, void **out);
int sdk_layer0_sync_tracker_init(SDK_LAYER0_SYNC_TRACKER_ST **out, const SDK_LAYER0_IOU_CFG_ST *params);
int sdk_layer0_sync_tracker_deinit(SDK_LAYER0_SYNC_TRACKER_ST **obj);
int sdk_layer0_sync_tracker_proc(SDK_LAYER0_SYNC_TRACKER_ST *obj, const SDK_LAYER0_FACES_ST *faces, void **out);
/* The DetectionResult (landmark record) of a face record. */
void sdk_layer0_face_to_landmarks(const SDK_LAYER0_FACE_RECORD_ST *face, LANDMARKS *out);

#ifdef __cplusplus
}
#endif

#endif
