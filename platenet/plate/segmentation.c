/* Segmentation steps of the plate engine: character boxes from the
 * components of a straightened, thresholded crop, corrected by their
 * neighbours, split into lines, and classified one by one. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "platenet/cfg.h"
#include "platenet/image.h"
#include "platenet/plate_image.h"
#include "platenet/platerec.h"

/* Turns a plate crop into ordered, classified character boxes, with the handle carrying the state
   between steps. Deskewing filters the components it is given and writes the straightened image to
   scratch1; thresholding that image fills scratch2 and a new component list, which refining turns
   into even boxes. The row and column counts behind the line boundaries come from scratch2, so
   they need the threshold step first. Splitting and merging sort the boxes into an upper and a
   lower line, and the recognition functions run the network on one box at a time. */
static int compare_int_asc(const void *a, const void *b)
{
    const int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
    return (x > y) - (x < y);
}

static int compare_box_width(const void *a, const void *b)
{
    const int32_t *p = a, *q = b;
    const int32_t x = p[2] - p[0], y = q[2] - q[0];
    return (x > y) - (x < y);
}

static int compare_box_height(const void *a, const void *b)
{
    const int32_t *p = a, *q = b;
    const int32_t x = p[3] - p[1], y = q[3] - q[1];
    return (x > y) - (x < y);
}

/* Classifies the box with a margin of 2 pixels, cut off at the crop edge, and returns the label of
   the best class. Without a network or with an empty box it returns an empty label and leaves ids
   and scores untouched. */
const char *iv_platerec_recognize_bb(iv_platerec_t *h, const int32_t *b, const uint8_t *img, int32_t *ids,
                                     float *scores, int k)
{
    const int x0 = b[0] - 2 > 0 ? b[0] - 2 : 0, y0 = b[1] - 2 > 0 ? b[1] - 2 : 0;
    const int x1 = b[2] + 2 < h->roi_w - 1 ? b[2] + 2 : h->roi_w - 1;
    const int y1 = b[3] + 2 < h->roi_h - 1 ? b[3] + 2 : h->roi_h - 1;
    const int w = x1 - x0 + 1, hh = y1 - y0 + 1;
    network *net = h->ocr_net;
    if (!net || w <= 0 || hh <= 0)
        return "";
    image im = make_image(w, hh, net->c);
    for (int y = 0; y < hh; y++)
        for (int x = 0; x < w; x++) {
            /* Scales 0 to 255 down to 0 to 1. A three-channel network gets the same grey value in
               each plane. */
            const float v = img[(y0 + y) * h->roi_w + x0 + x] * 0.0039215684f;
            const int planes = net->c == 3 ? 3 : 1;
            for (int c = 0; c < planes; c++)
                im.data[(size_t)c * w * hh + (size_t)y * w + x] = v;
        }
    image sized = resize_image(im, net->w, net->h);
    const float *out = network_predict(net, sized.data);
    /* Keeps the count between 1, as best[0] is read below, and the size of best. */
    int kk = k < h->classes ? k : h->classes;
    if (kk < 1)
        kk = 1;
    int best[IV_PLATEREC_TOP_CLASSES * 4];
    if (kk > (int)(sizeof best / sizeof best[0]))
        kk = (int)(sizeof best / sizeof best[0]);
    top_k(out, net->outputs, kk, best);
    for (int i = 0; i < kk; i++) {
        if (ids)
            ids[i] = best[i];
        if (scores)
            scores[i] = best[i] >= 0 ? out[best[i]] : 0.0f;
    }
    free_image(sized);
    free_image(im);
    return iv_platerec_cid2string(h, best[0]);
}

/* Takes the first of the ranked classes that accept allows at this position. With n = 8 ranks 0 to
   6 are tested; if none passes, rank 7 is returned untested, so the result need not be an accepted
   class. */
