/* Shared steps of the region and yolo output layers. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"
#include "layers/output_layer_common.h"

/* Brackets the decoding in an output layer: the input is copied densely into a work area, decoded
   there by the caller, and widened to floats by output_layer_finish. A float input uses the output
   itself as work area, so finishing does nothing; other formats use the shared workspace. The
   remaining helpers set geometry and anchors and check the configured inputs. */
void *output_layer_load_input(layer *l, int *ffmt)
{
    int fi = layer_in_format(l);
    void *work = fi == FFMT_FLT32 ? l->output : l->net->workspace;
    int dense = l->w * l->h;
    copy_planes(work, dense, l->net->input, layer_in_plane(l), l->c, dense, FFMT_BYTES(fi));
    *ffmt = fi;
    return work;
}

void output_layer_finish(layer *l, const void *work, int ffmt)
{
    if (ffmt == FFMT_FIX16)
        fixed2float_cpu(l->output, work, l->outputs, 8);
}

void output_layer_set_geometry(layer *l, int w, int h, int c)
{
    l->w = l->out_w = w;
    l->h = l->out_h = h;
    l->c = l->out_c = c;
    l->out_plane = w * h;
    l->inputs = l->outputs = c * w * h;
    int es = FFMT_BYTES(layer_in_format(l));
    /* A 4-byte format needs no workspace because it is decoded in the output. */
    l->workspace_size = es <= 3 ? l->inputs * es : 0;
}

void output_layer_anchors(float *anchors, int count, int given_count, const float *given)
{
    for (int i = 0; i < count; ++i)
        anchors[i] = (given && i < given_count) ? given[i] : 0.5f;
}

int output_layer_depth_ok(const char *kind, int index, int c, int64_t want)
{
    if (c == want)
        return 1;
    printf("%s(%d): input has %d channels, %lld needed\n", kind, index, c, (long long)want);
    return 0;
}

int output_layer_read_inputs(list *o, int v, int need, const char *message, int *out)
{
    int *layers = NULL;
    /* The index list is owned here and freed on both exits. */
    int n = option_find_int_list(o, "layers", &layers);
    if (n != need)
        printf("%s\n", message);
    if (n < need || !layers) {
        free(layers);
        return -1;
    }
    /* For v 20, an entry of -1 becomes 19, while 5 stays 5. */
    for (int i = 0; i < need; ++i)
        out[i] = layers[i] < 0 ? v + layers[i] : layers[i];
    free(layers);
    return 0;
}

int output_layer_inputs_ok(const char *kind, int v, const int *inputs, int count)
{
    for (int i = 0; i < count; ++i)
        if (inputs[i] < 0 || inputs[i] >= v) {
            printf("%s(%d): input %d is not an earlier layer\n", kind, v, inputs[i]);
            return 0;
        }
    return 1;
}
