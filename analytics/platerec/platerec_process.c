/* PlateRecognizer.process: picks up to four unsettled tracked objects, reads
 * their plates through the C layer with the interpreter lock released, and
 * writes the texts back into the objects' extra_attr. When more unsettled
 * objects wait than fit in one call, the choice rotates: each call starts
 * after the last object read by the previous one (in the dict's order), so
 * every waiting object is read within a few frames. */
#include "platerec_internal.h"

#include <string.h>

/* One unsettled object met while walking tobj_list. */
typedef struct {
    PyObject *tobj; /* borrowed from the walked items */
    int32_t tid;
    Py_ssize_t position; /* in the walk */
} candidate;

/* Whether extra_attr holds "lp_corr" equal to 1; -1 on error. */
static int is_settled(PyObject *tobj)
{
    PyObject *extra = PyObject_GetAttrString(tobj, "extra_attr");
    if (!extra)
        return -1;
    PyObject *key = PyUnicode_FromString("lp_corr");
    int settled = key ? PySequence_Contains(extra, key) : -1;
    if (settled > 0) {
        PyObject *corr = PyObject_GetItem(extra, key);
        PyObject *one = PyLong_FromLong(1);
        settled = corr && one ? PyObject_RichCompareBool(corr, one, Py_EQ) : -1;
        Py_XDECREF(one);
        Py_XDECREF(corr);
    }
    Py_XDECREF(key);
    Py_DECREF(extra);
    return settled;
}

/* Unpacks an iterable of exactly four numbers into 32-bit floats. */
static int unpack_box(PyObject *box, float out[4])
{
    PyObject *iter = PyObject_GetIter(box);
    if (!iter)
        return -1;
    int n = 0;
    PyObject *item;
    while ((item = PyIter_Next(iter))) {
        double v = 0;
        int status = n < 4 ? ext_to_double(item, &v) : 0;
        Py_DECREF(item);
        if (status < 0)
            break;
        if (n == 4) {
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
            break;
        }
        out[n++] = (float)v;
    }
    Py_DECREF(iter);
    if (PyErr_Occurred())
        return -1;
    if (n < 4) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", n);
        return -1;
    }
    return 0;
}

/* fx * w in single precision, truncated toward zero into a pixel. */
static int to_pixel(float fraction, float size, int32_t *out)
{
    return ext_double_to_int32((double)(fraction * size), out);
}

/* Fills one entry from a tracked object; the class name's buffer stays
 * exported in `view` until the reading is over. */
static int fill_entry(PLATEREC_OBJECT_S *obj, const candidate *c, int32_t w, int32_t h,
                      Py_buffer *view, int *have_view)
{
    PyObject *mobj = PyObject_GetAttrString(c->tobj, "mobj");
    if (!mobj)
        return -1;
    int status = -1;
    PyObject *box = PyObject_GetAttrString(mobj, "bbox_org");
    float f[4];
    if (!box || unpack_box(box, f) < 0)
        goto done;
    float fw = (float)w, fh = (float)h;
    if (to_pixel(f[0], fw, &obj->s32X0) < 0 || to_pixel(f[1], fh, &obj->s32Y0) < 0 ||
        to_pixel(f[2], fw, &obj->s32X1) < 0 || to_pixel(f[3], fh, &obj->s32Y1) < 0)
        goto done;
    obj->tid = c->tid;
    PyObject *name = PyObject_GetAttrString(mobj, "bclass_name");
    if (!name)
        goto done;
    if (!PyBytes_Check(name) && !PyByteArray_Check(name)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(name)->tp_name);
        Py_DECREF(name);
        goto done;
    }
    /* The export keeps the buffer in place (a bytearray cannot be resized
     * meanwhile) while another thread may drop or replace the name. */
    int got = PyObject_GetBuffer(name, view, PyBUF_SIMPLE);
    Py_DECREF(name);
    if (got < 0)
        goto done;
    *have_view = 1;
    obj->class_name = view->buf;
    PyObject *score = PyObject_GetAttrString(mobj, "score");
    if (!score)
        goto done;
    status = ext_to_int32(score, &obj->s32Score);
    Py_DECREF(score);
    obj->result_text[0] = 0;
    obj->corr = 0;
    obj->l_idx = 0;
done:
    Py_XDECREF(box);
    Py_DECREF(mobj);
    return status;
}

/* Picks the candidates to read: all of them when they fit, else four in the
 * walk's order starting after the cursor, wrapping round. */
static int choose(PlateRecognizer *self, const candidate *cands, Py_ssize_t count,
                  Py_ssize_t cursor_position, Py_ssize_t chosen[PLATEREC_MAX_OBJECTS])
{
    if (count <= PLATEREC_MAX_OBJECTS) {
        for (Py_ssize_t i = 0; i < count; i++)
            chosen[i] = i;
        self->has_cursor = 0;
        return (int)count;
    }
    Py_ssize_t start = 0;
    if (self->has_cursor) {
        for (Py_ssize_t i = 0; i < count; i++) {
            int after = cursor_position >= 0 ? cands[i].position > cursor_position
                                             : cands[i].tid > self->cursor_tid;
            if (after) {
                start = i;
                break;
            }
        }
    }
    for (int k = 0; k < PLATEREC_MAX_OBJECTS; k++)
        chosen[k] = (start + k) % count;
    self->has_cursor = 1;
    self->cursor_tid = cands[chosen[PLATEREC_MAX_OBJECTS - 1]].tid;
    return PLATEREC_MAX_OBJECTS;
}

