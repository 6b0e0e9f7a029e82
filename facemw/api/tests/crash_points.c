/* Kill points for crash tests: definitions of the C library's file-changing
 * calls that come first for every library of the process, count the calls
 * made on the watched folder's files and end the process before the chosen
 * one; each passes on to the next definition (a sanitizer's, else the C
 * library's). */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include "crash_points.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Descriptors numbered 4096 or higher are never tracked, so calls on them pass through uncounted. */
#define FD_SLOTS 4096
#define KINDS_RECORDED 65536
#define FD_WATCHED 1
#define FD_WRITTEN 2

/* A path matching either spelling counts. Relative paths are rebuilt from getcwd or /proc, which
   report resolved links, while a caller may pass an absolute path through the link. */
static char g_folders[2][PATH_MAX]; /* as given and with its links resolved */
static size_t g_folder_len[2];
static atomic_int g_watching, g_armed;
static atomic_long g_count, g_kill_at;
static int g_status;
/* One byte of FD_ flags per descriptor, set at opening whether or not counting is armed, so a file
   opened before crash_points_arm still counts afterwards. */
static atomic_uchar g_fd[FD_SLOTS];
static unsigned char g_kinds[KINDS_RECORDED];

/* Expands to a declaration and an if, without braces of its own, so it has to stand as a statement
   at the top of a function body. RTLD_NEXT skips the definition here; a plain lookup could return
   the wrapper itself and recurse. */
#define REAL(name)                                                                                               \
    static __typeof__(name) *real_##name;                                                                        \
    if (real_##name == NULL)                                                                                     \
        real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name);

void crash_points_watch(const char *folder)
{
    snprintf(g_folders[0], PATH_MAX, "%s", folder);
    /* realpath fails when the folder does not exist yet; both spellings are then the same text. */
    if (realpath(folder, g_folders[1]) == NULL)
        snprintf(g_folders[1], PATH_MAX, "%s", folder);
    for (int i = 0; i < 2; i++)
        g_folder_len[i] = strlen(g_folders[i]);
    /* Set last, so that no call compares against folder texts that are still being filled in. */
    atomic_store(&g_watching, 1);
}

void crash_points_arm(long kill_at, int status)
{
    g_status = status;
    atomic_store(&g_count, 0);
    atomic_store(&g_kill_at, kill_at);
    /* Armed only after the status, count and target are in place, since another thread may reach
       kill_point at once. A kill_at of 0 never matches, because the first call is number 1; such a
       run just counts. */
    atomic_store(&g_armed, 1);
}

long crash_points_disarm(void)
{
    atomic_store(&g_armed, 0);
    return atomic_load(&g_count);
}

int crash_points_kind_of(long nth)
{
    /* g_kinds is not cleared by arming, so the count is the bound that hides kinds left from an
       earlier run: after 5 counted calls, nth 6 gives -1. Disarming keeps the count, so this still
       answers afterwards. */
    return nth >= 1 && nth <= KINDS_RECORDED && nth <= atomic_load(&g_count) ? g_kinds[nth - 1] : -1;
}

const char *crash_points_kind_name(int kind)
{
    /* The order must follow enum crash_point_kind, whose values index this table. */
    static const char *const names[CRASH_KINDS] = {"open", "write", "sync", "truncate",
                                                   "close", "rename", "remove", "mkdir"};
    return kind >= 0 && kind < CRASH_KINDS ? names[kind] : "?";
}

static int under_folder(const char *path)
{
    for (int i = 0; i < 2; i++) {
        size_t n = g_folder_len[i];
        /* The character after the prefix must end the path or a component: for /tmp/lib, both
           /tmp/lib and /tmp/lib/a.db match, but /tmp/library does not. Without n > 0, an empty
           folder text would match every absolute path. */
        if (n > 0 && strncmp(path, g_folders[i], n) == 0 && (path[n] == '/' || path[n] == '\0'))
            return 1;
    }
    return 0;
}

