/* gb segmentation reader: straightened, smoothed crop; components as
 * character boxes, wide boxes split, classified, trimmed at both ends and
 * repaired against the two British layouts before the final classes. */
#include <stdlib.h>
#include <string.h>

#include "platenet/plate_image.h"
#include "platenet/platerec.h"
#include "plate/platerec_internal.h"

/* Reads a British plate from a straightened crop by turning connected components into character
   boxes and classifying them together. Boxes, ranked classes, scores and chosen classes lie in
   parallel rows of the shared handle, and gb_reading keeps the row count, which has to match
   num_cand. A confident seven-character reading goes out as it stands; other lists of four or more
   are searched for the step from digits to letters, repaired or trimmed, and forced into a layout.
   Scores depend on the last read_list, so a list with an inserted box must be read again before it
   is scored. */
enum { CLS_I = 18, CLS_O = 24, CLS_Q = 26, CLS_Z = 35 };

typedef struct gb_reading {
    iv_platerec_t *h;
    int n;
} gb_reading;

static int is_digit19(int c) { return c >= 1 && c <= 9; }
static int is_letter(int c) { return c >= 10 && c <= 35; }
static int is_digit(int c) { return c >= 0 && c <= 9; }
/* Narrower than is_letter: a pair holding I, Q or Z cannot pass quick_type as type 0. */
static int is_area_letter(int c) { return is_letter(c) && c != CLS_I && c != CLS_Q && c != CLS_Z; }

/* Zero and O look alike, so confidence can be divided between them. When either leads, their
   scores among the first eight ranks are added: 0 at 0.55 and O at 0.40 give 0.95. Other leading
   classes keep their own score. */
static float char_score(const iv_platerec_t *h, int i)
{
    const int c0 = h->cand_cls[i][0];
    if (c0 != 0 && c0 != CLS_O)
        return h->cand_score[i][0];
    const int m = h->classes < 8 ? h->classes : 8;
    float s = 0;
    for (int r = 0; r < m; r++)
        if (h->cand_cls[i][r] == 0 || h->cand_cls[i][r] == CLS_O)
            s += h->cand_score[i][r];
    return s;
}

/* Gives -1 below a score of 0.8, 0 for digits 1 to 9, 2 for the ambiguous 0 or O, and 1 for the
   rest. Kind 2 stays separate because its neighbours decide whether it counts as digit or letter. */
static int kind_of(const iv_platerec_t *h, int i)
{
    if (char_score(h, i) < 0.8f)
        return -1;
    const int c = h->out_cls[i];
    if (is_digit19(c))
        return 0;
    return c == 0 || c == CLS_O ? 2 : 1;
}

/* Removes box i with its class and candidate rows. */
static void remove_box(gb_reading *r, int i)
{
    iv_platerec_t *h = r->h;
    /* For the last box this is 0 and just the count drops. The text is not rebuilt here, so a
       caller that needs it must do that. */
    const int after = r->n - i - 1;
    memmove(h->cand_box[i], h->cand_box[i + 1], (size_t)after * sizeof h->cand_box[0]);
    memmove(h->cand_cls[i], h->cand_cls[i + 1], (size_t)after * sizeof h->cand_cls[0]);
    memmove(h->cand_score[i], h->cand_score[i + 1], (size_t)after * sizeof h->cand_score[0]);
    memmove(h->out_cls + i, h->out_cls + i + 1, (size_t)after * sizeof h->out_cls[0]);
    r->n--;
    h->num_cand = r->n;
}

/* Opens a row at i, with 0 <= i <= n; i == n appends. A full list stays unchanged. The new row
   still holds old classes and scores, so read_list has to run before they are used. */
