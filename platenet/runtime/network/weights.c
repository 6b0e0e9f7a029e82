/* Weight-file reader: three 32-bit version words, the images-seen counter,
 * then the float tensors of every convolutional and connected layer,
 * converted to the network's number format. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "layers/layer_common.h"

typedef struct weight_reader {
    FILE *fp;
    float *scratch;
    size_t scratch_len;
    int short_file;
} weight_reader;

/* Reads n floats into the reader's scratch; null when the file ends early. */
static const float *read_floats(weight_reader *r, size_t n)
{
    if (n > r->scratch_len) {
        float *bigger = realloc(r->scratch, n * sizeof(float));
        if (!bigger)
            return NULL;
        r->scratch = bigger;
        r->scratch_len = n;
    }
    if (n && fread(r->scratch, sizeof(float), n, r->fp) != n) {
        r->short_file = 1;
        return NULL;
    }
    return r->scratch;
}

/* Stores n values at dst (in the network's format) with the given fraction bits. */
static void store_tensor(const network *net, void *dst, const float *src, size_t n, int bits)
{
    if (net->gpu_index >= 0 || !dst)
        return;
    if (net->ffmt == FFMT_FLT32)
        memcpy(dst, src, n * sizeof(float));
    else if (net->ffmt == FFMT_FIX16)
        float2fixed_cpu(dst, src, (int)n, bits);
}

static int read_tensor(weight_reader *r, const network *net, void *dst, size_t n, int bits)
{
    const float *v = read_floats(r, n);
    if (!v)
        return -1;
    store_tensor(net, dst, v, n, bits);
    return 0;
}

static int read_norm_terms(weight_reader *r, const network *net, void *scales, void *mean,
                           void *variance, size_t n)
{
    if (read_tensor(r, net, scales, n, 8) < 0 || read_tensor(r, net, mean, n, 8) < 0 ||
        read_tensor(r, net, variance, n, 8) < 0)
        return -1;
    return 0;
}

static int load_conv_weights(weight_reader *r, const network *net, const layer *l)
{
    const conv_params *p = l->params;
    size_t filters = (size_t)p->filters;
    if (read_tensor(r, net, p->biases, filters, 8) < 0)
        return -1;
    if (p->batch_normalize &&
        read_norm_terms(r, net, p->scales, p->rolling_mean, p->rolling_variance, filters) < 0)
        return -1;
    const float *v = read_floats(r, (size_t)p->nweights);
    if (!v)
        return -1;
    int depthwise = l->c != 1 && l->c / p->groups <= 1;
    if (depthwise) {
        store_tensor(net, p->weights, v, (size_t)p->nweights, 11);
        return 0;
    }
    size_t per_filter = (size_t)p->nweights / filters;
    size_t es = FFMT_BYTES(net->ffmt);
    for (size_t f = 0; f < filters; ++f)
        store_tensor(net, p->weights ? (char *)p->weights + f * p->k_pad * es : NULL,
                     v + f * per_filter, per_filter, 11);
    return 0;
}

static int load_connected_weights(weight_reader *r, const network *net, const layer *l)
{
    const connected_params *p = l->params;
    if (read_tensor(r, net, p->biases, (size_t)l->outputs, 8) < 0 ||
        read_tensor(r, net, p->weights, (size_t)p->nweights, 11) < 0)
        return -1;
    if (p->batch_normalize && read_norm_terms(r, net, p->scales, p->rolling_mean,
                                              p->rolling_variance, (size_t)l->outputs) < 0)
        return -1;
    return 0;
}

int load_weights(network *net, const char *filename)
{
    printf("Loading weights: %s...", filename);
    fflush(stdout);
    FILE *fp = fopen(filename, "rb");
    if (!fp) {
        printf("Cannot open!\n");
        return -1;
    }
    weight_reader r = {fp, NULL, 0, 0};
    int32_t version[3];
    int rc = 0;
    if (fread(version, sizeof(int32_t), 3, fp) != 3) {
        r.short_file = 1;
        rc = -1;
    } else {
        int64_t major = version[0], minor = version[1];
        size_t seen_bytes = (major * 10 + minor <= 1) ? 4 : 8;
        unsigned char seen[8];
        if (fread(seen, 1, seen_bytes, fp) != seen_bytes) {
            r.short_file = 1;
            rc = -1;
        }
    }
    if (rc < 0)
        printf("File too short!\n");
    for (int i = 0; rc == 0 && i < net->n; ++i) {
        const layer *l = &net->layers[i];
        if (l->type == CONVOLUTIONAL)
            rc = load_conv_weights(&r, net, l);
        else if (l->type == CONNECTED)
            rc = load_connected_weights(&r, net, l);
        if (rc < 0)
            printf("%s at layer %d!\n", r.short_file ? "File too short" : "Out of memory", i);
    }
    free(r.scratch);
    fclose(fp);
    if (rc < 0)
        return -1;
    printf("[ok]\n");
    return 0;
}
