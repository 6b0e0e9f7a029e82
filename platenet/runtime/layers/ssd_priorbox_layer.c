/* SSD prior-box layer: the default boxes of a feature map and their
 * variances, computed once from the network input size. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "layers/layer_common.h"
#include "platenet/ssd.h"
#include "layers/section_parsers.h"

/* Turns a centre and a size in input pixels into corners relative to the image. With cx 150, bw 60
   and img_w 300 the horizontal edges are 0.4 and 0.6. */
static void write_prior(float *out, float cx, float cy, float bw, float bh, float img_w,
                        float img_h)
{
    out[0] = (cx - bw / 2.0f) / img_w;
    out[1] = (cy - bh / 2.0f) / img_h;
    out[2] = (cx + bw / 2.0f) / img_w;
    out[3] = (cy + bh / 2.0f) / img_h;
}

/* Fills the first half of the output with boxes, cell by cell in row order, and the second half
   with one variance per coordinate. Nothing depends on the input values, so one run is enough. The
   box loops have no bounds check of their own: they rely on init having matched the boxes written
   per cell with the size of the output. */
static void forward_ssd_priorbox_layer(layer *l)
{
    if (l->has_run)
        return;
    const ssd_priorbox_params *p = l->params;
    float *out = l->output;
    const float img_w = (float)l->net->w, img_h = (float)l->net->h;
    /* A step is the distance in input pixels between neighbouring cells. A 300 pixel wide input
       over 10 columns gives 30, so column 2 with an offset of 0.5 is centred at 75. */
    const float step_w = img_w / (float)l->w, step_h = img_h / (float)l->h;
    const int dim = l->out_h;
    size_t at = 0;
    for (int r = 0; r < l->h; ++r)
        for (int c = 0; c < l->w; ++c) {
            const float cx = ((float)c + p->offset) * step_w;
            const float cy = ((float)r + p->offset) * step_h;
            for (int k = 0; k < p->min_size_count; ++k) {
                const float s = p->min_sizes[k];
                write_prior(out + at, cx, cy, s, s, img_w, img_h);
                at += 4;
                if (p->max_size_count > 0) {
                    const float m = k < p->max_size_count ? p->max_sizes[k] : s;
                    /* The extra square has the geometric mean of both sizes as its side: 30 and
                       120 give 60. */
                    const float side = sqrtf(s * m);
                    write_prior(out + at, cx, cy, side, side, img_w, img_h);
                    at += 4;
                }
                for (int a = 0; a < p->ratio_count; ++a) {
                    const float ar = p->aspect_ratios[a];
                    /* Ratio 1 is already covered by the plain square above. Writing it again would
                       produce more boxes than the output has room for. */
                    if (fabsf(ar - 1.0f) < 1e-6f)
                        continue;
                    /* Splitting the ratio over both sides by its root keeps the area at s * s. For
                       s 60 and ratio 4 the box is 120 wide and 30 high. */
                    const float root = sqrtf(ar);
                    write_prior(out + at, cx, cy, s * root, s / root, img_w, img_h);
                    at += 4;
                }
            }
        }
    /* Clipping covers the boxes only; the variances in the second half stay as configured. */
    if (p->clip)
        for (int i = 0; i < dim; ++i)
            out[i] = out[i] < 0.0f ? 0.0f : (out[i] > 1.0f ? 1.0f : out[i]);
    /* A single variance is repeated for every coordinate. Four variances line up with the four
       coordinates of each box, because dim is a multiple of 4. */
    for (int i = 0; i < dim; ++i)
        out[dim + i] = p->variances[i % p->variance_count];
    l->has_run = 1;
}

static void print_ssd_priorbox_layer(layer *l)
{
    const ssd_priorbox_params *p = l->params;
    printf("%3d %7s %3d [%d,%d,%d,%d,%d]                       %4dx%4dx%4d %d\n", l->index,
           "ssdpri", l->in_layers[0], p->min_size_count, p->max_size_count, p->ratio_count,
           p->variance_count, p->priors_per_cell, l->out_w, l->out_h, l->out_c, l->flags);
}

/* Aspect ratios 1, then each new given ratio and (with flip) its reciprocal;
 * returns the count written into out (room for 1 + 2 * given). */
