/* Overlays (ARGB8888 pictures in chip memory handed out as integer
 * handles), their blending onto frames, and object snapshots. */
#include "draw_py.h"

#include <string.h>

/* An overlay record with its use count: a destroy while a call still uses
 * the overlay (from Python code the call runs, or from another thread while
 * the call has released the interpreter lock) frees it when that call ends.
 * Counts change only with the interpreter lock held. */
typedef struct {
    MPP_RUNTIME_MEM_S mem; /* first: the handle is the record's address */
    /* Number of holds: calls now using the overlay plus live OverlayPixels objects. */
    int busy;
    /* Set when a destroy finds busy above 0; the unhold that brings busy to 0 then frees the
       record. */
    int destroyed;
} DRAW_OVERLAY;

static void free_overlay(DRAW_OVERLAY *record)
{
    /* The chip memory goes first, because its addresses are stored in the record itself. */
    MPP_FreeMem(&record->mem);
    PyMem_Free(record);
}

/* On a bad handle the count stays untouched and the exception from draw_overlay_check is left set,
   so only a non-NULL result needs an unhold. */
MPP_RUNTIME_MEM_S *draw_overlay_hold(PyObject *handle)
{
    MPP_RUNTIME_MEM_S *overlay = draw_overlay_check(handle);
    if (overlay)
        ((DRAW_OVERLAY *)overlay)->busy++;
    return overlay;
}

/* Pairs one for one with a hold, with the interpreter lock held. With busy at 2 and destroyed set,
   the first unhold leaves the memory alone and the second frees it, after which the pointer must
   not be used. */
void draw_overlay_unhold(MPP_RUNTIME_MEM_S *overlay)
{
    DRAW_OVERLAY *record = (DRAW_OVERLAY *)overlay;
    if (--record->busy == 0 && record->destroyed)
        free_overlay(record);
}

/* The pixels of an overlay as a buffer object. It holds the overlay: a
 * numpy view made over it (which keeps the object as its base) points at
 * live memory for as long as anyone keeps it, also after destroy_overlay. */
typedef struct {
    PyObject_HEAD
    DRAW_OVERLAY *record;
    /* Bytes exposed through the buffer, which may be fewer than the overlay's u32Size. */
    Py_ssize_t size;
} OVERLAY_PIXELS;

static int pixels_getbuffer(PyObject *self, Py_buffer *view, int flags)
{
    OVERLAY_PIXELS *pixels = (OVERLAY_PIXELS *)self;
    /* The view takes its own reference to self, so the hold on the overlay lasts as long as the
       view; the 0 after the size makes it writable. */
    return PyBuffer_FillInfo(view, self, (void *)(uintptr_t)pixels->record->mem.u64VirAddr, pixels->size, 0,
                             flags);
}

static void pixels_dealloc(PyObject *self)
{
    /* Must precede PyObject_Del, since the record pointer is read from the object. This may be the
       unhold that frees the overlay. */
    draw_overlay_unhold(&((OVERLAY_PIXELS *)self)->record->mem);
    PyObject_Del(self);
}

/* No release function is needed: PyBuffer_Release drops the view's reference to the object by
   itself. */
static PyBufferProcs pixels_buffer = {pixels_getbuffer, NULL};

/* Without a tp_new, Python code cannot create instances; they come from draw_overlay_pixels, which
   sets the record that dealloc relies on. */
static PyTypeObject OverlayPixelsType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "pelu3.draw.OverlayPixels",
    .tp_basicsize = sizeof(OVERLAY_PIXELS),
    .tp_dealloc = pixels_dealloc,
    .tp_as_buffer = &pixels_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
};

/* Has to succeed before the first draw_overlay_pixels call, which allocates from this type. */
int draw_overlay_init_types(void)
{
    return PyType_Ready(&OverlayPixelsType);
}

PyObject *draw_overlay_pixels(MPP_RUNTIME_MEM_S *overlay, Py_ssize_t size)
{
    /* The sign is tested first, because a negative size cast to unsigned would turn into a huge
       value. */
    if (size < 0 || (uint64_t)size > overlay->u32Size) {
        PyErr_SetString(PyExc_ValueError, "the view does not fit the overlay");
        return NULL;
    }
    OVERLAY_PIXELS *pixels = PyObject_New(OVERLAY_PIXELS, &OverlayPixelsType);
    if (!pixels)
        return NULL;
    pixels->record = (DRAW_OVERLAY *)overlay;
    /* Counted directly because the caller passes the record rather than a handle; pixels_dealloc
       gives this hold back. */
    pixels->record->busy++;
    pixels->size = size;
    return (PyObject *)pixels;
}

