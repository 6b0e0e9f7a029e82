/* Clocks of the face middleware: wall-clock seconds, milliseconds and
 * microseconds, and the raw monotonic milliseconds every time-out uses. */
#ifndef FACEMW_BL_TIME_H
#define FACEMW_BL_TIME_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported for the host; nothing in the middleware reads it. */
extern int64_t time_difference;

int64_t bl_time(time_t *out);
int32_t bl_gettimeofday(struct timeval *tv, void *ignored);
/* Wall clock: seconds x 1000 + microseconds / 1000. */
uint64_t bl_getmillisecond(void);
uint64_t bl_getmicrosecond(void);
/* Raw monotonic milliseconds; 0 when the clock cannot be read. */
uint64_t bl_get_relative_time_ms(void);
/* Local broken-down time into out; returns out. */
struct tm *bl_localtime_r(const time_t *t, struct tm *out);
/* Seconds since the epoch of a local broken-down time; 0 for null. */
int64_t bl_mktime(struct tm *tm);

#ifdef __cplusplus
}
#endif

#endif
