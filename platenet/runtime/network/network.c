/* Network record: creation, loading, the forward pass with optional
 * per-layer timing, and release. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"
#include "platenet/network.h"

/* The forward pass walks the layers in index order and points net->input at the output of each
   layer's source before calling its forward function, so data travels through buffers held in the
   network record. Some of those buffers serve several layers, which release has to respect. The
   global index here is copied into each network when its description is parsed. */
int gpu_index = 0;

network *network_make(int n)
{
    network *net = calloc(1, sizeof(*net));
    if (!net)
        return NULL;
    net->n = n;
    if (n > 0) {
        net->layers = calloc((size_t)n, sizeof(layer));
        if (!net->layers) {
            free(net);
            return NULL;
        }
    }
    return net;
}

network *network_load(const char *cfg, const char *weights, int ffmt, int verbose)
{
    network *net = parse_network_cfg(cfg, ffmt, verbose);
    /* A null or empty weights name skips loading; a failed load releases the whole network. */
    if (net && weights && weights[0]) {
        if (load_weights(net, weights) < 0) {
            network_release(net);
            return NULL;
        }
    }
    return net;
}

float *network_predict(network *net, const float *input)
{
    net->input = (void *)input;
    if (net->gpu_index >= 0)
        return net->output;
    if (net->ffmt == FFMT_FIX16) {
        float2fixed_cpu(net->input_conv, input, net->inputs, 8);
        net->input = net->input_conv;
    } else if (net->ffmt != FFMT_FLT32) {
        net->input = net->input_conv;
    }
    double mark = net->profile ? get_time() : 0.0;
    for (int i = 0; i < net->n; ++i) {
        layer *l = &net->layers[i];
        /* Layer 0 keeps the network input set above. Later layers get their first listed source,
           or the layer just before when they have no list. */
        if (i > 0) {
            int src = l->in_layers ? l->in_layers[0] : i - 1;
            net->input = net->layers[src].output;
        }
        if (l->forward)
            l->forward(l);
        if (net->profile) {
            double now = get_time();
            /* Each layer is charged the time since the previous reading, so the first also bears
               the loop's start. */
            l->time_total += (float)(now - mark);
            mark = now;
        }
    }
    if (net->profile) {
        net->runs += 1;
        float inv = 1.0f / (float)net->runs;
        for (int i = 0; i < net->n; ++i)
            net->layers[i].time_avg = net->layers[i].time_total * inv;
    }
    return net->output;
}

void layer_release(layer *l)
{
    if (!l)
        return;
    free(l->in_layers);
    l->in_layers = NULL;
    /* The hook runs before params is freed and may still read it, but in_layers is already gone. */
    if (l->release)
        l->release(l);
    free(l->params);
    l->params = NULL;
}

void network_release(network *net)
{
    if (!net)
        return;
    for (int i = 0; i < net->n; ++i) {
        layer *l = &net->layers[i];
        /* Shared buffers can be the output of many layers, so they are left out here and freed
           once after the loop. */
        if (l->output != net->shared[0] && l->output != net->shared[1])
            free(l->output);
        l->output = NULL;
        layer_release(l);
    }
    free(net->shared[0]);
    free(net->shared[1]);
    free(net->workspace);
    free(net->layers);
    free(net);
}
