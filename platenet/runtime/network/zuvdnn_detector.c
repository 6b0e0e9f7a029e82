/* Object detector over the runtime: network and labels set-up, input
 * preparation (stretch for SSD, letterbox for region and yolo), decoding and
 * suppression of the last layer's boxes into the handle's result array. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platenet/detection.h"
#include "platenet/image.h"
#include "platenet/ssd.h"
#include "platenet/zuvdnn_detector.h"

static const char *const builtin_names[20] = {
    "aeroplane", "bicycle", "bird",  "boat",  "bottle",      "bus",         "car",
    "cat",       "chair",   "cow",   "diningtable", "dog",   "horse",       "motorbike",
    "person",    "pottedplant", "sheep", "sofa",  "train",   "tvmonitor"};

static int initialised;

int zuvdnn_init(void)
{
    gpu_index = -1;
    initialised = 1;
    return 0;
}

static void free_labels(char **labels, int count)
{
    if (!labels)
        return;
    for (int i = 0; i < count; ++i)
        free(labels[i]);
    free(labels);
}

/* Labels from the data file (or the built-in names); null on failure. */
static char **read_labels(const char *data_file, int *classes)
{
    if (!data_file) {
        char **labels = calloc(20, sizeof(*labels));
        for (int i = 0; labels && i < 20; ++i)
            if (!(labels[i] = strdup(builtin_names[i]))) {
                free_labels(labels, 20);
                return NULL;
            }
        *classes = 20;
        return labels;
    }
    list *options = read_data_cfg(data_file);
    if (!options)
        return NULL;
    char *names = option_find_str(options, "names", "data/voc.names", 0);
    *classes = option_find_int(options, "classes", 20, 0);
    int count = 0;
    char **labels = get_labels(names, &count);
    free_options(options);
    if (!labels)
        return NULL;
    if (*classes <= 0 || count < *classes) {
        /* Callers index labels by class: every class needs a name. */
        printf("%d names for %d classes.\n", count, *classes);
        free_labels(labels, count);
        return NULL;
    }
    for (int i = *classes; i < count; ++i)
        free(labels[i]);
    return labels;
}

/* Class count of the last layer, or -1 when it is not a detection output. */
static int network_classes(const network *net)
{
    const layer *last = &net->layers[net->n - 1];
    if (last->type == REGION)
        return ((const region_params *)last->params)->classes;
    if (last->type == YOLO)
        return ((const yolo_params *)last->params)->classes;
    if (last->type == SSD_DETECTION)
        return ((const ssd_detection_params *)last->params)->num_classes - 1;
    return -1;
}

zuvdnn_detector_t *zuvdnn_detector_create(const char *data_file, const char *cfg,
                                          const char *weights, int max_results, float thresh)
{
    if (!initialised)
        zuvdnn_init();
    zuvdnn_detector_t *d = calloc(1, sizeof(*d));
    if (!d)
        return NULL;
    int classes = 0;
    d->labels = read_labels(data_file, &classes);
    if (!d->labels)
        goto fail;
    d->classes = classes;
    d->net = network_load(cfg, weights, 0, 0);
    if (!d->net)
        goto fail;
    if (d->net->gpu_index >= 0) {
        /* Such a network has no CPU forward and would return nothing. */
        printf("Network built for device %d: no CPU forward pass.\n", d->net->gpu_index);
        goto fail;
    }
    const int net_classes = network_classes(d->net);
    if (net_classes < 0) {
        printf("Last layer should be detection output layer.\n");
        goto fail;
    }
    const int is_ssd = d->net->layers[d->net->n - 1].type == SSD_DETECTION;
    d->thresh = thresh > 0 ? thresh : (is_ssd ? 0.45f : 0.24f);
    if (net_classes != classes) {
        printf("Number of classes mismatch!\n");
        goto fail;
    }
    d->w = d->net->w;
    d->h = d->net->h;
    d->c = d->net->c;
    /* The picture is resized into w x h x c values, which must be all the
     * network reads. */
    if (d->w <= 0 || d->h <= 0 || d->c <= 0 || (int64_t)d->w * d->h * d->c != d->net->inputs) {
        printf("Invalid network input: %dx%dx%d (%d inputs).\n", d->w, d->h, d->c, d->net->inputs);
        goto fail;
    }
    d->input = calloc((size_t)d->w * d->h * d->c, sizeof(float));
    d->max_results = max_results > 0 ? max_results : 100;
    d->results = calloc((size_t)d->max_results, sizeof(*d->results));
    if (!d->input || !d->results)
        goto fail;
    return d;

fail:
    zuvdnn_detector_release(d);
    return NULL;
}

