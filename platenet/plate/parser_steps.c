/* Steps shared by the country parsers; see parser_steps.h. */
#include <string.h>

#include "platenet/plate_image.h"
#include "plate/parser_steps.h"

/* Cleans a plate reading, arranges it in lines and matches it against layout masks, as building
   blocks for the country parsers. The filters work on candidate indices and reset the order, so
   they come before line splitting; later steps reach candidates only through h->order and keep the
   line counts in step. Kinds and masks are bit sets, and a character fits a mask position when the
   two share a bit. kind_dl and mask_dl form the plain pair, with 1 for digits and 2 for letters. */
int kind_dl(int cls)
{
    return cls > 9 ? 2 : 1;
}

/* An unknown mask letter gives 0, which matches no kind. */
int mask_dl(char letter)
{
    return letter == 'D' ? 1 : letter == 'L' ? 2 : 0;
}

/* Closes the gap in all parallel arrays, heights included, so that index i still means the same
   character in each. The order becomes the identity again, which discards any line order made
   earlier. */
static void delete_candidate(iv_platerec_t *h, int i, float *heights)
{
    const int after = h->num_cand - i - 1;
    if (after > 0) {
        memmove(h->cand_box[i], h->cand_box[i + 1], (size_t)after * sizeof h->cand_box[0]);
        memmove(h->cand_cls[i], h->cand_cls[i + 1], (size_t)after * sizeof h->cand_cls[0]);
        memmove(h->cand_score[i], h->cand_score[i + 1], (size_t)after * sizeof h->cand_score[0]);
        memmove(heights + i, heights + i + 1, (size_t)after * sizeof *heights);
    }
    h->num_cand--;
    h->num_chars--;
    for (int k = 0; k < h->num_chars; k++)
        h->order[k] = k;
}

void parser_filter(iv_platerec_t *h, float min_score, float lo, float hi)
{
    float heights[IV_PLATEREC_MAX_CAND];
    for (int i = 0; i < h->num_cand; i++)
        heights[i] = (float)((int64_t)h->cand_box[i][3] - h->cand_box[i][1]);
    /* The median is taken once, before deletions, so the band stays fixed: a median of 40 with 0.7
       and 1.3 keeps heights from 28 to 52. */
    const float m = iv_medianf(heights, h->num_cand);
    int i = 0;
    while (i < h->num_chars) {
        const int32_t *b = h->cand_box[i];
        const int cls = h->cand_cls[i][0];
        const float score = h->cand_score[i][0];
        const float tall = (float)((int64_t)b[3] - b[1]) / (float)((int64_t)b[2] - b[0]);
        /* Class 1 and class 18, the digit 1 and the letter I, may be narrower than 1 to 4, as may
           a confident character. The height test ends once deletions leave two characters. */
        const int keep = score >= min_score && (tall <= 4.0f || cls == 1 || cls == 18 || score >= 0.8f) &&
                         (h->num_chars <= 2 || (heights[i] >= lo * m && heights[i] <= hi * m));
        /* After a deletion the next candidate slides into slot i, so i advances only on a keep. */
        if (keep)
            i++;
        else
            delete_candidate(h, i, heights);
    }
}

void parser_drop_weak(iv_platerec_t *h, float min_score)
{
    /* Only there because delete_candidate shifts a heights array along; the values are not used. */
    float heights[IV_PLATEREC_MAX_CAND] = {0};
    int i = 0;
    while (i < h->num_chars) {
        if (h->cand_score[i][0] < min_score)
            delete_candidate(h, i, heights);
        else
            i++;
    }
}

/* top and bottom are character counts, and a top of 0 means a single line. */
parser_lines parser_lines_of(iv_platerec_t *h, int line_arg)
{
    parser_lines l = {0, 0};
    iv_platerec_split_bbs(h, line_arg, &l.top, &l.bottom);
    iv_platerec_remove_overlapped_bbs(h, &l.top, &l.bottom);
    iv_platerec_remove_outlier_line(h, &l.top, &l.bottom, 0.5f);
    return l;
}

void parser_main_line(iv_platerec_t *h, parser_lines *lines, int bound)
{
    /* The top line comes first in order, so moving the bottom part to the front drops it: with
       bound 5, one character above six leaves those six. */
    if (bound > 0 && lines->bottom != 0 && lines->top != 0 && lines->bottom > bound) {
        memmove(h->order, h->order + lines->top, (size_t)lines->bottom * sizeof h->order[0]);
        h->num_chars = lines->bottom;
        lines->top = 0;
    }
}

