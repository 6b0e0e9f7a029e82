/* update_trajectory: folds one detection record into a tracked object:
 * position and previous points, motion and stop box, vehicle windows and
 * foreground-score markers, and the class decision written back to the
 * record. The steps both forms of the update share, and the form for any
 * record, which reads it through its attributes. */
#include "trajectory_steps.h"

#include <cmath>
#include <cstring>

// The sum is formed in double and its fraction dropped on storing, at each call: 10 plus 2.7 is
// kept as 12. Fractions therefore do not build up over several additions.
int add_int32(int32_t *field, double amount)
{
    return double_to_int32((double)*field + amount, field);
}

// Returns 1, 0 or -1 on error. Pass just Py_EQ or Py_NE, because the shortcuts treat any other
// operator as Py_NE. Identical objects count as equal without calling their comparison, as in
// PyObject_RichCompareBool.
int compare_objects(PyObject *a, PyObject *b, int op)
{
    int equal = -1;
    // Exact types only, so that a subclass with its own comparison reaches the general call; str
    // against bytes goes there too.
    bool a_text = PyUnicode_CheckExact(a), b_text = PyUnicode_CheckExact(b);
    bool a_bytes = PyBytes_CheckExact(a), b_bytes = PyBytes_CheckExact(b);
    if (a == b)
        equal = 1;
    else if (a_text && b_text)
        equal = PyUnicode_GetLength(a) == PyUnicode_GetLength(b) && PyUnicode_Compare(a, b) == 0;
    else if (a_bytes && b_bytes)
        equal = PyBytes_GET_SIZE(a) == PyBytes_GET_SIZE(b) &&
                std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), PyBytes_GET_SIZE(a)) == 0;
    /* None against str or bytes: neither side defines the comparison */
    else if ((a == Py_None && (b_text || b_bytes)) || (b == Py_None && (a_text || a_bytes)))
        equal = 0;
    if (equal < 0)
        return PyObject_RichCompareBool(a, b, op);
    return op == Py_EQ ? equal : !equal;
}

int vehicle_class(PyObject *class_text)
{
    int is_vehi = compare_objects(class_text, names.car, Py_EQ);
    // Tried just after a clear "no": an error of the first comparison, -1, must reach the caller
    // unchanged.
    if (is_vehi == 0)
        is_vehi = compare_objects(class_text, names.bike, Py_EQ);
    return is_vehi;
}

// Corners run round the box from the first point. With n = 10, 20, 50, 80 they are (10, 20), (50,
// 20), (50, 80) and (10, 80).
int store_corners(ObjTrackObject *self, const double n[4])
{
    if (store_pair(self->np0, n[0], n[1]) < 0 || store_pair(self->np1, n[2], n[1]) < 0 ||
        store_pair(self->np2, n[2], n[3]) < 0 || store_pair(self->np3, n[0], n[3]) < 0)
        return -1;
    return 0;
}

int shift_centre(ObjTrackObject *self, double cx, double cy)
{
    pair_i32 shifted;
    std::memcpy(shifted, self->cent, sizeof shifted);
    // The older slot is filled before old_cent is overwritten, otherwise both would hold the same
    // point. With x values 30, 20, 10 for cent, old_cent and old2_cent and a new 40, the result is
    // 40, 30, 20.
    std::memcpy(self->old2_cent, self->old_cent, sizeof shifted);
    std::memcpy(self->old_cent, shifted, sizeof shifted);
    return store_pair(self->cent, cx, cy);
}

void motion_measures(const ObjTrackObject *self, const double n[4], double cx, double cy,
                     double diff[4], double *diff_nx, double *diff_ny)
{
    // Expects shift_centre to have run, so that old_cent is the centre of the previous update and
    // old2_cent the one before; called earlier, the distances would reach one update too far back.
    diff[0] = std::fabs(self->old_cent[0] - cx);
    diff[1] = std::fabs(self->old2_cent[0] - cx);
    diff[2] = std::fabs(self->old_cent[1] - cy);
    diff[3] = std::fabs(self->old2_cent[1] - cy);
    *diff_nx = std::fabs(n[0] - n[2]);
    *diff_ny = std::fabs(n[1] - n[3]);
}

