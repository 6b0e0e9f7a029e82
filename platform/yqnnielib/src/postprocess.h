/* Character post-processing behind the stand-in's scripted detections: the
 * plate recogniser of libplatenet turns character boxes and class scores
 * into the plate text, its flag, index and sub-label. */
#ifndef YQNNIE_POSTPROCESS_H
#define YQNNIE_POSTPROCESS_H

#include <stdint.h>

/* A post-processing handle from the data file's "country" and "names" and
 * the sub-label data file's "names" (data_sub_file may be NULL); NULL when
 * the files do not describe one or post-processing is not built in. */
void *yqnnie_pp_open(const char *data_file, const char *data_sub_file);
void yqnnie_pp_close(void *pp);
/* Class count of the handle (rows of scores hold classes + 1 floats). */
int yqnnie_pp_classes(void *pp);
/* The text of n detections in a roi_w x roi_h region, copied into text
 * (size bytes) with the flag, index and sub-label (NULL without one);
 * 0, or -1 when the post-processing gives no plate. */
int yqnnie_pp_read(void *pp, const int32_t *boxes, const float *scores, int n, int roi_w,
                   int roi_h, char *text, int size, int32_t *corr, int32_t *l_idx,
                   const char **sub_label);

/* Whether the file can be opened for reading (in platerecnet.c). */
__attribute__((visibility("hidden"))) int yqnnie_readable(const char *path);

#endif
