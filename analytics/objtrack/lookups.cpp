/* Module-level helpers of objtrack: interned names, the per-use lookups of
 * class constants, globals and built-ins, and the small numeric rules the
 * constructor and the trajectory update share. */
#include "objtrack_internal.h"

#include <cmath>

Names names;
PyObject *module_dict = nullptr;
PyObject *default_track_reference = nullptr;
PyObject *builtin_max = nullptr;
PyObject *deque_type = nullptr;

static int intern(PyObject **slot, const char *text)
{
    *slot = PyUnicode_InternFromString(text);
    return *slot ? 0 : -1;
}

int names_setup(void)
{
    struct {
        PyObject **slot;
        const char *text;
    } table[] = {
        {&names.tid, "tid"}, {&names.new_, "new"}, {&names.life, "life"},
        {&names.update_trajectory, "update_trajectory"}, {&names.bbox, "bbox"},
        {&names.bbox_org, "bbox_org"}, {&names.score, "score"}, {&names.fg_score, "fg_score"},
        {&names.class_name, "class_name"}, {&names.bclass_name, "bclass_name"},
        {&names.timestamp_us, "timestamp_us"}, {&names.fcnt_removal, "fcnt_removal"},
        {&names.class_normalize, "class_normalize"}, {&names.fps, "fps"},
        {&names.copy, "copy"}, {&names.append, "append"}, {&names.decode, "decode"},
        {&names.time, "time"}, {&names.get, "get"}, {&names.key, "key"},
        {&names.maxlen, "maxlen"}, {&names.car, "car"}, {&names.bike, "bike"},
        {&names.empty_str, ""}, {&names.norm_w, "norm_w"}, {&names.norm_h, "norm_h"},
        {&names.ztrace_maxlen, "ztrace_maxlen"}, {&names.tlog_maxlen, "tlog_maxlen"},
        {&names.deque, "deque"}, {&names.CENTROID, "CENTROID"}, {&names.BOTTOM, "BOTTOM"},
        {&names.TOP, "TOP"}, {&names.LEFT, "LEFT"}, {&names.RIGHT, "RIGHT"},
        {&names.max, "max"}, {&names.min, "min"}, {&names.print, "print"},
        {&names.items, "items"}, {&names.meta_attrs, "meta_attrs"},
    };
    for (auto &entry : table)
        if (intern(entry.slot, entry.text) < 0)
            return -1;
    builtin_max = PyDict_GetItemString(PyEval_GetBuiltins(), "max");
    Py_XINCREF(builtin_max);
    names.empty_bytes = PyBytes_FromStringAndSize("", 0);
    names.empty_tuple = PyTuple_New(0);
    names.zero_box = Py_BuildValue("(dddd)", 0.0, 0.0, 0.0, 0.0);
    return names.empty_bytes && names.empty_tuple && names.zero_box ? 0 : -1;
}

PyObject *class_constant(PyTypeObject *type, PyObject *name)
{
    PyObject *value = PyDict_GetItemWithError(type->tp_dict, name);
    if (!value && !PyErr_Occurred())
        PyErr_Format(PyExc_AttributeError, "type object '%.50s' has no attribute '%U'",
                     type->tp_name, name);
    return value;
}

PyObject *module_global(PyObject *name)
{
    PyObject *value = module_dict ? PyDict_GetItemWithError(module_dict, name) : nullptr;
    if (!value && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

PyObject *builtin(PyObject *name)
{
    PyObject *value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!value && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

int unpack4(PyObject *iterable, PyObject *out[4])
{
    PyObject *iterator = PyObject_GetIter(iterable);
    if (!iterator)
        return -1;
    Py_ssize_t count = 0;
    for (; count < 4; count++) {
        out[count] = PyIter_Next(iterator);
        if (!out[count])
            break;
    }
    int status = 0;
    if (PyErr_Occurred()) {
        status = -1;
    } else if (count < 4) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count,
                     count == 1 ? "" : "s");
        status = -1;
    } else {
        PyObject *extra = PyIter_Next(iterator);
        if (extra) {
            Py_DECREF(extra);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                         (Py_ssize_t)4);
            status = -1;
        } else if (PyErr_Occurred()) {
            status = -1;
        }
    }
    Py_DECREF(iterator);
    if (status < 0)
        for (Py_ssize_t i = 0; i < count; i++)
            Py_CLEAR(out[i]);
    return status;
}

/* The exact integer of a Python int or of int() of a float, as a double;
 * only values that later fit 32 bits are used arithmetically. */
