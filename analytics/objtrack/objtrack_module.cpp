/* Module frame of pelu3.objtrack: type registration, imports and class
 * constants, the ZoneState class, the synthetic load test_update and the
 * profiling run of the module as main program. */
#include "objtrack_internal.h"

// Assembles the Python module and offers a synthetic workload for it. PyInit_objtrack prepares the
// names and types, creates the module and publishes its dictionary in module_dict before
// module_init, which reads that global, adds types, imports, constants and ZoneState. test_update
// builds artificial records and passes them to each tracker's process method. If the module is
// named __main__, initialisation ends by running a script that profiles test_update.
#define PY_ARRAY_UNIQUE_SYMBOL objtrack_ARRAY_API
// The numpy macros take effect only if defined before the header is included.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>

namespace {

const char zone_state_source[] =
    "class ZoneState(object):\n"
    "    def __init__(self):\n"
    "        self.state = 0\n"
    "        self.cnt_on = 0\n"
    "        self.cnt_off = 0\n"
    "        self.loitering_start = 0\n"
    "        self.stopped_start = 0\n"
    "        self.stopped_start_x = 0\n"
    "        self.stopped_start_y = 0\n";

// Relies on Tracker, Profile, Stats and test_update being bound in the module already. Its
// settings make 16 x 12 x 100 = 19200 records.
const char profiling_source[] =
    "num_chan = 16\n"
    "num_frame = 12\n"
    "num_objs = 100\n"
    "tracker = [Tracker(100) for ch in range(num_chan)]\n"
    "print('start - tracking simul %d frames x %d channels' % (num_frame, num_chan))\n"
    "profiler = Profile()\n"
    "x = 'test_update(num_chan, num_frame, num_objs, tracker)'\n"
    "profiler.run(x)\n"
    "stats = Stats(profiler)\n"
    "stats.strip_dirs()\n"
    "stats.sort_stats('cumulative')\n"
    "stats.print_stats()\n";

/* Settings of the synthetic records: removal count, normalisation switch,
 * frame rate and received foreground score. */
constexpr int kSimFcntRemoval = 5;
constexpr int kSimClassNormalize = 0;
constexpr int kSimFps = 15;
constexpr int kSimFgScore = 50;

/* A count argument through its __index__; 0 or -1 with an exception set. */
int as_count(PyObject *value, long *count)
{
    // __index__ accepts integer-like objects but refuses floats, so a count of 2.5 raises
    // TypeError instead of being truncated.
    PyObject *index = PyNumber_Index(value);
    if (!index)
        return -1;
    *count = PyLong_AsLong(index);
    Py_DECREF(index);
    // -1 is both a possible value and the error result of PyLong_AsLong, so only a pending
    // exception marks failure. A genuine -1 passes, and the loops then do nothing.
    return *count == -1 && PyErr_Occurred() ? -1 : 0;
}

/* One synthetic record: box values (x, y, w, h) in pixels of the reference
 * frame become the normalised box, used both as bbox and bbox_org. */
PyObject *synthetic_record(long i, long fid)
{
    // Record 1 covers pixels (20, 20) to (70, 100) and record 2 starts 10 pixels further along
    // both axes, so neighbours overlap. The frame number is not used, so boxes stay still between
    // frames.
    double x = 10.0 * i + 10, y = 10.0 * i + 10, w = 50, h = 80;
    PyObject *box = Py_BuildValue("(dddd)", x / 1920.0, y / 1080.0, (x + w) / 1920.0,
                                  (y + h) / 1080.0);
    if (!box)
        return nullptr;
    // Frames are 99000 apart: frame 0 gets 1000 and frame 1 gets 100000. The cast keeps the
    // product in 64 bits where long is narrower.
    long long timestamp = (long long)fid * 33000 * 3 + 1000;
    PyObject *record = PyObject_CallFunction((PyObject *)&MetaObjectType, "sOOiilLiii", "person",
                                             box, box, 99, kSimFgScore, (int)(i + fid / 10),
                                             timestamp, kSimFcntRemoval, kSimClassNormalize,
                                             kSimFps);
    Py_DECREF(box);
    return record;
}

PyObject *test_update(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"num_chan", "num_frame", "num_objs", "tracker", nullptr};
    PyObject *chan_arg, *frame_arg, *objs_arg, *trackers;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO:test_update", const_cast<char **>(kwlist),
                                     &chan_arg, &frame_arg, &objs_arg, &trackers))
        return nullptr;
    /* each conversion may run Python code: none runs after a failure */
    long num_chan, num_frame, num_objs;
    if (as_count(chan_arg, &num_chan) < 0 || as_count(frame_arg, &num_frame) < 0 ||
        as_count(objs_arg, &num_objs) < 0)
        return nullptr;
    for (long fid = 0; fid < num_frame; fid++) {
        for (long ch = 0; ch < num_chan; ch++) {
            // Records are made anew for each channel and frame, since building a track can blank
            // the class names of the record it is given.
            PyObject *list = PyList_New(0);
            if (!list)
                return nullptr;
            for (long i = 1; i <= num_objs; i++) {
                PyObject *record = synthetic_record(i, fid);
                if (!record || PyList_Append(list, record) < 0) {
                    Py_XDECREF(record);
                    Py_DECREF(list);
                    return nullptr;
                }
                // The list keeps its own reference, so the local one is dropped.
                Py_DECREF(record);
            }
            // A plain integer is turned away before indexing and sets no exception, so the next
            // check supplies the TypeError; a failed index keeps its own exception.
            PyObject *tracker = PyLong_Check(trackers) ? nullptr : PySequence_GetItem(trackers, ch);
            if (!tracker && !PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "tracker must be indexable");
            PyObject *result = tracker ? PyObject_CallMethod(tracker, "process", "O", list) : nullptr;
            // Tracker and list are released before the result is checked, so a failing process
            // call needs no separate cleanup.
            Py_XDECREF(tracker);
            Py_DECREF(list);
            if (!result)
                return nullptr;
            Py_DECREF(result);
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"test_update", (PyCFunction)(void (*)(void))test_update, METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A state size of -1 says the module keeps its state in C globals, as module_dict and deque_type
// do, and does not support separate copies for sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "pelu3.objtrack", nullptr, -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

// A NULL attribute binds the imported module itself; otherwise the named attribute is bound and
// the module reference is dropped.
int bind_import(PyObject *module, const char *name, const char *from, const char *attribute)
{
    PyObject *imported = PyImport_ImportModule(from);
    if (!imported)
        return -1;
    PyObject *value = imported;
    if (attribute) {
        value = PyObject_GetAttrString(imported, attribute);
        Py_DECREF(imported);
        if (!value)
            return -1;
    }
    // PyModule_AddObject takes over the reference only on success, so the failure path must
    // release it.
    return PyModule_AddObject(module, name, value) < 0 ? (Py_DECREF(value), -1) : 0;
}

// Consumes `value` and treats NULL as a failed creation, so callers can pass a constructor call
// directly. It writes to tp_dict because static types refuse ordinary attribute assignment;
// callers must follow with PyType_Modified.
int set_constant(PyTypeObject *type, const char *name, PyObject *value)
{
    if (!value)
        return -1;
    int status = PyDict_SetItemString(type->tp_dict, name, value);
    Py_DECREF(value);
    return status;
}

/* Runs Python source in the module's namespace. */
int run_in_module(PyObject *module, const char *source)
{
    PyObject *dict = PyModule_GetDict(module);
    // The source needs built-ins such as print and range, which are looked up through this entry
    // of its globals.
    if (!PyDict_GetItemString(dict, "__builtins__") &&
        PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0)
        return -1;
    PyObject *result = PyRun_String(source, Py_file_input, dict, dict);
    if (!result)
        return -1;
    Py_DECREF(result);
    return 0;
}

int module_init(PyObject *module)
{
    if (PyType_Ready(&MetaObjectType) < 0)
        return -1;
    static PyTypeObject *const types[] = {&MetaObjectType, &TrackerType, &ObjTrackType};
    static const char *const type_names[] = {"MetaObject", "Tracker", "ObjTrack"};
    for (int i = 0; i < 3; i++) {
        // A successful add consumes a reference, so each static type gets an extra one first.
        Py_INCREF(types[i]);
        if (PyModule_AddObject(module, type_names[i], (PyObject *)types[i]) < 0) {
            Py_DECREF(types[i]);
            return -1;
        }
    }
    // Loads numpy's C function table, which must happen before any numpy C call.
    if (_import_array() < 0)
        return -1;
    if (bind_import(module, "deque", "collections", "deque") < 0 ||
        bind_import(module, "time", "time", nullptr) < 0 ||
        bind_import(module, "Profile", "cProfile", "Profile") < 0 ||
        bind_import(module, "Stats", "pstats", "Stats") < 0 ||
        bind_import(module, "np", "numpy", nullptr) < 0 ||
        bind_import(module, "traceback", "traceback", nullptr) < 0)
        return -1;
    // The lookup is borrowed, so a reference is taken to keep the object alive even if the global
    // is rebound; new_deque compares against it.
    deque_type = PyDict_GetItemString(module_dict, "deque");
    Py_XINCREF(deque_type);
    // The position is the code: CENTROID is 0, BOTTOM 1, TOP 2, LEFT 3 and RIGHT 4, so reordering
    // the names changes their values.
    static const char *const codes[] = {"CENTROID", "BOTTOM", "TOP", "LEFT", "RIGHT"};
    for (int i = 0; i < 5; i++)
        if (set_constant(&TrackerType, codes[i], PyLong_FromLong(i)) < 0)
            return -1;
    // Must follow the loop that creates CENTROID. Being captured once, the default does not follow
    // later changes to Tracker.CENTROID.
    default_track_reference = PyDict_GetItemString(TrackerType.tp_dict, "CENTROID");
    Py_XINCREF(default_track_reference);
    if (set_constant(&ObjTrackType, "norm_w", PyFloat_FromDouble(1920.0)) < 0 ||
        set_constant(&ObjTrackType, "norm_h", PyFloat_FromDouble(1080.0)) < 0 ||
        set_constant(&ObjTrackType, "ztrace_maxlen", PyLong_FromLong(20)) < 0 ||
        set_constant(&ObjTrackType, "tlog_maxlen", PyLong_FromLong(10)) < 0)
        return -1;
    // Direct writes to tp_dict bypass the attribute cache, so both types are marked as modified.
    PyType_Modified(&TrackerType);
    PyType_Modified(&ObjTrackType);
    // The class body runs in a namespace of its own, whose __name__ becomes the __module__ of
    // ZoneState.
    PyObject *zone_globals = Py_BuildValue("{sssO}", "__name__", "pelu3.objtrack",
                                           "__builtins__", PyEval_GetBuiltins());
    if (!zone_globals)
        return -1;
    PyObject *done = PyRun_String(zone_state_source, Py_file_input, zone_globals, zone_globals);
    PyObject *zone_state = done ? PyDict_GetItemString(zone_globals, "ZoneState") : nullptr;
    // The class is borrowed from zone_globals, so it needs its own reference before that
    // dictionary is released.
    Py_XINCREF(zone_state);
    Py_XDECREF(done);
    Py_DECREF(zone_globals);
    if (!zone_state || PyModule_AddObject(module, "ZoneState", zone_state) < 0) {
        Py_XDECREF(zone_state);
        return -1;
    }
    const char *name = PyModule_GetName(module);
    // Placed last so that the script finds every name bound; an exception in it makes
    // initialisation fail.
    if (name && std::strcmp(name, "__main__") == 0)
        return run_in_module(module, profiling_source);
    return 0;
}

} // namespace

extern "C" PyMODINIT_FUNC PyInit_objtrack(void)
{
    if (ext_warn_version_mismatch("pelu3.objtrack") < 0)
        return nullptr;
    // The types must be ready before module_init writes constants into their dictionaries.
    if (names_setup() < 0 || metaobject_setup() < 0 || tracker_setup() < 0 || objtrack_setup() < 0)
        return nullptr;
    PyObject *module = PyModule_Create(&module_def);
    if (!module)
        return nullptr;
    // Borrowed from the module, so it is reset below before a failed module is released and cannot
    // be left dangling.
    module_dict = PyModule_GetDict(module);
    if (module_init(module) < 0) {
        module_dict = nullptr;
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
