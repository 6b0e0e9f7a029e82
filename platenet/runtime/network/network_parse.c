/* Builds a network from its sectioned description: the section table, the
 * [net] options, index resolution and the per-kind option readers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "layers/layer_common.h"
#include "network/network_internal.h"
#include "layers/section_parsers.h"

/* Builds a network by walking the sections in file order: the first one sets the input size, and
   each layer section goes to the parser for its kind. The geometry g carries width, height and
   channels from layer to layer, while v is the index the next layer gets. Negative references
   count back from v, so -1 at index 5 means layer 4. Buffers are planned last, when the consumers
   and workspace needs of the layers can be known. A failure on the way releases what was built and
   returns null. */
int resolve_layer_index(int v, int value)
{
    return value < 0 ? v + value : value;
}

static int parse_conv(layer *l, network *net, int v, list *o, section_geometry g)
{
    int filters = option_find_int(o, "filters", 1, 0);
    int size = option_find_int(o, "size", 1, 0);
    int stride = option_find_int(o, "stride", 1, 0);
    int pad = option_find_int(o, "pad", 0, 1);
    int padding = option_find_int(o, "padding", 0, 1);
    int groups = option_find_int(o, "groups", 1, 1);
    int batch_normalize = option_find_int(o, "batch_normalize", 0, 1);
    int activation = get_activation(option_find_str(o, "activation", "logistic", 0));
    int source = resolve_layer_index(v, option_find_int(o, "from", -1, 1));
    /* pad overrides an explicit padding with half the kernel size: size 3 gives 1, size 5 gives 2. */
    if (pad)
        padding = size / 2;
    /* The source must already be built. A negative one passes only at layer 0, where the default
       from of -1 stays -1 and g still holds the network input's geometry. */
    if (source >= v || (source < 0 && v > 0)) {
        printf("conv(%d): source layer %d is not an earlier layer\n", v, source);
        return -1;
    }
    if (source >= 0) {
        /* g describes the latest layer, but from may name an older one, so the geometry is taken
           from the source itself. */
        const layer *s = &net->layers[source];
        g.w = s->out_w;
        g.h = s->out_h;
        g.c = s->out_c;
    }
    if (g.w == 0 || g.h == 0 || g.c == 0) {
        printf("Layer before convolutional layer must output image.\n");
        return -1;
    }
    return init_conv_layer(l, net, v, source, g.w, g.h, g.c, filters, groups, size, stride,
                           padding, activation, batch_normalize);
}

/* Hands no geometry on, since a connected layer is described by its output count alone;
   init_connected_layer has to find the input size itself. */
static int parse_connected(layer *l, network *net, int v, list *o, section_geometry g)
{
    (void)g;
    int outputs = option_find_int(o, "output", 1, 0);
    int activation = get_activation(option_find_str(o, "activation", "logistic", 0));
    int batch_normalize = option_find_int(o, "batch_normalize", 0, 1);
    return init_connected_layer(l, net, v, outputs, activation, batch_normalize);
}

static int parse_maxpool(layer *l, network *net, int v, list *o, section_geometry g)
{
    /* The order matters, because each value is the base of the next default: stride=2 alone gives
       size 2 and padding 1. */
    int stride = option_find_int(o, "stride", 1, 0);
    int size = option_find_int(o, "size", stride, 0);
    int padding = option_find_int(o, "padding", size - 1, 1);
    if (g.w == 0 || g.h == 0 || g.c == 0)
        printf("Layer before maxpool layer must be an output image.\n");
    return init_maxpool_layer(l, net, v, g.w, g.h, g.c, size, stride, padding);
}

static int parse_avgpool(layer *l, network *net, int v, list *o, section_geometry g)
{
    (void)o;
    if (g.w == 0 || g.h == 0 || g.c == 0)
        printf("Layer before avgpool layer must output image.\n");
    return init_avgpool_layer(l, net, v, g.w, g.h, g.c);
}

static int parse_softmax(layer *l, network *net, int v, list *o, section_geometry g)
{
    int groups = option_find_int(o, "groups", 1, 1);
    int spatial = option_find_int(o, "spatial", 0, 1);
    return init_softmax_layer(l, net, v, g.w, g.h, g.c, groups, spatial);
}

static int parse_reorg(layer *l, network *net, int v, list *o, section_geometry g)
{
    /* Read before stride because it doubles as the quiet flag there: with flatten=1 a missing
       stride prints no message. */
    int flatten = option_find_int(o, "flatten", 0, 1);
    int stride = option_find_int(o, "stride", 1, flatten);
    if (g.w == 0 || g.h == 0 || g.c == 0)
        printf("Layer before reorg layer must output image.\n");
    return init_reorg_layer(l, net, v, g.w, g.h, g.c, stride, flatten);
}

