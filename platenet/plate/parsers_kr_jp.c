/* kr and jp plate parsers: class sets and the two-line structure decide
 * which of the 8 candidates each output position takes. */
#include <string.h>

#include "platenet/platerec.h"
#include "plate/plate_classes.h"

/* The reading being settled: line counts and the candidate each position
 * outputs, moved together with the reading order. */
typedef struct reading {
    /* Edited in place: removals shorten its order and num_chars. */
    iv_platerec_t *h;
    /* Positions 0 to top - 1 are the upper line and the next bottom positions the lower one; the
       one-line path puts everything in bottom. */
    int top, bottom;
    /* Starts zeroed, so a position nobody settles outputs its top-1 class. */
    int sel[IV_PLATEREC_MAX_CAND];
} reading;

typedef int (*class_test)(int cls);

static int cls_at(const reading *r, int pos, int cand)
{
    /* Positions go through order, so a removal shifts indices there and leaves the candidate rows
       where they are. */
    return r->h->cand_cls[r->h->order[pos]][cand];
}

static float score_at(const reading *r, int pos, int cand)
{
    return r->h->cand_score[r->h->order[pos]][cand];
}

/* The lowest r whose score is above thr and whose class passes test; -1. */
static int first_qualifying(const reading *r, int pos, class_test test, float thr)
{
    /* The lowest rank wins even if a later candidate that passes has a higher score; a score equal
       to thr fails. */
    for (int c = 0; c < IV_PLATEREC_TOP_CLASSES; c++)
        if (score_at(r, pos, c) > thr && test(cls_at(r, pos, c)))
            return c;
    return -1;
}

/* Closes the gap in order and sel together, so a candidate already chosen stays with its
   character. The freed last sel slot returns to 0, and the line that held p loses one. Any index
   the caller keeps beyond p must be lowered by the caller. */
static void remove_position(reading *r, int p)
{
    iv_platerec_t *h = r->h;
    const int after = h->num_chars - p - 1;
    memmove(h->order + p, h->order + p + 1, (size_t)after * sizeof h->order[0]);
    memmove(r->sel + p, r->sel + p + 1, (size_t)after * sizeof r->sel[0]);
    r->sel[h->num_chars - 1] = 0;
    h->num_chars--;
    if (p < r->top)
        r->top--;
    else if (r->bottom > 0)
        r->bottom--;
}

/* Drops the first count positions. */
static void drop_front(reading *r, int count)
{
    while (count-- > 0)
        remove_position(r, 0);
}

/* Position of the lowest top-1 score in [from, to) (first of equal lowest). */
static int lowest_in(const reading *r, int from, int to)
{
    /* An empty range returns from itself, so callers loop only while there is something to remove. */
    int low = from;
    for (int p = from + 1; p < to; p++)
        if (score_at(r, p, 0) < score_at(r, low, 0))
            low = p;
    return low;
}

static int is_digit(int c) { return kr_in_row(KR_DIGITS, c); }
static int is_upper_prefix(int c) { return kr_in_row(KR_UPPER_PREFIX, c); }
static int is_prefix(int c) { return kr_in_row(KR_PREFIX, c); }
static int is_letter(int c) { return kr_in_row(KR_LETTERS, c); }
static int is_set_p(int c) { return kr_in_row(KR_SET_P, c); }
/* The three rows together cover classes 10-49, so 50-60 fail here although is_letter takes them. */
static int is_set_cdp(int c) { return kr_in_row(KR_SET_C, c) || kr_in_row(KR_SET_D, c) || kr_in_row(KR_SET_P, c); }
static int is_kr_class(int c) { return c >= 0 && c <= 94; }
static int is_kr_digit_class(int c) { return is_digit(c); }

static int matches(const int *t, int n, const int *rows)
{
    for (int i = 0; i < n; i++)
        if (!kr_in_row(rows[i], t[i]))
            return 0;
    return 1;
}

