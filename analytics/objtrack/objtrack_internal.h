/* Shared declarations of the objtrack module: the three extension types,
 * the tracked-object record layout, interned attribute names and the
 * module-level lookups (class constants, globals, built-ins). */
#ifndef OBJTRACK_INTERNAL_H
#define OBJTRACK_INTERNAL_H

#include "ext_attr.h"

#include <cstdint>

typedef int32_t pair_i32[2];
typedef float pair_f32[2];

/* X(name, kind, C type, flags), in declaration order. */
#define OBJTRACK_FIELDS(X)                                  \
    X(tid, EXT_INT32, int32_t, 0)                           \
    X(match, EXT_INT32, int32_t, 0)                         \
    X(new_, EXT_INT32, int32_t, 0)                          \
    X(timestamp_us, EXT_UINT64, uint64_t, 0)                \
    X(start_timestamp_us, EXT_UINT64, uint64_t, 0)          \
    X(last_trig_time, EXT_FLOAT64, double, 0)               \
    X(life, EXT_INT32, int32_t, 0)                          \
    X(cent, EXT_PAIR_INT32, pair_i32, 0)                    \
    X(old_cent, EXT_PAIR_INT32, pair_i32, 0)                \
    X(old2_cent, EXT_PAIR_INT32, pair_i32, 0)               \
    X(np0, EXT_PAIR_INT32, pair_i32, 0)                     \
    X(np1, EXT_PAIR_INT32, pair_i32, 0)                     \
    X(np2, EXT_PAIR_INT32, pair_i32, 0)                     \
    X(np3, EXT_PAIR_INT32, pair_i32, 0)                     \
    X(travel_range, EXT_PAIR_FLOAT32, pair_f32, 0)          \
    X(travel_speed, EXT_FLOAT32, float, 0)                  \
    X(min_cx, EXT_INT32, int32_t, 0)                        \
    X(max_cx, EXT_INT32, int32_t, 0)                        \
    X(min_cy, EXT_INT32, int32_t, 0)                        \
    X(max_cy, EXT_INT32, int32_t, 0)                        \
    X(sum_cx, EXT_INT32, int32_t, 0)                        \
    X(sum_cy, EXT_INT32, int32_t, 0)                        \
    X(stop_min_cx, EXT_INT32, int32_t, 0)                   \
    X(stop_max_cx, EXT_INT32, int32_t, 0)                   \
    X(stop_min_cy, EXT_INT32, int32_t, 0)                   \
    X(stop_max_cy, EXT_INT32, int32_t, 0)                   \
    X(zone_enter_time, EXT_DICT, PyObject *, EXT_GC)        \
    X(last_zone_enter_time, EXT_DICT, PyObject *, EXT_GC)   \
    X(class_name, EXT_STR, PyObject *, 0)                   \
    X(bclass_name, EXT_BYTES, PyObject *, 0)                \
    X(class_stat, EXT_DICT, PyObject *, EXT_GC)             \
    X(stop_start_time, EXT_UINT32, uint32_t, 0)             \
    X(mobj, EXT_OBJECT, PyObject *, EXT_GC)                 \
    X(gx, EXT_INT32, int32_t, 0)                            \
    X(gy, EXT_INT32, int32_t, 0)                            \
    X(gvx, EXT_INT32, int32_t, 0)                           \
    X(gvy, EXT_INT32, int32_t, 0)                           \
    X(gw, EXT_INT32, int32_t, 0)                            \
    X(gh, EXT_INT32, int32_t, 0)                            \
    X(gspeed, EXT_INT32, int32_t, 0)                        \
    X(dir, EXT_OBJECT, PyObject *, EXT_GC)                  \
    X(ztrace, EXT_OBJECT, PyObject *, EXT_GC)               \
    X(tlog, EXT_OBJECT, PyObject *, EXT_GC)                 \
    X(update_cnt, EXT_INT32, int32_t, 0)                    \
    X(update_cnt2, EXT_INT32, int32_t, 0)                   \
    X(nw_sum, EXT_INT32, int32_t, 0)                        \
    X(nh_sum, EXT_INT32, int32_t, 0)                        \
    X(cx_moving, EXT_OBJECT, PyObject *, EXT_GC)            \
    X(cy_moving, EXT_OBJECT, PyObject *, EXT_GC)            \
    X(cont_same_cnt, EXT_INT32, int32_t, 0)                 \
    X(cont_same_thr, EXT_INT32, int32_t, 0)                 \
    X(prev_bclass_name, EXT_BYTES, PyObject *, 0)           \
    X(force_fg, EXT_INT32, int32_t, 0)                      \
    X(prev_w, EXT_FLOAT32, float, 0)                        \
    X(prev_h, EXT_FLOAT32, float, 0)                        \
    X(prev_fg_score, EXT_UINT32, uint32_t, 0)               \
    X(class_normalize_thr, EXT_UINT32, uint32_t, 0)         \
    X(track_ref, EXT_INT32, int32_t, 0)                     \
    X(extra_attr, EXT_DICT, PyObject *, EXT_GC)             \
    X(face_id, EXT_INT32, int32_t, 0)                       \
    X(face_name, EXT_STR, PyObject *, 0)                    \
    X(face_groups, EXT_LIST, PyObject *, EXT_GC)            \
    X(face_image, EXT_STR, PyObject *, 0)                   \
    X(platerec_text, EXT_STR, PyObject *, 0)                \
    X(platerec_corr, EXT_INT32, int32_t, 0)                 \
    X(platerec_groups, EXT_LIST, PyObject *, EXT_GC)        \
    X(platerec_image, EXT_STR, PyObject *, 0)               \
    X(pos_rd, EXT_PAIR_INT32, pair_i32, 0)                  \
    X(near_obj_dist, EXT_LIST, PyObject *, EXT_GC)          \
    X(has_thumb, EXT_INT32, int32_t, 0)                     \
    X(valid3d, EXT_INT32, int32_t, 0)                       \
    X(width3d, EXT_INT32, int32_t, 0)                       \
    X(height3d, EXT_INT32, int32_t, 0)                      \
    X(speed3d, EXT_INT32, int32_t, 0)                       \
    X(vx3d, EXT_INT32, int32_t, 0)                          \
    X(vy3d, EXT_INT32, int32_t, 0)