static int parse_route(layer *l, network *net, int v, list *o, section_geometry g)
{
    (void)g;
    int axis = option_find_int(o, "axis", 1, 1);
    int *layers = NULL;
    int n = option_find_int_list(o, "layers", &layers);
    if (n == 0)
        printf("Route Layer must specify input layers.\n");
    /* At index 9 the list "-1,4" becomes 8 and 4. */
    for (int i = 0; i < n; ++i)
        layers[i] = resolve_layer_index(v, layers[i]);
    int rc = init_route_layer(l, net, v, n, layers, axis);
    /* Freed whatever the outcome, so init_route_layer must not keep this pointer. */
    free(layers);
    if (rc == 0 && l->outputs == 0) {
        /* A mismatched route has nothing for the next layer to read. */
        printf("route(%d): empty output, network refused\n", v);
        return layer_fail(l);
    }
    return rc;
}

static int parse_shortcut(layer *l, network *net, int v, list *o, section_geometry g)
{
    int from = resolve_layer_index(v, option_find_int(o, "from", -1, 0));
    int activation = get_activation(option_find_str(o, "activation", "linear", 0));
    /* The float look-up takes quiet before the default, the reverse of the integer one; here the
       first 1 silences the message and 1.0f is the default. */
    float alpha = option_find_float(o, "alpha", 1, 1.0f);
    float beta = option_find_float(o, "beta", 1, 1.0f);
    return init_shortcut_layer(l, net, v, from, g.w, g.h, g.c, activation, alpha, beta);
}

static int parse_upsample(layer *l, network *net, int v, list *o, section_geometry g)
{
    int stride = option_find_int(o, "stride", 2, 0);
    float scale = option_find_float(o, "scale", 1, 1.0f);
    return init_upsample_layer(l, net, v, g.w, g.h, g.c, stride, scale);
}

/* One row of the section table: up to two accepted header spellings, brackets included, with null
   filling an unused place. */
typedef struct section_kind {
    const char *words[2];
    section_parser parse; /* null: skipped section */
    int skip;
} section_kind;

/* Matches the whole header, case included; "[ conv ]" also works because the reader has removed
   its blanks. known is 0 when no row fits. skip is 1 for kinds that are accepted but build no
   layer, and their null parser must not be called. */
static section_parser find_section(const char *type, int *known, int *skip)
{
    const section_kind table[] = {
        {{"[conv]", "[convolutional]"}, parse_conv, 0},
        {{"[conn]", "[connected]"}, parse_connected, 0},
        {{"[max]", "[maxpool]"}, parse_maxpool, 0},
        {{"[avg]", "[avgpool]"}, parse_avgpool, 0},
        {{"[soft]", "[softmax]"}, parse_softmax, 0},
        {{"[reorg]", NULL}, parse_reorg, 0},
        {{"[route]", NULL}, parse_route, 0},
        {{"[shortcut]", NULL}, parse_shortcut, 0},
        {{"[upsample]", NULL}, parse_upsample, 0},
        {{"[region]", NULL}, parse_region_section, 0},
        {{"[yolo]", NULL}, parse_yolo_section, 0},
        {{"[ssd_concat]", NULL}, parse_ssd_concat_section, 0},
        {{"[ssd_priorbox]", NULL}, parse_ssd_priorbox_section, 0},
        {{"[ssd_detection]", NULL}, parse_ssd_detection_section, 0},
        {{"[cost]", "[dropout]"}, NULL, 1},
    };
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); ++i)
        for (int k = 0; k < 2; ++k)
            if (table[i].words[k] && strcmp(type, table[i].words[k]) == 0) {
                *skip = table[i].skip;
                *known = table[i].skip || table[i].parse != NULL;
                return table[i].parse;
            }
    *known = 0;
    *skip = 0;
    return NULL;
}

/* 1 after "<key>: <value> is out of range" for an integer option that did not fit. */
static int options_out_of_range(list *o)
{
    for (list_node *n = o->front; n; n = n->next) {
        const option *p = n->value;
        /* The look-up itself leaves this mark when it converts the text, so the check is useful
           only after a section's options have been read. It stops at the first marked option. */
        if (p->used == OPTION_OUT_OF_RANGE) {
            printf("%s: %s is out of range\n", p->key, p->val);
            return 1;
        }
    }
    return 0;
}

/* 1 when the layer's input is an earlier layer without output (a [yolo]
 * without mask), which the forward pass would read past. */
static int reads_empty_layer(const layer *l)
{
    const layer *src = layer_source(l);
    if (!src || src->outputs > 0)
        return 0;
    printf("layer %d reads layer %d, which has no output\n", l->index, src->index);
    return 1;
}

