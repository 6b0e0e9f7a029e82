/* Character box filtering shared by the country parsers: line split, size
 * outliers, overlapping lower-line boxes, a line of small characters, and
 * forcing a reading position to a digit or a letter. */
#include <stdint.h>
#include <string.h>

#include "platenet/plate_image.h"
#include "platenet/platerec.h"

/* Sides, centres and distances of candidate boxes in 64 bits: corners may
 * lie anywhere in the int32 range. */
static int64_t height_of(const iv_platerec_t *h, int k)
{
    return (int64_t)h->cand_box[k][3] - h->cand_box[k][1];
}

static int64_t width_of(const iv_platerec_t *h, int k)
{
    return (int64_t)h->cand_box[k][2] - h->cand_box[k][0];
}

static int64_t centre_x(const iv_platerec_t *h, int k)
{
    return ((int64_t)h->cand_box[k][0] + h->cand_box[k][2]) / 2;
}

static int64_t centre_y(const iv_platerec_t *h, int k)
{
    return ((int64_t)h->cand_box[k][1] + h->cand_box[k][3]) / 2;
}

/* a - b of two corners. */
static int64_t span(int32_t a, int32_t b)
{
    return (int64_t)a - b;
}

/* The chain's tolerance (65 + d) * height / 100; a product beyond 64 bits
 * saturates, which decides the same comparisons of int32 corners. */
static int64_t chain_tolerance(int64_t d, int64_t height)
{
    int64_t product;
    if (__builtin_mul_overflow(65 + d, height, &product))
        return ((65 + d < 0) != (height < 0)) ? INT64_MIN / 100 : INT64_MAX / 100;
    return product / 100;
}

static void report(int32_t *upper, int32_t *lower, int u, int l)
{
    if (upper)
        *upper = u;
    if (lower)
        *lower = l;
}

static int64_t mean_of(const int64_t *v, int n)
{
    if (n <= 0)
        return 0;
    int64_t sum = 0;
    for (int i = 0; i < n; i++)
        sum += v[i];
    return sum / n;
}

int iv_platerec_split_bbs(iv_platerec_t *h, int min_count, int32_t *upper, int32_t *lower)
{
    const int n = h->num_chars;
    if (min_count < 0)
        min_count = 2;
    if (n <= 0) {
        h->num_chars = 0;
        report(upper, lower, 0, 0);
        return 0;
    }
    if (n == 1) {
        report(upper, lower, 0, 1);
        return 0;
    }
    /* A region of no width measures distances against one pixel. */
    const int64_t roi_w = h->roi_w > 1 ? h->roi_w : 1;
    const int64_t gap = strncmp(h->country, "us", 2) == 0 ? h->roi_w / 2 : h->roi_w / 3;
    int in_chain[IV_PLATEREC_MAX_CAND] = {0};
    int chain[IV_PLATEREC_MAX_CAND], rest[IV_PLATEREC_MAX_CAND], nc = 0, nr = 0;
    in_chain[0] = 1;
    int last = 0;
    for (int i = 1; i < n; i++) {
        int64_t d = 100 * span(h->cand_box[i][0], h->cand_box[last][0]) / roi_w;
        if (d > 20)
            d = 20;
        const int64_t t = chain_tolerance(d, height_of(h, last));
        const int64_t y1 = h->cand_box[i][3], ly1 = h->cand_box[last][3];
        if (ly1 - t < y1 && y1 < ly1 + t && span(h->cand_box[i][0], h->cand_box[last][2]) < gap) {
            in_chain[i] = 1;
            last = i;
        }
    }
    for (int i = 0; i < n; i++) {
        if (in_chain[i])
            chain[nc++] = i;
        else
            rest[nr++] = i;
    }
    if (nr == 0) {
        report(upper, lower, 0, n);
        return 0;
    }
    int64_t cy_chain[IV_PLATEREC_MAX_CAND], cy_rest[IV_PLATEREC_MAX_CAND];
    for (int i = 0; i < nc; i++)
        cy_chain[i] = centre_y(h, chain[i]);
    for (int i = 0; i < nr; i++)
        cy_rest[i] = centre_y(h, rest[i]);
    const int chain_upper = mean_of(cy_rest, nr) > mean_of(cy_chain, nc);
    int *up = chain_upper ? chain : rest, *lo = chain_upper ? rest : chain;
    int nu = chain_upper ? nc : nr, nl = chain_upper ? nr : nc;

    int64_t cx_up[IV_PLATEREC_MAX_CAND], cx_lo[IV_PLATEREC_MAX_CAND];
    for (int i = 0; i < nu; i++)
        cx_up[i] = centre_x(h, up[i]);
    for (int i = 0; i < nl; i++)
        cx_lo[i] = centre_x(h, lo[i]);
    const int64_t mu = mean_of(cx_up, nu), ml = mean_of(cx_lo, nl);
    if ((mu < ml && cx_up[nu - 1] < cx_lo[0]) || (mu > ml && cx_lo[nl - 1] < cx_up[0])) {
        report(upper, lower, 0, n);
        return 0;
    }
    if (nl < min_count)
        nl = 0;
    else if (nu < min_count)
        nu = 0;
    int at = 0;
    for (int i = 0; i < nu; i++)
        h->order[at++] = up[i];
    for (int i = 0; i < nl; i++)
        h->order[at++] = lo[i];
    h->num_chars = at;
    if (nl == 0)
        report(upper, lower, 0, nu);
    else
        report(upper, lower, nu, nl);
    return 0;
}

