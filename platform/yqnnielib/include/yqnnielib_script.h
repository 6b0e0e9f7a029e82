/* Test controls of the plate network stand-in: a scripted mode whose
 * readings the tests choose, a delay inside each reading, and a log of every
 * call with its arguments. Callable through ctypes. */
#ifndef YQNNIELIB_SCRIPT_H
#define YQNNIELIB_SCRIPT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Enters the scripted mode with no readings, no delay, creation allowed, and
 * clears the log. yqnnie_script_end goes back to the file-checking mode. */
void yqnnie_script_begin(void);
void yqnnie_script_end(void);

/* While non-zero, scripted creation returns NULL. */
void yqnnie_script_fail_create(int fail);
/* Each reading sleeps this long (the caller's thread only). */
void yqnnie_script_delay_ms(int ms);

/* The reading of every box whose left edge is x0: text NULL reads nothing;
 * sub_text NULL is reported as a NULL secondary text. Replaces an earlier
 * reading of the same x0. Returns 0, or -1 when the table is full or a text
 * is longer than 63 bytes. */
int yqnnie_script_plate(int32_t x0, const char *text, int32_t corr, int32_t l_idx,
                        const char *sub_text);
/* The reading of every box whose left edge is x0 made by the plate
 * post-processing from n character detections: boxes (four int32 each, in
 * pixels of the box) and score rows of row_len floats (the data file's class
 * count + 1: class scores, then the detection's score). Reads nothing when
 * the reader has no post-processing (see yqnnie_has_postprocess) or the row
 * length does not fit its classes. Returns 0, or -1 on bad arguments or a
 * full table. */
int yqnnie_script_detections(int32_t x0, const int32_t *boxes, const float *scores, int n,
                             int row_len);
/* Whether the post-processing of scripted detections is built in. */
int yqnnie_has_postprocess(void);

/* Forgets every scripted reading. */
void yqnnie_script_clear_plates(void);

/* Copies the log (one line per call, see the source for the forms) into buf,
 * zero-terminated and cut to size; returns the log's full length. */
size_t yqnnie_log(char *buf, size_t size);
void yqnnie_log_clear(void);
/* Readers created and not yet released. */
int yqnnie_live_handles(void);

#ifdef __cplusplus
}
#endif

#endif
