/* SSD detection-output layer: decodes the location predictions against the
 * priors, suppresses overlaps per class and writes the table of detections
 * (row 0 holds the count as an int32, then rows of 7 floats). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "layers/layer_common.h"
#include "layers/output_layer_common.h"
#include "platenet/ssd.h"
#include "layers/section_parsers.h"

#define SSD_DETECTION_INPUTS 3

/* Index and label are 16 bits wide, which is why init limits both the prior count and the class
   count to SSD_MAX_INDEX. */
typedef struct kept_detection {
    float score;
    int16_t index;
    int16_t label;
} kept_detection;

/* Equal scores are ordered by label and then by prior index. qsort is not stable, so without these
   tie-breaks the detections that survive the limit could differ between C libraries. */
static int by_descending_kept_score(const void *pa, const void *pb)
{
    const kept_detection *a = pa, *b = pb;
    if (a->score > b->score)
        return -1;
    if (a->score < b->score)
        return 1;
    if (a->label != b->label)
        return (int)a->label - (int)b->label;
    return (int)a->index - (int)b->index;
}

/* Keeps the `limit` best detections over all classes and regroups them per
 * class in descending score order. 0, or -1 when out of memory. */
static int keep_best(ssd_detection_params *p, int total, int limit)
{
    /* At least one element is requested, because malloc(0) may return NULL and would then look
       like a failure. */
    kept_detection *all = malloc((size_t)(total > 0 ? total : 1) * sizeof(*all));
    if (!all)
        return -1;
    int n = 0;
    for (int c = 0; c < p->num_classes; ++c)
        for (int i = 0; i < p->kept_count[c]; ++i) {
            /* Each class owns a stretch of num_priors entries in kept, and the entries are prior
               indices. The same index finds the score in that class's stretch of conf_scores. */
            const int idx = p->kept[(size_t)c * p->num_priors + i];
            all[n].score = p->conf_scores[(size_t)c * p->num_priors + idx];
            all[n].index = (int16_t)idx;
            all[n].label = (int16_t)c;
            ++n;
        }
    qsort(all, (size_t)n, sizeof(*all), by_descending_kept_score);
    if (limit < n)
        n = limit;
    /* The kept lists can be rebuilt in place because everything needed from them is already copied
       into the sorted array. */
    memset(p->kept_count, 0, (size_t)p->num_classes * sizeof(int32_t));
    for (int i = 0; i < n; ++i) {
        const int c = all[i].label;
        /* Appending in global score order leaves each class list sorted as well. With scores 0.9
           and 0.4 in class 1, 0.8 and 0.7 in class 2 and a limit of 3, class 1 keeps one entry and
           class 2 keeps two. */
        p->kept[(size_t)c * p->num_priors + p->kept_count[c]++] = all[i].index;
    }
    free(all);
    return 0;
}

/* Works in three stages: unpack and decode the inputs into the work areas of the record, select
   prior indices per class, then write the selected boxes out. The stages communicate through kept
   and kept_count, so keep_best can trim the selection without touching boxes or scores. */
