/* Argument conversions of the calc module: pair and point conversions with
 * the error texts callers of the zone tests see, and a
 * positional-or-keyword argument parser. */
#ifndef CALC_PY_CONVERT_H
#define CALC_PY_CONVERT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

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
