/* draw_metaobjs_mpp: turns the tracked objects of one channel into drawing
 * records (box, reference points, class, colour by state) and draws them
 * into the frame with the interpreter lock released. */
#include "draw_py.h"

#include <string.h>

/* Precedence as collect_object applies it: COLOUR_NEAR replaces whatever was chosen before, then
   comes COLOUR_ACTIVE, then the class and score rules, with COLOUR_DEFAULT for the rest. */
#define COLOUR_ACTIVE 0xFF00FF
#define COLOUR_DEFAULT 0xFFFFFF
#define COLOUR_FILTERED 0x808080
#define COLOUR_PLATE 0x00FF00
#define COLOUR_LARGE_PLATE 0x0000FF
#define COLOUR_NEAR 0xFF0000
/* Pixels a plate box must keep clear of each frame edge: with w = 1920, X0 must be above 16 and X1
   below 1904. */
#define PLATE_EDGE 16

typedef struct {
    int32_t draw_org_bbox, draw_filtered, draw_class, draw_debug, draw_traj, draw_cover, w, h;
    /* Read once per call, so every object is judged against the same time. */
    double now;
} DRAW_OPTIONS;

/* New reference to obj.name converted by convert, or -1. */
static int get_point(PyObject *obj, const char *name, int32_t *x, int32_t *y)
{
    PyObject *value = PyObject_GetAttrString(obj, name);
    int status = value ? draw_to_point(value, x, y) : -1;
    Py_XDECREF(value);
    return status;
}

static int get_int32(PyObject *obj, const char *name, int32_t *out)
{
    PyObject *value = PyObject_GetAttrString(obj, name);
    int status = value ? ext_number_to_int32(value, out) : -1;
    Py_XDECREF(value);
    return status;
}

/* Returns 1, 0, or -1 with an exception set; callers test for a negative result first, since -1
   would count as true in a condition. */
static int get_truth(PyObject *obj, const char *name)
{
    PyObject *value = PyObject_GetAttrString(obj, name);
    int truth = value ? PyObject_IsTrue(value) : -1;
    Py_XDECREF(value);
    return truth;
}

/* The class text as bytes (a bytearray is copied, so it cannot change while
 * the lock is released); new reference or NULL. */
static PyObject *get_class_bytes(PyObject *mobj)
{
    PyObject *value = PyObject_GetAttrString(mobj, "bclass_name");
    if (!value)
        return NULL;
    /* Bytes are immutable, so the reference just obtained is passed on without a copy. */
    if (PyBytes_Check(value))
        return value;
    PyObject *copy = NULL;
    if (PyByteArray_Check(value))
        copy = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value));
    else
        PyErr_Format(PyExc_TypeError, "bclass_name must be bytes, not %.200s", Py_TYPE(value)->tp_name);
    Py_DECREF(value);
    return copy;
}

static int class_is(const char *text, Py_ssize_t length, const char *name)
{
    /* Comparing lengths first keeps memcmp inside both texts and makes the match exact; case
       counts, which is why callers list both "person" and "Person". */
    return (size_t)length == strlen(name) && memcmp(text, name, (size_t)length) == 0;
}

/* Fills one record; returns 1 when drawn, 0 when skipped, -1 on error. The
 * class bytes (a new reference) go to *class_ref when drawn. */