int iv_platerec_remove_outlier_bbs(iv_platerec_t *h, int32_t *upper, int32_t *lower, int min_upper)
{
    const int c0 = upper ? *upper : 0, c1 = lower ? *lower : 0;
    int kept[IV_PLATEREC_MAX_CAND], nk = 0, lower_kept[IV_PLATEREC_MAX_CAND], nlk = 0;
    const int *line0 = h->order, *line1 = h->order + c0;
    if (c0 > min_upper && c0 >= 2) {
        float heights[IV_PLATEREC_MAX_CAND], widths[IV_PLATEREC_MAX_CAND];
        for (int i = 0; i < c0; i++) {
            heights[i] = (float)height_of(h, line0[i]);
            widths[i] = (float)width_of(h, line0[i]);
        }
        const float H = iv_meanf(heights, c0), W = iv_medianf(widths, c0);
        if ((double)height_of(h, line0[0]) < 1.5 * H &&
            span(h->cand_box[line0[1]][2], h->cand_box[line0[0]][2]) < (int64_t)(1.7 * W))
            kept[nk++] = line0[0];
        for (int i = 1; i < c0; i++)
            if ((double)height_of(h, line0[i]) < 1.3 * H)
                kept[nk++] = line0[i];
    } else {
        for (int i = 0; i < c0; i++)
            kept[nk++] = line0[i];
    }
    if (c1 > 3) {
        float heights[IV_PLATEREC_MAX_CAND], widths[IV_PLATEREC_MAX_CAND];
        for (int i = 0; i < c1; i++) {
            heights[i] = (float)height_of(h, line1[i]);
            widths[i] = (float)width_of(h, line1[i]);
        }
        const float H = iv_meanf(heights, c1), W = iv_meanf(widths, c1);
        for (int i = 0; i < c1; i++) {
            const float ht = heights[i], wd = widths[i];
            if (0.5f * H < ht && ht < 1.3f * H && 0.6f * W < wd && wd < 1.7f * W)
                lower_kept[nlk++] = line1[i];
        }
    } else {
        for (int i = 0; i < c1; i++)
            lower_kept[nlk++] = line1[i];
    }
    memcpy(h->order, kept, (size_t)nk * sizeof *kept);
    memcpy(h->order + nk, lower_kept, (size_t)nlk * sizeof *lower_kept);
    h->num_chars = nk + nlk;
    report(upper, lower, nk, nlk);
    return 0;
}