const char *iv_platerec_get_valid_bb_text(iv_platerec_t *h, int layout, int position, const int32_t *ids, int n,
                                          int32_t *id_out, int32_t *rank_out, iv_platerec_accept_fn accept)
{
    const int m = n < h->classes ? n : h->classes;
    int rank = 0;
    if (m >= 2) {
        rank = m - 1;
        for (int i = 0; i < m - 1; i++)
            if (accept(layout, position, ids[i])) {
                rank = i;
                break;
            }
    }
    if (rank_out)
        *rank_out = rank;
    if (id_out)
        *id_out = ids[rank];
    return iv_platerec_cid2string(h, ids[rank]);
}

/* Sorts the caller's boxes in place, so text_out and ids_out run from left to right and match the
   boxes afterwards. Results go to cand_cls from index 0 on each call, so a second line overwrites
   those of the first. */
int iv_platerec_recognize_bb_list(iv_platerec_t *h, const uint8_t *img, iv_box_t *boxes, int n, int pos0,
                                  int layout, iv_platerec_accept_fn accept, char *text_out, int32_t *ids_out)
{
    if (!text_out)
        return -1;
    text_out[0] = '\0';
    if (n <= 0)
        return 0;
    if (n > IV_PLATEREC_MAX_CAND)
        n = IV_PLATEREC_MAX_CAND;
    /* The comparison looks only at the first integer of a box, its left edge. */
    qsort(boxes, (size_t)n, sizeof boxes[0], compare_int_asc);
    float product = 1.0f;
    size_t used = 0;
    for (int i = 0; i < n; i++) {
        iv_platerec_recognize_bb(h, boxes[i], img, h->cand_cls[i], h->cand_score[i], IV_PLATEREC_TOP_CLASSES);
        int32_t id = h->cand_cls[i][0], rank = 0;
        const char *label = iv_platerec_cid2string(h, id);
        if (accept)
            label = iv_platerec_get_valid_bb_text(h, layout, pos0 + i, h->cand_cls[i], IV_PLATEREC_TOP_CLASSES,
                                                  &id, &rank, accept);
        /* Uses the score of the class actually chosen, which accept may have taken from a lower
           rank. */
        product *= h->cand_score[i][rank];
        const size_t len = strlen(label);
        /* A label that does not fit is left out whole, but its class is still stored in ids_out. */
        if (used + len < IV_PLATEREC_TEXT_SIZE) {
            memcpy(text_out + used, label, len + 1);
            used += len;
        }
        if (ids_out)
            ids_out[i] = id;
    }
    /* Eight characters at 0.5 each give 0.004 and return -1, seven at 0.6 give 0.028 and return 0.
       Text and ids are filled either way. */
    return product < 0.01f ? -1 : 0;
}

/* Keeps the components of ccl that look like characters; returns their count. */
static int filter_components(iv_ccl_t *ccl, int w, int h, int min_bottom, float min_frac, float max_frac)
{
    const float aspect = (float)w / (float)h;
    const float r = aspect <= 3 ? 0.03f : 0.02f;
    /* Components touching the outer margin are dropped as border: a 300 by 80 crop has a ratio of
       3.75, so r is 0.02 and the margins are 6 columns and 2 rows. */
    const int mx = (int)(r * w + 0.5f), my = (int)(r * h + 0.5f);
    if (min_frac < 0)
        min_frac = 0.01f;
    if (max_frac < 0)
        max_frac = 0.3f;
    const int min_height = (int)(0.24 * h);
    const float inv_area = 1.0f / (float)(w * h);
    int kept = 0, total = 0;
    for (int i = 0; i < ccl->comp_count; i++) {
        const int32_t *b = ccl->comp_box[i];
        const int bw = b[2] - b[0] + 1, bh = b[3] - b[1] + 1, p = ccl->comp_pixels[i];
        const float frac = (float)p * inv_area;
        /* The minimum height applies only to crops wider than 3 to 1; in the others two lines may
           share the height. A component must also be less than twice as wide as high and less than
           six times as high as wide. */
        const int ok = b[0] >= mx && b[2] < w - mx && b[1] >= my && b[3] < h - my && frac >= min_frac &&
                       frac <= max_frac && (float)bw / (float)bh < 2 && (aspect <= 3 || bh >= min_height) &&
                       (float)bh / (float)bw < 6 && b[3] >= min_bottom;
        if (!ok)
            continue;
        /* Survivors move forward in the same arrays; kept never passes i, so no unread entry is
           lost. comp_head moves along because deskewing walks the runs from it. */
        ccl->comp_pixels[kept] = p;
        memcpy(ccl->comp_box[kept], b, sizeof ccl->comp_box[0]);
        ccl->comp_head[kept] = ccl->comp_head[i];
        total += p;
        kept++;
    }
    ccl->comp_count = kept;
    ccl->pixel_total = total;
    return kept;
}

