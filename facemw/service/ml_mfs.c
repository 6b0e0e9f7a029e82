/* Sector store index: making a fresh index for a store folder, and the
 * check that removes empty subfolders, drops invalid entries and moves the
 * valid ones together from read_index on. Entry paths are resolved inside
 * the store folder only; nothing outside it is ever deleted. */
#define _GNU_SOURCE
#include "ml_mfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_filesystem.h"

#define BL_SOURCE_NAME "ml_mfs"
#include "bl_log.h"

#define MOD BL_MOD_MFS
#define NAME_MAX_LEN 1024

_Static_assert(sizeof(mfs_head) == MFS_HEAD_SIZE, "index head layout");
_Static_assert(sizeof(mfs_entry) == MFS_ENTRY_SIZE, "index entry layout");

/* Seek (offset >= 0) and read or write exactly len bytes; a write is flushed
 * to the disk. 0, or the failed result. */
static int mfs_fread(int fd, int64_t offset, void *buf, size_t len)
{
    if (offset >= 0 && lseek(fd, offset, SEEK_SET) < 0) {
        BL_LOG(MOD, 1, "lseek error %s\n", strerror(errno));
        return -1;
    }
    ssize_t n = read(fd, buf, len);
    if (n != (ssize_t)len) {
        BL_LOG(MOD, 1, "read is error: %s, ret %d \n", n < 0 ? strerror(errno) : "short read", (int)n);
        return -1;
    }
    return 0;
}

static int mfs_fwrite(int fd, int64_t offset, const void *buf, size_t len)
{
    if (offset >= 0 && lseek(fd, offset, SEEK_SET) < 0) {
        BL_LOG(MOD, 1, "lseek is error: %s \n", strerror(errno));
        return -1;
    }
    ssize_t n = write(fd, buf, len);
    if (n != (ssize_t)len) {
        BL_LOG(MOD, 1, "write is error: %s, ret %d \n", n < 0 ? strerror(errno) : "short write", (int)n);
        return -1;
    }
    fsync(fd);
    return 0;
}

static int config_path(const mfs_store *store, char out[NAME_MAX_LEN])
{
    char folder[MFS_PATH_MAX + 1];
    memcpy(folder, store->path, MFS_PATH_MAX);
    folder[MFS_PATH_MAX] = '\0';
    int n = snprintf(out, NAME_MAX_LEN, "%s/%s", folder, MFS_CONFIG_NAME);
    return n > 0 && n < NAME_MAX_LEN ? 0 : -1;
}

static int64_t entry_offset(int64_t head_size, int64_t slot) { return head_size + slot * MFS_ENTRY_SIZE; }

