/* Convolutional layer: unfolding plus matrix product per group, depthwise
 * convolution when every group holds one channel, then bias or batch
 * normalisation with the activation. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernels/conv_direct.h"
#include "kernels/im2col_rows.h"
#include "layers/layer_common.h"

/* Runs a convolution by one of four routes: a depthwise kernel, a direct form over padded input,
   unfolding in bands of rows, or unfolding whole planes group by group. The forward pass picks the
   first that fits the shape, format and workspace. Routes that work in bands may apply bias,
   normalisation and activation themselves and report it through epilogue_done; otherwise the
   epilogue runs once at the end. init_conv_layer sizes the shared workspace for the unfolded
   product and, where larger, the direct form, so its conditions must stay in step with the forward
   ones. */
static int conv_is_depthwise(const layer *l, const conv_params *p)
{
    /* An input of one channel stays on the general routes, which allow any number of filters over
       it. */
    return l->c != 1 && l->c / p->groups <= 1;
}

/* Output rows per band of the direct form: the band is normalised while it
 * is still in cache. */
#define DIRECT_BAND_ROWS 2
/* Unfolded bytes per band of a large column matrix, and the fewest columns
 * worth a multiply of their own: bands stay in cache between unfolding and
 * the multiply instead of passing through memory. */
#define UNFOLD_BAND_BYTES (2 << 20)
#define UNFOLD_BAND_MIN_COLUMNS 512

/* Bias or normalisation with the activation over `size` elements of every
 * output plane from element `offset` on. */
static void conv_epilogue(const layer *l, int offset, int size)
{
    const conv_params *p = l->params;
    int f = l->net->ffmt;
    /* The offset counts elements within the first plane; the kernels step by out_plane, so the
       same stretch is reached in each plane. */
    char *out = (char *)l->output + (size_t)offset * FFMT_BYTES(f);
    if (p->batch_normalize)
        batchnorm_a_cpu(out, p->rolling_mean, p->rolling_variance, p->scales, p->biases,
                        l->out_c, size, l->out_plane, p->activation, f);
    else
        add_bias_a_cpu(out, p->biases, p->filters, size, l->out_plane, p->activation, f);
}

/* Whether the epilogue touches only the elements it is given (the other
 * activations run over whole planes afterwards). */
static int epilogue_is_elementwise(const conv_params *p)
{
    /* LEAKY qualifies only with normalisation and RELU only without. Listing an activation that
       runs over whole planes would apply it again after each band, to elements already activated. */
    if (p->batch_normalize)
        return p->activation == LEAKY || p->activation == LINEAR;
    return p->activation == RELU || p->activation == LINEAR;
}

/* Plane tails past the dense rows hold zeros, not stale values. */
static void clear_plane_tails(layer *l, int es)
{
    /* A 5x5 output has 25 dense elements in a plane of 32, so the last 7 of each plane are
       cleared. The band routes write only the dense part. */
    int dense = l->out_w * l->out_h;
    for (int c = 0; c < l->out_c; ++c)
        memset((char *)l->output + ((size_t)c * l->out_plane + dense) * es, 0,
               (size_t)(l->out_plane - dense) * es);
}

/* Repeats the shape test that init_conv_layer uses for sizing and also checks that the network's
   workspace holds the padded input. If it does not, the layer falls back to an unfolded route. */
static int conv_takes_direct(const layer *l, const conv_params *p, int cpg)
{
    size_t es = (size_t)FFMT_BYTES(l->net->ffmt);
    return l->net->ffmt == FFMT_FLT32 && conv_direct_suits(cpg, p->size, p->stride, l->out_w) &&
           conv_direct_scratch(cpg, l->h, l->w, p->pad, p->size) * es <=
               (size_t)l->net->workspace_size;
}

