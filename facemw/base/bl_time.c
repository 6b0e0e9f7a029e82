/* Clocks: wall-clock time in seconds, milliseconds and microseconds, local
 * time conversions, and the raw monotonic milliseconds of every time-out. */
#define _GNU_SOURCE
#include "bl_time.h"

#include <stddef.h>

int64_t time_difference = 28800;

int64_t bl_time(time_t *out) { return (int64_t)time(out); }

int32_t bl_gettimeofday(struct timeval *tv, void *ignored)
{
    (void)ignored;
    return gettimeofday(tv, NULL);
}

uint64_t bl_getmillisecond(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}

uint64_t bl_getmicrosecond(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

uint64_t bl_get_relative_time_ms(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

struct tm *bl_localtime_r(const time_t *t, struct tm *out)
{
    if (t == NULL || out == NULL)
        return NULL;
    localtime_r(t, out);
    return out;
}

int64_t bl_mktime(struct tm *tm) { return tm ? (int64_t)mktime(tm) : 0; }
