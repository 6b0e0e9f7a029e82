/* File-system doors of the face middleware: C library stream, directory and
 * path calls under bl_ names, a durable flush, a one-level directory removal,
 * a two-level size sum and file-system sizes. Each wrapper returns what the
 * C library call returns. */
#ifndef FACEMW_BL_FILESYSTEM_H
#define FACEMW_BL_FILESYSTEM_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The stream belongs to the caller, who closes it with bl_fclose. */
FILE *bl_fopen(const char *path, const char *mode);
int bl_fflush(FILE *stream);
int bl_fclose(FILE *stream);
size_t bl_fread(void *buffer, uint32_t size, uint32_t count, FILE *stream);
size_t bl_fwrite(const void *data, uint32_t size, uint32_t count, FILE *stream);
long bl_ftell(FILE *stream);
int bl_fseek(FILE *stream, long offset, int whence);
int bl_feof(FILE *stream);
int bl_ferror(FILE *stream);
int bl_get_error(void);
int bl_stat(const char *path, struct stat *st);
int bl_access(const char *path, int mode);
int bl_remove(const char *path);
int bl_rename(const char *old_path, const char *new_path);
int bl_move(const char *old_path, const char *new_path);
int bl_chdir(const char *path);
/* The directory belongs to the caller, who closes it with bl_closedir. */
DIR *bl_opendir(const char *path);
int bl_closedir(DIR *dir);
struct dirent *bl_readdir(DIR *dir, void *ignored);
long bl_telldir(DIR *dir);
int bl_seekdir(DIR *dir, long position);
int bl_rewinddir(DIR *dir);
int bl_sync(void);

/* Flushes the stream and synchronises its file to the device: 0, or -1. */
int32_t bl_fsync(FILE *stream);
/* Size of the file at path, or the nonzero failure result of stat. */
int64_t bl_get_file_size(const char *path);
/* Size of the stream found by seeking to its end (position restored), or -1. */
int64_t bl_get_file_size1(FILE *stream);
/* 0 when path is a directory (a regular file), else -1. */
int32_t bl_access_dir(const char *path);
int32_t bl_access_file(const char *path);
/* 0 when path exists, else the result of creating it with mode 0775. */
int32_t bl_mkdir(const char *path);
int32_t bl_mount_check(void);
int32_t bl_mount(void);
int32_t bl_umount(void);
int32_t bl_umount2(void);
int32_t bl_format(void);
/* Free (superuser reserve included) and total bytes of the file system that
 * holds path, stored in *out. 0, or -1. */
int32_t bl_disk_free_size(const char *path, uint64_t *out);
int32_t bl_disk_size(const char *path, uint64_t *out);
/* Removes the files and empty directories in path, then path itself. Links
 * (at path or inside it) are removed themselves, never followed. */
int32_t bl_rmdir(const char *path);
/* Sum of the sizes of the entries exactly two levels below path, in *out. */
int32_t bl_path_du(const char *path, uint64_t *out);

#ifdef __cplusplus
}
#endif

#endif
