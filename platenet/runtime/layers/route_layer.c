/* Route layer: concatenation of earlier layers' outputs along channels,
 * rows or columns. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "layers/layer_common.h"

/* Joins the outputs of earlier layers into one buffer, along channels for axis 1, rows for axis 2
   and columns for axis 3. init_route_layer records the source indices, sums the joined dimension
   and chooses between the CPU forward and the device. The forward pass then walks the sources in
   the same order, advancing a write position by each one's share, and may skip constant sources
   once has_run is set and the output buffer is private. */
static int output_is_shared(const layer *l)
{
    return l->output == l->net->shared[0] || l->output == l->net->shared[1];
}

static void forward_route_layer(layer *l)
{
    route_params *p = l->params;
    network *net = l->net;
    /* Init refuses sources of differing formats, so the first one's format and element size hold
       for them all. */
    int f = l->in_count ? net->layers[l->in_layers[0]].ffmt : l->ffmt;
    size_t es = FFMT_BYTES(f);
    char *out = l->output;
    size_t pos = 0;
    /* A shared output buffer is overwritten by other layers: copy every run. */
    int may_skip = l->has_run && !output_is_shared(l);
    for (int i = 0; i < l->in_count; ++i) {
        const layer *in = &net->layers[l->in_layers[i]];
        const char *src = in->output;
        int in_plane_n = in->out_w * in->out_h;
        /* A constant source was already copied on the first run, and a private buffer still holds
           it. */
        if (!(may_skip && in->constant_output)) {
            char *dst = out + pos * es;
            if (p->axis == 1) {
                copy_planes(dst, l->out_plane, src, in->out_plane, in->out_c, in_plane_n,
                            (int)es);
            } else if (p->axis == 2) {
                copy_planes(dst, l->out_plane, src, in->out_plane, l->out_c, in_plane_n,
                            (int)es);
            } else {
                /* Columns can't be copied plane by plane, since each output row mixes all sources;
                   every row is placed separately. */
                for (int k = 0; k < l->out_c; ++k)
                    for (int y = 0; y < l->out_h; ++y)
                        memcpy(dst + ((size_t)k * l->out_plane + (size_t)y * l->out_w) * es,
                               src + ((size_t)k * in->out_plane + (size_t)y * in->out_w) * es,
                               (size_t)in->out_w * es);
            }
        }
        /* The position advances for skipped sources too, or later ones would land in the wrong
           place. It counts elements: joining 13x13 and 13x26 maps along rows puts the second at
           element 169 of each plane. */
        if (p->axis == 1)
            pos += (size_t)l->out_plane * in->out_c;
        else if (p->axis == 2)
            pos += (size_t)in_plane_n;
        else
            pos += (size_t)in->out_w;
    }
    l->has_run = 1;
    layer_finish_output(l, f, l->outputs);
}

static void print_route_layer(layer *l)
{
    printf("%3d %7s  -- ", l->index, "route");
    printf("[in:");
    for (int i = 0; i < l->in_count; ++i)
        printf("%3d%s", l->in_layers[i], i + 1 < l->in_count ? "," : "]");
    /* Each index takes four characters, so two inputs print 8 and get 21 spaces. From eight inputs
       on, no padding is left. */
    for (int i = 0; i < 29 - 4 * l->in_count; ++i)
        putchar(' ');
    printf(" %4dx%4dx%4d %d\n", l->out_w, l->out_h, l->out_c, l->flags);
}

int init_route_layer(layer *l, network *net, int index, int count, const int *layers,
                     int axis)
{
    layer_begin(l, net, index, ROUTE, forward_route_layer);
    l->print = print_route_layer;
    if (count <= 0) {
        printf("route(%d): no input layers\n", index);
        return layer_fail(l);
    }
    for (int i = 0; i < count; ++i)
        if (layers[i] < 0 || layers[i] >= index) {
            printf("route(%d): input layer %d is not an earlier layer\n", index, layers[i]);
            return layer_fail(l);
        }
    route_params *p = calloc(1, sizeof(*p));
    l->in_layers = malloc((size_t)count * sizeof(int32_t));
    if (!p || !l->in_layers) {
        /* p isn't attached to the layer yet, so it is released here; in_layers already is
           attached. */
        free(p);
        return layer_fail(l);
    }
    l->params = p;
    p->axis = axis;
    l->in_count = count;
    memcpy(l->in_layers, layers, (size_t)count * sizeof(int32_t));

    const layer *first = &net->layers[layers[0]];
    l->ffmt = first->ffmt;
    int64_t ow = first->out_w, oh = first->out_h, oc = first->out_c;
    int64_t inputs = first->outputs;
    /* Counted over every input: the geometry loop below may stop early. */
    int cpu = 0;
    for (int i = 0; i < count; ++i)
        cpu += (net->layers[layers[i]].flags & LAYER_FLAG_CPU) ? 1 : 0;
    for (int i = 0; i < count; ++i) {
        const layer *in = &net->layers[layers[i]];
        if (in->ffmt != first->ffmt) {
            printf("route(%d): all input layers should have same output fp format. (%s)\n",
                   index, ffmt2str(first->ffmt));
            return layer_fail(l);
        }
        if (i == 0)
            continue;
        inputs += in->outputs;
        int ok;
        if (axis == 1) {
            ok = in->out_w == ow && in->out_h == oh;
            oc += in->out_c;
        } else if (axis == 2) {
            ok = in->out_w == ow && in->out_c == oc;
            oh += in->out_h;
        } else if (axis == 3) {
            ok = in->out_h == oh && in->out_c == oc;
            ow += in->out_w;
        } else {
            ok = 0;
        }
        if (!ok) {
            printf("route(%d): dimension missmatch. (axis=%d)\n", index, axis);
            /* A mismatch doesn't fail the init. The sizes drop to zero, which skips the geometry
               check below, and the layer is set up with zero outputs and a return of 0. */
            ow = oh = oc = 0;
            break;
        }
    }
    /* Mixed devices only print a message; the layer then runs on the CPU, as one CPU source is
       enough to rule out the device branch. */
    if (cpu != 0 && cpu != count)
        printf("route(%d): all input layers should use same device. (cpu/gpu)\n", index);
    if (cpu == 0 && net->gpu_index >= 0) {
        l->flags = LAYER_FLAG_DEVICE;
        l->forward = NULL;
    } else {
        l->flags = LAYER_FLAG_CPU;
        l->forward = forward_route_layer;
    }
    /* Several inputs are packed without gaps between planes, while a single input takes the plane
       size from round8_64. outputs therefore counts plane * oc, not ow * oh * oc. */
    int64_t plane = count > 1 ? ow * oh : round8_64(ow * oh);
    if (ow * oh * oc != 0 && !layer_check_geometry("route", index, ow, oh, oc, plane))
        return layer_fail(l);
    l->w = first->out_w;
    l->h = first->out_h;
    l->c = first->out_c;
    l->out_w = (int32_t)ow;
    l->out_h = (int32_t)oh;
    l->out_c = (int32_t)oc;
    l->out_plane = (int32_t)plane;
    l->outputs = (int32_t)(plane * oc);
    /* The sum is kept in 64 bits and capped so that it fits the 32-bit field. */
    l->inputs = (int32_t)(inputs < PN_MAX_ELEMENTS ? inputs : PN_MAX_ELEMENTS);
    return 0;
}

layer *make_route_layer(network *net, int index, int count, const int *layers, int axis)
{
    PN_MAKE_LAYER(init_route_layer(l, net, index, count, layers, axis));
}
