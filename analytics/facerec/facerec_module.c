/* pelu3.facerec: FaceRecognizer writes the face pipeline's results (identity,
 * groups, attributes) into the tracked objects whose detection record carries
 * a face attribute record passing the caller's thresholds, and limits how many
 * recognizers exist at a time in the process. */
#include "ext_attr.h"
#include "recognizer_support.h"

#include <math.h>

#define PY_ARRAY_UNIQUE_SYMBOL facerec_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

typedef struct {
    PyObject_HEAD
    PyObject *face_mgr;
    int32_t started;
    int32_t max_chans;
    PyObject *lock;
    rec_lock_owner lock_owner;
    int holds_slot; /* counted in active_num until the deallocation */
} FaceRecognizer;

/* Recognizers holding a slot, for the whole process. */
static int32_t active_num;
/* Module globals the code uses: os.path.basename and YqFaceManager. */
static PyObject *basename_func;
static PyObject *face_manager_class;

enum { F_face_mgr, F_started, F_max_chans, F_lock };
static const ext_field face_fields[] = {
    {"face_mgr", EXT_OBJECT, offsetof(FaceRecognizer, face_mgr), EXT_GC},
    {"started", EXT_INT32, offsetof(FaceRecognizer, started), 0},
    {"max_chans", EXT_INT32, offsetof(FaceRecognizer, max_chans), 0},
    {"lock", EXT_OBJECT, offsetof(FaceRecognizer, lock), EXT_GC},
};
#define FACE_FIELDS 4
#define FACE_VISIBLE 3 /* lock is not visible from Python */
static PyGetSetDef face_getset[FACE_VISIBLE + 1];

/* ---- attribute record reading ---------------------------------------- */

/* New reference to mapping.get(key) (None when absent). */
static PyObject *get_key(PyObject *mapping, const char *key)
{
    return PyObject_CallMethod(mapping, "get", "s", key);
}

static int get_double(PyObject *mapping, const char *key, double *out)
{
    PyObject *value = get_key(mapping, key);
    if (!value)
        return -1;
    int status = ext_to_double(value, out);
    Py_DECREF(value);
    return status;
}

/* Whether `score` passes `thr`; 0 switches the test off and NaN never passes
 * an active test. */
static int passes(double score, float thr)
{
    if (thr == 0.0f)
        return 1;
    return !isnan(score) && score >= (double)thr;
}

/* The face attributes dict: age and gender as they are, the others with a
 * false value replaced by "none". */
static PyObject *attribute_dict(PyObject *attr)
{
    static const char *const keys[] = {"age", "gender", "hair", "hat", "mask", "beard", "glasses"};
    PyObject *out = PyDict_New();
    if (!out)
        return NULL;
    for (int i = 0; i < 7; i++) {
        PyObject *value = PyMapping_GetItemString(attr, keys[i]);
        if (!value)
            goto fail;
        if (i >= 2) {
            int truth = PyObject_IsTrue(value);
            if (truth < 0) {
                Py_DECREF(value);
                goto fail;
            }
            if (!truth) {
                Py_DECREF(value);
                value = PyUnicode_FromString("none");
                if (!value)
                    goto fail;
            }
        }
        int status = PyDict_SetItemString(out, keys[i], value);
        Py_DECREF(value);
        if (status < 0)
            goto fail;
    }
    return out;
fail:
    Py_DECREF(out);
    return NULL;
}

/* The library's face under `face_id`: its name, image and the names of its
 * groups. 1 when found, 0 when the id is not among the records (a stale id),
 * -1 on any other error. */
static int lookup_face(PyObject *faces, PyObject *face_id, PyObject **name, PyObject **image,
                       PyObject **groups)
{
    PyObject *face = PyObject_GetItem(faces, face_id);
    if (!face) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    PyObject *records = NULL, *iter = NULL, *record;
    *name = get_key(face, "name");
    *image = *name ? get_key(face, "image") : NULL;
    if (!*image)
        goto fail;
    PyObject *none_given = PyList_New(0);
    records = none_given ? PyObject_CallMethod(face, "get", "sO", "groups", none_given) : NULL;
    Py_XDECREF(none_given);
    iter = records ? PyObject_GetIter(records) : NULL;
    if (!iter)
        goto fail;
    while ((record = PyIter_Next(iter))) {
        PyObject *group_name = get_key(record, "name");
        Py_DECREF(record);
        if (!group_name || PyList_Append(*groups, group_name) < 0) {
            Py_XDECREF(group_name);
            goto fail;
        }
        Py_DECREF(group_name);
    }
    if (PyErr_Occurred())
        goto fail;
    Py_DECREF(iter);
    Py_DECREF(records);
    Py_DECREF(face);
    return 1;
fail:
    Py_XDECREF(iter);
    Py_XDECREF(records);
    Py_CLEAR(*name);
    Py_CLEAR(*image);
    Py_DECREF(face);
    return -1;
}

