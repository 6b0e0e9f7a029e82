/* Helpers shared by the layer kinds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "layers/layer_common.h"

/* Supplies what the layer kinds share: starting and abandoning a record, checking and storing
   geometry, finding the input, and managing weight arrays. An init function calls layer_begin on a
   zeroed record first, since flags are only ORed in, and leaves through layer_fail on errors.
   Tensors are stored as planes whose stride may exceed width times height, so element counts and
   strides are kept apart. */
void layer_begin(layer *l, network *net, int index, int type, void (*forward)(layer *))
{
    l->index = index;
    l->net = net;
    l->type = type;
    l->ffmt = net->ffmt;
    if (net->gpu_index < 0) {
        l->flags |= LAYER_FLAG_CPU;
        l->forward = forward;
    } else {
        l->flags |= LAYER_FLAG_DEVICE;
        l->forward = NULL;
    }
}

int layer_fail(layer *l)
{
    /* Must run before params is freed, because the release functions reach their arrays through
       it. */
    if (l->release)
        l->release(l);
    free(l->params);
    free(l->in_layers);
    memset(l, 0, sizeof(*l));
    return -1;
}

int layer_check_geometry(const char *kind, int index, int64_t w, int64_t h, int64_t c,
                         int64_t plane)
{
    /* Each factor is bounded before plane * c is formed, so that product stays within 2^56. */
    if (w > 0 && h > 0 && c > 0 && plane >= w * h && w <= PN_MAX_ELEMENTS &&
        h <= PN_MAX_ELEMENTS && c <= PN_MAX_ELEMENTS && plane <= PN_MAX_ELEMENTS &&
        plane * c <= PN_MAX_ELEMENTS)
        return 1;
    printf("%s(%d): invalid geometry %lldx%lldx%lld\n", kind, index, (long long)w,
           (long long)h, (long long)c);
    return 0;
}

layer *layer_source(const layer *l)
{
    /* Without an explicit input list the preceding layer is the source; for layer 0 that gives -1,
       the network input. */
    int src = l->in_layers ? l->in_layers[0] : l->index - 1;
    if (src < 0)
        return NULL;
    return &l->net->layers[src];
}

int layer_in_plane(const layer *l)
{
    const layer *s = layer_source(l);
    return s ? s->out_plane : l->net->w * l->net->h;
}

int layer_in_format(const layer *l)
{
    const layer *s = layer_source(l);
    return s ? s->ffmt : l->net->ffmt;
}

void layer_finish_output(layer *l, int computed_ffmt, int64_t n)
{
    if (l->ffmt != FFMT_FLT32 || computed_ffmt != FFMT_FIX16)
        return;
    /* Floats are twice as wide as the 16-bit values, so widening directly in the output could
       overwrite values not yet read. With 8 fractional bits, 384 becomes 1.5. */
    int16_t *tmp = malloc((size_t)(n > 0 ? n : 1) * sizeof(int16_t));
    if (!tmp) {
        printf("layer(%d): out of memory converting the output\n", l->index);
        return;
    }
    memcpy(tmp, l->output, (size_t)n * sizeof(int16_t));
    fixed2float_cpu(l->output, tmp, (int)n, 8);
    free(tmp);
}

void *layer_alloc_tensor(int64_t n, int ffmt, int *failed)
{
    /* Null here is no failure; callers must look at failed, which is only ever set, so one flag
       can serve several calls. */
    if (n <= 0)
        return NULL;
    void *p = calloc((size_t)n, FFMT_BYTES(ffmt) ? FFMT_BYTES(ffmt) : 4);
    if (!p)
        *failed = 1;
    return p;
}

void copy_planes(void *dst, int dst_plane, const void *src, int src_plane, int c, int n,
                 int esize)
{
    /* One block copy is right only when the planes have no gaps; otherwise the gaps in dst are
       left untouched. */
    if (dst_plane == src_plane && n == dst_plane) {
        memcpy(dst, src, (size_t)c * n * esize);
        return;
    }
    for (int k = 0; k < c; ++k)
        memcpy((char *)dst + (size_t)k * dst_plane * esize,
               (const char *)src + (size_t)k * src_plane * esize, (size_t)n * esize);
}

int layer_alloc_weights(const network *net, int64_t weights_len, int64_t n, int batch_normalize,
                        void **weights, void **biases, void **scales, void **mean,
                        void **variance)
{
    /* Networks with a device succeed without host arrays, and the pointers stay as they were. */
    if (net->gpu_index >= 0)
        return 0;
    int failed = 0;
    *weights = layer_alloc_tensor(weights_len, net->ffmt, &failed);
    *biases = layer_alloc_tensor(n, net->ffmt, &failed);
    if (batch_normalize) {
        *scales = layer_alloc_tensor(n, net->ffmt, &failed);
        *mean = layer_alloc_tensor(n, net->ffmt, &failed);
        *variance = layer_alloc_tensor(n, net->ffmt, &failed);
    }
    /* Arrays that were obtained stay with the caller, whose layer_fail path frees them. */
    return failed ? -1 : 0;
}

void layer_free_weights(void **weights, void **biases, void **scales, void **mean,
                        void **variance)
{
    void **all[] = {weights, biases, scales, mean, variance};
    for (size_t i = 0; i < sizeof(all) / sizeof(all[0]); ++i) {
        free(*all[i]);
        *all[i] = NULL;
    }
}

void layer_set_geometry(layer *l, int w, int h, int c, int64_t ow, int64_t oh, int64_t oc,
                        int64_t plane)
{
    l->w = w;
    l->h = h;
    l->c = c;
    l->out_w = (int32_t)ow;
    l->out_h = (int32_t)oh;
    l->out_c = (int32_t)oc;
    l->out_plane = (int32_t)plane;
    /* outputs includes padding while inputs does not: 13x13x32 in planes of 176 gives 5632
       outputs. */
    l->outputs = (int32_t)(plane * oc);
    l->inputs = (int32_t)((int64_t)w * h * c);
}