/* Direct form: padded input, then bands of output rows of every filter. */
static void forward_conv_direct(layer *l, int in_plane, int *epilogue_done)
{
    network *net = l->net;
    conv_params *p = l->params;
    int f = net->ffmt, es = FFMT_BYTES(f);
    int cpg = l->c / p->groups, m = p->filters / p->groups;
    /* conv_epilogue covers the planes of all filters, so it may follow a band only when a single
       group fills them. With two groups each band would be biased and activated twice. */
    int banded = p->groups == 1 && epilogue_is_elementwise(p);
    for (int g = 0; g < p->groups; ++g) {
        /* Each group owns cpg input planes and m output planes: with 8 channels, 16 filters and 2
           groups, the second group starts at input plane 4 and output plane 8. */
        const char *in_g = (const char *)net->input + (size_t)g * cpg * in_plane * es;
        const char *w_g = (const char *)p->weights + (size_t)g * m * p->k_pad * es;
        char *out_g = (char *)l->output + (size_t)g * m * l->out_plane * es;
        /* The padded copy is rebuilt for each group in the same workspace, so all bands of a group
           must finish before the next group starts. */
        conv_direct_pad(f, in_g, cpg, l->h, l->w, in_plane, p->pad, net->workspace);
        for (int y0 = 0; y0 < l->out_h; y0 += DIRECT_BAND_ROWS) {
            /* The last band may be short: with 13 output rows it covers row 12 alone. */
            int y1 = l->out_h - y0 < DIRECT_BAND_ROWS ? l->out_h : y0 + DIRECT_BAND_ROWS;
            conv_direct_rows(f, net->workspace, cpg, l->h, l->w, p->pad, p->size, w_g, p->k_pad,
                             m, y0, y1, out_g, l->out_plane);
            if (banded)
                conv_epilogue(l, y0 * l->out_w, (y1 - y0) * l->out_w);
        }
    }
    clear_plane_tails(l, es);
    *epilogue_done = banded;
}

/* Output rows per band of the unfolded product; 0: the whole plane at once. */
static int unfold_band_rows(const layer *l, const conv_params *p, int es)
{
    /* A 1x1 kernel needs no real unfolding, and the band route handles a single group only. */
    if (p->groups != 1 || p->size == 1)
        return 0;
    size_t row_bytes = (size_t)p->k_pad * l->out_w * es;
    int rows = (int)(UNFOLD_BAND_BYTES / row_bytes);
    /* For a 3x3 kernel over 64 channels, k_pad is 576; at width 104 with 4-byte elements a row
       takes 239616 bytes, so 8 rows fit in the band. Their 832 columns exceed the minimum of 512,
       and banding is used if the output has more than 8 rows. When all rows fit in one band,
       splitting gains nothing. */
    if (rows < 1 || rows >= l->out_h || rows * l->out_w < UNFOLD_BAND_MIN_COLUMNS)
        return 0;
    return rows;
}

/* Unfolding and the multiply band by band of output rows; the epilogue
 * follows each band when it touches only its elements. */
static void forward_conv_unfolded_bands(layer *l, int in_plane, int rows, int *epilogue_done)
{
    network *net = l->net;
    conv_params *p = l->params;
    int f = net->ffmt, es = FFMT_BYTES(f);
    /* All input channels count here, because unfold_band_rows admits only one group. */
    int patch = l->c * p->size * p->size;
    int banded = epilogue_is_elementwise(p);
    char *ws = net->workspace;
    for (int y0 = 0; y0 < l->out_h; y0 += rows) {
        int y1 = l->out_h - y0 < rows ? l->out_h : y0 + rows;
        /* The band is packed with n columns per row and no plane padding, so n is also the row
           stride of the workspace matrix. */
        int n = (y1 - y0) * l->out_w;
        im2col_rows_cpu(net->input, l->c, l->h, l->w, in_plane, p->size, p->stride, p->pad, y0,
                        y1, ws, n, f);
        /* Rows of the padded patch length meet zero weights: keep them finite. */
        if (p->k_pad > patch)
            memset(ws + (size_t)patch * n * es, 0, (size_t)(p->k_pad - patch) * n * es);
        /* Starting at the band's first row and stepping by out_plane puts each filter's n results
           in the right place within its own plane. */
        char *out = (char *)l->output + (size_t)y0 * l->out_w * es;
        gemm_cpu(l->kernel_ctx, f, 0, 0, p->filters, n, p->k_pad, 1.0f, 0.0f, p->weights,
                 p->k_pad, ws, n, out, l->out_plane);
        if (banded)
            conv_epilogue(l, y0 * l->out_w, n);
    }
    clear_plane_tails(l, es);
    *epilogue_done = banded;
}