// Returns 1 for a moving non-vehicle of steady size, 0 otherwise and -1 on failure. Moving means
// that on one axis the new centre lies more than a tenth of the box side from both earlier
// centres. For a box 40 wide and centres 100, 106 and now 112, the distances 6 and 12 both exceed
// 4.
int moving_steady(ObjTrackObject *self, const double diff[4], double diff_nx, double diff_ny,
                  double cx, double cy, int is_vehi)
{
    bool moving = (diff[0] > diff_nx / 10.0 && diff[1] > diff_nx / 10.0) ||
                  (diff[2] > diff_ny / 10.0 && diff[3] > diff_ny / 10.0);
    if (!moving)
        return 0;
    if (restart_stop_box(self, cx, cy) < 0)
        return -1;
    // Leaves before the divisions below when a side is zero; the stop box has been restarted by
    // then.
    if (is_vehi || diff_nx == 0 || diff_ny == 0)
        return 0;
    // Compares with the size of the previous update, which is why count_update must come later.
    // The limits are strict: 50 to 45 gives about 1.11 and passes, 50 to 40 gives exactly 1.25 and
    // does not.
    double rw = self->prev_w / diff_nx, rh = self->prev_h / diff_ny;
    return rw < 1.25 && rw > 0.8 && rh < 1.25 && rh > 0.8;
}

int count_update(ObjTrackObject *self, double diff_nx, double diff_ny)
{
    // Overwrites the size moving_steady compares against, so this belongs after it.
    self->prev_w = (float)diff_nx;
    self->prev_h = (float)diff_ny;
    return add_int32(&self->update_cnt, 1);
}

int restart_stop_box(ObjTrackObject *self, double cx, double cy)
{
    int32_t x, y;
    // Both conversions finish before the box is touched, so a centre that does not fit leaves the
    // old box whole, though the start time may already be new.
    if (now_seconds(&self->stop_start_time) < 0 || double_to_int32(cx, &x) < 0 ||
        double_to_int32(cy, &y) < 0)
        return -1;
    self->stop_min_cx = self->stop_max_cx = x;
    self->stop_min_cy = self->stop_max_cy = y;
    return 0;
}

/* A range of points grown to the point, stored truncated. */
static int grow_range(int32_t *min_x, int32_t *max_x, int32_t *min_y, int32_t *max_y, double x,
                      double y)
{
    // The comparison uses the full value but the store drops the fraction: with a maximum of 12, a
    // point at 12.7 is seen as outside and 12 is stored again, so a range grows in whole pixels.
    if ((x < *min_x && double_to_int32(x, min_x) < 0) ||
        (x > *max_x && double_to_int32(x, max_x) < 0) ||
        (y < *min_y && double_to_int32(y, min_y) < 0) ||
        (y > *max_y && double_to_int32(y, max_y) < 0))
        return -1;
    return 0;
}

int grow_stop_box(ObjTrackObject *self, double cx, double cy)
{
    return grow_range(&self->stop_min_cx, &self->stop_max_cx, &self->stop_min_cy,
                      &self->stop_max_cy, cx, cy);
}

int reset_outgrown_stop_box(ObjTrackObject *self, const double n[4], double cx, double cy)
{
    // The differences are taken in 64 bits, since two int32 limits can lie further apart than
    // int32 holds. An object counts as having left its place when its centres spread wider than
    // its present box: centres from 100 to 141 exceed a width of 40 and restart the box.
    if ((int64_t)self->stop_max_cx - self->stop_min_cx > n[2] - n[0] ||
        (int64_t)self->stop_max_cy - self->stop_min_cy > n[3] - n[1])
        return restart_stop_box(self, cx, cy);
    return 0;
}

// Between windows the sums hold one more frame than update_cnt2 says, because window_close leaves
// its last frame in them. Each addition is stored at once, so a failure leaves the earlier ones in
// place.
int window_add(ObjTrackObject *self, const double n[4], double cx, double cy)
{
    if (add_int32(&self->update_cnt2, 1) < 0 || add_int32(&self->nw_sum, n[2] - n[0]) < 0 ||
        add_int32(&self->nh_sum, n[3] - n[1]) < 0 || add_int32(&self->sum_cx, cx) < 0 ||
        add_int32(&self->sum_cy, cy) < 0)
        return -1;
    return 0;
}