static void forward_ssd_detection_layer(layer *l)
{
    ssd_detection_params *p = l->params;
    network *net = l->net;
    const int np = p->num_priors;
    const float *loc_data = net->layers[l->in_layers[0]].output;
    const float *conf_data = net->layers[l->in_layers[1]].output;
    /* When both inputs name the same layer, the confidences follow the locations in one buffer, as
       the concatenation layer writes them. */
    if (l->in_layers[0] == l->in_layers[1])
        conf_data = loc_data + (size_t)4 * p->num_loc_classes * np;
    const float *prior_data = net->layers[l->in_layers[2]].output;

    GetLocPredictions(loc_data, np, p->num_loc_classes, p->share_location, p->loc_preds);
    GetConfidenceScores(conf_data, np, p->num_classes, p->conf_scores);
    /* Priors are unpacked on the first run only and reused from the record afterwards, so later
       changes in the prior layer's output are not picked up. */
    if (!p->priors_loaded)
        GetPriorBBoxes(prior_data, np, p->prior_bboxes, p->prior_variances);
    DecodeBBoxesAll(p->loc_preds, p->prior_bboxes, p->prior_variances, np, p->share_location,
                    p->num_loc_classes, p->background_label_id, p->code_type,
                    p->variance_encoded_in_target, 0, p->decoded);

    int total = 0;
    for (int c = 0; c < p->num_classes; ++c) {
        /* The count is cleared before the background class is skipped, as it would otherwise keep
           its value from an earlier run and be read by the output loop. */
        p->kept_count[c] = 0;
        if (c == p->background_label_id)
            continue;
        /* Shared locations give one set of boxes for all classes. Otherwise each class has its own
           set of np boxes, so class 2 with 8732 priors starts at box 17464. */
        const normalized_bbox *boxes = p->decoded + (p->share_location ? 0 : (size_t)c * np);
        p->kept_count[c] =
            ApplyNMSFast(boxes, p->conf_scores + (size_t)c * np, np, p->nms_top_k,
                         p->kept + (size_t)c * np, p->confidence_threshold, p->nms_threshold,
                         p->nms_eta);
        total += p->kept_count[c];
    }
    /* The table holds out_h - 1 detections: a negative keep_top_k keeps the best
     * num_priors of them. */
    const int room = l->out_h - 1;
    /* Each class can contribute up to np detections, so the sum may exceed the table even when it
       has a row for every prior. Trimming here is what keeps the output loop inside the buffer. */
    if (total > room && keep_best(p, total, room) < 0) {
        printf("ssd_detect(%d): out of memory\n", l->index);
        total = 0;
        /* After a failed allocation the counts are still those of the untrimmed selection.
           Clearing them turns the result into an empty table instead of one that overruns the
           output. */
        memset(p->kept_count, 0, (size_t)p->num_classes * sizeof(int32_t));
    }

    float *out = l->output;
    int count = 0;
    for (int c = 0; c < p->num_classes; ++c) {
        const normalized_bbox *boxes = p->decoded + (p->share_location ? 0 : (size_t)c * np);
        for (int i = 0; i < p->kept_count[c]; ++i) {
            const int idx = p->kept[(size_t)c * np + i];
            /* The added 1 skips the count row, so the first detection occupies floats 7 to 13. */
            float *row = out + 7 * (size_t)(count + 1);
            row[0] = 0.0f;
            row[1] = (float)c;
            row[2] = p->conf_scores[(size_t)c * np + idx];
            row[3] = boxes[idx].xmin;
            row[4] = boxes[idx].ymin;
            row[5] = boxes[idx].xmax;
            row[6] = boxes[idx].ymax;
            ++count;
        }
    }
    int32_t k = count;
    /* The integer's bytes are copied unchanged into the first float slot. A reader must take them
       back as an int32; read as a float the value would be meaningless. The other six slots of row
       0 are not written. */
    memcpy(out, &k, sizeof(k));
    /* With no detections the first table row gets a filler of 7 followed by six times -1, while
       the stored count stays 0. A keep_top_k of 0 leaves only the count row, hence the test on
       room. */
    if (count == 0 && room >= 1) {
        float *row = out + 7;
        row[0] = 7.0f;
        for (int i = 1; i < 7; ++i)
            row[i] = -1.0f;
    }
    p->priors_loaded = 1;
}

static void print_ssd_detection_layer(layer *l)
{
    const ssd_detection_params *p = l->params;
    printf("%3d %7s  -- ", l->index, "ssddet");
    printf("[in:");
    for (int i = 0; i < SSD_DETECTION_INPUTS; ++i)
        printf("%3d%s", l->in_layers[i], i < SSD_DETECTION_INPUTS - 1 ? "," : "]");
    printf("[priors:%5d]         %4dx%4d %d\n", p->num_priors, l->out_w, l->out_h, l->flags);
}

static int64_t layer_size(const layer *l)
{
    return (int64_t)l->out_w * l->out_h * l->out_c;
}

/* Derives the prior count from the prior layer and checks the other two inputs against it, then
   sizes the table and every work area from it. All three input layers must already have their
   geometry set. */