static void forward_conv_layer(layer *l)
{
    network *net = l->net;
    conv_params *p = l->params;
    int f = net->ffmt;
    int es = FFMT_BYTES(f);
    /* The input stride belongs to the source layer and can differ from w * h and from this layer's
       own out_plane. */
    int in_plane = layer_in_plane(l);
    char *in = net->input;
    char *out = l->output;
    int plane = l->out_w * l->out_h;
    int epilogue_done = 0;

    if (conv_is_depthwise(l, p)) {
        dwconv_cpu(l->kernel_ctx, f, in, l->w, l->h, l->c, in_plane, p->weights, p->size,
                   p->stride, p->pad, out, l->out_w, l->out_h, l->out_plane, NULL,
                   p->activation);
    } else if (conv_takes_direct(l, p, l->c / p->groups)) {
        forward_conv_direct(l, in_plane, &epilogue_done);
    } else if (unfold_band_rows(l, p, es) > 0) {
        forward_conv_unfolded_bands(l, in_plane, unfold_band_rows(l, p, es), &epilogue_done);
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
            /* With a 1x1 kernel, stride 1 and no padding, the unfolded matrix equals the input
               planes. */
            int direct = p->size == 1 && p->stride == 1 && p->pad == 0;
            /* The input can serve in place only if its stride matches and the patch needs no extra
               rows. With 64 channels per group k_pad is 64 and no copy is needed; with 60 the
               planes are copied and 4 zero rows added. */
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
            /* w_g holds m rows of k_pad weights and b holds k_pad rows of out_plane columns, so
               each row of the product is one output plane of the group. */
            gemm_cpu(l->kernel_ctx, f, 0, 0, m, l->out_plane, p->k_pad, 1.0f, 0.0f, w_g,
                     p->k_pad, b, l->out_plane, out_g, l->out_plane);
        }
    }
    /* Running the epilogue again after a banded route would add the biases and apply the
       activation twice. */
    if (!epilogue_done)
        conv_epilogue(l, 0, plane);
    layer_finish_output(l, f, l->outputs);
}

/* layer_fail may call this before params exists, hence the null test. */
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
    /* groups is tested before it divides, and c < groups is refused so that cpg, a divisor further
       down, is at least 1. */
    if (size <= 0 || stride <= 0 || pad < 0 || filters <= 0 || groups <= 0 ||
        c % groups != 0 || filters % groups != 0 || c < groups) {
        printf("conv(%d): invalid parameters (filters %d, groups %d, size %d, stride %d, "
               "pad %d, channels %d)\n",
               index, filters, groups, size, stride, pad, c);
        return layer_fail(l);
    }
    int cpg = c / groups;
    /* The depthwise kernel is handed the channel count but no filter count, so the two must agree. */
    if (c != 1 && cpg <= 1 && filters != c) {
        printf("conv(%d): a depthwise layer needs as many filters as channels\n", index);
        return layer_fail(l);
    }
    /* The division rounds down: width 416 with size 3, stride 2 and pad 1 gives 415 / 2 + 1 = 208. */
    int64_t ow = ((int64_t)w + 2 * (int64_t)pad - size) / stride + 1;
    int64_t oh = ((int64_t)h + 2 * (int64_t)pad - size) / stride + 1;
    /* C division truncates toward zero, so width 2 with size 3, stride 2 and no padding would give
       -1 / 2 + 1 = 1. Zeroing the size makes the geometry check refuse such a kernel. */
    if ((int64_t)w + 2 * (int64_t)pad - size < 0 || (int64_t)h + 2 * (int64_t)pad - size < 0)
        ow = oh = 0;
    /* Dividing the limit instead of multiplying by cpg keeps the test itself from overflowing and
       bounds the patch computed below. */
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
        /* p is not yet attached to the layer, so layer_fail would not free it; in_layers is
           attached and is freed there. */
        free(p);
        return layer_fail(l);
    }
    l->params = p;
    l->in_count = 1;
    /* layer_source reads this index; a negative one stands for the network input. */
    l->in_layers[0] = source;
    p->activation = activation;
    p->batch_normalize = batch_normalize;
    p->filters = filters;
    p->groups = groups;
    p->nweights = (int32_t)((int64_t)filters * patch);
    p->k_pad = (int32_t)k_pad;
    p->filters_pad = (int32_t)filters_pad;
    /* Both dimensions are padded: 30 filters with a patch of 27 have 810 weights but occupy 32 *
       32 = 1024 elements. */
    p->weights_len = (int32_t)(filters_pad * k_pad);
    p->size = size;
    p->stride = stride;
    p->pad = pad;
    layer_set_geometry(l, w, h, c, ow, oh, filters, plane);
    /* The unfolded size is always reserved, since the forward pass can fall back to it, and bands
       need no more than the whole plane. The direct form can only raise the request. */
    int64_t scratch = k_pad * plane;
    if (net->ffmt == FFMT_FLT32 && conv_direct_suits(cpg, size, stride, (int)ow) &&
        (int64_t)conv_direct_scratch(cpg, h, w, pad, size) > scratch)
        scratch = (int64_t)conv_direct_scratch(cpg, h, w, pad, size);
    l->workspace_size = (int32_t)(scratch * FFMT_BYTES(net->ffmt));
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
