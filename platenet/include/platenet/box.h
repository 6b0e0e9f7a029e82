/* Centre boxes of the plate network runtime: conversions to and from corner
 * boxes and the two non-maximum suppressions over score rows. */
#ifndef PLATENET_BOX_H
#define PLATENET_BOX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Centre x, centre y, width, height, normalised to the picture. */
typedef struct box {
    float x, y, w, h;
} box;

/* Corner boxes x0, y0, x1, y1 in pixels of a w x h picture. */
void int2box(const int *corners, box *out, int w, int h);
void box2int(box b, int *out, int w, int h);
void float2box(const float *corners, box *out, int w, int h);
void box2float(box b, float *out, int w, int h);

/* Overlap (intersection over union) of two centre boxes. */
float box_iou(box a, box b);

/* rows[i] holds classes + 1 scores of box i, the last one the box's overall
 * score. Suppressed scores are set to 0 in place; boxes are not moved. */
void do_nms_obj(const box *boxes, float **rows, int total, int classes, float thresh);
void do_nms_sort(const box *boxes, float **rows, int total, int classes, float thresh);

#ifdef __cplusplus
}
#endif
#endif
