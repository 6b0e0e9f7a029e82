/* Millisecond wall clock and sleep. */
#define _POSIX_C_SOURCE 200809L
#include "zuvutils.h"

#include <errno.h>
#include <time.h>

/* Reads the system's real-time clock, which can be set back or forward, and sleeps for a given
   number of milliseconds. */
int64_t ku_get_milisec(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int64_t ku_get_milisec_diff(int64_t a, int64_t b)
{
    return b - a;
}

void ku_sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    struct timespec rest = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    /* A signal cuts the sleep short; rest then holds the time left. */
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR)
        ;
}
