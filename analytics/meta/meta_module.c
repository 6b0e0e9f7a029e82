/* The yq_meta / metaconv extension module: to_json(source, meta_str). The
 * source loses its user information, then the C layer converts the line
 * with the interpreter lock released. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

#include <glib.h>

#include "module_checks.h"
#include "meta_json.h"
#include "source_credentials.h"

/* UTF-8 text of `bytes` without embedded zero bytes, or NULL with ValueError. */
static const char *c_text(PyObject *bytes)
{
    const char *text = PyBytes_AS_STRING(bytes);
    if (strlen(text) != (size_t)PyBytes_GET_SIZE(bytes)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return NULL;
    }
    return text;
}

/* New reference to meta_str.encode(), which must give bytes. */
static PyObject *encode_line(PyObject *meta_str)
{
    PyObject *encoded = PyObject_CallMethod(meta_str, "encode", NULL);
    if (encoded && !PyBytes_Check(encoded)) {
        PyErr_Format(PyExc_TypeError, "encode() returned %.200s, not bytes", Py_TYPE(encoded)->tp_name);
        Py_CLEAR(encoded);
    }
    return encoded;
}

/* Runs json_serialize without the interpreter lock. */
static int c_json_serialize(const char *source, const char *meta_str, char *result)
{
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = json_serialize_n(source, meta_str, result, META_JSON_BUFFER_SIZE);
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

    PyObject *result = NULL;
    char *buffer = PyMem_RawCalloc(1, META_JSON_BUFFER_SIZE);
    if (!buffer)
        return PyErr_NoMemory();
    PyObject *source_bytes = PyUnicode_AsUTF8String(source);
    if (!source_bytes)
        goto free_buffer;
    const char *source_text = c_text(source_bytes);
    if (!source_text)
        goto free_source;
    char *stripped = strip_source_credentials(source_text);
    PyObject *line_bytes = encode_line(meta_str);
    if (!line_bytes)
        goto free_stripped;
    const char *line_text = c_text(line_bytes);
    if (!line_text)
        goto free_line;

    int status = c_json_serialize(stripped, line_text, buffer);
    if (status == 1)
        result = PyUnicode_DecodeUTF8(buffer, (Py_ssize_t)strlen(buffer), NULL);
    else if (status == 0)
        PyErr_Format(PyExc_ValueError, "JSON document does not fit the %d-byte buffer",
                     META_JSON_BUFFER_SIZE);
    else
        PyErr_NoMemory();

free_line:
    Py_DECREF(line_bytes);
free_stripped:
    g_free(stripped);
free_source:
    Py_DECREF(source_bytes);
free_buffer:
    PyMem_RawFree(buffer);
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
    if (warn_on_version_mismatch(META_MODULE_NAME) < 0)
        return NULL;
    return PyModule_Create(&meta_module);
}
