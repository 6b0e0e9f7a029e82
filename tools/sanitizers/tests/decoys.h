/* Reports of each kind from plain code of ours, with no outside library
 * about: a test program runs one in place of its planted fault ("decoy" as
 * its argument) to show that its check wants the planted function, not just
 * any report of the same kind. */
#ifndef DECOYS_H
#define DECOYS_H

#include <pthread.h>
#include <sched.h>
#include <string.h>

#include "lock_pair.h"

static inline int decoy_wanted(int argc, char **argv)
{
    return argc > 1 && strcmp(argv[1], "decoy") == 0;
}

struct decoy_shared {
    int count;
    int written; /* relaxed: tells the reader the write is done without ordering it */
};

static inline void *decoy_writer(void *data)
{
    struct decoy_shared *shared = (struct decoy_shared *)data;
    shared->count++;
    __atomic_store_n(&shared->written, 1, __ATOMIC_RELAXED);
    return NULL;
}

static inline void decoy_data_race(void)
{
    static struct decoy_shared shared;
    pthread_t thread;
    pthread_create(&thread, NULL, decoy_writer, &shared);
    while (!__atomic_load_n(&shared.written, __ATOMIC_RELAXED))
        sched_yield();
    shared.count++;
    pthread_join(thread, NULL);
}

static inline void decoy_lock_order(void)
{
    static pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
    static pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;
    lock_pair(&first, &second);
    lock_pair(&second, &first);
}

static inline void decoy_bad_unlock(void)
{
    static pthread_mutex_t never_locked = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_unlock(&never_locked);
}

#endif
