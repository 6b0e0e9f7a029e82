/* Threads, mutexes, condition variables and semaphores: POSIX calls with the
 * middleware's thread attributes, null-object tolerance and waits timed on
 * the monotonic clock. */
#define _GNU_SOURCE
#include "bl_thread.h"

#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bl_log.h"

#define DEFAULT_STACK_SIZE 1048576u

/* A failed attribute call is logged and passed over, so the thread still starts without that
   setting. Only a failed attribute init or pthread_create prevents the start. The name appears in
   log texts and is not given to the thread. */
static int32_t start_thread(uint64_t *thread, const char *name, int32_t priority, uint32_t stack_size,
                            bl_thread_fn fn, void *arg, int32_t detach, int named)
{
    const char *label = name ? name : "";
    const char *sep = named ? ", name " : "";
    if (!named)
        label = "";
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) {
        BL_LOG(BL_MOD_BASE, 1, "pthread_attr_init err %d%s%s\n", err, sep, label);
        return err;
    }
    /* 0 means detached and 1 joinable, the reverse of what the parameter's name suggests. Other
       values keep the POSIX default, joinable. */
    if (detach == 0 || detach == 1) {
        err = pthread_attr_setdetachstate(&attr, detach == 0 ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
        if (err != 0)
            BL_LOG(BL_MOD_BASE, 1, "pthread_attr_setdetachstate err %d%s%s\n", err, sep, label);
    }
    err = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    if (err != 0)
        BL_LOG(BL_MOD_BASE, 1, "pthread_attr_setscope err %d%s%s\n", err, sep, label);
    err = pthread_attr_setstacksize(&attr, stack_size);
    if (err != 0)
        BL_LOG(BL_MOD_BASE, 1, "pthread_attr_setstacksize err %d%s%s\n", err, sep, label);
    /* Priority 0 leaves scheduling to be inherited from the creating thread. For other values
       PTHREAD_EXPLICIT_SCHED is essential: without it the policy and priority set below would be
       ignored. */
    if (priority != 0) {
        err = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        if (err != 0)
            BL_LOG(BL_MOD_BASE, 1, "pthread_attr_setinheritsched err %d, name %s\n", err, label);
        err = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        if (err != 0)
            BL_LOG(BL_MOD_BASE, 1, "pthread_attr_setschedpolicy err %d, name %s\n", err, label);
        struct sched_param param = {.sched_priority = priority};
        err = pthread_attr_setschedparam(&attr, &param);
        if (err != 0)
            BL_LOG(BL_MOD_BASE, 1, "pthread_attr_setschedparam err %d, name %s\n", err, label);
    }
    pthread_t handle;
    /* Kept apart from err so that the attribute clean-up cannot hide a failed start. The new
       thread may run before its handle is stored, so fn must not rely on *thread; on failure
       *thread is left unchanged. */
    int start_err = pthread_create(&handle, &attr, fn, arg);
    if (start_err != 0)
        BL_LOG(BL_MOD_BASE, 1, "pthread_create err %d%s%s\n", start_err, sep, label);
    else if (thread != NULL)
        *thread = (uint64_t)handle;
    err = pthread_attr_destroy(&attr);
    if (err != 0)
        BL_LOG(BL_MOD_BASE, 1, "pthread_attr_destroy err %d%s%s\n", err, sep, label);
    return start_err != 0 ? start_err : err;
}

/* Passes detach 0, so the thread is detached and its handle must not be given to bl_thread_join. */
int32_t bl_thread_create(uint64_t *thread, const char *name, bl_thread_fn fn, void *arg)
{
    return start_thread(thread, name, 0, DEFAULT_STACK_SIZE, fn, arg, 0, 0);
}

int32_t bl_thread_create1(uint64_t *thread, const char *name, int32_t priority, uint32_t stack_size,
                          bl_thread_fn fn, void *arg, int32_t detach)
{
    return start_thread(thread, name, priority, stack_size, fn, arg, detach, 1);
}

/* A null handle gives EINVAL here and in bl_thread_cancel, unlike the mutex, condition and
   semaphore calls below, which return 0. */
int32_t bl_thread_join(uint64_t *thread, void **result)
{
    return thread ? pthread_join((pthread_t)*thread, result) : EINVAL;
}

