/* Region output layer: logistic box offsets, objectness and classes (or a
 * softmax over the classes) per anchor, its option reader and the decoder
 * that turns the map into centre boxes and score rows. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"
#include "layers/output_layer_common.h"
#include "platenet/detection.h"
#include "layers/section_parsers.h"

/* Squashes the raw map into probabilities and, on request, decodes it into boxes. Each anchor owns
   per consecutive planes of w * h values: box offsets first, then objectness at plane coords, then
   the classes. init_region_layer checks and stores these counts, the forward pass fills l->output,
   and get_region_boxes reads that buffer by the same layout, so it needs a finished forward pass.
   correct_region_boxes then maps the boxes from the network input to the image. */
static void forward_region_layer(layer *l)
{
    const region_params *p = l->params;
    int fi;
    char *work = output_layer_load_input(l, &fi);
    const size_t es = FFMT_BYTES(fi);
    const int wh = l->w * l->h;
    const int per = p->classes + p->coords + 1;
    for (int a = 0; a < p->n; ++a) {
        /* With 13x13 cells, 4 coords and 20 classes, wh is 169 and per is 25, so anchor 1 starts
           at element 4225 and its objectness at 4225 + 4 * 169 = 4901. */
        size_t base = (size_t)a * wh * per;
        /* Only x and y are squashed; width and height stay raw because the decoder takes their
           exponential. */
        activate_array_cpu(work + base * es, 2 * wh, LOGISTIC, fi);
        if (!p->background)
            activate_array_cpu(work + (base + (size_t)p->coords * wh) * es, wh, LOGISTIC, fi);
        if (!p->softmax)
            activate_array_cpu(work + (base + (size_t)(p->coords + 1) * wh) * es,
                               p->classes * wh, LOGISTIC, fi);
    }
    output_layer_finish(l, work, fi);
    if (p->softmax) {
        float *out = l->output;
        /* With background set, plane coords joins the softmax group instead of serving as
           objectness; otherwise the group starts one plane later. */
        size_t first = (size_t)(p->coords + (p->background ? 0 : 1)) * wh;
        softmax_cpu(out + first, p->classes + p->background, p->n, wh * per, wh, 1, wh,
                    out + first);
    }
}

static void print_region_layer(layer *l)
{
    printf("%3d %7s %3d                    %4dx%4dx%4d %4dx%4dx%4d %d\n", l->index, "region",
           l->index - 1, l->w, l->h, l->c, l->out_w, l->out_h, l->out_c, l->flags);
}

int init_region_layer(layer *l, network *net, int index, int w, int h, int n, int classes,
                      int coords, int softmax, int background, int anchor_count,
                      const float *anchors)
{
    layer_begin(l, net, index, REGION, forward_region_layer);
    l->flags |= LAYER_FLAG_CPU; /* a CPU output on a device as well */
    l->ffmt = FFMT_FLT32;
    l->print = print_region_layer;
    /* The decoder reads planes 0 to 3 as x, y, width and height, so fewer than four coords would
       make it take scores for sizes. */
    if (n <= 0 || classes < 0 || coords < 4) {
        printf("region(%d): invalid n=%d classes=%d coords=%d\n", index, n, classes, coords);
        return layer_fail(l);
    }
    int64_t c = (int64_t)n * (classes + coords + 1);
    if (!layer_check_geometry("region", index, w, h, c, (int64_t)w * h))
        return layer_fail(l);
    /* The anchors live in the same block: freeing the record frees them. */
    region_params *p = calloc(1, sizeof(*p) + (size_t)2 * n * sizeof(float));
    if (!p)
        return layer_fail(l);
    l->params = p;
    p->classes = classes;
    p->coords = coords;
    p->n = n;
    p->background = background;
    p->softmax = softmax;
    p->anchors = (float *)(p + 1);
    output_layer_anchors(p->anchors, 2 * n, anchor_count, anchors);
    output_layer_set_geometry(l, w, h, (int)c);
    return 0;
}

layer *make_region_layer(network *net, int index, int w, int h, int n, int classes,
                         int coords, int softmax, int background, int anchor_count,
                         const float *anchors)
{
    PN_MAKE_LAYER(init_region_layer(l, net, index, w, h, n, classes, coords, softmax,
                                    background, anchor_count, anchors));
}

