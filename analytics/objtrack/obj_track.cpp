/* ObjTrack: the tracked object of one track id, its 76 typed attributes,
 * the constructor from the first detection record and its life as a Python
 * object (collector, pickling refused). The update is in trajectory.cpp. */
#include "objtrack_internal.h"

#include <cmath>
#include <cstddef>
#include <cstring>

// Builds an ObjTrack from its first detection record and sets up the Python type around it.
// objtrack_create allocates the object, gives its fields starting values and runs construct, whose
// steps keep a fixed order because later ones read what earlier ones stored, such as track_ref,
// class_normalize_thr and cont_same_thr. The field table generated here from OBJTRACK_FIELDS
// drives attribute access, initialisation and release, and its EXT_GC flags choose what the
// collector visits. objtrack_setup must run before an object is created, since it completes the
// table and readies the type.
ext_field objtrack_fields[F_COUNT] = {
#define OBJTRACK_ENTRY(name, kind, ctype, flags) \
    {#name, kind, offsetof(ObjTrackObject, name), flags},
    OBJTRACK_FIELDS(OBJTRACK_ENTRY)
#undef OBJTRACK_ENTRY
};

namespace {

// One slot more than there are fields, for the zero entry that ends a getset list.
PyGetSetDef objtrack_getset[F_COUNT + 1];

/* Stores a new object into a field; steals `value` (NULL means failure). */
int store_new(ObjTrackObject *self, ObjTrackFieldIndex index, PyObject *value)
{
    if (!value)
        return -1;
    int status = set_field(self, index, value);
    // The field holds its own reference after a successful store, so the caller's one is dropped
    // on both outcomes.
    Py_DECREF(value);
    return status;
}

/* deque([], maxlen=<maxlen>) through the module global `deque`; while that
 * is still collections.deque, called as deque((), maxlen), which makes the
 * same deque without building the list and the keywords. */
PyObject *new_deque(PyObject *maxlen)
{
    PyObject *deque = module_global(names.deque);
    if (!deque)
        return nullptr;
    // Compares identity with the deque bound at import, so rebinding the module's global `deque`
    // leads to the general call below.
    if (deque == deque_type)
        return PyObject_CallFunctionObjArgs(deque, names.empty_tuple, maxlen, nullptr);
    PyObject *items = PyList_New(0);
    // Each object is made only if the previous one was, so the first failure leaves the rest NULL
    // and the releases below suit every path.
    PyObject *args = items ? PyTuple_Pack(1, items) : nullptr;
    PyObject *kwargs = args ? PyDict_New() : nullptr;
    PyObject *result = nullptr;
    if (kwargs && PyDict_SetItem(kwargs, names.maxlen, maxlen) == 0)
        result = PyObject_Call(deque, args, kwargs);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(items);
    return result;
}

// A NULL name means a fixed length of 10. Otherwise the length is looked up on ObjTrackType at
// each call, so a changed class constant affects tracks created afterwards, while a value set on a
// subclass is not consulted.
PyObject *new_deque_of(PyObject *constant_name)
{
    if (!constant_name) {
        PyObject *ten = PyLong_FromLong(10);
        if (!ten)
            return nullptr;
        PyObject *result = new_deque(ten);
        Py_DECREF(ten);
        return result;
    }
    PyObject *maxlen = class_constant(&ObjTrackType, constant_name);
    return maxlen ? new_deque(maxlen) : nullptr;
}

/* Converts a record attribute with one of the common converters. */
template <typename T, int (*Convert)(PyObject *, T *)>
int read_attr(PyObject *record, RecordField field, T *out)
{
    PyObject *value = record_get(record, field);
    if (!value)
        return -1;
    // The result goes straight into the caller's field, so a failed conversion ends construction
    // rather than falling back to a default.
    int status = Convert(value, out);
    Py_DECREF(value);
    return status;
}


/* Identity, times, the class fields and the thresholds of a new track. */
int construct_identity(ObjTrackObject *self, PyObject *mobj, PyObject *track_reference,
                       PyObject *class_normalize_thr)
{
    if (set_field(self, F_mobj, mobj) < 0)
        return -1;
    if (read_attr<int32_t, ext_to_int32>(mobj, R_tid, &self->tid) < 0)
        return -1;
    self->match = 0;
    self->new_ = 0;
    // The attribute is read once for each field, so a record that is not an exact MetaObject has
    // its getter run twice.
    if (read_attr<uint64_t, ext_to_uint64>(mobj, R_timestamp_us, &self->start_timestamp_us) < 0 ||
        read_attr<uint64_t, ext_to_uint64>(mobj, R_timestamp_us, &self->timestamp_us) < 0)
        return -1;
    self->last_trig_time = 0.0;
    if (read_attr<uint32_t, ext_to_uint32>(mobj, R_fg_score, &self->prev_fg_score) < 0)
        return -1;
    // bclass_name starts empty although the record carries one; the record's value is used later,
    // as the key in seed_class_stat.
    if (store_new(self, F_class_name, record_get(mobj, R_class_name)) < 0 ||
        set_field(self, F_bclass_name, names.empty_bytes) < 0)
        return -1;
    // track_ref and class_normalize_thr must be in place before construct_motion picks the
    // reference point and seed_class_stat compares the score.
    if (store_new(self, F_class_stat, PyDict_New()) < 0 ||
        ext_to_int32(track_reference, &self->track_ref) < 0 ||
        ext_to_uint32(class_normalize_thr, &self->class_normalize_thr) < 0)
        return -1;
    self->has_thumb = 0;
    return 0;
}

/* Life: the record's removal count plus one. */
int construct_life(ObjTrackObject *self, PyObject *mobj)
{
    PyObject *fcnt = record_get(mobj, R_fcnt_removal);
    if (!fcnt)
        return -1;
    PyObject *one = PyLong_FromLong(1);
    // Adding as Python integers avoids C overflow: a count of 5 gives a life of 6, while
    // 2147483647 reaches ext_to_int32 as 2147483648, which no int32 can hold, instead of wrapping
    // to a negative life.
    PyObject *life = one ? PyNumber_Add(fcnt, one) : nullptr;
    Py_XDECREF(one);
    Py_DECREF(fcnt);
    if (!life)
        return -1;
    int status = ext_to_int32(life, &self->life);
    Py_DECREF(life);
    return status < 0 ? -1 : 0;
}

/* The attribute, face, plate and 3-D fields, empty. */
int construct_empty_fields(ObjTrackObject *self)
{
    if (store_new(self, F_extra_attr, PyDict_New()) < 0)
        return -1;
    self->face_id = 0;
    // Empty strings can be shared between tracks because they are immutable; lists and dicts are
    // created anew for each track so that changing one does not alter another.
    if (set_field(self, F_face_name, names.empty_str) < 0 ||
        store_new(self, F_face_groups, PyList_New(0)) < 0 ||
        set_field(self, F_face_image, names.empty_str) < 0 ||
        set_field(self, F_platerec_text, names.empty_str) < 0)
        return -1;
    self->platerec_corr = 0;
    if (store_new(self, F_platerec_groups, PyList_New(0)) < 0 ||
        set_field(self, F_platerec_image, names.empty_str) < 0)
        return -1;
    self->pos_rd[0] = self->pos_rd[1] = 0;
    if (store_new(self, F_near_obj_dist, PyList_New(0)) < 0)
        return -1;
    self->valid3d = self->width3d = self->height3d = 0;
    self->speed3d = self->vx3d = self->vy3d = 0;
    return 0;
}

/* The record's box in pixels of the reference frame into n (nx0, ny0, nx1,
 * ny1) and the four corner pairs. */
int construct_box(ObjTrackObject *self, PyObject *mobj, double n[4])
{
    PyObject *box = record_get(mobj, R_bbox);
    if (!box)
        return -1;
    PyObject *items[4];
    int status = unpack4(box, items);
    Py_DECREF(box);
    if (status < 0)
        return -1;
    // Both scales are borrowed references, so unlike the four items they are not released below.
    PyObject *norm_w = class_constant(&ObjTrackType, names.norm_w);
    PyObject *norm_h = norm_w ? class_constant(&ObjTrackType, names.norm_h) : nullptr;
    status = norm_h ? 0 : -1;
    // The horizontal pair is scaled before the vertical one, and the chain stops at the first
    // failure, which decides the exception the caller sees.
    if (status == 0)
        status = scaled_pixel(items[0], norm_w, &n[0]) < 0 ||
                         scaled_pixel(items[2], norm_w, &n[2]) < 0 ||
                         scaled_pixel(items[1], norm_h, &n[1]) < 0 ||
                         scaled_pixel(items[3], norm_h, &n[3]) < 0
                     ? -1 : 0;
    for (auto *item : items)
        Py_DECREF(item);
    if (status < 0)
        return -1;
    // n holds whole pixels as doubles, so a coordinate too large for int32 is only rejected here,
    // when the corners are stored.
    if (store_pair(self->np0, n[0], n[1]) < 0 || store_pair(self->np1, n[2], n[1]) < 0 ||
        store_pair(self->np2, n[2], n[3]) < 0 || store_pair(self->np3, n[0], n[3]) < 0)
        return -1;
    return 0;
}

/* Centre, zones, trajectory and the size, window and range statistics,
 * all starting at the first box. */
int construct_motion(ObjTrackObject *self, const double n[4], PyObject *cont_same_thr)
{
    double cx, cy;
    if (reference_point(self->track_ref, n, &cx, &cy) < 0)
        return -1;
    if (store_pair(self->cent, cx, cy) < 0)
        return -1;
    // All three centres start equal, so differences between them are zero until an update moves
    // one.
    std::memcpy(self->old_cent, self->cent, sizeof self->cent);
    std::memcpy(self->old2_cent, self->cent, sizeof self->cent);

    // The stop time starts from the wall clock, not from the record's timestamp.
    if (store_new(self, F_zone_enter_time, PyDict_New()) < 0 ||
        store_new(self, F_last_zone_enter_time, PyDict_New()) < 0 ||
        now_seconds(&self->stop_start_time) < 0 ||
        store_new(self, F_ztrace, new_deque_of(names.ztrace_maxlen)) < 0 ||
        store_new(self, F_dir, PyDict_New()) < 0)
        return -1;
    self->travel_range[0] = self->travel_range[1] = 0.0f;
    self->travel_speed = 0.0f;
    self->update_cnt = self->update_cnt2 = 0;
    if (ext_to_int32(cont_same_thr, &self->cont_same_thr) < 0)
        return -1;
    self->cont_same_cnt = 0;
    // bclass_name is still the empty value from construct_identity, so this stores empty bytes;
    // clear_record_class replaces it when cont_same_thr is positive.
    if (set_field(self, F_prev_bclass_name, self->bclass_name) < 0)
        return -1;
    // The previous size is absolute but the sums below keep the sign: a box running from x 300 to
    // x 100 gives prev_w 200 and nw_sum -200.
    self->prev_w = (float)std::fabs(n[2] - n[0]);
    self->prev_h = (float)std::fabs(n[3] - n[1]);
    // NULL selects the length of 10. Both windows start empty, although the sums already include
    // the first box.
    if (store_new(self, F_cx_moving, new_deque_of(nullptr)) < 0 ||
        store_new(self, F_cy_moving, new_deque_of(nullptr)) < 0)
        return -1;
    if (double_to_int32(n[2] - n[0], &self->nw_sum) < 0 ||
        double_to_int32(n[3] - n[1], &self->nh_sum) < 0)
        return -1;
    self->force_fg = 0;
    int32_t icx, icy;
    // The centre is truncated toward zero, so 240.5 becomes 240, matching what store_pair put into
    // cent.
    if (double_to_int32(cx, &icx) < 0 || double_to_int32(cy, &icy) < 0)
        return -1;
    // Minimum and maximum start at the same point, giving a range of zero, and the sum starts with
    // this first centre rather than at 0.
    self->min_cx = self->max_cx = self->sum_cx = self->stop_min_cx = self->stop_max_cx = icx;
    self->min_cy = self->max_cy = self->sum_cy = self->stop_min_cy = self->stop_max_cy = icy;
    self->gx = self->gy = self->gvx = self->gvy = self->gw = self->gh = self->gspeed = 0;
    return 0;
}

/* Class statistics seeded by the first detection: its score when above the
 * threshold, else 0. The key's hash runs code that may replace class_stat
 * (the half-built object is reachable through the collector). */
int seed_class_stat(ObjTrackObject *self, PyObject *mobj)
{
    PyObject *score = record_get(mobj, R_score);
    PyObject *key = score ? record_get(mobj, R_bclass_name) : nullptr;
    // The threshold becomes a Python integer so that the comparison follows Python's rules
    // whatever type the score has.
    PyObject *threshold = key ? PyLong_FromUnsignedLong(self->class_normalize_thr) : nullptr;
    int status = -1;
    if (threshold) {
        // The comparison is strict: with the default threshold of 90, a score of 99 seeds 99 but a
        // score of 90 seeds 0. A negative result means the comparison raised, and nothing is
        // stored.
        int greater = PyObject_RichCompareBool(score, threshold, Py_GT);
        if (greater >= 0) {
            PyObject *zero = greater ? nullptr : PyLong_FromLong(0);
            // A borrowed pointer to either the score or the new zero; the owning variables are
            // released below.
            PyObject *value = greater ? score : zero;
            if (value) {
                Ref stats(held(self->class_stat));
                status = PyObject_SetItem(stats.p, key, value);
            }
            Py_XDECREF(zero);
        }
    }
    Py_XDECREF(threshold);
    Py_XDECREF(key);
    Py_XDECREF(score);
    return status < 0 ? -1 : 0;
}

/* The record's class cleared while it is normalised or continued. */
int clear_record_class(ObjTrackObject *self, PyObject *mobj)
{
    PyObject *normalize = record_get(mobj, R_class_normalize);
    if (!normalize)
        return -1;
    int truth = PyObject_IsTrue(normalize);
    Py_DECREF(normalize);
    if (truth < 0 || (truth && record_set(mobj, R_class_name, names.empty_str) < 0))
        return -1;
    // The record's bclass_name is saved in prev_bclass_name before it is blanked; in the other
    // order the class would be lost. The default cont_same_thr of 3 takes this branch.
    if (self->cont_same_thr > 0) {
        if (store_new(self, F_prev_bclass_name, record_get(mobj, R_bclass_name)) < 0 ||
            record_set(mobj, R_bclass_name, names.empty_bytes) < 0 ||
            record_set(mobj, R_class_name, names.empty_str) < 0)
            return -1;
    }
    return 0;
}

/* Steps of the constructor after allocation; the caller discards the object
 * on failure. */
int construct(ObjTrackObject *self, PyObject *mobj, PyObject *track_reference,
              PyObject *class_normalize_thr, PyObject *cont_same_thr)
{
    double n[4];
    if (construct_identity(self, mobj, track_reference, class_normalize_thr) < 0 ||
        construct_life(self, mobj) < 0 || construct_empty_fields(self) < 0 ||
        construct_box(self, mobj, n) < 0 || construct_motion(self, n, cont_same_thr) < 0 ||
        seed_class_stat(self, mobj) < 0)
        return -1;
    if (store_new(self, F_tlog, new_deque_of(names.tlog_maxlen)) < 0)
        return -1;
    // Comes last because construct_identity and seed_class_stat need the class names it may blank.
    // The earlier steps do not write to the record.
    return clear_record_class(self, mobj);
}

PyObject *objtrack_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"mobj", "track_reference", "class_normalize_thr",
                                   "cont_same_thr", nullptr};
    PyObject *mobj, *track_reference = default_track_reference;
    PyObject *threshold = nullptr, *cont = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOO:ObjTrack", const_cast<char **>(kwlist),
                                     &mobj, &track_reference, &threshold, &cont))
        return nullptr;
    // Defaults have owning pointers of their own, so the cleanup releases only integers made here
    // and never the borrowed arguments.
    PyObject *default_threshold = nullptr, *default_cont = nullptr;
    if (!threshold)
        threshold = default_threshold = PyLong_FromLong(90);
    if (!cont)
        cont = default_cont = PyLong_FromLong(3);
    PyObject *result = nullptr;
    // A NULL here means that making a default failed, and its exception is already set.
    if (threshold && cont)
        result = objtrack_create(type, mobj, track_reference, threshold, cont);
    Py_XDECREF(default_cont);
    Py_XDECREF(default_threshold);
    return result;
}