/* Whether path (relative to dirfd) names something under the folder. */
static int path_watched(int dirfd, const char *path)
{
    if (!atomic_load(&g_watching) || path == NULL)
        return 0;
    /* An absolute path makes dirfd irrelevant, as in the openat family. */
    if (path[0] == '/')
        return under_folder(path);
    char base[PATH_MAX], full[2 * PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof(base)) == NULL)
            return 0;
    } else {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
        /* readlink adds no terminator, so one byte is kept back for it. */
        ssize_t n = readlink(link, base, sizeof(base) - 1);
        if (n < 0)
            return 0;
        base[n] = '\0';
    }
    snprintf(full, sizeof(full), "%s/%s", base, path);
    return under_folder(full);
}

static int fd_flags(int fd) { return fd >= 0 && fd < FD_SLOTS ? atomic_load(&g_fd[fd]) : 0; }

static void track(int fd, int watched, int written)
{
    /* Unwatched files store 0, so a reused descriptor number does not inherit the flags of its
       previous file. */
    if (fd >= 0 && fd < FD_SLOTS)
        atomic_store(&g_fd[fd], watched ? (unsigned char)(FD_WATCHED | (written ? FD_WRITTEN : 0)) : 0);
}

/* One file-changing call on the folder: counted while armed, and the
 * chosen one is never made. */
static void kill_point(int kind)
{
    if (!atomic_load(&g_armed))
        return;
    /* The atomic increment gives each call its own number even across threads. With kill_at 3, the
       calls numbered 1 and 2 return and are made; number 3 ends the process here. */
    long n = atomic_fetch_add(&g_count, 1) + 1;
    if (n <= KINDS_RECORDED)
        g_kinds[n - 1] = (unsigned char)kind;
    if (n == atomic_load(&g_kill_at))
        syscall(SYS_exit_group, g_status); /* no exit handlers, no buffers flushed */
}

/* O_RDONLY is 0 and has no bit to test, so any of these flags marks a writing open. O_CREAT counts
   even with read-only access, since it can create the file. */
static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

static int mode_writes(const char *mode) { return strpbrk(mode, "wa+") != NULL; }

static int opened(int fd, int watched, int written)
{
    if (fd >= 0)
        track(fd, watched, written);
    return fd;
}

/* The call argument is pasted into the return statement, so the real open runs only after the kill
   point. It may use mode, which the body declares and which stays 0 unless the flags call for the
   extra argument. */
#define OPEN_BODY(call, dirfd)                                                                                   \
    mode_t mode = 0;                                                                                             \
    if (flags & (O_CREAT | O_TMPFILE)) {                                                                         \
        va_list ap;                                                                                              \
        va_start(ap, flags);                                                                                     \
        mode = va_arg(ap, mode_t);                                                                               \
        va_end(ap);                                                                                              \
    }                                                                                                            \
    int watched = path_watched(dirfd, path);                                                                     \
    if (watched && writes(flags))                                                                                \
        kill_point(CRASH_OPEN);                                                                                  \
    return opened(call, watched, writes(flags));

int open(const char *path, int flags, ...)
{
    REAL(open);
    OPEN_BODY(real_open(path, flags, mode), AT_FDCWD)
}

/* Code built for 64-bit file offsets binds to the 64-suffixed names, so those need wrappers of
   their own. */
int open64(const char *path, int flags, ...)
{
    REAL(open64);
    OPEN_BODY(real_open64(path, flags, mode), AT_FDCWD)
}

int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(openat);
    OPEN_BODY(real_openat(dirfd, path, flags, mode), dirfd)
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    REAL(openat64);
    OPEN_BODY(real_openat64(dirfd, path, flags, mode), dirfd)
}

static FILE *fopened(FILE *file, int watched, int written)
{
    if (file != NULL)
        track(fileno(file), watched, written);
    return file;
}

FILE *fopen(const char *path, const char *mode)
{
    REAL(fopen);
    int watched = path_watched(AT_FDCWD, path);
    if (watched && mode_writes(mode))
        kill_point(CRASH_OPEN);
    return fopened(real_fopen(path, mode), watched, mode_writes(mode));
}

FILE *fopen64(const char *path, const char *mode)
{
    REAL(fopen64);
    int watched = path_watched(AT_FDCWD, path);
    if (watched && mode_writes(mode))
        kill_point(CRASH_OPEN);
    return fopened(real_fopen64(path, mode), watched, mode_writes(mode));
}

