/* Reorg layer: space-to-depth reorganisation, or planar-to-interleaved
 * flattening with the flatten option. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"

/* Rearranges the input without changing its element count, by flatten_cpu or reorg_cpu as the
   stored flag says. init_reorg_layer fixes the output shape and refuses sizes that don't divide
   evenly, so the forward pass runs no checks of its own. */
static void forward_reorg_layer(layer *l)
{
    reorg_params *p = l->params;
    int f = l->net->ffmt;
    if (p->flatten)
        flatten_cpu(l->net->input, l->w * l->h, l->c, layer_in_plane(l), l->output, f);
    else
        reorg_cpu(l->net->input, l->w, l->h, l->c, layer_in_plane(l), p->stride, l->output, f);
    layer_finish_output(l, f, l->outputs);
}

static void print_reorg_layer(layer *l)
{
    reorg_params *p = l->params;
    printf("%3d %7s %3d %9s      /%2d %4dx%4dx%4d %4dx%4dx%4d %d\n", l->index, "reorg",
           l->index - 1, p->flatten ? "[flatten]" : "", p->stride, l->w, l->h, l->c, l->out_w,
           l->out_h, l->out_c, l->flags);
}

int init_reorg_layer(layer *l, network *net, int index, int w, int h, int c, int stride,
                     int flatten)
{
    layer_begin(l, net, index, REORG, forward_reorg_layer);
    l->print = print_reorg_layer;
    /* The forward pass hands its kernel a single format for both source and destination, so the
       two must agree. */
    if (net->ffmt != layer_in_format(l)) {
        printf("reorg: input & output should have the same fp formats.\n");
        return layer_fail(l);
    }
    if (!layer_check_geometry("reorg", index, w, h, c, (int64_t)w * h))
        return layer_fail(l);
    /* Flattening acts as a stride equal to the width: 13x13x5 becomes 1x1x845, and the height must
       be a multiple of the width. */
    int s = flatten ? w : stride;
    /* Every input element must land in the output. */
    if (s <= 0 || w % s != 0 || h % s != 0 || (!flatten && c % (s * s) != 0)) {
        printf("reorg(%d): stride %d does not divide %dx%dx%d\n", index, s, w, h, c);
        return layer_fail(l);
    }
    /* A 26x26x64 input with stride 2 becomes 13x13x256, 43264 elements on both sides. */
    int64_t ow = w / s, oh = h / s, oc = (int64_t)c * s * s;
    if (!layer_check_geometry("reorg", index, ow, oh, oc, ow * oh))
        return layer_fail(l);
    reorg_params *p = calloc(1, sizeof(*p));
    if (!p)
        return layer_fail(l);
    l->params = p;
    /* This keeps the stride option as given, even when flatten made the width the real divisor. */
    p->stride = stride;
    p->flatten = flatten;
    layer_set_geometry(l, w, h, c, ow, oh, oc, ow * oh);
    return 0;
}

layer *make_reorg_layer(network *net, int index, int w, int h, int c, int stride, int flatten)
{
    PN_MAKE_LAYER(init_reorg_layer(l, net, index, w, h, c, stride, flatten));
}
