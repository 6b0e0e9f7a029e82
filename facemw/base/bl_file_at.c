/* Folder-relative file doors: every name is opened from its folder's
 * descriptor with O_NOFOLLOW, files without blocking and checked to be
 * regular, so that a link, FIFO or device planted in a folder is refused
 * instead of followed or waited on. */
#define _GNU_SOURCE
#include "bl_file_at.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define DIR_FLAGS (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
#define TMP_ATTEMPTS 64
#define TMP_PREFIX ".bltmp."

static int fail(int err)
{
    errno = err;
    return -1;
}

static int is_dot_name(const char *name, size_t len)
{
    return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

/* Opens a folder without following a link at its own name; a link there
 * reports ELOOP (O_DIRECTORY alone would say ENOTDIR). */
static int open_dir(int dirfd, const char *name)
{
    int fd = openat(dirfd, name, DIR_FLAGS);
    struct stat st;
    if (fd < 0 && errno == ENOTDIR && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    return fd;
}

int bl_open_parent(const char *path, const char **leaf)
{
    if (path == NULL || leaf == NULL)
        return fail(EINVAL);
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (*name == '\0' || is_dot_name(name, strlen(name)))
        return fail(EINVAL);
    int fd;
    if (slash == NULL) {
        fd = open_dir(AT_FDCWD, ".");
    } else if (slash == path) {
        fd = open_dir(AT_FDCWD, "/");
    } else {
        size_t len = (size_t)(slash - path);
        char folder[PATH_MAX];
        if (len >= sizeof(folder))
            return fail(ENAMETOOLONG);
        memcpy(folder, path, len);
        folder[len] = '\0';
        fd = open_dir(AT_FDCWD, folder);
    }
    if (fd < 0)
        return -1;
    *leaf = name;
    return fd;
}

int bl_open_dir_at(int dirfd, const char *name) { return open_dir(dirfd, name); }

DIR *bl_opendir_at(int dirfd, const char *name)
{
    int fd = open_dir(dirfd, name);
    DIR *dir = fd >= 0 ? fdopendir(fd) : NULL;
    if (dir == NULL && fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return dir;
}

int bl_open_parent_at(int dirfd, const char *rel, const char **leaf)
{
    if (rel == NULL || leaf == NULL || rel[0] == '/' || rel[0] == '\0')
        return fail(EINVAL);
    int fd = dup(dirfd);
    if (fd < 0)
        return -1;
    const char *p = rel;
    for (;;) {
        size_t len = strcspn(p, "/");
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            close(fd);
            return fail(EINVAL);
        }
        if (p[len] == '\0') {
            if (len == 0 || is_dot_name(p, len)) {
                close(fd);
                return fail(EINVAL);
            }
            *leaf = p;
            return fd;
        }
        if (len > 0 && !(len == 1 && p[0] == '.')) {
            if (len >= 256) {
                close(fd);
                return fail(ENAMETOOLONG);
            }
            char name[256];
            memcpy(name, p, len);
            name[len] = '\0';
            int next = open_dir(fd, name);
            close(fd);
            if (next < 0)
                return -1;
            fd = next;
        }
        p += len + 1;
    }
}

int bl_open_regular_at(int dirfd, const char *name, int access_mode)
{
    if (name == NULL || (access_mode != O_RDONLY && access_mode != O_RDWR))
        return fail(EINVAL);
    int fd = openat(dirfd, name, access_mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(EINVAL);
    }
    /* Regular files never block; clear the flag for the stream calls. */
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int bl_open_regular(const char *path, int access_mode)
{
    const char *leaf;
    int dir = bl_open_parent(path, &leaf);
    if (dir < 0)
        return -1;
    int fd = bl_open_regular_at(dir, leaf, access_mode);
    int saved = errno;
    close(dir);
    errno = saved;
    return fd;
}

int bl_replace_begin(int dirfd, const char *name, mode_t mode, char tmp[BL_TMP_NAME_SIZE])
{
    static atomic_uint counter;
    struct stat st;
    if (name == NULL || tmp == NULL)
        return fail(EINVAL);
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return fail(ELOOP);
        if (!S_ISREG(st.st_mode))
            return fail(EINVAL);
    } else if (errno != ENOENT) {
        return -1;
    }
    for (int attempt = 0; attempt < TMP_ATTEMPTS; attempt++) {
        snprintf(tmp, BL_TMP_NAME_SIZE, TMP_PREFIX "%x.%x", (unsigned)getpid(), atomic_fetch_add(&counter, 1));
        int fd = openat(dirfd, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            fchmod(fd, mode);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return fail(EEXIST);
}

int bl_replace_end(int dirfd, const char *tmp, const char *name, int commit)
{
    if (commit && renameat(dirfd, tmp, dirfd, name) == 0)
        return 0;
    int saved = errno;
    unlinkat(dirfd, tmp, 0);
    errno = saved;
    return commit ? -1 : 0;
}

int bl_replace_sweep(int dirfd)
{
    DIR *dir = bl_opendir_at(dirfd, ".");
    if (dir == NULL)
        return -1;
    /* A temporary file may be a database that SQLite gave a journal. */
    static const char *const sides[] = {"", "-journal", "-wal", "-shm"};
    for (struct dirent *d; (d = readdir(dir)) != NULL;) {
        unsigned pid, number;
        int end = 0;
        if (strncmp(d->d_name, TMP_PREFIX, sizeof(TMP_PREFIX) - 1) != 0 ||
            sscanf(d->d_name + sizeof(TMP_PREFIX) - 1, "%x.%x%n", &pid, &number, &end) != 2 || pid == 0)
            continue;
        const char *rest = d->d_name + sizeof(TMP_PREFIX) - 1 + end;
        int known = 0;
        for (size_t i = 0; i < sizeof(sides) / sizeof(sides[0]); i++)
            known |= strcmp(rest, sides[i]) == 0;
        if (!known)
            continue;
        if ((pid_t)pid == getpid() || kill((pid_t)pid, 0) == 0 || errno != ESRCH)
            continue;
        struct stat st;
        if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dirfd, d->d_name, 0);
    }
    closedir(dir);
    return 0;
}

int bl_remove_at(int dirfd, const char *name)
{
    if (name == NULL || *name == '\0' || strchr(name, '/') || is_dot_name(name, strlen(name)))
        return fail(EINVAL);
    if (unlinkat(dirfd, name, 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return -1;
    return unlinkat(dirfd, name, AT_REMOVEDIR);
}

int bl_remove_confined(const char *path)
{
    const char *leaf;
    int dir = bl_open_parent(path, &leaf);
    if (dir < 0)
        return -1;
    int rc = bl_remove_at(dir, leaf);
    int saved = errno;
    close(dir);
    errno = saved;
    return rc;
}