int parse_region_section(layer *l, network *net, int v, list *o, section_geometry g)
{
    int coords = option_find_int(o, "coords", 4, 0);
    int classes = option_find_int(o, "classes", 20, 0);
    int n = option_find_int(o, "num", 1, 0);
    int softmax = option_find_int(o, "softmax", 0, 0);
    int background = option_find_int(o, "background", 0, 1);
    float *anchors = NULL;
    int anchor_count = option_find_float_list(o, "anchors", &anchors);
    if (!output_layer_depth_ok("region", v, g.c, (int64_t)n * (classes + coords + 1))) {
        free(anchors);
        return -1;
    }
    /* The anchor list is freed after this call whatever the result, so the layer must fill its own
       array and not keep this pointer. */
    int rc = init_region_layer(l, net, v, g.w, g.h, n, classes, coords, softmax, background,
                               anchor_count, anchors);
    free(anchors);
    return rc;
}

/* Returns the number of boxes kept. With only_objectness that is every cell and anchor, so boxes
   and rows may need w * h * n entries, and each row needs classes + 1 floats. */
int get_region_boxes(const layer *l, int w, int h, int netw, int neth, float thresh,
                     float **rows, box *boxes, int only_objectness, int relative, int letter)
{
    const region_params *p = l->params;
    const float *out = l->output;
    const int wh = l->w * l->h;
    const int per = p->classes + p->coords + 1;
    int count = 0;
    for (int i = 0; i < wh; ++i) {
        int row = i / l->w, col = i % l->w;
        for (int a = 0; a < p->n; ++a) {
            const float *cell = out + (size_t)a * wh * per + i;
            float scale = p->background ? 1.0f : cell[(size_t)p->coords * wh];
            box *b = &boxes[count];
            /* Cell 30 of a 13 wide map is row 2, column 4; an x of 0.5 gives (4 + 0.5) / 13 =
               0.346 of the width. */
            b->x = ((float)col + cell[0]) * (1.0f / (float)l->w);
            b->y = ((float)row + cell[wh]) * (1.0f / (float)l->h);
            /* Anchors are measured in grid cells: a raw value of 0 with an anchor of 2.6 on 13
               columns gives about 0.2. */
            b->w = fast_expf(cell[2 * (size_t)wh]) * p->anchors[2 * a] * (1.0f / (float)l->w);
            b->h = fast_expf(cell[3 * (size_t)wh]) * p->anchors[2 * a + 1] *
                   (1.0f / (float)l->h);
            float *r = rows[count];
            float top = 0.0f;
            for (int k = 0; k < p->classes; ++k) {
                float prob = scale * cell[(size_t)(p->coords + 1 + k) * wh];
                r[k] = prob > thresh ? prob : 0.0f;
                if (k == 0 || prob > top)
                    top = prob;
            }
            /* The slot after the classes keeps the best score before thresholding, even when the
               class entries were zeroed. */
            r[p->classes] = top;
            if (only_objectness)
                r[0] = scale;
            /* A rejected candidate leaves count unchanged, so the next one overwrites its box and
               row. */
            if (only_objectness || top > thresh)
                ++count;
        }
    }
    correct_region_boxes(boxes, count, w, h, netw, neth, relative, letter);
    return count;
}

void correct_region_boxes(box *boxes, int count, int w, int h, int netw, int neth,
                          int relative, int letter)
{
    int new_w = netw, new_h = neth;
    if (letter) {
        /* The tighter side fills the network input. A 640x480 image in 416x416 gives new_w 416 and
           new_h 480 * 416 / 640 = 312. */
        if ((float)netw / (float)w < (float)neth / (float)h) {
            new_w = netw;
            new_h = (int)((int64_t)h * netw / w);
        } else {
            new_h = neth;
            new_w = (int)((int64_t)w * neth / h);
        }
    }
    /* Half the padding as a fraction of the input: for new_h 312 of 416, off_y is 0.125 and
       scale_y 1.333, so y 0.125 maps to 0. Without letter the offsets are 0 and the scales 1. */
    const float off_x = (float)(netw - new_w) / 2.0f / (float)netw;
    const float off_y = (float)(neth - new_h) / 2.0f / (float)neth;
    const float scale_x = (float)netw / (float)new_w;
    const float scale_y = (float)neth / (float)new_h;
    for (int i = 0; i < count; ++i) {
        box *b = &boxes[i];
        b->x = (b->x - off_x) * scale_x;
        b->y = (b->y - off_y) * scale_y;
        b->w *= scale_x;
        b->h *= scale_y;
        if (!relative) {
            b->x *= (float)w;
            b->w *= (float)w;
            b->y *= (float)h;
            b->h *= (float)h;
        }
    }
}
