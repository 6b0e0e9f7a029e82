/* Overlays (ARGB8888 pictures in chip memory handed out as integer
 * handles), their blending onto frames, and object snapshots. */
#include "draw_py.h"

#include <string.h>

PyObject *draw_create_overlay(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    static char *names[] = {"w", "h", NULL};
    int w, h;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ii:create_overlay", names, &w, &h))
        return NULL;
    uint64_t size = (uint64_t)(w > 0 ? w : 0) * 4 * (uint64_t)(h > 0 ? h : 0);
    if (w <= 0 || h <= 0 || size > 0xFFFFFFFFu) {
        PyErr_Format(PyExc_ValueError, "overlay size %d x %d is out of range", w, h);
        return NULL;
    }
    MPP_RUNTIME_MEM_S *overlay = PyMem_Calloc(1, sizeof *overlay);
    if (!overlay)
        return PyErr_NoMemory();
    overlay->u32Size = (uint32_t)size;
    overlay->w = (uint32_t)w;
    overlay->h = (uint32_t)h;
    if (MPP_AllocMem(overlay, 0) < 0) {
        PyMem_Free(overlay);
        Py_RETURN_NONE;
    }
    memset((void *)(uintptr_t)overlay->u64VirAddr, 0, overlay->u32Size);
    if (draw_overlay_register(overlay) < 0) {
        MPP_FreeMem(overlay);
        PyMem_Free(overlay);
        return NULL;
    }
    return PyLong_FromUnsignedLongLong((unsigned long long)(uintptr_t)overlay);
}

static MPP_RUNTIME_MEM_S *single_handle(PyObject *args, const char *function)
{
    PyObject *handle;
    if (!PyArg_ParseTuple(args, "O", &handle)) {
        (void)function;
        return NULL;
    }
    return draw_overlay_check(handle);
}

PyObject *draw_clear_overlay(PyObject *self, PyObject *args)
{
    (void)self;
    MPP_RUNTIME_MEM_S *overlay = single_handle(args, "clear_overlay");
    if (!overlay)
        return NULL;
    memset((void *)(uintptr_t)overlay->u64VirAddr, 0, overlay->u32Size);
    Py_RETURN_NONE;
}

PyObject *draw_destroy_overlay(PyObject *self, PyObject *args)
{
    (void)self;
    MPP_RUNTIME_MEM_S *overlay = single_handle(args, "destroy_overlay");
    if (!overlay)
        return NULL;
    draw_overlay_forget(overlay);
    MPP_FreeMem(overlay);
    PyMem_Free(overlay);
    Py_RETURN_NONE;
}

PyObject *draw_overlay(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    static char *names[] = {"overlay_mem", "frame_addr", "w", "h", NULL};
    PyObject *handle, *frame_value;
    int w = 0, h = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|ii:draw_overlay", names, &handle, &frame_value, &w, &h))
        return NULL;
    uint64_t frame_addr;
    MPP_RUNTIME_MEM_S *overlay = draw_overlay_check(handle);
    if (!overlay || draw_to_address(frame_value, &frame_addr) < 0)
        return NULL;
    Py_BEGIN_ALLOW_THREADS
    mpp_draw_overlay(overlay, frame_addr);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject *draw_roi_mpp(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    static char *names[] = {"tobj_list", "frame_addr", "overlay_mem", "dst_x0", "dst_y0", "dst_x1",
                            "dst_y1", "offset", "w", "h", NULL};
    PyObject *tobj_list, *frame_value, *handle;
    int dst_x0 = 0, dst_y0 = 0, dst_x1 = 120, dst_y1 = 60, offset = 0, w = 0, h = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|iiiiiii:draw_roi_mpp", names, &tobj_list, &frame_value,
                                     &handle, &dst_x0, &dst_y0, &dst_x1, &dst_y1, &offset, &w, &h))
        return NULL;
    uint64_t frame_addr;
    if (draw_to_address(frame_value, &frame_addr) < 0)
        return NULL;
    MPP_RUNTIME_MEM_S *overlay = draw_overlay_check(handle);
    if (!overlay)
        return NULL;
    PyObject *items = PyMapping_Items(tobj_list);
    if (!items)
        return NULL;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); i++) {
        PyObject *item = PyList_GET_ITEM(items, i);
        int32_t tid;
        float box[4];
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_TypeError, "items() must yield (track id, object) pairs");
            goto fail;
        }
        PyObject *mobj = PyObject_GetAttrString(PyTuple_GET_ITEM(item, 1), "mobj");
        PyObject *box_value = mobj ? PyObject_GetAttrString(mobj, "bbox_org") : NULL;
        int status = box_value ? draw_to_box(box_value, box) : -1;
        Py_XDECREF(box_value);
        Py_XDECREF(mobj);
        if (status < 0 || ext_number_to_int32(PyTuple_GET_ITEM(item, 0), &tid) < 0)
            goto fail;
        if (frame_addr == 0)
            continue;
        Py_BEGIN_ALLOW_THREADS
        mpp_roi_copy_to_overlay(overlay, frame_addr, tid, box[0], box[1], box[2], box[3], offset, dst_x0, dst_y0,
                                dst_x1, dst_y1);
        Py_END_ALLOW_THREADS
    }
    Py_DECREF(items);
    Py_RETURN_NONE;
fail:
    Py_DECREF(items);
    return NULL;
}