int init_ssd_detection_layer(layer *l, network *net, int index, const int *inputs,
                             int num_classes, int share_location, int background_label_id,
                             int code_type, float confidence_threshold, float nms_threshold,
                             float nms_eta, int variance_encoded_in_target, int keep_top_k,
                             int nms_top_k)
{
    layer_begin(l, net, index, SSD_DETECTION, forward_ssd_detection_layer);
    l->flags = LAYER_FLAG_CPU; /* the table is always written on the CPU */
    l->ffmt = FFMT_FLT32;
    l->print = print_ssd_detection_layer;
    if (!output_layer_inputs_ok("ssd_detect", index, inputs, SSD_DETECTION_INPUTS))
        return layer_fail(l);
    layer *loc = &net->layers[inputs[0]];
    layer *conf = &net->layers[inputs[1]];
    const layer *prior = &net->layers[inputs[2]];
    const int num_loc_classes = share_location ? 1 : num_classes;
    /* Each prior takes eight values, four coordinates and four variances: an output of 2 * 34928
       values describes 8732 priors. */
    const int64_t np = layer_size(prior) / 8;
    if (num_classes <= 0 || np <= 0 || np > SSD_MAX_INDEX || num_classes > SSD_MAX_INDEX) {
        /* Decoder indices are 16 bits wide. */
        printf("ssd_detect(%d): %lld priors and %d classes; 1 to %d of each supported\n",
               index, (long long)np, num_classes, SSD_MAX_INDEX);
        return layer_fail(l);
    }
    const int64_t loc_need = np * 4 * num_loc_classes, conf_need = np * num_classes;
    /* Size mismatches are only reported here. An input longer than needed is still accepted after
       the message, while a shorter one is refused below. */
    if (loc != conf) {
        if (layer_size(loc) != loc_need)
            printf("ssd_detect: Number of priors must match number of location predictions.\n");
        if (layer_size(conf) != conf_need)
            printf("ssd_detect: Number of priors must match number of confidence "
                   "predictions.\n");
    } else if (layer_size(loc) != loc_need + conf_need) {
        printf("ssd_detect: Number of priors must match number of loc/conf predictions.\n");
    }
    /* Reading past a short input would run off its buffer: refuse instead. */
    if ((loc != conf && (layer_size(loc) < loc_need || layer_size(conf) < conf_need)) ||
        (loc == conf && layer_size(loc) < loc_need + conf_need) ||
        loc->ffmt != FFMT_FLT32 || conf->ffmt != FFMT_FLT32 || prior->ffmt != FFMT_FLT32) {
        printf("ssd_detect(%d): inputs too short or not 32-bit float\n", index);
        return layer_fail(l);
    }
    /* The limit can't exceed the prior count, which also bounds the size of the output. */
    if (keep_top_k > np)
        keep_top_k = (int)np;
    /* One row is added for the count. A keep_top_k of 200 gives 201 rows and 1407 floats; a
       negative one gives np + 1 rows. */
    const int64_t rows = (keep_top_k < 0 ? np : keep_top_k) + 1;

    /* Counts one box per prior, plus a predicted and a decoded box per prior and location class.
       The floats are four variances and all class scores per prior; the integers are the kept
       lists and one counter per class. For 8732 priors, 21 classes and shared locations this gives
       26196 boxes, 218300 floats and 183393 integers. */
    const size_t boxes = (size_t)np * (1 + 2 * (size_t)num_loc_classes);
    const size_t floats = (size_t)np * (4 + (size_t)num_classes);
    const size_t ints = (size_t)np * num_classes + (size_t)num_classes;
    /* Priors and work areas live in the same block: freeing the record frees them. */
    ssd_detection_params *p = calloc(1, sizeof(*p) + boxes * sizeof(normalized_bbox) +
                                            floats * sizeof(float) + ints * sizeof(int32_t));
    l->in_layers = malloc(SSD_DETECTION_INPUTS * sizeof(int32_t));
    if (!p || !l->in_layers) {
        free(p);
        return layer_fail(l);
    }
    l->params = p;
    memcpy(l->in_layers, inputs, SSD_DETECTION_INPUTS * sizeof(int32_t));
    l->in_count = SSD_DETECTION_INPUTS;
    /* The areas are carved out in sequence, each starting where the previous one ends. Changing
       the length of one means changing both its offset here and the totals above. The zeroed block
       also leaves priors_loaded at 0, so the first run unpacks the priors. */
    p->prior_bboxes = (normalized_bbox *)(p + 1);
    p->loc_preds = p->prior_bboxes + np;
    p->decoded = p->loc_preds + (size_t)np * num_loc_classes;
    p->prior_variances = (float *)(p->decoded + (size_t)np * num_loc_classes);
    p->conf_scores = p->prior_variances + 4 * (size_t)np;
    p->kept = (int32_t *)(p->conf_scores + (size_t)np * num_classes);
    p->kept_count = p->kept + (size_t)np * num_classes;
    p->num_classes = num_classes;
    p->share_location = share_location;
    p->num_loc_classes = num_loc_classes;
    p->background_label_id = background_label_id;
    p->code_type = code_type;
    p->variance_encoded_in_target = variance_encoded_in_target;
    p->keep_top_k = keep_top_k;
    p->confidence_threshold = confidence_threshold;
    p->nms_threshold = nms_threshold;
    p->nms_eta = nms_eta;
    p->nms_top_k = nms_top_k;
    p->num_priors = (int32_t)np;

    l->w = l->h = l->c = 1;
    l->inputs = 1;
    l->out_w = 7;
    l->out_h = (int32_t)rows;
    l->out_c = 1;
    l->out_plane = l->outputs = (int32_t)(7 * rows);
    /* Forward reads the output arrays of these layers on the CPU, so on a device they are flagged
       too. This changes layers that were set up earlier. */
    if (net->gpu_index >= 0) {
        if (!(loc->flags & LAYER_FLAG_CPU))
            loc->flags |= LAYER_FLAG_CPU;
        if (!(conf->flags & LAYER_FLAG_CPU))
            conf->flags |= LAYER_FLAG_CPU;
    }
    return 0;
}

