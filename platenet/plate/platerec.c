/* Plate recogniser handle: creation from the data, names and network files,
 * the post-processing-only handle, the country's parser, release and the
 * small helpers of the interface. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernels/fixed_point.h"
#include "platenet/detection.h"
#include "platenet/image.h"
#include "platenet/platerec.h"
#include "platenet/ssd.h"
#include "plate/platerec_internal.h"

/* Builds, checks and frees the recogniser handle that the reading and post-processing steps work
   on. Both creation functions start from a zeroed handle and look the parser up by the stored
   country code, so a failure halfway can pass the partly filled handle to iv_platerec_release. The
   full path takes labels and class count from a data file and then loads up to three optional
   networks; the post-processing path needs label files only. From the moment a label list, network
   or buffer is stored in the handle, the handle owns it and releases it. */
static const struct {
    const char *country;
    iv_platerec_parser_fn parser;
} kParsers[] = {
    {"at", iv_platerec_at_recognize_lpn}, {"be", iv_platerec_eu_eu_recognize_lpn},
    {"ch", iv_platerec_eu_eu_recognize_lpn}, {"es", iv_platerec_eu_eu_recognize_lpn},
    {"nl", iv_platerec_eu_eu_recognize_lpn}, {"ru", iv_platerec_eu_eu_recognize_lpn},
    {"de", iv_platerec_de_recognize_lpn}, {"eu", iv_platerec_eu_recognize_lpn},
    {"lu", iv_platerec_eu_recognize_lpn}, {"pt", iv_platerec_eu_recognize_lpn},
    {"fr", iv_platerec_fr_recognize_lpn}, {"gb", iv_platerec_gb_recognize_lpn},
    {"it", iv_platerec_it_recognize_lpn}, {"jp", iv_platerec_jp_recognize_lpn},
    {"kr", iv_platerec_kr_recognize_lpn}, {"pl", iv_platerec_pl_recognize_lpn},
    {"us", iv_platerec_us_recognize_lpn},
};

iv_platerec_parser_fn platerec_parser_of(const char *country)
{
    /* The match is exact and case-sensitive. A country without an entry is no error:
       iv_platerec_postprocess then skips the parser, sets plate_type 0 and takes each candidate's
       best class from left to right. */
    for (size_t i = 0; i < sizeof kParsers / sizeof kParsers[0]; i++)
        if (strcmp(country, kParsers[i].country) == 0)
            return kParsers[i].parser;
    return NULL;
}

int platerec_last_layer_classes(const network *net)
{
    if (!net || net->n <= 0)
        return 0;
    /* The type decides which struct params is read as, so it has to be tested before the cast. The
       0 for other types can't equal the positive class count in iv_platerec_create, so a character
       network ending in such a layer is refused there. */
    const layer *last = &net->layers[net->n - 1];
    switch (last->type) {
    case REGION: return ((const region_params *)last->params)->classes;
    case YOLO: return ((const yolo_params *)last->params)->classes;
    case SSD_DETECTION: return ((const ssd_detection_params *)last->params)->num_classes;
    default: return 0;
    }
}

static void free_labels(char **labels, int count)
{
    if (!labels)
        return;
    for (int i = 0; i < count; i++)
        free(labels[i]);
    free(labels);
}

int platerec_grow_buffer(iv_platerec_t *h, int pixels)
{
    if (pixels <= 0)
        return -1;
    /* The new buffer is obtained before the old one is freed, so on failure the handle keeps its
       old planes and capacity. The old contents are not carried over. */
    uint8_t *buffer = calloc(7, (size_t)pixels);
    if (!buffer)
        return -1;
    free(h->buffer);
    h->buffer = buffer;
    h->capacity = pixels;
    h->rgb = buffer;
    /* Offsets are in bytes, with rgb taking the first three planes. For 76800 pixels grey starts
       at 230400, scratch2 at 460800, and the buffer ends at 537600. */
    h->grey = buffer + 3 * (size_t)pixels;
    h->binary = buffer + 4 * (size_t)pixels;
    h->scratch1 = buffer + 5 * (size_t)pixels;
    h->scratch2 = buffer + 6 * (size_t)pixels;
    return 0;
}

static void copy_country(iv_platerec_t *h, const char *country)
{
    strncpy(h->country, country, sizeof h->country - 1);
    /* strncpy writes no terminator when the source fills the field, so the last byte is set by
       hand; a longer country name is cut. */
    h->country[sizeof h->country - 1] = '\0';
}