/* Writes one entry's reading back; any failure is dropped and leaves what
 * was already set. */
static void write_back(PyObject *tobj_list, PyObject *result, const PLATEREC_OBJECT_S *obj)
{
    PyObject *text = PyUnicode_DecodeUTF8(obj->result_text,
                                          (Py_ssize_t)strnlen(obj->result_text, PLATEREC_TEXT_LEN),
                                          "strict");
    PyObject *sub = text ? PyUnicode_DecodeUTF8(obj->result_sub_text,
                                                (Py_ssize_t)strnlen(obj->result_sub_text,
                                                                    PLATEREC_TEXT_LEN),
                                                "strict")
                         : NULL;
    PyObject *key = sub ? PyLong_FromLong(obj->tid) : NULL;
    PyObject *tobj = key ? PyObject_GetItem(tobj_list, key) : NULL;
    PyObject *extra = tobj ? PyObject_GetAttrString(tobj, "extra_attr") : NULL;
    PyObject *corr = extra ? PyLong_FromLong(obj->corr) : NULL;
    PyObject *l_idx = corr ? PyLong_FromLong(obj->l_idx) : NULL;
    if (l_idx && PyMapping_SetItemString(extra, "lp_text", text) == 0 &&
        PyMapping_SetItemString(extra, "lp_sub_text", sub) == 0 &&
        PyMapping_SetItemString(extra, "lp_corr", corr) == 0 &&
        PyMapping_SetItemString(extra, "lp_lidx", l_idx) == 0)
        PyDict_SetItem(result, key, tobj);
    PyErr_Clear();
    Py_XDECREF(l_idx);
    Py_XDECREF(corr);
    Py_XDECREF(extra);
    Py_XDECREF(tobj);
    Py_XDECREF(key);
    Py_XDECREF(sub);
    Py_XDECREF(text);
}

static int c_platerec_process_mpp(PlateRecognizer *self, PyObject *tobj_list, PyObject *result,
                                  uint64_t frame_addr, int32_t w, int32_t h)
{
    MPP_PLATEREC_S *rec = self->mpp_platerec;
    rec->numobj = 0;
    PyObject *items = PyDict_Items(tobj_list);
    if (!items)
        return -1;
    Py_ssize_t total = PyList_GET_SIZE(items), count = 0, cursor_position = -1;
    candidate *cands = PyMem_Calloc((size_t)(total ? total : 1), sizeof *cands);
    Py_buffer views[PLATEREC_MAX_OBJECTS];
    int have_view[PLATEREC_MAX_OBJECTS] = {0};
    int status = -1;
    if (!cands) {
        PyErr_NoMemory();
        goto done;
    }
    for (Py_ssize_t i = 0; i < total; i++) {
        PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
        PyObject *tobj = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
        int32_t tid;
        if (ext_to_int32(key, &tid) < 0)
            goto done;
        if (self->has_cursor && tid == self->cursor_tid)
            cursor_position = i;
        int settled = is_settled(tobj);
        if (settled < 0)
            goto done;
        if (settled) {
            if (PyDict_SetItem(result, key, tobj) < 0)
                goto done;
            continue;
        }
        cands[count++] = (candidate){tobj, tid, i};
    }
    Py_ssize_t chosen[PLATEREC_MAX_OBJECTS];
    int n = choose(self, cands, count, cursor_position, chosen);
    for (int k = 0; k < n; k++)
        if (fill_entry(&rec->platerec_obj[k], &cands[chosen[k]], w, h, &views[k],
                       &have_view[k]) < 0)
            goto done;
    rec->numobj = n;
    Py_BEGIN_ALLOW_THREADS
    platerec_process_mpp(rec, frame_addr);
    Py_END_ALLOW_THREADS
    for (int k = 0; k < n; k++)
        if (rec->platerec_obj[k].result_text[0])
            write_back(tobj_list, result, &rec->platerec_obj[k]);
    status = 0;
done:
    for (int k = 0; k < PLATEREC_MAX_OBJECTS; k++)
        if (have_view[k])
            PyBuffer_Release(&views[k]);
    PyMem_Free(cands);
    Py_DECREF(items);
    return status;
}

PyObject *platerec_process(PlateRecognizer *self, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"tobj_list", "frame_addr", "match", "w", "h", NULL};
    PyObject *a[5];
    if (rec_parse_args("process", args, kwds, kwlist, 2, a) < 0)
        return NULL;
    uint64_t frame_addr;
    int32_t match = 0, w = 1920, h = 1080;
    if (!PyDict_Check(a[0])) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "tobj_list", "dict", Py_TYPE(a[0])->tp_name);
        return NULL;
    }
    if (ext_to_uint64(a[1], &frame_addr) < 0 || (a[2] && ext_to_int32(a[2], &match) < 0) ||
        (a[3] && ext_to_int32(a[3], &w) < 0) || (a[4] && ext_to_int32(a[4], &h) < 0))
        return NULL;
    (void)match;
    PyObject *result = PyDict_New();
    if (!result)
        return NULL;
    if (rec_lock_enter(self->lock, &self->lock_owner, "process") < 0) {
        Py_DECREF(result);
        return NULL;
    }
    int status = 0;
    if (self->started && self->mpp_platerec)
        status = c_platerec_process_mpp(self, a[0], result, frame_addr, w, h);
    if (rec_lock_leave(self->lock, &self->lock_owner, status < 0) < 0) {
        Py_DECREF(result);
        return NULL;
    }
    return result;
}