int iv_platerec_remove_overlapped_bbs(iv_platerec_t *h, int32_t *upper, int32_t *lower)
{
    const int c0 = upper ? *upper : 0;
    if (!lower) {
        h->num_chars = c0;
        return 0;
    }
    int c1 = *lower;
    if (c1 <= 2) {
        h->num_chars = c0 + c1;
        return 0;
    }
    int *L = h->order + c0;
    for (int m = 1; m + 1 < c1; m++) {
        int P = L[m - 1], M = L[m], N = L[m + 1];
        const int64_t S = width_of(h, P) + width_of(h, N);
        const int64_t gap = span(h->cand_box[N][0], h->cand_box[P][2]);
        const int64_t a = span(h->cand_box[P][2], h->cand_box[M][0]), b = span(h->cand_box[M][2], h->cand_box[N][0]);
        const int64_t ov = (a > 0 ? a : 0) + (b > 0 ? b : 0);
        if (gap < S / 4 && ov > S / 6) {
            memmove(L + m, L + m + 1, (size_t)(c1 - m - 1) * sizeof *L);
            c1--;
        }
        if (m + 1 < c1) {
            M = L[m];
            if (ov > S / 10 && h->cand_score[M][0] < 0.65f &&
                (h->cand_cls[M][0] == h->cand_cls[L[m - 1]][0] || h->cand_cls[M][0] == h->cand_cls[L[m + 1]][0])) {
                memmove(L + m, L + m + 1, (size_t)(c1 - m - 1) * sizeof *L);
                c1--;
            }
        }
    }
    h->num_chars = c0 + c1;
    *lower = c1;
    return 0;
}

int iv_platerec_remove_outlier_line(iv_platerec_t *h, int32_t *upper, int32_t *lower, float ratio)
{
    const int c0 = upper ? *upper : 0, c1 = lower ? *lower : 0;
    float hs[IV_PLATEREC_MAX_CAND] = {0};
    for (int i = 0; i < c0; i++)
        hs[i] = (float)height_of(h, h->order[i]);
    const float H0 = iv_meanf(hs, c0);
    for (int i = 0; i < c1; i++)
        hs[i] = (float)height_of(h, h->order[c0 + i]);
    const float H1 = iv_meanf(hs, c1);
    if (H1 * ratio > H0) {
        memmove(h->order, h->order + c0, (size_t)c1 * sizeof h->order[0]);
        h->num_chars -= c0;
        report(upper, lower, 0, c1);
    } else if (H1 < ratio * H0) {
        h->num_chars -= c1;
        report(upper, lower, c0, 0);
    }
    return 0;
}

static int force_class(iv_platerec_t *h, int pos, int want_digit)
{
    const int k = h->order[pos];
    int32_t *cls = h->cand_cls[k];
    const float *score = h->cand_score[k];
#define IS_WANTED(c) (want_digit ? ((c) >= 0 && (c) <= 9) : (c) >= 10)
    if (IS_WANTED(cls[0]))
        return 0;
    for (int slot = 1; slot <= 2; slot++)
        if (score[slot] > 0.01f && IS_WANTED(cls[slot])) {
            cls[0] = cls[slot];
            return slot;
        }
#undef IS_WANTED
    /* Look-alikes: letters A B D G I L O Q S T as digits, digits 0 1 2 4 5
     * 6 7 8 as letters. */
    static const char kLetterDigit[][2] = {{'A', 4}, {'B', 8}, {'D', 0}, {'G', 6}, {'I', 1},
                                           {'L', 1}, {'O', 0}, {'Q', 0}, {'S', 5}, {'T', 7}};
    static const char kDigitLetter[][2] = {{0, 'O'}, {1, 'I'}, {2, 'Z'}, {4, 'A'},
                                           {5, 'S'}, {6, 'G'}, {7, 'Z'}, {8, 'B'}};
    if (want_digit) {
        for (size_t i = 0; i < sizeof kLetterDigit / sizeof kLetterDigit[0]; i++)
            if (cls[0] == 10 + (kLetterDigit[i][0] - 'A')) {
                cls[0] = kLetterDigit[i][1];
                break;
            }
    } else {
        for (size_t i = 0; i < sizeof kDigitLetter / sizeof kDigitLetter[0]; i++)
            if (cls[0] == kDigitLetter[i][0]) {
                cls[0] = 10 + (kDigitLetter[i][1] - 'A');
                break;
            }
    }
    return 0;
}

int iv_platerec_letter_to_digit_p(iv_platerec_t *h, int pos)
{
    return force_class(h, pos, 1);
}

int iv_platerec_digit_to_letter_p(iv_platerec_t *h, int pos)
{
    return force_class(h, pos, 0);
}
