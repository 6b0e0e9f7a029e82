/* glibc frees a finished thread's dynamic thread-local blocks from whichever
 * thread next reclaims its stack, behind a lock of its own the sanitizer
 * does not see, so the thread's last write to its own mark reads as racing
 * that free (seen in 2 of 3 runs without the list's line). Detached threads
 * write a dlopen-ed module's mark; then a race of our own beside them must
 * still be the one report. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include "decoys.h"
#include "race_steps.h"

enum { SPAWNERS = 2, THREADS_EACH = 100 };

static void (*touch)(void);
static int finished;
static int ours, started, written, raced;

static void *touch_mark(void *data)
{
    (void)data;
    touch();
    __atomic_add_fetch(&finished, 1, __ATOMIC_RELAXED);
    return NULL;
}

static void *spawn(void *data)
{
    (void)data;
    for (int i = 0; i < THREADS_EACH; i++) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, touch_mark, NULL) == 0)
            pthread_detach(thread);
        else
            __atomic_add_fetch(&finished, 1, __ATOMIC_RELAXED);
    }
    return NULL;
}

static void *write_first(void *data)
{
    (void)data;
    race_step_wait(&started);
    ours++;
    race_step_done(&written);
    race_step_wait(&raced);
    return NULL;
}

static __attribute__((noinline)) void write_ours(void)
{
    pthread_t thread;
    pthread_create(&thread, NULL, write_first, NULL);
    race_step_done(&started);
    race_step_wait(&written);
    ours++;
    race_step_done(&raced);
    pthread_join(thread, NULL);
}

int main(int argc, char **argv)
{
    void *module = dlopen(DYNAMIC_TLS_MODULE, RTLD_NOW);
    if (module == NULL || (touch = (void (*)(void))dlsym(module, "dynamic_tls_touch")) == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", DYNAMIC_TLS_MODULE, dlerror());
        return 2;
    }
    pthread_t spawners[SPAWNERS];
    for (int i = 0; i < SPAWNERS; i++)
        pthread_create(&spawners[i], NULL, spawn, NULL);
    for (int i = 0; i < SPAWNERS; i++)
        pthread_join(spawners[i], NULL);
    while (__atomic_load_n(&finished, __ATOMIC_RELAXED) < SPAWNERS * THREADS_EACH)
        sched_yield();
    usleep(100000); /* the last detached threads leave their start routine */
    if (decoy_wanted(argc, argv))
        decoy_data_race();
    else
        write_ours();
    printf("marks %d, ours %d\n", SPAWNERS * THREADS_EACH, ours);
    return 0;
}