static int given(const char *path)
{
    return path != NULL;
}

/* What a network is handed: the plate network as many planes of the
 * picture as it has channels, the character and count networks the three
 * planes of the cut-out, each resized to the network's width and height. */
typedef struct network_role {
    const char *name;
    /* Lower bound for the channel count; PICTURE_PLANES is the upper one. A value of 3 therefore
       demands exactly three channels. */
    int min_planes;
} network_role;

static const network_role kPlateRole = {"plate", 1};
static const network_role kCharRole = {"char", 3};
static const network_role kCountRole = {"count", 3};

#define PICTURE_PLANES 3

/* 1 when the network reads exactly what the recogniser hands it: planes
 * the picture holds, of a width and height it can be resized to, and no
 * more input values than that. */
static int input_fits(const network *net, const network_role *role)
{
    /* The product is taken in 64 bits so that a large width and height can't wrap round to a
       matching value. A 416x416x3 network must report 519168 inputs. */
    if (net->c >= role->min_planes && net->c <= PICTURE_PLANES && net->w > 0 && net->h > 0 &&
        (int64_t)net->w * net->h * net->c == net->inputs)
        return 1;
    printf("iv_platerec_create: Invalid %s network input: %dx%dx%d (%d inputs)\n", role->name, net->w, net->h,
           net->c, net->inputs);
    return 0;
}

static network *load_pair(const char *cfg, const char *weights, const network_role *role, int ffmt, int verbose,
                          int *failed)
{
    /* A null path means the network is not wanted: null is returned and *failed stays as it was.
       Only a pair that was given but didn't load or fit sets *failed. An empty string counts as
       given here. */
    if (!given(cfg) || !given(weights))
        return NULL;
    network *net = network_load(cfg, weights, ffmt, verbose);
    if (net && !input_fits(net, role)) {
        network_release(net);
        net = NULL;
    }
    if (!net)
        *failed = 1;
    return net;
}

/* Sub-label data: a data file whose names file lists the sub-labels. */
static int load_sub_labels(iv_platerec_t *h, const char *path)
{
    list *options = read_data_cfg(path);
    if (!options)
        return -1;
    const int classes = option_find_int(options, "classes", 0, 1);
    const char *names = option_find_str(options, "names", NULL, 1);
    int count = 0;
    /* classes only has to be positive; the number of sub-labels kept is the one get_labels
       counted. The names string comes from the options list, so it is used before that list is
       freed. */
    char **labels = classes > 0 && names ? get_labels(names, &count) : NULL;
    free_options(options);
    if (!labels)
        return -1;
    h->sub_labels = labels;
    h->num_sub_labels = count;
    return 0;
}

iv_platerec_t *iv_platerec_create(const char *plate_cfg, const char *plate_weights, const char *data_file,
                                  const char *ocr_cfg, const char *ocr_weights, const char *sub_label_file,
                                  const char *count_cfg, const char *count_weights, int ffmt, int verbose)
{
    static const char *kName = "iv_platerec_create";
    if (!data_file)
        return NULL;
    list *options = read_data_cfg(data_file);
    if (!options)
        return NULL;
    const char *country = option_find_str(options, "country", NULL, 1);
    const int classes = option_find_int(options, "classes", 0, 1);
    const char *names = option_find_str(options, "names", NULL, 1);
    /* The defaults of null and 0 handed to the lookups make a missing key fail this test in the
       same way as a bad value. */
    if (!country || classes <= 0 || !names) {
        printf("%s: Invalid data file: %s\n", kName, data_file);
        fflush(stdout);
        free_options(options);
        return NULL;
    }
    iv_platerec_t *h = calloc(1, sizeof *h);
    if (!h) {
        free_options(options);
        return NULL;
    }
    int count = 0;
    h->labels = get_labels(names, &count);
    if (!h->labels) {
        printf("%s: Failed to load names from %s\n", kName, names);
        fflush(stdout);
        free_options(options);
        iv_platerec_release(h);
        return NULL;
    }
    /* The names file may hold more or fewer labels than classes says. This count is needed to free
       the list, and iv_platerec_cid2string checks an id against both numbers. */
    h->num_labels_loaded = count;
    copy_country(h, country);
    h->classes = classes;
    free_options(options);

    /* Once failed is set the later loads are skipped, and all of these failures meet in one
       clean-up below. */
    int failed = 0;
    h->plate_net = load_pair(plate_cfg, plate_weights, &kPlateRole, ffmt, verbose, &failed);
    if (!failed)
        h->ocr_net = load_pair(ocr_cfg, ocr_weights, &kCharRole, ffmt, verbose, &failed);
    if (!failed && h->ocr_net) {
        /* platerec_read_characters sizes its score rows by h->classes while the decoder works from
           the network's own last layer, so the two counts must agree. */
        const int net_classes = platerec_last_layer_classes(h->ocr_net);
        if (net_classes != h->classes) {
            printf("%s: Number of char_classes missmatch: cfg(%d) & data(%d)\n", kName, net_classes, h->classes);
            failed = 1;
        }
    }
    h->mode = 1;
    if (!failed && sub_label_file && *sub_label_file && load_sub_labels(h, sub_label_file) < 0)
        failed = 1;
    if (!failed)
        h->count_net = load_pair(count_cfg, count_weights, &kCountRole, ffmt, verbose, &failed);
    if (failed) {
        fflush(stdout);
        iv_platerec_release(h);
        return NULL;
    }
    h->parser = platerec_parser_of(h->country);
    h->sub_idx = -1;
    /* Only iv_platerec_process fills the work buffer, and it refuses a handle without a character
       network, so none is allocated in that case. */
    if (h->ocr_net && platerec_grow_buffer(h, PLATEREC_START_CAPACITY) < 0) {
        fflush(stdout);
        iv_platerec_release(h);
        return NULL;
    }
    return h;
}