int window_close(ObjTrackObject *self, const double n[4], double cx, double cy)
{
    /* code run since the sums (a frame rate's comparison) may have set the
     * count to -1 */
    int64_t divisor = (int64_t)self->update_cnt2 + 1;
    if (divisor == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        return -1;
    }
    // Averages over the count plus one, for the carried frame. If the last window closed at cx 100
    // and 110 and 120 followed, sum_cx is 330, update_cnt2 is 2 and the average is 110.
    Ref avg_x(PyLong_FromLongLong(floor_div(self->sum_cx, divisor)));
    Ref avg_y(PyLong_FromLongLong(floor_div(self->sum_cy, divisor)));
    if (!avg_x || !avg_y)
        return -1;
    // The append may run Python code that replaces the attribute, so the window is kept alive by
    // its own reference.
    Ref x_window(held(self->cx_moving));
    Ref done_x(PyObject_CallMethodObjArgs(x_window.p, names.append, avg_x.p, nullptr));
    if (!done_x)
        return -1;
    Ref y_window(held(self->cy_moving));
    Ref done_y(PyObject_CallMethodObjArgs(y_window.p, names.append, avg_y.p, nullptr));
    if (!done_y)
        return -1;
    // The closing frame opens the next window: the sums restart from its values, not from zero,
    // while the count restarts at 0. This is what makes the divisor count plus one, here and in
    // travel_extent.
    if (double_to_int32(cx, &self->sum_cx) < 0 || double_to_int32(cy, &self->sum_cy) < 0)
        return -1;
    self->update_cnt2 = 0;
    if (double_to_int32(n[2] - n[0], &self->nw_sum) < 0 ||
        double_to_int32(n[3] - n[1], &self->nh_sum) < 0)
        return -1;
    return 0;
}

// A separate range from the stop box, which leaves it untouched when it restarts. travel_extent
// measures by it for as long as the windows do not hold ten averages.
int extent_grow(ObjTrackObject *self, double cx, double cy)
{
    return grow_range(&self->min_cx, &self->max_cx, &self->min_cy, &self->max_cy, cx, cy);
}

// Gives the average box size and the travel on each axis in units of that size. Returns 0 with the
// outputs set, 1 for a division by zero and -1 on failure; after 1 the outputs may be unset and
// must not be read.
int travel_extent(ObjTrackObject *self, double *w_out, double *h_out, double *mx_out,
                  double *my_out)
{
    int64_t count = (int64_t)self->update_cnt2 + 1;
    if (count == 0)
        return 1;
    int64_t w = floor_div(self->nw_sum, count), h = floor_div(self->nh_sum, count);
    *w_out = (double)w;
    *h_out = (double)h;
    /* the length test and max/min see the same windows, whatever code
     * they run puts into the attributes */
    Ref x_window(held(self->cx_moving)), y_window(held(self->cy_moving));
    Py_ssize_t filled = PyObject_Size(x_window.p);
    if (filled < 0)
        return -1;
    // Until the windows hold exactly ten averages, the range of centres stands in for them. With
    // an average width of 40 and centres from 100 to 160, the travel is 60 / 40 = 1.5.
    if (filled != 10) {
        if (w == 0 || h == 0)
            return 1;
        *mx_out = (double)((int64_t)self->max_cx - self->min_cx) / (double)w;
        *my_out = (double)((int64_t)self->max_cy - self->min_cy) / (double)h;
        return 0;
    }
    PyObject *max = builtin(names.max), *min = max ? builtin(names.min) : nullptr;
    if (!min)
        return -1;
    // Each call depends on the one before, so the chain stops at the first failure with its
    // exception intact, and testing the last result covers the four.
    Ref max_x(PyObject_CallFunctionObjArgs(max, x_window.p, nullptr));
    Ref min_x(max_x ? PyObject_CallFunctionObjArgs(min, x_window.p, nullptr) : nullptr);
    Ref max_y(min_x ? PyObject_CallFunctionObjArgs(max, y_window.p, nullptr) : nullptr);
    Ref min_y(max_y ? PyObject_CallFunctionObjArgs(min, y_window.p, nullptr) : nullptr);
    if (!min_y)
        return -1;
    Ref width(PyLong_FromLongLong(w)), height(PyLong_FromLongLong(h));
    if (!width || !height)
        return -1;
    // Python arithmetic, because the windows may hold numbers of any type.
    Ref spread_x(PyNumber_Subtract(max_x.p, min_x.p));
    Ref ratio_x(spread_x ? PyNumber_TrueDivide(spread_x.p, width.p) : nullptr);
    Ref spread_y(ratio_x ? PyNumber_Subtract(max_y.p, min_y.p) : nullptr);
    Ref ratio_y(spread_y ? PyNumber_TrueDivide(spread_y.p, height.p) : nullptr);
    if (!ratio_y || ext_to_double(ratio_x.p, mx_out) < 0 || ext_to_double(ratio_y.p, my_out) < 0) {
        // A zero average size surfaces here as a Python exception; it is turned into the same
        // status 1 that the integer path returns, so the caller has one case to handle.
        if (PyErr_ExceptionMatches(PyExc_ZeroDivisionError)) {
            PyErr_Clear();
            return 1;
        }
        return -1;
    }
    return 0;
}

