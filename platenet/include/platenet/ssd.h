/* SSD output layers of the plate network runtime (concatenation of six
 * heads, prior boxes, detection output) and their exported decode and
 * suppression steps. */
#ifndef PLATENET_SSD_H
#define PLATENET_SSD_H

#include <stdint.h>

#include "platenet/network.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Code types of the location predictions. */
enum { SSD_CODE_CORNER = 1, SSD_CODE_CENTER_SIZE = 2, SSD_CODE_CORNER_SIZE = 3 };

/* Largest prior and class count the 16-bit decoder indices can hold. */
#define SSD_MAX_INDEX 32767

typedef struct normalized_bbox {
    float xmin, ymin, xmax, ymax;
    int32_t label;
    int32_t difficult;
    float score;
    float size;
} normalized_bbox;

/* Score/index pair of the decoder. */
typedef struct ssd_score_index {
    float score;
    int16_t index;
} ssd_score_index;

typedef struct ssd_concat_params {
    int32_t num_classes;
    int32_t share_location;
    int32_t num_loc_classes;
    int32_t num_priors;
} ssd_concat_params;

typedef struct ssd_priorbox_params {
    int32_t clip;
    float offset;
    int32_t min_size_count, max_size_count, ratio_count, variance_count;
    int32_t priors_per_cell;
    float *min_sizes, *max_sizes, *aspect_ratios, *variances;
} ssd_priorbox_params;

typedef struct ssd_detection_params {
    int32_t num_classes;
    int32_t share_location;
    int32_t num_loc_classes;
    int32_t background_label_id;
    int32_t code_type;
    int32_t variance_encoded_in_target;
    int32_t keep_top_k;
    float confidence_threshold;
    float nms_threshold;
    float nms_eta;
    int32_t nms_top_k;
    int32_t num_priors;
    normalized_bbox *prior_bboxes; /* num_priors */
    float *prior_variances;        /* 4 * num_priors */
    int32_t priors_loaded;
    /* Work areas of the forward pass, in the same block as the record. */
    normalized_bbox *loc_preds;    /* num_loc_classes * num_priors */
    normalized_bbox *decoded;      /* num_loc_classes * num_priors */
    float *conf_scores;            /* num_classes * num_priors */
    int32_t *kept;                 /* num_classes * num_priors */
    int32_t *kept_count;           /* num_classes */
} ssd_detection_params;

/* inputs: 6 layer indices. 0, or -1 (record cleared) when their formats
 * differ or an index is not an earlier layer. */
int init_ssd_concat_layer(layer *l, network *net, int index, const int *inputs,
                          int num_classes, int share_location);
/* New record owned by the caller (layer_release, free); null on failure. */
layer *make_ssd_concat_layer(network *net, int index, const int *inputs, int num_classes,
                             int share_location);

/* w, h, c: output size of layer `from`. */
int init_ssd_priorbox_layer(layer *l, network *net, int index, int w, int h, int c, int from,
                            int flip, float offset, int clip, int min_size_count,
                            int max_size_count, int ratio_count, int variance_count,
                            const float *min_sizes, const float *max_sizes,
                            const float *aspect_ratios, const float *variances);
layer *make_ssd_priorbox_layer(network *net, int index, int w, int h, int c, int from,
                               int flip, float offset, int clip, int min_size_count,
                               int max_size_count, int ratio_count, int variance_count,
                               const float *min_sizes, const float *max_sizes,
                               const float *aspect_ratios, const float *variances);
/* "corner", "center_size", "corner_size" (either case) -> 1, 2, 3; else 1. */
int get_ssd_priorbox_code_type(const char *word);

/* inputs: location, confidence and prior-box layer indices. */
int init_ssd_detection_layer(layer *l, network *net, int index, const int *inputs,
                             int num_classes, int share_location, int background_label_id,
                             int code_type, float confidence_threshold, float nms_threshold,
                             float nms_eta, int variance_encoded_in_target, int keep_top_k,
                             int nms_top_k);
layer *make_ssd_detection_layer(network *net, int index, const int *inputs, int num_classes,
                                int share_location, int background_label_id, int code_type,
                                float confidence_threshold, float nms_threshold,
                                float nms_eta, int variance_encoded_in_target, int keep_top_k,
                                int nms_top_k);

/* Decoder steps. Boxes are normalized_bbox records, variances 4 floats each;
 * per-class arrays are class-major (class * num_priors + prior). */
void IntersectBBox(const normalized_bbox *a, const normalized_bbox *b, normalized_bbox *out);
void ClipBBox(normalized_bbox *b);
float JaccardOverlap(const normalized_bbox *a, const normalized_bbox *b, int normalized);
void DecodeBBox(const normalized_bbox *prior, const float *variance, int code_type,
                int variance_encoded_in_target, int clip, const normalized_bbox *loc,
                normalized_bbox *out);
void DecodeBBoxes(const normalized_bbox *priors, const float *variances, int count,
                  int code_type, int variance_encoded_in_target, int clip,
                  const normalized_bbox *locs, normalized_bbox *out);
void DecodeBBoxesAll(const normalized_bbox *locs, const normalized_bbox *priors,
                     const float *variances, int num_priors, int share_location,
                     int num_loc_classes, int background_label_id, int code_type,
                     int variance_encoded_in_target, int clip, normalized_bbox *out);
void GetLocPredictions(const float *loc_data, int num_priors, int num_loc_classes,
                       int share_location, normalized_bbox *out);
void GetConfidenceScores(const float *conf_data, int num_priors, int num_classes, float *out);
void GetPriorBBoxes(const float *prior_data, int num_priors, normalized_bbox *boxes,
                    float *variances);
/* pairs: room for count entries. Returns the number of candidates; 0 when
 * count exceeds SSD_MAX_INDEX (the indices could not hold them). */
int GetMaxScoreIndex(const float *scores, int count, int top_k, ssd_score_index *pairs,
                     float threshold);
/* indices: room for count entries, filled in keeping order. Returns the
 * number kept (0 when out of memory or count exceeds SSD_MAX_INDEX). */
int ApplyNMSFast(const normalized_bbox *boxes, const float *scores, int count, int top_k,
                 int *indices, float score_threshold, float nms_threshold, float eta);

#ifdef __cplusplus
}
#endif
#endif
