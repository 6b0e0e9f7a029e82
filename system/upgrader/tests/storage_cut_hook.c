/* Test hook preloaded into the upgrader program: it numbers the program's
 * partition calls through libmmcstore (open, read, write, sync, cache drop)
 * and kills the process before the chosen one, as a power cut would stop it
 * there. Settings, from the environment:
 *   UPGRADER_CUT_BEFORE=N  SIGKILL before call N (from 1); unset or 0: never
 *   UPGRADER_CUT_LOG=path  appends "<n> <call> <index> <offset> <length>\n"
 *                          for each call before making it */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "mmcstore.h"

#define MAX_TRACKED_FD 4096

static int (*real_open)(int, int);
static int (*real_pread_full)(int, void *, size_t, uint64_t);
static int (*real_pwrite_full)(int, const void *, size_t, uint64_t);
static int (*real_sync)(int);
static int (*real_drop_cache)(int);

static pthread_mutex_t hook_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned long cut_before; /* 0: never */
static unsigned long calls;      /* guarded by hook_lock */
static int log_fd = -1;
static int index_of_fd[MAX_TRACKED_FD]; /* partition index + 1; guarded by hook_lock */

__attribute__((constructor)) static void hook_init(void)
{
    real_open = (int (*)(int, int))dlsym(RTLD_NEXT, "mmcstore_open");
    real_pread_full = (int (*)(int, void *, size_t, uint64_t))dlsym(RTLD_NEXT, "mmcstore_pread_full");
    real_pwrite_full =
        (int (*)(int, const void *, size_t, uint64_t))dlsym(RTLD_NEXT, "mmcstore_pwrite_full");
    real_sync = (int (*)(int))dlsym(RTLD_NEXT, "mmcstore_sync");
    real_drop_cache = (int (*)(int))dlsym(RTLD_NEXT, "mmcstore_drop_cache");
    const char *cut = getenv("UPGRADER_CUT_BEFORE");
    if (cut)
        cut_before = strtoul(cut, NULL, 10);
    const char *log = getenv("UPGRADER_CUT_LOG");
    if (log)
        log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

/* Numbers one call, logs it and cuts the power before it when it is the one. */
static void before_call(const char *call, int index, uint64_t offset, uint64_t length)
{
    pthread_mutex_lock(&hook_lock);
    unsigned long n = ++calls;
    if (log_fd >= 0)
        dprintf(log_fd, "%lu %s %d %llu %llu\n", n, call, index, (unsigned long long)offset,
                (unsigned long long)length);
    pthread_mutex_unlock(&hook_lock);
    if (n == cut_before) {
        kill(getpid(), SIGKILL);
        _exit(137);
    }
}

static int index_of(int fd)
{
    pthread_mutex_lock(&hook_lock);
    int index = fd >= 0 && fd < MAX_TRACKED_FD ? index_of_fd[fd] - 1 : -1;
    pthread_mutex_unlock(&hook_lock);
    return index;
}

int mmcstore_open(int index, int flags)
{
    before_call("open", index, 0, 0);
    int fd = real_open(index, flags);
    if (fd >= 0 && fd < MAX_TRACKED_FD) {
        pthread_mutex_lock(&hook_lock);
        index_of_fd[fd] = index + 1;
        pthread_mutex_unlock(&hook_lock);
    }
    return fd;
}

int mmcstore_pread_full(int fd, void *buf, size_t len, uint64_t offset)
{
    before_call("read", index_of(fd), offset, len);
    return real_pread_full(fd, buf, len, offset);
}

int mmcstore_pwrite_full(int fd, const void *buf, size_t len, uint64_t offset)
{
    before_call("write", index_of(fd), offset, len);
    return real_pwrite_full(fd, buf, len, offset);
}

int mmcstore_sync(int fd)
{
    before_call("sync", index_of(fd), 0, 0);
    return real_sync(fd);
}

int mmcstore_drop_cache(int fd)
{
    before_call("drop", index_of(fd), 0, 0);
    return real_drop_cache(fd);
}
