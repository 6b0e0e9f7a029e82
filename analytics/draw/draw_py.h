/* Shared parts of the draw module's Python half: integer and address
 * conversions, the module-level names functions look up at call time, and
 * the registry of live overlay handles. */
#ifndef DRAW_PY_H
#define DRAW_PY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

#include "draw_mpp.h"
#include "ext_attr.h"

/* How long an object counts as active after its last trigger (seconds). */
extern double TOBJ_ACTIVE_DURATION;
/* How long a zone stays marked after its last trigger (seconds). */
extern int32_t ZONE_ACTIVE_DURATION;

/* The module object, set at import. */
extern PyObject *draw_module_object;

/* Conversions: 0, or -1 with a Python exception set. */
int draw_to_address(PyObject *value, uint64_t *out);
/* A pair of integers unpacked from any two-item iterable. */
int draw_to_point(PyObject *value, int32_t *x, int32_t *y);
/* A number converted to a single-precision float. */
int draw_to_float(PyObject *value, float *out);
/* Four numbers of a sequence. */
int draw_to_box(PyObject *value, float box[4]);

/* A list of the mapping's items() of the call's own (new reference): the
 * objects' Python code cannot shrink or free what the walk holds. */
PyObject *draw_items(PyObject *mapping);
/* Item i of such a list as a new reference to its (key, object) pair, the
 * two borrowed from the pair; NULL with TypeError for anything else. */
PyObject *draw_item_pair(PyObject *items, Py_ssize_t i, PyObject **key, PyObject **object);

/* New reference to the module attribute `name` (np, time, cv2, ZoneType). */
PyObject *draw_module_attr(const char *name);
/* The current time from the module's `time` module, or -1 with an exception. */
int draw_current_time(double *now);

/* Live overlays: draw_overlay_check returns the record behind a handle made
 * by create_overlay and not yet destroyed, or NULL with ValueError set. */
int draw_overlay_register(MPP_RUNTIME_MEM_S *overlay);
void draw_overlay_forget(MPP_RUNTIME_MEM_S *overlay);
MPP_RUNTIME_MEM_S *draw_overlay_check(PyObject *handle);
/* draw_overlay_check that also marks the overlay in use until
 * draw_overlay_unhold: a destroy meanwhile frees it only then. */
MPP_RUNTIME_MEM_S *draw_overlay_hold(PyObject *handle);
void draw_overlay_unhold(MPP_RUNTIME_MEM_S *overlay);
/* New reference to a writable buffer over the first `size` bytes of the
 * overlay's pixels (at most its u32Size) that holds the overlay while it
 * lives, so views a caller keeps never outlive the memory; NULL with an
 * exception set. */
PyObject *draw_overlay_pixels(MPP_RUNTIME_MEM_S *overlay, Py_ssize_t size);
/* Readies the buffer type; 0, or -1 with an exception set. */
int draw_overlay_init_types(void);

PyObject *draw_metaobjs_mpp(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *draw_roi_mpp(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *draw_create_overlay(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *draw_destroy_overlay(PyObject *self, PyObject *args);
PyObject *draw_clear_overlay(PyObject *self, PyObject *args);
PyObject *draw_overlay(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *draw_zones_mpp(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *draw_zones_overlay(PyObject *self, PyObject *args, PyObject *kwargs);

#endif
