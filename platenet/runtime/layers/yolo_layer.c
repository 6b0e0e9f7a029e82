/* Yolo output layer: logistic box offsets, objectness and classes for the
 * anchors its mask selects, its option reader and the decoders of one layer
 * and of every yolo layer of a network. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"
#include "layers/output_layer_common.h"
#include "platenet/detection.h"
#include "layers/section_parsers.h"

/* Each anchor owns classes + 5 consecutive planes of w * h values: x, y, width, height, objectness
   and then the classes. Planes 2 and 3 are left raw because get_yolo_boxes applies the exponential
   to them. */
static void forward_yolo_layer(layer *l)
{
    const yolo_params *p = l->params;
    /* A layer with an empty mask has no channels and nothing to do. */
    if (l->outputs == 0)
        return;
    int fi;
    char *work = output_layer_load_input(l, &fi);
    const size_t es = FFMT_BYTES(fi);
    const int wh = l->w * l->h;
    for (int j = 0; j < p->n; ++j) {
        /* On a 13x13 grid with 80 classes a block is 85 * 169 = 14365 values. The calls below
           activate the first 338, skip 338 and activate the remaining 13689. */
        size_t base = (size_t)j * wh * (p->classes + 5);
        activate_array_cpu(work + base * es, 2 * wh, LOGISTIC, fi);
        activate_array_cpu(work + (base + 4 * (size_t)wh) * es, (p->classes + 1) * wh,
                           LOGISTIC, fi);
    }
    output_layer_finish(l, work, fi);
}

static void print_yolo_layer(layer *l)
{
    printf("%3d %7s %3d\n", l->index, "yolo", l->index - 1);
}

int init_yolo_layer(layer *l, network *net, int index, int w, int h, int n, int total,
                    const int *mask, int classes, int anchor_count, const float *anchors)
{
    layer_begin(l, net, index, YOLO, forward_yolo_layer);
    l->flags |= LAYER_FLAG_CPU; /* a CPU output on a device as well */
    l->ffmt = FFMT_FLT32;
    l->print = print_yolo_layer;
    if (n < 0 || total < 0 || classes < 0 || (n > 0 && total <= 0)) {
        printf("yolo(%d): invalid n=%d total=%d classes=%d\n", index, n, total, classes);
        return layer_fail(l);
    }
    int64_t c = (int64_t)n * (classes + 5);
    /* An anchor count of zero is allowed, so the check gets a depth of 1 in place of 0. */
    if (!layer_check_geometry("yolo", index, w, h, c > 0 ? c : 1, (int64_t)w * h))
        return layer_fail(l);
    /* Mask entries select anchor pairs in the decoder, so each one has to lie below total. Without
       a mask the first n anchors are used in order. */
    for (int j = 0; mask && j < n; ++j)
        if (mask[j] < 0 || mask[j] >= total) {
            printf("yolo(%d): mask entry %d is not one of the %d anchors\n", index, mask[j],
                   total);
            return layer_fail(l);
        }
    /* Mask and anchors live in the same block: freeing the record frees them. */
    yolo_params *p = calloc(1, sizeof(*p) + (size_t)n * sizeof(int32_t) +
                                   (size_t)2 * total * sizeof(float));
    if (!p)
        return layer_fail(l);
    l->params = p;
    p->classes = classes;
    p->n = n;
    p->total = total;
    p->mask = (int32_t *)(p + 1);
    /* The floats start right after the n mask entries, two per anchor for all total anchors, not
       just the selected ones. */
    p->anchors = (float *)(p->mask + n);
    for (int j = 0; j < n; ++j)
        p->mask[j] = mask ? mask[j] : j;
    output_layer_anchors(p->anchors, 2 * total, anchor_count, anchors);
    output_layer_set_geometry(l, w, h, (int)c);
    return 0;
}

layer *make_yolo_layer(network *net, int index, int w, int h, int n, const int *mask,
                       int total, int classes, int anchor_count, const float *anchors)
{
    PN_MAKE_LAYER(
        init_yolo_layer(l, net, index, w, h, n, total, mask, classes, anchor_count, anchors));
}