/* One-line path; returns the plate type and sets *flag. */
static int kr_one_line(reading *r, int *flag)
{
    /* Finds the letter, trims the characters around it, then decides whether a prefix stands in
       front. The three exact top-1 matches come first and return without removing anything or
       touching sel. */
    iv_platerec_t *h = r->h;
    const int n = h->num_chars;
    int T[IV_PLATEREC_MAX_CAND];
    for (int k = 0; k < n; k++)
        T[k] = cls_at(r, k, 0);
    static const int kSeven[] = {KR_DIGITS, KR_DIGITS, KR_SET_P, KR_DIGITS, KR_DIGITS, KR_DIGITS, KR_DIGITS};
    static const int kEight6[] = {KR_PREFIX, KR_DIGITS, KR_DIGITS, KR_LETTERS,
                                  KR_DIGITS, KR_DIGITS, KR_DIGITS, KR_DIGITS};
    if (n == 7 && matches(T, 7, kSeven)) {
        *flag = 0;
        return 0;
    }
    if (n == 8 && kr_check_plate8(T)) {
        *flag = 1;
        return 1;
    }
    if (n == 8 && matches(T, 8, kEight6)) {
        *flag = 1;
        return 6;
    }
    /* pos is the letter's position and g its candidate rank. The search starts at 1, so a letter
       in front is not considered; with none found pos equals n and the result is -1 below. */
    int pos = 1, g = 0;
    if (n > 1) {
        pos = n;
        for (int k = 1; k < n; k++) {
            const int c = first_qualifying(r, k, is_letter, 0.02f);
            if (c >= 0) {
                pos = k;
                g = c;
                break;
            }
        }
    }
    /* Of two neighbouring letters the weaker goes, the first one on a tie. If the first goes, the
       second slides into pos. */
    if (pos + 1 < h->num_chars && is_letter(cls_at(r, pos + 1, 0)))
        remove_position(r, score_at(r, pos, 0) > score_at(r, pos + 1, 0) ? pos + 1 : pos);
    /* Keeps the letter and four characters after it: with 10 characters and pos 3, two of the
       weakest behind the letter are removed. */
    while (h->num_chars - pos > 5)
        remove_position(r, lowest_in(r, pos + 1, h->num_chars));
    int type;
    if (pos >= h->num_chars) {
        *flag = 0;
        return -1;
    }
    /* At most three characters may precede the letter, a prefix and two digits, so the surplus is
       cut from the front. */
    if (pos > 3) {
        drop_front(r, pos - 3);
        pos = 3;
    }
    if (pos == 1) {
        *flag = 0;
        type = 0;
    } else {
        int j = 1;
        while (j < pos) {
            /* Compares the space to the left neighbour with half the width of character j: for a
               width of 20, a gap of 11 drops the left one. The 64-bit casts keep the differences
               from overflowing. */
            const int64_t gap = (int64_t)h->cand_box[h->order[j]][0] - h->cand_box[h->order[j - 1]][2];
            const int64_t half = ((int64_t)h->cand_box[h->order[j]][2] - h->cand_box[h->order[j]][0]) / 2;
            if (gap > half) {
                remove_position(r, j - 1);
                /* j stays as it is, since the removal has moved the next character down to it. */
                pos--;
            } else {
                j++;
            }
        }
        *flag = 0;
        type = 0;
        if (pos == 3) {
            const int c0 = first_qualifying(r, 0, is_prefix, 0.1f);
            if (c0 < 0) {
                /* With no prefix candidate the front character survives only on a top-1 score of
                   at least 0.6. */
                if (score_at(r, 0, 0) < 0.6f) {
                    remove_position(r, 0);
                    pos--;
                }
            } else {
                const int c3 = first_qualifying(r, 3, is_set_p, 0.3f);
                /* A set P letter that outscores the prefix points to the form without prefix, so
                   the front character goes. Otherwise flag 1 makes the caller search all letters. */
                if (c3 >= 0 && score_at(r, 3, c3) > score_at(r, 0, c0)) {
                    remove_position(r, 0);
                    pos--;
                } else {
                    *flag = 1;
                    type = 1;
                }
            }
        }
    }
    /* Written last, because the removals above keep moving pos. */
    r->sel[pos] = g;
    return type;
}