int32_t ml_mfs_make(const mfs_store *store)
{
    if (store == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    char index[NAME_MAX_LEN];
    if (config_path(store, index) != 0)
        return -1;
    int fd = open(index, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        BL_LOG(MOD, 1, "open %s is error %s !!!\n", index, strerror(errno));
        return -1;
    }
    uint64_t disk = 0;
    if (bl_disk_size(store->path, &disk) != 0) {
        BL_LOG(MOD, 1, "bl_disk_size is error !!!\n");
        close(fd);
        return -1;
    }
    uint64_t slots = store->sector_size > 0 ? disk / (uint64_t)store->sector_size : 0;
    if (slots > INT32_MAX / MFS_ENTRY_SIZE)
        slots = INT32_MAX / MFS_ENTRY_SIZE;
    mfs_head head;
    memset(&head, 0, sizeof head);
    memcpy(head.magic, MFS_HEAD_MAGIC, sizeof MFS_HEAD_MAGIC);
    memcpy(head.end_magic, MFS_END_MAGIC, sizeof MFS_END_MAGIC);
    head.version = MFS_VERSION;
    head.head_size = MFS_HEAD_SIZE;
    head.sector_size = store->sector_size;
    head.sector_count = (int32_t)slots;
    memcpy(head.path, store->path, strnlen(store->path, MFS_PATH_MAX));
    int rc = mfs_fwrite(fd, 0, &head, sizeof head);
    if (rc != 0) {
        BL_LOG(MOD, 1, "ml_mfs_fwrite is error %d \n", rc);
        close(fd);
        return -1;
    }
    /* Count the existing data files (kept as they are: the index starts empty). */
    DIR *dir = opendir(store->path);
    if (dir == NULL) {
        BL_LOG(MOD, 1, "input path %s not exist\n", store->path);
        close(fd);
        return -1;
    }
    int64_t files = 0;
    for (struct dirent *d; (d = readdir(dir)) != NULL && files < (int64_t)slots;) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
            continue;
        char sub[NAME_MAX_LEN];
        snprintf(sub, sizeof sub, "%s/%s", store->path, d->d_name);
        DIR *inner = opendir(sub);
        for (struct dirent *f; inner != NULL && (f = readdir(inner)) != NULL && files < (int64_t)slots;) {
            char name[NAME_MAX_LEN * 2];
            snprintf(name, sizeof name, "%s/%s", sub, f->d_name);
            struct stat st;
            if (lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0)
                files++;
        }
        if (inner != NULL)
            closedir(inner);
    }
    closedir(dir);
    static const mfs_entry empty;
    for (int64_t k = 0; k < (int64_t)slots; k++) {
        rc = mfs_fwrite(fd, -1, &empty, sizeof empty);
        if (rc != 0) {
            BL_LOG(MOD, 1, "ml_mfs_fwrite is error %d \n", rc);
            close(fd);
            return -1;
        }
    }
    BL_LOG(MOD, 1, "<<< bucket_size= %lld,sector_count=%d >>>>>\n", (long long)disk, (int)slots);
    close(fd);
    return 0;
}