/* Rotates the crop by the angle of the smallest rectangle around the character pixels and returns
   that angle in degrees. scratch1 is filled on each path, with a plain copy of grey when nothing
   is rotated, so later steps can rely on it. The component list is reduced to the filtered ones. */
float iv_platerec_deskew_lp(iv_platerec_t *h)
{
    const int w = h->roi_w, hh = h->roi_h;
    iv_ccl_t *ccl = h->ccl;
    /* In less wide crops only components reaching below 0.55 of the height count, so the lower
       part of the plate sets the angle. */
    if ((float)w / (float)hh > 3)
        filter_components(ccl, w, hh, 0, 0.001f, -1);
    else
        filter_components(ccl, w, hh, (int)(0.55 * hh), 0.008f, 0.3f);
    /* Under 4.5 percent character pixels are too few for a reliable rectangle. */
    if ((float)ccl->pixel_total / (float)(w * hh) < 0.045f) {
        memcpy(h->scratch1, h->grey, (size_t)w * hh);
        return 0.0f;
    }
    /* Two integers per pixel; pixel_total was recounted by the filter, so it covers just the
       components walked below. */
    int32_t *pts = malloc((size_t)ccl->pixel_total * 2 * sizeof *pts);
    if (!pts) {
        memcpy(h->scratch1, h->grey, (size_t)w * hh);
        return 0.0f;
    }
    int n = 0;
    for (int c = 0; c < ccl->comp_count; c++)
        for (int r = ccl->comp_head[c]; r != -1; r = ccl->run_next[r])
            for (int p = ccl->run_start[r]; p <= ccl->run_end[r]; p++) {
                /* Runs hold linear pixel positions: in a crop 100 wide, 1234 is column 34, row 12. */
                pts[2 * n] = p % w;
                pts[2 * n + 1] = p / w;
                n++;
            }
    iv_rotated_rect_t rect = iv_min_area_rect(pts, n);
    free(pts);
    float a = rect.angle;
    /* A steep angle belongs to the rectangle's other side: -80 becomes 10, so an upright plate is
       not turned on its side. */
    if (a < -45)
        a += 90;
    const float c = cosf(a * 0.017453294f);
    float m[6];
    /* The scale grows with the tilt: at 10 degrees it is 1 / 0.97 = 1.03. */
    iv_get_rot_mat_2d(m, 0.5f * w, 0.5f * hh, a, 1.0f / (c * c));
    iv_warp_affine(h->grey, w, hh, h->scratch1, w, hh, m);
    h->skew_angle = a;
    return a;
}

/* Needs scratch1 from the deskew step and replaces the components in h->ccl. The thresholded image
   stays in scratch2, where iv_platerec_compute_boundary reads it. A fraction of -1 selects the
   filter's default of 0.01; "gb" accepts components half that size. */
int iv_platerec_get_initial_bb_list(iv_platerec_t *h, int block)
{
    if (block < 0)
        block = 15;
    const int w = h->roi_w, hh = h->roi_h;
    iv_enhance_contrast(h->scratch1, NULL, w, hh);
    iv_adaptive_threshold(h->scratch1, h->scratch2, w, hh, block, 2);
    iv_ccl(h->ccl, h->scratch2, w, hh, 0, 5, w * hh, 1);
    const float min_frac = strncmp(h->country, "gb", 2) == 0 ? 0.005f : -1.0f;
    return filter_components(h->ccl, w, hh, 0, min_frac, -1);
}

static int contains_row(const int32_t *b, float y)
{
    return (float)b[1] <= y && y <= (float)b[3];
}

static int overlap_pixels(int a0, int a1, int b0, int b1)
{
    const int lo = a0 > b0 ? a0 : b0, hi = a1 < b1 ? a1 : b1;
    return hi >= lo ? hi - lo + 1 : 0;
}

