/* kr segmentation reader: inverted two-line plates read from their
 * template; one-line and two-line plates read from their components, then,
 * when the classes miss every layout, from the best-matching template. */
#include <math.h>
#include <string.h>

#include "platenet/plate_image.h"
#include "platenet/platerec.h"
#include "plate/plate_classes.h"
#include "plate/seg_templates.h"

/* Fills the result from n boxes and classes read without candidates. */
static void take_reading(iv_platerec_t *h, iv_box_t *boxes, const int32_t *ids, int n, const char *text, int type)
{
    size_t len = strlen(text);
    /* The cap counts bytes, not labels, and leaves index 31 for the terminator. */
    if (len > 31)
        len = 31;
    memcpy(h->text, text, len);
    h->text[len] = '\0';
    memcpy(h->seg_box, boxes, (size_t)n * sizeof boxes[0]);
    memcpy(h->out_box, boxes, (size_t)n * sizeof boxes[0]);
    memcpy(h->out_cls, ids, (size_t)n * sizeof ids[0]);
    /* Every box here was placed by a template, so seg_count equals n; read_positions counts only
       the gaps it fills. */
    h->seg_count = h->num_chars = n;
    h->plate_type = type;
}

/* What the matches say about one text line: its rows, its character width, and the offset,
   template centre minus candidate centre, that is subtracted when a box is placed. A nonzero
   keep_cols leaves the template columns alone and takes only the rows from here. */
typedef struct line_estimate {
    int y0, y1, width, offset, keep_cols;
} line_estimate;

/* Reads positions 0 .. n-1 of a layout: matched candidates keep their class
 * when it fits the position; the others are classified, and positions
 * without a candidate get a box placed from the estimates. */
static void read_positions(iv_platerec_t *h, const uint8_t *img, int layout, const int32_t *ids, iv_box_t *t,
                           int n, const int *m, const line_estimate *const *est, int check_height)
{
    int32_t cls[IV_PLATEREC_MAX_CAND];
    h->text[0] = '\0';
    h->seg_count = 0;
    for (int j = 0; j < n; j++) {
        const line_estimate *e = est[j];
        const char *label;
        int32_t box[4];
        const int k = m[j];
        if (k < 0) {
            if (e->keep_cols) {
                box[0] = t[j][0];
                box[2] = t[j][2];
            } else {
                /* Template columns 100 to 156 give cx 128; with width 50 and offset 3 the box runs
                   from (int)100.5 = 100 to (int)150.5 = 150. */
                const float cx = (t[j][0] + t[j][2]) * 0.5f;
                box[0] = (int)(0.5f - 0.5f * (float)e->width + cx - (float)e->offset);
                box[2] = (int)(0.5f + 0.5f * (float)e->width + cx - (float)e->offset);
            }
            box[1] = e->y0;
            box[3] = e->y1;
            cls[j] = seg_classify(h, img, box, j, layout, accept_kr, &label);
            /* Only boxes placed here enter seg_box, so seg_count ends as the number of positions
               that had no candidate. */
            memcpy(h->seg_box[h->seg_count++], box, sizeof box);
        } else {
            int32_t *c = h->cand_box[k];
            /* A candidate at most half as high as the first template box counts as a fragment:
               against a span of 60, 30 rows fail and 31 pass. Its rows are then replaced in
               cand_box itself, and its class, read from the old rows, is dropped. */
            const int tall = !check_height || 2 * (c[3] - c[1] + 1) > t[0][3] - t[0][1];
            if (!tall) {
                c[1] = e->y0;
                c[3] = e->y1;
            }
            memcpy(box, c, sizeof box);
            /* ids has to be the caller's copy: this loop overwrites out_cls position by position,
               and k may name an entry that is already replaced. */
            if (tall && accept_kr(layout, j, ids[k])) {
                cls[j] = ids[k];
                label = iv_platerec_cid2string(h, ids[k]);
            } else {
                cls[j] = seg_classify(h, img, box, j, layout, accept_kr, &label);
            }
            h->used[k] = 1;
        }
        seg_append(h->text, label);
        h->out_cls[j] = cls[j];
        memcpy(h->out_box[j], box, sizeof box);
    }
    h->num_chars = n;
    h->plate_type = layout;
}

/* Turns a height and a centre into inclusive rows: height 60 about centre 50 gives 21 to 80, which
   is 60 rows because of the +1 on the upper edge. */