int report_zero_division(PyObject *const box[4])
{
    PyObject *print = builtin(names.print);
    if (!print)
        return -1;
    Ref text(PyUnicode_FromString("!!!!!Zero Division Error"));
    if (!text)
        return -1;
    // Items go out as x0, x1, y0, y1, not in the order of the box.
    Ref done(PyObject_CallFunctionObjArgs(print, text.p, box[0], box[2], box[1], box[3], nullptr));
    return done ? 0 : -1;
}

namespace {

/* `a <op> b` for a Python object against a C integer: 1, 0 or -1. */
int compare_long(PyObject *a, long long b, int op)
{
    // Exact ints that fit a long long are compared in C. Larger ints, subclasses, other types and
    // operators outside the switch take the general comparison.
    if (PyLong_CheckExact(a)) {
        int overflow;
        long long value = PyLong_AsLongLongAndOverflow(a, &overflow);
        if (!overflow && !(value == -1 && PyErr_Occurred())) {
            switch (op) {
            case Py_LT: return value < b;
            case Py_GT: return value > b;
            case Py_EQ: return value == b;
            default: break;
            }
        }
        PyErr_Clear();
    }
    Ref number(PyLong_FromLongLong(b));
    return number ? PyObject_RichCompareBool(a, number.p, op) : -1;
}

int set_record_fg(PyObject *mobj, long long value)
{
    Ref number(PyLong_FromLongLong(value));
    return number ? record_set(mobj, R_fg_score, number.p) : -1;
}

/* Python's `a + 1` of a record value. */
PyObject *plus_one(PyObject *value)
{
    Ref one(PyLong_FromLong(1));
    return one ? PyNumber_Add(value, one.p) : nullptr;
}

/* Step 11 for a vehicle. Returns 0, 1 when a ZeroDivisionError is to be
 * reported, -1 on any other failure. */
int vehicle_score(ObjTrackObject *self, PyObject *mobj, const double diff[4])
{
    // The tests below run in order and the first that applies decides. Sizes and travel come from
    // travel_extent, so the windows and the extent must already include the present frame.
    double W, H, mx, my;
    int status = travel_extent(self, &W, &H, &mx, &my);
    if (status != 0)
        return status;
    Ref fg(record_get(mobj, R_fg_score));
    if (!fg)
        return -1;
    int below = compare_long(fg.p, 1000, Py_LT);
    if (below < 0)
        return -1;
    // Hardly any travel on either axis clears the score, but not one of 1000 or more, so a 1234
    // set earlier outlasts a standstill.
    if (mx < 0.5 && my < 0.5 && below)
        return set_record_fg(mobj, 0);
    int positive = compare_long(fg.p, 0, Py_GT);
    if (positive < 0)
        return -1;
    // A jump longer than the average box side from both earlier centres, for a score above 0. The
    // distances are the ones measured before the windows were updated.
    if ((diff[0] > W && diff[1] > W && positive) || (diff[2] > H && diff[3] > H && positive))
        return set_record_fg(mobj, 1234);
    // Long travel marks the record whatever its score, even 0.
    if (mx > 2.5 || my > 2.5)
        return set_record_fg(mobj, 1234);
    // What remains is moderate travel. With travel 1.5 and 0.2, small steps and a score of 7, the
    // record ends at 100; a score of 0 or less is left as it is.
    if (positive)
        return set_record_fg(mobj, 100);
    return 0;
}

/* max(stats, key=stats.get): the first key with the largest value. Done
 * here for the built-in max over a dict of plain ints (no Python code can
 * run while it walks the dict); any other case calls max itself. */
PyObject *largest_key(PyObject *max, PyObject *stats)
{
    // An empty dict is left to max itself, which raises the ValueError Python callers expect. A
    // replaced max is called as well, not bypassed.
    if (max == builtin_max && PyDict_CheckExact(stats) && PyDict_GET_SIZE(stats) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value, *best = nullptr, *best_value = nullptr;
        bool plain = true;
        while (plain && PyDict_Next(stats, &pos, &key, &value)) {
            if (!PyLong_CheckExact(value)) {
                plain = false;
            } else if (!best) {
                best = key, best_value = value;
            } else {
                // Strictly greater, so the first key wins a tie as it does with max: {a: 3, b: 5,
                // c: 5} gives b.
                int greater = PyObject_RichCompareBool(value, best_value, Py_GT);
                if (greater < 0)
                    return nullptr;
                if (greater)
                    best = key, best_value = value;
            }
        }
        if (plain) {
            // PyDict_Next lends its references, whereas the caller receives an owned one.
            Py_INCREF(best);
            return best;
        }
    }
    Ref getter(PyObject_GetAttr(stats, names.get));
    Ref args(getter ? PyTuple_Pack(1, stats) : nullptr);
    Ref kwargs(args ? PyDict_New() : nullptr);
    if (!kwargs || PyDict_SetItem(kwargs.p, names.key, getter.p) < 0)
        return nullptr;
    return PyObject_Call(max, args.p, kwargs.p);
}

/* Step 13.1: the record's score added to its class's total. */
int count_class(ObjTrackObject *self, PyObject *mobj, PyObject *key)
{
    Ref stats(held(self->class_stat));
    int known = PySequence_Contains(stats.p, key);
    if (known < 0)
        return -1;
    Ref score(record_get(mobj, R_score));
    if (!score)
        return -1;
    // Strictly above: a score equal to the threshold does not count.
    int above = compare_long(score.p, self->class_normalize_thr, Py_GT);
    if (above < 0)
        return -1;
    return add_class_score(stats.p, key, known, above, score.p);
}

/* Step 13: class statistics and the decision once enough updates came. */
int normalize_class(ObjTrackObject *self, PyObject *mobj)
{
    Ref key(record_get(mobj, R_bclass_name));
    if (!key || count_class(self, mobj, key.p) < 0)
        return -1;
    // The limit is the removal count plus one and must be exceeded: with a removal count of 5 the
    // first update_cnt to decide is 7. Until then the write-back below uses the class already
    // kept.
    Ref fcnt(record_get(mobj, R_fcnt_removal));
    Ref limit(fcnt ? plus_one(fcnt.p) : nullptr);
    Ref updates(limit ? PyLong_FromLong(self->update_cnt) : nullptr);
    if (!updates)
        return -1;
    int deciding = PyObject_RichCompareBool(updates.p, limit.p, Py_GT);
    if (deciding < 0 || (deciding && decide_from_stats(self) < 0))
        return -1;
    return write_back_class(self, mobj, key.p);
}

/* What the steps of one update share. */
struct UpdateStep {
    int no_org = 0;      /* the record has no original box */
    Ref box[4];          /* the record's box items, in pixels */
    double n[4] = {};    /* nx0, ny0, nx1, ny1 */
    double cx = 0, cy = 0;
    double diff[4] = {}; /* |old - cx|, |old2 - cx|, |old - cy|, |old2 - cy| */
    double diff_nx = 0, diff_ny = 0;
    int is_vehi = 0;
};

/* 1. The record: kept, and its score and class refreshed from ours when it
 * has no original box, else ours from it. */
int update_record(ObjTrackObject *self, PyObject *mobj, UpdateStep &u)
{
    // The record is kept before anything can fail, so self refers to it even after an update that
    // was broken off.
    if (set_field(self, F_mobj, mobj) < 0)
        return -1;
    Ref bbox_org(record_get(mobj, R_bbox_org));
    if (!bbox_org)
        return -1;
    u.no_org = PyObject_RichCompareBool(bbox_org.p, names.zero_box, Py_EQ);
    if (u.no_org < 0)
        return -1;
    if (u.no_org) {
        if (set_record_fg(mobj, self->prev_fg_score) < 0)
            return -1;
        // Held across the call, since a record's setter may run code that replaces our attribute.
        Ref bclass(held(self->bclass_name));
        if (record_set(mobj, R_bclass_name, bclass.p) < 0)
            return -1;
        Ref name(held(self->class_name));
        if (record_set(mobj, R_class_name, name.p) < 0)
            return -1;
    } else {
        Ref fg(record_get(mobj, R_fg_score));
        // Saved as the record brought it, before the later steps rewrite the score. A following
        // record without an original box therefore starts from the detector's value and not from a
        // doubled or marked one.
        if (!fg || ext_to_uint32(fg.p, &self->prev_fg_score) < 0)
            return -1;
        Ref name(record_get(mobj, R_class_name));
        if (!name || set_field(self, F_class_name, name.p) < 0)
            return -1;
    }
    return 0;
}

/* 2. The box: life from the removal count, corners normalised. */
int update_box(ObjTrackObject *self, PyObject *mobj, UpdateStep &u)
{
    Ref bbox(record_get(mobj, R_bbox));
    if (!bbox)
        return -1;
    PyObject *items[4];
    if (unpack4(bbox.p, items) < 0)
        return -1;
    // The references pass to u.box before anything else can fail, so the early returns below
    // release them. They are needed until foreground_score, which may print them.
    for (int i = 0; i < 4; i++)
        u.box[i].p = items[i];
    {
        // The extra one pays for the countdown that process() makes in the same call: a removal
        // count of 5 gives life 6 here and 5 once the call is over.
        Ref fcnt(record_get(mobj, R_fcnt_removal));
        Ref life(fcnt ? plus_one(fcnt.p) : nullptr);
        if (!life || ext_to_int32(life.p, &self->life) < 0)
            return -1;
    }
    double *n = u.n;
    // Items 0 and 2 are x values and scale with norm_w; items 1 and 3 are y values and scale with
    // norm_h.
    PyObject *norm_w = class_constant(&ObjTrackType, names.norm_w);
    if (!norm_w || scaled_pixel(items[0], norm_w, &n[0]) < 0 ||
        scaled_pixel(items[2], norm_w, &n[2]) < 0)
        return -1;
    PyObject *norm_h = class_constant(&ObjTrackType, names.norm_h);
    if (!norm_h || scaled_pixel(items[1], norm_h, &n[1]) < 0 ||
        scaled_pixel(items[3], norm_h, &n[3]) < 0)
        return -1;
    return store_corners(self, n);
}

/* 4. Position: the time and the centre history shifted by one. */
int update_position(ObjTrackObject *self, PyObject *mobj, const UpdateStep &u)
{
    self->match = 1;
    {
        Ref ts(record_get(mobj, R_timestamp_us));
        if (!ts || ext_to_uint64(ts.p, &self->timestamp_us) < 0)
            return -1;
    }
    return shift_centre(self, u.cx, u.cy);
}

/* 6. Vehicle test: a car or bike class, unless the score marks it otherwise. */
int vehicle_test(PyObject *mobj, PyObject *class_text, UpdateStep &u)
{
    int is_vehi = vehicle_class(class_text);
    if (is_vehi < 0)
        return -1;
    Ref fg(record_get(mobj, R_fg_score));
    int marked = fg ? compare_long(fg.p, 9999, Py_EQ) : -1;
    if (marked < 0)
        return -1;
    if (marked) {
        // Cleared whatever the class, and the object then follows the non-vehicle steps for this
        // update. Nothing here is remembered for the next one.
        if (set_record_fg(mobj, 0) < 0)
            return -1;
        is_vehi = 0;
    }
    u.is_vehi = is_vehi;
    return 0;
}

/* 7. Moving test: a moving object restarts its stop box; a moving
 * non-vehicle of steady size is marked in the record. */
int moving_test(ObjTrackObject *self, PyObject *mobj, const UpdateStep &u)
{
    int steady = moving_steady(self, u.diff, u.diff_nx, u.diff_ny, u.cx, u.cy, u.is_vehi);
    if (steady < 0)
        return -1;
    return steady ? set_record_fg(mobj, 1234) : 0;
}

/* 9. Vehicle windows. Without a positive frame rate no window is kept (the
 * sums would only grow until they overflow); a window closes once the count
 * reaches the frame rate, also when the rate dropped below it. */
int vehicle_windows(ObjTrackObject *self, PyObject *mobj, const UpdateStep &u)
{
    Ref fps_value(record_get(mobj, R_fps));
    if (!fps_value)
        return -1;
    int has_rate = compare_long(fps_value.p, 0, Py_GT);
    if (has_rate < 0)
        return -1;
    if (has_rate) {
        if (window_add(self, u.n, u.cx, u.cy) < 0)
            return -1;
        Ref count(PyLong_FromLong(self->update_cnt2));
        // At a rate of 25 the window closes when the count reaches 25, and its average then covers
        // 26 frames with the carried one.
        int closes = count ? PyObject_RichCompareBool(count.p, fps_value.p, Py_GE) : -1;
        if (closes < 0 || (closes && window_close(self, u.n, u.cx, u.cy) < 0))
            return -1;
    }
    // Grows without a frame rate too, as the travel measure depends on it while the windows are
    // short.
    return extent_grow(self, u.cx, u.cy);
}

/* 11. Foreground score: the vehicle score, or the record's score doubled. */
int foreground_score(ObjTrackObject *self, PyObject *mobj, const UpdateStep &u)
{
    if (u.is_vehi) {
        int status = vehicle_score(self, mobj, u.diff);
        if (status < 0)
            return -1;
        // Status 1 is no failure: the values are printed, the record keeps its score and the
        // update goes on.
        PyObject *const box[4] = {u.box[0].p, u.box[1].p, u.box[2].p, u.box[3].p};
        if (status == 1 && report_zero_division(box) < 0)
            return -1;
        return 0;
    }
    Ref fg(record_get(mobj, R_fg_score));
    Ref two(fg ? PyLong_FromLong(2) : nullptr);
    // Python multiplication, so any numeric type works. It also doubles the mark of the moving
    // test: a steady moving non-vehicle leaves with 2468, not 1234.
    Ref doubled(two ? PyNumber_Multiply(fg.p, two.p) : nullptr);
    if (!doubled || record_set(mobj, R_fg_score, doubled.p) < 0)
        return -1;
    return 0;
}

/* 13./14. Class decision: normalised, continued, or left. */
int decide_class(ObjTrackObject *self, PyObject *mobj, const UpdateStep &u)
{
    Ref normalize(record_get(mobj, R_class_normalize));
    if (!normalize)
        return -1;
    int truth = PyObject_IsTrue(normalize.p);
    if (truth < 0)
        return -1;
    if (truth)
        return normalize_class(self, mobj);
    // A threshold of 0 or less turns the continuation off. Records without an original box are
    // skipped because update_record gave them our own class, and counting that would confirm the
    // decision with itself.
    if (self->cont_same_thr > 0 && !u.no_org)
        return continue_class(self, mobj);
    return 0;
}

/* The update through the record's attributes. */
int update_any_record(ObjTrackObject *self, PyObject *mobj)
{
    // The steps pass their results on through u and write to self and the record as they go. A
    // failure returns at once and leaves the finished steps in effect.
    UpdateStep u;
    if (update_record(self, mobj, u) < 0 || update_box(self, mobj, u) < 0)
        return -1;

    /* 3. reference point */
    if (reference_point(self->track_ref, u.n, &u.cx, &u.cy) < 0)
        return -1;
    // Needs the point from step 3, and must come before the motion measures, which read the
    // shifted history.
    if (update_position(self, mobj, u) < 0)
        return -1;

    /* 5. motion measures */
    Ref class_text(record_get(mobj, R_class_name));
    if (!class_text)
        return -1;
    motion_measures(self, u.n, u.cx, u.cy, u.diff, &u.diff_nx, &u.diff_ny);

    if (vehicle_test(mobj, class_text.p, u) < 0 || moving_test(self, mobj, u) < 0)
        return -1;

    /* 8. size and counter */
    if (count_update(self, u.diff_nx, u.diff_ny) < 0)
        return -1;

    // The windows go first because the vehicle score reads their sums and extent. The stop box
    // grows by the present centre before step 12 judges its size.
    if ((u.is_vehi && vehicle_windows(self, mobj, u) < 0) || grow_stop_box(self, u.cx, u.cy) < 0 ||
        foreground_score(self, mobj, u) < 0)
        return -1;

    /* 12. stop box reset */
    if (reset_outgrown_stop_box(self, u.n, u.cx, u.cy) < 0)
        return -1;
    return decide_class(self, mobj, u);
}

} // namespace