static int expand_ratios(const float *given, int count, int flip, float *out)
{
    int n = 0;
    out[n++] = 1.0f;
    for (int i = 0; i < count; ++i) {
        int listed = 0;
        /* Comparing with a tolerance drops repeats and a given 1. With flip, the list 2, 0.5
           becomes 1, 2, 0.5: the second entry is already present as the reciprocal of the first. */
        for (int j = 0; j < n && !listed; ++j)
            listed = fabsf(given[i] - out[j]) < 1e-6f;
        if (listed)
            continue;
        out[n++] = given[i];
        if (flip)
            out[n++] = 1.0f / given[i];
    }
    return n;
}

/* Copies all lists into the layer's own record, so the caller may free its arrays afterwards. The
   order matters: ratios are expanded before the box count is known, and that count fixes the
   output geometry. */
int init_ssd_priorbox_layer(layer *l, network *net, int index, int w, int h, int c, int from,
                            int flip, float offset, int clip, int min_size_count,
                            int max_size_count, int ratio_count, int variance_count,
                            const float *min_sizes, const float *max_sizes,
                            const float *aspect_ratios, const float *variances)
{
    layer_begin(l, net, index, SSD_PRIORBOX, forward_ssd_priorbox_layer);
    /* Computed on the CPU whatever the device. */
    l->flags = LAYER_FLAG_CPU;
    l->forward = forward_ssd_priorbox_layer;
    l->ffmt = FFMT_FLT32;
    l->print = print_ssd_priorbox_layer;
    /* Negative counts must be refused before they enter the size calculation, where they would
       turn into huge unsigned values. */
    if (min_size_count < 0 || max_size_count < 0 || ratio_count < 0 || variance_count < 0) {
        printf("ssd_priorbox(%d): negative list size\n", index);
        return layer_fail(l);
    }
    if (max_size_count > 0 && max_size_count != min_size_count)
        printf("ssd_priorbox: Number of min_size and max_size should be the same.\n");
    for (int k = 0; k < max_size_count && k < min_size_count; ++k)
        if (!(max_sizes[k] > min_sizes[k]))
            printf("ssd_priorbox: max_size must be greater than min_size.\n");
    static const float default_variance = 0.1f;
    /* Without given variances a single 0.1 is used. This also keeps variance_count above zero,
       which forward needs as it takes a remainder by it. */
    if (variance_count == 0) {
        variances = &default_variance;
        variance_count = 1;
    }
    if (variance_count != 1 && variance_count != 4)
        printf("ssd_priorbox: Must provide 1 or 4 variances.\n");
    for (int i = 0; i < variance_count; ++i)
        if (variances[i] <= 0)
            printf("ssd_priorbox: Variance should be non negative.\n");

    /* Room for the ratios is the worst case, 1 plus two per given ratio. Dropped repeats or a
       disabled flip leave some floats unused at the end of the block. */
    const size_t floats = (size_t)min_size_count + max_size_count + 1 + 2 * (size_t)ratio_count +
                          (size_t)variance_count;
    /* The lists live in the same block: freeing the record frees them. */
    ssd_priorbox_params *p = calloc(1, sizeof(*p) + floats * sizeof(float));
    l->in_layers = malloc(sizeof(int32_t));
    if (!p || !l->in_layers) {
        free(p);
        return layer_fail(l);
    }
    l->params = p;
    l->in_layers[0] = from;
    l->in_count = 1;
    p->clip = clip;
    p->offset = offset;
    p->min_sizes = (float *)(p + 1);
    p->max_sizes = p->min_sizes + min_size_count;
    p->aspect_ratios = p->max_sizes + max_size_count;
    p->min_size_count = min_size_count;
    p->max_size_count = max_size_count;
    /* The source pointer may be NULL when a list is empty, and memcpy requires valid pointers even
       for zero bytes. */
    if (min_size_count)
        memcpy(p->min_sizes, min_sizes, (size_t)min_size_count * sizeof(float));
    if (max_size_count)
        memcpy(p->max_sizes, max_sizes, (size_t)max_size_count * sizeof(float));
    p->ratio_count = expand_ratios(aspect_ratios, ratio_count, flip, p->aspect_ratios);
    /* The variances follow the ratios actually written, so this pointer can only be set after the
       expansion. */
    p->variances = p->aspect_ratios + p->ratio_count;
    memcpy(p->variances, variances, (size_t)variance_count * sizeof(float));
    p->variance_count = variance_count;
    p->priors_per_cell = p->ratio_count * min_size_count + max_size_count;
    /* Boxes written per cell: per min size one, one more with max sizes, one per ratio
     * other than 1. */
    int64_t per_cell = 0;
    for (int k = 0; k < min_size_count; ++k) {
        per_cell += 1 + (max_size_count > 0);
        for (int a = 0; a < p->ratio_count; ++a)
            per_cell += fabsf(p->aspect_ratios[a] - 1.0f) >= 1e-6f;
    }
    /* One min size, one max size and ratios 1, 2 and 0.5 give 4 on both sides. Two min sizes with
       one max size give 8 boxes written against 7 priors, which is refused because forward would
       write past the boxes' half. */
    if (per_cell != p->priors_per_cell) {
        printf("ssd_priorbox(%d): %lld boxes per cell do not match %d priors\n", index,
               (long long)per_cell, p->priors_per_cell);
        return layer_fail(l);
    }
    /* A 38x38 map with 4 priors per cell gives 23104 coordinates, and the output holds twice that.
       An empty prior set makes dim zero and is refused by the test below. */
    int64_t dim = (int64_t)w * h * p->priors_per_cell * 4;
    if (w <= 0 || h <= 0 || dim <= 0 || 2 * dim > PN_MAX_ELEMENTS) {
        printf("ssd_priorbox(%d): invalid geometry %dx%dx%d\n", index, w, h, c);
        return layer_fail(l);
    }
    l->w = w;
    l->h = h;
    l->c = c;
    l->out_w = 1;
    l->out_h = (int32_t)dim;
    /* Channel 0 holds the boxes and channel 1 the variances, each dim values long. */
    l->out_c = 2;
    l->out_plane = (int32_t)dim;
    l->inputs = w * h * c;
    l->outputs = (int32_t)(2 * dim);
    l->constant_output = 1;
    return 0;
}

