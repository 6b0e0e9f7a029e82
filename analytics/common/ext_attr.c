/* Typed attribute descriptors shared by the analytics extension types: one
 * getter and one setter that switch on the field kind, so each type declares
 * its attributes as a table instead of hand-written accessors. */
#include "ext_attr.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#define FIELD_PTR(self, field) ((char *)(self) + (field)->offset)

int ext_kind_is_object(ext_kind kind)
{
    return kind >= EXT_DICT;
}

/* ---- integer conversions ---------------------------------------------- */

/* A new reference to a Python int for `value`, converting floats and other
 * numbers through __index__ or __int__. */
static PyObject *as_long(PyObject *value)
{
    if (PyLong_Check(value)) {
        Py_INCREF(value);
        return value;
    }
    PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
    if (nb && nb->nb_index)
        return PyNumber_Index(value);
    if (nb && nb->nb_int) {
        PyObject *result = nb->nb_int(value);
        if (result && !PyLong_Check(result)) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(result)->tp_name);
            Py_DECREF(result);
            return NULL;
        }
        return result;
    }
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return NULL;
}

/* The value of an integer-convertible object as a long long, with the
 * overflow direction (-1, 0, 1) when it does not fit. */
static int as_long_long(PyObject *value, long long *out, int *overflow)
{
    PyObject *number = as_long(value);
    if (!number)
        return -1;
    *overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(number, overflow);
    Py_DECREF(number);
    return (*out == -1 && PyErr_Occurred()) ? -1 : 0;
}

int ext_to_int32(PyObject *value, int32_t *out)
{
    long long v;
    int overflow;
    if (as_long_long(value, &v, &overflow) < 0)
        return -1;
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = (int32_t)v;
    return 0;
}

int ext_to_uint32(PyObject *value, uint32_t *out)
{
    long long v;
    int overflow;
    if (as_long_long(value, &v, &overflow) < 0)
        return -1;
    if (overflow < 0 || (!overflow && v < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned int");
        return -1;
    }
    if (overflow > 0 || v > (long long)UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned int");
        return -1;
    }
    *out = (uint32_t)v;
    return 0;
}

int ext_to_uint64(PyObject *value, uint64_t *out)
{
    PyObject *number = as_long(value);
    if (!number)
        return -1;
    int negative = PyObject_RichCompareBool(number, Py_False, Py_LT);
    if (negative < 0) {
        Py_DECREF(number);
        return -1;
    }
    if (negative) {
        Py_DECREF(number);
        PyErr_SetString(PyExc_OverflowError,
                        "can't convert negative value to unsigned PY_LONG_LONG");
        return -1;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(number);
    Py_DECREF(number);
    if (v == (unsigned long long)-1 && PyErr_Occurred())
        return -1;
    *out = (uint64_t)v;
    return 0;
}

int ext_to_double(PyObject *value, double *out)
{
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred())
        return -1;
    *out = v;
    return 0;
}

PyObject *ext_long_from_double(double value)
{
    return PyLong_FromDouble(value);
}

int ext_double_to_int32(double value, int32_t *out)
{
    if (isnan(value) || isinf(value)) {
        PyObject *raised = PyLong_FromDouble(value); /* sets the int() error */
        Py_XDECREF(raised);
        return -1;
    }
    double t = trunc(value);
    if (t < (double)INT32_MIN || t > (double)INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = (int32_t)t;
    return 0;
}

/* ---- type checks ------------------------------------------------------ */

int ext_check_tuple_size(PyObject *value, Py_ssize_t size)
{
    if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) == size)
        return 0;
    PyErr_Format(PyExc_TypeError, "Expected %.16s of size %d, got %.200s", "a tuple",
                 (int)size, Py_TYPE(value)->tp_name);
    return -1;
}

int ext_check_exact(PyObject *value, PyTypeObject *type, const char *type_name)
{
    if (value == Py_None || Py_TYPE(value) == type)
        return 0;
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", type_name,
                 Py_TYPE(value)->tp_name);
    return -1;
}

