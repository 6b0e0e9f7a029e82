/* Multi-object tracker of libmotrack: turns per-frame detection rows into
 * tracks with stable ids, smoothed by one Kalman filter per confirmed track.
 *
 * Input rows are 6 floats: class (0.0 ends the list), x1, y1, x2, y2, score.
 * Output rows are 8 floats: track id (1..1048574; -1.0 ends the list), class,
 * x1, y1, x2, y2, score, index of the input row matched in this frame (-1.0
 * when the track was missed). At most nmaxobjs rows are read and written; a
 * terminator row follows only when fewer than nmaxobjs rows were written.
 * A tracker is used by one thread at a time; separate trackers may run in
 * separate threads. */
#ifndef IV_TRACKER_H
#define IV_TRACKER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Largest track id; ids then start again at 1, skipping ids still in use. */
#define IV_TRACKER_MAX_ID 1048574

/* Makes a tracker. euc_thresh and iou_thresh are clamped to [0, 1],
 * fcnt_stable and fcnt_removal raised to at least 1. Returns NULL when an
 * allocation fails or nmaxobjs is negative. The caller owns the handle and
 * frees it with iv_tracker_release. */
void *iv_tracker_create(int im_w, int im_h, int nmaxobjs, float euc_thresh, float iou_thresh,
                        int fcnt_stable, int fcnt_removal, int ignore_class);

/* Processes one frame. input (caller's) may be NULL for a frame without
 * detections; output (caller's, nmaxobjs rows) may be NULL to write nothing. */
void iv_tracker_process(void *handle, float (*input)[6], float (*output)[8]);

/* Stores the five values as given (no clamping); existing tracks stay. */
void iv_tracker_set_params(void *handle, float euc_thresh, float iou_thresh, int fcnt_stable,
                           int fcnt_removal, int ignore_class);

/* Frees the tracker with every track; NULL is ignored. */
void iv_tracker_release(void *handle);

#ifdef __cplusplus
}
#endif

#endif
