/* Decode and suppression steps of the SSD detection output: box overlap,
 * clipping, location decoding against priors, gathering of predictions and
 * the adaptive non-maximum suppression. */
#include <stdio.h>
#include <stdlib.h>

#include "platenet/kernels.h"
#include "platenet/ssd.h"

/* Turns raw SSD predictions into boxes and picks the ones to keep. The Get functions unpack
   priors, locations and scores, reordering the last two so that each class is one consecutive run.
   DecodeBBoxesAll combines locations with priors, and ApplyNMSFast works on the boxes and scores
   of one run. Overlaps rely on the stored size field, so a box must have been decoded, clipped or
   loaded as a prior before it is compared. */
static float bbox_size(const normalized_bbox *b)
{
    if (b->xmax < b->xmin || b->ymax < b->ymin)
        return 0.0f;
    return (b->xmax - b->xmin) * (b->ymax - b->ymin);
}

/* Boxes that merely touch still count as meeting and yield zero width or height; disjoint ones
   yield all zeros. The size of out is not set. */
void IntersectBBox(const normalized_bbox *a, const normalized_bbox *b, normalized_bbox *out)
{
    if (b->xmin > a->xmax || b->xmax < a->xmin || b->ymin > a->ymax || b->ymax < a->ymin) {
        out->xmin = out->ymin = out->xmax = out->ymax = 0.0f;
        return;
    }
    out->xmin = a->xmin > b->xmin ? a->xmin : b->xmin;
    out->ymin = a->ymin > b->ymin ? a->ymin : b->ymin;
    out->xmax = a->xmax < b->xmax ? a->xmax : b->xmax;
    out->ymax = a->ymax < b->ymax ? a->ymax : b->ymax;
}

