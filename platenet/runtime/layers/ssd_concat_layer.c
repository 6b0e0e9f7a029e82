/* SSD concatenation layer: gathers the location and confidence channels of
 * six heads into one location region and one confidence region, then takes
 * a softmax over each prior's classes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "layers/layer_common.h"
#include "layers/output_layer_common.h"
#include "platenet/ssd.h"
#include "layers/section_parsers.h"

#define SSD_CONCAT_INPUTS 6

/* Makes one pass over the heads with two write positions, so all location values end up ahead of
   all confidence values. The detection layer relies on exactly this layout when it reads both from
   a single layer. */
static void forward_ssd_concat_layer(layer *l)
{
    const ssd_concat_params *p = l->params;
    network *net = l->net;
    const int fi = net->layers[l->in_layers[0]].ffmt;
    const size_t es = FFMT_BYTES(fi);
    /* Float inputs are gathered straight into the output. Narrower formats go through the
       workspace first, because the output holds 32-bit floats and is filled only by the conversion
       after the loop. */
    char *work = fi == FFMT_FLT32 ? l->output : net->workspace;
    const int per_prior = p->num_classes + 4 * p->num_loc_classes;
    size_t loc_at = 0;
    /* Confidences start where the location region ends: with 8732 priors and shared locations that
       is 4 * 1 * 8732 = 34928 elements in. */
    size_t conf_at = (size_t)4 * p->num_loc_classes * p->num_priors;
    for (int i = 0; i < SSD_CONCAT_INPUTS; ++i) {
        const layer *in = &net->layers[l->in_layers[i]];
        const int hw = in->out_w * in->out_h;
        const int C = in->out_c;
        /* Splits a head's channels in the ratio of classes to values per prior. With 21 classes
           and shared locations per_prior is 25, so a head of 100 channels gives 84 confidence and
           16 location channels, which is 4 priors per cell. */
        const int conf_c = (int)((int64_t)C * p->num_classes / per_prior);
        const int loc_c = C - conf_c;
        const char *src = in->output;
        flatten_cpu(src, hw, loc_c, in->out_plane, work + loc_at * es, fi);
        flatten_cpu(src + (size_t)loc_c * in->out_plane * es, hw, conf_c, in->out_plane,
                    work + conf_at * es, fi);
        loc_at += (size_t)loc_c * hw;
        conf_at += (size_t)conf_c * hw;
    }
    if (fi == FFMT_FIX16)
        fixed2float_cpu(l->output, (const int16_t *)work, l->outputs, 8);
    /* The offset is recomputed because conf_at has by now moved to the end of the confidence
       region. The softmax runs in place and leaves the locations untouched. */
    float *conf = (float *)l->output + (size_t)4 * p->num_loc_classes * p->num_priors;
    softmax_cpu(conf, p->num_classes, p->num_priors, p->num_classes, 1, 0, 1, conf);
}

static void print_ssd_concat_layer(layer *l)
{
    printf("%3d %7s  -- ", l->index, "ssdcon");
    printf("[in:");
    for (int i = 0; i < SSD_CONCAT_INPUTS; ++i)
        printf("%3d%s", l->in_layers[i], i < SSD_CONCAT_INPUTS - 1 ? "," : "]");
    printf("              %6d %d\n", l->out_c, l->flags);
}

/* All heads must share one number format, since forward takes the format of the first head for
   every copy. The output is 32-bit float whatever that format is. */
int init_ssd_concat_layer(layer *l, network *net, int index, const int *inputs,
                          int num_classes, int share_location)
{
    layer_begin(l, net, index, SSD_CONCAT, forward_ssd_concat_layer);
    l->ffmt = FFMT_FLT32;
    l->print = print_ssd_concat_layer;
    if (!output_layer_inputs_ok("ssd_concat", index, inputs, SSD_CONCAT_INPUTS))
        return layer_fail(l);
    const int fi = net->layers[inputs[0]].ffmt;
    int64_t total = 0;
    for (int i = 0; i < SSD_CONCAT_INPUTS; ++i) {
        const layer *in = &net->layers[inputs[i]];
        if (in->ffmt != fi) {
            printf("ssd_concat: input layer should have the same output formats.\n");
            return layer_fail(l);
        }
        total += (int64_t)in->out_w * in->out_h * in->out_c;
    }
    const int num_loc_classes = share_location ? 1 : num_classes;
    const int64_t per_prior = (int64_t)num_classes + 4LL * num_loc_classes;
    /* This test has to come before the division by per_prior below, which would be zero for zero
       classes. */
    if (num_classes <= 0 || total <= 0 || total > PN_MAX_ELEMENTS) {
        printf("ssd_concat(%d): invalid size (%lld values, %d classes)\n", index,
               (long long)total, num_classes);
        return layer_fail(l);
    }
    ssd_concat_params *p = calloc(1, sizeof(*p));
    l->in_layers = malloc(SSD_CONCAT_INPUTS * sizeof(int32_t));
    if (!p || !l->in_layers) {
        /* The record is not attached to the layer yet, so it must be freed here by hand. */
        free(p);
        return layer_fail(l);
    }
    l->params = p;
    memcpy(l->in_layers, inputs, SSD_CONCAT_INPUTS * sizeof(int32_t));
    l->in_count = SSD_CONCAT_INPUTS;
    p->num_classes = num_classes;
    p->share_location = share_location;
    p->num_loc_classes = num_loc_classes;
    /* The prior count is derived from the input sizes: 218300 values at 25 per prior give 8732. */
    p->num_priors = (int32_t)(total / per_prior);
    l->w = l->h = 1;
    l->c = 1;
    l->inputs = l->outputs = l->out_c = (int32_t)total;
    l->out_w = l->out_h = 1;
    l->out_plane = 1;
    /* Only formats narrower than a float need room for the gathered values before conversion. */
    if (FFMT_BYTES(fi) <= 3)
        l->workspace_size = (int32_t)(total * FFMT_BYTES(fi));
    return 0;
}

layer *make_ssd_concat_layer(network *net, int index, const int *inputs, int num_classes,
                             int share_location)
{
    /* The macro supplies the variable l that the init call names. */
    PN_MAKE_LAYER(init_ssd_concat_layer(l, net, index, inputs, num_classes, share_location));
}

int parse_ssd_concat_section(layer *l, network *net, int v, list *o, section_geometry g)
{
    (void)g;
    int inputs[SSD_CONCAT_INPUTS];
    if (output_layer_read_inputs(o, v, SSD_CONCAT_INPUTS,
                                 "ssd_concat layer must specify 6 input layers.", inputs) < 0)
        return -1;
    int num_classes = option_find_int(o, "num_classes", 21, 0);
    int share_location = option_find_int(o, "share_location", 1, 0);
    return init_ssd_concat_layer(l, net, v, inputs, num_classes, share_location);
}