// An unknown class is entered even when its score is too low, with a total of 0. With a threshold
// of 90, scores of 95, 80 and 92 for one class give totals of 95, 95 and 187; starting with 80
// would give 0.
int add_class_score(PyObject *stats, PyObject *key, int known, int above, PyObject *score)
{
    if (known) {
        if (!above)
            return 0;
        Ref total(PyObject_GetItem(stats, key));
        // Follows Python's `stats[key] += score`, so the sum must be stored back even if the
        // addition changed the total in place.
        Ref sum(total ? PyNumber_InPlaceAdd(total.p, score) : nullptr);
        return sum && PyObject_SetItem(stats, key, sum.p) == 0 ? 0 : -1;
    }
    Ref zero(PyLong_FromLong(0));
    return zero && PyObject_SetItem(stats, key, above ? score : zero.p) == 0 ? 0 : -1;
}

int decide_from_stats(ObjTrackObject *self)
{
    PyObject *max = builtin(names.max);
    if (!max)
        return -1;
    // One reference for the choice and the lookup, so both see the same table even if code they
    // run replaces class_stat.
    Ref stats(held(self->class_stat));
    Ref best(largest_key(max, stats.p));
    if (!best || set_field(self, F_bclass_name, best.p) < 0)
        return -1;
    Ref value(get_item(stats.p, best.p));
    if (!value)
        return -1;
    // A best total of 0 means that no class has gathered a score worth deciding on, so the key
    // just stored is replaced by names.empty_bytes.
    int empty = compare_long(value.p, 0, Py_EQ);
    if (empty < 0 || (empty && set_field(self, F_bclass_name, names.empty_bytes) < 0))
        return -1;
    return 0;
}

