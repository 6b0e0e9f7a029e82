/* The pelu3.draw extension module: import steps, constants, the colour
 * table, the function table, and the conversions the functions share. */
#include "draw_py.h"

#include "ext_attr.h"

/* Zero until PyInit_draw sets it to 5.0, and ZONE_ACTIVE_DURATION to 2. */
double TOBJ_ACTIVE_DURATION;
int32_t ZONE_ACTIVE_DURATION;
/* Set as the last step of a successful PyInit_draw and held without a reference of its own;
   draw_module_attr depends on it. */
PyObject *draw_module_object;

/* Handles of live overlays (ints) in a set of the module. */
static PyObject *live_overlays;

/* Accepts what ext_as_int can turn into an integer. A negative or too large value fails with an
   exception, and *out is written on success alone. */
int draw_to_address(PyObject *value, uint64_t *out)
{
    PyObject *integer = ext_as_int(value);
    if (!integer)
        return -1;
    unsigned long long address = PyLong_AsUnsignedLongLong(integer);
    Py_DECREF(integer);
    /* The error value equals the valid address 2^64-1, so the pending exception tells them apart. */
    if (address == (unsigned long long)-1 && PyErr_Occurred())
        return -1;
    *out = address;
    return 0;
}

/* The items of a sequence, each with its own reference, so that a
 * conversion calling back into Python cannot free them; -1 on error. */
static int hold_items(PyObject *value, const char *what, Py_ssize_t n, PyObject **items)
{
    PyObject *sequence = PySequence_Fast(value, what);
    if (!sequence)
        return -1;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    /* On a wrong count no item has been stored, so callers must not call drop_items after a
       failure. */
    if (size != n) {
        PyErr_Format(PyExc_ValueError, "%s must hold %zd values, not %zd", n == 2 ? "a point" : "a box", n, size);
        Py_DECREF(sequence);
        return -1;
    }
    /* References are taken before the sequence is dropped, because for an iterator the sequence is
       a temporary list that may be the items' sole owner. */
    for (Py_ssize_t i = 0; i < n; i++) {
        items[i] = PySequence_Fast_GET_ITEM(sequence, i);
        Py_INCREF(items[i]);
    }
    Py_DECREF(sequence);
    return 0;
}

static void drop_items(PyObject **items, Py_ssize_t n)
{
    for (Py_ssize_t i = 0; i < n; i++)
        Py_DECREF(items[i]);
}

int draw_to_point(PyObject *value, int32_t *x, int32_t *y)
{
    PyObject *items[2];
    if (hold_items(value, "a point must be a pair of integers", 2, items) < 0)
        return -1;
    /* Stops at the first value that fails, so *x may already be written when -1 is returned;
       callers should use neither coordinate then. */
    int status = ext_number_to_int32(items[0], x) == 0 && ext_number_to_int32(items[1], y) == 0 ? 0 : -1;
    drop_items(items, 2);
    return status;
}

int draw_to_float(PyObject *value, float *out)
{
    double number = PyFloat_AsDouble(value);
    /* -1.0 is also an ordinary value, so it counts as a failure only with an exception pending. */
    if (number == -1.0 && PyErr_Occurred())
        return -1;
    *out = (float)number;
    return 0;
}

/* Converts in order and stops at the first bad value, leaving the remaining entries of box unset.
   The held references are dropped on both outcomes. */
int draw_to_box(PyObject *value, float box[4])
{
    PyObject *items[4];
    if (hold_items(value, "a box must be a sequence of four numbers", 4, items) < 0)
        return -1;
    int status = 0;
    for (int i = 0; i < 4 && status == 0; i++)
        status = draw_to_float(items[i], &box[i]);
    drop_items(items, 4);
    return status;
}

/* Returns a new list the caller owns. The shortcut is for exact dicts, since a subclass may
   override items(). */
PyObject *draw_items(PyObject *mapping)
{
    if (PyDict_CheckExact(mapping))
        return PyDict_Items(mapping);
    PyObject *items = PyObject_CallMethod(mapping, "items", NULL);
    if (!items)
        return NULL;
    /* Always a copy: items() may hand out a list that the objects' getters
     * can reach and change. */
    PyObject *list = PySequence_List(items);
    Py_DECREF(items);
    return list;
}

/* The returned pair is a new reference that keeps *key and *object alive; both are borrowed from
   it, so the caller drops the pair after its last use of them. The index must be in range, as
   PyList_GET_ITEM does not check it. */
