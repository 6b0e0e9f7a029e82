/* Multi-object tracker: greedy nearest-centre matching with an overlap test
 * and a closer-detection-steals rule, tentative tracks confirmed after
 * fcnt_stable matches, and a constant-velocity Kalman filter per confirmed
 * track over the state [x, y, x_prev, y_prev, w, h, w_prev, h_prev]. */
#include "iv_tracker.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>

#include "iv_matrix.h"
#include "iv_tracker_types.h"

#define NEAREST_LIMIT 100.0f /* squared centre distance a match stays below */
#define TENTATIVE_MAX_MISSES 5
#define TENTATIVE_RESTART_MISSES 4
#define REPORT_MAX_MISSES 3

enum { NS = 8, NM = 4 };

static float clamp01(float v) {
    return fmaxf(0.0f, fminf(1.0f, v));
}

/* Truncates a row's class toward zero; NaN and out-of-range values, which
 * have no int value, map to 0 and to the nearest int limit. */
static int class_of(float v) {
    if (isnan(v))
        return 0;
    if (v >= 2147483648.0f)
        return INT_MAX;
    if (v <= -2147483648.0f)
        return INT_MIN;
    return (int)v;
}

static int bump(int count) {
    return count < INT_MAX ? count + 1 : count;
}

static int make_model(tracker_t *t) {
    const int f32 = IV_MAKETYPE(IV_DEPTH_F32, 1);
    t->A = iv_mat_create(NS, NS, f32);
    t->H = iv_mat_create(NM, NS, f32);
    t->Q = iv_mat_create(NS, NS, f32);
    t->R = iv_mat_create(NM, NM, f32);
    if (!t->A || !t->H || !t->Q || !t->R)
        return -1;
    /* x' = 2x - x_prev, x_prev' = x, likewise y, w, h. */
    static const float a[NS * NS] = {
        2, 0, -1, 0, 0, 0, 0, 0, /**/ 0, 2, 0, -1, 0, 0, 0, 0,
        1, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 1, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 2, 0, -1, 0, /**/ 0, 0, 0, 0, 0, 2, 0, -1,
        0, 0, 0, 0, 1, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 1, 0, 0,
    };
    for (int k = 0; k < NS * NS; ++k)
        t->A->data.f[k] = a[k];
    iv_mat_setzero(t->H);
    t->H->data.f[0 * NS + 0] = 1.0f;
    t->H->data.f[1 * NS + 1] = 1.0f;
    t->H->data.f[2 * NS + 4] = 1.0f;
    t->H->data.f[3 * NS + 5] = 1.0f;
    const float q[NS] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    iv_mat_setdiagonal(q, t->Q);
    iv_mat_setidentity(t->R);
    return 0;
}

static void free_track(trk_obj_t *trk) {
    iv_kalman_release(trk->kalman);
    iv_mat_release(trk->obv);
    free(trk);
}

void iv_tracker_release(void *handle) {
    tracker_t *t = handle;
    if (!t)
        return;
    iv_list_head *pos, *tmp;
    iv_list_for_each_safe(pos, tmp, &t->track_list) {
        trk_obj_t *trk = iv_list_entry(pos, trk_obj_t, list);
        iv_list_del(pos);
        free_track(trk);
    }
    free(t->match_score);
    free(t->match_obj);
    free(t->cur_obj);
    iv_mat_release(t->R);
    iv_mat_release(t->Q);
    iv_mat_release(t->H);
    iv_mat_release(t->A);
    free(t);
}

void *iv_tracker_create(int im_w, int im_h, int nmaxobjs, float euc_thresh, float iou_thresh,
                        int fcnt_stable, int fcnt_removal, int ignore_class) {
    if (nmaxobjs < 0)
        return NULL;
    tracker_t *t = calloc(1, sizeof(*t));
    if (!t)
        return NULL;
    iv_list_init(&t->track_list);
    t->tid = 1;
    t->nmaxobjs = nmaxobjs;
    t->im_w = im_w;
    t->im_h = im_h;
    t->euc_thresh = clamp01(euc_thresh);
    t->iou_thresh = clamp01(iou_thresh);
    t->fcnt_stable = fcnt_stable < 1 ? 1 : fcnt_stable;
    t->fcnt_removal = fcnt_removal < 1 ? 1 : fcnt_removal;
    t->ignore_class = ignore_class;
    const size_t n = nmaxobjs > 0 ? (size_t)nmaxobjs : 1;
    t->cur_obj = calloc(n, sizeof(*t->cur_obj));
    t->match_obj = calloc(n, sizeof(*t->match_obj));
    t->match_score = calloc(n, sizeof(*t->match_score));
    if (!t->cur_obj || !t->match_obj || !t->match_score || make_model(t) < 0) {
        iv_tracker_release(t);
        return NULL;
    }
    return t;
}

void iv_tracker_set_params(void *handle, float euc_thresh, float iou_thresh, int fcnt_stable,
                           int fcnt_removal, int ignore_class) {
    tracker_t *t = handle;
    if (!t)
        return;
    t->euc_thresh = euc_thresh;
    t->iou_thresh = iou_thresh;
    t->fcnt_stable = fcnt_stable;
    t->fcnt_removal = fcnt_removal;
    t->ignore_class = ignore_class;
}