/* Reads the [net] section into the network; 0 or -1. */
static int parse_net_options(network *net, list *o)
{
    int w = option_find_int(o, "width", 0, 1);
    int h = option_find_int(o, "height", 0, 1);
    int c = option_find_int(o, "channels", 0, 1);
    /* Widened before multiplying: 2000x2000x1000 is 4000000000, which does not fit an int. */
    int64_t dense = (int64_t)w * h * c;
    /* inputs defaults to the image size, such as 416x416x3 = 519168. A product over the limit
       gives 0 instead of a narrowed value, and the dense test below still refuses it. */
    int inputs = option_find_int(o, "inputs", dense <= PN_MAX_ELEMENTS ? (int)dense : 0, 1);
    if (options_out_of_range(o))
        return -1;
    /* inputs alone is enough for a network without an image shape; a missing dimension matters
       only when inputs is 0 too. */
    if (inputs == 0 && (h == 0 || w == 0 || c == 0)) {
        printf("No input parameters supplied.\n");
        return -1;
    }
    /* An image has to fit into inputs: 28x28x1 with inputs=784 passes, with inputs=700 it is
       refused. */
    if (w < 0 || h < 0 || c < 0 || inputs < 0 || dense > PN_MAX_ELEMENTS ||
        inputs > PN_MAX_ELEMENTS || (dense > 0 && inputs < dense)) {
        printf("Invalid input size %dx%dx%d (%d inputs).\n", w, h, c, inputs);
        return -1;
    }
    net->w = w;
    net->h = h;
    net->c = c;
    net->inputs = inputs;
    return 0;
}

network *parse_network_cfg(const char *filename, int ffmt, int verbose)
{
    /* 0 is also what str2ffmt returns when it finds no format name. */
    if (ffmt == 0)
        ffmt = FFMT_FLT32;
    printf("Parsing network(%s): %s...", ffmt2str(ffmt), filename);
    /* The text has no newline yet, so it is flushed to show before the parsing messages. */
    fflush(stdout);
    if (ffmt != FFMT_FLT32 && ffmt != FFMT_FIX16) {
        printf("Unsupported number format: %s\n", ffmt2str(ffmt));
        return NULL;
    }
    list *sections = read_net_cfg(filename);
    if (!sections)
        return NULL;
    if (sections->size == 0) {
        printf("No sections in %s\n", filename);
        free_net_cfg(sections);
        return NULL;
    }
    list_node *node = sections->front;
    section *s = node->value;
    if (strcmp(s->type, "[net]") != 0 && strcmp(s->type, "[network]") != 0) {
        printf("First section must be [net] or [network].\n");
        free_net_cfg(sections);
        return NULL;
    }
    /* One slot for each section after the first. This is an upper bound, as skipped sections lower
       n later. */
    network *net = network_make(sections->size - 1);
    if (!net) {
        free_net_cfg(sections);
        return NULL;
    }
    net->gpu_index = gpu_index;
    net->ffmt = ffmt;
    if (parse_net_options(net, s->options) < 0) {
        free_net_cfg(sections);
        network_release(net);
        return NULL;
    }
    section_geometry g = {net->w, net->h, net->c};
    int v = 0;
    int failed = 0;
    int64_t workspace = 0;
    for (node = node->next; node; node = node->next) {
        s = node->value;
        int known, skip;
        section_parser parse = find_section(s->type, &known, &skip);
        if (skip) {
            /* v stays put while n shrinks, so the next layer takes this index and relative
               references do not count skipped sections. */
            net->n--;
            continue;
        }
        if (!known) {
            printf("Type not recognized: %s\n", s->type);
            failed = 1;
            break;
        }
        layer *l = &net->layers[v];
        /* On failure layer v lies outside the range released below, so a parser has to clean up
           its own layer before returning. */
        if (parse(l, net, v, s->options, g) < 0) {
            failed = 1;
            break;
        }
        if (options_out_of_range(s->options) || reads_empty_layer(l)) {
            /* This layer was built in full, but the release below stops before index v, so it is
               disposed of here. */
            layer_fail(l);
            failed = 1;
            break;
        }
        /* Must follow the parser, whose look-ups mark the options as used; before it, they would
           all be reported. */
        if (verbose)
            option_unused(s->options);
        /* Layers run one after another and share one workspace, so the largest need is enough:
           100, 400 and 200 give 400. */
        if (l->workspace_size > workspace)
            workspace = l->workspace_size;
        /* A layer without output leaves g alone, and the next one sees the geometry of the last
           layer that had output. */
        if (l->outputs) {
            g.w = l->out_w;
            g.h = l->out_h;
            g.c = l->out_c;
        }
        ++v;
    }
    /* Strings returned by the option look-ups point into these lines, so no layer may still refer
       to them after this. */
    free_net_cfg(sections);
    if (!failed && net->n == 0) {
        printf("No layers in %s\n", filename);
        failed = 1;
    }
    if (failed) {
        /* Only layers 0 to v - 1 are complete; the slots after them must not reach
           network_release. */
        net->n = v;
        network_release(net);
        return NULL;
    }
    net->workspace_size = (int32_t)workspace;
    if (plan_network_buffers(net) < 0) {
        network_release(net);
        return NULL;
    }
    printf("[ok]\n");
    if (verbose) {
        printf("idx    type  in flts/grps     size          input         output m oms\n");
        for (int i = 0; i < net->n; ++i) {
            layer *l = &net->layers[i];
            if (l->print)
                l->print(l);
            else
                printf("%3d\n", l->index);
        }
    }
    return net;
}