int write_back_class(ObjTrackObject *self, PyObject *mobj, PyObject *record_bclass)
{
    Ref hold(held(self->bclass_name)); /* the comparison and the setter run code */
    PyObject *decided = hold.p;
    int differs = compare_objects(record_bclass, decided, Py_NE);
    // Passes on both outcomes: 0 when the record already carries the decided class and nothing
    // needs writing, -1 when the comparison failed.
    if (differs <= 0)
        return differs;
    // The two class attributes are written one after the other; if the decoding fails, the record
    // keeps the new bclass_name with its old class_name.
    if (record_set(mobj, R_bclass_name, decided) < 0)
        return -1;
    /* bytes.decode() is a strict UTF-8 decoding */
    Ref text(PyBytes_CheckExact(decided)
                 ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(decided), PyBytes_GET_SIZE(decided), nullptr)
                 : PyObject_CallMethodObjArgs(decided, names.decode, nullptr));
    if (!text)
        return -1;
    return record_set(mobj, R_class_name, text.p);
}

// A class is adopted after a run of equal records. With a threshold of 3, the first record of a
// new class sets the count to 0 and the next three raise it to 1, 2 and 3, so the fourth in a row
// takes over bclass_name.
int continue_class(ObjTrackObject *self, PyObject *mobj)
{
    Ref record_class(record_get(mobj, R_bclass_name));
    if (!record_class)
        return -1;
    Ref candidate(held(self->prev_bclass_name));
    int same = compare_objects(record_class.p, candidate.p, Py_EQ);
    if (same < 0)
        return -1;
    if (same) {
        if (add_int32(&self->cont_same_cnt, 1) < 0)
            return -1;
    } else {
        // A different class becomes the new candidate and the run starts over, while bclass_name
        // keeps the last adopted class.
        if (set_field(self, F_prev_bclass_name, record_class.p) < 0)
            return -1;
        self->cont_same_cnt = 0;
    }
    if (self->cont_same_cnt >= self->cont_same_thr &&
        set_field(self, F_bclass_name, record_class.p) < 0)
        return -1;
    // Until a new class is adopted, this puts the kept one back into the record, so a brief change
    // of class does not show in the output.
    return write_back_class(self, mobj, record_class.p);
}

int objtrack_update(ObjTrackObject *self, PyObject *mobj)
{
    // The exact type is required for the direct form; a subclass may override attributes and so
    // takes the path that reads and writes through them.
    if (Py_TYPE(mobj) == &MetaObjectType)
        return objtrack_update_meta(self, (MetaObject *)mobj);
    return update_any_record(self, mobj);
}
