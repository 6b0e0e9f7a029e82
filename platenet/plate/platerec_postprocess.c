/* Post-processing of character detections: score, shape and position
 * filter, at most 32 candidates ordered left to right with their 8 best
 * classes, the country parser and the plate text. */
#include <stdint.h>
#include <string.h>

#include "platenet/platerec.h"
#include "plate/platerec_internal.h"

/* Whether a detection is a character candidate of a roi_h-high region.
 * Sides are taken in 64 bits: corners may lie anywhere in the int32 range. */
static int keep_detection(const int32_t *b, float score, int roi_h)
{
    if (score < 0.3f)
        return 0;
    const int64_t height = (int64_t)b[3] - b[1], width = (int64_t)b[2] - b[0];
    const float aspect = (float)height / (float)width;
    if (!(aspect >= 0.15f && aspect <= 6.0f))
        return 0;
    if (height < roi_h / 8 && b[3] < roi_h / 5)
        return 0;
    return 1;
}

/* The 8 best class ids, best first; of equal scores the lower id comes
 * first; -1 beyond the class count. */
static void best_classes(const float *row, int classes, int *best)
{
    for (int k = 0; k < IV_PLATEREC_TOP_CLASSES; k++) {
        best[k] = -1;
        for (int c = 0; c < classes; c++) {
            int taken = 0;
            for (int j = 0; j < k; j++)
                taken |= best[j] == c;
            if (!taken && (best[k] < 0 || row[c] > row[best[k]]))
                best[k] = c;
        }
    }
}

static void insert_candidate(iv_platerec_t *h, const int32_t *b, const float *row)
{
    const int64_t sum = (int64_t)b[0] + b[2];
    int at = h->num_cand;
    while (at > 0 && (int64_t)h->cand_box[at - 1][0] + h->cand_box[at - 1][2] >= sum)
        at--;
    const int move = h->num_cand - at;
    memmove(h->cand_box[at + 1], h->cand_box[at], (size_t)move * sizeof h->cand_box[0]);
    memmove(h->cand_cls[at + 1], h->cand_cls[at], (size_t)move * sizeof h->cand_cls[0]);
    memmove(h->cand_score[at + 1], h->cand_score[at], (size_t)move * sizeof h->cand_score[0]);
    memcpy(h->cand_box[at], b, sizeof h->cand_box[0]);
    int best[IV_PLATEREC_TOP_CLASSES];
    best_classes(row, h->classes, best);
    for (int k = 0; k < IV_PLATEREC_TOP_CLASSES; k++) {
        h->cand_cls[at][k] = best[k];
        h->cand_score[at][k] = best[k] >= 0 ? row[best[k]] : 0.0f;
    }
    h->num_cand++;
}

/* The concatenated labels of out_cls[0 .. n-1], each label whole: one that
 * would not fit the text field ends the text there. */
void platerec_make_text(iv_platerec_t *h, int n)
{
    size_t used = 0;
    h->text[0] = '\0';
    for (int i = 0; i < n; i++) {
        const char *label = iv_platerec_cid2string(h, h->out_cls[i]);
        const size_t len = strlen(label);
        if (used + len >= sizeof h->text)
            break;
        memcpy(h->text + used, label, len + 1);
        used += len;
    }
}

int iv_platerec_postprocess(iv_platerec_t *h, const int32_t *boxes, const float *scores, int n, int roi_w,
                            int roi_h, int32_t *corr, int32_t *l_idx)
{
    if (!h || h->mode != 1)
        return -1;
    h->roi_w = roi_w;
    h->roi_h = roi_h;
    h->num_cand = 0;
    if (roi_w < 1 || roi_h < 1) {
        /* No pixel, no plate: the parsers measure against the region. */
        h->num_chars = 0;
        h->plate_type = -1;
        memset(h->used, 0, sizeof h->used);
        h->text[0] = '\0';
        return -1;
    }
    const size_t stride = (size_t)h->classes + 1;
    for (int i = 0; i < n && h->num_cand < IV_PLATEREC_MAX_CAND; i++) {
        const float *row = scores + (size_t)i * stride;
        const int32_t *b = boxes + 4 * (size_t)i;
        if (keep_detection(b, row[h->classes], roi_h))
            insert_candidate(h, b, row);
    }
    h->num_chars = h->num_cand;
    for (int i = 0; i < h->num_chars; i++)
        h->order[i] = i;
    int result = 0;
    if (h->parser) {
        result = h->parser(h, corr, l_idx);
    } else {
        h->plate_type = 0;
        for (int i = 0; i < h->num_chars; i++)
            h->out_cls[i] = h->cand_cls[i][0];
    }
    memset(h->used, 0, sizeof h->used);
    if (h->num_chars <= 0) {
        h->text[0] = '\0';
        return result;
    }
    if (h->num_chars > IV_PLATEREC_MAX_CAND)
        h->num_chars = IV_PLATEREC_MAX_CAND;
    for (int i = 0; i < h->num_chars; i++) {
        const int k = h->order[i];
        h->used[k] = 1;
        memcpy(h->out_box[i], h->cand_box[k], sizeof h->out_box[0]);
    }
    platerec_make_text(h, h->num_chars);
    return result;
}
