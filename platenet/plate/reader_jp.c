/* jp segmentation reader: two-line plates read from their components when
 * the classes make a whole plate, else from the plate template fitted to
 * the two lines, each position placed from its match or the estimates. */
#include <string.h>

#include "platenet/plate_image.h"
#include "platenet/platerec.h"
#include "plate/plate_classes.h"
#include "plate/seg_templates.h"

/* Reads a two-line plate of nine characters, four above and five below. A crop judged inverted is
   negated first; its components are then cleaned, sorted into lines and classified, and a
   complete, valid set ends the work. Otherwise the plate template is scaled and fitted to the
   found lines, and template_read matches candidates to its nine positions and fills the gaps by
   estimate. The fit and the edge searches use line_range and the column counts, so the boundary
   step must come first. If no character was read, the scaled template alone supplies the boxes. */
static int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

/* Fits the scaled template to the two lines of line_range. */
static void fit_jp(const iv_platerec_t *h, iv_platerec_lines_t *t)
{
    const int W = h->roi_w;
    const int ut = h->line_range[0][0], ub = h->line_range[0][1];
    const int vb = h->line_range[1][1];
    const int span = t->lower[0][3] - t->upper[0][1];
    /* Vertical scale, capped at 1 so the template can shrink but not grow. With ut = 20, vb = 137
       and template rows 10 to 160, g is 120 / 150 = 0.8 and dy is 20 - 8 - 1 = 11. */
    float g = span > 0 ? (float)(vb - ut + 3) / (float)span : 1;
    if (g > 1)
        g = 1;
    const int dy = ut - (int)(g * (float)t->upper[0][1] + 0.5f) - 1;
    /* Columns shrink half as much as rows: g = 0.8 gives s = 0.9, and off centres the narrower
       template in the crop. */
    const float s = (g + 1) * 0.5f;
    const int off = (int)(0.5f * (float)W * (1 - s));
    float us = s;
    int uoff = off;
    const int uh = ub - ut, t0h = t->upper[0][3] - t->upper[0][1];
    /* The integer quotient must reach 5, meaning a very low upper line. Its boxes then get their
       own horizontal scale, halfway between 1 and the ratio of line height to template height. */
    if (uh > 0 && t0h > 0 && (vb - ut) / uh > 4) {
        us = (float)uh * 0.5f / (float)t0h + 0.5f;
        uoff = off + 6;
    }
    for (int i = 0; i < t->n_upper; i++) {
        int32_t *b = t->upper[i];
        b[0] = uoff + (int)((float)b[0] * us);
        b[2] = uoff + (int)((float)b[2] * us);
        const int y1 = dy + (int)((float)b[3] * g);
        /* The bottom is limited to the upper line first, then the top to that bottom, so a box
           cannot turn upside down. */
        b[3] = y1 < ub ? y1 : ub;
        const int y0 = dy + (int)((float)b[1] * g);
        b[1] = y0 < b[3] ? y0 : b[3];
    }
    for (int i = 0; i < t->n_lower; i++) {
        int32_t *b = t->lower[i];
        b[0] = off + (int)((float)b[0] * s);
        b[2] = off + (int)((float)b[2] * s);
        b[3] = dy + (int)((float)b[3] * g);
        const int y0 = dy + (int)((float)b[1] * g);
        b[1] = y0 < b[3] ? y0 : b[3];
    }
    int32_t *first = t->lower[0];
    /* The box is moved, not narrowed. The right edge changes first because it needs the old left
       edge. */
    if (first[0] < h->char_left) {
        first[2] += h->char_left - first[0];
        first[0] = h->char_left;
    }
}

