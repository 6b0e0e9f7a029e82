/* Region and yolo output layers of the plate network runtime and the
 * decoders that read centre boxes and score rows out of them. */
#ifndef PLATENET_DETECTION_H
#define PLATENET_DETECTION_H

#include "platenet/box.h"
#include "platenet/network.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct region_params {
    int32_t classes;
    int32_t coords;
    int32_t n;
    int32_t background;
    int32_t softmax;
    float *anchors; /* 2 * n values: width, height per anchor, in cells */
} region_params;

typedef struct yolo_params {
    int32_t classes;
    int32_t n;     /* anchors used by this layer (mask length) */
    int32_t total; /* anchors in the anchor list */
    int32_t *mask;
    float *anchors; /* 2 * total values, in network-input pixels */
} yolo_params;

/* 0, or -1 on bad geometry or memory (record cleared). */
int init_region_layer(layer *l, network *net, int index, int w, int h, int n, int classes,
                      int coords, int softmax, int background, int anchor_count,
                      const float *anchors);
/* New record owned by the caller (layer_release, free); null on failure. */
layer *make_region_layer(network *net, int index, int w, int h, int n, int classes,
                         int coords, int softmax, int background, int anchor_count,
                         const float *anchors);
/* rows and boxes: caller's arrays with room for w * h * n entries of the
 * layer, each row classes + 1 floats. Returns the number of boxes kept. */
int get_region_boxes(const layer *l, int w, int h, int netw, int neth, float thresh,
                     float **rows, box *boxes, int only_objectness, int relative, int letter);
void correct_region_boxes(box *boxes, int count, int w, int h, int netw, int neth,
                          int relative, int letter);

/* mask may be null (0 .. n - 1). */
int init_yolo_layer(layer *l, network *net, int index, int w, int h, int n, int total,
                    const int *mask, int classes, int anchor_count, const float *anchors);
layer *make_yolo_layer(network *net, int index, int w, int h, int n, const int *mask,
                       int total, int classes, int anchor_count, const float *anchors);
int get_yolo_boxes(const layer *l, int w, int h, int netw, int neth, float thresh,
                   float **rows, box *boxes, int relative, int letter);
/* Entries needed by get_yolo_detections: the sum of w * h * n over the
 * network's yolo layers. */
int yolo_detection_capacity(const network *net);
int get_yolo_detections(const network *net, int w, int h, int netw, int neth, float thresh,
                        float **rows, box *boxes, int relative, int letter);

#ifdef __cplusplus
}
#endif
#endif
