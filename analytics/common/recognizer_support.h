/* Helpers the recognizer modules share: argument parsing with the call
 * messages their callers see, imports tried inside the package first, the
 * creation and deallocation banners, and the recognizers' threading locks. */
#ifndef ANALYTICS_RECOGNIZER_SUPPORT_H
#define ANALYTICS_RECOGNIZER_SUPPORT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills out[0..count of kwlist) with borrowed references from positional
 * and keyword arguments; the first `required` are mandatory, the rest stay
 * NULL when absent. Errors: TypeError "%.200s() takes %.8s %zd positional
 * argument%.1s (%zd given)", unexpected or repeated keywords. */
int rec_parse_args(const char *func, PyObject *args, PyObject *kwds, const char *const *kwlist,
                   Py_ssize_t required, PyObject **out);

/* Imports `name` as "pelu3.<name>" first and, on ImportError, as `name`.
 * With `attribute` the attribute of the module is returned instead
 * (ImportError "cannot import name %S" when it lacks it). New reference. */
PyObject *rec_import(const char *name, const char *attribute);
/* rec_import and binds the result in `module` under `bind_as`. */
int rec_import_bind(PyObject *module, const char *bind_as, const char *name,
                    const char *attribute);

/* Prints the line of 51 "=" and then `title` on the interpreter's stdout. */
int rec_banner(const char *title);

/* acquire()/release() of a threading.Lock; -1 with an exception set. */
int rec_lock_acquire(PyObject *lock);
int rec_lock_release(PyObject *lock);
/* Reports the pending exception as one that cannot be raised, naming
 * `where` (the object being deallocated is never handed to the hook). */
void rec_write_unraisable(const char *where);

/* Releases the lock at the end of a method; an exception already pending
 * (failed non-zero) wins over one from the release. -1 when either failed. */
int rec_lock_release_after(PyObject *lock, int failed);

/* A method's hold on a recognizer's lock. The lock is not re-entrant: a
 * call made again on the same thread from inside the method (through Python
 * code the method runs) fails with RuntimeError instead of waiting forever.
 * Fields change only with the interpreter lock held. */
typedef struct {
    unsigned long owner; /* thread holding the lock while held is set */
    int held;
} rec_lock_owner;

/* rec_lock_acquire after the re-entry check; -1 with an exception set. */
int rec_lock_enter(PyObject *lock, rec_lock_owner *owner, const char *method);
/* rec_lock_release_after for a lock taken with rec_lock_enter. */
int rec_lock_leave(PyObject *lock, rec_lock_owner *owner, int failed);

/* Imports the application's pelu3.tavo_algo and binds the package as
 * "pelu3" in `module`. */
int rec_import_tavo_algo(PyObject *module);

/* A new threading.Lock. */
PyObject *rec_new_lock(void);

#ifdef __cplusplus
}
#endif

#endif
