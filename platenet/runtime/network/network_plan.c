/* Output-buffer planner: layers read only by the next layer share two
 * ping-pong buffers; every other layer gets its own buffer. */
#include <stdio.h>
#include <stdlib.h>

#include "layers/layer_common.h"
#include "network/network_internal.h"

/* Decides where each layer writes its output. Consumers are counted first; a layer whose single
   reader is the next one may share, as may the last layer when nothing reads it. Sharing layers
   alternate between two buffers, so a layer never writes over the shared output it is reading. The
   sizes in bytes then settle which of the two buffers has to be the larger. */
int64_t layer_buffer_bytes(const layer *l)
{
    int64_t es = FFMT_BYTES(l->ffmt);
    if (l->type == CONVOLUTIONAL) {
        const conv_params *p = l->params;
        return round4_64(p->filters) * l->out_plane * es;
    }
    if (l->type == CONNECTED)
        return round8_64(l->outputs) * es;
    return (int64_t)l->outputs * es;
}

static int reads_layer(const layer *reader, int index)
{
    /* Without a list the layer reads just the one before it. */
    if (!reader->in_layers)
        return reader->index - 1 == index;
    for (int i = 0; i < reader->in_count; ++i)
        if (reader->in_layers[i] == index)
            return 1;
    return 0;
}

static int may_share(const network *net, int i)
{
    const layer *l = &net->layers[i];
    /* Tested first because the last layer has no layer i + 1 to look at. */
    if (i == net->n - 1)
        return l->consumers == 0;
    return l->consumers == 1 && reads_layer(&net->layers[i + 1], i);
}

int plan_network_buffers(network *net)
{
    int n = net->n;
    layer *last = &net->layers[n - 1];
    last->flags |= LAYER_FLAG_CPU;
    /* Sizes depend on the format, so this has to be set before any buffer is measured. */
    last->ffmt = FFMT_FLT32;

    for (int j = 1; j < n; ++j) {
        layer *l = &net->layers[j];
        if (l->in_layers) {
            for (int i = 0; i < l->in_count; ++i)
                if (l->in_layers[i] >= 0 && l->in_layers[i] < n)
                    net->layers[l->in_layers[i]].consumers++;
        } else {
            net->layers[j - 1].consumers++;
        }
    }

    if (net->gpu_index >= 0) {
        last->output = calloc(1, (size_t)layer_buffer_bytes(last));
        if (!last->output)
            goto out_of_memory;
        net->output = last->output;
        net->outputs = last->outputs;
        return 0;
    }

    /* The input takes part because a converted input is stored in a shared buffer. With input 100
       and layers 400 and 300, largest ends at 400 and second goes from 0 to 100 to 300. */
    int64_t largest = (int64_t)net->inputs * FFMT_BYTES(net->ffmt), second = 0;
    int largest_index = -1;
    for (int i = 0; i < n; ++i) {
        int64_t size = layer_buffer_bytes(&net->layers[i]);
        if (size > largest) {
            second = largest;
            largest = size;
            largest_index = i;
        } else if (size > second) {
            second = size;
        }
    }
    /* The converted input lives in buffer 1; otherwise the largest layer's turn. */
    int big = 1;
    /* Replays the turns of the assignment loop below to learn which buffer the largest layer will
       get. Both loops must alternate alike, or that layer could land in the smaller buffer. */
    for (int i = 0, turn = 0; i < n && largest_index >= 0; ++i) {
        if (!may_share(net, i))
            continue;
        if (i == largest_index) {
            big = turn;
            break;
        }
        turn ^= 1;
    }
    /* The largest layer has a buffer of its own here, so neither shared one must hold it; second
       covers the other layers and the input. */
    if (largest_index >= 0 && !may_share(net, largest_index))
        big = 0;
    /* A size of 0 is raised to 1, since calloc may return null for it and that would look like a
       failure. */
    net->shared[big] = calloc(1, (size_t)(largest > 0 ? largest : 1));
    net->shared[big ^ 1] = calloc(1, (size_t)(second > 0 ? second : 1));
    if (!net->shared[0] || !net->shared[1])
        goto out_of_memory;

    for (int i = 0, turn = 0; i < n; ++i) {
        layer *l = &net->layers[i];
        if (may_share(net, i)) {
            l->output = net->shared[turn];
            turn ^= 1;
        } else {
            int64_t size = layer_buffer_bytes(l);
            l->output = calloc(1, (size_t)(size > 0 ? size : 1));
            if (!l->output)
                goto out_of_memory;
        }
    }
    if (net->workspace_size > 0) {
        net->workspace = calloc(1, (size_t)net->workspace_size);
        if (!net->workspace)
            goto out_of_memory;
    }
    /* The first sharing layer writes to buffer 0, so the converted input in buffer 1 is intact
       while layer 0 reads it. */
    if (net->ffmt != FFMT_FLT32)
        net->input_conv = net->shared[1];
    net->outputs = last->outputs;
    net->output = last->output;
    return 0;

out_of_memory:
    /* Buffers allocated so far stay in net, and the caller frees them through network_release. */
    printf("Out of memory planning the network buffers.\n");
    return -1;
}
