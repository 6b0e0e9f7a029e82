/* Table-driven attribute layer of the analytics extension types: typed
 * fields (int32, uint32, uint64, float32, float64, pairs, boxes, exact-type
 * containers, any object) with the conversions and error texts callers see,
 * plus collector and pickling helpers. Usable from C and C++. */
#ifndef ANALYTICS_EXT_ATTR_H
#define ANALYTICS_EXT_ATTR_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    EXT_INT32,        /* int32_t */
    EXT_UINT32,       /* uint32_t */
    EXT_UINT64,       /* uint64_t */
    EXT_FLOAT32,      /* float */
    EXT_FLOAT64,      /* double */
    EXT_PAIR_INT32,   /* int32_t[2], a tuple of two */
    EXT_PAIR_FLOAT32, /* float[2], a tuple of two */
    EXT_BOX_FLOAT32,  /* float[4], a tuple of four */
    EXT_DICT,         /* PyObject *: exactly dict, or None */
    EXT_LIST,         /* PyObject *: exactly list, or None */
    EXT_STR,          /* PyObject *: exactly str, or None */
    EXT_BYTES,        /* PyObject *: exactly bytes, or None */
    EXT_OBJECT        /* PyObject *: anything */
} ext_kind;

/* Field is visited by the collector and set to None when it clears. */
#define EXT_GC 1

typedef struct {
    const char *name;
    ext_kind kind;
    Py_ssize_t offset; /* offsetof the storage in the instance struct */
    int flags;
} ext_field;

/* Fills `out[0..count]` (count entries and the terminating one) with
 * descriptors whose closures point at `fields`; both arrays must outlive the
 * type (static storage). */
void ext_fill_getset(const ext_field *fields, Py_ssize_t count, PyGetSetDef *out);

/* True for the kinds stored as a PyObject pointer. */
int ext_kind_is_object(ext_kind kind);

/* Generic accessors used by the descriptors; callable directly with a field.
 * ext_get returns a new reference (object fields holding NULL read as None);
 * ext_set returns 0 or -1 with an exception set, leaving the field unchanged
 * on failure. A NULL value means deletion. */
PyObject *ext_get(PyObject *self, const ext_field *field);
int ext_set(PyObject *self, PyObject *value, const ext_field *field);

/* Collector support over the EXT_GC fields of the table. */
int ext_traverse(PyObject *self, const ext_field *fields, Py_ssize_t count,
                 visitproc visit, void *arg);
void ext_clear(PyObject *self, const ext_field *fields, Py_ssize_t count);
/* Releases every object field of the table in table order (deallocation). */
void ext_release(PyObject *self, const ext_field *fields, Py_ssize_t count);
/* Sets every object field to a new reference to None (fresh instances). */
void ext_init_none(PyObject *self, const ext_field *fields, Py_ssize_t count);

/* Brackets the body of a deallocator that releases object fields, so that a
 * long chain of such objects is freed in pieces of bounded stack depth, as
 * the built-in containers do; the object leaves the collector's tracking
 * before EXT_TRASHCAN_BEGIN. Nothing may follow EXT_TRASHCAN_END. */
#if PY_VERSION_HEX >= 0x03080000
#define EXT_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_BEGIN(op, dealloc)
#define EXT_TRASHCAN_END(op) Py_TRASHCAN_END
#else
#define EXT_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_SAFE_BEGIN(op)
#define EXT_TRASHCAN_END(op) Py_TRASHCAN_SAFE_END(op)
#endif

/* Conversions, each returning 0 or -1 with the exception set.
 * Integers: int, or any object with __index__ or __int__ (a float is truncated
 * toward zero, on every interpreter version); anything else TypeError
 * "an integer is required". */
/* New reference to an exact int made from `value` through __int__ (a float
 * is truncated toward zero) or else __index__; NULL with TypeError "an
 * integer is required" for anything else. */
PyObject *ext_as_int(PyObject *value);
/* ext_as_int, then the range checks of ext_to_int32 / ext_to_uint32. */
int ext_number_to_int32(PyObject *value, int32_t *out);
int ext_number_to_uint32(PyObject *value, uint32_t *out);
int ext_to_int32(PyObject *value, int32_t *out);
int ext_to_uint32(PyObject *value, uint32_t *out);
int ext_to_uint64(PyObject *value, uint64_t *out);
/* Float protocol; the interpreter's TypeError for anything else. */
int ext_to_double(PyObject *value, double *out);
/* A tuple (or subclass) of exactly `size` items, else TypeError
 * "Expected a tuple of size %d, got %.200s". */
int ext_check_tuple_size(PyObject *value, Py_ssize_t size);
/* None or exactly `type`, else TypeError "Expected %.16s, got %.200s". */
int ext_check_exact(PyObject *value, PyTypeObject *type, const char *type_name);

/* A Python int from an integral value or a double as Python's int() does it:
 * ValueError for NaN, OverflowError for an infinity. New reference. */
PyObject *ext_long_from_double(double value);
/* Stores a double into an int32 as the int32 setter does with a float:
 * truncation toward zero, "value too large to convert to int" out of range. */
int ext_double_to_int32(double value, int32_t *out);

/* Methods refusing pickling (__reduce__, __reduce_ex__, __setstate__), each
 * raising TypeError. Place EXT_PICKLE_METHODS in a type's PyMethodDef table. */
PyObject *ext_refuse_reduce(PyObject *self, PyObject *unused);
PyObject *ext_refuse_setstate(PyObject *self, PyObject *unused);
#define EXT_PICKLE_METHODS                                                      \
    {"__reduce__", (PyCFunction)ext_refuse_reduce, METH_NOARGS, NULL},          \
    {"__reduce_ex__", (PyCFunction)ext_refuse_reduce, METH_O, NULL},            \
    {"__setstate__", (PyCFunction)ext_refuse_setstate, METH_O, NULL}

/* Warns (RuntimeWarning) when the running interpreter's major.minor differs
 * from the one the module was compiled for. Returns 0, or -1 when the warning
 * was turned into an error. */
int ext_warn_version_mismatch(const char *module_name);

#ifdef __cplusplus
}
#endif

#endif
