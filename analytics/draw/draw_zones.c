/* Zone drawing: every zone edge as a VGS line into the frame, or zones
 * drawn with OpenCV into the overlay (redrawn only when their marked state
 * changes), trigger widgets, and one blend of the overlay onto the frame. */
#include "draw_py.h"

#include <string.h>

#define ZONE_LINE_THICK 4
#define ZONE_MARKED_COLOUR 0xff0000

/* 1 when the zone is idle by the marking rule, 0 when marked, -1 on error:
 * idle when last_trig_time + 2 < int(time.time()), in Python arithmetic. */
static int zone_is_idle(PyObject *zone)
{
    PyObject *trig = PyObject_GetAttrString(zone, "last_trig_time");
    if (!trig)
        return -1;
    PyObject *duration = PyLong_FromLong(ZONE_ACTIVE_DURATION);
    PyObject *until = duration ? PyNumber_Add(trig, duration) : NULL;
    Py_DECREF(trig);
    Py_XDECREF(duration);
    if (!until)
        return -1;
    PyObject *time_module = draw_module_attr("time");
    PyObject *now = time_module ? PyObject_CallMethod(time_module, "time", NULL) : NULL;
    Py_XDECREF(time_module);
    PyObject *whole = now ? PyNumber_Long(now) : NULL;
    Py_XDECREF(now);
    int idle = whole ? PyObject_RichCompareBool(until, whole, Py_LT) : -1;
    Py_XDECREF(whole);
    Py_DECREF(until);
    return idle;
}

/* 1 when the zone's type equals ZoneType.AREA, 0 if not, -1 on error. */
static int zone_is_area(PyObject *zone, PyObject *zone_type)
{
    PyObject *area = PyObject_GetAttrString(zone_type, "AREA");
    PyObject *type = area ? PyObject_GetAttrString(zone, "type") : NULL;
    int is_area = type ? PyObject_RichCompareBool(type, area, Py_EQ) : -1;
    Py_XDECREF(type);
    Py_XDECREF(area);
    return is_area;
}

/* Point i of the zone, its npoints read anew. */
static int zone_point(PyObject *zone, Py_ssize_t i, int32_t *x, int32_t *y)
{
    PyObject *points = PyObject_GetAttrString(zone, "npoints");
    PyObject *point = points ? PySequence_GetItem(points, i) : NULL;
    Py_XDECREF(points);
    if (!point)
        return -1;
    PyObject *iterator = PyObject_GetIter(point);
    Py_DECREF(point);
    if (!iterator)
        return -1;
    PyObject *first = PyIter_Next(iterator), *second = first ? PyIter_Next(iterator) : NULL;
    PyObject *third = second ? PyIter_Next(iterator) : NULL;
    Py_DECREF(iterator);
    int status = -1;
    if (PyErr_Occurred())
        ;
    else if (!second)
        PyErr_SetString(PyExc_ValueError, "a zone point must hold 2 values");
    else if (third)
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else if (ext_number_to_int32(first, x) == 0 && ext_number_to_int32(second, y) == 0)
        status = 0;
    Py_XDECREF(first);
    Py_XDECREF(second);
    Py_XDECREF(third);
    return status;
}

/* Appends the zone's segments to lines; returns 0, or -1 on error. */
static int collect_zone(PyObject *zone, PyObject *zone_type, LINE_S *lines, int32_t *numline)
{
    PyObject *points = PyObject_GetAttrString(zone, "npoints");
    if (!points)
        return -1;
    Py_ssize_t size = PyObject_Length(points);
    Py_DECREF(points);
    if (size < 0)
        return -1;
    int32_t n = size > INT32_MAX ? INT32_MAX : (int32_t)size;
    if (n == 0)
        return 0;
    int is_area = zone_is_area(zone, zone_type);
    if (is_area < 0)
        return -1;
    int32_t sx, sy;
    if (zone_point(zone, is_area ? n - 1 : 0, &sx, &sy) < 0)
        return -1;
    for (int32_t i = is_area ? 0 : 1; i < n && *numline < DRAW_MAX_LINES; i++) {
        LINE_S *line = &lines[*numline];
        if (zone_point(zone, i, &line->s32X1, &line->s32Y1) < 0)
            return -1;
        line->s32X0 = sx;
        line->s32Y0 = sy;
        int idle = zone_is_idle(zone);
        if (idle < 0)
            return -1;
        uint32_t colour = ZONE_MARKED_COLOUR;
        if (idle) {
            PyObject *value = PyObject_GetAttrString(zone, "line_color");
            int status = value ? ext_number_to_uint32(value, &colour) : -1;
            Py_XDECREF(value);
            if (status < 0)
                return -1;
        }
        line->u32Color = colour;
        line->u32Thick = ZONE_LINE_THICK;
        (*numline)++;
        sx = line->s32X1;
        sy = line->s32Y1;
    }
    return 0;
}