static void rows_of(int height, int centre, line_estimate *e)
{
    e->y0 = (int)((float)centre + 1 - 0.5f * (float)height);
    e->y1 = (int)((float)centre + 0.5f * (float)height);
}

/* One estimate serves all positions, since the boxes of layouts 0, 1 and 4 have equal height and
   width within their table. The height test is on, so short candidates take the estimated rows. */
static void kr_read_with_template(iv_platerec_t *h, const uint8_t *img, int layout, const int32_t *ids,
                                  iv_box_t *t, int n, const int *m)
{
    line_estimate e = {0, 0, 0, 0, 0};
    int height, centre;
    estimate_char_rows(h->cand_box, m, n, t, n, &height, &centre);
    rows_of(height, centre, &e);
    estimate_char_cols(h->cand_box, m, n, t, n, &e.width, &e.offset);
    const line_estimate *est[IV_PLATEREC_MAX_CAND];
    for (int j = 0; j < n; j++)
        est[j] = &e;
    read_positions(h, img, layout, ids, t, n, m, est, 1);
}

/* Kind of the top class at b on the straightened image, whatever the candidates say. id stays -1
   if recognition returns early, so kr_class_kind still gets a defined value. */
static int kind_alone(iv_platerec_t *h, const int32_t *b)
{
    int32_t id = -1;
    float score;
    iv_platerec_recognize_bb(h, b, h->scratch1, &id, &score, 1);
    return kr_class_kind(id);
}

/* An unmatched position gives -1, which equals none of the kinds 1 to 4 that the layout votes test
   for. */
static int matched_kind(const int32_t *ids, const int *m, int j)
{
    return m[j] >= 0 ? kr_class_kind(ids[m[j]]) : -1;
}

/* Takes the top class of each box without a position test. It also sorts b in place by left edge,
   so text and ids follow the new order of b. */
static int read_boxes(iv_platerec_t *h, iv_box_t *b, int n, char *text, int32_t *ids)
{
    return iv_platerec_recognize_bb_list(h, h->scratch1, b, n, 0, -1, NULL, text, ids);
}

static void one_line(iv_platerec_t *h)
{
    const int n = h->num_cand;
    /* Sets line_range and char_left, which kr_fit_template reads further down. */
    iv_platerec_compute_boundary(h, 1);
    read_boxes(h, h->cand_box, n, h->text, h->out_cls);
    /* Must follow read_boxes, whose sort brings cand_box into the order of out_cls. */
    memcpy(h->out_box, h->cand_box, (size_t)n * sizeof h->cand_box[0]);
    h->num_chars = n;
    if (n == 7 && kr_check_plate7(h->out_cls)) {
        h->plate_type = 0;
        return;
    }
    if (n == 8 && kr_check_plate8(h->out_cls)) {
        h->plate_type = 1;
        return;
    }
    iv_platerec_lines_t t0, t1;
    seg_scale_template(h, &kr_templates[0], &t0);
    seg_scale_template(h, &kr_templates[1], &t1);
    kr_fit_template(h, &t0, 0);
    kr_fit_template(h, &t1, 1);
    int32_t ids[IV_PLATEREC_MAX_CAND];
    memcpy(ids, h->out_cls, sizeof ids);
    h->text[0] = '\0';
    h->num_chars = 0;
    /* The entry function marked all candidates as used; read_positions marks afresh those that
       fill a position. */
    memset(h->used, 0, sizeof h->used);
    /* Nothing can be matched without candidates, so the fitted template boxes are read directly,
       seven first. If neither check passes, the text stays empty and plate_type is -1. */
    if (n == 0) {
        char text[IV_PLATEREC_TEXT_SIZE];
        int32_t got[IV_PLATEREC_MAX_CAND];
        read_boxes(h, t0.lower, 7, text, got);
        if (kr_check_plate7(got)) {
            take_reading(h, t0.lower, got, 7, text, 0);
            return;
        }
        read_boxes(h, t1.lower, 8, text, got);
        if (kr_check_plate8(got))
            take_reading(h, t1.lower, got, 8, text, 1);
        else
            h->plate_type = -1;
        return;
    }
    float scores[2];
    int m0[IV_PLATEREC_LINE_BOXES], m1[IV_PLATEREC_LINE_BOXES];
    kr_match_template(h->cand_box, n, t0.lower, 7, t1.lower, 8, scores, m0, m1);
    /* Kind 1 at position 2 speaks for layout 0. It is asked twice, of the matched candidate and of
       the template box read alone, so one poor box costs only one vote. */
    int p0 = (matched_kind(ids, m0, 2) == 1) + (kind_alone(h, t0.lower[2]) == 1);
    const int k3 = matched_kind(ids, m1, 3), a3 = kind_alone(h, t1.lower[3]);
    int p1 = (k3 == 2 || k3 == 3) + (a3 == 2 || a3 == 3);
    /* Without kind 4 in the first box, p0 is at least 2 and p1 at most 2, so layout 1 can then win
       only through a tie and a higher overlap score. */
    if (kind_alone(h, t1.lower[0]) == 4)
        p1 += 1;
    else
        p0 += 2;
    if (p1 > p0 || (p1 == p0 && scores[0] < scores[1]))
        kr_read_with_template(h, h->scratch1, 1, ids, t1.lower, 8, m1);
    else
        kr_read_with_template(h, h->scratch1, 0, ids, t0.lower, 7, m0);
}