PyObject *objtrack_update_method(PyObject *self, PyObject *mobj)
{
    if (objtrack_update((ObjTrackObject *)self, mobj) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/* Offsets of the collector-visited fields in declaration order, taken from
 * the table at setup: the collector walks 13 fields, not all 76 entries. */
Py_ssize_t visited_offsets[F_COUNT];
int visited_count = 0;

// Fields holding str or bytes are not flagged for the collector, since such objects cannot form
// reference cycles. Py_VISIT skips NULL and returns early when the visitor reports a nonzero
// result.
int objtrack_traverse(PyObject *self, visitproc visit, void *arg)
{
    for (int i = 0; i < visited_count; i++) {
        PyObject *object = *(PyObject **)((char *)self + visited_offsets[i]);
        Py_VISIT(object);
    }
    return 0;
}

int objtrack_clear(PyObject *self)
{
    ext_clear(self, objtrack_fields, F_COUNT);
    return 0;
}

void objtrack_dealloc(PyObject *self)
{
    // Untracking comes first because releasing fields can run Python code and start a collection,
    // which must not traverse a half-released object.
    PyObject_GC_UnTrack(self);
    EXT_TRASHCAN_BEGIN(self, objtrack_dealloc)
    ext_release(self, objtrack_fields, F_COUNT);
    // Goes through the actual type, because BASETYPE allows subclasses with a different tp_free.
    Py_TYPE(self)->tp_free(self);
    EXT_TRASHCAN_END(self)
}

PyMethodDef objtrack_methods[] = {
    {"update_trajectory", (PyCFunction)objtrack_update_method, METH_O, nullptr},
    EXT_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PyObject *objtrack_create(PyTypeObject *type, PyObject *mobj, PyObject *track_reference,
                          PyObject *class_normalize_thr, PyObject *cont_same_thr)
{
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    // Must precede construct, which can run Python code through record getters while the object is
    // already visible to the collector.
    ext_init_none(self, objtrack_fields, F_COUNT);
    if (construct((ObjTrackObject *)self, mobj, track_reference, class_normalize_thr,
                  cont_same_thr) < 0) {
        // Dropping the creation reference normally leads to objtrack_dealloc, so a failed
        // construction needs no cleanup of its own for the fields already set.
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

PyTypeObject ObjTrackType{};

int objtrack_setup(void)
{
    // `new` is a C++ keyword, so the member is new_ while Python sees "new". The rename has to
    // come before the getset list is filled from the table.
    objtrack_fields[F_new_].name = "new";
    // Resetting the count makes a repeated setup rebuild the offset list instead of appending
    // beyond its end.
    visited_count = 0;
    for (const ext_field &field : objtrack_fields)
        if (field.flags & EXT_GC)
            visited_offsets[visited_count++] = field.offset;
    ext_fill_getset(objtrack_fields, F_COUNT, objtrack_getset);
    PyTypeObject *t = &ObjTrackType;
    ((PyObject *)t)->ob_refcnt = 1;
    t->tp_name = "pelu3.objtrack.ObjTrack";
    t->tp_basicsize = sizeof(ObjTrackObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t->tp_new = objtrack_new;
    t->tp_dealloc = objtrack_dealloc;
    t->tp_traverse = objtrack_traverse;
    t->tp_clear = objtrack_clear;
    t->tp_getset = objtrack_getset;
    t->tp_methods = objtrack_methods;
    t->tp_free = PyObject_GC_Del;
    // Runs once the slots are filled, because it derives inherited slots and the type's dictionary
    // from them; module_init later writes constants into that dictionary.
    return PyType_Ready(t);
}