static void prepare_input(zuvdnn_detector_t *d, const uint8_t *pixels, int img_w, int img_h,
                          int keep_channel_order, int is_ssd)
{
    const size_t n = (size_t)d->w * d->h * d->c;
    image canvas = {d->w, d->h, d->c, d->input};
    const int swap = !keep_channel_order && d->c == 3;
    if (img_w < 0 || img_h < 0 || (img_w == d->w && img_h == d->h)) {
        for (size_t i = 0; i < n; ++i)
            d->input[i] = is_ssd ? ((float)pixels[i] - 127.5f) * 0.007843138f
                                 : (float)pixels[i] * 0.0039215684f;
        if (is_ssd && swap)
            rgbgr_image(canvas);
        return;
    }
    image im = make_image(img_w, img_h, d->c);
    if (!im.data) {
        memset(d->input, 0, n * sizeof(float));
        return;
    }
    for (size_t i = 0; i < (size_t)img_w * img_h * d->c; ++i)
        im.data[i] = (float)pixels[i];
    if (is_ssd) {
        image sized = resize_image(im, d->w, d->h);
        if (sized.data) {
            if (swap)
                rgbgr_image(sized);
            for (size_t i = 0; i < n; ++i)
                d->input[i] = (sized.data[i] - 127.5f) * 0.007843138f;
        }
        free_image(sized);
    } else {
        for (size_t i = 0; i < n; ++i)
            d->input[i] = 127.5f;
        letterbox_image_into(im, d->w, d->h, canvas);
        for (size_t i = 0; i < n; ++i)
            d->input[i] *= 0.0039215684f;
    }
    free_image(im);
}

static int ssd_results(zuvdnn_detector_t *d, const layer *last)
{
    const float *table = last->output;
    int32_t count;
    memcpy(&count, table, sizeof(count));
    if (count > last->out_h - 1)
        count = last->out_h - 1;
    int n = 0;
    for (int k = 0; k < count && n < d->max_results; ++k) {
        const float *row = table + 7 * (size_t)(k + 1);
        if (!(row[2] > d->thresh))
            continue;
        zuvdnn_detection_t *r = &d->results[n++];
        r->class = (int32_t)row[1] - 1;
        r->score = row[2];
        r->x0 = row[3];
        r->y0 = row[4];
        r->x1 = row[5];
        r->y1 = row[6];
    }
    return n;
}

static int box_results(zuvdnn_detector_t *d, const layer *last, int im_w, int im_h)
{
    network *net = d->net;
    const int classes = d->classes;
    int capacity;
    if (last->type == REGION)
        capacity = last->w * last->h * ((const region_params *)last->params)->n;
    else
        capacity = yolo_detection_capacity(net);
    if (capacity <= 0)
        return 0;
    box *boxes = calloc((size_t)capacity, sizeof(*boxes));
    float **rows = calloc((size_t)capacity, sizeof(*rows));
    float *scores = calloc((size_t)capacity * (classes + 1), sizeof(float));
    int n = 0;
    if (boxes && rows && scores) {
        for (int i = 0; i < capacity; ++i)
            rows[i] = scores + (size_t)i * (classes + 1);
        int count;
        if (last->type == REGION)
            count = get_region_boxes(last, im_w, im_h, net->w, net->h, d->thresh, rows, boxes,
                                     0, 1, 1);
        else
            count = get_yolo_detections(net, im_w, im_h, net->w, net->h, d->thresh, rows,
                                        boxes, 1, 1);
        do_nms_sort(boxes, rows, count, classes, 0.3f);
        for (int i = 0; i < count && n < d->max_results; ++i)
            for (int k = 0; k < classes && n < d->max_results; ++k) {
                if (!(rows[i][k] > d->thresh))
                    continue;
                zuvdnn_detection_t *r = &d->results[n++];
                const box b = boxes[i];
                r->class = k;
                r->score = rows[i][k];
                r->x0 = b.x - b.w / 2;
                r->y0 = b.y - b.h / 2;
                r->x1 = b.x + b.w / 2;
                r->y1 = b.y + b.h / 2;
            }
    } else {
        printf("zuvdnn_detector_predict: out of memory\n");
    }
    free(scores);
    free(rows);
    free(boxes);
    return n;
}

int zuvdnn_detector_predict(zuvdnn_detector_t *d, const uint8_t *image, int img_w, int img_h,
                            int keep_channel_order)
{
    if (!d || !image || img_w == 0 || img_h == 0)
        return -1;
    const layer *last = &d->net->layers[d->net->n - 1];
    const int is_ssd = last->type == SSD_DETECTION;
    prepare_input(d, image, img_w, img_h, keep_channel_order, is_ssd);
    int im_w = img_w, im_h = img_h;
    if (img_w < 0 || img_h < 0) {
        im_w = d->w;
        im_h = d->h;
    }
    network_predict(d->net, d->input);
    return is_ssd ? ssd_results(d, last) : box_results(d, last, im_w, im_h);
}

int zuvdnn_detector_release(zuvdnn_detector_t *d)
{
    if (!d)
        return -1;
    network_release(d->net);
    free_labels(d->labels, d->classes);
    free(d->results);
    free(d->input);
    free(d);
    return 0;
}
