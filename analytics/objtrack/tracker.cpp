/* Tracker: the per-channel entry of objtrack. process() keeps one tracked
 * object per track id and counts objects without detections down;
 * filter_mobjs() copies the exclusion zones into caller-owned arrays. */
#include "objtrack_internal.h"

#define NO_IMPORT_ARRAY
// Because NO_IMPORT_ARRAY is set, the numpy header declares its API table as an extern with this
// name. The table must have been imported before view() calls PyArray_New, or that call goes
// through an empty pointer.
#define PY_ARRAY_UNIQUE_SYMBOL objtrack_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>

namespace {

// Instance layout. The object pointers are reached through tracker_fields by offset, so a field
// added here needs a row there and an index in the enum if it is to be initialised, traversed and
// released with the others.
struct TrackerObject {
    PyObject_HEAD
    int32_t max_objs;
    // The list last handed to process(), an empty list before that.
    PyObject *mtbl;
    // None or a list. filter_mobjs() applies the unchecked PyList macros to it, so no other type
    // may be stored here.
    PyObject *exclude_zones;
    // Maps track id to tracked object. An exact dict is accessed directly; a subclass goes through
    // the general protocols, so that its overridden methods take effect.
    PyObject *tobj_list;
};

#define TRACKER_FIELD(name, kind, flags) {#name, kind, offsetof(TrackerObject, name), flags}
// The order of the rows must match the T_ enum below, which indexes this table: T_TOBJ_LIST is 3
// and so has to name the fourth row.
const ext_field tracker_fields[] = {
    TRACKER_FIELD(max_objs, EXT_INT32, 0),
    TRACKER_FIELD(mtbl, EXT_LIST, EXT_GC),
    TRACKER_FIELD(exclude_zones, EXT_LIST, EXT_GC),
    TRACKER_FIELD(tobj_list, EXT_DICT, EXT_GC),
};
#undef TRACKER_FIELD
constexpr Py_ssize_t tracker_count = sizeof tracker_fields / sizeof tracker_fields[0];
enum { T_MAX_OBJS, T_MTBL, T_EXCLUDE_ZONES, T_TOBJ_LIST };

// One entry longer than the field table; that last entry stays zero and ends the list for
// PyType_Ready.
PyGetSetDef tracker_getset[tracker_count + 1];


// Construction is complete here, as the type sets no tp_init. The fields are initialised straight
// after allocation because any later failure drops the object, and tracker_dealloc then releases
// whatever they hold.
PyObject *tracker_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"max_objs", "exclude_zones", nullptr};
    PyObject *max_objs = nullptr, *zones = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:Tracker", const_cast<char **>(kwlist),
                                     &max_objs, &zones))
        return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    ext_init_none(self, tracker_fields, tracker_count);
    TrackerObject *t = (TrackerObject *)self;
    // Stands when max_objs is omitted; a given value is converted by ext_set and replaces it.
    t->max_objs = 100;
    Ref list(PyList_New(0)), dict(PyDict_New());
    // The order matters: list and dict are tested for null before their pointers are handed to
    // ext_set.
    if ((max_objs && ext_set(self, max_objs, &tracker_fields[T_MAX_OBJS]) < 0) || !list ||
        !dict || ext_set(self, list.p, &tracker_fields[T_MTBL]) < 0 ||
        ext_set(self, dict.p, &tracker_fields[T_TOBJ_LIST]) < 0 ||
        ext_set(self, zones, &tracker_fields[T_EXCLUDE_ZONES]) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

/* The object stored under the record's track id (new reference), or NULL:
 * with *known 0 when there is none, -1 on failure. The search's hashes and
 * key comparisons may replace tobj_list; it goes on in the table it began. */
PyObject *known_object(TrackerObject *t, PyObject *tid, int *known)
{
    Ref table(held(t->tobj_list));
    if (PyDict_CheckExact(table.p)) {
        // Returns a borrowed reference and sets no exception for a plain miss, so PyErr_Occurred
        // tells a missing key from a failed hash or comparison. The reference is then raised to
        // match the new one PyObject_GetItem gives below.
        PyObject *object = PyDict_GetItemWithError(table.p, tid);
        *known = object ? 1 : PyErr_Occurred() ? -1 : 0;
        Py_XINCREF(object);
        return object;
    }
    *known = PySequence_Contains(table.p, tid);
    if (*known <= 0)
        return nullptr;
    // The lookup can still fail after a positive containment test, for instance when the mapping's
    // own code dropped the key; that counts as a failure, not as an unknown id.
    PyObject *object = PyObject_GetItem(table.p, tid);
    if (!object)
        *known = -1;
    return object;
}

/* Updates or creates the object of one record. */
int track_record(TrackerObject *t, PyObject *record, PyObject *track_reference,
                 PyObject *threshold, PyObject *cont)
{
    // An exact MetaObject has its id read straight from the struct; a subclass or other record
    // goes through record_get, which lets it supply its own value.
    Ref tid(Py_TYPE(record) == &MetaObjectType ? PyLong_FromLong(((MetaObject *)record)->tid)
                                               : record_get(record, R_tid));
    if (!tid)
        return -1;
    int known;
    Ref object(known_object(t, tid.p, &known));
    if (known < 0)
        return -1;
    if (known) {
        // The exact type test keeps subclasses out of the direct call, so an overridden
        // update_trajectory is honoured through the method call below. Both ways then clear new_,
        // which stays 1 only until the object's next detection.
        if (Py_TYPE(object.p) == &ObjTrackType) {
            if (objtrack_update((ObjTrackObject *)object.p, record) < 0)
                return -1;
            ((ObjTrackObject *)object.p)->new_ = 0;
            return 0;
        }
        Ref done(PyObject_CallMethodObjArgs(object.p, names.update_trajectory, record, nullptr));
        return done ? set_attr_long(object.p, names.new_, 0) : -1;
    }
    Ref created(objtrack_create(&ObjTrackType, record, track_reference, threshold, cont));
    if (!created)
        return -1;
    // The key is taken from the id the finished object carries, as a plain int, and not from the
    // object the record supplied.
    Ref own_tid(PyLong_FromLong(((ObjTrackObject *)created.p)->tid));
    Ref table(held(t->tobj_list)); /* as it is after the construction's code */
    if (!own_tid || PyObject_SetItem(table.p, own_tid.p, created.p) < 0)
        return -1;
    ((ObjTrackObject *)created.p)->new_ = 1;
    return 0;
}

/* One frame of life countdown over a copy of the keys. An object whose life
 * is 0 or less afterwards leaves the dict, so a negative removal count
 * cannot keep it forever. The lookups and deletions go to the table whose
 * keys were copied, also when code they run replaced tobj_list. */
int count_down(TrackerObject *t)
{
    Ref table(held(t->tobj_list));
    // The loop deletes entries, and a dict that changes size while it is iterated raises
    // RuntimeError; hence the walk over a copy.
    Ref copy(PyDict_CheckExact(table.p)
                 ? PyDict_Copy(table.p)
                 : PyObject_CallMethodObjArgs(table.p, names.copy, nullptr));
    if (!copy)
        return -1;
    Ref iterator(PyObject_GetIter(copy.p));
    if (!iterator)
        return -1;
    for (;;) {
        Ref key(PyIter_Next(iterator.p));
        // PyIter_Next returns null both at the end and on failure, and just the pending exception
        // tells them apart.
        if (!key)
            return PyErr_Occurred() ? -1 : 0;
        Ref object(get_item(table.p, key.p));
        if (!object)
            return -1;
        int expired;
        if (Py_TYPE(object.p) == &ObjTrackType) {
            ObjTrackObject *o = (ObjTrackObject *)object.p;
            // Subtracting in double avoids integer overflow at the int32 minimum. An update sets
            // life to the removal count plus one, so with a count of 2 life is 3, this pass leaves
            // 2, and the second following call without a detection reaches 0 and removes the
            // object. With a count of 0 the object goes in the very call that updated it.
            if (double_to_int32((double)o->life - 1, &o->life) < 0)
                return -1;
            expired = o->life <= 0;
        } else {
            Ref life(PyObject_GetAttr(object.p, names.life));
            Ref one(life ? PyLong_FromLong(1) : nullptr);
            Ref lower(one ? PyNumber_Subtract(life.p, one.p) : nullptr);
            if (!lower || PyObject_SetAttr(object.p, names.life, lower.p) < 0)
                return -1;
            // Read again instead of testing the computed value, because a property setter may have
            // stored something else.
            Ref stored(PyObject_GetAttr(object.p, names.life));
            Ref zero(stored ? PyLong_FromLong(0) : nullptr);
            expired = zero ? PyObject_RichCompareBool(stored.p, zero.p, Py_LE) : -1;
            if (expired < 0)
                return -1;
        }
        if (expired && PyObject_DelItem(table.p, key.p) < 0)
            return -1;
    }
}

// Stores the list, runs each record through track_record, then counts life down once and returns
// the table. An error part way leaves the records already handled applied and skips the countdown,
// so a failed call is not rolled back.
PyObject *tracker_process(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"mobj_list", "track_reference", "class_normalize_thr",
                                   "cont_same_thr", nullptr};
    PyObject *list, *track_reference = default_track_reference;
    PyObject *threshold = nullptr, *cont = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOO:process", const_cast<char **>(kwlist),
                                     &list, &track_reference, &threshold, &cont))
        return nullptr;
    TrackerObject *t = (TrackerObject *)self;
    if (ext_set(self, list, &tracker_fields[T_MTBL]) < 0)
        return nullptr;
    // The defaults are created just when the argument is missing, and these references keep them
    // alive for the whole loop, since threshold and cont are borrowed pointers.
    Ref default_threshold(threshold ? nullptr : PyLong_FromLong(90));
    Ref default_cont(cont ? nullptr : PyLong_FromLong(3));
    if (!threshold)
        threshold = default_threshold.p;
    if (!cont)
        cont = default_cont.p;
    if (!threshold || !cont)
        return nullptr;
    Ref iterator(PyObject_GetIter(list));
    if (!iterator)
        return nullptr;
    for (;;) {
        Ref record(PyIter_Next(iterator.p));
        if (!record) {
            if (PyErr_Occurred())
                return nullptr;
            break;
        }
        if (track_record(t, record.p, track_reference, threshold, cont) < 0)
            return nullptr;
    }
    if (count_down(t) < 0)
        return nullptr;
    // Hands out the live table, not a copy: what the caller changes in it is seen by the next
    // call.
    return held(t->tobj_list);
}