iv_platerec_t *iv_platerec_pp_create(const char *country, const char *names_file, const char *sub_names_file)
{
    static const char *kName = "iv_platerec_pp_create";
    if (!country) {
        printf("%s: Invalid country name.\n", kName);
        fflush(stdout);
        return NULL;
    }
    if (!names_file || !*names_file) {
        printf("%s: Invalid platerec name file.\n", kName);
        fflush(stdout);
        return NULL;
    }
    int count = 0;
    char **labels = get_labels(names_file, &count);
    if (!labels || count == 0) {
        free_labels(labels, count);
        printf("%s: Failed to load names from %s.\n", kName, names_file);
        fflush(stdout);
        return NULL;
    }
    iv_platerec_t *h = calloc(1, sizeof *h);
    if (!h) {
        free_labels(labels, count);
        return NULL;
    }
    copy_country(h, country);
    h->labels = labels;
    /* With no data file the label count serves as the class count. Score rows given to
       iv_platerec_postprocess must then be count + 1 floats wide, with the detection score last. */
    h->classes = count;
    h->num_labels_loaded = count;
    h->mode = 1;
    h->sub_idx = -1;
    if (sub_names_file && *sub_names_file) {
        int sub_count = 0;
        char **sub = get_labels(sub_names_file, &sub_count);
        if (!sub || sub_count == 0) {
            free_labels(sub, sub_count);
            printf("%s: Failed to load names from %s.\n", kName, sub_names_file);
            fflush(stdout);
            /* The handle already owns labels, so releasing it frees them; sub was not stored yet
               and is freed separately above. */
            iv_platerec_release(h);
            return NULL;
        }
        h->sub_labels = sub;
        h->num_sub_labels = sub_count;
    }
    h->parser = platerec_parser_of(h->country);
    return h;
}

int iv_platerec_release(iv_platerec_t *h)
{
    if (!h)
        return -1;
    free_labels(h->labels, h->num_labels_loaded);
    free_labels(h->sub_labels, h->num_sub_labels);
    if (h->plate_net)
        network_release(h->plate_net);
    if (h->ocr_net)
        network_release(h->ocr_net);
    if (h->count_net)
        network_release(h->count_net);
    iv_ccl_release(h->ccl);
    free(h->buffer);
    free(h);
    return 0;
}

void iv_platerec_denorm_bb_to_int(int32_t *out, const float *in, float w, float h)
{
    const float size[4] = {w, h, w, h};
    /* Adding 0.5 before truncation rounds non-negative values to the nearest pixel: 0.25 of a
       width of 321 is 80.25, which becomes 80.75 and then 80. */
    for (int i = 0; i < 4; i++)
        out[i] = trunc_i32(in[i] * size[i] + 0.5f);
}

const char *iv_platerec_cid2string(const iv_platerec_t *h, int id)
{
    /* An id out of range, such as the -1 that fills unused class places, gives an empty string and
       so adds nothing to the plate text. The returned label belongs to the handle and ends with
       it. */
    if (!h || id < 0 || id >= h->classes || id >= h->num_labels_loaded)
        return "";
    return h->labels[id];
}
