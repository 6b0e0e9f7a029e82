/* The pelu3.calc extension module: zone_check_fence and zone_check_area.
 * Converts the Python arguments, then runs the pure tests of zone_geometry.c.
 * Bad centres, a bad `closed` and an `npoints` of the wrong type raise; a
 * malformed zone is printed on stderr and answers 0, so one bad zone does
 * not end the caller's per-frame loop. */
#include "ext_attr.h"
#include "py_convert.h"
#include "zone_geometry.h"

_Static_assert(sizeof(zone_point_i32) == 2 * sizeof(uint32_t), "point layout");
_Static_assert(sizeof(zone_point_u32) == 2 * sizeof(uint32_t), "point layout");

/* Points converted without heap allocation up to this count. */
#define ZONE_STACK_POINTS 64

static const char *const fence_names[] = {"cent", "old_cent", "npoints", "closed"};
static const char *const area_names[] = {"cent", "npoints"};

static int check_npoints_type(PyObject *npoints)
{
    if (npoints == Py_None || PyTuple_CheckExact(npoints))
        return 0;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 "npoints", "tuple", Py_TYPE(npoints)->tp_name);
    return -1;
}

static int check_npoints_sized(PyObject *npoints)
{
    if (npoints != Py_None)
        return 0;
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -1;
}

/* The pending error of a malformed zone: printed with its traceback, then
 * reported as ignored in `where`, and cleared. The test answers 0. */
static PyObject *zone_error_ignored(const char *where)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value)
        PyException_SetTraceback(value, traceback);
    if (type)
        PyErr_Display(type, value, traceback);
    PyErr_Restore(type, value, traceback);
    PyObject *name = PyUnicode_FromString(where);
    PyErr_WriteUnraisable(name ? name : Py_None);
    Py_XDECREF(name);
    PyErr_Clear();
    return PyLong_FromLong(0);
}

/* Converts one coordinate into the 32-bit field at `out`. */
typedef int (*coordinate_converter)(PyObject *value, void *out);

static int convert_i32(PyObject *value, void *out) { return ext_number_to_int32(value, (int32_t *)out); }
static int convert_u32(PyObject *value, void *out) { return ext_number_to_uint32(value, (uint32_t *)out); }

/* Both point types are two 32-bit coordinates, x first. */
#define ZONE_POINT_SIZE (2 * sizeof(uint32_t))

/* Converts every point of the tuple `npoints` into `stack` (room for
 * ZONE_STACK_POINTS) or, for more points, into heap memory. Returns the
 * storage, to be given back with release_points(), or NULL with a Python
 * exception set. */
static void *convert_points(PyObject *npoints, coordinate_converter convert, void *stack)
{
    Py_ssize_t count = PyTuple_GET_SIZE(npoints);
    unsigned char *points = stack;
    if (count > ZONE_STACK_POINTS) {
        points = PyMem_Calloc((size_t)count, ZONE_POINT_SIZE);
        if (!points)
            return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *first, *second;
        if (unpack_point(PyTuple_GET_ITEM(npoints, i), &first, &second) < 0)
            goto fail;
        unsigned char *point = points + (size_t)i * ZONE_POINT_SIZE;
        int status = convert(first, point) < 0 || convert(second, point + sizeof(uint32_t)) < 0;
        Py_DECREF(second);
        Py_DECREF(first);
        if (status)
            goto fail;
    }
    return points;
fail:
    if ((void *)points != stack)
        PyMem_Free(points);
    return NULL;
}

static void release_points(void *points, void *stack)
{
    if (points != stack)
        PyMem_Free(points);
}

static PyObject *zone_check_fence(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    PyObject *argv[4];
    if (parse_required_args("zone_check_fence", args, kwargs, fence_names, 4, argv) < 0)
        return NULL;

    zone_point_i32 cent, old_cent;
    int32_t closed;
    if (convert_pair_int32(argv[0], &cent.x, &cent.y) < 0 ||
        convert_pair_int32(argv[1], &old_cent.x, &old_cent.y) < 0 ||
        ext_number_to_int32(argv[3], &closed) < 0 ||
        check_npoints_type(argv[2]) < 0)
        return NULL;

    PyObject *npoints = argv[2];
    if (cent.x == old_cent.x && cent.y == old_cent.y)
        return PyLong_FromLong(0);
    zone_point_i32 stack[ZONE_STACK_POINTS];
    zone_point_i32 *points = check_npoints_sized(npoints) < 0 ? NULL : convert_points(npoints, convert_i32, stack);
    if (!points)
        return zone_error_ignored("pelu3.calc.c_zone_check_fence");
    size_t count = (size_t)PyTuple_GET_SIZE(npoints);
    int32_t crossing = zone_fence_crossing(cent, old_cent, points, count, closed != 0);
    release_points(points, stack);
    return PyLong_FromLong(crossing);
}

static PyObject *zone_check_area(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    PyObject *argv[2];
    if (parse_required_args("zone_check_area", args, kwargs, area_names, 2, argv) < 0)
        return NULL;

    int32_t x, y;
    if (convert_pair_int32(argv[0], &x, &y) < 0 || check_npoints_type(argv[1]) < 0)
        return NULL;
    PyObject *npoints = argv[1];
    zone_point_u32 stack[ZONE_STACK_POINTS];
    zone_point_u32 *points = check_npoints_sized(npoints) < 0 ? NULL : convert_points(npoints, convert_u32, stack);
    if (!points)
        return zone_error_ignored("pelu3.calc.c_zone_check_area");
    size_t count = (size_t)PyTuple_GET_SIZE(npoints);
    int32_t inside = zone_area_contains((uint32_t)x, (uint32_t)y, points, count);
    release_points(points, stack);
    return PyLong_FromLong(inside);
}

/* numpy must be importable and carry its array type. Returns 0 or -1. */
static int require_numpy(void)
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

static PyMethodDef calc_methods[] = {
    {"zone_check_fence", (PyCFunction)(void (*)(void))zone_check_fence, METH_VARARGS | METH_KEYWORDS,
     "zone_check_fence(cent, old_cent, npoints, closed) -> 1, -1 or 0"},
    {"zone_check_area", (PyCFunction)(void (*)(void))zone_check_area, METH_VARARGS | METH_KEYWORDS,
     "zone_check_area(cent, npoints) -> 1 inside, 0 outside"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef calc_module = {
    PyModuleDef_HEAD_INIT, "pelu3.calc", "Fence crossing and point-in-area tests of the zone rules.",
    -1, calc_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_calc(void)
{
    if (ext_warn_version_mismatch("pelu3.calc") < 0 || require_numpy() < 0)
        return NULL;
    PyObject *module = PyModule_Create(&calc_module);
    if (!module)
        return NULL;
    PyObject *test = PyDict_New();
    if (!test || PyModule_AddObject(module, "__test__", test) < 0) {
        Py_XDECREF(test);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
