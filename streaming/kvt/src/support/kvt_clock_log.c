/* Millisecond clock and debug log of libkvt. The log goes to stdout or to a
 * file that rotates to "<path>.bak" at its size limit; the file is opened
 * afresh for every line, never through a symbolic link, and only a regular
 * file is written. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "support/kvt_def_internal.h"
#include "kvt_util.h"

#define KVT_DEBUG_BAK_PATH_MAX 200
#define KVT_DEBUG_PREFIX_LEN 20

int g_kvt_debug_mode = KVT_DEBUG_NONE;
unsigned int g_kvt_debug_file_max_size = 0;
char g_kvt_debug_file_dir[KVT_DEBUG_DIR_MAX];
/* The three settings change while libkvt's threads log: each line reads
 * them under this lock. */
static pthread_mutex_t g_debug_settings_lock = PTHREAD_MUTEX_INITIALIZER;

int64_t kvt_get_timestamp(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

int kvt_util_set_debug_mode(int mode, char *file_dir, unsigned int file_max_size)
{
    pthread_mutex_lock(&g_debug_settings_lock);
    g_kvt_debug_mode = mode;
    g_kvt_debug_file_max_size = file_max_size;
    memset(g_kvt_debug_file_dir, 0, sizeof g_kvt_debug_file_dir);
    if (file_dir)
        snprintf(g_kvt_debug_file_dir, sizeof g_kvt_debug_file_dir, "%s", file_dir);
    pthread_mutex_unlock(&g_debug_settings_lock);
    return 0;
}

/* Creates the missing directories above path, each with mode 0700. */
static void kvt_debug_make_parent_dirs(const char *path)
{
    char dir[KVT_DEBUG_DIR_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    char *last = strrchr(dir, '/');
    if (!last || last == dir)
        return;
    *last = '\0';
    for (char *p = dir + 1;; p++) {
        if (*p == '/' || *p == '\0') {
            char saved = *p;
            *p = '\0';
            if (mkdir(dir, 0700) != 0 && errno != EEXIST)
                return;
            *p = saved;
            if (saved == '\0')
                return;
        }
    }
}

/* Opens the log file for appending without following a link and without
 * waiting for a reader (a FIFO planted at the path); -1 unless what was
 * opened is a regular file, so that no write can block or raise SIGPIPE.
 * *st receives the file's status. */
static int kvt_debug_open_file(const char *path, struct stat *st)
{
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags, 0600);
    if (fd < 0 && errno == ENOENT) {
        kvt_debug_make_parent_dirs(path);
        fd = open(path, flags, 0600);
    }
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

/* Rotations of this process, one at a time: a thread that finds the file
 * already moved by another leaves the backup alone. */
static pthread_mutex_t g_debug_rotate_lock = PTHREAD_MUTEX_INITIALIZER;

/* Moves the full log file open at fd to "<path>.bak" and returns a
 * descriptor of the fresh file (or -1). Only the file checked at fd is
 * renamed: a link or another file put at the path meanwhile is left as it
 * is, and rename replaces a link at the backup's name without following
 * it. When the backup cannot be made the checked file is emptied instead. */
static int kvt_debug_rotate(const char *path, int fd, const struct stat *full)
{
    char bak[KVT_DEBUG_BAK_PATH_MAX];
    snprintf(bak, sizeof bak, "%s.bak", path);
    pthread_mutex_lock(&g_debug_rotate_lock);
    struct stat named;
    if (lstat(path, &named) == 0 && named.st_dev == full->st_dev && named.st_ino == full->st_ino) {
        if (rename(path, bak) != 0 && ftruncate(fd, 0) == 0) {
            pthread_mutex_unlock(&g_debug_rotate_lock);
            return fd;
        }
    }
    pthread_mutex_unlock(&g_debug_rotate_lock);
    close(fd);
    struct stat st;
    return kvt_debug_open_file(path, &st);
}

/* Opens the log file for one line, rotating it first when it has reached
 * the limit. -1 when it cannot be opened. */
static int kvt_debug_open_log(const char *path, unsigned int limit)
{
    struct stat st;
    int fd = kvt_debug_open_file(path, &st);
    if (fd >= 0 && limit != 0 && st.st_size >= (off_t)limit)
        fd = kvt_debug_rotate(path, fd, &st);
    if (fd < 0) {
        static int reported;
        if (!__atomic_exchange_n(&reported, 1, __ATOMIC_RELAXED))
            fprintf(stderr, "kvt_debug_print: cannot open log file \"%s\": %s\n", path,
                    strerror(errno));
    }
    return fd;
}

static int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

int kvt_debug_print(char *format, ...)
{
    char path[KVT_DEBUG_DIR_MAX];
    pthread_mutex_lock(&g_debug_settings_lock);
    int mode = g_kvt_debug_mode;
    unsigned int limit = g_kvt_debug_file_max_size;
    memcpy(path, g_kvt_debug_file_dir, sizeof path);
    pthread_mutex_unlock(&g_debug_settings_lock);
    if (mode != KVT_DEBUG_STDOUT && mode != KVT_DEBUG_FILE)
        return -1;

    int fd = -1;
    if (mode == KVT_DEBUG_FILE) {
        fd = kvt_debug_open_log(path, limit);
        if (fd < 0)
            return -1;
    }

    char line[KVT_DEBUG_LINE_MAX];
    int64_t now = kvt_get_timestamp();
    time_t sec = (time_t)(now / 1000);
    struct tm tm_local;
    memset(&tm_local, 0, sizeof tm_local);
    localtime_r(&sec, &tm_local);
    int prefix = snprintf(line, KVT_DEBUG_PREFIX_LEN + 1, "[%02d%02d]%02d:%02d:%02d.%03lld] ",
                          tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour,
                          tm_local.tm_min, tm_local.tm_sec, (long long)(now % 1000));
    if (prefix < 0 || prefix > KVT_DEBUG_PREFIX_LEN)
        prefix = KVT_DEBUG_PREFIX_LEN;

    va_list args;
    va_start(args, format);
    int len = vsnprintf(line + prefix, sizeof line - (size_t)prefix, format, args);
    va_end(args);

    if (mode == KVT_DEBUG_STDOUT) {
        fputs(line, stdout);
    } else {
        /* A line the file did not take is lost: say so instead of its length. */
        int written = write_all(fd, line, strlen(line));
        if (close(fd) != 0)
            written = -1;
        if (written != 0)
            return -1;
    }
    return len;
}