static int extract(tracker_t *t, float (*input)[6]) {
    int n = 0;
    if (!input)
        return 0;
    for (; n < t->nmaxobjs && input[n][0] != 0.0f; ++n) {
        const float *row = input[n];
        det_obj_t *det = &t->cur_obj[n];
        det->c = class_of(row[0]);
        det->x = (row[1] + row[3]) * 0.5f;
        det->y = (row[2] + row[4]) * 0.5f;
        det->w = row[3] - row[1];
        det->h = row[4] - row[2];
        det->s = row[5];
    }
    return n;
}

static void predict(tracker_t *t) {
    iv_list_head *pos, *tmp;
    iv_list_for_each_safe(pos, tmp, &t->track_list) {
        trk_obj_t *trk = iv_list_entry(pos, trk_obj_t, list);
        if (trk->kalman) {
            iv_kalman_predict(trk->kalman);
            const float *x = trk->kalman->x_pre->data.f;
            trk->pr_x = x[0];
            trk->pr_y = x[1];
            trk->pr_w = x[4];
            trk->pr_h = x[5];
        } else {
            trk->pr_x = trk->x;
            trk->pr_y = trk->y;
            trk->pr_w = trk->w;
            trk->pr_h = trk->h;
        }
        trk->match_idx = -1;
    }
}

/* Whether the intersection over union of a track's predicted box and a
 * detection exceeds thresh; never when the union has no area. */
static int overlap_exceeds(const trk_obj_t *trk, const det_obj_t *det, float thresh) {
    const float left = fmaxf(trk->pr_x - trk->pr_w * 0.5f, det->x - det->w * 0.5f);
    const float right = fminf(trk->pr_x + trk->pr_w * 0.5f, det->x + det->w * 0.5f);
    const float top = fmaxf(trk->pr_y - trk->pr_h * 0.5f, det->y - det->h * 0.5f);
    const float bottom = fminf(trk->pr_y + trk->pr_h * 0.5f, det->y + det->h * 0.5f);
    const float ow = right - left, oh = bottom - top;
    const float inter = (ow > 0.0f && oh > 0.0f) ? ow * oh : 0.0f;
    const float uni = det->w * det->h + trk->pr_w * trk->pr_h - inter;
    return uni > 0.0f && inter / uni > thresh;
}

static trk_obj_t *nearest_track(tracker_t *t, const det_obj_t *det, float *dist) {
    trk_obj_t *best = NULL;
    float best_d = NEAREST_LIMIT;
    iv_list_head *pos, *tmp;
    iv_list_for_each_safe(pos, tmp, &t->track_list) {
        trk_obj_t *trk = iv_list_entry(pos, trk_obj_t, list);
        if (!t->ignore_class && trk->c != det->c)
            continue;
        const float dx = trk->pr_x - det->x, dy = trk->pr_y - det->y;
        const float d = dx * dx + dy * dy;
        if (d < best_d) {
            best = trk;
            best_d = d;
        }
    }
    *dist = best_d;
    return best;
}

static void unmatch(tracker_t *t, int n) {
    t->match_obj[n] = NULL;
    t->match_score[n] = 0.0f;
}

static void match(tracker_t *t) {
    for (int n = 0; n < t->ncurobjs; ++n) {
        const det_obj_t *det = &t->cur_obj[n];
        float d;
        trk_obj_t *m = nearest_track(t, det, &d);
        t->match_obj[n] = m;
        t->match_score[n] = d;
        if (!m)
            continue;
        const int overlapping =
            d <= t->euc_thresh ? 1.0f > t->iou_thresh : overlap_exceeds(m, det, t->iou_thresh);
        if (!overlapping) {
            unmatch(t, n);
        } else if (m->match_idx < 0) {
            m->match_idx = n;
        } else if (t->match_score[m->match_idx] > d) {
            unmatch(t, m->match_idx);
            m->match_idx = n;
        } else {
            unmatch(t, n);
        }
    }
}

static void take_detection(trk_obj_t *trk, const det_obj_t *det) {
    trk->c = det->c;
    trk->x = det->x;
    trk->y = det->y;
    trk->w = det->w;
    trk->h = det->h;
    trk->s = det->s;
}

static void add_tracks(tracker_t *t) {
    for (int n = 0; n < t->ncurobjs && t->track_count < t->nmaxobjs; ++n) {
        if (t->match_obj[n])
            continue;
        trk_obj_t *trk = calloc(1, sizeof(*trk));
        if (!trk)
            continue;
        trk->id = -1;
        take_detection(trk, &t->cur_obj[n]);
        trk->match_idx = n;
        t->match_obj[n] = trk;
        iv_list_add_tail(&trk->list, &t->track_list);
        t->track_count++;
    }
}

static int id_in_use(const tracker_t *t, int id) {
    const iv_list_head *pos;
    for (pos = t->track_list.next; pos != &t->track_list; pos = pos->next)
        if (iv_list_entry(pos, trk_obj_t, list)->id == id)
            return 1;
    return 0;
}

