/* Convolutional layer: unfolding plus matrix product per group, depthwise
 * convolution when every group holds one channel, then bias or batch
 * normalisation with the activation. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "layers/layer_common.h"

static int conv_is_depthwise(const layer *l, const conv_params *p)
{
    return l->c != 1 && l->c / p->groups <= 1;
}

static void forward_conv_layer(layer *l)
{
    network *net = l->net;
    conv_params *p = l->params;
    int f = net->ffmt;
    int es = FFMT_BYTES(f);
    int in_plane = layer_in_plane(l);
    char *in = net->input;
    char *out = l->output;
    int plane = l->out_w * l->out_h;

    if (conv_is_depthwise(l, p)) {
        dwconv_cpu(l->kernel_ctx, f, in, l->w, l->h, l->c, in_plane, p->weights, p->size,
                   p->stride, p->pad, out, l->out_w, l->out_h, l->out_plane, NULL,
                   p->activation);
    } else {
        int cpg = l->c / p->groups;
        int m = p->filters / p->groups;
        int patch = cpg * p->size * p->size;
        char *ws = net->workspace;
        for (int g = 0; g < p->groups; ++g) {
            const char *in_g = in + (size_t)g * cpg * in_plane * es;
            const char *w_g = (const char *)p->weights + (size_t)g * m * p->k_pad * es;
            char *out_g = out + (size_t)g * m * l->out_plane * es;
            const void *b;
            int direct = p->size == 1 && p->stride == 1 && p->pad == 0;
            if (direct && in_plane == l->out_plane && patch == p->k_pad) {
                b = in_g;
            } else {
                if (direct)
                    copy_planes(ws, l->out_plane, in_g, in_plane, cpg, l->w * l->h, es);
                else
                    im2col_cpu(in_g, cpg, l->h, l->w, in_plane, p->size, p->stride, p->pad,
                               ws, l->out_plane, f);
                /* Rows of the padded patch length meet zero weights: keep them finite. */
                if (p->k_pad > patch)
                    memset(ws + (size_t)patch * l->out_plane * es, 0,
                           (size_t)(p->k_pad - patch) * l->out_plane * es);
                b = ws;
            }
            gemm_cpu(l->kernel_ctx, f, 0, 0, m, l->out_plane, p->k_pad, 1.0f, 0.0f, w_g,
                     p->k_pad, b, l->out_plane, out_g, l->out_plane);
        }
    }
    if (p->batch_normalize)
        batchnorm_a_cpu(out, p->rolling_mean, p->rolling_variance, p->scales, p->biases,
                        l->out_c, plane, l->out_plane, p->activation, f);
    else
        add_bias_a_cpu(out, p->biases, p->filters, plane, l->out_plane, p->activation, f);
    layer_finish_output(l, f, l->outputs);
}

static void release_conv_layer(layer *l)
{
    conv_params *p = l->params;
    if (p)
        layer_free_weights(&p->weights, &p->biases, &p->scales, &p->rolling_mean,
                           &p->rolling_variance);
}

static void print_conv_layer(layer *l)
{
    conv_params *p = l->params;
    printf("%3d %7s %3d %4d/%4d %2dx%2d/%2d %4dx%4dx%4d %4dx%4dx%4d %d\n", l->index, "conv",
           l->in_layers ? l->in_layers[0] : l->index - 1, p->filters, p->groups, p->size,
           p->size, p->stride, l->w, l->h, l->c, l->out_w, l->out_h, l->out_c, l->flags);
}

int init_conv_layer(layer *l, network *net, int index, int source, int w, int h, int c,
                    int filters, int groups, int size, int stride, int pad, int activation,
                    int batch_normalize)
{
    layer_begin(l, net, index, CONVOLUTIONAL, forward_conv_layer);
    l->release = release_conv_layer;
    l->print = print_conv_layer;
    if (size <= 0 || stride <= 0 || pad < 0 || filters <= 0 || groups <= 0 ||
        c % groups != 0 || filters % groups != 0 || c < groups) {
        printf("conv(%d): invalid parameters (filters %d, groups %d, size %d, stride %d, "
               "pad %d, channels %d)\n",
               index, filters, groups, size, stride, pad, c);
        return layer_fail(l);
    }
    int cpg = c / groups;
    if (c != 1 && cpg <= 1 && filters != c) {
        printf("conv(%d): a depthwise layer needs as many filters as channels\n", index);
        return layer_fail(l);
    }
    int64_t ow = ((int64_t)w + 2 * (int64_t)pad - size) / stride + 1;
    int64_t oh = ((int64_t)h + 2 * (int64_t)pad - size) / stride + 1;
    if ((int64_t)w + 2 * (int64_t)pad - size < 0 || (int64_t)h + 2 * (int64_t)pad - size < 0)
        ow = oh = 0;
    if ((int64_t)size * size > PN_MAX_ELEMENTS / cpg) {
        printf("conv(%d): kernel too large\n", index);
        return layer_fail(l);
    }
    int64_t plane = round8_64(ow * oh);
    int64_t patch = (int64_t)cpg * size * size;
    int64_t k_pad = round8_64(patch);
    int64_t filters_pad = round4_64(filters);
    if (!layer_check_geometry("conv", index, ow, oh, filters, plane) ||
        !layer_check_geometry("conv", index, w, h, c, (int64_t)w * h) ||
        patch > PN_MAX_ELEMENTS || k_pad * plane > PN_MAX_ELEMENTS ||
        filters_pad * k_pad > PN_MAX_ELEMENTS || filters_pad * plane > PN_MAX_ELEMENTS) {
        if (patch > PN_MAX_ELEMENTS || k_pad * plane > PN_MAX_ELEMENTS)
            printf("conv(%d): kernel too large\n", index);
        return layer_fail(l);
    }
    conv_params *p = calloc(1, sizeof(*p));
    l->in_layers = malloc(sizeof(int32_t));
    if (!p || !l->in_layers) {
        free(p);
        return layer_fail(l);
    }
    l->params = p;
    l->in_count = 1;
    l->in_layers[0] = source;
    p->activation = activation;
    p->batch_normalize = batch_normalize;
    p->filters = filters;
    p->groups = groups;
    p->nweights = (int32_t)((int64_t)filters * patch);
    p->k_pad = (int32_t)k_pad;
    p->filters_pad = (int32_t)filters_pad;
    p->weights_len = (int32_t)(filters_pad * k_pad);
    p->size = size;
    p->stride = stride;
    p->pad = pad;
    layer_set_geometry(l, w, h, c, ow, oh, filters, plane);
    l->workspace_size = (int32_t)(k_pad * plane * FFMT_BYTES(net->ffmt));
    if (layer_alloc_weights(net, p->weights_len, filters, batch_normalize, &p->weights,
                            &p->biases, &p->scales, &p->rolling_mean,
                            &p->rolling_variance) < 0) {
        printf("conv(%d): out of memory\n", index);
        return layer_fail(l);
    }
    return 0;
}

layer *make_conv_layer(network *net, int index, int source, int w, int h, int c, int filters,
                       int groups, int size, int stride, int pad, int activation,
                       int batch_normalize)
{
    PN_MAKE_LAYER(init_conv_layer(l, net, index, source, w, h, c, filters, groups, size, stride,
                                  pad, activation, batch_normalize));
}