static void insert_box(gb_reading *r, int i, int x0, int y0, int x1, int y1)
{
    iv_platerec_t *h = r->h;
    if (r->n >= IV_PLATEREC_MAX_CAND)
        return;
    const int after = r->n - i;
    memmove(h->cand_box[i + 1], h->cand_box[i], (size_t)after * sizeof h->cand_box[0]);
    memmove(h->cand_cls[i + 1], h->cand_cls[i], (size_t)after * sizeof h->cand_cls[0]);
    memmove(h->cand_score[i + 1], h->cand_score[i], (size_t)after * sizeof h->cand_score[0]);
    memmove(h->out_cls + i + 1, h->out_cls + i, (size_t)after * sizeof h->out_cls[0]);
    const int32_t box[4] = {x0, y0, x1, y1};
    memcpy(h->cand_box[i], box, sizeof box);
    h->used[r->n] = 1;
    r->n++;
    h->num_cand = r->n;
}

static void read_list(gb_reading *r, int layout)
{
    iv_platerec_t *h = r->h;
    iv_platerec_recognize_bb_list(h, h->scratch1, h->cand_box, r->n, 0, layout, NULL, h->text, h->out_cls);
}

/* 5 x 5 box mean with replicated edges, by running sums. */
static void smooth(iv_platerec_t *h)
{
    const int w = h->roi_w, hh = h->roi_h;
    /* The sums need their own buffers because scratch1 is both source and destination. If either
       allocation fails, the crop stays unsmoothed and reading goes on. */
    int32_t *rows = malloc((size_t)w * hh * sizeof *rows), *cols = malloc((size_t)w * hh * sizeof *cols);
    if (!rows || !cols) {
        free(rows);
        free(cols);
        return;
    }
    const uint8_t *src = h->scratch1;
    for (int y = 0; y < hh; y++) {
        int32_t s = 0;
        for (int k = -2; k <= 2; k++)
            s += src[y * w + (k < 0 ? 0 : k >= w ? w - 1 : k)];
        for (int x = 0; x < w; x++) {
            rows[y * w + x] = s;
            /* s covers x-2 to x+2; the next step drops the first column and takes in x+3. Clamping
               repeats the edge pixel, which counts three times at x = 0. */
            const int out = x - 2 < 0 ? 0 : x - 2, in = x + 3 >= w ? w - 1 : x + 3;
            s += src[y * w + in] - src[y * w + out];
        }
    }
    for (int x = 0; x < w; x++) {
        int32_t s = 0;
        for (int k = -2; k <= 2; k++)
            s += rows[(k < 0 ? 0 : k >= hh ? hh - 1 : k) * w + x];
        for (int y = 0; y < hh; y++) {
            cols[y * w + x] = s;
            const int out = y - 2 < 0 ? 0 : y - 2, in = y + 3 >= hh ? hh - 1 : y + 3;
            s += rows[in * w + x] - rows[out * w + x];
        }
    }
    for (int i = 0; i < w * hh; i++) {
        /* Adding 2 lifts just the remainders 23 and 24: a sum of 48 gives 2, while 47 gives 1. */
        const int32_t v = (cols[i] + 2) / 25;
        h->scratch1[i] = (uint8_t)(v > 255 ? 255 : v);
    }
    free(rows);
    free(cols);
}

/* Separates touching characters by width alone, so it can run before anything is classified. Lists
   of four or fewer are left alone. */
static void split_wide_boxes(gb_reading *r)
{
    iv_platerec_t *h = r->h;
    const int n = r->n;
    if (n <= 4)
        return;
    float widths[IV_PLATEREC_MAX_CAND];
    for (int i = 0; i < n; i++)
        widths[i] = (float)(h->cand_box[i][2] - h->cand_box[i][0] + 1);
    qsort(widths, (size_t)n, sizeof widths[0], iv_compare_float_desc);
    /* Sorting widest first leaves the two narrowest boxes out of the median, so a thin 1 or a
       speck does not pull M down. */
    const float M = iv_medianf(widths, n - 2);
    const int m = (int)M;
    int32_t out[IV_PLATEREC_MAX_CAND][4];
    int k = 0;
    for (int i = 0; i < n && k < IV_PLATEREC_MAX_CAND; i++) {
        const int32_t *b = h->cand_box[i];
        if ((float)(b[2] - b[0] + 1) > 1.8f * M && k + 1 < IV_PLATEREC_MAX_CAND) {
            /* With M = 20, box 100..136 is 37 wide, over the limit of 36, and becomes 100..120 and
               116..136. The halves are measured from the outer edges, so they may overlap. */
            const int32_t left[4] = {b[0], b[1], b[0] + m < h->roi_w - 1 ? b[0] + m : h->roi_w - 1, b[3]};
            const int32_t right[4] = {b[2] - m > 0 ? b[2] - m : 0, b[1], b[2], b[3]};
            memcpy(out[k++], left, sizeof left);
            memcpy(out[k++], right, sizeof right);
        } else {
            memcpy(out[k++], b, sizeof out[0]);
        }
    }
    memcpy(h->cand_box, out, (size_t)k * sizeof out[0]);
    r->n = h->num_cand = k;
}

