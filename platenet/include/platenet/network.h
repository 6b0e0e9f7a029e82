/* Network and layer records of the plate network runtime, the general layer
 * kinds, the description builder, the weight loader and the forward pass. */
#ifndef PLATENET_NETWORK_H
#define PLATENET_NETWORK_H

#include <stdint.h>

#include "platenet/cfg.h"
#include "platenet/kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    AVGPOOL = 0,
    CONNECTED = 1,
    CONVOLUTIONAL = 2,
    MAXPOOL = 6,
    REGION = 7,
    REORG = 8,
    ROUTE = 9,
    SHORTCUT = 10,
    SOFTMAX = 11,
    SSD_CONCAT = 12,
    SSD_DETECTION = 13,
    SSD_PRIORBOX = 14,
    UPSAMPLE = 15,
    YOLO = 16
} LAYER_TYPE;

#define LAYER_FLAG_CPU 1u
#define LAYER_FLAG_DEVICE 2u

typedef struct network network;
typedef struct layer layer;

struct layer {
    int32_t type;
    int32_t index;
    network *net;
    int32_t in_count;
    int32_t *in_layers;
    int32_t consumers;
    int32_t inputs;
    int32_t outputs;
    int32_t w, h, c;
    int32_t out_w, out_h, out_c;
    int32_t out_plane;
    void *params;
    uint32_t flags;
    int32_t ffmt;
    void *output;
    void (*forward)(layer *l);
    void *output_device;
    void *reserved;
    void (*release)(layer *l);
    void (*print)(layer *l);
    int32_t workspace_size;
    int32_t constant_output;
    int32_t has_run;
    uint8_t kernel_ctx[8];
    float time_total;
    float time_avg;
};

struct network {
    int32_t n;
    layer *layers;
    int32_t w, h, c;
    int32_t inputs;
    int32_t outputs;
    int32_t gpu_index;
    int32_t ffmt;
    void *input;
    void *output;
    void *input_conv;
    void *device_reserved[4];
    int32_t workspace_size;
    void *workspace;
    void *shared[2];
    void *shared_device[2];
    int32_t profile;
    int32_t runs;
};

typedef struct conv_params {
    int32_t activation;
    int32_t batch_normalize;
    int32_t filters;
    int32_t groups;
    int32_t nweights;
    int32_t k_pad;
    int32_t filters_pad;
    int32_t weights_len;
    int32_t size;
    int32_t stride;
    int32_t pad;
    void *weights;
    void *biases;
    void *scales;
    void *rolling_mean;
    void *rolling_variance;
} conv_params;

typedef struct connected_params {
    int32_t activation;
    int32_t batch_normalize;
    int32_t nweights;
    int32_t outputs_pad;
    int32_t inputs;
    int32_t weights_len;
    void *weights;
    void *biases;
    void *scales;
    void *rolling_mean;
    void *rolling_variance;
} connected_params;

typedef struct maxpool_params {
    int32_t size;
    int32_t stride;
    int32_t padding;
} maxpool_params;

typedef struct softmax_params {
    int32_t groups;
    int32_t spatial;
} softmax_params;

typedef struct reorg_params {
    int32_t stride;
    int32_t flatten;
} reorg_params;

typedef struct route_params {
    int32_t axis;
} route_params;

typedef struct shortcut_params {
    int32_t from;
    int32_t activation;
    float alpha;
    float beta;
} shortcut_params;

typedef struct upsample_params {
    int32_t stride;
    int32_t reverse;
    float scale;
} upsample_params;

/* Library-wide device index read when a network is built; negative = CPU. */
extern int gpu_index;

/* New zero-filled network of n layers; free with network_release. */
network *network_make(int n);
/* Builds and loads; the caller owns the result (network_release). Null on any
 * failure, including a weight file that cannot be opened or is too short. */
network *network_load(const char *cfg, const char *weights, int ffmt, int verbose);
network *parse_network_cfg(const char *filename, int ffmt, int verbose);
/* 0, or -1 when the file cannot be opened or holds fewer values than needed. */
int load_weights(network *net, const char *filename);
/* Returns the network's own float output buffer, valid until the next run. */
float *network_predict(network *net, const float *input);
void network_release(network *net);

/* Layer set-up (0 or -1) and making (new record owned by the caller, who
 * releases it with layer_release and free; null on failure). */
int init_avgpool_layer(layer *l, network *net, int index, int w, int h, int c);
layer *make_avgpool_layer(network *net, int index, int w, int h, int c);
int init_connected_layer(layer *l, network *net, int index, int outputs, int activation,
                         int batch_normalize);
layer *make_connected_layer(network *net, int index, int outputs, int activation,
                            int batch_normalize);
int init_conv_layer(layer *l, network *net, int index, int source, int w, int h, int c,
                    int filters, int groups, int size, int stride, int pad, int activation,
                    int batch_normalize);
layer *make_conv_layer(network *net, int index, int source, int w, int h, int c, int filters,
                       int groups, int size, int stride, int pad, int activation,
                       int batch_normalize);
int init_maxpool_layer(layer *l, network *net, int index, int w, int h, int c, int size,
                       int stride, int padding);
layer *make_maxpool_layer(network *net, int index, int w, int h, int c, int size, int stride,
                          int padding);
int init_softmax_layer(layer *l, network *net, int index, int w, int h, int c, int groups,
                       int spatial);
layer *make_softmax_layer(network *net, int index, int w, int h, int c, int groups,
                          int spatial);
int init_reorg_layer(layer *l, network *net, int index, int w, int h, int c, int stride,
                     int flatten);
layer *make_reorg_layer(network *net, int index, int w, int h, int c, int stride, int flatten);
int init_route_layer(layer *l, network *net, int index, int count, const int *layers,
                     int axis);
layer *make_route_layer(network *net, int index, int count, const int *layers, int axis);
int init_shortcut_layer(layer *l, network *net, int index, int from, int w, int h, int c,
                        int activation, float alpha, float beta);
layer *make_shortcut_layer(network *net, int index, int from, int w, int h, int c,
                           int activation, float alpha, float beta);
int init_upsample_layer(layer *l, network *net, int index, int w, int h, int c, int stride,
                        float scale);
layer *make_upsample_layer(network *net, int index, int w, int h, int c, int stride,
                           float scale);
/* Frees what a layer owns (not the record itself). */
void layer_release(layer *l);

#ifdef __cplusplus
}
#endif
#endif
