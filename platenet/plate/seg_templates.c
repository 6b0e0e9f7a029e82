/* Plate templates of the kr and jp segmentation readers: scaling, fitting
 * to the found lines, matching to candidate boxes and the row and column
 * estimates taken from the matches. */
#include <stdlib.h>
#include <string.h>

#include "platenet/plate_image.h"
#include "plate/seg_templates.h"

/* Turns fixed plate layouts into boxes for a given crop and relates them to the character
   candidates found there. A template is first scaled to the crop, then shrunk and moved to the
   measured text line, then matched by overlap; the matches yield a common height, centre, width
   and offset for positions that have no candidate. Fitting reads line_range and char_left, so the
   boundaries must have been computed before it. The reading helpers at the end classify boxes and
   store classes, text and boxes in the shared handle in the same order. */
const iv_platerec_template_t kr_templates[6] = {
    {520, 110, 0, 7, {{0}},
     {{44, 13.5f, 100, 96.5f}, {100, 13.5f, 156, 96.5f}, {156, 13.5f, 212, 96.5f}, {252, 13.5f, 308, 96.5f},
      {308, 13.5f, 364, 96.5f}, {364, 13.5f, 420, 96.5f}, {420, 13.5f, 476, 96.5f}}},
    {520, 110, 0, 8, {{0}},
     {{32, 13.5f, 87, 96.5f}, {87, 13.5f, 142, 96.5f}, {142, 13.5f, 197, 96.5f}, {197, 13.5f, 252, 96.5f},
      {268, 13.5f, 323, 96.5f}, {323, 13.5f, 378, 96.5f}, {378, 13.5f, 433, 96.5f}, {433, 13.5f, 488, 96.5f}}},
    {335, 170, 3, 4, {{85, 6, 140, 57}, {140, 6, 195, 57}, {195, 6, 250, 57}},
     {{8, 57, 87, 163}, {88, 57, 167, 163}, {168, 57, 247, 163}, {248, 57, 327, 163}}},
    {335, 170, 3, 5, {{85.5f, 7, 173.5f, 60}, {174.5f, 7, 211.5f, 60}, {211.5f, 7, 248.5f, 60}},
     {{16, 66, 85, 156}, {95, 66, 151, 156}, {151, 66, 207, 156}, {207, 66, 263, 156}, {263, 66, 319, 156}}},
    {335, 155, 0, 7, {{0}},
     {{8, 46.2f, 53, 129.2f}, {53, 46.2f, 98, 129.2f}, {98, 46.2f, 143, 129.2f}, {147, 46.2f, 192, 129.2f},
      {192, 46.2f, 237, 129.2f}, {237, 46.2f, 282, 129.2f}, {282, 46.2f, 327, 129.2f}}},
    {440, 220, 3, 5, {{107, 11, 207, 77}, {233, 11, 283, 77}, {283, 11, 333, 77}},
     {{19.5f, 84, 97.5f, 200}, {108.5f, 84, 186.5f, 200}, {186.5f, 84, 264.5f, 200}, {264.5f, 84, 342.5f, 200},
      {342.5f, 84, 420.5f, 200}}},
};

/* Boxes are left, top, right, bottom in units of the template's own width and height. In both
   tables only the first n_upper and n_lower rows count; the kr table is indexed by layout number. */
const iv_platerec_template_t jp_template = {
    330, 165, 4, 5, {{70, 12, 176, 60}, {177, 12, 204, 60}, {205, 12, 232, 60}, {233, 12, 260, 60}},
    {{16, 82, 60, 140}, {70, 68, 120, 152}, {126, 68, 176, 152}, {206, 68, 256, 152}, {262, 68, 312, 152}}};

/* Width and height scale separately, so a crop of other proportions stretches the template.
   Clearing out first leaves the slots beyond the two counts at zero. */
void seg_scale_template(const iv_platerec_t *h, const iv_platerec_template_t *t, iv_platerec_lines_t *out)
{
    memset(out, 0, sizeof *out);
    const float fx = (float)h->roi_w / t->tw, fy = (float)h->roi_h / t->th;
    out->n_upper = t->n_upper;
    out->n_lower = t->n_lower;
    for (int i = 0; i < t->n_upper; i++)
        iv_platerec_denorm_bb_to_int(out->upper[i], t->upper[i], fx, fy);
    for (int i = 0; i < t->n_lower; i++)
        iv_platerec_denorm_bb_to_int(out->lower[i], t->lower[i], fx, fy);
}

