/* pelu3.platerec: the PlateRecognizer object (attributes, class constants,
 * construction that sets up the plate network, deallocation that tears it
 * down) and the module's imports. */
#include "platerec_internal.h"

#include <string.h>

/* Builds the Python type around one field table: plate_fields drives attribute access,
   initialisation, garbage collection and release, so a Python-valued field is handled by having a
   row there. Importing runs module_init, which binds the modules used, fills the getters, readies
   the type and then adds its constants. Creating an object runs all setup in plate_new, and a
   failure at any point after allocation drops the object, leaving plate_dealloc to undo whatever
   was reached. The lock guards `started` in both directions. */
#define PY_ARRAY_UNIQUE_SYMBOL platerec_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

/* A reference of its own, taken in module_init and kept for the life of the process; plate_new
   calls "instance" on it. */
static PyObject *lp_manager_class;

/* Indexes into plate_fields, so the order here must be that of its rows. */
enum { F_min_lp_w, F_min_lp_h, F_min_lp_fw, F_min_lp_fh, F_started, F_max_chans, F_country,
       F_lock, F_lp_mgr, F_pattern_anum };
#define FIELD(name, kind, flags) {#name, kind, offsetof(PlateRecognizer, name), flags}
/* The visible fields must come first, because the getters are filled from the leading
   PLATE_VISIBLE rows. mpp_platerec is no Python object and is managed by hand in plate_new and
   plate_dealloc. */
static const ext_field plate_fields[] = {
    FIELD(min_lp_w, EXT_INT32, 0),
    FIELD(min_lp_h, EXT_INT32, 0),
    FIELD(min_lp_fw, EXT_FLOAT32, 0),
    FIELD(min_lp_fh, EXT_FLOAT32, 0),
    FIELD(started, EXT_INT32, 0),
    FIELD(max_chans, EXT_INT32, 0),
    FIELD(country, EXT_STR, 0),
    FIELD(lock, EXT_OBJECT, EXT_GC),
    FIELD(lp_mgr, EXT_OBJECT, EXT_GC),
    FIELD(pattern_anum, EXT_OBJECT, EXT_GC),
};
#undef FIELD
/* Must equal the number of rows above: too small a count would leave the last fields out of
   initialisation, traversal and release. */
#define PLATE_FIELDS 10
#define PLATE_VISIBLE 7 /* lock, lp_mgr and pattern_anum are not visible */
/* The extra element stays zero, being static, and ends the table for PyType_Ready. */
static PyGetSetDef plate_getset[PLATE_VISIBLE + 1];

#define DEALLOC_NAME "pelu3.platerec.PlateRecognizer.__dealloc__"

/* Copies value.encode() into a path field of the record. */
static int copy_path(char *field, PyObject *value, const char *what)
{
    PyObject *encoded = PyObject_CallMethod(value, "encode", NULL);
    if (!encoded)
        return -1;
    char *bytes;
    Py_ssize_t len;
    int status = -1;
    /* encode is called on whatever object was passed, so its result need not be bytes; a bytearray
       is taken too. */
    if (PyBytes_Check(encoded)) {
        bytes = PyBytes_AS_STRING(encoded);
        len = PyBytes_GET_SIZE(encoded);
    } else if (PyByteArray_Check(encoded)) {
        bytes = PyByteArray_AS_STRING(encoded);
        len = PyByteArray_GET_SIZE(encoded);
    } else {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encoded)->tp_name);
        goto done;
    }
    /* A length equal to PLATEREC_PATH_LEN is refused as well, which keeps one byte for the
       terminator written below. */
    if (len >= PLATEREC_PATH_LEN) {
        PyErr_Format(PyExc_ValueError, "%s path too long (at most %d bytes)", what,
                     PLATEREC_PATH_LEN - 1);
        goto done;
    }
    /* Code reading the field as a C string would stop at an inner null and use a shortened path. */
    if (memchr(bytes, 0, (size_t)len)) {
        PyErr_Format(PyExc_ValueError, "%s path: embedded null byte", what);
        goto done;
    }
    memcpy(field, bytes, (size_t)len);
    field[len] = 0;
    status = 0;
done:
    Py_DECREF(encoded);
    return status;
}

/* Steps 8 and 13 of the construction: `started` set under the lock. */
static int set_started_locked(PlateRecognizer *self, int32_t value)
{
    if (rec_lock_acquire(self->lock) < 0)
        return -1;
    self->started = value;
    return rec_lock_release(self->lock);
}

/* Steals value, and treats NULL as a failure already raised, so the result of a call can be passed
   in directly. */
static int store_new(PlateRecognizer *self, int field, PyObject *value)
{
    if (!value)
        return -1;
    int status = ext_set((PyObject *)self, value, &plate_fields[field]);
    Py_DECREF(value);
    return status;
}