static int integral_value(PyObject *number, double *out)
{
    if (PyFloat_Check(number)) {
        double v = PyFloat_AS_DOUBLE(number);
        if (std::isnan(v) || std::isinf(v)) {
            Py_XDECREF(PyLong_FromDouble(v)); /* raises int()'s error */
            return -1;
        }
        *out = std::trunc(v);
        return 0;
    }
    PyObject *integer = PyNumber_Long(number);
    if (!integer)
        return -1;
    double v = PyLong_AsDouble(integer);
    Py_DECREF(integer);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        v = HUGE_VAL; /* beyond any 32-bit store: fails there */
    }
    *out = v;
    return 0;
}

/* int(value * scale) through the interpreter's multiplication. */
static int scaled_product(PyObject *value, PyObject *scale, double *out)
{
    PyObject *product = PyNumber_Multiply(value, scale);
    if (!product)
        return -1;
    int status = integral_value(product, out);
    Py_DECREF(product);
    return status;
}

int scaled_pixel(PyObject *value, PyObject *scale, double *out)
{
    if (PyFloat_CheckExact(value) && PyFloat_CheckExact(scale))
        return scaled_double(PyFloat_AS_DOUBLE(value), scale, out);
    return scaled_product(value, scale, out);
}

int scaled_double(double value, PyObject *scale, double *out)
{
    if (!PyFloat_CheckExact(scale)) {
        PyObject *number = PyFloat_FromDouble(value);
        int status = number ? scaled_product(number, scale, out) : -1;
        Py_XDECREF(number);
        return status;
    }
    double product = value * PyFloat_AS_DOUBLE(scale);
    if (std::isnan(product) || std::isinf(product)) {
        Py_XDECREF(PyLong_FromDouble(product)); /* raises int()'s error */
        return -1;
    }
    *out = std::trunc(product);
    return 0;
}

/* Equality of the code with one of Tracker's constants, read at each test;
 * a plain int constant is compared here, anything else by the interpreter. */
static int code_equals(int32_t code, PyObject *name)
{
    PyObject *constant = class_constant(&TrackerType, name);
    if (!constant)
        return -1;
    if (PyLong_CheckExact(constant)) {
        int overflow;
        long long value = PyLong_AsLongLongAndOverflow(constant, &overflow);
        if (value == -1 && PyErr_Occurred())
            return -1;
        return !overflow && value == code;
    }
    PyObject *number = PyLong_FromLong(code);
    if (!number)
        return -1;
    int equal = PyObject_RichCompareBool(number, constant, Py_EQ);
    Py_DECREF(number);
    return equal;
}

int reference_point(int32_t track_ref, const double n[4], double *cx, double *cy)
{
    /* n holds nx0, ny0, nx1, ny1 */
    PyObject *tests[4] = {names.CENTROID, names.BOTTOM, names.TOP, names.LEFT};
    int which = 4;
    for (int i = 0; i < 4; i++) {
        int equal = code_equals(track_ref, tests[i]);
        if (equal < 0)
            return -1;
        if (equal) {
            which = i;
            break;
        }
    }
    double mid_x = (n[0] + n[2]) / 2, mid_y = (n[1] + n[3]) / 2;
    switch (which) {
    case 0: *cx = mid_x; *cy = mid_y; break;
    case 1: *cx = mid_x; *cy = n[3]; break;
    case 2: *cx = mid_x; *cy = n[1]; break;
    case 3: *cx = n[0]; *cy = mid_y; break;
    default: *cx = n[2]; *cy = mid_y; break;
    }
    return 0;
}

int now_seconds(uint32_t *out)
{
    PyObject *module = module_global(names.time);
    if (!module)
        return -1;
    PyObject *now = PyObject_CallMethodObjArgs(module, names.time, NULL);
    if (!now)
        return -1;
    PyObject *seconds = PyNumber_Long(now);
    Py_DECREF(now);
    if (!seconds)
        return -1;
    int status = ext_to_uint32(seconds, out);
    Py_DECREF(seconds);
    return status;
}

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q -= 1;
    return q;
}

int set_attr_long(PyObject *object, PyObject *name, long long value)
{
    PyObject *number = PyLong_FromLongLong(value);
    if (!number)
        return -1;
    int status = PyObject_SetAttr(object, name, number);
    Py_DECREF(number);
    return status;
}

PyObject *get_item(PyObject *mapping, PyObject *key)
{
    if (!PyDict_CheckExact(mapping))
        return PyObject_GetItem(mapping, key);
    PyObject *value = PyDict_GetItemWithError(mapping, key);
    if (value) {
        Py_INCREF(value);
        return value;
    }
    if (!PyErr_Occurred()) {
        PyObject *args = PyTuple_Pack(1, key); /* the KeyError of dict[key] */
        if (args) {
            PyErr_SetObject(PyExc_KeyError, args);
            Py_DECREF(args);
        }
    }
    return nullptr;
}
