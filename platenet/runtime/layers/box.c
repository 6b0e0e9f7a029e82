/* Centre-box conversions and the two non-maximum suppressions run over the
 * score rows of the region and yolo decoders. */
#include <stdlib.h>

#include "kernels/fixed_point.h"
#include "platenet/box.h"

/* Converts boxes between pixel corners (left, top, right, bottom) and centre form scaled by image
   width and height, measures how far two boxes overlap, and suppresses duplicate detections. Both
   suppressors rank box indices by one score column, walk from the best down and zero scores in the
   caller's rows; boxes are neither moved nor removed. do_nms_obj ranks once and clears whole rows,
   while do_nms_sort ranks anew for each class and clears single scores. */
void int2box(const int *corners, box *out, int w, int h)
{
    /* Corners 10 and 30 with w 100 give 40 * 0.005 = 0.2, the centre as a fraction of the width. */
    out->x = (float)(corners[0] + corners[2]) * (1.0f / (float)w * 0.5f);
    out->y = (float)(corners[1] + corners[3]) * (1.0f / (float)h * 0.5f);
    out->w = (float)(corners[2] - corners[0]) * (1.0f / (float)w);
    out->h = (float)(corners[3] - corners[1]) * (1.0f / (float)h);
}

void float2box(const float *corners, box *out, int w, int h)
{
    out->x = (corners[0] + corners[2]) * (1.0f / (float)w * 0.5f);
    out->y = (corners[1] + corners[3]) * (1.0f / (float)h * 0.5f);
    out->w = (corners[2] - corners[0]) * (1.0f / (float)w);
    out->h = (corners[3] - corners[1]) * (1.0f / (float)h);
}

void box2float(box b, float *out, int w, int h)
{
    out[0] = (b.x - b.w / 2) * (float)w;
    out[1] = (b.y - b.h / 2) * (float)h;
    out[2] = (b.x + b.w / 2) * (float)w;
    out[3] = (b.y + b.h / 2) * (float)h;
}

void box2int(box b, int *out, int w, int h)
{
    float f[4];
    box2float(b, f, w, h);
    /* The added half rounds non-negative corners to the nearest pixel: 12.6 becomes 13.1, then 13.
       Corners outside the image are not clamped. */
    for (int i = 0; i < 4; ++i)
        out[i] = trunc_i32d((double)f[i] + 0.5);
}

/* The result is signed: spans 3..7 and 6..10 give 1, while 3..7 and 10..14 give -3, the gap
   between them. */
static float overlap_1d(float x1, float w1, float x2, float w2)
{
    float l1 = x1 - w1 / 2, l2 = x2 - w2 / 2;
    float r1 = x1 + w1 / 2, r2 = x2 + w2 / 2;
    float left = l1 > l2 ? l1 : l2;
    float right = r1 < r2 ? r1 : r2;
    return right - left;
}

float box_iou(box a, box b)
{
    float iw = overlap_1d(a.x, a.w, b.x, b.w);
    float ih = overlap_1d(a.y, a.h, b.y, b.h);
    /* Both overlaps must be positive, because two gaps of -3 and -2 would multiply to an area of
       6. */
    float inter = (iw > 0 && ih > 0) ? iw * ih : 0.0f;
    return inter / (a.w * a.h + b.w * b.h - inter);
}

typedef struct ranked {
    int index;
    float score;
} ranked;

static int by_descending_score(const void *pa, const void *pb)
{
    const ranked *a = pa, *b = pb;
    if (a->score > b->score)
        return -1;
    if (a->score < b->score)
        return 1;
    /* qsort promises no order for equal elements, so ties go to the lower index and the ranking
       stays repeatable. */
    return a->index - b->index;
}

/* Box indices sorted by descending rows[i][column]; null when out of memory. */
static ranked *rank_by_column(float **rows, int total, int column)
{
    ranked *order = malloc((size_t)total * sizeof(*order));
    if (!order)
        return NULL;
    for (int i = 0; i < total; ++i) {
        order[i].index = i;
        order[i].score = rows[i][column];
    }
    qsort(order, (size_t)total, sizeof(*order), by_descending_score);
    return order;
}

void do_nms_obj(const box *boxes, float **rows, int total, int classes, float thresh)
{
    if (total <= 0)
        return;
    /* The ranking score sits just after the class scores, so a row holds classes + 1 values. */
    ranked *order = rank_by_column(rows, total, classes);
    if (!order)
        return;
    for (int i = 0; i < total; ++i) {
        const int a = order[i].index;
        /* The live row is read, not the copy in order, so a box already suppressed cannot suppress
           others. */
        if (rows[a][classes] == 0)
            continue;
        for (int j = i + 1; j < total; ++j) {
            const int b = order[j].index;
            if (box_iou(boxes[a], boxes[b]) > thresh)
                for (int k = 0; k <= classes; ++k)
                    rows[b][k] = 0;
        }
    }
    free(order);
}

void do_nms_sort(const box *boxes, float **rows, int total, int classes, float thresh)
{
    if (total <= 0)
        return;
    /* Classes are handled independently: a box may lose one class to a better neighbour and keep
       its score for another. */
    for (int k = 0; k < classes; ++k) {
        ranked *order = rank_by_column(rows, total, k);
        if (!order)
            return;
        for (int i = 0; i < total; ++i) {
            const int a = order[i].index;
            if (rows[a][k] == 0)
                continue;
            for (int j = i + 1; j < total; ++j) {
                const int b = order[j].index;
                if (box_iou(boxes[a], boxes[b]) > thresh)
                    rows[b][k] = 0;
            }
        }
        free(order);
    }
}