/* Layout 5 fitted to both lines. */
static void fit_layout5(const iv_platerec_t *h, iv_platerec_lines_t *t)
{
    const int ut = h->line_range[0][0], ub = h->line_range[0][1], vb = h->line_range[1][1];
    const int span = t->lower[0][3] - t->upper[0][1];
    /* Example: a span of 189 with ut 20 and vb 170 gives g = 152 / 189 = 0.80 and s = 0.89.
       Columns shrink less than rows, and off, 23 for a crop 440 wide, keeps the shrunken template
       centred. The cap at 1 means the template is never enlarged. */
    float g = span > 0 ? (float)(vb - ut + 2) / (float)span : 1;
    if (g > 1)
        g = 1;
    const float s = 0.55f * g + 0.45f;
    const int off = (int)(0.5f * (float)h->roi_w * (1 - s));
    const int dy = ut - (int)(g * (float)t->upper[0][1] + 0.5f) - 1;
    for (int i = 0; i < t->n_upper + t->n_lower; i++) {
        const int upper = i < t->n_upper;
        int32_t *b = upper ? t->upper[i] : t->lower[i - t->n_upper];
        b[0] = off + (int)((float)b[0] * s);
        b[2] = off + (int)((float)b[2] * s);
        b[3] = dy + (int)((float)b[3] * g);
        if (upper && b[3] > ub)
            b[3] = ub;
        /* The bottom edge is final by now, so limiting the top to it keeps the box from turning
           upside down after the clip to ub. */
        const int y0 = dy + (int)((float)b[1] * g);
        b[1] = y0 < b[3] ? y0 : b[3];
    }
}

/* Reads three upper and five lower positions with separate estimates for each line, as the two
   lines differ in character size. t and m hold the upper entries first, hence the + 3 for the
   lower line. */