static void trim_ends(gb_reading *r)
{
    iv_platerec_t *h = r->h;
    int L = -1;
    for (int i = 0; i < r->n && L < 0; i++)
        if (char_score(h, i) > 0.65f)
            L = i;
    /* At least four boxes must remain: with n = 8, L = 4 is cut but L = 5 is not. If no box passes
       0.65, L stays -1 and nothing is cut. */
    if (L > 0 && L < r->n - 3) {
        for (int k = 0; k < L; k++)
            remove_box(r, 0);
        platerec_make_text(h, r->n);
    }
    int R = -1;
    for (int i = r->n - 1; i >= 1 && R < 0; i--)
        if (char_score(h, i) > 0.65f)
            R = i;
    /* Here at least five boxes must remain. The scan uses the count left after the first cut, and
       dropping the tail needs no moving of rows. */
    if (R > 3 && R < r->n - 1) {
        r->n = h->num_cand = R + 1;
        platerec_make_text(h, r->n);
    }
}

/* Accepts a reading that already fits a layout: 0 for two letters, two digits, three letters; 1
   for three letters, four digits. One box at 0.95 or less rejects it. An accepted reading skips
   final_classes and keeps its classes, so an O among the digits must fail here. */
static int quick_type(const iv_platerec_t *h, int n)
{
    if (n != 7)
        return -1;
    const int32_t *c = h->out_cls;
    int type = -1;
    if (is_area_letter(c[0]) && is_area_letter(c[1]) && is_digit(c[2]) && is_digit(c[3]) && is_letter(c[4]) &&
        is_letter(c[5]) && is_letter(c[6]))
        type = 0;
    else if (is_letter(c[0]) && is_letter(c[1]) && is_letter(c[2]) && is_digit(c[3]) && is_digit(c[4]) &&
             is_digit(c[5]) && is_digit(c[6]))
        type = 1;
    if (type < 0)
        return -1;
    for (int i = 0; i < n; i++)
        if (!(char_score(h, i) > 0.95f))
            return -1;
    return type;
}

static void trim_to_seven(gb_reading *r)
{
    while (r->n > 7) {
        /* The weaker end goes first, and on equal scores the last box goes. With 0.4 in front and
           0.9 at the back, the front box is removed. */
        if (char_score(r->h, r->n - 1) > char_score(r->h, 0))
            remove_box(r, 0);
        else
            r->n = r->h->num_cand = r->n - 1;
    }
}

/* Forces each position to digit or non-digit by taking the best-ranked class of that sort. For
   type 0 the last three are letters; seven boxes give two letters and two digits before them, five
   or six give one letter and then digits. Where a digit is wanted, the ranking O, 0 yields 0. */
static void final_classes(gb_reading *r, int type)
{
    iv_platerec_t *h = r->h;
    const int n = r->n;
    for (int i = 0; i < n; i++) {
        int want_digit;
        if (type == 1) {
            want_digit = i >= n - 4;
        } else if (i >= n - 3) {
            want_digit = 0;
        } else if (n == 5 || n == 6) {
            want_digit = i != 0;
        } else if (n == 7) {
            want_digit = i >= 2;
        } else {
            want_digit = 1;
        }
        /* Stands when none of the eight ranks has the wanted sort. */
        int chosen = h->cand_cls[i][7];
        for (int c = 0; c < 8; c++) {
            const int cls = h->cand_cls[i][c];
            if (cls >= 0 && (want_digit ? is_digit(cls) : !is_digit(cls))) {
                chosen = cls;
                break;
            }
        }
        h->out_cls[i] = chosen;
    }
    platerec_make_text(h, n);
}