/* Evens out box heights, then widths, using the neighbours' medians, drops boxes that are too wide
   and unites overlapping ones. out needs room for comp_count boxes and is not ordered from left to
   right. Empty input or a failed allocation returns 0. */
int iv_platerec_refine_bb(iv_ccl_t *ccl, int w, int h, iv_box_t *out, int min_neighbours, int fit_width)
{
    const int n = ccl->comp_count;
    if (n <= 0)
        return 0;
    const int wide = (float)w / (float)h > 3;
    iv_box_t *B = malloc((size_t)n * sizeof *B), *P = malloc((size_t)n * sizeof *P);
    float *v = malloc((size_t)n * sizeof *v), *cs = malloc((size_t)n * sizeof *cs);
    int *absorbed = calloc((size_t)n, sizeof *absorbed);
    int result = 0;
    if (!B || !P || !v || !cs || !absorbed)
        goto done;
    memcpy(B, ccl->comp_box, (size_t)n * sizeof *B);
    /* Boxes are corrected in place, from low to high, so later ones are compared with neighbours
       already adjusted. */
    qsort(B, (size_t)n, sizeof *B, compare_box_height);
    for (int k = 0; k < n; k++) {
        const float centre = (B[k][1] + B[k][3]) * 0.5f;
        int m = 0;
        for (int j = 0; j < n; j++) {
            /* In a wide crop all boxes are neighbours; otherwise only those crossing this box's
               centre row, which keeps the other line's heights out. */
            if (j == k || (!wide && !contains_row(B[j], centre)))
                continue;
            v[m] = (float)(B[j][3] - B[j][1] + 1);
            cs[m] = (B[j][1] + B[j][3]) * 0.5f;
            m++;
        }
        if (m == 0)
            continue;
        const float Mh = iv_medianf(v, m), Mc = iv_medianf(cs, m);
        const int t = B[k][3] - B[k][1] + 1;
        /* Heights within 10 percent of the median stay. With median height 40 and centre 60 the
           target is rows 41 to 80; a wide crop takes it outright, while in others rows 50 to 79
           move halfway, to 45 and 79. */
        if (t <= 0.9 * Mh || t >= 1.1 * Mh) {
            const int na = (int)(Mc + 0.5f * Mh), nb = (int)(Mc + 1 - 0.5f * Mh);
            if (wide) {
                B[k][1] = nb;
                B[k][3] = na;
            } else {
                B[k][1] = (nb + B[k][1]) / 2;
                B[k][3] = (na + B[k][3]) / 2;
            }
        }
    }
    qsort(B, (size_t)n, sizeof *B, compare_box_width);
    /* P keeps the columns as found, before widths are changed; the merge below needs them. */
    memcpy(P, B, (size_t)n * sizeof *P);
    for (int k = 0; k < n; k++) {
        const float centre = (B[k][1] + B[k][3]) * 0.5f;
        int m = 0;
        for (int j = 0; j < n; j++)
            if (j != k && contains_row(B[j], centre))
                v[m++] = (float)(B[j][2] - B[j][0] + 1);
        if (m < min_neighbours || m == 0)
            continue;
        const float Mw = iv_medianf(v, m);
        const int t = B[k][2] - B[k][0] + 1;
        /* For a median of 40, widths of 30 or 50 are adjusted, 38 is close enough, and 70 is left,
           as it may be several characters in one. */
        if (t <= 0.9 * Mw || (1.1 * Mw <= t && t <= 1.5 * Mw)) {
            const float cx = (B[k][0] + B[k][2]) * 0.5f;
            if (fit_width) {
                /* Resizes to the median about the same centre: centre 100 and median 40 give
                   columns 81 to 120. */
                B[k][2] = (int)(cx + 0.5f * Mw);
                B[k][0] = (int)(cx + 1 - 0.5f * Mw);
            } else {
                B[k][2] = (int)(cx + 0.5f * t + 2.5f);
                B[k][0] = (int)(cx - 0.5f * t - 1.5f);
            }
        }
    }
    int count = n;
    if (fit_width) {
        for (int k = 0; k < n; k++)
            v[k] = (float)(B[k][2] - B[k][0] + 1);
        const float W = iv_medianf(v, n);
        count = 0;
        for (int k = 0; k < n; k++)
            if (!((float)(B[k][2] - B[k][0] + 1) > 1.8f * W)) {
                memcpy(B[count], B[k], sizeof B[0]);
                memcpy(P[count], P[k], sizeof P[0]);
                count++;
            }
        if (count == 0)
            goto done;
    }
    for (int l = 0; l < count; l++) {
        if (absorbed[l])
            continue;
        int cx0 = P[l][0], cx1 = P[l][2];
        for (int m = 0; m < count; m++) {
            if (m == l || absorbed[m])
                continue;
            const int inter = overlap_pixels(B[l][0], B[l][2], B[m][0], B[m][2]) *
                              overlap_pixels(B[l][1], B[l][3], B[m][1], B[m][3]);
            const int al = (B[l][2] - B[l][0] + 1) * (B[l][3] - B[l][1] + 1);
            const int am = (B[m][2] - B[m][0] + 1) * (B[m][3] - B[m][1] + 1);
            const float iou = (float)inter / (float)(al + am - inter);
            /* Two boxes of 400 pixels sharing 80 give 80 / 720 = 0.11 and are united. Box l grows
               at once, so the boxes after it are tested against the larger one. */
            if (iou >= 0.1) {
                absorbed[m] = 1;
                if (B[m][1] < B[l][1])
                    B[l][1] = B[m][1];
                if (B[m][3] > B[l][3])
                    B[l][3] = B[m][3];
                if (P[m][0] < cx0)
                    cx0 = P[m][0];
                if (P[m][2] > cx1)
                    cx1 = P[m][2];
                /* The union takes the original columns. Halves at 50 to 64 and 70 to 84, each
                   widened to 40, overlap and merge, yet the result spans the true 50 to 84. */
                B[l][0] = cx0;
                B[l][2] = cx1;
            }
        }
    }
    for (int k = 0; k < count; k++)
        if (!absorbed[k])
            memcpy(out[result++], B[k], sizeof B[0]);
/* Reached on failure as well; pointers that were not allocated are null, which free accepts. */
done:
    free(B);
    free(P);
    free(v);
    free(cs);
    free(absorbed);
    return result;
}