/* Next id from tid on; once the ids have wrapped, ids of live tracks are
 * skipped. Returns -1 when every id is in use. */
static int take_id(tracker_t *t) {
    int id = t->tid;
    for (int tries = 0; t->ids_wrapped && id_in_use(t, id); ++tries) {
        if (tries == IV_TRACKER_MAX_ID)
            return -1;
        id = id >= IV_TRACKER_MAX_ID ? 1 : id + 1;
    }
    t->tid = id + 1;
    if (t->tid > IV_TRACKER_MAX_ID) {
        t->tid = 1;
        t->ids_wrapped = 1;
    }
    return id;
}

/* Gives a tentative track its filter and id; when an allocation fails or
 * no id is free it stays tentative and is tried again at its next match. */
static void confirm(tracker_t *t, trk_obj_t *trk) {
    iv_kalman_t *kf = iv_kalman_create(NS, NM, 1, t->A, t->H, t->Q, t->R);
    iv_mat_t *obv = iv_mat_create(NM, 1, IV_MAKETYPE(IV_DEPTH_F32, 1));
    const int id = (kf && obv) ? take_id(t) : -1;
    if (id < 0) {
        iv_mat_release(obv);
        iv_kalman_release(kf);
        return;
    }
    iv_mat_setidentity(kf->P_post);
    const float state[NS] = {trk->x, trk->y, trk->px, trk->py, trk->w, trk->h, trk->pw, trk->ph};
    for (int k = 0; k < NS; ++k)
        kf->x_post->data.f[k] = state[k];
    trk->kalman = kf;
    trk->obv = obv;
    trk->id = id;
}

static void correct(trk_obj_t *trk) {
    float *z = trk->obv->data.f;
    z[0] = trk->x;
    z[1] = trk->y;
    z[2] = trk->w;
    z[3] = trk->h;
    iv_kalman_correct(trk->kalman, trk->obv);
    const float *x = trk->kalman->x_post->data.f;
    trk->x = x[0];
    trk->y = x[1];
    trk->w = x[4];
    trk->h = x[5];
}

static void update_matched(tracker_t *t, trk_obj_t *trk) {
    const det_obj_t *det = &t->cur_obj[trk->match_idx];
    trk->px = trk->x;
    trk->py = trk->y;
    trk->pw = trk->w;
    trk->ph = trk->h;
    take_detection(trk, det);
    trk->miss_count = 0;
    trk->match_count = bump(trk->match_count);
    /* A confirmed track is corrected from the frame after its confirmation
     * on; a tentative one is confirmed once it has enough matches. */
    if (trk->kalman)
        correct(trk);
    else if (trk->match_count >= t->fcnt_stable)
        confirm(t, trk);
}

/* Counts a miss; returns 1 when the track is to be removed. */
static int update_missed(const tracker_t *t, trk_obj_t *trk) {
    trk->miss_count = bump(trk->miss_count);
    if (trk->miss_count > t->fcnt_removal)
        return 1;
    if (trk->kalman)
        return 0;
    if (trk->miss_count > TENTATIVE_MAX_MISSES)
        return 1;
    if (trk->miss_count >= TENTATIVE_RESTART_MISSES)
        trk->match_count = 0;
    return 0;
}

static void update(tracker_t *t) {
    iv_list_head *pos, *tmp;
    iv_list_for_each_safe(pos, tmp, &t->track_list) {
        trk_obj_t *trk = iv_list_entry(pos, trk_obj_t, list);
        if (trk->match_idx >= 0) {
            update_matched(t, trk);
        } else if (update_missed(t, trk)) {
            iv_list_del(pos);
            t->track_count--;
            free_track(trk);
        }
    }
}

static void write_output(const tracker_t *t, float (*output)[8]) {
    int rows = 0;
    const iv_list_head *pos;
    for (pos = t->track_list.next; pos != &t->track_list && rows < t->nmaxobjs; pos = pos->next) {
        const trk_obj_t *trk = iv_list_entry(pos, trk_obj_t, list);
        if (!trk->kalman || trk->miss_count >= REPORT_MAX_MISSES)
            continue;
        float *row = output[rows++];
        row[0] = (float)trk->id;
        row[1] = (float)trk->c;
        row[2] = trk->x - trk->w * 0.5f;
        row[3] = trk->y - trk->h * 0.5f;
        row[4] = trk->x + trk->w * 0.5f;
        row[5] = trk->y + trk->h * 0.5f;
        row[6] = trk->s;
        row[7] = (float)trk->match_idx;
    }
    if (rows < t->nmaxobjs)
        output[rows][0] = -1.0f;
}

void iv_tracker_process(void *handle, float (*input)[6], float (*output)[8]) {
    tracker_t *t = handle;
    if (!t)
        return;
    t->ncurobjs = extract(t, input);
    predict(t);
    if (t->ncurobjs > 0)
        match(t);
    add_tracks(t);
    update(t);
    if (output)
        write_output(t, output);
}