/* Removes the store's subfolders that hold nothing. */
static void sweep_empty_folders(const char *folder)
{
    DIR *dir = opendir(folder);
    if (dir == NULL)
        return;
    for (struct dirent *d; (d = readdir(dir)) != NULL;) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
            continue;
        char sub[NAME_MAX_LEN];
        if (snprintf(sub, sizeof sub, "%s/%s", folder, d->d_name) >= (int)sizeof sub)
            continue;
        struct stat st;
        if (lstat(sub, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        DIR *inner = opendir(sub);
        if (inner == NULL)
            continue;
        int empty = 1;
        for (struct dirent *f; empty && (f = readdir(inner)) != NULL;)
            if (strcmp(f->d_name, ".") != 0 && strcmp(f->d_name, "..") != 0)
                empty = 0;
        closedir(inner);
        if (empty)
            rmdir(sub);
    }
    closedir(dir);
    sync();
}

/* The data file of an entry inside the store folder: 0 with its path, or
 * -1 for an absolute name, a ".." component or an unterminated name. */
static int resolve_data_file(const char *folder, const mfs_entry *e, char out[NAME_MAX_LEN])
{
    size_t len = strnlen(e->path, MFS_ENTRY_PATH_MAX);
    if (len == 0 || len == MFS_ENTRY_PATH_MAX || e->path[0] == '/')
        return -1;
    for (const char *p = e->path; *p != '\0';) {
        size_t part = strcspn(p, "/");
        if (part == 2 && p[0] == '.' && p[1] == '.')
            return -1;
        p += part;
        if (*p == '/')
            p++;
    }
    int n = snprintf(out, NAME_MAX_LEN, "%s/%s", folder, e->path);
    return n > 0 && n < NAME_MAX_LEN ? 0 : -1;
}

static int head_is_sound(const mfs_head *h)
{
    return memcmp(h->magic, MFS_HEAD_MAGIC, sizeof MFS_HEAD_MAGIC) == 0 && h->head_size >= MFS_HEAD_SIZE &&
           h->sector_count >= 0 && h->sector_count <= INT32_MAX / MFS_ENTRY_SIZE &&
           (h->sector_count == 0 || (h->read_index >= 0 && h->read_index < h->sector_count && h->write_index >= 0 &&
                                     h->write_index < h->sector_count));
}

static int check_entries(int fd, const char *folder, const mfs_head *head, mfs_head *copy)
{
    static const mfs_entry zero;
    int32_t count = head->sector_count;
    int32_t keep = head->read_index, valid = 0;
    int32_t k = head->read_index;
    for (int32_t visited = 0; visited < count; visited++, k = (k + 1) % count) {
        if (visited > 0 && k == head->write_index) {
            BL_LOG(MOD, 1, "sector check end !!!\n");
            break;
        }
        int64_t at = entry_offset(head->head_size, k);
        mfs_entry e;
        if (mfs_fread(fd, at, &e, sizeof e) != 0) {
            BL_LOG(MOD, 1, "ml_mfs_fread index sector error !!!\n");
            return -1;
        }
        char file[NAME_MAX_LEN];
        struct stat st;
        int drop = 0;
        if (e.start_time <= 0 || e.size <= 0) {
            drop = 1;
        } else if (resolve_data_file(folder, &e, file) != 0) {
            BL_LOG(MOD, 1, "refused data file name in slot %d\n", (int)k);
            drop = 1;
        } else if ((head->start_time > 0 && e.start_time < head->start_time) ||
                   (head->end_time > 0 && e.end_time > head->end_time)) {
            /* Out of the indexed range; a head without a range (a new
             * index) keeps every entry. */
            if (lstat(file, &st) == 0)
                unlink(file);
            drop = 1;
        } else if (stat(file, &st) != 0 || st.st_size == 0) {
            drop = 1;
        }
        if (drop) {
            if (mfs_fwrite(fd, at, &zero, sizeof zero) != 0)
                BL_LOG(MOD, 1, "ml_mfs_fwrite del_sector error !!!\n");
            continue;
        }
        valid++;
        if (copy->start_time == 0 || copy->start_time > e.start_time)
            copy->start_time = e.start_time;
        if (e.end_time > copy->end_time)
            copy->end_time = e.end_time;
        e.slot = keep;
        e.offset = (uint32_t)entry_offset(head->head_size, keep);
        if (mfs_fwrite(fd, entry_offset(head->head_size, keep), &e, sizeof e) != 0) {
            BL_LOG(MOD, 1, "lseek error %s,conf_file_pos=%d,fd=%p,starttime=%d,end=%d !!!\n", strerror(errno),
                   (int)entry_offset(head->head_size, keep), (void *)&fd, (int)e.start_time, (int)e.end_time);
            BL_LOG(MOD, 1, "ml_mfs_fwrite add_sector error !!!\n");
            return -1;
        }
        keep = (keep + 1) % count;
    }
    copy->valid_count = valid;
    copy->write_index = count > 0 ? keep : copy->write_index;
    return 0;
}

int32_t ml_mfs_check(const mfs_store *store)
{
    if (store == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    char folder[MFS_PATH_MAX + 1];
    memcpy(folder, store->path, MFS_PATH_MAX);
    folder[MFS_PATH_MAX] = '\0';
    if (bl_access(folder, F_OK) != 0) {
        BL_LOG(MOD, 1, "bl_access %s error !!!\n", folder);
        return -1;
    }
    char index[NAME_MAX_LEN];
    if (config_path(store, index) != 0 || bl_access(index, F_OK) != 0) {
        BL_LOG(MOD, 1, "bl_access %s error, auto make it !!!\n", index);
        return -1;
    }
    sweep_empty_folders(folder);
    int fd = open(index, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        BL_LOG(MOD, 1, "open %s is error %s !!!\n", index, strerror(errno));
        return -1;
    }
    mfs_head head;
    if (mfs_fread(fd, 0, &head, sizeof head) != 0 || !head_is_sound(&head)) {
        BL_LOG(MOD, 1, "ml_mfs_fread index sector error !!!\n");
        close(fd);
        return -1;
    }
    mfs_head copy = head;
    int rc = check_entries(fd, folder, &head, &copy);
    if (rc == 0 && mfs_fwrite(fd, 0, &copy, sizeof copy) != 0) {
        BL_LOG(MOD, 1, "ml_mfs_fwrite checked_head error !!!\n");
        rc = -1;
    }
    if (rc != 0)
        BL_LOG(MOD, 1, "ml_mfs_check1 error !!!\n");
    close(fd);
    return rc;
}