static void read_layout5(iv_platerec_t *h, const int32_t *ids, iv_box_t *t, const int *m)
{
    line_estimate up = {0, 0, 0, 0, 0}, low = {0, 0, 0, 0, 0}, up_keep, low_keep;
    int height, centre;
    float hs[3], cs[3];
    int k = 0;
    for (int j = 0; j < 3; j++)
        if (m[j] >= 0) {
            hs[k] = (float)(h->cand_box[m[j]][3] - h->cand_box[m[j]][1] + 1);
            cs[k] = (h->cand_box[m[j]][1] + h->cand_box[m[j]][3]) * 0.5f;
            k++;
        }
    if (k >= 2) {
        const float th = (float)(t[0][3] - t[0][1]);
        float mh = k == 2 ? 0.5f * (hs[0] + hs[1]) : 0, mc = k == 2 ? 0.5f * (cs[0] + cs[1]) : 0;
        if (k == 3) {
            float a = hs[0], b = hs[1], c = hs[2];
            /* Median of three without sorting: the larger of min(a, b) and min(max(a, b), c). */
            mh = fmaxf(fminf(a, b), fminf(fmaxf(a, b), c));
            a = cs[0], b = cs[1], c = cs[2];
            mc = fmaxf(fminf(a, b), fminf(fmaxf(a, b), c));
        }
        /* Each unmatched position votes with the template height: two matches of mean 62 and a
           template of 66 give (124 + 66) / 3, rounded to 63. */
        height = (int)((mh * (float)k + (float)(3 - k) * th) * (1.0f / 3) + 0.5f);
        centre = (int)(mc + 0.5f);
    } else {
        estimate_char_rows(h->cand_box, m, 3, t, 3, &height, &centre);
    }
    rows_of(height, centre, &up);
    estimate_char_rows(h->cand_box, m + 3, 5, t + 3, 5, &height, &centre);
    rows_of(height, centre, &low);
    /* Position 0 is twice as wide as 1 and 2 in the template, so the upper width comes from
       position 1 alone and not from a median over the line. */
    if (m[1] >= 0) {
        const int32_t *c = h->cand_box[m[1]];
        up.width = c[2] - c[0] + 1;
        up.offset = (int)((t[1][0] + t[1][2]) * 0.5f - (c[0] + c[2]) * 0.5f + 0.5f);
    } else {
        up.width = t[1][2] - t[1][0] + 1;
    }
    estimate_char_cols(h->cand_box, m + 3, 5, t + 3, 5, &low.width, &low.offset);
    /* Positions 0 and 3 keep their template columns when unmatched: the first has its own width,
       the second stands apart from the rest of its line. */
    up_keep = up;
    up_keep.keep_cols = 1;
    low_keep = low;
    low_keep.keep_cols = 1;
    const line_estimate *est[8] = {&up_keep, &up, &up, &low_keep, &low, &low, &low, &low};
    /* The height test is off because it measures against t[0], an upper box, which is lower than
       the boxes of the second line. */
    read_positions(h, h->grey, 5, ids, t, 8, m, est, 0);
}

static void two_line(iv_platerec_t *h)
{
    iv_platerec_lines_t lines;
    iv_platerec_compute_boundary(h, 1);
    iv_platerec_split_bb_list(h, &lines);
    iv_platerec_merge_bb_u(h, &lines);
    /* Replaces cand_box by the split and merged boxes, upper line first, so the index n and the
       matches below refer to that new list. */
    const int n = seg_read_lines(h, h->grey, &lines);
    if (lines.n_upper == 3 && lines.n_lower == 5 && kr_check_plate_two_line(h->out_cls, h->out_cls + 3)) {
        h->plate_type = 5;
        return;
    }
    if (lines.n_upper == 0 && lines.n_lower == 7 && kr_check_plate7(h->out_cls)) {
        h->plate_type = 4;
        return;
    }
    iv_platerec_lines_t t4, t5;
    seg_scale_template(h, &kr_templates[4], &t4);
    seg_scale_template(h, &kr_templates[5], &t5);
    kr_fit_template(h, &t4, 4);
    /* The order matters: layout 4 was fitted to the single range of the first call, and this call
       overwrites line_range with the two ranges that fit_layout5 needs. */
    iv_platerec_compute_boundary(h, 2);
    fit_layout5(h, &t5);
    iv_box_t five[8];
    memcpy(five, t5.upper, 3 * sizeof five[0]);
    memcpy(five + 3, t5.lower, 5 * sizeof five[0]);
    int32_t ids[IV_PLATEREC_MAX_CAND];
    memcpy(ids, h->out_cls, sizeof ids);
    h->text[0] = '\0';
    h->num_chars = 0;
    memset(h->used, 0, sizeof h->used);
    if (n < 2) {
        char text[IV_PLATEREC_TEXT_SIZE], lower[IV_PLATEREC_TEXT_SIZE];
        int32_t got[IV_PLATEREC_MAX_CAND];
        read_boxes(h, t4.lower, 7, text, got);
        if (kr_check_plate7(got)) {
            take_reading(h, t4.lower, got, 7, text, 4);
            return;
        }
        /* The lines are read in separate calls because each call sorts its boxes by left edge; one
           call over all eight would mix the lines. */
        iv_platerec_recognize_bb_list(h, h->grey, five, 3, 0, -1, NULL, text, got);
        iv_platerec_recognize_bb_list(h, h->grey, five + 3, 5, 0, -1, NULL, lower, got + 3);
        seg_append(text, lower);
        if (kr_check_plate_two_line(got, got + 3))
            take_reading(h, five, got, 8, text, 5);
        else
            h->plate_type = -1;
        return;
    }
    float scores[2];
    int m4[IV_PLATEREC_LINE_BOXES], m5[IV_PLATEREC_LINE_BOXES];
    kr_match_template(h->cand_box, n, t4.lower, 7, five, 8, scores, m4, m5);
    /* Position 2 of layout 4 should be kind 1, and position 3 of layout 5, the first of its lower
       line, kind 2. Equal votes go to the better overlap, and equal overlap to layout 4. */
    const int p4 = (matched_kind(ids, m4, 2) == 1) + (kind_alone(h, t4.lower[2]) == 1);
    const int p5 = (matched_kind(ids, m5, 3) == 2) + (kind_alone(h, five[3]) == 2);
    if (p5 < p4 || (p5 == p4 && scores[0] >= scores[1]))
        kr_read_with_template(h, h->scratch1, 4, ids, t4.lower, 7, m4);
    else
        read_layout5(h, ids, five, m5);
}