/* For a 200 by 80 crop and f 0.25 the window is 100 by 40, and a component of 920 pixels or more,
   0.23 of 4000, makes the result 1. */
int seg_inverted(const iv_platerec_t *h, float f)
{
    const int W = h->roi_w, H = h->roi_h;
    const int x0 = (int)(f * W + 0.5f), x1 = (int)((1 - f) * W + 0.5f);
    const int y0 = (int)(f * H + 0.5f), y1 = (int)((1 - f) * H + 0.5f);
    const int ww = x1 - x0, wh = y1 - y0;
    /* A window this small says nothing about the plate, so it counts as not inverted, as does a
       failed allocation below. */
    if (ww < 3 || wh < 3)
        return 0;
    uint8_t *win = malloc((size_t)ww * wh);
    iv_ccl_t *ccl = iv_ccl_create(32);
    int inverted = 0;
    if (win && ccl) {
        /* The window is copied row by row into a packed buffer because iv_ccl is given a width and
           height but no row stride. */
        for (int y = 0; y < wh; y++)
            memcpy(win + (size_t)y * ww, h->binary + (size_t)(y0 + y) * W + x0, (size_t)ww);
        iv_ccl(ccl, win, ww, wh, 0, 2, ww * wh, 0);
        int largest = 0;
        for (int i = 0; i < ccl->comp_count; i++)
            if (ccl->comp_pixels[i] > largest)
                largest = ccl->comp_pixels[i];
        inverted = (float)largest >= 0.23f * (float)(ww * wh);
    }
    iv_ccl_release(ccl);
    free(win);
    return inverted;
}

/* Edges are inclusive, so columns 10 to 19 are 10 wide. */
static int width_of(const int32_t *b) { return b[2] - b[0] + 1; }
static int height_of(const int32_t *b) { return b[3] - b[1] + 1; }
static int area_of(const int32_t *b) { return width_of(b) * height_of(b); }

/* Shared pixels of two inclusive ranges: 10 to 19 and 15 to 30 share 5. Disjoint ranges give 0, so
   the product of two overlaps cannot become positive from two negatives. */
static int overlap(int a0, int a1, int b0, int b1)
{
    const int v = (a1 < b1 ? a1 : b1) - (a0 > b0 ? a0 : b0) + 1;
    return v >= 0 ? v : 0;
}

/* The score is the share of the candidate, not of the template box, that lies inside. A speck
   inside the box would thus score 1, which is why candidates under 0.3 of its area are skipped,
   along with those over 1.5 times its width. Equal scores keep the earlier candidate; with none
   left the index is -1 and the score 0. */
void best_overlap_box(const int32_t *t, iv_box_t *c, int n, float *score, int *index)
{
    float best = 0;
    int k = -1;
    for (int i = 0; i < n; i++) {
        if ((float)area_of(c[i]) < 0.3f * (float)area_of(t) || (float)width_of(c[i]) > 1.5f * (float)width_of(t))
            continue;
        const float ov = (float)(overlap(t[1], t[3], c[i][1], c[i][3]) * overlap(t[0], t[2], c[i][0], c[i][2])) /
                         (float)area_of(c[i]);
        if (ov > best) {
            best = ov;
            k = i;
        }
    }
    *score = best;
    *index = k;
}

/* owner is the inverse of m, from candidate to template box, and the two must change together. A
   score is added before conflicts are settled, so a box that loses its candidate still counts in
   the sum. n may not exceed IV_PLATEREC_MAX_CAND, the size of owner. */