static int collect_object(PyObject *tid, PyObject *obj, const DRAW_OPTIONS *o, META_OBJECT_S *m,
                          PyObject **class_ref)
{
    memset(m, 0, sizeof *m);
    PyObject *mobj = PyObject_GetAttrString(obj, "mobj");
    if (!mobj)
        return -1;
    /* Starts as the error result, so a failed step only has to jump to done. */
    int result = -1;
    PyObject *class_bytes = NULL;
    PyObject *box_value = PyObject_GetAttrString(mobj, o->draw_org_bbox == 1 ? "bbox_org" : "bbox");
    float box[4];
    if (!box_value || draw_to_box(box_value, box) < 0)
        goto done;
    /* The box holds fractions of the frame: 0.25 with w = 1920 gives pixel 480. */
    m->s32X0 = draw_truncate((float)o->w * box[0]);
    m->s32Y0 = draw_truncate((float)o->h * box[1]);
    m->s32X1 = draw_truncate((float)o->w * box[2]);
    m->s32Y1 = draw_truncate((float)o->h * box[3]);
    if (get_point(obj, "cent", &m->s32CentX0, &m->s32CentY0) < 0 ||
        get_point(obj, "old_cent", &m->s32CentX1, &m->s32CentY1) < 0 ||
        get_point(obj, "old2_cent", &m->s32CentX2, &m->s32CentY2) < 0 ||
        ext_number_to_int32(tid, &m->s32TrackId) < 0)
        goto done;
    class_bytes = get_class_bytes(mobj);
    if (!class_bytes || get_int32(mobj, "score", &m->s32Score) < 0 ||
        get_int32(mobj, "fg_score", &m->s32FgScore) < 0)
        goto done;
    /* Points into class_bytes, so the record is usable only while the reference handed out through
       class_ref is held. */
    m->class_name = PyBytes_AS_STRING(class_bytes);
    m->u32Thick = 2;
    const char *text = PyBytes_AS_STRING(class_bytes);
    Py_ssize_t length = PyBytes_GET_SIZE(class_bytes);

    /* A copy, because masking changes the choice for this object alone while o serves the whole
       list. */
    int draw_filtered = o->draw_filtered;
    if (o->draw_cover) {
        int in_zone = get_truth(obj, "zone_enter_time");
        if (in_zone < 0)
            goto done;
        int masked = !in_zone && (class_is(text, length, "person") || class_is(text, length, "face") ||
                                  class_is(text, length, "Person"));
        m->cover = masked;
        /* Without this, a masked object with s32FgScore below 1 could be skipped further down and
           its cover flag would never reach the drawing layer. */
        if (masked)
            draw_filtered = 1;
    }

    PyObject *trig_value = PyObject_GetAttrString(obj, "last_trig_time");
    if (!trig_value)
        goto done;
    double trig = PyFloat_AsDouble(trig_value);
    Py_DECREF(trig_value);
    /* -1.0 is also a valid trigger time, so only the exception state tells whether the conversion
       failed. */
    if (trig == -1.0 && PyErr_Occurred())
        goto done;
    double active_duration = TOBJ_ACTIVE_DURATION;
    /* A negative time carries the trigger in its magnitude and shortens the duration to one
       second: -100 stays active up to and including now = 101. */
    if (trig < 0) {
        trig = -trig;
        active_duration = 1.0;
    }
    /* Negated so that the exact end of the duration still counts as active; a NaN trigger time
       does too. */
    int active = !(trig + active_duration < o->now);

    int skip = 0;
    uint32_t colour = COLOUR_DEFAULT;
    /* Tested before the class and score rules, so an active object is drawn whatever its class or
       s32FgScore. */
    if (active) {
        colour = COLOUR_ACTIVE;
    } else if (class_is(text, length, "lp")) {
        int64_t lw = (int64_t)m->s32X1 - m->s32X0, lh = (int64_t)m->s32Y1 - m->s32Y0;
        colour = COLOUR_FILTERED;
        /* In 64 bits: w and h are any 32-bit values the caller passes. */
        if (m->s32X1 < (int64_t)o->w - PLATE_EDGE && m->s32Y1 < (int64_t)o->h - PLATE_EDGE &&
            m->s32X0 > PLATE_EDGE && m->s32Y0 > PLATE_EDGE && lw > 100 && lh > 25) {
            colour = COLOUR_PLATE;
            /* The limits are strict: inside the margin, 101 x 26 and 240 x 80 both give
               COLOUR_PLATE, while 241 x 81 gives COLOUR_LARGE_PLATE. */
            if (lw > 240 && lh > 80)
                colour = COLOUR_LARGE_PLATE;
        }
    } else if (class_is(text, length, "abandoned") || length == 0) {
        /* Applies even with draw_filtered set; these objects are drawn only while active. */
        skip = 1;
    } else if (m->s32FgScore < 1) {
        colour = COLOUR_FILTERED;
        skip = !draw_filtered;
    }
    /* Read even for an object already marked to skip, so a failing attribute ends the call either
       way. A true value changes the colour but not the skip. */
    int near = get_truth(obj, "near_obj_dist");
    if (near < 0)
        goto done;
    if (near)
        colour = COLOUR_NEAR;
    m->u32Color = colour;
    if (skip) {
        result = 0;
        goto done;
    }
    *class_ref = class_bytes;
    /* The reference now belongs to the caller; clearing the local keeps the cleanup below from
       dropping it. */
    class_bytes = NULL;
    result = 1;
done:
    Py_XDECREF(class_bytes);
    Py_XDECREF(box_value);
    Py_DECREF(mobj);
    return result;
}

