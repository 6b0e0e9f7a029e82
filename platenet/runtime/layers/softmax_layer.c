/* Softmax layer: computed in float whatever the formats around it; a fix16
 * input is converted first and a fix16 output converted back. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"

/* Brings the input into dense float form, runs a softmax over each group and stores the result in
   the layer's own format. The network workspace serves as scratch for both the converted input and
   a result still to be converted, so init_softmax_layer requests one float per input. */
static void forward_softmax_layer(layer *l)
{
    softmax_params *p = l->params;
    network *net = l->net;
    int fi = layer_in_format(l);
    int fo = l->ffmt;
    float *ws = net->workspace;
    const layer *src = layer_source(l);
    int dense = l->w * l->h;
    int in_plane = src ? src->out_plane : dense;
    const float *x = net->input;
    /* Source planes may be padded, and groups run straight across plane borders, so the values are
       packed to w * h per plane before use. */
    if (fi == FFMT_FIX16) {
        for (int k = 0; k < l->c; ++k)
            fixed2float_cpu(ws + (size_t)k * dense,
                            (const int16_t *)net->input + (size_t)k * in_plane, dense, 8);
        x = ws;
    } else if (in_plane != dense) {
        copy_planes(ws, dense, net->input, in_plane, l->c, dense, 4);
        x = ws;
    } else if (fi != FFMT_FLT32) {
        return;
    }
    /* Groups are consecutive runs: 1000 inputs in 10 groups give 10 softmaxes over 100
       neighbouring values. */
    int n = l->inputs / p->groups;
    /* For fix16 output the result goes to the workspace, which may also hold x; the softmax then
       runs in place. */
    float *y = fo == FFMT_FLT32 ? (float *)l->output : ws;
    softmax_cpu(x, n, 1, l->inputs, p->groups, n, 1, y);
    if (fo == FFMT_FIX16)
        float2fixed_cpu(l->output, ws, l->outputs, 8);
}

static void print_softmax_layer(layer *l)
{
    softmax_params *p = l->params;
    printf("%3d %7s %3d [grps=%4d]                                %5d %d\n", l->index,
           "softmax", l->index - 1, p->groups, l->inputs, l->flags);
}

int init_softmax_layer(layer *l, network *net, int index, int w, int h, int c, int groups,
                       int spatial)
{
    layer_begin(l, net, index, SOFTMAX, forward_softmax_layer);
    l->print = print_softmax_layer;
    if (!layer_check_geometry("softmax", index, w, h, c, (int64_t)w * h))
        return layer_fail(l);
    int64_t inputs = (int64_t)w * h * c;
    /* A remainder would leave trailing inputs outside any group. */
    if (groups <= 0 || inputs % groups != 0) {
        printf("softmax(%d): %d groups do not divide %lld inputs\n", index, groups,
               (long long)inputs);
        return layer_fail(l);
    }
    softmax_params *p = calloc(1, sizeof(*p));
    if (!p)
        return layer_fail(l);
    l->params = p;
    p->groups = groups;
    p->spatial = spatial;
    l->w = l->out_w = w;
    l->h = l->out_h = h;
    l->c = l->out_c = c;
    l->out_plane = w * h;
    l->inputs = l->outputs = (int32_t)inputs;
    l->workspace_size = (int32_t)(4 * inputs);
    return 0;
}

layer *make_softmax_layer(network *net, int index, int w, int h, int c, int groups,
                          int spatial)
{
    PN_MAKE_LAYER(init_softmax_layer(l, net, index, w, h, c, groups, spatial));
}
