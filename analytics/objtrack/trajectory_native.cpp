/* update_trajectory for a record that is exactly a MetaObject: the steps of
 * the update for any record in the same order, with the record's numbers
 * read and written in its C fields instead of through Python objects. Reads
 * happen where the general form reads the attribute, so code that a step
 * runs (the clock, a replaced deque or built-in) sees and changes the same
 * values. */
#include "trajectory_steps.h"

#include <cmath>

namespace {

const char int32_overflow[] = "value too large to convert to int";

int store_int32(int64_t value, int32_t *out)
{
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, int32_overflow);
        return -1;
    }
    *out = (int32_t)value;
    return 0;
}

/* Stores an object into a str or bytes field of the record; the value is a
 * str/bytes field of the object, so of the type the field takes. */
void store_text(PyObject **field, PyObject *value)
{
    PyObject *old = *field;
    Py_INCREF(value);
    *field = value;
    Py_XDECREF(old);
}

/* 1. The record kept; its score and class from ours when it has no original
 * box, else ours from it. Returns whether it has none, or -1. */
int update_record(ObjTrackObject *self, MetaObject *m)
{
    if (set_field(self, F_mobj, (PyObject *)m) < 0)
        return -1;
    const float *org = m->bbox_org;
    bool no_org = org[0] == 0.0f && org[1] == 0.0f && org[2] == 0.0f && org[3] == 0.0f;
    if (no_org) {
        m->fg_score = self->prev_fg_score;
        store_text(&m->bclass_name, self->bclass_name);
        store_text(&m->class_name, self->class_name);
    } else {
        self->prev_fg_score = m->fg_score;
        if (set_field(self, F_class_name, m->class_name) < 0)
            return -1;
    }
    return no_org;
}

/* 2. The box: life from the removal count, corners in pixels. */
int update_box(ObjTrackObject *self, MetaObject *m, double box[4], double n[4])
{
    for (int i = 0; i < 4; i++)
        box[i] = m->bbox[i];
    if (store_int32((int64_t)m->fcnt_removal + 1, &self->life) < 0)
        return -1;
    PyObject *norm_w = class_constant(&ObjTrackType, names.norm_w);
    if (!norm_w || scaled_double(box[0], norm_w, &n[0]) < 0 ||
        scaled_double(box[2], norm_w, &n[2]) < 0)
        return -1;
    PyObject *norm_h = class_constant(&ObjTrackType, names.norm_h);
    if (!norm_h || scaled_double(box[1], norm_h, &n[1]) < 0 ||
        scaled_double(box[3], norm_h, &n[3]) < 0)
        return -1;
    return store_corners(self, n);
}

/* 9. Vehicle windows; a window closes once the count reaches the frame
 * rate, as in the general form. */
int vehicle_windows(ObjTrackObject *self, MetaObject *m, const double n[4], double cx, double cy)
{
    int32_t fps = m->fps;
    if (fps > 0) {
        if (window_add(self, n, cx, cy) < 0)
            return -1;
        if (self->update_cnt2 >= fps && window_close(self, n, cx, cy) < 0)
            return -1;
    }
    return extent_grow(self, cx, cy);
}

/* 11. Foreground score of a vehicle. */
int vehicle_score(ObjTrackObject *self, MetaObject *m, const double diff[4], const double box[4])
{
    double W, H, mx, my;
    int status = travel_extent(self, &W, &H, &mx, &my);
    if (status < 0)
        return -1;
    if (status == 1) {
        Ref items[4];
        for (int i = 0; i < 4; i++)
            if (!(items[i].p = PyFloat_FromDouble(box[i])))
                return -1;
        PyObject *const shown[4] = {items[0].p, items[1].p, items[2].p, items[3].p};
        return report_zero_division(shown);
    }
    uint32_t fg = m->fg_score;
    if (mx < 0.5 && my < 0.5 && fg < 1000)
        m->fg_score = 0;
    else if (fg > 0 && ((diff[0] > W && diff[1] > W) || (diff[2] > H && diff[3] > H)))
        m->fg_score = 1234;
    else if (mx > 2.5 || my > 2.5)
        m->fg_score = 1234;
    else if (fg > 0)
        m->fg_score = 100;
    return 0;
}

/* 11. Foreground score of any other class: doubled. */
int doubled_score(MetaObject *m)
{
    uint64_t doubled = (uint64_t)m->fg_score * 2;
    if (doubled > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned int");
        return -1;
    }
    m->fg_score = (uint32_t)doubled;
    return 0;
}

/* 13. Class statistics and the decision once enough updates came. */
int normalize_class(ObjTrackObject *self, MetaObject *m)
{
    Ref key(held(m->bclass_name));
    {
        Ref stats(held(self->class_stat));
        int known = PySequence_Contains(stats.p, key.p);
        if (known < 0)
            return -1;
        uint32_t score = m->score;
        Ref value(PyLong_FromUnsignedLong(score));
        if (!value ||
            add_class_score(stats.p, key.p, known, score > self->class_normalize_thr, value.p) < 0)
            return -1;
    }
    bool deciding = (int64_t)self->update_cnt > (int64_t)m->fcnt_removal + 1;
    if (deciding && decide_from_stats(self) < 0)
        return -1;
    return write_back_class(self, (PyObject *)m, key.p);
}

} // namespace

int objtrack_update_meta(ObjTrackObject *self, MetaObject *m)
{
    int no_org = update_record(self, m);
    if (no_org < 0)
        return -1;
    double box[4], n[4], cx, cy;
    if (update_box(self, m, box, n) < 0)
        return -1;

    /* 3. reference point, 4. position */
    if (reference_point(self->track_ref, n, &cx, &cy) < 0)
        return -1;
    self->match = 1;
    self->timestamp_us = m->timestamp_us;
    if (shift_centre(self, cx, cy) < 0)
        return -1;

    /* 5. motion measures */
    Ref class_text(held(m->class_name));
    double diff[4], diff_nx, diff_ny;
    motion_measures(self, n, cx, cy, diff, &diff_nx, &diff_ny);

    /* 6. vehicle test */
    int is_vehi = vehicle_class(class_text.p);
    if (is_vehi < 0)
        return -1;
    if (m->fg_score == 9999) {
        m->fg_score = 0;
        is_vehi = 0;
    }

    /* 7. moving test */
    int steady = moving_steady(self, diff, diff_nx, diff_ny, cx, cy, is_vehi);
    if (steady < 0)
        return -1;
    if (steady)
        m->fg_score = 1234;

    /* 8. size and counter; 9. windows; 10. stop box growth */
    if (count_update(self, diff_nx, diff_ny) < 0 ||
        (is_vehi && vehicle_windows(self, m, n, cx, cy) < 0) || grow_stop_box(self, cx, cy) < 0)
        return -1;

    /* 11. foreground score */
    if (is_vehi ? vehicle_score(self, m, diff, box) < 0 : doubled_score(m) < 0)
        return -1;

    /* 12. stop box reset */
    if (reset_outgrown_stop_box(self, n, cx, cy) < 0)
        return -1;

    /* 13./14. class decision: normalised, continued, or left */
    if (m->class_normalize)
        return normalize_class(self, m);
    if (self->cont_same_thr > 0 && !no_org)
        return continue_class(self, (PyObject *)m);
    return 0;
}
