/* Records of the multi-object tracker: detections of the current frame,
 * tracks in the tracker's list, and the tracker behind the caller's handle. */
#ifndef IV_TRACKER_TYPES_H
#define IV_TRACKER_TYPES_H

#include "_libiv.h"
#include "iv_kalman.h"
#include "iv_list.h"

typedef struct det_obj_t {
    int c;            /* class, truncated toward zero */
    float x, y, w, h; /* centre and size */
    float s;          /* score */
} det_obj_t;

typedef struct trk_obj_t {
    iv_list_head list;
    int id; /* -1 while tentative */
    int c;
    float x, y, w, h;     /* current box */
    float s;
    float px, py, pw, ph; /* box before the last match */
    iv_kalman_t *kalman;  /* NULL while tentative */
    iv_mat_t *obv;        /* 4 x 1 measurement; NULL while tentative */
    float pr_x, pr_y, pr_w, pr_h; /* predicted box of the current frame */
    int match_idx;   /* detection matched in this frame, -1 if none */
    int miss_count;  /* consecutive frames without a match */
    int match_count; /* matched frames */
} trk_obj_t;

typedef struct tracker_t {
    iv_list_head track_list; /* oldest first */
    int track_count;
    int tid; /* next id to give */
    int nmaxobjs;
    int ncurobjs;
    int im_w, im_h;
    float euc_thresh;
    float iou_thresh;
    int fcnt_stable;
    int fcnt_removal;
    int ignore_class;
    iv_mat_t *A, *H, *Q, *R; /* motion model shared by every filter */
    det_obj_t *cur_obj;
    trk_obj_t **match_obj;
    float *match_score;
    int ids_wrapped; /* ids have started again at 1: skip ids in use */
} tracker_t;

#endif
