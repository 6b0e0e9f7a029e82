/* Fully connected layer: input row times the transposed weight rows, then
 * bias or batch normalisation with the activation. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"

/* Computes a fully connected layer on the CPU: the input is made dense if needed, multiplied by
   the weights, then given bias or normalisation together with the activation. init_connected_layer
   derives the sizes, reserves workspace for the dense copy and allocates the weights that the
   forward pass later reads through l->params. Weight rows are padded to a multiple of 8 outputs,
   so the product is wider than the number of outputs the layer reports. */
static void forward_connected_layer(layer *l)
{
    network *net = l->net;
    connected_params *p = l->params;
    int f = net->ffmt;
    const void *in = net->input;
    const layer *src = layer_source(l);
    /* A 3x3 map is stored in planes of 16, so 9 of every 16 elements are gathered. The first layer
       has no source and reads the network input as it is. */
    if (src && src->out_plane != src->out_w * src->out_h) {
        /* Padded planes: gather the values densely first. */
        copy_planes(net->workspace, src->out_w * src->out_h, in, src->out_plane, src->out_c,
                    src->out_w * src->out_h, FFMT_BYTES(f));
        in = net->workspace;
    }
    /* The product spans outputs_pad values, but the later steps touch only l->outputs: with 10
       outputs, 16 are computed and 10 finished. */
    gemm_cpu(l->kernel_ctx, f, 0, 1, 1, p->outputs_pad, p->inputs, 1.0f, 0.0f, in, p->inputs,
             p->weights, p->inputs, l->output, p->outputs_pad);
    if (p->batch_normalize)
        batchnorm_a_cpu(l->output, p->rolling_mean, p->rolling_variance, p->scales, p->biases,
                        l->outputs, 1, 1, p->activation, f);
    else
        add_bias_a_cpu(l->output, p->biases, l->outputs, 1, 1, p->activation, f);
    layer_finish_output(l, f, l->outputs);
}

/* Frees only the arrays; layer_fail frees the params record afterwards. It can also be called
   before params is set, hence the null test. */
static void release_connected_layer(layer *l)
{
    connected_params *p = l->params;
    if (p)
        layer_free_weights(&p->weights, &p->biases, &p->scales, &p->rolling_mean,
                           &p->rolling_variance);
}

static void print_connected_layer(layer *l)
{
    printf("%3d %7s %3d                             %5d          %5d %d\n", l->index, "fc",
           l->index - 1, l->inputs, l->outputs, l->flags);
}

int init_connected_layer(layer *l, network *net, int index, int outputs, int activation,
                         int batch_normalize)
{
    layer_begin(l, net, index, CONNECTED, forward_connected_layer);
    /* Must be set before the weights are allocated, because layer_fail relies on it to free a
       partial set. */
    l->release = release_connected_layer;
    l->print = print_connected_layer;
    /* The input is the previous output without plane padding. */
    int64_t inputs = net->inputs;
    if (index > 0) {
        const layer *prev = &net->layers[index - 1];
        /* Padding is left out of the count: a 3x3x32 output with planes of 16 gives 288 inputs,
           not 512. */
        inputs = (int64_t)prev->out_w * prev->out_h * prev->out_c;
        if (prev->out_plane == 1)
            inputs = prev->outputs;
    }
    int64_t outputs_pad = round8_64(outputs);
    /* The limit of 2^28 elements also keeps the int32 casts below free of loss. */
    if (!layer_check_geometry("connected", index, 1, 1, outputs, 1) || inputs <= 0 ||
        inputs * outputs_pad > PN_MAX_ELEMENTS) {
        printf("connected(%d): invalid size %lld x %d\n", index, (long long)inputs, outputs);
        return layer_fail(l);
    }
    connected_params *p = calloc(1, sizeof(*p));
    if (!p)
        return layer_fail(l);
    l->params = p;
    p->activation = activation;
    p->batch_normalize = batch_normalize;
    p->inputs = (int32_t)inputs;
    p->nweights = (int32_t)(inputs * outputs);
    p->outputs_pad = (int32_t)outputs_pad;
    /* With 288 inputs and 10 outputs, nweights is 2880, while the padded array holds 288 * 16 =
       4608 elements. */
    p->weights_len = (int32_t)(inputs * outputs_pad);
    l->inputs = (int32_t)inputs;
    l->outputs = outputs;
    l->w = l->h = 1;
    l->c = (int32_t)inputs;
    l->out_w = l->out_h = 1;
    l->out_c = outputs;
    l->out_plane = 1;
    /* Room for the dense copy that the forward pass makes of a padded input. */
    l->workspace_size = (int32_t)(inputs * FFMT_BYTES(net->ffmt));
    if (layer_alloc_weights(net, p->weights_len, outputs, batch_normalize, &p->weights,
                            &p->biases, &p->scales, &p->rolling_mean,
                            &p->rolling_variance) < 0) {
        printf("connected(%d): out of memory\n", index);
        return layer_fail(l);
    }
    return 0;
}

layer *make_connected_layer(network *net, int index, int outputs, int activation,
                            int batch_normalize)
{
    PN_MAKE_LAYER(init_connected_layer(l, net, index, outputs, activation, batch_normalize));
}
