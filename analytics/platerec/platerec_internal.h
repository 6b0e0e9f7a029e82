/* The PlateRecognizer object shared by the module's sources: its fields, the
 * type, and the entry points of the per-frame and matching methods. */
#ifndef PLATEREC_INTERNAL_H
#define PLATEREC_INTERNAL_H

#include "ext_attr.h"
#include "platerec_mpp.h"
#include "recognizer_support.h"

typedef struct {
    PyObject_HEAD
    int32_t min_lp_w;
    int32_t min_lp_h;
    float min_lp_fw;
    float min_lp_fh;
    int32_t started;
    int32_t max_chans;
    PyObject *country;
    MPP_PLATEREC_S *mpp_platerec;
    PyObject *lock;
    rec_lock_owner lock_owner;
    PyObject *lp_mgr;
    PyObject *pattern_anum;
    /* Rotation over unsettled objects when more wait than fit in a call:
     * the track id of the last one read. */
    int has_cursor;
    int32_t cursor_tid;
} PlateRecognizer;

extern PyTypeObject PlateRecognizerType;

PyObject *platerec_process(PlateRecognizer *self, PyObject *args, PyObject *kwds);

PyObject *platerec_compare_very_high(PlateRecognizer *self, PyObject *args, PyObject *kwds);
PyObject *platerec_compare_high(PlateRecognizer *self, PyObject *args, PyObject *kwds);
PyObject *platerec_compare_normal(PlateRecognizer *self, PyObject *args, PyObject *kwds);
extern const char platerec_compare_very_high_doc[];
extern const char platerec_compare_high_doc[];

#endif