float seg_match_list(iv_box_t *c, int n, iv_box_t *t, int nt, int *m)
{
    int owner[IV_PLATEREC_MAX_CAND];
    for (int i = 0; i < IV_PLATEREC_MAX_CAND; i++)
        owner[i] = -1;
    for (int i = 0; i < nt; i++)
        m[i] = -1;
    float sum = 0;
    for (int i = 0; i < nt; i++) {
        float s;
        int k;
        best_overlap_box(t[i], c, n, &s, &k);
        if (!(s > 0.3f) || k < 0)
            continue;
        sum += s;
        if (owner[k] < 0) {
            owner[k] = i;
            m[i] = k;
            continue;
        }
        const int j = owner[k];
        /* The candidate already belongs to box j but also covers most of box i, so it spans two
           characters and neither keeps it. Candidate columns 40 to 95 share 36 with a box at 60 to
           99, more than 0.6 * 40 = 24. Otherwise box i takes it over if it holds more than half of
           it. */
        if ((float)overlap(t[i][0], t[i][2], c[k][0], c[k][2]) > 0.6f * (float)width_of(t[i])) {
            m[j] = -1;
            owner[k] = -1;
        } else if (s > 0.5f) {
            m[j] = -1;
            m[i] = k;
            owner[k] = i;
        }
    }
    return sum;
}

/* Matches both layouts against the same candidates, independently of each other. Dividing by the
   number of candidates lets those outside the template lower the score: a sum of 6.4 over 8 gives
   0.8. */
void kr_match_template(iv_box_t *c, int n, iv_box_t *a, int na, iv_box_t *b, int nb, float scores[2], int *ma,
                       int *mb)
{
    const float sa = seg_match_list(c, n, a, na, ma), sb = seg_match_list(c, n, b, nb, mb);
    scores[0] = n > 0 ? sa / (float)n : 0;
    scores[1] = n > 0 ? sb / (float)n : 0;
}

/* Comparing instead of subtracting keeps differences below 1 from being cut to 0 in the int
   result. */
static int compare_float_asc(const void *a, const void *b)
{
    const float x = *(const float *)a, y = *(const float *)b;
    return (x > y) - (x < y);
}

/* Sorts v in place, so the caller's values lose their link to the positions they came from. */
static float median_of(float *v, int n)
{
    qsort(v, (size_t)n, sizeof v[0], compare_float_asc);
    return iv_medianf(v, n);
}

/* Unmatched positions vote with the height of t[0]: five matches of median 70 among seven boxes of
   80 give (350 + 160) / 7, rounded to 73. The centre comes from the matches alone. A single match
   is averaged with the template if at least half as high; otherwise the template stands. */
void estimate_char_rows(iv_box_t *c, const int *m, int n, iv_box_t *t, int total, int *height, int *centre)
{
    float hs[IV_PLATEREC_MAX_CAND], cs[IV_PLATEREC_MAX_CAND];
    int k = 0;
    for (int j = 0; j < n && k < IV_PLATEREC_MAX_CAND; j++)
        if (m[j] >= 0) {
            hs[k] = (float)height_of(c[m[j]]);
            cs[k] = (c[m[j]][1] + c[m[j]][3]) * 0.5f;
            k++;
        }
    const float th = (float)(t[0][3] - t[0][1]), tc = (t[0][1] + t[0][3]) * 0.5f;
    if (k >= 2) {
        *height = (int)((median_of(hs, k) * (float)k + (float)(total - k) * th) / (float)total + 0.5f);
        *centre = (int)(median_of(cs, k) + 0.5f);
    } else if (k == 1 && hs[0] >= 0.5f * th) {
        *height = (int)((th + 1 + hs[0]) * 0.5f);
        *centre = (int)((tc + 1 + cs[0]) * 0.5f);
    } else {
        *height = (int)th;
        *centre = (int)(tc + 0.5f);
    }
}

/* Blends widths the same way: three matches of median 52 among seven boxes of 56 give 54. The
   offset is the mean of template centre minus candidate centre, so it is positive when the
   characters lie left of the template. m and t must start at the same position. */
void estimate_char_cols(iv_box_t *c, const int *m, int n, iv_box_t *t, int total, int *width, int *offset)
{
    float ws[IV_PLATEREC_MAX_CAND];
    float sum = 0;
    int k = 0;
    for (int j = 0; j < n && k < IV_PLATEREC_MAX_CAND; j++)
        if (m[j] >= 0) {
            ws[k] = (float)width_of(c[m[j]]);
            sum += (t[j][0] + t[j][2]) * 0.5f - (c[m[j]][0] + c[m[j]][2]) * 0.5f;
            k++;
        }
    const int tw = width_of(t[0]);
    if (k > 0) {
        *width = (int)((median_of(ws, k) * (float)k + (float)((total - k) * tw)) / (float)total + 0.5f);
        *offset = (int)(sum / (float)k + 0.5f);
    } else {
        *width = tw;
        *offset = 0;
    }
}