/* Splits at the top edge of the box that reaches lowest. A box belongs to the lower line when its
   centre lies below that row: with a split at 60, rows 10 to 50 are upper and 60 to 110 lower.
   Boxes beyond IV_PLATEREC_LINE_BOXES per line are left out. */
int iv_platerec_split_bb_list(iv_platerec_t *h, iv_platerec_lines_t *lines)
{
    memset(lines, 0, sizeof *lines);
    const int n = h->num_cand;
    if (n <= 0)
        return 0;
    int deepest = 0;
    for (int i = 1; i < n; i++)
        if (h->cand_box[i][3] > h->cand_box[deepest][3])
            deepest = i;
    const int a = h->cand_box[deepest][1];
    const int c = n <= 2 ? 1 : n / 3;
    int below = 0;
    for (int i = 0; i < n; i++)
        below += a - h->cand_box[i][1] < h->cand_box[i][3] - a;
    /* If fewer than a third of the boxes lie below, the deepest one is an outlier and the row
       falls back to 0, which puts the boxes on the lower line. */
    const int s = below >= c ? a : 0;
    for (int i = 0; i < n; i++) {
        const int lower = s - h->cand_box[i][1] < h->cand_box[i][3] - s;
        if (lower && lines->n_lower < IV_PLATEREC_LINE_BOXES)
            memcpy(lines->lower[lines->n_lower++], h->cand_box[i], sizeof lines->lower[0]);
        else if (!lower && lines->n_upper < IV_PLATEREC_LINE_BOXES)
            memcpy(lines->upper[lines->n_upper++], h->cand_box[i], sizeof lines->upper[0]);
    }
    /* One line when nothing lies above the split row. */
    return lines->n_upper == 0 ? 0 : s;
}

/* Joins the pieces in the left half of the upper line into its first box and returns how many were
   absorbed. Stretching the box to the middle is not counted. */