/* Trims the lower candidates of the right half on the lower line's columns. */
static void trim_lower_candidates(iv_platerec_t *h)
{
    const int W = h->roi_w, vt = h->line_range[1][0], vb = h->line_range[1][1];
    const int32_t *p = h->line_col_proj[1];
    /* Columns with at most an eighth of the line height count as empty: 64 rows give 8. */
    const int t = (vb - vt) / 8;
    for (int i = 0; i < h->num_cand; i++) {
        int32_t *c = h->cand_box[i];
        if (!(c[3] > vt && c[2] > W / 2))
            continue;
        /* Each side may lose about half the width at most. For 200..230, r is 15; if the left edge
           moves to 204, the right one stops at 219. */
        const int r = (c[2] - c[0] + 1) / 2;
        const int stop_l = c[0] + r;
        int x0 = clampi(c[0], 0, W - 1);
        while (x0 < stop_l && x0 < W - 1 && p[x0] <= t)
            x0++;
        const int stop_r = x0 + r;
        int x1 = clampi(c[2] - 1, 0, W - 1);
        while (x1 > stop_r && p[x1] <= t)
            x1--;
        c[0] = x0;
        c[2] = x1;
    }
}

/* Column of the smallest count below level within [from, to]; later equal
 * counts replace. With early, the scan stops at the first column at or after
 * start whose count is below early while the next one's is above it. */
static int best_column(const int32_t *p, int W, int from, int to, int step, int level, int early, int start,
                       int fallback)
{
    /* Since later equal counts replace earlier ones, the result lies nearest the end of the scan.
       For counts 9, 2, 2, 9 at columns 40 to 43 and level 6, a rightward scan gives 42 and a
       leftward one 41, so both edges close in on the character. */
    int best = fallback, bestv = 1 << 30;
    for (int x = from; step > 0 ? x <= to : x >= to; x += step) {
        if (x < 0 || x >= W)
            continue;
        if (p[x] < level && p[x] <= bestv) {
            bestv = p[x];
            best = x;
        }
        if (early > 0 && step > 0 && x >= start && x + 1 < W && p[x] < early && p[x + 1] > early)
            break;
    }
    return best;
}

/* Last column below level scanned from `from` towards `to`, with the early
 * stop of best_column. */
static int last_column(const int32_t *p, int W, int from, int to, int step, int level, int early, int start,
                       int fallback)
{
    /* Unlike best_column, depth does not matter here: the low column furthest along the scan wins,
       or fallback if none is low. */
    int best = fallback;
    for (int x = from; step > 0 ? x <= to : x >= to; x += step) {
        if (x < 0 || x >= W)
            continue;
        if (p[x] < level)
            best = x;
        if (x + 1 < W && x - 1 >= 0 && (step > 0 ? x >= start : x <= start) && p[x] < early &&
            p[x + step] > early)
            break;
    }
    return best;
}

static float median3(float *v, int n)
{
    /* Sorts the caller's array in place, so its order is lost. */
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && v[j - 1] > v[j]; j--) {
            const float t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
    return iv_medianf(v, n);
}

static int forced_class(int k)
{
    return k == 0 ? 66 : (k == 1 || k == 5) ? 1 : k == 4 ? 11 : 0;
}

/* Classifies the box as position k and takes the first accepted class,
 * or forces the position's smallest class. */
static int choose(iv_platerec_t *h, const int32_t *b, int k, const char **label, int filler)
{
    iv_platerec_recognize_bb(h, b, h->scratch1, h->cand_cls[k], h->cand_score[k], IV_PLATEREC_TOP_CLASSES);
    /* One rank fewer than is available is tried, which leaves slot m free for the forced class.
       With eight or more classes, ranks 0 to 6 are tried and slot 7 may be overwritten. */
    const int m = (h->classes < 8 ? h->classes : 8) - 1;
    int rank = -1;
    for (int i = 0; i < m && rank < 0; i++)
        if (accept_jp(0, k, h->cand_cls[k][i]))
            rank = i;
    if (rank < 0) {
        rank = m > 0 ? m : 0;
        h->cand_cls[k][rank] = forced_class(k);
    }
    int cls = h->cand_cls[k][rank];
    *label = iv_platerec_cid2string(h, cls);
    /* A weak reading at a position that may be blank becomes a dot with class 10. */
    if (filler && h->cand_score[k][rank] < 0.5f) {
        cls = 10;
        *label = ".";
    }
    return cls;
}