struct ObjTrackObject {
    PyObject_HEAD
#define OBJTRACK_MEMBER(name, kind, ctype, flags) ctype name;
    OBJTRACK_FIELDS(OBJTRACK_MEMBER)
#undef OBJTRACK_MEMBER
};

/* Interned names of the attributes read from records and objects. */
struct Names {
    PyObject *tid, *new_, *life, *update_trajectory, *bbox, *bbox_org, *score, *fg_score,
        *class_name, *bclass_name, *timestamp_us, *fcnt_removal, *class_normalize, *fps,
        *copy, *append, *decode, *time, *get, *key, *maxlen, *car, *bike, *empty_str,
        *empty_bytes, *empty_tuple, *zero_box, *norm_w, *norm_h, *ztrace_maxlen, *tlog_maxlen, *deque,
        *CENTROID, *BOTTOM, *TOP, *LEFT, *RIGHT, *max, *min, *print, *items, *meta_attrs;
};
extern Names names;

/* The detection record; its fields follow the attribute table of
 * meta_object.cpp. */
struct MetaObject {
    PyObject_HEAD
    PyObject *class_name;
    PyObject *bclass_name;
    float bbox[4];
    float bbox_org[4];
    uint32_t score;
    uint32_t fg_score;
    int32_t tid;
    uint64_t timestamp_us;
    int32_t fcnt_removal;
    int32_t class_normalize;
    int32_t fps;
    PyObject *meta_attrs;
};

extern PyTypeObject MetaObjectType;
extern PyTypeObject TrackerType;
extern PyTypeObject ObjTrackType;

/* The module's namespace (globals `deque`, `time`, `np`); borrowed, set at
 * import. */
extern PyObject *module_dict;
/* collections.deque as bound at import. */
extern PyObject *deque_type;
/* The interpreter's built-in max as found at import. */
extern PyObject *builtin_max;
/* Default of `track_reference`, taken from Tracker.CENTROID at import. */
extern PyObject *default_track_reference;

int metaobject_setup(void);