/* Shrinks the lower line to the measured row range and never enlarges it. Columns follow more
   weakly than rows: a factor of 0.8 becomes 0.89 in mode 4 and 0.96 in the others. Half the width
   saved is added on the left, so the template stays centred. */
void kr_fit_template(const iv_platerec_t *h, iv_platerec_lines_t *lines, int mode)
{
    if (lines->n_lower <= 0)
        return;
    const int top = h->line_range[0][0], bottom = h->line_range[0][1];
    const int first_h = lines->lower[0][3] - lines->lower[0][1];
    float f = first_h > 0 ? (float)(bottom - top) / (float)first_h : 1;
    if (f > 1)
        f = 1;
    const float s = mode == 4 ? f * 0.55f + 0.45f : f * 0.19999999f + 0.8f;
    const int off = (int)(0.5f * (float)h->roi_w * (1 - s));
    /* Brings the top of the first box to about one pixel above the measured line. */
    const int dy = top - (int)(f * (float)lines->lower[0][1] + 0.5f) - 1;
    for (int i = 0; i < lines->n_lower; i++) {
        int32_t *b = lines->lower[i];
        b[0] = off + (int)((float)b[0] * s);
        b[2] = off + (int)((float)b[2] * s);
        b[3] = dy + (int)((float)b[3] * f);
        const int y0 = dy + (int)((float)b[1] * f);
        b[1] = y0 < b[3] ? y0 : b[3];
    }
    int32_t *first = lines->lower[0];
    /* The first box must not cover the left border. It moves as a whole and keeps its width: 8 to
       50 becomes 12 to 54 for char_left 12. */
    if (first[0] < h->char_left) {
        first[2] += h->char_left - first[0];
        first[0] = h->char_left;
    }
}

/* Without accept the top class stands. Entry j of cand_cls and cand_score is overwritten, so a
   caller that needs earlier classes must hold a copy. */
int seg_classify(iv_platerec_t *h, const uint8_t *img, const int32_t *b, int j, int layout,
                 iv_platerec_accept_fn accept, const char **label)
{
    iv_platerec_recognize_bb(h, b, img, h->cand_cls[j], h->cand_score[j], IV_PLATEREC_TOP_CLASSES);
    int32_t id = h->cand_cls[j][0];
    *label = iv_platerec_cid2string(h, id);
    if (accept)
        *label = iv_platerec_get_valid_bb_text(h, layout, j, h->cand_cls[j], IV_PLATEREC_TOP_CLASSES, &id, NULL,
                                               accept);
    return id;
}

/* Appends a label whole or not at all, so a label of several bytes is never cut and the text stays
   terminated. */
void seg_append(char *text, const char *label)
{
    const size_t used = strlen(text), len = strlen(label);
    if (used + len < IV_PLATEREC_TEXT_SIZE)
        memcpy(text + used, label, len + 1);
}

int seg_read_lines(iv_platerec_t *h, const uint8_t *img, iv_platerec_lines_t *lines)
{
    /* The lower line needs its own buffer because each list read starts by emptying its text. */
    char lower[IV_PLATEREC_TEXT_SIZE];
    iv_platerec_recognize_bb_list(h, img, lines->upper, lines->n_upper, 0, -1, NULL, h->text, h->out_cls);
    iv_platerec_recognize_bb_list(h, img, lines->lower, lines->n_lower, 0, -1, NULL, lower,
                                  h->out_cls + lines->n_upper);
    seg_append(h->text, lower);
    const int n = lines->n_upper + lines->n_lower;
    /* Copied only after reading, since reading sorts each line by left edge; box i then belongs to
       out_cls[i]. */
    memcpy(h->cand_box, lines->upper, (size_t)lines->n_upper * sizeof lines->upper[0]);
    memcpy(h->cand_box + lines->n_upper, lines->lower, (size_t)lines->n_lower * sizeof lines->lower[0]);
    h->num_cand = h->num_chars = n;
    memcpy(h->out_box, h->cand_box, (size_t)n * sizeof h->cand_box[0]);
    return n;
}