static float clamp01(float v)
{
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

void ClipBBox(normalized_bbox *b)
{
    b->xmin = clamp01(b->xmin);
    b->ymin = clamp01(b->ymin);
    b->xmax = clamp01(b->xmax);
    b->ymax = clamp01(b->ymax);
    /* Clamping moves the edges, so the old size no longer holds. */
    b->size = bbox_size(b);
}

float JaccardOverlap(const normalized_bbox *a, const normalized_bbox *b, int normalized)
{
    normalized_bbox inter;
    IntersectBBox(a, b, &inter);
    float iw = inter.xmax - inter.xmin;
    float ih = inter.ymax - inter.ymin;
    if (!normalized) {
        iw += 1.0f;
        ih += 1.0f;
    }
    /* This test also keeps two empty boxes from dividing zero by zero. Two boxes of size 0.25
       sharing 0.125 give 0.125 / 0.375 = 0.333. */
    if (iw > 0 && ih > 0) {
        float area = iw * ih;
        return area / (a->size + b->size - area);
    }
    return 0.0f;
}

void DecodeBBox(const normalized_bbox *prior, const float *variance, int code_type,
                int variance_encoded_in_target, int clip, const normalized_bbox *loc,
                normalized_bbox *out)
{
    static const float unit[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    /* When the variances are already part of the target, factors of 1 leave the offsets as they
       are. */
    const float *v = variance_encoded_in_target ? unit : variance;
    const float pw = prior->xmax - prior->xmin;
    const float ph = prior->ymax - prior->ymin;
    if (code_type == SSD_CODE_CORNER) {
        out->xmin = prior->xmin + v[0] * loc->xmin;
        out->ymin = prior->ymin + v[1] * loc->ymin;
        out->xmax = prior->xmax + v[2] * loc->xmax;
        out->ymax = prior->ymax + v[3] * loc->ymax;
    } else if (code_type == SSD_CODE_CENTER_SIZE) {
        const float pcx = (prior->xmin + prior->xmax) / 2.0f;
        const float pcy = (prior->ymin + prior->ymax) / 2.0f;
        /* Here loc holds centre shifts in its min fields and log sizes in its max fields. For a
           prior from 0.2 to 0.4, variance 0.1 and a shift of 1, cx is 0.1 * 0.2 + 0.3 = 0.32; with
           a log size of 0 the box spans about 0.22 to 0.42. */
        float cx = v[0] * loc->xmin * pw + pcx;
        float cy = v[1] * loc->ymin * ph + pcy;
        float w = fast_expf(v[2] * loc->xmax) * pw;
        float h = fast_expf(v[3] * loc->ymax) * ph;
        out->xmin = cx - w / 2.0f;
        out->ymin = cy - h / 2.0f;
        out->xmax = cx + w / 2.0f;
        out->ymax = cy + h / 2.0f;
    } else if (code_type == SSD_CODE_CORNER_SIZE) {
        out->xmin = prior->xmin + v[0] * loc->xmin * pw;
        out->ymin = prior->ymin + v[1] * loc->ymin * ph;
        out->xmax = prior->xmax + v[2] * loc->xmax * pw;
        out->ymax = prior->ymax + v[3] * loc->ymax * ph;
    } else {
        printf("Unknown code type\n");
    }
    out->size = bbox_size(out);
    if (clip)
        ClipBBox(out);
}

void DecodeBBoxes(const normalized_bbox *priors, const float *variances, int count,
                  int code_type, int variance_encoded_in_target, int clip,
                  const normalized_bbox *locs, normalized_bbox *out)
{
    for (int i = 0; i < count; ++i)
        DecodeBBox(&priors[i], variances + 4 * (size_t)i, code_type,
                   variance_encoded_in_target, clip, &locs[i], &out[i]);
}

void DecodeBBoxesAll(const normalized_bbox *locs, const normalized_bbox *priors,
                     const float *variances, int num_priors, int share_location,
                     int num_loc_classes, int background_label_id, int code_type,
                     int variance_encoded_in_target, int clip, normalized_bbox *out)
{
    for (int c = 0; c < num_loc_classes; ++c) {
        /* With separate locations the background class is never decoded and its part of out stays
           untouched. Shared locations have a single run, which must not be skipped even if its
           index equals the background label. */
        if (!share_location && c == background_label_id)
            continue;
        size_t at = (size_t)c * num_priors;
        DecodeBBoxes(priors, variances, num_priors, code_type, variance_encoded_in_target,
                     clip, locs + at, out + at);
    }
}

void GetLocPredictions(const float *loc_data, int num_priors, int num_loc_classes,
                       int share_location, normalized_bbox *out)
{
    /* Shared locations allow just one run; any other count returns with out unchanged. */
    if (share_location && num_loc_classes != 1)
        return;
    for (int p = 0; p < num_priors; ++p)
        for (int c = 0; c < num_loc_classes; ++c) {
            /* With 100 priors and 21 classes, prior 2 of class 3 is read from element (2 * 21 + 3)
               * 4 = 180 and stored in box 302. */
            const float *v = loc_data + ((size_t)p * num_loc_classes + c) * 4;
            normalized_bbox *b = &out[(size_t)c * num_priors + p];
            b->xmin = v[0];
            b->ymin = v[1];
            b->xmax = v[2];
            b->ymax = v[3];
        }
}

void GetConfidenceScores(const float *conf_data, int num_priors, int num_classes, float *out)
{
    for (int p = 0; p < num_priors; ++p)
        for (int c = 0; c < num_classes; ++c)
            out[(size_t)c * num_priors + p] = conf_data[(size_t)p * num_classes + c];
}

void GetPriorBBoxes(const float *prior_data, int num_priors, normalized_bbox *boxes,
                    float *variances)
{
    for (int p = 0; p < num_priors; ++p) {
        const float *v = prior_data + 4 * (size_t)p;
        normalized_bbox *b = &boxes[p];
        b->xmin = v[0];
        b->ymin = v[1];
        b->xmax = v[2];
        b->ymax = v[3];
        b->size = bbox_size(b);
    }
    /* All the coordinates come first and the variances follow, so prior_data must hold 8 *
       num_priors floats. */
    const float *var = prior_data + 4 * (size_t)num_priors;
    for (size_t i = 0; i < 4 * (size_t)num_priors; ++i)
        variances[i] = var[i];
}

static int by_descending_score(const void *pa, const void *pb)
{
    const ssd_score_index *a = pa, *b = pb;
    if (a->score > b->score)
        return -1;
    if (a->score < b->score)
        return 1;
    /* Equal scores fall back to the lower index, because qsort promises no order for ties. */
    return (int)a->index - (int)b->index;
}

/* Collects the scores strictly above the threshold, best first, and returns how many to use. pairs
   needs room for count entries, since top_k cuts the list only after sorting; a negative top_k
   means no limit. */
int GetMaxScoreIndex(const float *scores, int count, int top_k, ssd_score_index *pairs,
                     float threshold)
{
    /* Indices are stored in 16 bits, so a larger count is refused with 0 results. */
    if (count > SSD_MAX_INDEX) {
        printf("ssd: %d scores exceed the %d the decoder can index\n", count, SSD_MAX_INDEX);
        return 0;
    }
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (scores[i] > threshold) {
            pairs[n].score = scores[i];
            pairs[n].index = (int16_t)i;
            ++n;
        }
    qsort(pairs, (size_t)n, sizeof(*pairs), by_descending_score);
    if (top_k >= 0 && top_k < n)
        return top_k;
    return n;
}

/* Greedy suppression: candidates come in descending score, and each is compared only with boxes
   already kept. indices receives the survivors in that order and needs room for every candidate. A
   failed allocation returns 0, just like an empty result. */
int ApplyNMSFast(const normalized_bbox *boxes, const float *scores, int count, int top_k,
                 int *indices, float score_threshold, float nms_threshold, float eta)
{
    if (count <= 0)
        return 0;
    ssd_score_index *pairs = malloc((size_t)count * sizeof(*pairs));
    if (!pairs)
        return 0;
    int candidates = GetMaxScoreIndex(scores, count, top_k, pairs, score_threshold);
    float adaptive = nms_threshold;
    int kept = 0;
    for (int i = 0; i < candidates; ++i) {
        const int idx = pairs[i].index;
        int keep = 1;
        for (int k = 0; k < kept && keep; ++k)
            if (JaccardOverlap(&boxes[idx], &boxes[indices[k]], 1) > adaptive)
                keep = 0;
        if (!keep)
            continue;
        indices[kept++] = idx;
        /* Each kept box tightens the limit until it is 0.5 or less: 0.6 with eta 0.9 goes to 0.54,
           then 0.486, and stays there. */
        if (eta < 1.0f && adaptive > 0.5f)
            adaptive *= eta;
    }
    free(pairs);
    return kept;
}