/* A numpy view of caller memory: rows x columns of `type`, not owned. */
PyObject *view(uint64_t address, int32_t rows, npy_intp columns, int type)
{
    npy_intp dims[2] = {rows, columns};
    // Null strides make numpy lay the rows out contiguously, and CARRAY marks the memory aligned
    // and writable. The caller must therefore supply rows times columns items: 16 bytes per zone
    // row and 100 per label row.
    return PyArray_New(&PyArray_Type, 2, dims, type, nullptr, (void *)(uintptr_t)address, 0,
                       NPY_ARRAY_CARRAY, nullptr);
}

// Splits one entry into its label, item 0, and the values after it. For (b"gate", 1, 2, 3, 4) at
// row 2, zones[2] becomes 1, 2, 3, 4 and labels[2, :4] takes the four label bytes; the rest of the
// label row keeps its former contents. A label over 100 bytes does not fit the row, and numpy
// raises ValueError.
int write_zone(PyObject *zones, PyObject *labels, Py_ssize_t row, PyObject *entry)
{
    Ref index(PyLong_FromSsize_t(row));
    Ref values(index ? PySequence_GetSlice(entry, 1, PY_SSIZE_T_MAX) : nullptr);
    if (!values || PyObject_SetItem(zones, index.p, values.p) < 0)
        return -1;
    Ref label(PySequence_GetItem(entry, 0));
    if (!label)
        return -1;
    // Looked up in the module's globals on each call, with the NameError Python code would give
    // for a missing global.
    PyObject *np = module_dict ? PyDict_GetItemString(module_dict, "np") : nullptr;
    if (!np) {
        PyErr_SetString(PyExc_NameError, "name 'np' is not defined");
        return -1;
    }
    Ref bytes(PyObject_CallMethod(np, "frombuffer", "Os", label.p, "int8"));
    if (!bytes)
        return -1;
    Py_ssize_t length = PyObject_Size(bytes.p);
    if (length < 0)
        return -1;
    Ref key(Py_BuildValue("(nN)", row, PySlice_New(nullptr, PyLong_FromSsize_t(length), nullptr)));
    if (!key)
        return -1;
    return PyObject_SetItem(labels, key.p, bytes.p);
}