PyObject *draw_zones_mpp(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    static char *names[] = {"triggers", "frame_addr", "w", "h", NULL};
    PyObject *triggers, *frame_value;
    int w = 0, h = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|ii:draw_zones_mpp", names, &triggers, &frame_value, &w, &h))
        return NULL;
    uint64_t frame_addr;
    if (draw_to_address(frame_value, &frame_addr) < 0)
        return NULL;
    PyObject *trigger_module = PyImport_ImportModule("pelu3.trigger");
    if (!trigger_module)
        return NULL;
    PyObject *zone_type = PyObject_GetAttrString(trigger_module, "ZoneType");
    Py_DECREF(trigger_module);
    if (!zone_type) {
        PyErr_SetString(PyExc_ImportError, "cannot import name 'ZoneType' from 'pelu3.trigger'");
        return NULL;
    }
    LINE_S *lines = PyMem_Calloc(DRAW_MAX_LINES, sizeof *lines);
    PyObject *items = lines ? PyObject_CallMethod(triggers, "items", NULL) : NULL;
    PyObject *iterator = items ? PyObject_GetIter(items) : NULL;
    int32_t numline = 0;
    int failed = !lines || !iterator;
    if (!lines)
        PyErr_NoMemory();
    PyObject *item;
    while (!failed && numline < DRAW_MAX_LINES && (item = PyIter_Next(iterator)) != NULL) {
        PyObject *trigger = NULL, *zone = NULL;
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
            PyErr_SetString(PyExc_ValueError, "items() must yield (key, trigger) pairs");
        else
            trigger = PyTuple_GET_ITEM(item, 1);
        zone = trigger ? PyObject_GetAttrString(trigger, "zone") : NULL;
        failed = !zone || collect_zone(zone, zone_type, lines, &numline) < 0;
        Py_XDECREF(zone);
        Py_DECREF(item);
    }
    if (!failed && PyErr_Occurred())
        failed = 1;
    Py_XDECREF(iterator);
    Py_XDECREF(items);
    Py_DECREF(zone_type);
    if (!failed && frame_addr != 0)
        mpp_draw_lines(lines, numline, frame_addr);
    PyMem_Free(lines);
    if (failed)
        return NULL;
    Py_RETURN_NONE;
}

/* numpy view of shape (h, w, 4) over the overlay's pixels, no copy; the
 * view keeps the overlay alive for as long as a trigger keeps it. */
static PyObject *overlay_view(MPP_RUNTIME_MEM_S *overlay, int w, int h)
{
    uint64_t bytes = (uint64_t)w * (uint64_t)h * 4;
    if (bytes > overlay->u32Size) {
        PyErr_Format(PyExc_ValueError, "a %d x %d view does not fit the overlay", w, h);
        return NULL;
    }
    PyObject *pixels = draw_overlay_pixels(overlay, (Py_ssize_t)bytes);
    PyObject *np = pixels ? draw_module_attr("np") : NULL;
    PyObject *flat = np ? PyObject_CallMethod(np, "frombuffer", "Os", pixels, "uint8") : NULL;
    PyObject *view = flat ? PyObject_CallMethod(flat, "reshape", "iii", h, w, 4) : NULL;
    Py_XDECREF(flat);
    Py_XDECREF(np);
    Py_XDECREF(pixels);
    return view;
}

static PyObject *zone_points_array(PyObject *zone)
{
    PyObject *points = PyObject_GetAttrString(zone, "npoints");
    PyObject *np = points ? draw_module_attr("np") : NULL;
    PyObject *array = np ? PyObject_CallMethod(np, "array", "Os", points, "int32") : NULL;
    PyObject *shaped = array ? PyObject_CallMethod(array, "reshape", "iii", -1, 1, 2) : NULL;
    Py_XDECREF(array);
    Py_XDECREF(np);
    Py_XDECREF(points);
    return shaped;
}

/* Redraws a zone whose marked state changed; *img may be replaced. */
static int overlay_zone(PyObject *zone, PyObject **img)
{
    int idle = zone_is_idle(zone);
    if (idle < 0)
        return -1;
    long wanted = idle ? 0 : 1;
    PyObject *activate = PyObject_GetAttrString(zone, "activate");
    if (!activate)
        return -1;
    PyObject *wanted_value = PyLong_FromLong(wanted);
    int differs = wanted_value ? PyObject_RichCompareBool(activate, wanted_value, Py_NE) : -1;
    Py_DECREF(activate);
    if (differs < 0 || PyObject_SetAttrString(zone, "activate", wanted_value) < 0) {
        Py_XDECREF(wanted_value);
        return -1;
    }
    Py_DECREF(wanted_value);
    if (!differs)
        return 0;
    PyObject *zone_type = draw_module_attr("ZoneType");
    int is_area = zone_type ? zone_is_area(zone, zone_type) : -1;
    Py_XDECREF(zone_type);
    PyObject *pts = is_area >= 0 ? zone_points_array(zone) : NULL;
    if (!pts)
        return -1;
    PyObject *cv2 = draw_module_attr("cv2");
    PyObject *drawn = cv2 ? PyObject_CallMethod(cv2, "polylines", "O[O]i(iiii)i", *img, pts, is_area,
                                                idle ? 255 : 0, 0, idle ? 0 : 255, 255, 2)
                          : NULL;
    Py_XDECREF(cv2);
    Py_DECREF(pts);
    if (!drawn)
        return -1;
    Py_DECREF(*img);
    *img = drawn;
    return 0;
}

