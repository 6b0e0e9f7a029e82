/* Reports of each kind from plain code of ours, with no outside library
 * about: a test program runs one in place of its planted fault ("decoy" as
 * its argument) to show that its check wants the planted function, not just
 * any report of the same kind. */
#ifndef DECOYS_H
#define DECOYS_H

#include <pthread.h>
#include <string.h>

#include "lock_pair.h"
#include "race_steps.h"

static inline int decoy_wanted(int argc, char **argv)
{
    return argc > 1 && strcmp(argv[1], "decoy") == 0;
}

static int decoy_count;
static int decoy_started, decoy_written, decoy_raced;

static inline void *decoy_writer(void *data)
{
    (void)data;
    race_step_wait(&decoy_started);
    decoy_count++;
    race_step_done(&decoy_written);
    race_step_wait(&decoy_raced);
    return NULL;
}

static inline void decoy_data_race(void)
{
    pthread_t thread;
    pthread_create(&thread, NULL, decoy_writer, NULL);
    race_step_done(&decoy_started);
    race_step_wait(&decoy_written);
    decoy_count++;
    race_step_done(&decoy_raced);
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