static int kr_two_line(reading *r, int *flag)
{
    iv_platerec_t *h = r->h;
    int p = -1, c = -1;
    for (int k = 0; k < r->top; k++) {
        const int q = first_qualifying(r, k, is_upper_prefix, 0.02f);
        /* Takes the strongest upper prefix of the line; an equal later one does not replace it. */
        if (q >= 0 && (p < 0 || score_at(r, k, q) > score_at(r, p, c))) {
            p = k;
            c = q;
        }
    }
    /* Two characters must follow the prefix, and both must have a digit candidate, before type 5
       is accepted. */
    if (p >= 0 && p < r->top - 2) {
        int digits = 0;
        for (int k = p + 1; k < r->top; k++)
            digits += first_qualifying(r, k, is_digit, 0.02f) >= 0;
        if (digits >= 2) {
            r->sel[p] = c;
            while (r->top - p > 3)
                remove_position(r, lowest_in(r, p + 1, r->top));
            /* Index top + 5 is the sixth lower character, so the first five stay whatever their
               scores. */
            while (r->bottom > 5)
                remove_position(r, r->top + 5);
            *flag = 1;
            return 5;
        }
    }
    const int kind_a = p < 0;
    /* q marks the upper character to protect, by default the last; a set C, D or P candidate from
       position 2 on replaces it. */
    int q = r->top - 1;
    if (r->top > 2) {
        for (int k = 2; k < r->top; k++) {
            const int cand = first_qualifying(r, k, is_set_cdp, 0.02f);
            if (cand >= 0) {
                q = k;
                r->sel[k] = cand;
                break;
            }
        }
    }
    const int limit = kind_a ? 3 : 1;
    while (r->top > limit) {
        /* Whatever stands behind q goes first; after that the weakest goes, and q follows when the
           removed one was in front of it. */
        if (q < r->top - 1) {
            remove_position(r, q + 1);
        } else {
            const int low = lowest_in(r, 0, r->top);
            remove_position(r, low);
            if (low < q)
                q--;
        }
    }
    for (int k = 0; k < r->top; k++) {
        /* Without a prefix the upper line reads digit, digit, set P; otherwise any class up to 94
           passes. A position with no qualifying candidate keeps its earlier choice. */
        class_test test = kind_a ? (k != 2 ? is_kr_digit_class : is_set_p) : is_kr_class;
        const int cand = first_qualifying(r, k, test, 0.02f);
        if (cand >= 0)
            r->sel[k] = cand;
    }
    const int keep = kind_a ? 4 : 7;
    while (r->bottom > keep)
        remove_position(r, lowest_in(r, r->top, r->top + r->bottom));
    h->num_chars = r->top + r->bottom;
    *flag = !kind_a;
    return kind_a ? 2 : 6;
}

static int kr_letter_at(int c) { return c >= 10 && c <= 60; }
static int kr_digit_at(int c) { return c >= 0 && c <= 9; }

static int kr_seven_ok(const int *o)
{
    return kr_digit_at(o[0]) && kr_digit_at(o[1]) && kr_letter_at(o[2]) && kr_digit_at(o[3]) && kr_digit_at(o[4]) &&
           kr_digit_at(o[5]) && kr_digit_at(o[6]);
}

int iv_platerec_kr_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    reading r;
    memset(&r, 0, sizeof r);
    r.h = h;
    iv_platerec_split_bbs(h, 1, &r.top, &r.bottom);
    iv_platerec_remove_outlier_bbs(h, &r.top, &r.bottom, 3);
    int flag = 1, type;
    int two_line = 0;
    /* A lower line of up to 6 under an upper line of more than 6 is discarded. Up to 6 under 1 to
       6 means two lines. A longer lower line counts as two lines only when the upper one shows an
       upper prefix above 0.5; otherwise the upper line is dropped. */
    if (r.bottom == 0 || r.top == 0) {
        two_line = 0;
    } else if (r.bottom <= 6 && r.top > 6) {
        h->num_chars = r.top;
        r.bottom = 0;
    } else if (r.bottom <= 6) {
        two_line = 1;
    } else {
        for (int k = 0; k < r.top && !two_line; k++)
            two_line = first_qualifying(&r, k, is_upper_prefix, 0.5f) >= 0;
        if (!two_line) {
            memmove(h->order, h->order + r.top, (size_t)r.bottom * sizeof h->order[0]);
            h->num_chars = r.bottom;
            r.top = 0;
        }
    }
    if (two_line) {
        type = kr_two_line(&r, &flag);
    } else {
        /* With top at 0, each removal in the one-line path is charged to bottom. */
        r.bottom = h->num_chars;
        r.top = 0;
        type = h->num_chars == 0 ? 0 : kr_one_line(&r, &flag);
    }

    const int n = h->num_chars;
    if (n >= 5) {
        /* The letter stands five from the end: position 3 of 8, position 2 of 7. Flag 1 takes any
           letter, type 0 without it only set P. */
        const int pos = n - 5;
        int cand = -1;
        if (flag)
            cand = first_qualifying(&r, pos, is_letter, 0.02f);
        else if (type == 0)
            cand = first_qualifying(&r, pos, is_set_p, 0.03f);
        if (cand >= 0)
            r.sel[pos] = cand;
    }
    for (int k = 0; k < n; k++)
        h->out_cls[k] = cls_at(&r, k, r.sel[k]);
    if (corr) {
        int ok = 0;
        if (n == 7)
            ok = kr_seven_ok(h->out_cls);
        else if (n == 8)
            ok = (kr_digit_at(h->out_cls[0]) || (h->out_cls[0] >= 61 && h->out_cls[0] <= h->classes - 1)) &&
                 kr_seven_ok(h->out_cls + 1);
        /* A failed reading of more than 3 characters shrinks to its last four; order and out_cls
           move together so boxes and classes still agree. Shorter ones stay whole. */
        if (!ok && n > 3) {
            memmove(h->order, h->order + n - 4, 4 * sizeof h->order[0]);
            memmove(h->out_cls, h->out_cls + n - 4, 4 * sizeof h->out_cls[0]);
            h->num_chars = 4;
        }
        *corr = ok;
    }
    if (l_idx) {
        /* Uses the count after the shrinking: type 1 with 8 characters gives 1, type 2 or 5 with 8
           gives 4, and with 4 left gives 0. */
        const int m = h->num_chars;
        *l_idx = type == 1 ? (m - 7 > 0 ? m - 7 : 0) : (type == 2 || type == 5) ? (m - 4 > 0 ? m - 4 : 0) : 0;
    }
    h->plate_type = type;
    return 0;
}

