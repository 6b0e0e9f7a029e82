/* Stand-alone IoU tracker of libfacesdk's C interface: one tracker per video
 * channel, fed once per frame with the frame's landmark records. */
#ifndef FACESDK_IOU_TRACKER_H
#define FACESDK_IOU_TRACKER_H

#include <stdint.h>

#include "facesdk_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The reported tracks of one step: items[0 .. size-1]. */
typedef struct IouTrackerResults {
    IouTrackerResult *items;
    uint64_t size;
} IouTrackerResults;

/* Builds a tracker from a copy of *params. The tracker is owned by the caller
 * and freed with free_ioutracker. Returns null when params is null. */
void *make_ioutracker(const IouTrackerParams *params);

/* Runs one step over the det_box of each of input's records, in order (each
 * becomes a face detection). output->items then points at the tracker's own
 * array, valid until the next cal_ioutracker or free_ioutracker on the same
 * tracker; copy what you keep. A null tracker, input or output, or items null
 * with size above 0, is refused: an error line is printed, no step runs and
 * output (when given) is set to null and 0. */
void cal_ioutracker(void *tracker, const LandmarkResults *input, IouTrackerResults *output);

/* Destroys a tracker from make_ioutracker; null is ignored. */
void free_ioutracker(void *tracker);

#ifdef __cplusplus
}
#endif

#endif /* FACESDK_IOU_TRACKER_H */
