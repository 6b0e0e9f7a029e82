/* eMMC partition access: device paths by index, complete reads and writes,
 * flushing and dropping of cached pages. */
#define _GNU_SOURCE
#include "mmcstore.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *device_prefix(void)
{
    const char *prefix = secure_getenv(MMCSTORE_PREFIX_ENV);
    return (prefix && *prefix) ? prefix : "/dev/mmcblk0p";
}

int mmcstore_partition_path(int index, char *out, size_t size)
{
    if (index < 0 || index > MMCSTORE_MAX_INDEX || !out || size == 0)
        return -1;
    int n = snprintf(out, size, "%s%d", device_prefix(), index + 1);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int mmcstore_open(int index, int flags)
{
    char path[4096];
    if (mmcstore_partition_path(index, path, sizeof path) != 0) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int mmcstore_capacity(int fd, uint64_t *bytes)
{
    struct stat st;
    if (!bytes || fstat(fd, &st) != 0)
        return -1;
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (ioctl(fd, BLKGETSIZE64, &size) != 0)
            return -1;
        *bytes = size;
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        *bytes = (uint64_t)st.st_size;
        return 0;
    }
    errno = ENOTBLK;
    return -1;
}

int mmcstore_pread_full(int fd, void *buf, size_t len, uint64_t offset)
{
    unsigned char *p = buf;
    while (len > 0) {
        if (offset > (uint64_t)INT64_MAX) {
            errno = EINVAL;
            return -1;
        }
        ssize_t n = pread(fd, p, len, (off_t)offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        p += n;
        len -= (size_t)n;
        offset += (uint64_t)n;
    }
    return 0;
}

int mmcstore_pwrite_full(int fd, const void *buf, size_t len, uint64_t offset)
{
    const unsigned char *p = buf;
    while (len > 0) {
        if (offset > (uint64_t)INT64_MAX) {
            errno = EINVAL;
            return -1;
        }
        ssize_t n = pwrite(fd, p, len, (off_t)offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += n;
        len -= (size_t)n;
        offset += (uint64_t)n;
    }
    return 0;
}

int mmcstore_sync(int fd)
{
    return fsync(fd) == 0 ? 0 : -1;
}

int mmcstore_drop_cache(int fd)
{
    if (fsync(fd) != 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
        (void)ioctl(fd, BLKFLSBUF, 0);
    int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}