/* Relies on the flags stored at opening rather than on a path, so a file renamed or unlinked while
   open still counts. */
static void on_fd(int fd, int kind)
{
    if (fd_flags(fd) & FD_WATCHED)
        kill_point(kind);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    REAL(write);
    on_fd(fd, CRASH_WRITE);
    return real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    REAL(pwrite);
    on_fd(fd, CRASH_WRITE);
    return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    REAL(pwrite64);
    on_fd(fd, CRASH_WRITE);
    return real_pwrite64(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    REAL(writev);
    on_fd(fd, CRASH_WRITE);
    return real_writev(fd, iov, count);
}

/* Counted per call, even if the data only reaches the stream's buffer. A later kill at the flush
   or close loses what is still buffered. */
size_t fwrite(const void *data, size_t size, size_t count, FILE *file)
{
    REAL(fwrite);
    on_fd(fileno(file), CRASH_WRITE);
    return real_fwrite(data, size, count, file);
}

int fflush(FILE *file)
{
    REAL(fflush);
    /* Any writable stream counts, with or without pending data. A NULL file, which flushes all
       streams, is passed on uncounted. */
    if (file != NULL && __fwritable(file))
        on_fd(fileno(file), CRASH_WRITE);
    return real_fflush(file);
}

int fclose(FILE *file)
{
    REAL(fclose);
    if (file != NULL) {
        int fd = fileno(file);
        if (fd_flags(fd) & FD_WRITTEN)
            kill_point(CRASH_CLOSE);
        /* Cleared before the real call: the descriptor number may be reused as soon as it is
           closed, and clearing later could wipe the new file's flags. If fclose reaches the close
           wrapper, the close is also not counted twice. */
        track(fd, 0, 0);
    }
    return real_fclose(file);
}

int close(int fd)
{
    REAL(close);
    if (fd_flags(fd) & FD_WRITTEN)
        kill_point(CRASH_CLOSE);
    track(fd, 0, 0);
    return real_close(fd);
}

/* Needs only FD_WATCHED, so syncing a directory opened read-only counts, while closing that
   descriptor does not. */
int fsync(int fd)
{
    REAL(fsync);
    on_fd(fd, CRASH_SYNC);
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync);
    on_fd(fd, CRASH_SYNC);
    return real_fdatasync(fd);
}

int ftruncate(int fd, off_t length)
{
    REAL(ftruncate);
    on_fd(fd, CRASH_TRUNCATE);
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    REAL(ftruncate64);
    on_fd(fd, CRASH_TRUNCATE);
    return real_ftruncate64(fd, length);
}

int rename(const char *from, const char *to)
{
    REAL(rename);
    /* Either end under the folder is enough, and a rename within it is still one kill point. */
    if (path_watched(AT_FDCWD, from) || path_watched(AT_FDCWD, to))
        kill_point(CRASH_RENAME);
    return real_rename(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    REAL(renameat);
    if (path_watched(from_dir, from) || path_watched(to_dir, to))
        kill_point(CRASH_RENAME);
    return real_renameat(from_dir, from, to_dir, to);
}

int unlink(const char *path)
{
    REAL(unlink);
    if (path_watched(AT_FDCWD, path))
        kill_point(CRASH_REMOVE);
    return real_unlink(path);
}

/* Files and directories removed through here share the one kind. */
int unlinkat(int dirfd, const char *path, int flags)
{
    REAL(unlinkat);
    if (path_watched(dirfd, path))
        kill_point(CRASH_REMOVE);
    return real_unlinkat(dirfd, path, flags);
}

int remove(const char *path)
{
    REAL(remove);
    if (path_watched(AT_FDCWD, path))
        kill_point(CRASH_REMOVE);
    return real_remove(path);
}

int rmdir(const char *path)
{
    REAL(rmdir);
    if (path_watched(AT_FDCWD, path))
        kill_point(CRASH_REMOVE);
    return real_rmdir(path);
}

int mkdir(const char *path, mode_t mode)
{
    REAL(mkdir);
    /* Counted before the outcome is known, so a mkdir that fails because the folder exists takes a
       number too. */
    if (path_watched(AT_FDCWD, path))
        kill_point(CRASH_MKDIR);
    return real_mkdir(path, mode);
}