/* Reads the Python attributes into plain C records with the lock held, then draws all records in
   one call without it. An error in one object means that nothing is drawn. */
PyObject *draw_metaobjs_mpp(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    static char *names[] = {"tobj_list", "frame_addr", "draw_org_bbox", "draw_trig_only", "draw_filtered",
                            "draw_class", "draw_debug", "draw_traj", "draw_cover", "w", "h", NULL};
    PyObject *tobj_list, *frame_value;
    int draw_trig_only = 0;
    /* Positional, so the values must follow the field order of DRAW_OPTIONS; now is filled in
       further down. */
    DRAW_OPTIONS o = {1, 1, 1, 1, 1, 0, 1920, 1080, 0};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|iiiiiiiii:draw_metaobjs_mpp", names, &tobj_list,
                                     &frame_value, &o.draw_org_bbox, &draw_trig_only, &o.draw_filtered,
                                     &o.draw_class, &o.draw_debug, &o.draw_traj, &o.draw_cover, &o.w, &o.h))
        return NULL;
    uint64_t frame_addr;
    if (draw_to_address(frame_value, &frame_addr) < 0)
        return NULL;
    if (o.draw_org_bbox == 0)
        Py_RETURN_NONE;
    if (draw_current_time(&o.now) < 0)
        return NULL;
    PyObject *items = draw_items(tobj_list);
    if (!items)
        return NULL;
    META_OBJECT_S records[DRAW_MAX_OBJECTS];
    PyObject *class_refs[DRAW_MAX_OBJECTS];
    int32_t count = 0;
    int failed = 0;
    /* The limit counts drawn records, not list items: of 150 objects with 60 skipped, all 150 are
       examined and 90 drawn. */
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items) && count < DRAW_MAX_OBJECTS; i++) {
        PyObject *tid, *obj;
        PyObject *pair = draw_item_pair(items, i, &tid, &obj);
        /* A skipped object leaves count unchanged, so the next one reuses the slot and records and
           class_refs stay parallel. */
        int drawn = pair ? collect_object(tid, obj, &o, &records[count], &class_refs[count]) : -1;
        Py_XDECREF(pair);
        if (drawn < 0) {
            failed = 1;
            break;
        }
        count += drawn;
    }
    Py_DECREF(items);
    if (!failed && frame_addr != 0 && count > 0) {
        Py_BEGIN_ALLOW_THREADS
        mpp_draw_metaobj(records, count, frame_addr, o.draw_class, o.draw_debug, o.draw_traj, o.draw_cover);
        Py_END_ALLOW_THREADS
    }
    /* Runs after a failure too; the first count entries are exactly those that own a reference. */
    for (int32_t i = 0; i < count; i++)
        Py_DECREF(class_refs[i]);
    if (failed)
        return NULL;
    Py_RETURN_NONE;
}