/* ---- descriptors ------------------------------------------------------ */

static PyObject *float_tuple(const float *values, Py_ssize_t count)
{
    PyObject *tuple = PyTuple_New(count);
    if (!tuple)
        return NULL;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *item = PyFloat_FromDouble((double)values[i]);
        if (!item) {
            Py_DECREF(tuple);
            return NULL;
        }
        PyTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

PyObject *ext_get(PyObject *self, const ext_field *field)
{
    char *at = FIELD_PTR(self, field);
    switch (field->kind) {
    case EXT_INT32:
        return PyLong_FromLong(*(int32_t *)at);
    case EXT_UINT32:
        return PyLong_FromUnsignedLong(*(uint32_t *)at);
    case EXT_UINT64:
        return PyLong_FromUnsignedLongLong(*(uint64_t *)at);
    case EXT_FLOAT32:
        return PyFloat_FromDouble((double)*(float *)at);
    case EXT_FLOAT64:
        return PyFloat_FromDouble(*(double *)at);
    case EXT_PAIR_INT32: {
        const int32_t *pair = (const int32_t *)at;
        return Py_BuildValue("(ll)", (long)pair[0], (long)pair[1]);
    }
    case EXT_PAIR_FLOAT32:
        return float_tuple((const float *)at, 2);
    case EXT_BOX_FLOAT32:
        return float_tuple((const float *)at, 4);
    default: {
        PyObject *object = *(PyObject **)at;
        if (!object)
            object = Py_None;
        Py_INCREF(object);
        return object;
    }
    }
}

static int set_floats(PyObject *value, float *out, Py_ssize_t count)
{
    double converted[4];
    if (ext_check_tuple_size(value, count) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < count; i++)
        if (ext_to_double(PyTuple_GET_ITEM(value, i), &converted[i]) < 0)
            return -1;
    for (Py_ssize_t i = 0; i < count; i++)
        out[i] = (float)converted[i];
    return 0;
}

static int set_object(PyObject *value, PyObject **slot, ext_kind kind)
{
    static PyTypeObject *const types[] = {&PyDict_Type, &PyList_Type, &PyUnicode_Type,
                                          &PyBytes_Type};
    static const char *const names[] = {"dict", "list", "str", "bytes"};
    if (!value)
        value = Py_None;
    else if (kind != EXT_OBJECT &&
             ext_check_exact(value, types[kind - EXT_DICT], names[kind - EXT_DICT]) < 0)
        return -1;
    PyObject *old = *slot;
    Py_INCREF(value);
    *slot = value;
    Py_XDECREF(old);
    return 0;
}

int ext_set(PyObject *self, PyObject *value, const ext_field *field)
{
    char *at = FIELD_PTR(self, field);
    if (ext_kind_is_object(field->kind))
        return set_object(value, (PyObject **)at, field->kind);
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    switch (field->kind) {
    case EXT_INT32:
        return ext_to_int32(value, (int32_t *)at);
    case EXT_UINT32:
        return ext_to_uint32(value, (uint32_t *)at);
    case EXT_UINT64:
        return ext_to_uint64(value, (uint64_t *)at);
    case EXT_FLOAT32: {
        double v;
        if (ext_to_double(value, &v) < 0)
            return -1;
        *(float *)at = (float)v;
        return 0;
    }
    case EXT_FLOAT64:
        return ext_to_double(value, (double *)at);
    case EXT_PAIR_INT32: {
        int32_t x, y;
        if (ext_check_tuple_size(value, 2) < 0 ||
            ext_to_int32(PyTuple_GET_ITEM(value, 0), &x) < 0 ||
            ext_to_int32(PyTuple_GET_ITEM(value, 1), &y) < 0)
            return -1;
        ((int32_t *)at)[0] = x;
        ((int32_t *)at)[1] = y;
        return 0;
    }
    case EXT_PAIR_FLOAT32:
        return set_floats(value, (float *)at, 2);
    case EXT_BOX_FLOAT32:
        return set_floats(value, (float *)at, 4);
    default:
        PyErr_SetString(PyExc_SystemError, "unknown attribute kind");
        return -1;
    }
}

static PyObject *descriptor_get(PyObject *self, void *closure)
{
    return ext_get(self, (const ext_field *)closure);
}

static int descriptor_set(PyObject *self, PyObject *value, void *closure)
{
    return ext_set(self, value, (const ext_field *)closure);
}

void ext_fill_getset(const ext_field *fields, Py_ssize_t count, PyGetSetDef *out)
{
    for (Py_ssize_t i = 0; i < count; i++) {
        out[i].name = (char *)fields[i].name;
        out[i].get = descriptor_get;
        out[i].set = descriptor_set;
        out[i].doc = NULL;
        out[i].closure = (void *)&fields[i];
    }
    memset(&out[count], 0, sizeof out[count]);
}

/* ---- collector and lifetime ------------------------------------------- */

int ext_traverse(PyObject *self, const ext_field *fields, Py_ssize_t count,
                 visitproc visit, void *arg)
{
    for (Py_ssize_t i = 0; i < count; i++) {
        if (!(fields[i].flags & EXT_GC))
            continue;
        PyObject *object = *(PyObject **)FIELD_PTR(self, &fields[i]);
        Py_VISIT(object);
    }
    return 0;
}

void ext_clear(PyObject *self, const ext_field *fields, Py_ssize_t count)
{
    for (Py_ssize_t i = 0; i < count; i++) {
        if (!(fields[i].flags & EXT_GC))
            continue;
        PyObject **slot = (PyObject **)FIELD_PTR(self, &fields[i]);
        PyObject *old = *slot;
        Py_INCREF(Py_None);
        *slot = Py_None;
        Py_XDECREF(old);
    }
}

void ext_release(PyObject *self, const ext_field *fields, Py_ssize_t count)
{
    for (Py_ssize_t i = 0; i < count; i++) {
        if (!ext_kind_is_object(fields[i].kind))
            continue;
        PyObject **slot = (PyObject **)FIELD_PTR(self, &fields[i]);
        Py_CLEAR(*slot);
    }
}

void ext_init_none(PyObject *self, const ext_field *fields, Py_ssize_t count)
{
    for (Py_ssize_t i = 0; i < count; i++) {
        if (!ext_kind_is_object(fields[i].kind))
            continue;
        Py_INCREF(Py_None);
        *(PyObject **)FIELD_PTR(self, &fields[i]) = Py_None;
    }
}

/* ---- pickling and import checks --------------------------------------- */

PyObject *ext_refuse_reduce(PyObject *self, PyObject *unused)
{
    (void)unused;
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return NULL;
}

PyObject *ext_refuse_setstate(PyObject *self, PyObject *unused)
{
    return ext_refuse_reduce(self, unused);
}

int ext_warn_version_mismatch(const char *module_name)
{
    int major = 0, minor = 0;
    if (sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2)
        major = minor = -1;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION)
        return 0;
    char message[200];
    snprintf(message, sizeof message,
             "compiletime version %d.%d of module '%.100s' does not match runtime version %d.%d",
             PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

PyObject *ext_as_int(PyObject *value)
{
    if (PyLong_Check(value)) {
        Py_INCREF(value);
        return value;
    }
    PyNumberMethods *number = Py_TYPE(value)->tp_as_number;
    PyObject *result = NULL;
    if (number && number->nb_int)
        result = number->nb_int(value);
    else if (number && number->nb_index)
        result = number->nb_index(value);
    else {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return NULL;
    }
    if (result && !PyLong_Check(result)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        return NULL;
    }
    return result;
}

int ext_number_to_int32(PyObject *value, int32_t *out)
{
    PyObject *integer = ext_as_int(value);
    int status = integer ? ext_to_int32(integer, out) : -1;
    Py_XDECREF(integer);
    return status;
}

int ext_number_to_uint32(PyObject *value, uint32_t *out)
{
    PyObject *integer = ext_as_int(value);
    int status = integer ? ext_to_uint32(integer, out) : -1;
    Py_XDECREF(integer);
    return status;
}
