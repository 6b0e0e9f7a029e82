/* Threads, mutexes, condition variables and semaphores of the face middleware:
 * thin wrappers over POSIX that tolerate null objects and time their waits on
 * the monotonic clock. */
#ifndef FACEMW_BL_THREAD_H
#define FACEMW_BL_THREAD_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/select.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*bl_thread_fn)(void *arg);

/* Starts fn(arg) detached, system scope, 1 MiB stack; the handle goes to
 * *thread (when not null). 0, or the error number of the start. name is unused. */
int32_t bl_thread_create(uint64_t *thread, const char *name, bl_thread_fn fn, void *arg);

/* detach 0: detached; 1: joinable; other: system default (joinable). A nonzero
 * priority selects explicit FIFO real-time scheduling at that priority. */
int32_t bl_thread_create1(uint64_t *thread, const char *name, int32_t priority, uint32_t stack_size,
                          bl_thread_fn fn, void *arg, int32_t detach);

/* Join or cancel *thread; the system's error number (EINVAL for a null pointer). */
int32_t bl_thread_join(uint64_t *thread, void **result);
int32_t bl_thread_cancel(uint64_t *thread);
void bl_thread_exit(void);
uint64_t bl_thread_self(void);
uint64_t bl_thread_self1(void);
int32_t bl_getpid(void);
int64_t bl_gettid(void);
int32_t bl_thread_init(void);
int32_t bl_thread_deinit(void);
int32_t bl_thread_delete(void);

/* Sleeps; the ms and s forms convert to 32-bit microseconds. Negative
 * durations sleep 0. The system sleep's result. */
int32_t bl_thread_sleep(int32_t ms);
int32_t bl_thread_sleep_us(uint32_t us);
int32_t bl_thread_sleep_s(int32_t s);
int32_t bl_select(int n, fd_set *readfds, fd_set *writefds, fd_set *errfds, struct timeval *timeout);

/* The service-layer libraries whose callbacks the calling thread runs now,
 * one bit each. A library marks its workers and the calls that run its
 * host's callbacks; a start or stop of another library made from there
 * must not wait for a thread that may in turn be waiting for the caller. */
#define BL_CALLBACKS_TIMER 0x1u /* the timer list's worker */
#define BL_CALLBACKS_SYSCP 0x2u /* the command processor's worker and calls */
#define BL_CALLBACKS_UICP 0x4u  /* the UI socket's worker and calls */
/* Entries and exits nest; each bit stays set until its last exit. */
void bl_thread_callbacks_enter(uint32_t library);
void bl_thread_callbacks_exit(uint32_t library);
uint32_t bl_thread_callbacks(void);

/* Mutexes. lock and unlock of a null mutex log one line and return 0. */
int32_t bl_thread_mutex_init(pthread_mutex_t *m);
int32_t bl_thread_mutex_init1(pthread_mutex_t *m, const pthread_mutexattr_t *attr);
int32_t bl_thread_mutex_destroy(pthread_mutex_t *m);
int32_t bl_thread_mutex_lock(pthread_mutex_t *m);
int32_t bl_thread_mutex_unlock(pthread_mutex_t *m);
int32_t bl_thread_mutex_trylock(pthread_mutex_t *m);

/* Condition variables; every call returns 0 without acting for a null c.
 * bl_thread_cond_init uses the monotonic clock; bl_thread_cond_timedwait
 * waits on the monotonic clock whatever the attributes. */
int32_t bl_thread_cond_init(pthread_cond_t *c);
int32_t bl_thread_cond_init1(pthread_cond_t *c, const pthread_condattr_t *attr);
int32_t bl_thread_cond_destroy(pthread_cond_t *c);
int32_t bl_thread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m);
int32_t bl_thread_cond_wait1(pthread_cond_t *c, pthread_mutex_t *m);
int32_t bl_thread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, uint64_t ms);
int32_t bl_thread_cond_signal(pthread_cond_t *c);
int32_t bl_thread_cond_broadcast(pthread_cond_t *c);
int32_t bl_thread_cond_broadcast1(pthread_cond_t *c);

/* Unnamed process-private semaphores: 0 or -1 with errno; 0 for a null s.
 * bl_thread_sem_timed_wait waits at most ms on the monotonic clock. */
int32_t bl_thread_sem_init(sem_t *s, uint32_t value);
int32_t bl_thread_sem_destroy(sem_t *s);
int32_t bl_thread_sem_wait(sem_t *s);
int32_t bl_thread_sem_trywait(sem_t *s);
int32_t bl_thread_sem_post(sem_t *s);
int32_t bl_thread_sem_getvalue(sem_t *s, int32_t *value);
int32_t bl_thread_sem_timed_wait(sem_t *s, uint64_t ms);

/* The absolute time ms milliseconds after base, nanoseconds carried. */
struct timespec bl_timespec_after_ms(struct timespec base, uint64_t ms);

/* A read-write lock held until the end of the enclosing block (one such
 * scope a block): BL_RWLOCK_SHARED(&lock) shared, BL_RWLOCK_ALONE(&lock)
 * alone. */
static inline pthread_rwlock_t *bl_rwlock_take_shared(pthread_rwlock_t *lock)
{
    pthread_rwlock_rdlock(lock);
    return lock;
}
static inline pthread_rwlock_t *bl_rwlock_take_alone(pthread_rwlock_t *lock)
{
    pthread_rwlock_wrlock(lock);
    return lock;
}
static inline void bl_rwlock_scope_end(pthread_rwlock_t **lock) { pthread_rwlock_unlock(*lock); }
#define BL_RWLOCK_SHARED(lock) \
    __attribute__((cleanup(bl_rwlock_scope_end))) pthread_rwlock_t *bl_rwlock_held_ = bl_rwlock_take_shared(lock)
#define BL_RWLOCK_ALONE(lock) \
    __attribute__((cleanup(bl_rwlock_scope_end))) pthread_rwlock_t *bl_rwlock_held_ = bl_rwlock_take_alone(lock)

#ifdef __cplusplus
}
#endif

#endif