/* Draws or clears the trigger's widget and remembers is_widget_draw. */
static int overlay_widget(PyObject *trigger, PyObject *img, PyObject *overlay_value, PyObject *frame_value)
{
    int draw = 0, clear = 0;
    PyObject *flag = PyObject_GetAttrString(trigger, "is_widget_draw");
    draw = flag ? PyObject_IsTrue(flag) : -1;
    Py_XDECREF(flag);
    if (draw < 0)
        return -1;
    if (!draw) {
        PyObject *previous = PyObject_GetAttrString(trigger, "is_widget_draw_prev");
        clear = previous ? PyObject_IsTrue(previous) : -1;
        Py_XDECREF(previous);
        if (clear < 0)
            return -1;
    }
    if (draw || clear) {
        PyObject *result = PyObject_CallMethod(trigger, draw ? "draw_widget" : "clear_widget", "OOO", img,
                                               overlay_value, frame_value);
        if (!result)
            return -1;
        Py_DECREF(result);
    }
    PyObject *now = PyObject_GetAttrString(trigger, "is_widget_draw");
    int status = now ? PyObject_SetAttrString(trigger, "is_widget_draw_prev", now) : -1;
    Py_XDECREF(now);
    return status;
}

static int overlay_trigger(PyObject *trigger, PyObject **img, PyObject *overlay_value, PyObject *frame_value)
{
    PyObject *flag = PyObject_GetAttrString(trigger, "is_zone_draw");
    int zone_draw = flag ? PyObject_IsTrue(flag) : -1;
    Py_XDECREF(flag);
    if (zone_draw < 0)
        return -1;
    if (zone_draw) {
        PyObject *zone = PyObject_GetAttrString(trigger, "zone");
        int has_zone = zone ? PyObject_IsTrue(zone) : -1;
        int status = has_zone > 0 ? overlay_zone(zone, img) : has_zone;
        Py_XDECREF(zone);
        if (status < 0)
            return -1;
    }
    return overlay_widget(trigger, *img, overlay_value, frame_value);
}

PyObject *draw_zones_overlay(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    static char *names[] = {"triggers", "video_frame", "overlay_mem", "draw_zone", "w", "h", NULL};
    PyObject *triggers, *frame_value, *overlay_value;
    int draw_zone = 1, w = 1920, h = 1080;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|iii:draw_zones_overlay", names, &triggers, &frame_value,
                                     &overlay_value, &draw_zone, &w, &h))
        return NULL;
    uint64_t frame_addr;
    if (draw_to_address(frame_value, &frame_addr) < 0)
        return NULL;
    if (draw_zone == 0)
        Py_RETURN_NONE;
    /* Held for the whole call: the triggers' Python code may destroy it. */
    MPP_RUNTIME_MEM_S *overlay = draw_overlay_hold(overlay_value);
    if (!overlay)
        return NULL;
    if (overlay->u64VirAddr == 0 || w <= 0 || h <= 0) {
        PyErr_SetString(PyExc_ValueError, "the overlay has no pixels or the size is not positive");
        draw_overlay_unhold(overlay);
        return NULL;
    }
    PyObject *img = overlay_view(overlay, w, h);
    if (!img) {
        draw_overlay_unhold(overlay);
        return NULL;
    }
    PyObject *frame_int = PyLong_FromUnsignedLongLong(frame_addr);
    PyObject *overlay_int = PyLong_FromUnsignedLongLong((unsigned long long)(uintptr_t)overlay);
    PyObject *items = frame_int && overlay_int ? PyObject_CallMethod(triggers, "items", NULL) : NULL;
    PyObject *iterator = items ? PyObject_GetIter(items) : NULL;
    int failed = !iterator;
    PyObject *item;
    while (!failed && (item = PyIter_Next(iterator)) != NULL) {
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_ValueError, "items() must yield (key, trigger) pairs");
            failed = 1;
        } else {
            failed = overlay_trigger(PyTuple_GET_ITEM(item, 1), &img, overlay_int, frame_int) < 0;
        }
        Py_DECREF(item);
    }
    if (!failed && PyErr_Occurred())
        failed = 1;
    Py_XDECREF(iterator);
    Py_XDECREF(items);
    Py_XDECREF(frame_int);
    Py_XDECREF(overlay_int);
    Py_DECREF(img);
    if (!failed && frame_addr != 0) {
        Py_BEGIN_ALLOW_THREADS
        mpp_draw_overlay(overlay, frame_addr);
        Py_END_ALLOW_THREADS
    }
    draw_overlay_unhold(overlay);
    if (failed)
        return NULL;
    Py_RETURN_NONE;
}
