/* libmmcstore: access to the eMMC partitions by index (index N is the device
 * "/dev/mmcblk0p<N + 1>"). Transfers are complete or fail; reads meant to
 * verify the medium drop the cached copy first. All calls are thread-safe. */
#ifndef MMCSTORE_H
#define MMCSTORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MMCSTORE_API __attribute__((visibility("default")))

/* Highest partition index accepted. */
#define MMCSTORE_MAX_INDEX 63

/* Environment variable replacing the device prefix "/dev/mmcblk0p" (read with
 * secure_getenv, so ignored in set-id programs). */
#define MMCSTORE_PREFIX_ENV "MMCSTORE_DEVICE_PREFIX"

/* Writes the device path of partition `index` into out. 0, or -1 when the
 * index is outside 0..MMCSTORE_MAX_INDEX or the path does not fit. */
MMCSTORE_API int mmcstore_partition_path(int index, char *out, size_t size);

/* Opens partition `index` with the open(2) flags (O_CLOEXEC and O_NOCTTY are
 * added). Descriptor, or -1 with errno set. */
MMCSTORE_API int mmcstore_open(int index, int flags);

/* Bytes the partition holds: a block device's size, a regular file's length.
 * 0 on success, -1 with errno set. */
MMCSTORE_API int mmcstore_capacity(int fd, uint64_t *bytes);

/* Reads exactly len bytes at offset; a short read (end of the medium) is an
 * error with errno EIO. 0 on success, -1 otherwise. */
MMCSTORE_API int mmcstore_pread_full(int fd, void *buf, size_t len, uint64_t offset);

/* Writes exactly len bytes at offset; a short write is an error (ENOSPC).
 * 0 on success, -1 otherwise. */
MMCSTORE_API int mmcstore_pwrite_full(int fd, const void *buf, size_t len, uint64_t offset);

/* Flushes written data to the medium (fsync). 0 / -1. */
MMCSTORE_API int mmcstore_sync(int fd);

/* Flushes written data, then drops the cached pages of the partition so that
 * the next reads come from the medium. 0 / -1. */
MMCSTORE_API int mmcstore_drop_cache(int fd);

#ifdef __cplusplus
}
#endif

#endif