int32_t bl_thread_cancel(uint64_t *thread) { return thread ? pthread_cancel((pthread_t)*thread) : EINVAL; }
void bl_thread_exit(void) { pthread_exit(NULL); }
uint64_t bl_thread_self(void) { return (uint64_t)pthread_self(); }
uint64_t bl_thread_self1(void) { return (uint64_t)pthread_self(); }
int32_t bl_getpid(void) { return (int32_t)getpid(); }
/* The kernel's thread id, a different number from the pthread handle that bl_thread_self returns. */
int64_t bl_gettid(void) { return (int64_t)syscall(SYS_gettid); }
int32_t bl_thread_init(void) { return 0; }
int32_t bl_thread_deinit(void) { return 0; }
int32_t bl_thread_delete(void) { return 0; }

#define CALLBACK_LIBRARIES 3
/* Nesting depth for each library bit, kept per thread and so needing no lock. */
static __thread int32_t t_callback_depth[CALLBACK_LIBRARIES];

/* Bit i of library selects counter i, and bits above the third are ignored: 5 raises counters 0
   and 2. Each call needs a matching exit. */
void bl_thread_callbacks_enter(uint32_t library)
{
    for (int i = 0; i < CALLBACK_LIBRARIES; i++)
        if (library & (1u << i))
            t_callback_depth[i]++;
}

void bl_thread_callbacks_exit(uint32_t library)
{
    /* The test against 0 stops an unmatched exit from reaching -1, after which the next enter
       would only return to 0 and go unseen. */
    for (int i = 0; i < CALLBACK_LIBRARIES; i++)
        if ((library & (1u << i)) && t_callback_depth[i] > 0)
            t_callback_depth[i]--;
}

/* Rebuilds the mask from the counters: after enter(5) and exit(1) the result is 4. */
uint32_t bl_thread_callbacks(void)
{
    uint32_t mask = 0;
    for (int i = 0; i < CALLBACK_LIBRARIES; i++)
        if (t_callback_depth[i] > 0)
            mask |= 1u << i;
    return mask;
}

int32_t bl_thread_sleep_us(uint32_t us)
{
    /* 2500000 us becomes 2 s and 500000000 ns, as tv_nsec must stay below one thousand million. A
       signal ends the sleep early with -1, and the rest is not slept. */
    struct timespec span = {.tv_sec = us / 1000000u, .tv_nsec = (long)(us % 1000000u) * 1000L};
    return nanosleep(&span, NULL);
}

int32_t bl_thread_sleep(int32_t ms) { return bl_thread_sleep_us(ms > 0 ? (uint32_t)ms * 1000u : 0); }
int32_t bl_thread_sleep_s(int32_t s) { return bl_thread_sleep_us(s > 0 ? (uint32_t)s * 1000u * 1000u : 0); }

/* On Linux select changes timeout to the time left, so a loop must set it again before each call. */
int32_t bl_select(int n, fd_set *readfds, fd_set *writefds, fd_set *errfds, struct timeval *timeout)
{
    return select(n, readfds, writefds, errfds, timeout);
}

int32_t bl_thread_mutex_init(pthread_mutex_t *m) { return m ? pthread_mutex_init(m, NULL) : 0; }
int32_t bl_thread_mutex_init1(pthread_mutex_t *m, const pthread_mutexattr_t *attr)
{
    return m ? pthread_mutex_init(m, attr) : 0;
}
int32_t bl_thread_mutex_destroy(pthread_mutex_t *m) { return m ? pthread_mutex_destroy(m) : 0; }

/* A null mutex is logged and reported as 0, the same result as a lock taken. */
int32_t bl_thread_mutex_lock(pthread_mutex_t *m)
{
    if (m == NULL) {
        BL_LOG(BL_MOD_BASE, 1, "bl_thread_mutex_lock err\n");
        return 0;
    }
    return pthread_mutex_lock(m);
}

int32_t bl_thread_mutex_unlock(pthread_mutex_t *m)
{
    if (m == NULL) {
        BL_LOG(BL_MOD_BASE, 1, "bl_thread_mutex_unlock err\n");
        return 0;
    }
    return pthread_mutex_unlock(m);
}

int32_t bl_thread_mutex_trylock(pthread_mutex_t *m) { return m ? pthread_mutex_trylock(m) : 0; }