static void template_read(iv_platerec_t *h, iv_box_t *T, const int32_t *ids)
{
    const int W = h->roi_w;
    int m[9];
    /* m[j] is the candidate matched to template position j, negative if there is none. Positions 0
       to 3 are the upper line, 4 to 8 the lower. */
    seg_match_list(h->cand_box, h->num_cand, T, 9, m);
    /* Upper rows. */
    float hs[4], cs[4];
    int k = 0;
    for (int j = 0; j < 4; j++)
        if (m[j] >= 0) {
            hs[k] = (float)(h->cand_box[m[j]][3] - h->cand_box[m[j]][1] + 1);
            cs[k] = (h->cand_box[m[j]][1] + h->cand_box[m[j]][3]) * 0.5f;
            k++;
        }
    int uh, uc;
    if (k >= 2) {
        /* Missing boxes count with the template height. Three matches with median 40 and a
           template height of 48 give (120 + 48) / 4 = 42. */
        uh = (int)((median3(hs, k) * (float)k + (float)(4 - k) * (float)(T[0][3] - T[0][1])) * 0.25f + 0.5f);
        uc = (int)(median3(cs, k) + 0.5f);
    } else {
        estimate_char_rows(h->cand_box, m, 4, T, 4, &uh, &uc);
    }
    const int yu0 = (int)((float)uc + 1 - 0.5f * (float)uh), yu1 = (int)((float)uc + 0.5f * (float)uh);
    int lh, lc;
    estimate_char_rows(h->cand_box, m + 4, 5, T + 4, 5, &lh, &lc);
    const int yl0 = (int)((float)lc + 1 - 0.5f * (float)lh), yl1 = (int)((float)lc + 0.5f * (float)lh);
    /* Upper columns. */
    float ws[3], sum = 0;
    int ku = 0;
    /* Position 0 is left out, so its box does not affect the width and shift estimated for the
       other three. */
    for (int j = 1; j < 4; j++)
        if (m[j] >= 0) {
            const int32_t *c = h->cand_box[m[j]];
            ws[ku++] = (float)(c[2] - c[0] + 1);
            /* The shift is template centre minus found centre, which is why du is subtracted
               later: 150 against 146 gives 4, and a missing neighbour moves 4 columns left. */
            sum += (T[j][0] + T[j][2]) * 0.5f - (c[0] + c[2]) * 0.5f;
        }
    int wu, du;
    const int t1w = T[1][2] - T[1][0] + 1;
    if (ku > 0) {
        wu = (int)((median3(ws, ku) * (float)ku + (float)((3 - ku) * t1w)) * (1.0f / 3) + 0.5f);
        du = (int)(sum / (float)ku + 0.5f);
    } else {
        wu = t1w;
        du = 0;
    }
    int wl, dl;
    estimate_char_cols(h->cand_box, m + 5, 4, T + 5, 4, &wl, &dl);
    int upper_found = 0, lower_found = 0;
    for (int j = 0; j < 4; j++)
        upper_found += m[j] >= 0;
    for (int j = 4; j < 9; j++)
        lower_found += m[j] >= 0;
    /* With too few upper matches to trust du, half of the lower line's shift is added: dl = 5 adds
       3. */
    if (upper_found < 2 && lower_found > 2)
        du += (dl + 1) / 2;

    /* Two thirds of the mean column count marks a gap between characters: a mean of 9 gives 6. */
    const int32_t mu = 2 * iv_meani(h->line_col_proj[0], W) / 3, ml = 2 * iv_meani(h->line_col_proj[1], W) / 3;
    const int ut = h->line_range[0][0], ub = h->line_range[0][1];
    const int vt = h->line_range[1][0], vb = h->line_range[1][1];
    const int32_t *pu = h->line_col_proj[0], *pl = h->line_col_proj[1];
    h->text[0] = '\0';
    h->seg_count = 0;
    for (int j = 0; j < 9; j++) {
        int32_t b[4];
        const char *label = "";
        int cls;
        const float cx = (T[j][0] + T[j][2]) * 0.5f;
        if (m[j] < 0) {
            if (j < 4) {
                b[1] = yu0;
                b[3] = yu1;
                if (j == 0) {
                    b[0] = T[j][0];
                    b[2] = T[j][2];
                } else {
                    b[0] = (int)(cx - (float)du + 0.5f - 0.5f * (float)wu);
                    b[2] = (int)(cx - (float)du + 0.5f + 0.5f * (float)wu);
                }
                /* The search reaches a quarter of the line height or half the box width, whichever
                   is less. */
                int r = (ub - ut) / 4 < (b[2] - b[0]) / 2 ? (ub - ut) / 4 : (b[2] - b[0]) / 2;
                b[0] = best_column(pu, W, b[0] - r, b[0] + r, 1, mu, j > 0 ? mu : 0, b[0] - 1, b[0]);
                const int half = (b[2] - b[0]) / 2;
                /* The left edge may have moved, so the reach is limited again to keep the right
                   edge from crossing the middle. */
                r = r < half ? r : half;
                b[2] = best_column(pu, W, b[2] + r, b[2] - r, -1, mu, 0, 0, b[2]);
            } else {
                /* Rows are the mean of the estimate and the template; these boxes get no column
                   search. */
                b[1] = (yl0 + T[j][1]) / 2;
                b[3] = (yl1 + T[j][3]) / 2;
                if (j == 4) {
                    b[2] = T[j][2];
                    /* The right edge stays on the template and the width is 47/50 of wl: 47
                       columns for wl = 50. */
                    b[0] = T[j][2] + (-47 * wl) / 50;
                } else {
                    b[0] = (int)(cx - (float)dl + 0.5f - 0.5f * (float)wl);
                    b[2] = (int)(cx - (float)dl + 0.5f + 0.5f * (float)wl);
                }
            }
            /* Just unmatched positions from 5 on may turn into a dot; a matched component there
               counts as a character. */
            cls = choose(h, b, j, &label, j >= 5);
            memcpy(h->seg_box[h->seg_count++], b, sizeof b);
        } else {
            memcpy(b, h->cand_box[m[j]], sizeof b);
            h->used[m[j]] = 1;
            if (j == 0) {
                /* The right edge leans three to one towards the template. The width then follows
                   the template's proportions: 96 by 48 at uh = 42 gives 84. */
                b[2] = (3 * T[j][2] + b[2]) / 4;
                const int th = T[j][3] - T[j][1];
                b[0] = b[2] - (th > 0 ? uh * (T[j][2] - T[j][0]) / th : T[j][2] - T[j][0]);
                if (m[5] >= 0) {
                    const int32_t *c5 = h->cand_box[m[5]];
                    /* The left edge is brought in to that of position 5, unless that box is three
                       or more times as high as wide, like a 1, whose edge says little about the
                       line's start. The first test also prevents a division by zero. */
                    if (c5[2] > c5[0] && (c5[3] - c5[1]) / (c5[2] - c5[0]) <= 2 && c5[0] > b[0])
                        b[0] = c5[0];
                } else if (b[0] < 0) {
                    b[0] = 0;
                }
                b[1] = clampi(b[1], ut, ub);
                b[3] = clampi(b[3], ut, ub);
                int r = (b[2] - b[0]) / 2 < (ub - ut) / 4 ? (b[2] - b[0]) / 2 : (ub - ut) / 4;
                b[0] = best_column(pu, W, b[0] - r, b[0] + r, 1, mu, 0, 0, b[0]);
                const int half = (b[2] - b[0]) / 2;
                r = r < half ? r : half;
                b[2] = best_column(pu, W, b[2] + r, b[2] - r, -1, mu, 0, 0, b[2]);
                cls = choose(h, b, j, &label, 0);
            } else if (j == 4) {
                /* One part component to two parts template, then the line's shift: 30 and 36 with
                   dl = 3 give 34 - 3 = 31. */
                b[0] = (b[0] + 2 * T[j][0]) / 3 - dl;
                b[2] = (b[2] + 2 * T[j][2]) / 3 - dl;
                cls = choose(h, b, j, &label, 0);
            } else {
                if (j == 6) {
                    /* This position may not reach past the middle of the crop, but keeps its right
                       edge at least 4 columns beyond the left one. */
                    const int x1 = b[2] < W / 2 ? b[2] : W / 2;
                    b[2] = x1 > b[0] + 3 ? x1 : b[0] + 4;
                }
                if (j >= 5) {
                    /* The stop level lies a quarter of the line height above ml, so the scan ends
                       where the count clearly rises into a character: ml = 6 and 60 rows give 21. */
                    const int early = ml + (vb - vt) / 4;
                    int r = (vb - vt) / 3 < (b[2] - b[0]) / 2 ? (vb - vt) / 3 : (b[2] - b[0]) / 2;
                    const int x0 = last_column(pl, W, b[0] - r, b[0] + r, 1, ml, early, b[0] - 1, b[0]);
                    const int half = (b[2] - x0) / 2;
                    b[2] = last_column(pl, W, b[2] + half, b[2] - half, -1, ml, early, b[2] + 1, b[2]);
                    b[0] = x0;
                }
                /* The class from the first reading is kept if the position allows it; otherwise
                   the adjusted box is classified again. */
                if (accept_jp(0, j, ids[m[j]])) {
                    cls = ids[m[j]];
                    label = iv_platerec_cid2string(h, cls);
                } else {
                    cls = choose(h, b, j, &label, 0);
                }
            }
        }
        seg_append(h->text, label);
        h->out_cls[j] = cls;
        memcpy(h->out_box[j], b, sizeof b);
    }
    h->num_chars = 9;
    h->plate_type = 0;
}

