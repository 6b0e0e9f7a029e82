/* Host stand-in of the NNIE plate network library: creates a plate reader
 * from its four files, reads the plate inside a box of a video frame and
 * releases the reader. */
#ifndef YQNNIELIB_H
#define YQNNIELIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* count_weight_file and data_sub_file may be NULL. NULL when the reader
 * cannot be set up. */
void *platerecnet_nnie_create(const char *ocr_weight_file, const char *count_weight_file,
                              const char *data_file, const char *data_sub_file);

/* Box in pixels, in the order left, right, top, bottom. Returns the plate
 * text, or NULL when no plate was read; on a text, *corr, *l_idx and *sub_text
 * are stored (*sub_text may be NULL). Texts stay valid until the next call on
 * the same handle. */
const char *platerecnet_nnie_process(void *handle, uint64_t frame, int32_t x0, int32_t x1,
                                     int32_t y0, int32_t y1, int32_t *corr, int32_t *l_idx,
                                     const char **sub_text);

int platerecnet_nnie_release(void *handle);

#ifdef __cplusplus
}
#endif

#endif