PyObject *draw_item_pair(PyObject *items, Py_ssize_t i, PyObject **key, PyObject **object)
{
    PyObject *pair = PyList_GET_ITEM(items, i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "items() must yield (track id, object) pairs");
        return NULL;
    }
    Py_INCREF(pair);
    *key = PyTuple_GET_ITEM(pair, 0);
    *object = PyTuple_GET_ITEM(pair, 1);
    return pair;
}

/* Looks the name up at each call, so an attribute replaced on the module from Python takes effect
   at once. Returns a new reference. */
PyObject *draw_module_attr(const char *name)
{
    return PyObject_GetAttrString(draw_module_object, name);
}

/* Reads the clock through the module's "time" attribute, so putting another object with a time()
   method there changes the time seen by callers. */
int draw_current_time(double *now)
{
    PyObject *time_module = draw_module_attr("time");
    if (!time_module)
        return -1;
    PyObject *result = PyObject_CallMethod(time_module, "time", NULL);
    Py_DECREF(time_module);
    if (!result)
        return -1;
    *now = PyFloat_AsDouble(result);
    Py_DECREF(result);
    return (*now == -1.0 && PyErr_Occurred()) ? -1 : 0;
}

/* The set compares integers by value, so the address itself is the identity of an overlay, and
   registering it twice leaves one entry. The answers of draw_overlay_check stay right as long as
   register and forget keep step with allocation and release. */
int draw_overlay_register(MPP_RUNTIME_MEM_S *overlay)
{
    PyObject *handle = PyLong_FromUnsignedLongLong((unsigned long long)(uintptr_t)overlay);
    int status = handle ? PySet_Add(live_overlays, handle) : -1;
    Py_XDECREF(handle);
    return status;
}

void draw_overlay_forget(MPP_RUNTIME_MEM_S *overlay)
{
    PyObject *handle = PyLong_FromUnsignedLongLong((unsigned long long)(uintptr_t)overlay);
    /* Discarding an address that is not in the set is no error and returns 0. */
    if (handle && PySet_Discard(live_overlays, handle) < 0)
        PyErr_Clear();
    Py_XDECREF(handle);
}

/* Turns a Python handle into a pointer after finding its address in live_overlays, so an integer
   that was never registered, or was since forgotten, is refused before it can be dereferenced.
   NULL comes with an exception set. */
MPP_RUNTIME_MEM_S *draw_overlay_check(PyObject *handle)
{
    uint64_t address;
    if (draw_to_address(handle, &address) < 0)
        return NULL;
    /* The handle is rebuilt as a plain int, so the lookup uses the same kind of key that
       draw_overlay_register stored. */
    PyObject *key = PyLong_FromUnsignedLongLong(address);
    if (!key)
        return NULL;
    int live = PySet_Contains(live_overlays, key);
    Py_DECREF(key);
    if (live < 0)
        return NULL;
    if (!live) {
        PyErr_Format(PyExc_ValueError, "%llu is not a live overlay handle", (unsigned long long)address);
        return NULL;
    }
    return (MPP_RUNTIME_MEM_S *)(uintptr_t)address;
}

/* The keyword functions take three arguments, which PyCFunction does not describe; the double cast
   hides that from the compiler, and METH_KEYWORDS makes the interpreter pass the third. The table
   must stay static because function objects keep pointing into it. */
static PyMethodDef draw_methods[] = {
    {"draw_metaobjs_mpp", (PyCFunction)(void (*)(void))draw_metaobjs_mpp, METH_VARARGS | METH_KEYWORDS, NULL},
    {"draw_zones_overlay", (PyCFunction)(void (*)(void))draw_zones_overlay, METH_VARARGS | METH_KEYWORDS, NULL},
    {"draw_roi_mpp", (PyCFunction)(void (*)(void))draw_roi_mpp, METH_VARARGS | METH_KEYWORDS, NULL},
    {"create_overlay", (PyCFunction)(void (*)(void))draw_create_overlay, METH_VARARGS | METH_KEYWORDS, NULL},
    {"destroy_overlay", (PyCFunction)draw_destroy_overlay, METH_VARARGS, NULL},
    {"clear_overlay", (PyCFunction)draw_clear_overlay, METH_VARARGS, NULL},
    {"draw_zones_mpp", (PyCFunction)(void (*)(void))draw_zones_mpp, METH_VARARGS | METH_KEYWORDS, NULL},
    {"draw_overlay", (PyCFunction)(void (*)(void))draw_overlay, METH_VARARGS | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL},
};