/* After an inserted first box: it goes again unless it reads confidently. */
static void check_first_box(gb_reading *r)
{
    if (r->n > 0 && char_score(r->h, 0) < 0.98f) {
        remove_box(r, 0);
        platerec_make_text(r->h, r->n);
    }
}

/* Repairs the boxes around the digit run that ends at b, merging broken letters, evening out
   widths and adding a likely missing letter, then reads again. */
static int repair_current(gb_reading *r, int b)
{
    iv_platerec_t *h = r->h;
    const int before = r->n;
    int a = b - 1;
    /* a becomes the last box before the digits. In AB12CDE b is 3, and a confident digit at 2
       moves a to 1. */
    if (b > 1 && char_score(h, b - 1) > 0.95f && (is_digit(h->out_cls[b - 1]) || h->out_cls[b - 1] == CLS_O))
        a = b - 2;
    float widths[IV_PLATEREC_MAX_CAND];
    int nw = 0;
    /* A confident 1 is narrow by nature and would make W too small. */
    for (int i = 0; i < r->n; i++)
        if (!(h->out_cls[i] == 1 && h->cand_score[i][0] > 0.95f))
            widths[nw++] = (float)(h->cand_box[i][2] - h->cand_box[i][0] + 1);
    const float W = iv_medianf(widths, nw);
    int merged[IV_PLATEREC_MAX_CAND] = {0}, merges = 0, ma = 0;
    for (int i = 0; i + 1 < r->n; i++) {
        if (!(i < a || i > b) || merged[i])
            continue;
        const int joint = h->cand_box[i + 1][2] - h->cand_box[i][0] + 1;
        /* With W = 20, pieces 100..108 and 111..119 span 20 columns, between 16 and 30, and become
           100..119. A box already absorbed cannot start another merge. */
        if (joint > 0.8 * W && joint < 1.5 * W) {
            h->cand_box[i][2] = h->cand_box[i + 1][2];
            merged[i + 1] = 1;
            merges++;
            ma += i < a;
        }
    }
    /* Going backwards keeps the lower indexes in merged valid while rows move. */
    for (int i = r->n - 1; i >= 0; i--)
        if (merged[i])
            remove_box(r, i);
    b -= merges;
    int changed = merges > 0;
    for (int i = 0; i < r->n; i++)
        if (i <= a - ma || i > b) {
            /* The centre is kept and the width set from W: 104..116 with W = 20 becomes 100..120. */
            const float cx = 0.5f * (float)(h->cand_box[i][0] + h->cand_box[i][2]);
            h->cand_box[i][0] = (int)(cx - 0.5f * W);
            h->cand_box[i][2] = (int)(0.5f * W + cx);
            changed = 1;
        }
    const int g = (int)(0.22f * W);
    int inserted = 0;
    /* Two boxes after b suggest a lost letter. A gap over 0.8 W between them takes the new box;
       otherwise it goes behind the last one, provided more than half of W fits inside the crop. */
    if (b < r->n - 1 && r->n - 1 - b == 2) {
        const int32_t *prev = h->cand_box[r->n - 2], *last = h->cand_box[r->n - 1];
        if (last[0] - prev[2] > (int)(0.8f * W)) {
            const int x0 = prev[2] + g;
            insert_box(r, r->n - 1, x0, prev[1], x0 + (int)W, prev[3]);
            inserted = 1;
        } else {
            const int x0 = last[2] + g < h->roi_w - 1 ? last[2] + g : h->roi_w - 1;
            const int x1 = last[2] + g + (int)W < h->roi_w - 1 ? last[2] + g + (int)W : h->roi_w - 1;
            if (x1 - x0 > (int)(0.5f * W)) {
                insert_box(r, r->n, x0, last[1], x1, last[3]);
                inserted = 1;
            }
        }
    }
    /* A single leading letter may have lost its neighbour, so a box is tried on its left. With W =
       20 and the first box at 60, it covers 36..56. */
    if (a - ma == 0) {
        const int32_t *first = h->cand_box[0];
        const int x1 = first[0] - g;
        insert_box(r, 0, x1 - (int)W, first[1], x1, first[3]);
        read_list(r, 0);
        check_first_box(r);
    } else if (changed || inserted) {
        read_list(r, 0);
        if (inserted)
            check_first_box(r);
    }
    (void)before;
    if (r->n > 7)
        trim_to_seven(r);
    return 0;
}