int parse_yolo_section(layer *l, network *net, int v, list *o, section_geometry g)
{
    int classes = option_find_int(o, "classes", 20, 0);
    int total = option_find_int(o, "num", 1, 0);
    int *mask = NULL;
    float *anchors = NULL;
    int n = option_find_int_list(o, "mask", &mask);
    int anchor_count = option_find_float_list(o, "anchors", &anchors);
    int rc = -1;
    /* The number of mask entries decides the expected depth: 3 entries with 80 classes need 3 * 85
       = 255 channels. Without a mask both sides are zero. */
    if (output_layer_depth_ok("yolo", v, n > 0 ? g.c : 0, (int64_t)n * (classes + 5)))
        rc = init_yolo_layer(l, net, v, g.w, g.h, n, total, mask, classes, anchor_count,
                             anchors);
    free(anchors);
    free(mask);
    return rc;
}

/* Writes one box and one row per candidate above the threshold, packed from index 0 with matching
   positions. There is no capacity argument: the caller must provide room for w * h * n candidates,
   each row holding classes + 1 floats. */
int get_yolo_boxes(const layer *l, int w, int h, int netw, int neth, float thresh,
                   float **rows, box *boxes, int relative, int letter)
{
    const yolo_params *p = l->params;
    const float *out = l->output;
    const int wh = l->w * l->h;
    int count = 0;
    for (int i = 0; i < wh; ++i) {
        int row = i / l->w, col = i % l->w;
        for (int j = 0; j < p->n; ++j) {
            const float *cell = out + (size_t)j * wh * (p->classes + 5) + i;
            float objectness = cell[4 * (size_t)wh];
            /* Written as a negated comparison so that a NaN objectness is dropped as well. */
            if (!(objectness > thresh))
                continue;
            box *b = &boxes[count];
            /* Column 6 with an offset of 0.5 on a 13 wide grid gives 0.5, relative to the image
               width. */
            b->x = ((float)col + cell[0]) / (float)l->w;
            b->y = ((float)row + cell[wh]) / (float)l->h;
            /* Anchor sizes are in network input pixels, hence the division by netw. Mask entry 6
               picks anchors 12 and 13 as width and height; a raw value of 0 yields the anchor size
               itself. */
            b->w = fast_expf(cell[2 * (size_t)wh]) * p->anchors[2 * p->mask[j]] / (float)netw;
            b->h = fast_expf(cell[3 * (size_t)wh]) * p->anchors[2 * p->mask[j] + 1] /
                   (float)neth;
            float *r = rows[count];
            float top = 0.0f;
            for (int k = 0; k < p->classes; ++k) {
                float prob = objectness * cell[(size_t)(5 + k) * wh];
                /* With objectness 0.8, class values 0.9 and 0.5 and a threshold of 0.5, the row
                   gets 0.72 and 0, and 0.72 as its last entry. That entry is the best product
                   before thresholding, so it can be nonzero when all classes are 0. */
                r[k] = prob > thresh ? prob : 0.0f;
                if (k == 0 || prob > top)
                    top = prob;
            }
            r[p->classes] = top;
            ++count;
        }
    }
    correct_region_boxes(boxes, count, w, h, netw, neth, relative, letter);
    return count;
}

/* Gives the upper bound for the rows and boxes passed to get_yolo_detections. Grids of 13, 26 and
   52 with 3 anchors each add up to 507 + 2028 + 8112 = 10647. */
int yolo_detection_capacity(const network *net)
{
    int64_t total = 0;
    for (int i = 0; i < net->n; ++i) {
        const layer *l = &net->layers[i];
        if (l->type == YOLO && l->params)
            total += (int64_t)l->w * l->h * ((const yolo_params *)l->params)->n;
    }
    return (int)total;
}

int get_yolo_detections(const network *net, int w, int h, int netw, int neth, float thresh,
                        float **rows, box *boxes, int relative, int letter)
{
    int count = 0;
    for (int i = 0; i < net->n; ++i) {
        const layer *l = &net->layers[i];
        if (l->type == YOLO && l->params)
            count += get_yolo_boxes(l, w, h, netw, neth, thresh, rows + count, boxes + count,
                                    relative, letter);
    }
    return count;
}
