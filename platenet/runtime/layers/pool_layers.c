/* Max-pooling and global average-pooling layers. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"

/* Runs max pooling over windows and average pooling over whole planes on the CPU, then widens the
   result if the layer must deliver floats. Both init functions first call layer_begin, then
   require the input to have the network's format, check the geometry and record it for the forward
   call. Neither kind has weights or asks for workspace. */
static void forward_maxpool_layer(layer *l)
{
    maxpool_params *p = l->params;
    int f = l->net->ffmt;
    /* padding is the total for both sides, so the kernel receives half; an odd total is rounded
       down, and 1 becomes 0. */
    maxpool_cpu(l->net->input, l->w, l->h, l->c, layer_in_plane(l), l->output, l->out_w,
                l->out_h, l->out_plane, p->size, p->stride, p->padding / 2, 1, f);
    layer_finish_output(l, f, l->outputs);
}

static void print_maxpool_layer(layer *l)
{
    maxpool_params *p = l->params;
    printf("%3d %7s %3d           %2dx%2d/%2d %4dx%4dx%4d %4dx%4dx%4d %d\n", l->index, "max",
           l->index - 1, p->size, p->size, p->stride, l->w, l->h, l->c, l->out_w, l->out_h,
           l->out_c, l->flags);
}

/* The pooling kernels take a single format for input and output, so a differing source cannot be
   read. */
static int same_format_as_input(const layer *l)
{
    return l->net->ffmt == layer_in_format(l);
}

int init_maxpool_layer(layer *l, network *net, int index, int w, int h, int c, int size,
                       int stride, int padding)
{
    /* Must precede the format check, which reaches the source through l->net and l->index. */
    layer_begin(l, net, index, MAXPOOL, forward_maxpool_layer);
    l->print = print_maxpool_layer;
    if (!same_format_as_input(l)) {
        printf("maxpool(%d): input & output should have the same fp formats.\n", index);
        return layer_fail(l);
    }
    if (size <= 0 || stride <= 0 || padding < 0) {
        printf("maxpool(%d): invalid size %d, stride %d or padding %d\n", index, size, stride,
               padding);
        return layer_fail(l);
    }
    /* Refused before the division below, which truncates toward zero and could turn a small
       negative size into one output. */
    if ((int64_t)size > (int64_t)w + padding || (int64_t)size > (int64_t)h + padding) {
        printf("maxpool(%d): kernel %d larger than the padded %dx%d input\n", index, size, w, h);
        return layer_fail(l);
    }
    /* Padding is added once, unlike in the convolution: width 13 with size 2, stride 1 and padding
       1 gives 12 / 1 + 1 = 13. */
    int64_t ow = ((int64_t)w + padding - size) / stride + 1;
    int64_t oh = ((int64_t)h + padding - size) / stride + 1;
    if ((int64_t)w + padding - size < 0 || (int64_t)h + padding - size < 0)
        ow = oh = 0;
    /* Planes are padded to a multiple of 8, so 13x13 takes 176 elements, and the next layer must
       step by out_plane. */
    int64_t plane = round8_64(ow * oh);
    if (!layer_check_geometry("maxpool", index, w, h, c, (int64_t)w * h) ||
        !layer_check_geometry("maxpool", index, ow, oh, c, plane))
        return layer_fail(l);
    maxpool_params *p = calloc(1, sizeof(*p));
    if (!p)
        return layer_fail(l);
    /* params holds no arrays of its own, so no release function is needed; layer_fail frees the
       record itself. */
    l->params = p;
    p->size = size;
    p->stride = stride;
    p->padding = padding;
    layer_set_geometry(l, w, h, c, ow, oh, c, plane);
    return 0;
}

layer *make_maxpool_layer(network *net, int index, int w, int h, int c, int size, int stride,
                          int padding)
{
    PN_MAKE_LAYER(init_maxpool_layer(l, net, index, w, h, c, size, stride, padding));
}

static void forward_avgpool_layer(layer *l)
{
    int f = l->net->ffmt;
    avgpool_cpu(l->net->input, l->w, l->h, l->c, layer_in_plane(l), l->output, 1, f);
    layer_finish_output(l, f, l->outputs);
}

static void print_avgpool_layer(layer *l)
{
    printf("%3d %7s %3d                    %4dx%4dx%4d           %4d %d\n", l->index, "avg",
           l->index - 1, l->w, l->h, l->c, l->out_c, l->flags);
}

int init_avgpool_layer(layer *l, network *net, int index, int w, int h, int c)
{
    layer_begin(l, net, index, AVGPOOL, forward_avgpool_layer);
    l->print = print_avgpool_layer;
    if (!same_format_as_input(l)) {
        printf("avgpool: input & output should have the same fp formats.\n");
        return layer_fail(l);
    }
    /* Bounding w * h * c here keeps the int32 cast of inputs below free of loss. */
    if (!layer_check_geometry("avgpool", index, w, h, c, (int64_t)w * h))
        return layer_fail(l);
    l->w = w;
    l->h = h;
    l->c = c;
    l->out_w = l->out_h = 1;
    l->out_c = c;
    /* A stride of 1 puts the c averages back to back, so a connected layer that follows reads them
       without gathering. */
    l->out_plane = 1;
    l->outputs = c;
    l->inputs = (int32_t)((int64_t)w * h * c);
    return 0;
}

layer *make_avgpool_layer(network *net, int index, int w, int h, int c)
{
    PN_MAKE_LAYER(init_avgpool_layer(l, net, index, w, h, c));
}
