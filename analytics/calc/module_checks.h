/* Import-time checks shared by the analytics extension modules: a warning
 * when the running interpreter is not the one the module was built for, and
 * the numpy requirement of the pelu3 modules. Header-only so that each
 * module directory builds on its own. */
#ifndef ANALYTICS_MODULE_CHECKS_H
#define ANALYTICS_MODULE_CHECKS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <string.h>

/* Warns (RuntimeWarning) when the runtime major.minor differs from the
 * headers' one. Returns 0, or -1 when the warning was turned into an error. */
static inline int warn_on_version_mismatch(const char *module_name)
{
    int major = 0, minor = 0;
    char built[32], running[32];
    snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    if (sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2)
        major = minor = 0;
    snprintf(running, sizeof running, "%d.%d", major, minor);
    if (strcmp(built, running) == 0)
        return 0;
    char message[200];
    snprintf(message, sizeof message,
             "compiletime version %s of module '%.100s' does not match runtime version %s",
             built, module_name, running);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

/* numpy must be importable and carry its array type. Returns 0 or -1. */
static inline int require_numpy(void)
{
    PyObject *numpy = PyImport_ImportModule("numpy");
    if (!numpy)
        return -1;
    PyObject *ndarray = PyObject_GetAttrString(numpy, "ndarray");
    Py_DECREF(numpy);
    if (!ndarray)
        return -1;
    int is_type = PyType_Check(ndarray);
    Py_DECREF(ndarray);
    if (!is_type) {
        PyErr_SetString(PyExc_ImportError, "numpy.ndarray is not a type");
        return -1;
    }
    return 0;
}

#endif
