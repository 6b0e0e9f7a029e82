/* Steps of the trajectory update shared by its two forms: the general one
 * that reads any record through its attributes (trajectory.cpp) and the one
 * for records that are exactly MetaObject, which reads the record's C fields
 * (trajectory_native.cpp). Each returns 0 or -1 with an exception set unless
 * stated otherwise. */
#ifndef OBJTRACK_TRAJECTORY_STEPS_H
#define OBJTRACK_TRAJECTORY_STEPS_H

#include "objtrack_internal.h"

/* `*field + amount` stored with the int32 attribute rule. */
int add_int32(int32_t *field, double amount);
/* `a == b` (op Py_EQ) or `a != b` (Py_NE) as Python compares them: 1, 0 or
 * -1; str, bytes and None compared here, anything else by the interpreter. */
int compare_objects(PyObject *a, PyObject *b, int op);
/* "car" or "bike": 1, 0 or -1. */
int vehicle_class(PyObject *class_text);

/* Corners np0-np3 of the pixel box n (nx0, ny0, nx1, ny1) (step 2). */
int store_corners(ObjTrackObject *self, const double n[4]);
/* cent moved to old_cent, old_cent to old2_cent, the point to cent (step 4). */
int shift_centre(ObjTrackObject *self, double cx, double cy);
/* Distances of the point to old_cent and old2_cent (x, x2, y, y2) and the
 * box size (step 5); cannot fail. */
void motion_measures(const ObjTrackObject *self, const double n[4], double cx, double cy,
                     double diff[4], double *diff_nx, double *diff_ny);
/* Moving test (step 7): restarts the stop box of a moving object; 1 when the
 * record is to be marked as moving at a steady size, 0, or -1. */
int moving_steady(ObjTrackObject *self, const double diff[4], double diff_nx, double diff_ny,
                  double cx, double cy, int is_vehi);
/* prev_w, prev_h and update_cnt (step 8). */
int count_update(ObjTrackObject *self, double diff_nx, double diff_ny);
/* Stop box restarted at the point with the current time (step 7). */
int restart_stop_box(ObjTrackObject *self, double cx, double cy);
/* Stop box grown to the point (step 10). */
int grow_stop_box(ObjTrackObject *self, double cx, double cy);
/* Stop box restarted when wider or taller than the box n (step 12). */
int reset_outgrown_stop_box(ObjTrackObject *self, const double n[4], double cx, double cy);

/* Vehicle window sums with this detection (step 9.1). */
int window_add(ObjTrackObject *self, const double n[4], double cx, double cy);
/* Window closed: averages appended, sums restarted (step 9.2). */
int window_close(ObjTrackObject *self, const double n[4], double cx, double cy);
/* Whole-track extent grown to the point (step 9.3). */
int extent_grow(ObjTrackObject *self, double cx, double cy);
/* Window average size W, H and travel extent mx, my (steps 11.1, 11.2):
 * 0, 1 when a ZeroDivisionError is to be reported, -1 on other failures. */
int travel_extent(ObjTrackObject *self, double *w, double *h, double *mx, double *my);
/* The "!!!!!Zero Division Error" line with the box items. */
int report_zero_division(PyObject *const box[4]);

/* Step 13.1 on `stats`: the class `key` (a key of it when `known`) gets
 * `score` added to its total when `above`; a new class starts at `score`
 * when `above`, else at 0. */
int add_class_score(PyObject *stats, PyObject *key, int known, int above, PyObject *score);
/* The largest class of class_stat becomes the object's class (step 13.2). */
int decide_from_stats(ObjTrackObject *self);
/* Record's class rewritten to the object's when they differ (steps 13.3,
 * 14.3); record_bclass is the record's class as read before. */
int write_back_class(ObjTrackObject *self, PyObject *mobj, PyObject *record_bclass);
/* Class continuity (step 14). */
int continue_class(ObjTrackObject *self, PyObject *mobj);

/* The update for a record that is exactly MetaObject. */
int objtrack_update_meta(ObjTrackObject *self, MetaObject *mobj);

#endif