PyObject *tracker_filter_mobjs(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"ex_zones_addr", "ex_labels_addr", "max_num", nullptr};
    PyObject *zones_arg, *labels_arg, *max_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:filter_mobjs", const_cast<char **>(kwlist),
                                     &zones_arg, &labels_arg, &max_arg))
        return nullptr;
    uint64_t zones_addr, labels_addr;
    int32_t max_num;
    if (ext_to_uint64(zones_arg, &zones_addr) < 0 || ext_to_uint64(labels_arg, &labels_addr) < 0 ||
        ext_to_int32(max_arg, &max_num) < 0)
        return nullptr;
    // This has to precede view(): given a null data pointer PyArray_New allocates memory of its
    // own, and the zones would be written to an array nobody sees.
    if (zones_addr == 0 || labels_addr == 0) {
        PyErr_SetString(PyExc_ValueError, "zone and label array addresses must not be 0");
        return nullptr;
    }
    if (max_num <= 0) {
        PyErr_SetString(PyExc_ValueError, "max_num must be positive");
        return nullptr;
    }
    Ref zones(view(zones_addr, max_num, 4, NPY_FLOAT32));
    Ref labels(zones ? view(labels_addr, max_num, 100, NPY_INT8) : nullptr);
    if (!labels)
        return nullptr;
    TrackerObject *t = (TrackerObject *)self;
    // Ref takes over a reference, so the borrowed pointer is increfed to pay for it. The list must
    // survive even if code run by write_zone replaces the attribute.
    Ref list(t->exclude_zones);
    Py_INCREF(list.p);
    if (list.p == Py_None)
        Py_RETURN_NONE;
    Py_ssize_t count = PyList_GET_SIZE(list.p);
    // Zones appended during the loop are left out by the fixed count, while the repeated size test
    // covers a list that shrinks under it. With more zones than max_num, the first row past the
    // end raises IndexError after the earlier rows have been written.
    for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(list.p); i++) {
        Ref entry(PyList_GET_ITEM(list.p, i));
        Py_INCREF(entry.p);
        if (write_zone(zones.p, labels.p, i, entry.p) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *tracker_print_tid(PyObject *self, PyObject *)
{
    TrackerObject *t = (TrackerObject *)self;
    Ref items(PyObject_CallMethodObjArgs(t->tobj_list, names.items, nullptr));
    if (!items)
        return nullptr;
    Ref iterator(PyObject_GetIter(items.p));
    if (!iterator)
        return nullptr;
    for (;;) {
        Ref pair(PyIter_Next(iterator.p));
        // The end and an error both leave the loop here; the check after it separates them.
        if (!pair)
            break;
        Ref key(PySequence_GetItem(pair.p, 0));
        PyObject *print = key ? builtin(names.print) : nullptr;
        Ref done(print ? PyObject_CallFunctionObjArgs(print, key.p, nullptr) : nullptr);
        if (!done)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

int tracker_traverse(PyObject *self, visitproc visit, void *arg)
{
    return ext_traverse(self, tracker_fields, tracker_count, visit, arg);
}

int tracker_clear(PyObject *self)
{
    ext_clear(self, tracker_fields, tracker_count);
    return 0;
}

void tracker_dealloc(PyObject *self)
{
    // Untracked first, so that a collection set off while the fields are released cannot traverse
    // a half-dismantled object.
    PyObject_GC_UnTrack(self);
    ext_release(self, tracker_fields, tracker_count);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef tracker_methods[] = {
    {"process", (PyCFunction)(void (*)(void))tracker_process, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"filter_mobjs", (PyCFunction)(void (*)(void))tracker_filter_mobjs,
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"print_tid", tracker_print_tid, METH_NOARGS, nullptr},
    EXT_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PyTypeObject TrackerType{};

// Must succeed before a Tracker is created. The getset table is filled first because PyType_Ready
// builds the attribute descriptors from it.
int tracker_setup(void)
{
    ext_fill_getset(tracker_fields, tracker_count, tracker_getset);
    PyTypeObject *t = &TrackerType;
    ((PyObject *)t)->ob_refcnt = 1;
    t->tp_name = "pelu3.objtrack.Tracker";
    t->tp_basicsize = sizeof(TrackerObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t->tp_new = tracker_new;
    t->tp_dealloc = tracker_dealloc;
    t->tp_traverse = tracker_traverse;
    t->tp_clear = tracker_clear;
    t->tp_getset = tracker_getset;
    t->tp_methods = tracker_methods;
    // Instances of a type with the GC flag carry a collector header in front, so they have to be
    // freed by the matching GC function.
    t->tp_free = PyObject_GC_Del;
    return PyType_Ready(t);
}