static PyObject *plate_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"country", "data", "ocr_weights", "data_sub",
                                         "count_weights", "max_chans", NULL};
    PyObject *a[6];
    /* The result is only tested after allocation and initialisation, so bad arguments leave
       through the same fail path, with the fields ready for plate_dealloc. */
    int parsed = rec_parse_args("PlateRecognizer", args, kwds, kwlist, 6, a);
    PlateRecognizer *self = (PlateRecognizer *)type->tp_alloc(type, 0);
    if (!self)
        return NULL;
    ext_init_none((PyObject *)self, plate_fields, PLATE_FIELDS);
    if (parsed < 0 || rec_banner("PLATEREC CREATE") < 0 ||
        ext_set((PyObject *)self, a[0], &plate_fields[F_country]) < 0 ||
        store_new(self, F_lp_mgr, PyObject_CallMethod(lp_manager_class, "instance", NULL)) < 0)
        goto fail;
    PyObject *re = PyImport_ImportModule("re");
    /* A failed import makes pattern NULL too, and store_new turns either failure into -1. */
    PyObject *pattern = re ? PyObject_CallMethod(re, "compile", "s", "[^a-zA-Z0-9]+") : NULL;
    Py_XDECREF(re);
    if (store_new(self, F_pattern_anum, pattern) < 0)
        goto fail;
    self->min_lp_w = 100;
    self->min_lp_h = 25;
    /* The pixel minimums as fractions of 1920 and 1080: 100/1920 is about 0.052 and 25/1080 about
       0.023. */
    self->min_lp_fw = (float)(100.0 / 1920.0);
    self->min_lp_fh = (float)(25.0 / 1080.0);
    /* The lock has to be stored before set_started_locked, which acquires it. */
    if (ext_to_int32(a[5], &self->max_chans) < 0 ||
        store_new(self, F_lock, rec_new_lock()) < 0 || set_started_locked(self, 0) < 0)
        goto fail;
    /* Zeroed memory, so the two counting paths stay blank when they are not copied. */
    self->mpp_platerec = PyMem_Calloc(1, sizeof *self->mpp_platerec);
    if (!self->mpp_platerec) {
        PyErr_NoMemory();
        goto fail;
    }
    MPP_PLATEREC_S *rec = self->mpp_platerec;
    if (copy_path(rec->data_file, a[1], "data") < 0 ||
        copy_path(rec->ocr_weight_file, a[2], "ocr_weights") < 0)
        goto fail;
    /* count_weights switches the counting part on. When it is false, as with None, data_sub is not
       looked at, so it may be None too. */
    int counting = PyObject_IsTrue(a[4]);
    if (counting < 0)
        goto fail;
    if (counting && (copy_path(rec->data_sub_file, a[3], "data_sub") < 0 ||
                     copy_path(rec->count_weight_file, a[4], "count_weights") < 0))
        goto fail;
    /* A failed creation is reported by the line it prints; process then
     * reads nothing. */
    platerec_create_mpp(rec);
    if (set_started_locked(self, 1) < 0)
        goto fail;
    return (PyObject *)self;
fail:
    /* Runs plate_dealloc on the partly built object; the exception raised above survives because
       it is saved there. */
    Py_DECREF(self);
    return NULL;
}

static void plate_dealloc(PlateRecognizer *self)
{
    /* Untracked first, so a collection started by the Python code run below cannot traverse an
       object being torn down. */
    PyObject_GC_UnTrack(self);
    /* Bounds the C stack depth when long chains of objects free one another. */
    EXT_TRASHCAN_BEGIN(self, plate_dealloc)
    PyObject *type, *value, *tb;
    /* An exception may be pending, above all that of a failed construction. It is set aside while
       the banner and the lock run and restored afterwards. */
    PyErr_Fetch(&type, &value, &tb);
    if (rec_banner("PLATEREC DEALLOC") < 0)
        rec_write_unraisable(DEALLOC_NAME);
    /* Failing to get the lock is reported but does not stop the teardown; `locked` then keeps the
       code below from releasing a lock it does not hold. */
    int locked = rec_lock_acquire(self->lock) == 0;
    if (!locked)
        rec_write_unraisable(DEALLOC_NAME);
    /* The record and its network handle go whatever `started` holds, also
     * for a recognizer whose construction failed part way. */
    if (self->mpp_platerec) {
        platerec_release_mpp(self->mpp_platerec);
        PyMem_Free(self->mpp_platerec);
        self->mpp_platerec = NULL;
    }
    self->started = 0;
    if (locked && rec_lock_release(self->lock) < 0)
        rec_write_unraisable(DEALLOC_NAME);
    PyErr_Restore(type, value, tb);
    /* Only after the lock's release, as the lock is itself one of these fields. */
    ext_release((PyObject *)self, plate_fields, PLATE_FIELDS);
    Py_TYPE(self)->tp_free((PyObject *)self);
    EXT_TRASHCAN_END(self)
}

static int plate_traverse(PlateRecognizer *self, visitproc visit, void *arg)
{
    return ext_traverse((PyObject *)self, plate_fields, PLATE_FIELDS, visit, arg);
}