int iv_platerec_merge_bb_u(iv_platerec_t *h, iv_platerec_lines_t *lines)
{
    if (lines->n_upper <= 0)
        return 0;
    qsort(lines->upper, (size_t)lines->n_upper, sizeof lines->upper[0], compare_int_asc);
    const int half = h->roi_w / 2;
    int32_t *first = lines->upper[0];
    if (first[2] > half)
        return 0;
    /* A lone first box, or one followed by a gap wider than itself, has no piece to join and is
       stretched to the middle. For columns 100 to 150, a next box at 180 is joined, one at 210 is
       not. */
    if (lines->n_upper == 1 || lines->upper[1][0] - first[2] > first[2] - first[0]) {
        first[2] = half - 1;
        return 0;
    }
    int merges = 0;
    /* At least two boxes remain at the top of each round, since the case of one returns below;
       upper[1] and the memmove count rely on that. */
    for (;;) {
        int32_t *next = lines->upper[1];
        /* A box starting within 5 percent of the middle, or past it, belongs to the right half: in
           a crop 440 wide that is beyond column 198. */
        if ((float)next[0] > (float)half - 0.05f * (float)h->roi_w)
            return merges;
        if (next[1] < first[1])
            first[1] = next[1];
        if (next[3] > first[3])
            first[3] = next[3];
        first[2] = next[2] + 1;
        memmove(lines->upper[1], lines->upper[2], (size_t)(lines->n_upper - 2) * sizeof lines->upper[0]);
        lines->n_upper--;
        merges++;
        if (first[2] > half)
            return merges;
        if (lines->n_upper == 1 || lines->upper[1][0] - first[2] > first[2] - first[0]) {
            first[2] = half - 1;
            return merges;
        }
    }
}

/* Largest y in [from, to) with proj[y] < limit, else fallback. */
static int last_below(const int32_t *proj, int from, int to, int limit, int fallback)
{
    int found = fallback;
    for (int y = from; y < to; y++)
        if (proj[y] < limit)
            found = y;
    return found;
}

/* Smallest y in (from, to] with proj[y] < limit, else fallback. */
static int first_below(const int32_t *proj, int from, int to, int limit, int fallback)
{
    for (int y = from + 1; y <= to; y++)
        if (proj[y] < limit)
            return y;
    return fallback;
}

/* iv_mini reports a position relative to its start, so from is added back. An empty range returns
   from itself. */
static int argmin(const int32_t *proj, int from, int count)
{
    if (count <= 0)
        return from;
    int32_t at = 0;
    iv_mini(proj + from, count, &at);
    return from + at;
}

/* Counts the set pixels of scratch2 per row and column, trims border lines, and finds the row
   range of each text line at rows with few pixels. Counts are limited to IV_PLATEREC_MAX_PROJ, but
   rows are still addressed with roi_w, the real stride. Each call overwrites the ranges of the one
   before. */
