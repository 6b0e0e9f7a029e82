/* Up-sampling layer: nearest-neighbour enlargement, or with a negative
 * stride the summing down-sampling. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "layers/layer_common.h"

/* Both directions use the same kernel. The smaller image comes first in the argument list and the
   larger one second to last, so the reverse case swaps input and output and passes 0 instead of 1
   as the direction flag. */
static void forward_upsample_layer(layer *l)
{
    upsample_params *p = l->params;
    network *net = l->net;
    int f = net->ffmt;
    /* Down-sampling adds several input values into one output cell, so the output has to start
       from zero on every run. */
    memset(l->output, 0, (size_t)l->outputs * FFMT_BYTES(f));
    int prev_plane = layer_in_plane(l);
    if (!p->reverse)
        upsample_cpu(net->input, l->w, l->h, l->c, prev_plane, l->out_plane, p->stride, 1,
                     p->scale, l->output, f);
    else
        upsample_cpu(l->output, l->out_w, l->out_h, l->c, l->out_plane, prev_plane, p->stride,
                     0, p->scale, net->input, f);
    layer_finish_output(l, f, l->outputs);
}

static void print_upsample_layer(layer *l)
{
    upsample_params *p = l->params;
    printf("%3d %7s %3d                 %2d %4dx%4dx%4d %4dx%4dx%4d %d\n", l->index,
           p->reverse ? "dnsamp" : "upsamp", l->index - 1, p->stride, l->w, l->h, l->c,
           l->out_w, l->out_h, l->out_c, l->flags);
}

int init_upsample_layer(layer *l, network *net, int index, int w, int h, int c, int stride,
                        float scale)
{
    layer_begin(l, net, index, UPSAMPLE, forward_upsample_layer);
    l->print = print_upsample_layer;
    int reverse = stride < 0;
    /* Negating in 64 bits keeps the smallest int from overflowing. */
    int64_t s = reverse ? -(int64_t)stride : stride;
    /* Zero is tested first because the remainders would otherwise divide by it. Down-sampling
       needs an exact fit: 26x26 with stride -2 gives 13x13, while -4 is refused as 26 leaves a
       remainder of 2. */
    if (s == 0 || s > PN_MAX_ELEMENTS || (reverse && (w % s != 0 || h % s != 0))) {
        printf("upsample(%d): stride %d does not fit %dx%d\n", index, stride, w, h);
        return layer_fail(l);
    }
    int64_t ow = reverse ? w / s : (int64_t)w * s;
    int64_t oh = reverse ? h / s : (int64_t)h * s;
    /* Channels lie out_plane elements apart, which need not equal out_w * out_h. */
    int64_t plane = round8_64(ow * oh);
    if (!layer_check_geometry("upsample", index, w, h, c, (int64_t)w * h) ||
        !layer_check_geometry("upsample", index, ow, oh, c, plane))
        return layer_fail(l);
    upsample_params *p = calloc(1, sizeof(*p));
    if (!p)
        return layer_fail(l);
    l->params = p;
    p->stride = (int32_t)s;
    p->reverse = reverse;
    p->scale = scale;
    layer_set_geometry(l, w, h, c, ow, oh, c, plane);
    return 0;
}

layer *make_upsample_layer(network *net, int index, int w, int h, int c, int stride,
                           float scale)
{
    PN_MAKE_LAYER(init_upsample_layer(l, net, index, w, h, c, stride, scale));
}