static int plate_clear(PlateRecognizer *self)
{
    /* Lets the collector break cycles running through the object's Python fields; the network
       record is left to plate_dealloc. */
    ext_clear((PyObject *)self, plate_fields, PLATE_FIELDS);
    return 0;
}

/* The methods take three arguments, one more than PyCFunction; METH_KEYWORDS makes the interpreter
   call them with all three. The step through void (*)(void) avoids a compiler warning about
   mismatched function types. */
#define KW_METHOD(name, func, doc) \
    {name, (PyCFunction)(void (*)(void))func, METH_VARARGS | METH_KEYWORDS, doc}
static PyMethodDef plate_methods[] = {
    KW_METHOD("process", platerec_process, NULL),
    KW_METHOD("compare_very_high", platerec_compare_very_high, platerec_compare_very_high_doc),
    KW_METHOD("compare_high", platerec_compare_high, platerec_compare_high_doc),
    KW_METHOD("compare_normal", platerec_compare_normal, NULL),
    EXT_PICKLE_METHODS,
    {NULL, NULL, 0, NULL},
};

/* No tp_init is given, so object's is inherited and calling __init__ again does not repeat the
   setup. tp_free must stay the GC variant as long as Py_TPFLAGS_HAVE_GC is set. */
PyTypeObject PlateRecognizerType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "pelu3.platerec.PlateRecognizer",
    .tp_basicsize = sizeof(PlateRecognizer),
    .tp_dealloc = (destructor)plate_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = (traverseproc)plate_traverse,
    .tp_clear = (inquiry)plate_clear,
    .tp_methods = plate_methods,
    .tp_getset = plate_getset,
    .tp_new = plate_new,
    .tp_free = PyObject_GC_Del,
};

/* The size -1 says that the module keeps its state in C globals, such as lp_manager_class and the
   static type, and so does not support several copies in one process. */
static struct PyModuleDef platerec_def = {
    PyModuleDef_HEAD_INIT, "pelu3.platerec", NULL, -1, NULL, NULL, NULL, NULL, NULL,
};

/* Steals value. It writes into tp_dict directly because a static type refuses attribute
   assignment; the dictionary exists only once PyType_Ready has run. */
static int set_class_constant(const char *name, PyObject *value)
{
    if (!value)
        return -1;
    int status = PyDict_SetItemString(PlateRecognizerType.tp_dict, name, value);
    Py_DECREF(value);
    return status;
}

static int module_init(PyObject *module)
{
    /* _import_array loads NumPy's table of C functions, which must happen before any of them is
       called. */
    if (rec_import_bind(module, "np", "numpy", NULL) < 0 || _import_array() < 0 ||
        rec_import_bind(module, "cv2", "cv2", NULL) < 0 ||
        rec_import_bind(module, "threading", "threading", NULL) < 0)
        return -1;
    if (rec_import_tavo_algo(module) < 0 || rec_import_bind(module, "re", "re", NULL) < 0)
        return -1;
    lp_manager_class = rec_import("lp_mgr", "YqLpManager");
    if (!lp_manager_class)
        return -1;
    /* PyModule_AddObject steals a reference on success only. This one is for the module, and the
       static variable keeps the first; on failure the extra one is dropped here. */
    Py_INCREF(lp_manager_class);
    if (PyModule_AddObject(module, "YqLpManager", lp_manager_class) < 0) {
        Py_DECREF(lp_manager_class);
        return -1;
    }
    /* Must precede PyType_Ready, which turns the getter table into descriptors. */
    ext_fill_getset(plate_fields, PLATE_VISIBLE, plate_getset);
    /* The dictionary is one object shared by all recognizers. The three codes, 0, 1 and 2, are the
       ones outcome reads back by name. */
    if (PyType_Ready(&PlateRecognizerType) < 0 ||
        set_class_constant("lp_groups_dict", PyDict_New()) < 0 ||
        set_class_constant("RET_MATCHED", PyLong_FromLong(0)) < 0 ||
        set_class_constant("RET_UNMATCHED", PyLong_FromLong(1)) < 0 ||
        set_class_constant("RET_RETRY", PyLong_FromLong(2)) < 0)
        return -1;
    /* Attribute lookups on types are cached, and direct writes to tp_dict do not clear that cache. */
    PyType_Modified(&PlateRecognizerType);
    Py_INCREF(&PlateRecognizerType);
    if (PyModule_AddObject(module, "PlateRecognizer", (PyObject *)&PlateRecognizerType) < 0) {
        Py_DECREF(&PlateRecognizerType);
        return -1;
    }
    return 0;
}

PyMODINIT_FUNC PyInit_platerec(void)
{
    if (ext_warn_version_mismatch("pelu3.platerec") < 0)
        return NULL;
    PyObject *module = PyModule_Create(&platerec_def);
    if (module && module_init(module) < 0)
        Py_CLEAR(module);
    return module;
}