int iv_platerec_compute_boundary(iv_platerec_t *h, int num_lines)
{
    const int W = h->roi_w < IV_PLATEREC_MAX_PROJ ? h->roi_w : IV_PLATEREC_MAX_PROJ;
    const int H = h->roi_h < IV_PLATEREC_MAX_PROJ ? h->roi_h : IV_PLATEREC_MAX_PROJ;
    const uint8_t *img = h->scratch2;
    int32_t *row = h->row_proj, *col = h->col_proj;
    memset(row, 0, sizeof h->row_proj);
    memset(col, 0, sizeof h->col_proj);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            if (img[y * h->roi_w + x]) {
                row[y]++;
                col[x]++;
            }
    const int two = num_lines == 2;
    int b = two ? W / 5 : W / 10, t = two ? 2 * H / 3 : 7 * H / 8;
    h->char_left = 0;
    /* A column this full near the edge is border. The last one on the left and the first one on
       the right are used, so the limits lie inside the innermost border. With one line and H 80
       the threshold is 70 pixels. */
    for (int x = 0; x < b; x++)
        if (col[x] > t)
            h->char_left = x + 1;
    h->char_right = W - 1;
    for (int x = W - b + 1; x < W; x++)
        if (col[x] > t) {
            h->char_right = x - 1;
            break;
        }
    t = 2 * W / 3;
    h->char_top = 0;
    for (int y = 0; y < H / 5; y++)
        if (row[y] > t)
            h->char_top = y + 1;
    h->char_bottom = H - 1;
    for (int y = 8 * H / 10 + 1; y < H; y++)
        if (row[y] > t) {
            h->char_bottom = y - 1;
            break;
        }
    h->num_lines = num_lines;
    const int T = h->char_top, G = h->char_bottom - h->char_top;
    if (!two) {
        /* The cuts are the emptiest rows in the top and bottom quarters between the borders. */
        int o0 = argmin(row, T, G / 4), o1 = argmin(row, T + 3 * G / 4, G / 4);
        const int m1 = G / 2 > 0 ? iv_meani(row + T, G / 2) : 0;
        const int m2 = G / 2 > 0 ? iv_meani(row + T + G / 2, G / 2) : 0;
        /* A cut that is hardly emptier than its half of the plate is no gap: with a mean of 60 it
           may hold at most 40 pixels. Cuts closer than H / 10 are refused too, and the border
           limit is used. */
        if (row[o0] > 2 * m1 / 3 || o1 - o0 < H / 10)
            o0 = T;
        if (row[o1] > m2 / 2)
            o1 = h->char_bottom;
        h->line_cut[0] = o0;
        h->line_cut[1] = o1;
        /* Moves the edges inward from the cuts to the sparse rows nearest the text. If the band
           becomes thinner than H / 10, the top returns to its cut. */
        int top = last_below(row, o0, T + G / 3, m1 / 2, o0);
        const int bottom = first_below(row, T + 2 * G / 3, o1, m2 / 2, o1);
        if (abs(bottom - top) < H / 10)
            top = o0;
        h->line_range[0][0] = top;
        h->line_range[0][1] = bottom;
    } else {
        /* The gap between the lines is looked for in the middle third only. */
        int o0 = argmin(row, T, G / 4), o1 = argmin(row, T + G / 3, 2 * (G / 3) - G / 3);
        int o2 = argmin(row, T + 3 * G / 4, G / 4);
        const int m1 = o1 - T + 1 > 0 ? iv_meani(row + T, o1 - T + 1) : 0;
        const int m2 = h->char_bottom - o1 + 1 > 0 ? iv_meani(row + o1, h->char_bottom - o1 + 1) : 0;
        if (row[o0] > 2 * m1 / 3 || o1 - o0 < H / 10) {
            o0 = T;
        } else if (o0 - T > H / 10 && row[o1] > 2 * m2 / 3) {
            o1 = o0;
            o0 = T;
        }
        if (row[o2] > m2 / 2)
            o2 = h->char_bottom;
        h->line_cut[0] = o0;
        h->line_cut[1] = o1;
        h->line_cut[2] = o2;
        int top = last_below(row, o0, T + G / 4, m1 / 2, o0);
        int bottom = first_below(row, T + G / 4, o1, m1 / 2, o1);
        if (abs(bottom - top) < H / 10)
            top = o0;
        h->line_range[0][0] = top;
        h->line_range[0][1] = bottom;
        /* The lower line starts its search at the gap o1 and uses its own mean, so a denser or
           thinner upper line does not shift its edges. */
        top = last_below(row, o1, T + G / 2, m2 / 2, o1);
        bottom = first_below(row, T + 3 * G / 4, o2, m2 / 2, o2);
        if (abs(bottom - top) < H / 10)
            top = o1;
        h->line_range[1][0] = top;
        h->line_range[1][1] = bottom;
    }
    for (int i = 0; i < num_lines && i < 2; i++) {
        memset(h->line_col_proj[i], 0, sizeof h->line_col_proj[i]);
        /* The end row is exclusive here, so the sparse row found as the lower limit is not
           counted. */
        for (int y = h->line_range[i][0]; y < h->line_range[i][1] && y < H; y++)
            for (int x = 0; x < W; x++)
                if (img[y * h->roi_w + x])
                    h->line_col_proj[i][x]++;
    }
    return num_lines;
}
