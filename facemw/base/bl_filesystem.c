/* File wrappers: thin C library calls, durable flush, file and file-system
 * sizes, one-level directory removal and the two-level size sum. */
#define _GNU_SOURCE
#include "bl_filesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "bl_file_at.h"
#include "bl_log.h"

#define NAME_SIZE 512

FILE *bl_fopen(const char *path, const char *mode) { return fopen(path, mode); }
int bl_fflush(FILE *stream) { return fflush(stream); }
int bl_fclose(FILE *stream) { return fclose(stream); }
size_t bl_fread(void *buffer, uint32_t size, uint32_t count, FILE *stream) { return fread(buffer, size, count, stream); }
size_t bl_fwrite(const void *data, uint32_t size, uint32_t count, FILE *stream)
{
    return fwrite(data, size, count, stream);
}
long bl_ftell(FILE *stream) { return ftell(stream); }
int bl_fseek(FILE *stream, long offset, int whence) { return fseek(stream, offset, whence); }
int bl_feof(FILE *stream) { return feof(stream); }
int bl_ferror(FILE *stream) { return ferror(stream); }
int bl_get_error(void) { return errno; }
int bl_stat(const char *path, struct stat *st) { return stat(path, st); }
int bl_access(const char *path, int mode) { return access(path, mode); }
int bl_remove(const char *path) { return remove(path); }
int bl_rename(const char *old_path, const char *new_path) { return rename(old_path, new_path); }
int bl_move(const char *old_path, const char *new_path) { return rename(old_path, new_path); }
int bl_chdir(const char *path) { return chdir(path); }
DIR *bl_opendir(const char *path) { return opendir(path); }
int bl_closedir(DIR *dir) { return closedir(dir); }
struct dirent *bl_readdir(DIR *dir, void *ignored)
{
    (void)ignored;
    return readdir(dir);
}
long bl_telldir(DIR *dir) { return telldir(dir); }
int bl_seekdir(DIR *dir, long position)
{
    seekdir(dir, position);
    return 0;
}
int bl_rewinddir(DIR *dir)
{
    rewinddir(dir);
    return 0;
}
int bl_sync(void)
{
    sync();
    return 0;
}

int32_t bl_fsync(FILE *stream)
{
    if (stream == NULL || fflush(stream) != 0)
        return -1;
    return fsync(fileno(stream)) == 0 ? 0 : -1;
}

int64_t bl_get_file_size(const char *path)
{
    struct stat st;
    int rc = stat(path, &st);
    return rc == 0 ? (int64_t)st.st_size : rc;
}

int64_t bl_get_file_size1(FILE *stream)
{
    if (stream == NULL)
        return -1;
    long position = ftell(stream);
    if (position < 0 || fseek(stream, 0, SEEK_END) != 0)
        return -1;
    long size = ftell(stream);
    fseek(stream, position, SEEK_SET);
    return size;
}

static int32_t is_kind(const char *path, mode_t kind)
{
    struct stat st;
    return path != NULL && stat(path, &st) == 0 && (st.st_mode & S_IFMT) == kind ? 0 : -1;
}

int32_t bl_access_dir(const char *path) { return is_kind(path, S_IFDIR); }
int32_t bl_access_file(const char *path) { return is_kind(path, S_IFREG); }

int32_t bl_mkdir(const char *path)
{
    if (access(path, F_OK) == 0)
        return 0;
    return mkdir(path, 0775);
}

int32_t bl_mount_check(void) { return 0; }
int32_t bl_mount(void) { return 0; }
int32_t bl_umount(void) { return 0; }
int32_t bl_umount2(void) { return 0; }
int32_t bl_format(void) { return 0; }

/* Block counts of statfs are in fragment-size units. */
static uint64_t block_bytes(const struct statfs *fs) { return (uint64_t)(fs->f_frsize ? fs->f_frsize : fs->f_bsize); }

/* Total or free bytes of the file system holding path; the failure text
 * names the query as the callers' messages always have. */
static int32_t fs_bytes(const char *path, uint64_t *out, int total)
{
    struct statfs fs;
    if (path == NULL || out == NULL || statfs(path, &fs) != 0) {
        if (total)
            BL_LOG(BL_MOD_BASE, 1, "[sdm]:stor_fs_size fail\n");
        else
            BL_LOG(BL_MOD_BASE, 1, "[sdm]:stor_fs_free_size fail\n");
        return -1;
    }
    *out = (uint64_t)(total ? fs.f_blocks : fs.f_bfree) * block_bytes(&fs);
    return 0;
}

int32_t bl_disk_free_size(const char *path, uint64_t *out) { return fs_bytes(path, out, 0); }
int32_t bl_disk_size(const char *path, uint64_t *out) { return fs_bytes(path, out, 1); }

static int is_dot(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

/* "dir/name" into out; -1 (logged) when it does not fit, so that no cut
 * name is ever acted on. */
static int join_path(char out[NAME_SIZE], const char *dir, const char *name)
{
    int length = snprintf(out, NAME_SIZE, "%s/%s", dir, name);
    if (length < 0 || length >= NAME_SIZE) {
        BL_LOG(BL_MOD_BASE, 1, "path %s/%s is too long\n", dir, name);
        return -1;
    }
    return 0;
}

int32_t bl_rmdir(const char *path)
{
    if (path == NULL) {
        BL_LOG(BL_MOD_BASE, 1, "input param is NULL\n");
        return -1;
    }
    /* Through the folder's descriptor: a link at path or among its entries
     * is removed itself, and nothing outside the folder is touched. */
    DIR *dir = bl_opendir_at(AT_FDCWD, path);
    if (dir != NULL) {
        struct dirent *entry;
        while ((entry = readdir(dir)) != NULL) {
            if (is_dot(entry->d_name))
                continue;
            char name[NAME_SIZE];
            if (join_path(name, path, entry->d_name) != 0) {
                closedir(dir);
                return -1;
            }
            int rc = bl_remove_at(dirfd(dir), entry->d_name);
            if (rc != 0) {
                BL_LOG(BL_MOD_BASE, 1, "bl_rmdir bl_remove err %s, %s !!!\n", name, strerror(errno));
                closedir(dir);
                return rc;
            }
        }
        closedir(dir);
    }
    return remove(path);
}

int32_t bl_path_du(const char *path, uint64_t *out)
{
    if (path == NULL || out == NULL) {
        BL_LOG(BL_MOD_BASE, 1, "input param is NULL\n");
        return -1;
    }
    uint64_t total = 0;
    DIR *top = opendir(path);
    if (top != NULL) {
        struct dirent *first;
        while ((first = readdir(top)) != NULL) {
            char level1[NAME_SIZE];
            if (is_dot(first->d_name) || join_path(level1, path, first->d_name) != 0)
                continue;
            DIR *sub = opendir(level1);
            if (sub == NULL)
                continue;
            struct dirent *second;
            while ((second = readdir(sub)) != NULL) {
                char level2[NAME_SIZE];
                if (is_dot(second->d_name) || join_path(level2, level1, second->d_name) != 0)
                    continue;
                int64_t size = bl_get_file_size(level2);
                if (size < 0) {
                    BL_LOG(BL_MOD_BASE, 1, "stat %s is error: %s \n", level2, strerror(errno));
                    continue;
                }
                total += (uint64_t)size;
            }
            closedir(sub);
        }
        closedir(top);
    }
    *out = total;
    return 0;
}