int iv_platerec_gb_recognize_ocr(iv_platerec_t *h)
{
    gb_reading r = {h, 0};
    h->num_cand = 0;
    h->num_chars = 0;
    memset(h->used, 0, sizeof h->used);
    h->seg_count = 0;
    iv_platerec_deskew_lp(h);
    smooth(h);
    iv_platerec_get_initial_bb_list(h, 17);
    iv_box_t boxes[IV_PLATEREC_MAX_CAND];
    /* The local array and the handle's rows hold no more than this many boxes. */
    if (h->ccl->comp_count > IV_PLATEREC_MAX_CAND)
        h->ccl->comp_count = IV_PLATEREC_MAX_CAND;
    r.n = iv_platerec_refine_bb(h->ccl, h->roi_w, h->roi_h, boxes, 4, 0);
    memcpy(h->cand_box, boxes, (size_t)r.n * sizeof boxes[0]);
    h->num_cand = r.n;
    split_wide_boxes(&r);
    for (int i = 0; i < r.n; i++)
        h->used[i] = 1;
    read_list(&r, -1);
    trim_ends(&r);

    int type = quick_type(h, r.n);
    /* Fewer than four boxes make no plate: type stays -1 and num_chars stays 0. */
    if (type < 0 && r.n < 4) {
        type = -1;
    } else if (type < 0) {
        const int n = r.n;
        int kinds[IV_PLATEREC_MAX_CAND];
        for (int i = 0; i < n; i++)
            kinds[i] = kind_of(h, i);
        int b = -1;
        /* b is the last digit before the letters. AB12CDE gives 3. A 0 or O after two digits is
           taken as the first letter, so AB12OCD gives 3 too. */
        for (int i = n / 3; i <= n - 2 && b < 0; i++)
            if (kinds[i] == 0 && (kinds[i + 1] == 1 || (kinds[i + 1] == 2 && i > 0 && kinds[i - 1] == 0)))
                b = i;
        /* Second try, for a digit run ending in 0 or O: AB10CDE gives 3. */
        for (int i = 1; i <= n - 2 && b < 0; i++)
            if (kinds[i] == 2 && kinds[i - 1] == 0 && kinds[i + 1] == 1)
                b = i;
        int three_letters = 0;
        if (b < 0) {
            int D = 0, A = 0;
            /* Without a step from digit to letter, the last two boxes vote for the layout. 0 and O
               abstain because they fit either side. */
            for (int i = n - 2; i < n; i++) {
                const int c = h->out_cls[i];
                if (is_digit19(c))
                    D++;
                else if (is_letter(c) && c != CLS_O)
                    A++;
            }
            if (n > 4) {
                /* The fifth box from the end votes the other way round: before four final digits
                   it is a letter, in the seven-character layout with three final letters it is a
                   digit. A tie keeps type 0. */
                const int c = h->out_cls[n - 5];
                if (is_digit19(c))
                    A++;
                else if (is_letter(c) && c != CLS_O)
                    D++;
            }
            three_letters = D > A;
            b = n - 1;
        }
        if (three_letters) {
            trim_to_seven(&r);
            type = 1;
        } else {
            repair_current(&r, b);
            type = 0;
        }
        final_classes(&r, type);
    }
    /* Count and boxes go out with every reading that found a plate. */
    if (type != -1) {
        h->num_chars = r.n;
        memcpy(h->out_box, h->cand_box, (size_t)r.n * sizeof h->cand_box[0]);
    }
    h->plate_type = type;
    return 0;
}
