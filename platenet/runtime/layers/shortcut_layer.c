/* Shortcut layer: the previous output plus a weighted earlier output, then
 * the activation. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"

/* Copies the previous layer's output into this layer's buffer, lets shortcut_cpu combine the
   earlier layer's output with it, then activates the result. The copy must come first, because the
   later steps work on l->output. init_shortcut_layer makes sure that the previous layer has
   exactly the output shape and that the earlier one can be scaled to it. */
static void forward_shortcut_layer(layer *l)
{
    shortcut_params *p = l->params;
    network *net = l->net;
    int f = net->ffmt;
    const layer *prev = &net->layers[l->in_layers[0]];
    const layer *from = &net->layers[p->from];
    /* The two plane sizes are passed separately because the source and this layer may pad their
       planes differently. */
    copy_planes(l->output, l->out_plane, net->input, prev->out_plane, l->out_c,
                l->out_w * l->out_h, FFMT_BYTES(f));
    shortcut_cpu(l->w, l->h, l->c, from->out_plane, from->output, l->out_w, l->out_h, l->out_c,
                 p->alpha, p->beta, l->out_plane, l->output, f);
    activate_array_cpu(l->output, l->outputs, p->activation, f);
    layer_finish_output(l, f, l->outputs);
}

static void print_shortcut_layer(layer *l)
{
    shortcut_params *p = l->params;
    printf("%3d %7s %3d %3d                %4dx%4dx%4d %4dx%4dx%4d %d\n", l->index, "res",
           l->index - 1, p->from, l->w, l->h, l->c, l->out_w, l->out_h, l->out_c, l->flags);
}

int init_shortcut_layer(layer *l, network *net, int index, int from, int w, int h, int c,
                        int activation, float alpha, float beta)
{
    layer_begin(l, net, index, SHORTCUT, forward_shortcut_layer);
    l->print = print_shortcut_layer;
    if (index < 1 || from < 0 || from >= index) {
        printf("shortcut(%d): layer %d is not an earlier layer\n", index, from);
        return layer_fail(l);
    }
    const layer *src = &net->layers[from];
    const layer *prev = &net->layers[index - 1];
    int64_t plane = round8_64((int64_t)w * h);
    /* Both shapes are checked before the divisions by w and src->out_w further down. */
    if (!layer_check_geometry("shortcut", index, w, h, c, plane) ||
        !layer_check_geometry("shortcut", index, src->out_w, src->out_h, src->out_c,
                              src->out_plane))
        return layer_fail(l);
    if (prev->out_w != w || prev->out_h != h || prev->out_c != c) {
        printf("shortcut(%d): previous layer is not %dx%dx%d\n", index, w, h, c);
        return layer_fail(l);
    }
    /* The forward step scales rows by the width ratio: the rows it reaches
     * must exist in both tensors. */
    int step = src->out_w / w > 1 ? src->out_w / w : 1;
    int sample = w / src->out_w > 1 ? w / src->out_w : 1;
    /* Index of the last row in the shorter tensor. From 26x26 to 13x13, step is 2 and rows is 12,
       so the furthest source row is 24 and fits; a 26x20 source is refused, as 24 is past its end. */
    int64_t rows = (src->out_h < h ? src->out_h : h) - 1;
    if (rows * step >= src->out_h || rows * sample >= h) {
        printf("shortcut(%d): layer %d (%dx%d) does not scale to %dx%d\n", index, from,
               src->out_w, src->out_h, w, h);
        return layer_fail(l);
    }
    shortcut_params *p = calloc(1, sizeof(*p));
    l->in_layers = malloc(2 * sizeof(int32_t));
    if (!p || !l->in_layers) {
        free(p);
        return layer_fail(l);
    }
    l->params = p;
    p->from = from;
    p->activation = activation;
    p->alpha = alpha;
    p->beta = beta;
    l->in_count = 2;
    /* The forward pass relies on this order: entry 0 is the layer whose output arrives as
       net->input. */
    l->in_layers[0] = index - 1;
    l->in_layers[1] = from;
    l->ffmt = src->ffmt;
    /* The input geometry is that of the earlier layer, not of the previous one, whose shape equals
       the output. */
    layer_set_geometry(l, src->out_w, src->out_h, src->out_c, w, h, c, plane);
    return 0;
}

layer *make_shortcut_layer(network *net, int index, int from, int w, int h, int c,
                           int activation, float alpha, float beta)
{
    PN_MAKE_LAYER(init_shortcut_layer(l, net, index, from, w, h, c, activation, alpha, beta));
}
