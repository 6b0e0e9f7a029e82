/* The pelu3.calc extension module: zone_check_fence and zone_check_area.
 * Converts the Python arguments, then runs the pure tests of zone_geometry.c.
 * A malformed zone raises (it would otherwise never trigger unnoticed). */
#include "module_checks.h"
#include "py_convert.h"
#include "zone_geometry.h"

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

/* Converts point `index` of `npoints` with `convert` into out_x, out_y. */
typedef int (*coordinate_converter)(PyObject *value, void *out);

static int convert_point(PyObject *npoints, Py_ssize_t index, coordinate_converter convert,
                         void *out_x, void *out_y)
{
    PyObject *first, *second;
    if (unpack_point(PyTuple_GET_ITEM(npoints, index), &first, &second) < 0)
        return -1;
    int status = convert(first, out_x) < 0 || convert(second, out_y) < 0 ? -1 : 0;
    Py_DECREF(second);
    Py_DECREF(first);
    return status;
}

static int convert_i32(PyObject *value, void *out) { return convert_int32(value, (int32_t *)out); }
static int convert_u32(PyObject *value, void *out) { return convert_uint32(value, (uint32_t *)out); }

/* Room for `count` points of `size` bytes: `stack` when it fits, else the heap. */
static void *point_storage(Py_ssize_t count, size_t size, void *stack)
{
    if (count <= ZONE_STACK_POINTS)
        return stack;
    void *heap = PyMem_Calloc((size_t)count, size);
    if (!heap)
        PyErr_NoMemory();
    return heap;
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
        convert_int32(argv[3], &closed) < 0 ||
        check_npoints_type(argv[2]) < 0)
        return NULL;

    PyObject *npoints = argv[2];
    if (cent.x == old_cent.x && cent.y == old_cent.y)
        return PyLong_FromLong(0);
    if (check_npoints_sized(npoints) < 0)
        return NULL;

    Py_ssize_t count = PyTuple_GET_SIZE(npoints);
    zone_point_i32 stack[ZONE_STACK_POINTS];
    zone_point_i32 *points = point_storage(count, sizeof *points, stack);
    if (!points)
        return NULL;
    PyObject *result = NULL;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (convert_point(npoints, i, convert_i32, &points[i].x, &points[i].y) < 0)
            goto done;
    result = PyLong_FromLong(zone_fence_crossing(cent, old_cent, points, (size_t)count, closed != 0));
done:
    if (points != stack)
        PyMem_Free(points);
    return result;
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
    if (check_npoints_sized(npoints) < 0)
        return NULL;

    Py_ssize_t count = PyTuple_GET_SIZE(npoints);
    zone_point_u32 stack[ZONE_STACK_POINTS];
    zone_point_u32 *points = point_storage(count, sizeof *points, stack);
    if (!points)
        return NULL;
    PyObject *result = NULL;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (convert_point(npoints, i, convert_u32, &points[i].x, &points[i].y) < 0)
            goto done;
    result = PyLong_FromLong(zone_area_contains((uint32_t)x, (uint32_t)y, points, (size_t)count));
done:
    if (points != stack)
        PyMem_Free(points);
    return result;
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
    if (warn_on_version_mismatch("pelu3.calc") < 0 || require_numpy() < 0)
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
