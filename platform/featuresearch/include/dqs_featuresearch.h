/* Host stand-in of the outside feature-search library (DQS_*): feature
 * groups searched top-k by brute force. Scores are
 * 1 / (1 + exp(alpha * d + beta)) in 0..1, d the sum of squared differences
 * of signed bytes (feature format code 3) or of floats (code 0, feature
 * size a multiple of 4, else unsigned bytes). Records are little-endian with
 * fixed offsets. A context sees one writer or several readers at a time. */
#ifndef PLATFORM_DQS_FEATURESEARCH_H
#define PLATFORM_DQS_FEATURESEARCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { DQS_DEVICE_TYPE_0 = 0, DQS_DEVICE_TYPE_1 = 1, DQS_DEVICE_TYPE_2 = 2 } DQSDeviceType;

/* Codes besides 0. */
#define DQS_ERR_PARAM 1
#define DQS_ERR_NO_MEMORY 2
#define DQS_ERR_FEATURE_SIZE 3
#define DQS_ERR_NOT_FOUND 19

/* Context config, 104 bytes. */
typedef struct {
    uint32_t device_type;
    uint8_t zero0[12];
    int64_t feature_size;
    uint64_t zero1;
    uint32_t zero2;
    float alpha;
    float beta;
    uint32_t zero3;
    uint32_t feature_format; /* 3: 8-bit signed features, 0: other */
    uint8_t zero4[52];
} DQSFeatureGroupConfig;

typedef struct {
    uint32_t option;
    uint32_t zero;
} DQSInsertOption;

typedef struct {
    uint32_t one;
    uint32_t option;
    uint8_t zero[16];
} DQSSearchOption;

/* In: query count and k; the arrays (query_count x k each, row i at i x k)
 * belong to the caller. */
typedef struct {
    int64_t query_count;
    int64_t k;
    float *scores;
    uint64_t *ids;
} DQSSearchOutput;

typedef void *DQSContext;

/* *context is the caller's until DQS_release. */
int DQS_make_feature_group_context(const DQSFeatureGroupConfig *config, DQSContext *context);
/* Adds count features under their ids; an id already present gets the new
 * feature. */
int DQS_insert_features_to_feature_group(DQSContext context, const void *features, const uint64_t *ids,
                                         int64_t zero, int64_t count, const DQSInsertOption *option);
/* DQS_ERR_NOT_FOUND when an id is not in the context. */
int DQS_delete_features_from_feature_group(DQSContext context, const uint64_t *ids, int64_t count);
/* For each query i and rank j < k: id and score at i x k + j, best first
 * (ties by lower id); id UINT64_MAX and score 0 where there is no hit or
 * the score is below min_score. Stored features are read once per call. */
int DQS_search_feature_group(DQSContext context, const void *queries, int64_t batch, int64_t k, void *zero0,
                             void *zero1, const DQSSearchOption *option, DQSSearchOutput *output,
                             float min_score);
int DQS_get_feature_group_size(DQSContext context, uint64_t *size);
int DQS_release(DQSContext context);

#ifdef __cplusplus
}
#endif

#endif
