/* Orders the two sides of a planted race without a happens-before edge the
 * sanitizer would see: relaxed flags, one side spinning until the other has
 * stepped. A new thread takes its first step once its creator is back from
 * starting it, and the writing thread stays alive until the other side's
 * access is done: outside those windows the race is reported every time. */
#ifndef RACE_STEPS_H
#define RACE_STEPS_H

#include <sched.h>

static inline void race_step_done(int *flag)
{
    __atomic_store_n(flag, 1, __ATOMIC_RELAXED);
}

static inline void race_step_wait(const int *flag)
{
    while (!__atomic_load_n(flag, __ATOMIC_RELAXED))
        sched_yield();
}

#endif
