/* Argument conversions of the calc module (see py_convert.h). The texts of
 * the raised exceptions are the ones the zone rules' callers already match. */
#include "py_convert.h"

#include "ext_attr.h"

int convert_pair_int32(PyObject *value, int32_t *x, int32_t *y)
{
    if (ext_check_tuple_size(value, 2) < 0 || ext_number_to_int32(PyTuple_GET_ITEM(value, 0), x) < 0)
        return -1;
    return ext_number_to_int32(PyTuple_GET_ITEM(value, 1), y);
}

static void raise_need_more(Py_ssize_t found)
{
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
                 found, found == 1 ? "" : "s");
}

static void raise_too_many(void)
{
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
}

int unpack_point(PyObject *point, PyObject **first, PyObject **second)
{
    *first = *second = NULL;
    if (PyTuple_CheckExact(point) || PyList_CheckExact(point)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(point);
        if (size != 2) {
            if (size > 2)
                raise_too_many();
            else
                raise_need_more(size);
            return -1;
        }
        PyObject **items = PySequence_Fast_ITEMS(point);
        Py_INCREF(items[0]);
        Py_INCREF(items[1]);
        *first = items[0];
        *second = items[1];
        return 0;
    }

    PyObject *iterator = PyObject_GetIter(point);
    if (!iterator)
        return -1;
    PyObject *items[3] = {NULL, NULL, NULL};
    Py_ssize_t found = 0;
    for (; found < 3; ++found) {
        items[found] = PyIter_Next(iterator);
        if (!items[found])
            break;
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred() || found != 2) {
        if (!PyErr_Occurred()) {
            if (found > 2)
                raise_too_many();
            else
                raise_need_more(found);
        }
        for (Py_ssize_t i = 0; i < found; ++i)
            Py_DECREF(items[i]);
        return -1;
    }
    *first = items[0];
    *second = items[1];
    return 0;
}

static void raise_argument_count(const char *function, Py_ssize_t count, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, "exactly", count, count == 1 ? "" : "s", given);
}

int parse_required_args(const char *function, PyObject *args, PyObject *kwargs,
                        const char *const *names, Py_ssize_t count, PyObject **out)
{
    Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > count) {
        raise_argument_count(function, count, positional);
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        out[i] = i < positional ? PyTuple_GET_ITEM(args, i) : NULL;

    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
                return -1;
            }
            Py_ssize_t slot = 0;
            while (slot < count && PyUnicode_CompareWithASCIIString(key, names[slot]) != 0)
                ++slot;
            if (slot == count) {
                PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'",
                             function, key);
                return -1;
            }
            if (out[slot]) {
                PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'",
                             function, key);
                return -1;
            }
            out[slot] = value;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!out[i]) {
            raise_argument_count(function, count, i);
            return -1;
        }
    }
    return 0;
}