/* The size -1 says the module keeps its state in C globals and does not support sub-interpreters.
   No method table is given here, as PyInit_draw adds the functions after its other steps. */
static struct PyModuleDef draw_module = {
    PyModuleDef_HEAD_INIT, "draw", NULL, -1, NULL, NULL, NULL, NULL, NULL,
};

/* Imports `name` and stores it as the module attribute `as`. */
static int import_as(PyObject *module, const char *name, const char *as)
{
    PyObject *imported = PyImport_ImportModule(name);
    if (!imported)
        return -1;
    return PyModule_AddObject(module, as, imported) < 0 ? (Py_DECREF(imported), -1) : 0;
}

static int add_zone_type(PyObject *module)
{
    PyObject *zone = PyImport_ImportModule("pelu3.zone");
    if (!zone)
        return -1;
    PyObject *zone_type = PyObject_GetAttrString(zone, "ZoneType");
    Py_DECREF(zone);
    /* Replaces the lookup's AttributeError with the ImportError that a "from ... import" statement
       would raise. */
    if (!zone_type) {
        PyErr_SetString(PyExc_ImportError, "cannot import name 'ZoneType' from 'pelu3.zone'");
        return -1;
    }
    return PyModule_AddObject(module, "ZoneType", zone_type) < 0 ? (Py_DECREF(zone_type), -1) : 0;
}

/* Builds a dict with bytes keys, so a lookup needs b"Car" rather than "Car". Each value is a pair
   of the colour and the number 2: b"Car" gives (0xffff00, 2), which Python shows as (16776960, 2). */
static int add_bbox_color(PyObject *module)
{
    static const struct {
        const char *name;
        long colour;
    } table[] = {{"Man", 0xff0000},    {"Woman", 0xffffff},   {"Person", 0xffffff},
                 {"Car", 0xffff00},    {"Bus", 0x00ff00},     {"Truck", 0x0000ff},
                 {"Bicycle", 0xff0000}, {"Motorbike", 0xff0000}, {"", 0xffffff}};
    PyObject *colours = PyDict_New();
    if (!colours)
        return -1;
    for (size_t i = 0; i < sizeof table / sizeof table[0]; i++) {
        PyObject *key = PyBytes_FromString(table[i].name);
        PyObject *value = Py_BuildValue("(li)", table[i].colour, 2);
        int status = (key && value) ? PyDict_SetItem(colours, key, value) : -1;
        /* The dict took its own references, so both are dropped here; either may be NULL if its
           creation failed. */
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (status < 0) {
            Py_DECREF(colours);
            return -1;
        }
    }
    return PyModule_AddObject(module, "bbox_color", colours) < 0 ? (Py_DECREF(colours), -1) : 0;
}

PyMODINIT_FUNC PyInit_draw(void)
{
    if (ext_warn_version_mismatch("pelu3.draw") < 0)
        return NULL;
    PyObject *module = PyModule_Create(&draw_module);
    if (!module)
        return NULL;
    /* Registered before the imports below, so that a module they load which imports pelu3.draw in
       turn finds this one instead of starting a second initialisation. An existing entry is kept. */
    PyObject *modules = PyImport_GetModuleDict();
    if (!PyDict_GetItemString(modules, "pelu3.draw") && PyDict_SetItemString(modules, "pelu3.draw", module) < 0)
        goto fail;
    /* The set must exist before any overlay function can run, as register, forget and check use it
       without a NULL test. */
    live_overlays = PySet_New(NULL);
    if (!live_overlays || draw_overlay_init_types() < 0)
        goto fail;
    if (import_as(module, "numpy", "np") < 0 || import_as(module, "time", "time") < 0 ||
        import_as(module, "cv2", "cv2") < 0 || add_zone_type(module) < 0 || add_bbox_color(module) < 0)
        goto fail;
    ZONE_ACTIVE_DURATION = 2;
    TOBJ_ACTIVE_DURATION = 5.0;
    if (PyModule_AddFunctions(module, draw_methods) < 0)
        goto fail;
    draw_module_object = module;
    return module;
fail:
    Py_DECREF(module);
    return NULL;
}
