/* Argument parsing, package-first imports, banners and lock calls of the
 * recognizer modules (see recognizer_support.h). */
#include "recognizer_support.h"

#include <string.h>

/* Picks the wording from the counts: with required 2 and max 3, one argument gives "at least 2 ...
   arguments (1 given)" and four give "at most 3"; equal limits give "exactly". The constant -1
   lets callers return the call directly. */
static int count_error(const char *func, Py_ssize_t required, Py_ssize_t max, Py_ssize_t given)
{
    const char *how = required == max ? "exactly" : (given < required ? "at least" : "at most");
    Py_ssize_t expected = given < required ? required : max;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 func, how, expected, expected == 1 ? "" : "s", given);
    return -1;
}

int rec_parse_args(const char *func, PyObject *args, PyObject *kwds, const char *const *kwlist,
                   Py_ssize_t required, PyObject **out)
{
    Py_ssize_t max = 0;
    while (kwlist[max])
        max++;
    /* The args and kwds pair must come from a METH_VARARGS | METH_KEYWORDS call, since
       PyTuple_GET_SIZE does no type check. */
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > max)
        return count_error(func, required, max, given);
    /* The tail is set to NULL before keywords are read; the duplicate test and the final check for
       missing arguments both rely on that. */
    for (Py_ssize_t i = 0; i < max; i++)
        out[i] = i < given ? PyTuple_GET_ITEM(args, i) : NULL;
    if (kwds) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            Py_ssize_t i = 0;
            for (; i < max; i++)
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kwlist[i]) == 0)
                    break;
            if (i == max) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                             func, key);
                return -1;
            }
            if (out[i]) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%S'", func, key);
                return -1;
            }
            out[i] = value;
        }
    }
    /* A NULL slot below required means given is below required too, so count_error reports the
       lower limit here. */
    for (Py_ssize_t i = 0; i < required; i++)
        if (!out[i])
            return count_error(func, required, max, given);
    return 0;
}

PyObject *rec_import(const char *name, const char *attribute)
{
    PyObject *module = NULL;
    char qualified[128];
    /* A return of 128 or more means the name was cut; the package attempt is then skipped rather
       than made with a shortened name. */
    if (snprintf(qualified, sizeof qualified, "pelu3.%s", name) < (int)sizeof qualified) {
        module = PyImport_ImportModule(qualified);
        if (!module) {
            /* ModuleNotFoundError is an ImportError, so an absent submodule falls through to the
               plain name, while other errors raised by the module's own code reach the caller. */
            if (!PyErr_ExceptionMatches(PyExc_ImportError))
                return NULL;
            PyErr_Clear();
        }
    }
    if (!module)
        module = PyImport_ImportModule(name);
    if (!module || !attribute)
        return module;
    PyObject *value = PyObject_GetAttrString(module, attribute);
    /* The attribute holds its own reference, so the module's can go before the result is checked. */
    Py_DECREF(module);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyObject *text = PyUnicode_FromString(attribute);
        if (text) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", text);
            Py_DECREF(text);
        }
    }
    return value;
}

int rec_import_bind(PyObject *module, const char *bind_as, const char *name,
                    const char *attribute)
{
    PyObject *value = rec_import(name, attribute);
    if (!value)
        return -1;
    /* PyModule_AddObject takes over the reference on success alone, so the failure path must drop
       it. */
    if (PyModule_AddObject(module, bind_as, value) < 0) {
        Py_DECREF(value);
        return -1;
    }
    return 0;
}

int rec_banner(const char *title)
{
    PySys_WriteStdout("===================================================\n%s\n", title);
    return PyErr_Occurred() ? -1 : 0;
}

static int call_lock(PyObject *lock, const char *method)
{
    /* Covers a lock slot not yet filled, with the message Python gives for a method call on None. */
    if (!lock || lock == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", method);
        return -1;
    }
    PyObject *result = PyObject_CallMethod(lock, method, NULL);
    if (!result)
        return -1;
    Py_DECREF(result);
    return 0;
}

int rec_lock_acquire(PyObject *lock) { return call_lock(lock, "acquire"); }
int rec_lock_release(PyObject *lock) { return call_lock(lock, "release"); }

PyObject *rec_new_lock(void)
{
    PyObject *threading = PyImport_ImportModule("threading");
    if (!threading)
        return NULL;
    PyObject *lock = PyObject_CallMethod(threading, "Lock", NULL);
    Py_DECREF(threading);
    return lock;
}

void rec_write_unraisable(const char *where)
{
    PyObject *name = PyUnicode_FromString(where);
    PyErr_WriteUnraisable(name);
    Py_XDECREF(name);
}

int rec_lock_release_after(PyObject *lock, int failed)
{
    PyObject *type, *value, *tb;
    /* The pending exception is set aside because release() runs Python code, which must not start
       with one set. */
    PyErr_Fetch(&type, &value, &tb);
    int released = rec_lock_release(lock);
    if (failed && type) {
        PyErr_Restore(type, value, tb);
    } else {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
    return failed || released < 0 ? -1 : 0;
}

int rec_lock_enter(PyObject *lock, rec_lock_owner *owner, const char *method)
{
    const unsigned long me = PyThread_get_thread_ident();
    /* Another thread fails this test and waits in acquire; the same thread would wait on itself,
       so it is refused before the lock is touched. */
    if (owner->held && owner->owner == me) {
        PyErr_Format(PyExc_RuntimeError, "%s() called again from inside %s() on the same object", method, method);
        return -1;
    }
    if (rec_lock_acquire(lock) < 0)
        return -1;
    /* Written after the acquire succeeds, so a waiting thread cannot overwrite the holder's mark. */
    owner->owner = me;
    owner->held = 1;
    return 0;
}

int rec_lock_leave(PyObject *lock, rec_lock_owner *owner, int failed)
{
    /* Cleared before the release: once the lock is free another thread may enter and set held, and
       a later clear would wipe out its mark. */
    owner->held = 0;
    return rec_lock_release_after(lock, failed);
}

int rec_import_tavo_algo(PyObject *module)
{
    PyObject *tavo = PyImport_ImportModule("pelu3.tavo_algo");
    if (!tavo)
        return -1;
    Py_DECREF(tavo);
    /* A dotted import returns the submodule, so the package is fetched separately; rec_import
       tries "pelu3.pelu3" first and then falls back to "pelu3". */
    return rec_import_bind(module, "pelu3", "pelu3", NULL);
}