int32_t bl_thread_cond_init(pthread_cond_t *c)
{
    if (c == NULL)
        return 0;
    pthread_condattr_t attr;
    int err = pthread_condattr_init(&attr);
    if (err != 0)
        return err;
    /* This clock governs plain pthread_cond_timedwait. bl_thread_cond_timedwait names its clock
       itself, so it does not depend on how the condition was initialised. */
    err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (err == 0)
        err = pthread_cond_init(c, &attr);
    pthread_condattr_destroy(&attr);
    return err;
}

int32_t bl_thread_cond_init1(pthread_cond_t *c, const pthread_condattr_t *attr)
{
    return c ? pthread_cond_init(c, attr) : 0;
}
int32_t bl_thread_cond_destroy(pthread_cond_t *c) { return c ? pthread_cond_destroy(c) : 0; }
/* The caller must hold m and test its condition again after waking, since wake-ups can be
   spurious. */
int32_t bl_thread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) { return c ? pthread_cond_wait(c, m) : 0; }
int32_t bl_thread_cond_wait1(pthread_cond_t *c, pthread_mutex_t *m) { return c ? pthread_cond_wait(c, m) : 0; }

/* 10 s 800000000 ns plus 1500 ms gives first 11 s 1300000000 ns, then after the carry 12 s
   300000000 ns. With a normalised base the sum stays under two thousand million, so it fits even a
   32-bit long. */
struct timespec bl_timespec_after_ms(struct timespec base, uint64_t ms)
{
    struct timespec at = base;
    at.tv_sec += (time_t)(ms / 1000u);
    at.tv_nsec += (long)(ms % 1000u) * 1000000L;
    if (at.tv_nsec > 999999999L) {
        at.tv_sec += at.tv_nsec / 1000000000L;
        at.tv_nsec %= 1000000000L;
    }
    return at;
}

/* An absolute time on the monotonic clock, so setting the wall clock neither shortens nor
   stretches a wait. */
static struct timespec monotonic_deadline(uint64_t ms)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return bl_timespec_after_ms(now, ms);
}

/* Returns ETIMEDOUT when the time runs out. Each call computes a new deadline, so a loop around it
   starts the full ms again after every wake-up. */
int32_t bl_thread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, uint64_t ms)
{
    if (c == NULL)
        return 0;
    struct timespec deadline = monotonic_deadline(ms);
    return pthread_cond_clockwait(c, m, CLOCK_MONOTONIC, &deadline);
}

int32_t bl_thread_cond_signal(pthread_cond_t *c) { return c ? pthread_cond_signal(c) : 0; }
int32_t bl_thread_cond_broadcast(pthread_cond_t *c) { return c ? pthread_cond_broadcast(c) : 0; }
int32_t bl_thread_cond_broadcast1(pthread_cond_t *c) { return c ? pthread_cond_broadcast(c) : 0; }

/* The 0 limits the semaphore to threads of this process. */
int32_t bl_thread_sem_init(sem_t *s, uint32_t value) { return s ? sem_init(s, 0, value) : 0; }
int32_t bl_thread_sem_destroy(sem_t *s) { return s ? sem_destroy(s) : 0; }
/* Semaphore calls report failure as -1 with errno, not as an error number like the pthread calls.
   A signal can end this wait with EINTR, which is passed to the caller. */
int32_t bl_thread_sem_wait(sem_t *s) { return s ? sem_wait(s) : 0; }
int32_t bl_thread_sem_trywait(sem_t *s) { return s ? sem_trywait(s) : 0; }
int32_t bl_thread_sem_post(sem_t *s) { return s ? sem_post(s) : 0; }
int32_t bl_thread_sem_getvalue(sem_t *s, int32_t *value)
{
    if (s == NULL)
        return 0;
    int current = 0;
    int rc = sem_getvalue(s, &current);
    if (rc == 0 && value != NULL)
        *value = current;
    return rc;
}

int32_t bl_thread_sem_timed_wait(sem_t *s, uint64_t ms)
{
    if (s == NULL)
        return 0;
    /* Computed once before the loop, so retries after signals do not lengthen the total wait. */
    struct timespec deadline = monotonic_deadline(ms);
    int rc;
    do {
        rc = sem_clockwait(s, CLOCK_MONOTONIC, &deadline);
    } while (rc != 0 && errno == EINTR);
    return rc;
}