int iv_platerec_jp_recognize_ocr(iv_platerec_t *h)
{
    const int W = h->roi_w, H = h->roi_h;
    h->num_cand = h->seg_count = h->num_chars = 0;
    memset(h->used, 0, sizeof h->used);
    const int inverted = seg_inverted(h, 0.3f);
    /* Binary image and components came from the old grey values, so both are made again after the
       negation. */
    if (inverted) {
        for (int i = 0; i < W * H; i++)
            h->grey[i] = (uint8_t)(255 - h->grey[i]);
        iv_adaptive_threshold(h->grey, h->binary, W, H, 17, 2);
        iv_ccl(h->ccl, h->binary, W, H, 0, 2, W * H, 1);
    }
    iv_platerec_deskew_lp(h);
    iv_platerec_get_initial_bb_list(h, 15);
    iv_platerec_compute_boundary(h, 2);
    /* If even the emptiest row counts more than a tenth of the width, no gap shows between the
       lines. The straightening is dropped, the plain grey crop takes its place, and boxes and
       boundaries are found again. */
    if (iv_mini(h->row_proj, H < IV_PLATEREC_MAX_PROJ ? H : IV_PLATEREC_MAX_PROJ, NULL) > W / 10) {
        h->skew_angle = 0;
        memcpy(h->scratch1, h->grey, (size_t)W * H);
        iv_platerec_get_initial_bb_list(h, 15);
        iv_platerec_compute_boundary(h, 2);
    }
    if (h->ccl->comp_count > IV_PLATEREC_MAX_CAND)
        h->ccl->comp_count = IV_PLATEREC_MAX_CAND;
    for (int i = 0; i < h->ccl->comp_count; i++) {
        int32_t *b = h->ccl->comp_box[i];
        /* A component at the left that runs through both lines is cut down to its lower part. At
           330 by 165, one starting left of 60, above 82 and ending below 112 gets its top at 82. */
        if (b[0] < W * 60 / 330 && b[3] > H * 112 / 165 && b[1] < H * 82 / 165)
            b[1] = H * 82 / 165;
    }
    h->num_cand = iv_platerec_refine_bb(h->ccl, W, H, h->cand_box, 4, 1);
    for (int i = 0; i < h->num_cand; i++)
        h->used[i] = 1;
    iv_platerec_lines_t lines;
    iv_platerec_split_bb_list(h, &lines);
    /* Widest lower box allowed, 51 columns at W = 330. Boxes starting in the left half keep their
       left edge, the others their right: 100..170 becomes 100..151. */
    const int g = W * 50 / 330 + 1;
    for (int i = 0; i < lines.n_lower; i++) {
        int32_t *b = lines.lower[i];
        if (b[2] - b[0] >= g) {
            if (b[0] < W / 2)
                b[2] = b[0] + g;
            else
                b[0] = b[2] - g;
        }
    }
    iv_platerec_merge_bb_u(h, &lines);
    char lower[IV_PLATEREC_TEXT_SIZE];
    const int n = seg_read_lines(h, h->scratch1, &lines);
    if (lines.n_upper == 4 && lines.n_lower == 5 && jp_check_plate(h->out_cls, 4, h->out_cls + 4)) {
        h->plate_type = inverted ? 1 : 0;
        return 0;
    }
    int32_t ids[IV_PLATEREC_MAX_CAND];
    /* template_read overwrites out_cls position by position while it still needs the earlier
       classes, hence the copy. */
    memcpy(ids, h->out_cls, sizeof ids);
    memset(h->used, 0, sizeof h->used);
    iv_platerec_lines_t t;
    seg_scale_template(h, &jp_template, &t);
    fit_jp(h, &t);
    trim_lower_candidates(h);
    if (n == 0) {
        iv_enhance_contrast(h->scratch1, h->scratch1, W, H);
        /* Scales the template afresh, discarding the fit to the lines. */
        seg_scale_template(h, &jp_template, &t);
        iv_box_t all[9];
        for (int i = 0; i < 9; i++) {
            int32_t *b = i < 4 ? t.upper[i] : t.lower[i - 4];
            for (int c = 0; c < 4; c++)
                b[c] = b[c] * 95 / 100 + 3 * (c % 2 ? H : W) / 100;
            memcpy(all[i], b, sizeof all[i]);
        }
        const int a = iv_platerec_recognize_bb_list(h, h->scratch1, t.upper, 4, 0, 0, accept_jp, h->text,
                                                    h->out_cls);
        const int b = iv_platerec_recognize_bb_list(h, h->scratch1, t.lower, 5, 4, 0, accept_jp, lower,
                                                    h->out_cls + 4);
        h->num_chars = 0;
        /* Both lines must be accepted; otherwise the text is cleared and the plate reported as not
           found. */
        if (a < 0 || b < 0) {
            h->text[0] = '\0';
            h->plate_type = -1;
            return 0;
        }
        seg_append(h->text, lower);
        memcpy(all, t.upper, 4 * sizeof all[0]);
        memcpy(all + 4, t.lower, 5 * sizeof all[0]);
        memcpy(h->seg_box, all, sizeof all);
        memcpy(h->out_box, all, sizeof all);
        h->seg_count = h->num_chars = 9;
        h->plate_type = 0;
        return 0;
    }
    iv_box_t T[9];
    memcpy(T, t.upper, 4 * sizeof T[0]);
    memcpy(T + 4, t.lower, 5 * sizeof T[0]);
    template_read(h, T, ids);
    return 0;
}
