/* Helpers shared by the layer kinds: record set-up and failure, checked
 * geometry, the input of a layer and the float widening of a last layer. */
#ifndef PLATENET_LAYER_COMMON_H
#define PLATENET_LAYER_COMMON_H

#include <stdint.h>

#include "platenet/network.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest element count of one tensor. */
#define PN_MAX_ELEMENTS (1LL << 28)

static inline int64_t round8_64(int64_t x)
{
    return (x + 7) / 8 * 8;
}

static inline int64_t round4_64(int64_t x)
{
    return (x + 3) / 4 * 4;
}

/* Fills index, net, type, ffmt, flags and forward (CPU only). */
void layer_begin(layer *l, network *net, int index, int type, void (*forward)(layer *));
/* Frees what the record owns and clears it; returns -1. */
int layer_fail(layer *l);
/* 1 when every dimension is positive and the tensor is not too large;
 * otherwise prints "<kind>(<index>): invalid geometry ..." and returns 0. */
int layer_check_geometry(const char *kind, int index, int64_t w, int64_t h, int64_t c,
                         int64_t plane);
/* Layer read as the input (null for the network input). */
layer *layer_source(const layer *l);
/* Plane stride and format of the layer's input. */
int layer_in_plane(const layer *l);
int layer_in_format(const layer *l);
/* Widens n fix16 elements of the output to floats in place when the layer
 * delivers floats but computed in fix16 (last layer of a fix16 network). */
void layer_finish_output(layer *l, int computed_ffmt, int64_t n);
/* Allocates a zero-filled array of n elements of the format (null for n 0). */
void *layer_alloc_tensor(int64_t n, int ffmt, int *failed);
/* Weights, biases and, with batch normalisation, the three normalisation
 * arrays of a convolutional or connected layer (zero-filled, network format). */
int layer_alloc_weights(const network *net, int64_t weights_len, int64_t n, int batch_normalize,
                        void **weights, void **biases, void **scales, void **mean,
                        void **variance);
void layer_free_weights(void **weights, void **biases, void **scales, void **mean,
                        void **variance);
/* Sets input and output geometry, out_plane, outputs = oc x plane and inputs. */
void layer_set_geometry(layer *l, int w, int h, int c, int64_t ow, int64_t oh, int64_t oc,
                        int64_t plane);
/* Copies c planes of n elements between tensors of different plane strides. */
void copy_planes(void *dst, int dst_plane, const void *src, int src_plane, int c, int n,
                 int esize);

/* Body of a make_*_layer function: a new record set up by init_expr, which
 * names the record l. */
#define PN_MAKE_LAYER(init_expr)                                                             \
    do {                                                                                     \
        layer *l = calloc(1, sizeof(*l));                                                    \
        if (!l)                                                                              \
            return NULL;                                                                     \
        if ((init_expr) < 0) {                                                               \
            free(l);                                                                         \
            return NULL;                                                                     \
        }                                                                                    \
        return l;                                                                            \
    } while (0)

#ifdef __cplusplus
}
#endif
#endif
