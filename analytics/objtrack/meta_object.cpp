/* MetaObject: the detection record of one frame, a typed value holder that
 * the tracker reads and the tracked objects rewrite. */
#include "objtrack_internal.h"

#include <cstddef>

namespace {

#define META_FIELD(name, kind, flags) {#name, kind, offsetof(MetaObject, name), flags}
const ext_field meta_fields[] = {
    META_FIELD(class_name, EXT_STR, 0),
    META_FIELD(bclass_name, EXT_BYTES, 0),
    META_FIELD(bbox, EXT_BOX_FLOAT32, 0),
    META_FIELD(bbox_org, EXT_BOX_FLOAT32, 0),
    META_FIELD(score, EXT_UINT32, 0),
    META_FIELD(fg_score, EXT_UINT32, 0),
    META_FIELD(tid, EXT_INT32, 0),
    META_FIELD(timestamp_us, EXT_UINT64, 0),
    META_FIELD(fcnt_removal, EXT_INT32, 0),
    META_FIELD(class_normalize, EXT_INT32, 0),
    META_FIELD(fps, EXT_INT32, 0),
    META_FIELD(meta_attrs, EXT_DICT, EXT_GC),
};
#undef META_FIELD
constexpr Py_ssize_t meta_count = sizeof meta_fields / sizeof meta_fields[0];
static_assert(meta_count == R_meta_attrs + 1, "one RecordField per field");

PyGetSetDef meta_getset[meta_count + 1];

/* Box argument of the constructor: any iterable of four numbers. */
int set_box_argument(PyObject *self, PyObject *value, const ext_field *field)
{
    PyObject *tuple = PySequence_Tuple(value);
    if (!tuple || PyTuple_GET_SIZE(tuple) != 4) {
        if (!tuple && !PyErr_ExceptionMatches(PyExc_TypeError))
            return -1;
        PyErr_Clear();
        Py_XDECREF(tuple);
        PyErr_Format(PyExc_TypeError, "Expected %.16s of size %d, got %.200s", "a tuple", 4,
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    int status = ext_set(self, tuple, field);
    Py_DECREF(tuple);
    return status;
}

PyObject *meta_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"class_name", "bbox", "bbox_org", "score", "fg_score",
                                   "tid", "timestamp_us", "fcnt_removal", "class_normalize",
                                   "cur_fps", "attrs", nullptr};
    PyObject *a[11] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOOOOOOO|O:MetaObject",
                                     const_cast<char **>(kwlist), &a[0], &a[1], &a[2], &a[3],
                                     &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10]))
        return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    ext_init_none(self, meta_fields, meta_count);
    PyObject *encoded = nullptr;
    if (ext_set(self, a[0], &meta_fields[R_class_name]) < 0)
        goto fail;
    encoded = PyObject_CallMethod(a[0], "encode", nullptr);
    if (!encoded || ext_set(self, encoded, &meta_fields[R_bclass_name]) < 0)
        goto fail;
    Py_CLEAR(encoded);
    if (set_box_argument(self, a[1], &meta_fields[R_bbox]) < 0 ||
        set_box_argument(self, a[2], &meta_fields[R_bbox_org]) < 0)
        goto fail;
    for (int i = 3; i <= 9; i++)
        if (ext_set(self, a[i], &meta_fields[R_score + (i - 3)]) < 0)
            goto fail;
    /* Each record gets its own dict when none is given, so keys set on one
     * record never appear on another. */
    if (a[10]) {
        if (ext_set(self, a[10], &meta_fields[R_meta_attrs]) < 0)
            goto fail;
    } else {
        PyObject *attrs = PyDict_New();
        if (!attrs)
            goto fail;
        int status = ext_set(self, attrs, &meta_fields[R_meta_attrs]);
        Py_DECREF(attrs);
        if (status < 0)
            goto fail;
    }
    return self;
fail:
    Py_XDECREF(encoded);
    Py_DECREF(self);
    return nullptr;
}

int meta_traverse(PyObject *self, visitproc visit, void *arg)
{
    return ext_traverse(self, meta_fields, meta_count, visit, arg);
}

int meta_clear(PyObject *self)
{
    ext_clear(self, meta_fields, meta_count);
    return 0;
}

void meta_dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    ext_release(self, meta_fields, meta_count);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef meta_methods[] = {
    EXT_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PyTypeObject MetaObjectType{};

static PyObject *record_name(RecordField field)
{
    PyObject *const table[] = {names.class_name, names.bclass_name, names.bbox,
                               names.bbox_org, names.score, names.fg_score, names.tid,
                               names.timestamp_us, names.fcnt_removal, names.class_normalize,
                               names.fps, names.meta_attrs};
    return table[field];
}

PyObject *record_get(PyObject *mobj, RecordField field)
{
    if (Py_TYPE(mobj) == &MetaObjectType)
        return ext_get(mobj, &meta_fields[field]);
    return PyObject_GetAttr(mobj, record_name(field));
}

int record_set(PyObject *mobj, RecordField field, PyObject *value)
{
    if (Py_TYPE(mobj) == &MetaObjectType)
        return ext_set(mobj, value, &meta_fields[field]);
    return PyObject_SetAttr(mobj, record_name(field), value);
}

int metaobject_setup(void)
{
    ext_fill_getset(meta_fields, meta_count, meta_getset);
    PyTypeObject *t = &MetaObjectType;
    ((PyObject *)t)->ob_refcnt = 1;
    t->tp_name = "pelu3.objtrack.MetaObject";
    t->tp_basicsize = sizeof(MetaObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t->tp_new = meta_new;
    t->tp_dealloc = meta_dealloc;
    t->tp_traverse = meta_traverse;
    t->tp_clear = meta_clear;
    t->tp_getset = meta_getset;
    t->tp_methods = meta_methods;
    t->tp_free = PyObject_GC_Del;
    return PyType_Ready(t);
}
