/* Argument conversions of the calc module: integer, pair and point
 * conversions with the error texts callers of the zone tests see, and a
 * positional-or-keyword argument parser. */
#ifndef CALC_PY_CONVERT_H
#define CALC_PY_CONVERT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

/* Integer conversion of any object with __int__ or __index__, __int__ first
 * (a float is truncated toward zero); range errors as ext_to_int32 and
 * ext_to_uint32 raise them. Return 0, or -1 with a Python exception set. */
int convert_int32(PyObject *value, int32_t *out);
int convert_uint32(PyObject *value, uint32_t *out);

/* `value` must be a tuple (or subclass) of exactly two integers. */
int convert_pair_int32(PyObject *value, int32_t *x, int32_t *y);

/* Unpacks one zone point: a tuple or list of length two, or any iterable
 * yielding exactly two items. The two items are returned as new references. */
int unpack_point(PyObject *point, PyObject **first, PyObject **second);

/* Fills `out[0..count)` (borrowed references) from positional arguments and
 * keywords named `names`; every argument is required. Return 0 or -1 with
 * TypeError set. */
int parse_required_args(const char *function, PyObject *args, PyObject *kwargs,
                        const char *const *names, Py_ssize_t count, PyObject **out);

#endif