/* Attributes of a detection record, in MetaObject's declaration order. */
enum RecordField {
    R_class_name, R_bclass_name, R_bbox, R_bbox_org, R_score, R_fg_score, R_tid,
    R_timestamp_us, R_fcnt_removal, R_class_normalize, R_fps, R_meta_attrs
};
/* Reads (new reference) or writes an attribute of a record: through the
 * field table for an exact MetaObject, through the attribute protocol for
 * any other object. Same conversions and errors either way. */
PyObject *record_get(PyObject *mobj, RecordField field);
int record_set(PyObject *mobj, RecordField field, PyObject *value);
int tracker_setup(void);
int objtrack_setup(void);
int names_setup(void);

/* New ObjTrack from a record, with the Python-level argument objects. */
PyObject *objtrack_create(PyTypeObject *type, PyObject *mobj, PyObject *track_reference,
                          PyObject *class_normalize_thr, PyObject *cont_same_thr);
/* The per-detection update; returns 0 or -1 with an exception set. */
int objtrack_update(ObjTrackObject *self, PyObject *mobj);

/* Lookups done at every use: a class constant (borrowed), a module global
 * (borrowed), a built-in (borrowed); NULL with AttributeError/NameError. */
PyObject *class_constant(PyTypeObject *type, PyObject *name);
PyObject *module_global(PyObject *name);
PyObject *builtin(PyObject *name);

/* Unpacks an iterable into exactly four new references, with the unpacking
 * errors of Python's own assignment. */
int unpack4(PyObject *iterable, PyObject *out[4]);
/* int(value * scale) as a double holding the exact integer. */
int scaled_pixel(PyObject *value, PyObject *scale, double *out);
/* The same for a value held as a C double. */
int scaled_double(double value, PyObject *scale, double *out);
/* Reference point of a box by reference code, the code compared for equality
 * with Tracker.CENTROID, BOTTOM, TOP and LEFT in that order. */
int reference_point(int32_t track_ref, const double n[4], double *cx, double *cy);
/* int(time.time()) converted to an unsigned 32-bit value. */
int now_seconds(uint32_t *out);
/* Python's floor division of integers; b must be nonzero. */
int64_t floor_div(int64_t a, int64_t b);
/* mapping[key] (new reference), a dict read directly. */
PyObject *get_item(PyObject *mapping, PyObject *key);
/* Sets an attribute to a new Python int; 0 or -1. */
int set_attr_long(PyObject *object, PyObject *name, long long value);
/* Attribute table of ObjTrack, indexed by F_<name>. */
enum ObjTrackFieldIndex {
#define OBJTRACK_INDEX(name, kind, ctype, flags) F_##name,
    OBJTRACK_FIELDS(OBJTRACK_INDEX)
#undef OBJTRACK_INDEX
    F_COUNT
};
extern ext_field objtrack_fields[F_COUNT];
/* Stores a field through its typed setter (exact-type and range rules). */
static inline int set_field(ObjTrackObject *self, ObjTrackFieldIndex index, PyObject *value)
{
    return ext_set((PyObject *)self, value, &objtrack_fields[index]);
}

/* Holder of one new reference, released when it leaves scope. */
struct Ref {
    PyObject *p = nullptr;
    Ref() = default;
    explicit Ref(PyObject *object) : p(object) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p); }
    explicit operator bool() const { return p != nullptr; }
};

/* A new reference to what an object field holds now. Hashes, comparisons
 * and getters run Python code that may replace the field: a step that uses
 * the object across such code holds it for as long as it uses it. */
static inline PyObject *held(PyObject *field)
{
    Py_INCREF(field);
    return field;
}

/* ext_double_to_int32 with the common in-range case inline: truncation
 * toward zero; NaN, infinities and values out of range take the shared
 * function for its error. */
static inline int double_to_int32(double value, int32_t *out)
{
    if (value > -2147483649.0 && value < 2147483648.0) {
        *out = (int32_t)value;
        return 0;
    }
    return ext_double_to_int32(value, out);
}

/* Stores a point into an int32 pair as the pair setter does: both
 * coordinates truncated, or neither changed. */
static inline int store_pair(pair_i32 pair, double x, double y)
{
    int32_t a, b;
    if (double_to_int32(x, &a) < 0 || double_to_int32(y, &b) < 0)
        return -1;
    pair[0] = a;
    pair[1] = b;
    return 0;
}

#endif