layer *make_ssd_priorbox_layer(network *net, int index, int w, int h, int c, int from,
                               int flip, float offset, int clip, int min_size_count,
                               int max_size_count, int ratio_count, int variance_count,
                               const float *min_sizes, const float *max_sizes,
                               const float *aspect_ratios, const float *variances)
{
    PN_MAKE_LAYER(init_ssd_priorbox_layer(l, net, index, w, h, c, from, flip, offset, clip,
                                          min_size_count, max_size_count, ratio_count,
                                          variance_count, min_sizes, max_sizes,
                                          aspect_ratios, variances));
}

int parse_ssd_priorbox_section(layer *l, network *net, int v, list *o, section_geometry g)
{
    (void)g;
    int from = resolve_layer_index(v, option_find_int(o, "from", -1, 0));
    int flip = option_find_int(o, "flip", 1, 1);
    int clip = option_find_int(o, "clip", 0, 1);
    float offset = option_find_float(o, "offset", 1, 0.5f);
    /* All four start as NULL so that the frees at the end are valid whichever lists were present. */
    float *min_sizes = NULL, *max_sizes = NULL, *ratios = NULL, *variances = NULL;
    int n_min = option_find_float_list(o, "min_size", &min_sizes);
    int n_max = option_find_float_list(o, "max_size", &max_sizes);
    int n_ratio = option_find_float_list(o, "aspect_ratio", &ratios);
    int n_var = option_find_float_list(o, "variance", &variances);
    /* The message alone does not end the parsing. Init refuses the layer later, since the box
       count is then either zero or does not match. */
    if (n_min == 0)
        printf("Priorbox Layer must specify min_size.\n");
    int rc = -1;
    /* The source must come before this layer, because its output size is read right here. */
    if (from < 0 || from >= v) {
        printf("ssd_priorbox(%d): source layer %d is not an earlier layer\n", v, from);
    } else {
        const layer *s = &net->layers[from];
        rc = init_ssd_priorbox_layer(l, net, v, s->out_w, s->out_h, s->out_c, from, flip,
                                     offset, clip, n_min, n_max, n_ratio, n_var, min_sizes,
                                     max_sizes, ratios, variances);
    }
    free(variances);
    free(ratios);
    free(max_sizes);
    free(min_sizes);
    return rc;
}