static int is_jp_region(int c) { return c >= 66 && c <= 198; }
static int is_jp_digit(int c) { return c >= 0 && c <= 9; }

int iv_platerec_jp_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    reading r;
    memset(&r, 0, sizeof r);
    r.h = h;
    iv_platerec_split_bbs(h, 2, &r.top, &r.bottom);
    int T[IV_PLATEREC_MAX_CAND];
    for (int k = 0; k < h->num_chars; k++)
        T[k] = cls_at(&r, k, 0);
    /* The line counts are tested first, so T + 4 is the start of the lower line when the check
       reads it. A passing plate keeps its top-1 classes throughout. */
    const int unchanged = r.bottom == 5 && r.top == 4 && jp_check_plate(T, 4, T + 4);
    if (!unchanged) {
        if (r.top > 2) {
            int p = -1, c = 0;
            /* Stops at top - 3 so that two characters remain behind the region. */
            for (int k = 0; k <= r.top - 3; k++) {
                const int q = first_qualifying(&r, k, is_jp_region, 0.01f);
                if (q >= 0 && (p < 0 || score_at(&r, k, q) > score_at(&r, p, c))) {
                    p = k;
                    c = q;
                }
            }
            if (p < 0) {
                p = 0;
                c = 0;
            }
            int digits = 0;
            for (int k = p; k < r.top; k++) {
                int any = 0;
                for (int q = 0; q < IV_PLATEREC_TOP_CLASSES && !any; q++)
                    any = score_at(&r, k, q) > 0.2f && is_jp_digit(cls_at(&r, k, q));
                digits += any;
            }
            /* Only with two digit-like positions is the upper line cut to the region and three
               more; the range from 1 shields the region. */
            if (digits >= 2) {
                drop_front(&r, p);
                r.sel[0] = c;
                while (r.top > 4)
                    remove_position(&r, lowest_in(&r, 1, r.top));
            }
        }
        if (r.bottom > 4) {
            int best = -1, bc = 0;
            /* The kana must leave four characters after it, hence bottom - 5. */
            for (int k = 0; k <= r.bottom - 5; k++) {
                const int q = first_qualifying(&r, r.top + k, jp_is_valid_kana, 0.02f);
                if (q >= 0 && (best < 0 || score_at(&r, r.top + k, q) > score_at(&r, r.top + best, bc))) {
                    best = k;
                    bc = q;
                }
            }
            /* Removing at top each time eats the lower line from its front; best at -1 removes
               nothing. */
            for (int k = 0; k < best; k++)
                remove_position(&r, r.top);
        }
        while (r.bottom > 5)
            remove_position(&r, lowest_in(&r, r.top + 1, r.top + r.bottom));
    }
    h->num_chars = r.top + r.bottom;
    h->plate_type = 0;
    const int n = h->num_chars;
    for (int k = 0; k < n; k++)
        h->out_cls[k] = cls_at(&r, k, r.sel[k]);
    /* The last five are the lower line; the n >= 5 test keeps the index from going negative. */
    if (corr)
        *corr = n >= 5 ? jp_check_plate(h->out_cls, n - 5, h->out_cls + n - 5) : 0;
    if (l_idx)
        *l_idx = n - 5 > 0 ? n - 5 : 0;
    return 0;
}