void parser_cap(iv_platerec_t *h, parser_lines *lines, int cap)
{
    while (h->num_chars > cap) {
        int low = 0;
        /* On equal scores the earliest character goes. */
        for (int p = 1; p < h->num_chars; p++)
            if (h->cand_score[h->order[p]][0] < h->cand_score[h->order[low]][0])
                low = p;
        memmove(h->order + low, h->order + low + 1, (size_t)(h->num_chars - low - 1) * sizeof h->order[0]);
        h->num_chars--;
        if (low < lines->top)
            lines->top--;
        else
            lines->bottom--;
    }
}

void parser_kinds(const iv_platerec_t *h, parser_kind_fn kind, int *kinds)
{
    for (int k = 0; k < h->num_chars; k++)
        kinds[k] = kind(h->cand_cls[h->order[k]][0]);
}

/* Returns how many characters stand before the separator, or 0 for none. Gaps of 4, 20, 4, 4 have
   mean 8, and 20 exceeds 12, so the result is 2. A single gap equals its own mean and gives 0. */
int parser_separator(const iv_platerec_t *h, const parser_lines *lines)
{
    if (lines->top != 0)
        return lines->top;
    int gaps_n = lines->bottom - 1 < 4 ? lines->bottom - 1 : 4;
    float gaps[4] = {0, 0, 0, 0};
    for (int j = 0; j < gaps_n; j++) {
        const int64_t g = (int64_t)h->cand_box[h->order[j + 1]][0] - h->cand_box[h->order[j]][2];
        gaps[j] = (float)(g > 0 ? g : 0);
    }
    float mean = 0, max = 0;
    int32_t at = 0;
    if (gaps_n > 0) {
        mean = iv_meanf(gaps, gaps_n);
        max = iv_maxf(gaps, gaps_n, &at);
    }
    return (max > 0 ? max : 0) > 1.5f * mean ? at + 1 : 0;
}

int parser_choose(const iv_platerec_t *h, const plate_layout_table *t, parser_mask_fn mask, const int *kinds,
                  int n, int limit, int with_sep, int sep_value, int weighted, float *best_score)
{
    int best = -1;
    float best_value = 0;
    for (int i = 0; i < t->count; i++) {
        const plate_layout *l = &t->layouts[i];
        float score = 0;
        if ((int)strlen(l->mask) == n) {
            const int upto = n < limit ? n : limit;
            for (int k = 0; k < upto; k++)
                if (kinds[k] & mask(l->mask[k]))
                    score += weighted ? h->cand_score[h->order[k]][0] : 1.0f;
            if (with_sep && l->sep > 0 && l->sep == sep_value)
                score += 1.0f;
        }
        /* A layout of another length scores 0 but can still be picked first, so callers must test
           the score before using the index. The strict comparison keeps the earlier layout on a
           tie. */
        if (best < 0 || score > best_value) {
            best = i;
            best_value = score;
        }
    }
    *best_score = best_value;
    return best;
}

void parser_force(iv_platerec_t *h, const plate_layout *l, parser_mask_fn mask, int digit_code)
{
    /* A layout with a negative type leaves the characters unchanged. */
    if (l->type < 0)
        return;
    const int n = (int)strlen(l->mask);
    for (int k = 0; k < n && k < h->num_chars; k++) {
        if (mask(l->mask[k]) == digit_code)
            iv_platerec_letter_to_digit_p(h, k);
        else
            iv_platerec_digit_to_letter_p(h, k);
    }
}

/* Copies the top classes in reading order to out_cls. corr and l_idx may be NULL; corr is set to 1
   whatever the match was. */
int parser_output(iv_platerec_t *h, int plate_type, int32_t *corr, int32_t *l_idx)
{
    h->plate_type = plate_type;
    for (int k = 0; k < h->num_chars; k++)
        h->out_cls[k] = h->cand_cls[h->order[k]][0];
    if (corr)
        *corr = 1;
    if (l_idx)
        *l_idx = 0;
    return 0;
}

/* Counts changed slots, not characters. Lower ranks change too, so a later step that promotes a
   candidate cannot bring the old class back. */
int parser_replace_class(iv_platerec_t *h, int from, int to)
{
    int replaced = 0;
    for (int k = 0; k < h->num_chars; k++)
        for (int s = 0; s < IV_PLATEREC_TOP_CLASSES; s++)
            if (h->cand_cls[h->order[k]][s] == from) {
                h->cand_cls[h->order[k]][s] = to;
                replaced++;
            }
    return replaced;
}
