/* Object-detector interface of libplatenet: loads a detection network whose
 * last layer is a region, yolo or SSD detection-output layer, prepares an
 * 8-bit planar picture for it and returns class, score and corner box per
 * detection. One thread at a time per handle. */
#ifndef PLATENET_ZUVDNN_DETECTOR_H
#define PLATENET_ZUVDNN_DETECTOR_H

#include <stdint.h>

#include "platenet/network.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zuvdnn_detection_t {
#ifdef __cplusplus
    int32_t class_id; /* "class" for C callers */
#else
    int32_t class;
#endif
    float score;
    float x0, y0, x1, y1; /* left, top, right, bottom, relative to the picture */
} zuvdnn_detection_t;

typedef struct zuvdnn_detector_t {
    int32_t classes;
    float thresh;
    char **labels; /* `classes` names, owned */
    int32_t w, h, c;
    network *net;  /* owned */
    float *input;  /* w * h * c floats, owned */
    int32_t max_results;
    zuvdnn_detection_t *results; /* max_results records, owned, filled by predict */
} zuvdnn_detector_t;

/* Selects the CPU (gpu_index = -1) for networks built afterwards; returns 0.
 * zuvdnn_detector_create calls it itself when it has not been called. */
int zuvdnn_init(void);

/* data_file may be null (the 20 built-in class names). max_results <= 0 means
 * 100; thresh <= 0 means 0.24 (region, yolo) or 0.45 (SSD). The handle is
 * the caller's (zuvdnn_detector_release); null on failure after a message. */
zuvdnn_detector_t *zuvdnn_detector_create(const char *data_file, const char *cfg,
                                          const char *weights, int max_results, float thresh);
/* image: c planes of img_w x img_h bytes (negative sizes: already at network
 * size). Returns the number of results written into d->results (valid until
 * the next call), or -1 for a null handle or picture or a zero size. */
int zuvdnn_detector_predict(zuvdnn_detector_t *d, const uint8_t *image, int img_w, int img_h,
                            int keep_channel_order);
/* 0, or -1 for null. */
int zuvdnn_detector_release(zuvdnn_detector_t *d);

#ifdef __cplusplus
}
#endif
#endif