/* os.path.basename(image), or image itself when that raises. */
static PyObject *image_basename(PyObject *image)
{
    PyObject *base = PyObject_CallFunctionObjArgs(basename_func, image, NULL);
    if (base)
        return base;
    PyErr_Clear();
    Py_INCREF(image);
    return image;
}

/* Merges the face keys into the object's extra_attr (a new dict when it has
 * none): keys other writers put there stay, face keys this result lacks go. */
static int write_extra_attr(PyObject *tobj, PyObject *attributes, double liveness,
                            double search, PyObject *name, PyObject *image, PyObject *groups)
{
    PyObject *extra = PyObject_GetAttrString(tobj, "extra_attr");
    if (!extra)
        return -1;
    if (!PyDict_Check(extra)) {
        Py_DECREF(extra);
        extra = PyDict_New();
        if (!extra)
            return -1;
    }
    PyObject *live = PyFloat_FromDouble(liveness), *score = PyFloat_FromDouble(search);
    int status = -1;
    if (!live || !score || PyDict_SetItemString(extra, "attribute", attributes) < 0 ||
        PyDict_SetItemString(extra, "liveness_score", live) < 0 ||
        PyDict_SetItemString(extra, "search_score", score) < 0)
        goto done;
    int named = name ? PyObject_IsTrue(name) : 0;
    if (named < 0)
        goto done;
    static const char *const optional[] = {"name", "image", "groups"};
    for (int i = 0; i < 3; i++) {
        PyObject *value = NULL;
        if (i < 2 && named)
            value = i == 0 ? (Py_INCREF(name), name) : image_basename(image);
        else if (i == 2 && PyList_GET_SIZE(groups) > 0)
            value = (Py_INCREF(groups), groups);
        if (value) {
            int set = PyDict_SetItemString(extra, optional[i], value);
            Py_DECREF(value);
            if (set < 0)
                goto done;
        } else if (PyErr_Occurred()) {
            goto done;
        } else if (PyDict_GetItemString(extra, optional[i]) &&
                   PyDict_DelItemString(extra, optional[i]) < 0) {
            goto done;
        }
    }
    status = PyObject_SetAttrString(tobj, "extra_attr", extra);
done:
    Py_XDECREF(live);
    Py_XDECREF(score);
    Py_DECREF(extra);
    return status;
}

/* Handles one tracked object: 1 written, 0 passed over, -1 error. */
static int process_object(PyObject *tobj, PyObject *faces, float search_thr, float liveness_thr)
{
    PyObject *mobj = NULL, *meta = NULL, *attr = NULL, *face_id = NULL;
    PyObject *name = NULL, *image = NULL, *groups = NULL, *attributes = NULL;
    int result = -1;
    mobj = PyObject_GetAttrString(tobj, "mobj");
    meta = mobj ? PyObject_GetAttrString(mobj, "meta_attrs") : NULL;
    attr = meta ? get_key(meta, "attribute") : NULL;
    if (!attr)
        goto done;
    int truth = PyObject_IsTrue(attr);
    if (truth <= 0) {
        result = truth;
        goto done;
    }
    groups = PyList_New(0);
    face_id = groups ? get_key(attr, "search_face_id") : NULL;
    if (!face_id)
        goto done;
    truth = PyObject_IsTrue(face_id);
    if (truth < 0)
        goto done;
    if (truth) {
        int found = lookup_face(faces, face_id, &name, &image, &groups);
        if (found <= 0) {
            result = found;
            goto done;
        }
    }
    double search, liveness;
    if (get_double(attr, "search_score", &search) < 0 ||
        get_double(attr, "liveness_score_feature", &liveness) < 0)
        goto done;
    if (!passes(search, search_thr) || !passes(liveness, liveness_thr)) {
        result = 0;
        goto done;
    }
    attributes = attribute_dict(attr);
    if (!attributes)
        goto done;
    if (PyObject_SetAttrString(tobj, "face_id", face_id) < 0 ||
        PyObject_SetAttrString(tobj, "face_name", name ? name : Py_None) < 0 ||
        PyObject_SetAttrString(tobj, "face_groups", groups) < 0 ||
        write_extra_attr(tobj, attributes, liveness, search, name, image, groups) < 0)
        goto done;
    result = 1;
done:
    Py_XDECREF(attributes);
    Py_XDECREF(groups);
    Py_XDECREF(image);
    Py_XDECREF(name);
    Py_XDECREF(face_id);
    Py_XDECREF(attr);
    Py_XDECREF(meta);
    Py_XDECREF(mobj);
    return result;
}