layer *make_ssd_detection_layer(network *net, int index, const int *inputs, int num_classes,
                                int share_location, int background_label_id, int code_type,
                                float confidence_threshold, float nms_threshold,
                                float nms_eta, int variance_encoded_in_target, int keep_top_k,
                                int nms_top_k)
{
    PN_MAKE_LAYER(init_ssd_detection_layer(
        l, net, index, inputs, num_classes, share_location, background_label_id, code_type,
        confidence_threshold, nms_threshold, nms_eta, variance_encoded_in_target, keep_top_k,
        nms_top_k));
}

/* Only the fully upper-case and fully lower-case spellings are recognised. Any other word, mixed
   case included, selects corner coding just as a missing one does. */
int get_ssd_priorbox_code_type(const char *word)
{
    if (!word)
        return SSD_CODE_CORNER;
    if (strcmp(word, "CENTER_SIZE") == 0 || strcmp(word, "center_size") == 0)
        return SSD_CODE_CENTER_SIZE;
    if (strcmp(word, "CORNER_SIZE") == 0 || strcmp(word, "corner_size") == 0)
        return SSD_CODE_CORNER_SIZE;
    return SSD_CODE_CORNER;
}

/* Missing options fall back to the defaults given here. The default keep_top_k of -1 sizes the
   table for as many detections as there are priors. */
int parse_ssd_detection_section(layer *l, network *net, int v, list *o, section_geometry g)
{
    (void)g;
    int inputs[SSD_DETECTION_INPUTS];
    if (output_layer_read_inputs(o, v, SSD_DETECTION_INPUTS,
                                 "ssd_detection layer must specify 3 input layers.",
                                 inputs) < 0)
        return -1;
    int num_classes = option_find_int(o, "num_classes", 21, 0);
    int share_location = option_find_int(o, "share_location", 1, 0);
    int background = option_find_int(o, "background_label_id", 0, 0);
    int code_type = get_ssd_priorbox_code_type(option_find_str(o, "code_type", "corner", 1));
    int encoded = option_find_int(o, "variance_encoded_in_target", 0, 1);
    int keep_top_k = option_find_int(o, "keep_top_k", -1, 0);
    float confidence = option_find_float(o, "confidence_threshold", 0, 0.0f);
    float nms_threshold = option_find_float(o, "nms_threshold", 0, 0.3f);
    float eta = option_find_float(o, "nms_eta", 1, 1.0f);
    int nms_top_k = option_find_int(o, "nms_top_k", -1, 0);
    /* The range messages for the threshold and for eta do not stop the setup; the values are
       passed on as read. */
    if (nms_threshold < 0)
        printf("nms_threshold must be non negative.\n");
    if (eta <= 0 || eta > 1)
        printf("nms_eta should be in the range (0, 1].\n");
    return init_ssd_detection_layer(l, net, v, inputs, num_classes, share_location, background,
                                    code_type, confidence, nms_threshold, eta, encoded,
                                    keep_top_k, nms_top_k);
}
