/* The yq_meta / metaconv extension module: to_json(source, meta_str). With
 * the interpreter lock released, the source loses its user information and
 * the C layer converts the line. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "ext_attr.h"
#include "meta_json.h"
#include "source_credentials.h"

/* UTF-8 text of `text` (length `length`) without embedded zero bytes, or
 * NULL with ValueError. */
static const char *c_text(const char *text, Py_ssize_t length)
{
    if (strlen(text) != (size_t)length) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return NULL;
    }
    return text;
}

/* UTF-8 text of the line: an exact str gives its own UTF-8 form (what its
 * encode() gives); any other object is asked for encode(), which must give
 * bytes, kept alive in *holder. */
static const char *line_text(PyObject *meta_str, PyObject **holder)
{
    *holder = NULL;
    Py_ssize_t length;
    if (PyUnicode_CheckExact(meta_str)) {
        const char *text = PyUnicode_AsUTF8AndSize(meta_str, &length);
        return text ? c_text(text, length) : NULL;
    }
    PyObject *encoded = PyObject_CallMethod(meta_str, "encode", NULL);
    if (!encoded)
        return NULL;
    if (!PyBytes_Check(encoded)) {
        PyErr_Format(PyExc_TypeError, "encode() returned %.200s, not bytes", Py_TYPE(encoded)->tp_name);
        Py_DECREF(encoded);
        return NULL;
    }
    *holder = encoded;
    return c_text(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
}

/* Most documents fit this much on the stack; longer ones get a buffer of the
 * module's size. */
#define META_FIRST_TRY 4096

/* Strips the source's credentials and converts the line, without the
 * interpreter lock, into `first` (META_FIRST_TRY bytes) or, when it does not
 * fit there, into a new buffer of the module's size. *result gets the text
 * (a new buffer to free() when it is not `first`) or NULL. */
static int c_json_serialize(const char *source, const char *meta_str, char *first, char **result)
{
    int status = -1;
    Py_BEGIN_ALLOW_THREADS
    char *stripped = strip_source_credentials(source);
    *result = NULL;
    if (stripped) {
        status = json_serialize_n(stripped, meta_str, first, META_FIRST_TRY);
        *result = first;
        if (status == 0 && META_JSON_BUFFER_SIZE > META_FIRST_TRY) {
            *result = malloc(META_JSON_BUFFER_SIZE);
            status = *result ? json_serialize_n(stripped, meta_str, *result, META_JSON_BUFFER_SIZE) : -1;
        }
        g_free(stripped);
    }
    Py_END_ALLOW_THREADS
    return status;
}

static PyObject *to_json(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    static char *keywords[] = {"source", "meta_str", NULL};
    PyObject *source, *meta_str;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:to_json", keywords, &source, &meta_str))
        return NULL;
    if (!PyUnicode_Check(source)) {
        PyErr_Format(PyExc_TypeError, "to_json() argument 'source' must be str, not %.200s",
                     Py_TYPE(source)->tp_name);
        return NULL;
    }
    Py_ssize_t source_length;
    const char *source_text = PyUnicode_AsUTF8AndSize(source, &source_length);
    if (!source_text || !c_text(source_text, source_length))
        return NULL;
    PyObject *line_holder;
    const char *line = line_text(meta_str, &line_holder);
    if (!line) {
        Py_XDECREF(line_holder);
        return NULL;
    }

    char first[META_FIRST_TRY];
    char *buffer;
    int status = c_json_serialize(source_text, line, first, &buffer);
    PyObject *result = NULL;
    if (status == 1)
        result = PyUnicode_DecodeUTF8(buffer, (Py_ssize_t)strlen(buffer), NULL);
    else if (status == 0)
        PyErr_Format(PyExc_ValueError, "JSON document does not fit the %d-byte buffer",
                     META_JSON_BUFFER_SIZE);
    else
        PyErr_NoMemory();
    if (buffer != first)
        free(buffer);
    Py_XDECREF(line_holder);
    return result;
}

static PyMethodDef meta_methods[] = {
    {"to_json", (PyCFunction)(void (*)(void))to_json, METH_VARARGS | METH_KEYWORDS,
     "to_json(source, meta_str) -> JSON event document of the metadata line"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef meta_module = {
    PyModuleDef_HEAD_INIT, META_MODULE_NAME, "Metadata line to JSON event document.",
    -1, meta_methods, NULL, NULL, NULL, NULL,
};

#ifdef META_FLAVOUR_YQ
PyMODINIT_FUNC PyInit_yq_meta(void)
#else
PyMODINIT_FUNC PyInit_metaconv(void)
#endif
{
    if (ext_warn_version_mismatch(META_MODULE_NAME) < 0)
        return NULL;
    return PyModule_Create(&meta_module);
}