static PyObject *face_process(FaceRecognizer *self, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"tobj_list", "frame_addr", "search_thr", "liveness_thr",
                                         "w", "h", NULL};
    PyObject *a[6];
    if (rec_parse_args("process", args, kwds, kwlist, 4, a) < 0)
        return NULL;
    uint64_t frame_addr;
    double search, liveness;
    int32_t w, h;
    if (!PyDict_Check(a[0])) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "tobj_list", "dict", Py_TYPE(a[0])->tp_name);
        return NULL;
    }
    if (ext_to_uint64(a[1], &frame_addr) < 0 || ext_to_double(a[2], &search) < 0 ||
        ext_to_double(a[3], &liveness) < 0 || (a[4] && ext_to_int32(a[4], &w) < 0) ||
        (a[5] && ext_to_int32(a[5], &h) < 0))
        return NULL;
    (void)frame_addr;
    float search_thr = (float)search, liveness_thr = (float)liveness;
    PyObject *result = PyDict_New();
    if (!result)
        return NULL;
    PyObject *faces = PyObject_CallMethod(self->face_mgr, "get_faces_dict", NULL);
    if (!faces || rec_lock_enter(self->lock, &self->lock_owner, "process") < 0) {
        Py_XDECREF(faces);
        Py_DECREF(result);
        return NULL;
    }
    int failed = 0;
    if (self->started) {
        PyObject *items = PyDict_Items(a[0]);
        failed = !items;
        for (Py_ssize_t i = 0; !failed && i < PyList_GET_SIZE(items); i++) {
            PyObject *tid = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
            PyObject *tobj = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
            int written = process_object(tobj, faces, search_thr, liveness_thr);
            failed = written < 0 || (written && PyDict_SetItem(result, tid, tobj) < 0);
        }
        Py_XDECREF(items);
    }
    Py_DECREF(faces);
    if (rec_lock_leave(self->lock, &self->lock_owner, failed) < 0) {
        Py_DECREF(result);
        return NULL;
    }
    return result;
}

/* ---- lifecycle -------------------------------------------------------- */

#define DEALLOC_NAME "pelu3.facerec.FaceRecognizer.__dealloc__"

static void face_dealloc(FaceRecognizer *self)
{
    PyObject_GC_UnTrack(self);
    EXT_TRASHCAN_BEGIN(self, face_dealloc)
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (rec_banner("FACEREC DEALLOC") < 0)
        rec_write_unraisable(DEALLOC_NAME);
    if (rec_lock_acquire(self->lock) < 0) {
        rec_write_unraisable(DEALLOC_NAME);
    } else {
        self->started = 0;
        if (rec_lock_release(self->lock) < 0)
            rec_write_unraisable(DEALLOC_NAME);
    }
    /* The slot goes back whatever started holds, so a stopped recognizer
     * does not keep it for the rest of the process. */
    if (self->holds_slot) {
        self->holds_slot = 0;
        active_num--;
    }
    PyErr_Restore(type, value, tb);
    ext_release((PyObject *)self, face_fields, FACE_FIELDS);
    Py_TYPE(self)->tp_free((PyObject *)self);
    EXT_TRASHCAN_END(self)
}

