/* Takes outer then inner and lets both go: one edge of the lock-order graph
 * the sanitizer keeps. */
#ifndef LOCK_PAIR_H
#define LOCK_PAIR_H

#include <pthread.h>

static inline void lock_pair(pthread_mutex_t *outer, pthread_mutex_t *inner)
{
    pthread_mutex_lock(outer);
    pthread_mutex_lock(inner);
    pthread_mutex_unlock(inner);
    pthread_mutex_unlock(outer);
}

#endif
