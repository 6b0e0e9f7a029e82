/* Stand-alone face models of libfacesdk's C interface: the feature extractor
 * (512 float values per face and their meta record), the attribute and
 * liveness models, and the feature search network. Every make_* returns an
 * opaque handle owned by the caller and destroyed by its free_* (null is
 * ignored); result arrays belong to the handle and stay valid until its next
 * cal_* or its free_*. A handle serves one thread at a time. */
#ifndef FACESDK_FACE_MODELS_H
#define FACESDK_FACE_MODELS_H

#include <stdbool.h>
#include <stdint.h>

#include "facesdk_records.h"
#include "hi_comm_svp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Feature extractor --------------------------------------------------- */

/* Scoring and quantisation parameters of the feature model variant in use. */
typedef struct FeatureMetaInfo {
    float alpha;
    float beta;
    float vmin;
    float vdiff;
    float quant_level;          /* (255 / vdiff)^2 */
    uint64_t feature_byte_size; /* 2048: 512 float values */
} FeatureMetaInfo;

/* One feature per face: items[i] addresses 512 floats. */
typedef struct FeatureResultsFloat {
    float **items;
    uint64_t size;
} FeatureResultsFloat;

/* A new extractor over a copy of *config (the shared networks are loaded by
 * the first extractor; invalid configurations stop the process). */
void *make_feature(const FeatureConfig *config);
void free_feature(void *feature);
/* Features of every face of a picture, in landmark order. No faces: out is
 * (null, 0). flag is not read. */
void cal_feature(void *feature, const LandmarkResults *landmarks, SVP_IMAGE_S image, bool flag,
                 FeatureResultsFloat *out);
/* Fills *meta for the variant in use; null is ignored. */
void get_feature_meta_info(FeatureMetaInfo *meta);
/* Version of the loaded feature model's file (by its digest); the string
 * belongs to the library. */
const char *get_feature_version(FeatureConfig config);

/* ---- Attribute and liveness models --------------------------------------- */

/* One FaceAttrResult per face. */
typedef struct FaceAttrResults {
    FaceAttrResult *items;
    uint64_t size;
} FaceAttrResults;

/* One score in [0, 1] per face. */
typedef struct LivenessResults {
    float *items;
    uint64_t size;
} LivenessResults;

void *make_faceattr(const FaceAttributeConfig *config);
/* dev 0 binds both networks to core 1, dev 1 to core 0. No faces: out is
 * (null, 0) and nothing runs. */
void cal_faceattr(void *attr, SVP_IMAGE_S *image, unsigned dev, const LandmarkResults *faces,
                  FaceAttrResults *out);
void free_faceattr(void *attr);

void *make_liveness(LivenessConfig config);
/* dev 0 binds the network to core 1, dev 1 to core 0. No faces: out is
 * (null, 0) and nothing runs. */
void cal_liveness(void *liveness, const LandmarkResults *faces, SVP_IMAGE_S *frame, unsigned dev,
                  LivenessResults *out);
void free_liveness(void *liveness);

/* ---- Feature search network ---------------------------------------------- */

typedef struct SearchConfig {
    uint64_t reserved0;
    uint64_t dev_type;      /* 1: NNIE core 0, 2: core 1 */
    const char *model_path; /* enciphered search model file */
    uint64_t reserved3;
} SearchConfig;

/* Query features: items[i] addresses 1200 signed bytes (two halves of 600). */
typedef struct FeatureResults {
    int8_t **items;
    uint64_t size;
} FeatureResults;

/* Per query, items[i] addresses the 100000 gallery scores. */
typedef struct SearchResults {
    float **items;
    uint64_t size;
} SearchResults;

void *make_search(const SearchConfig *config);
/* Scores every query; returns the answer's count. */
uint64_t cal_search(void *search, const FeatureResults *queries, SearchResults *answer);
void free_search(void *search);

#ifdef __cplusplus
}
#endif

#endif /* FACESDK_FACE_MODELS_H */