static PyObject *face_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"max_chans", NULL};
    PyObject *a[1];
    int parsed = rec_parse_args("FaceRecognizer", args, kwds, kwlist, 1, a);
    FaceRecognizer *self = (FaceRecognizer *)type->tp_alloc(type, 0);
    if (!self)
        return NULL;
    ext_init_none((PyObject *)self, face_fields, FACE_FIELDS);
    if (parsed < 0)
        goto fail;
    if (rec_banner("FACEREC CREATE") < 0)
        goto fail;
    PyObject *mgr = PyObject_CallMethod(face_manager_class, "instance", NULL);
    if (!mgr)
        goto fail;
    ext_set((PyObject *)self, mgr, &face_fields[F_face_mgr]);
    Py_DECREF(mgr);
    if (ext_to_int32(a[0], &self->max_chans) < 0)
        goto fail;
    if (active_num >= self->max_chans) {
        PyErr_SetString(PyExc_ValueError, "No More FACEREC Slot");
        goto fail;
    }
    PyObject *lock = rec_new_lock();
    if (!lock)
        goto fail;
    ext_set((PyObject *)self, lock, &face_fields[F_lock]);
    Py_DECREF(lock);
    if (rec_lock_acquire(self->lock) < 0)
        goto fail;
    self->started = 0;
    if (rec_lock_release(self->lock) < 0 || rec_lock_acquire(self->lock) < 0)
        goto fail;
    self->started = 1;
    active_num++;
    self->holds_slot = 1;
    if (rec_lock_release(self->lock) < 0)
        goto fail;
    return (PyObject *)self;
fail:
    Py_DECREF(self);
    return NULL;
}

static int face_traverse(FaceRecognizer *self, visitproc visit, void *arg)
{
    return ext_traverse((PyObject *)self, face_fields, FACE_FIELDS, visit, arg);
}

static int face_clear(FaceRecognizer *self)
{
    ext_clear((PyObject *)self, face_fields, FACE_FIELDS);
    return 0;
}

static PyMethodDef face_methods[] = {
    {"process", (PyCFunction)(void (*)(void))face_process, METH_VARARGS | METH_KEYWORDS, NULL},
    EXT_PICKLE_METHODS,
    {NULL, NULL, 0, NULL},
};

static PyTypeObject FaceRecognizerType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "pelu3.facerec.FaceRecognizer",
    .tp_basicsize = sizeof(FaceRecognizer),
    .tp_dealloc = (destructor)face_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = (traverseproc)face_traverse,
    .tp_clear = (inquiry)face_clear,
    .tp_methods = face_methods,
    .tp_getset = face_getset,
    .tp_new = face_new,
    .tp_free = PyObject_GC_Del,
};

static struct PyModuleDef facerec_def = {
    PyModuleDef_HEAD_INIT, "pelu3.facerec", NULL, -1, NULL, NULL, NULL, NULL, NULL,
};

static int module_init(PyObject *module)
{
    ext_fill_getset(face_fields, FACE_VISIBLE, face_getset);
    if (PyType_Ready(&FaceRecognizerType) < 0)
        return -1;
    Py_INCREF(&FaceRecognizerType);
    if (PyModule_AddObject(module, "FaceRecognizer", (PyObject *)&FaceRecognizerType) < 0) {
        Py_DECREF(&FaceRecognizerType);
        return -1;
    }
    if (rec_import_bind(module, "np", "numpy", NULL) < 0 || _import_array() < 0 ||
        rec_import_bind(module, "os", "os", NULL) < 0 ||
        rec_import_bind(module, "cv2", "cv2", NULL) < 0 ||
        rec_import_bind(module, "threading", "threading", NULL) < 0 ||
        rec_import_tavo_algo(module) < 0)
        return -1;
    face_manager_class = rec_import("face_mgr", "YqFaceManager");
    if (!face_manager_class)
        return -1;
    Py_INCREF(face_manager_class);
    if (PyModule_AddObject(module, "YqFaceManager", face_manager_class) < 0)
        return -1;
    PyObject *os_path = PyImport_ImportModule("os.path");
    basename_func = os_path ? PyObject_GetAttrString(os_path, "basename") : NULL;
    Py_XDECREF(os_path);
    if (!basename_func)
        return -1;
    active_num = 0;
    return 0;
}

PyMODINIT_FUNC PyInit_facerec(void)
{
    if (ext_warn_version_mismatch("pelu3.facerec") < 0)
        return NULL;
    PyObject *module = PyModule_Create(&facerec_def);
    if (module && module_init(module) < 0)
        Py_CLEAR(module);
    return module;
}