int iv_platerec_kr_recognize_ocr(iv_platerec_t *h)
{
    const int W = h->roi_w, H = h->roi_h;
    h->num_cand = h->seg_count = h->num_chars = h->num_lines = 0;
    memset(h->used, 0, sizeof h->used);
    if ((float)W / (float)H < 2.5f && seg_inverted(h, 0.25f)) {
        for (int i = 0; i < W * H; i++)
            h->grey[i] = (uint8_t)(255 - h->grey[i]);
        iv_enhance_contrast(h->grey, h->grey, W, H);
        iv_platerec_lines_t t;
        seg_scale_template(h, &kr_templates[2], &t);
        int32_t id = -1;
        float score;
        const char *label = iv_platerec_recognize_bb(h, t.lower[0], h->grey, &id, &score, 1);
        /* Both inverted layouts start from the same trial box, the first lower one of layout 2: a
           single digit there selects layout 2, anything else layout 3. */
        const int layout = strlen(label) == 1 && label[0] >= '0' && label[0] <= '9' ? 2 : 3;
        seg_scale_template(h, &kr_templates[layout], &t);
        char lower[IV_PLATEREC_TEXT_SIZE];
        iv_platerec_recognize_bb_list(h, h->grey, t.upper, t.n_upper, 0, layout, accept_kr, h->text, h->out_cls);
        /* pos0 continues at n_upper, so accept_kr sees positions counted over the whole plate and
           not per line. */
        iv_platerec_recognize_bb_list(h, h->grey, t.lower, t.n_lower, t.n_upper, layout, accept_kr, lower,
                                      h->out_cls + t.n_upper);
        seg_append(h->text, lower);
        const int n = t.n_upper + t.n_lower;
        memcpy(h->seg_box, t.upper, (size_t)t.n_upper * sizeof t.upper[0]);
        memcpy(h->seg_box + t.n_upper, t.lower, (size_t)t.n_lower * sizeof t.lower[0]);
        memcpy(h->out_box, h->seg_box, (size_t)n * sizeof h->seg_box[0]);
        h->seg_count = h->num_chars = n;
        h->plate_type = layout;
        /* Deskewing, which fills scratch1 on the other path, is skipped here, so the image that
           was read is stored there instead. */
        memcpy(h->scratch1, h->grey, (size_t)W * H);
        return 0;
    }
    /* Must come first: it uses the components already in h->ccl and fills scratch1, from which the
       next call builds new components. */
    const float a = iv_platerec_deskew_lp(h);
    iv_platerec_get_initial_bb_list(h, 15);
    /* Refining writes at most comp_count boxes, so this cap keeps it within cand_box. */
    if (h->ccl->comp_count > IV_PLATEREC_MAX_CAND)
        h->ccl->comp_count = IV_PLATEREC_MAX_CAND;
    h->num_cand = iv_platerec_refine_bb(h->ccl, W, H, h->cand_box, 3, 1);
    for (int i = 0; i < h->num_cand; i++)
        h->used[i] = 1;
    const double t = tan((double)a * 0.017453293005625408);
    /* The tilt's share of the height is taken off first. A 300 by 110 crop at 5 degrees gives 300
       / (110 - 26.2) = 3.6 and counts as one line, though its plain ratio is 2.7. */
    if ((double)W / ((double)H - (double)W * fabs(t)) > 3.2)
        one_line(h);
    else
        two_line(h);
    return 0;
}