PyObject *draw_create_overlay(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    static char *names[] = {"w", "h", NULL};
    int w, h;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ii:create_overlay", names, &w, &h))
        return NULL;
    /* Negative sides become 0 before the unsigned casts, and the product of two positive ints and
       4 still fits 64 bits. 1920 x 1080 gives 8294400 bytes. */
    uint64_t size = (uint64_t)(w > 0 ? w : 0) * 4 * (uint64_t)(h > 0 ? h : 0);
    /* u32Size has 32 bits: 32768 x 32768 would need 4294967296 bytes, one more than the limit. */
    if (w <= 0 || h <= 0 || size > 0xFFFFFFFFu) {
        PyErr_Format(PyExc_ValueError, "overlay size %d x %d is out of range", w, h);
        return NULL;
    }
    /* Zeroed, so the record starts with no holds and not destroyed. */
    DRAW_OVERLAY *record = PyMem_Calloc(1, sizeof *record);
    if (!record)
        return PyErr_NoMemory();
    MPP_RUNTIME_MEM_S *overlay = &record->mem;
    overlay->u32Size = (uint32_t)size;
    overlay->w = (uint32_t)w;
    overlay->h = (uint32_t)h;
    /* A failed chip allocation returns None instead of raising, so callers must test the handle. */
    if (MPP_AllocMem(overlay, 0) < 0) {
        PyMem_Free(record);
        Py_RETURN_NONE;
    }
    memset((void *)(uintptr_t)overlay->u64VirAddr, 0, overlay->u32Size);
    if (draw_overlay_register(overlay) < 0) {
        /* No handle has been given out yet, so nothing can hold the record and it is freed
           directly. */
        free_overlay(record);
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
    /* No hold is taken: the lock stays held from the check to here, with no Python code run in
       between. */
    memset((void *)(uintptr_t)overlay->u64VirAddr, 0, overlay->u32Size);
    Py_RETURN_NONE;
}

PyObject *draw_destroy_overlay(PyObject *self, PyObject *args)
{
    (void)self;
    MPP_RUNTIME_MEM_S *overlay = single_handle(args, "destroy_overlay");
    if (!overlay)
        return NULL;
    /* Done first, so the handle is refused from now on, even while earlier holds keep the memory
       alive; a second destroy raises ValueError. */
    draw_overlay_forget(overlay);
    DRAW_OVERLAY *record = (DRAW_OVERLAY *)overlay;
    if (record->busy > 0)
        record->destroyed = 1;
    else
        free_overlay(record);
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
    if (!draw_overlay_check(handle) || draw_to_address(frame_value, &frame_addr) < 0)
        return NULL;
    /* Checks the handle anew after the address conversion, so an overlay destroyed in between
       gives an exception instead of a stale pointer. */
    MPP_RUNTIME_MEM_S *overlay = draw_overlay_hold(handle);
    if (!overlay)
        return NULL;
    Py_BEGIN_ALLOW_THREADS
    mpp_draw_overlay(overlay, frame_addr);
    Py_END_ALLOW_THREADS
    draw_overlay_unhold(overlay);
    Py_RETURN_NONE;
}

/* Plain C copy of what one snapshot needs, so the drawing loop touches no Python objects. */
typedef struct {
    int32_t tid;
    float box[4];
} ROI_SNAPSHOT;

/* Reads all objects first, then copies each box into the same overlay rectangle, so a later
   snapshot overwrites an earlier one there. */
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
    if (draw_to_address(frame_value, &frame_addr) < 0 || !draw_overlay_check(handle))
        return NULL;
    /* Every object is read before the overlay is used: Python code run by
     * the reads may destroy it. */
    PyObject *items = draw_items(tobj_list);
    if (!items)
        return NULL;
    const Py_ssize_t n = PyList_GET_SIZE(items);
    ROI_SNAPSHOT *snapshots = PyMem_Calloc(n > 0 ? (size_t)n : 1, sizeof *snapshots);
    if (!snapshots) {
        Py_DECREF(items);
        return PyErr_NoMemory();
    }
    /* The objects read before a failing one are still drawn. */
    Py_ssize_t count = 0;
    int failed = 0;
    /* n bounds the snapshots array, and the fresh size bounds the list in case it has shrunk
       since. */
    for (; count < n && count < PyList_GET_SIZE(items); count++) {
        ROI_SNAPSHOT *s = &snapshots[count];
        PyObject *tid, *obj;
        PyObject *pair = draw_item_pair(items, count, &tid, &obj);
        /* Each lookup runs only if the one before it succeeded; a NULL passes down the chain and
           ends as status -1. */
        PyObject *mobj = pair ? PyObject_GetAttrString(obj, "mobj") : NULL;
        PyObject *box_value = mobj ? PyObject_GetAttrString(mobj, "bbox_org") : NULL;
        int status = box_value ? draw_to_box(box_value, s->box) : -1;
        Py_XDECREF(box_value);
        Py_XDECREF(mobj);
        /* Must come before the pair is released, because tid is borrowed from it. */
        if (status == 0)
            status = ext_number_to_int32(tid, &s->tid);
        Py_XDECREF(pair);
        if (status < 0) {
            failed = 1;
            /* Leaves before count is raised, so count is the number of fully read objects. */
            break;
        }
    }
    Py_DECREF(items);
    if (count > 0 && frame_addr != 0) {
        PyObject *pending_type, *pending_value, *pending_trace;
        /* Sets a read error aside, so that the hold and the drawing run without a pending
           exception. */
        PyErr_Fetch(&pending_type, &pending_value, &pending_trace);
        MPP_RUNTIME_MEM_S *overlay = draw_overlay_hold(handle);
        if (overlay) {
            for (Py_ssize_t i = 0; i < count; i++) {
                const ROI_SNAPSHOT *s = &snapshots[i];
                /* The lock is released per object, letting other threads in between snapshots; the
                   hold spans the whole loop, so a destroy from one of them only takes effect at
                   the unhold. */
                Py_BEGIN_ALLOW_THREADS
                mpp_roi_copy_to_overlay(overlay, frame_addr, s->tid, s->box[0], s->box[1], s->box[2], s->box[3],
                                        offset, dst_x0, dst_y0, dst_x1, dst_y1);
                Py_END_ALLOW_THREADS
            }
            draw_overlay_unhold(overlay);
        }
        if (pending_type) {
            /* The first error wins over a destroyed overlay. */
            PyErr_Clear();
            PyErr_Restore(pending_type, pending_value, pending_trace);
        } else if (!overlay) {
            /* Only the pointer's value is tested, which is valid after the unhold; NULL means the
               hold failed and its exception becomes the result. */
            failed = 1;
        }
    }
    PyMem_Free(snapshots);
    if (failed)
        return NULL;
    Py_RETURN_NONE;
}
