/* Sector store index: making a fresh index for a store folder, and the
 * check that removes empty subfolders, drops invalid entries and moves the
 * valid ones together from read_index on. Everything inside the store is
 * reached from the store folder's descriptor name by name without
 * following a link, so nothing outside it is ever changed. */
#define _GNU_SOURCE
#include "ml_mfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_file_at.h"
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

static int is_dot(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

/* The store folder (named by the host, so links in its own path are
 * followed); -1 with errno. */
static int open_store(const char *folder) { return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

static int config_path(const mfs_store *store, char out[NAME_MAX_LEN])
{
    char folder[MFS_PATH_MAX + 1];
    memcpy(folder, store->path, MFS_PATH_MAX);
    folder[MFS_PATH_MAX] = '\0';
    int n = snprintf(out, NAME_MAX_LEN, "%s/%s", folder, MFS_CONFIG_NAME);
    return n > 0 && n < NAME_MAX_LEN ? 0 : -1;
}

static int64_t entry_offset(int64_t head_size, int64_t slot) { return head_size + slot * MFS_ENTRY_SIZE; }

/* Counts the non-empty regular files in the store's subfolders (links are
 * neither followed nor counted), at most limit. */
static int64_t count_data_files(int dir, int64_t limit)
{
    DIR *top = bl_opendir_at(dir, ".");
    if (top == NULL)
        return 0;
    int64_t files = 0;
    for (struct dirent *d; (d = readdir(top)) != NULL && files < limit;) {
        DIR *inner = is_dot(d->d_name) ? NULL : bl_opendir_at(dir, d->d_name);
        if (inner == NULL)
            continue;
        for (struct dirent *f; (f = readdir(inner)) != NULL && files < limit;) {
            struct stat st;
            if (fstatat(dirfd(inner), f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_size != 0)
                files++;
        }
        closedir(inner);
    }
    closedir(top);
    return files;
}

/* Writes head and empty entries of a fresh index into fd. */
static int make_index(const mfs_store *store, int dir, int fd)
{
    uint64_t disk = 0;
    if (bl_disk_size(store->path, &disk) != 0) {
        BL_LOG(MOD, 1, "bl_disk_size is error !!!\n");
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
        return -1;
    }
    /* The existing data files are counted and kept as they are: the index
     * starts empty. */
    (void)count_data_files(dir, (int64_t)slots);
    static const mfs_entry empty;
    for (int64_t k = 0; k < (int64_t)slots; k++) {
        rc = mfs_fwrite(fd, -1, &empty, sizeof empty);
        if (rc != 0) {
            BL_LOG(MOD, 1, "ml_mfs_fwrite is error %d \n", rc);
            return -1;
        }
    }
    BL_LOG(MOD, 1, "<<< bucket_size= %lld,sector_count=%d >>>>>\n", (long long)disk, (int)slots);
    return 0;
}

int32_t ml_mfs_make(const mfs_store *store)
{
    if (store == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    char index[NAME_MAX_LEN];
    if (config_path(store, index) != 0)
        return -1;
    char folder[MFS_PATH_MAX + 1];
    memcpy(folder, store->path, MFS_PATH_MAX);
    folder[MFS_PATH_MAX] = '\0';
    /* The new index is written beside the old one and renamed over it; a
     * link, FIFO or folder at the index's name is refused. */
    int dir = open_store(folder);
    char tmp[BL_TMP_NAME_SIZE];
    int fd = dir >= 0 ? bl_replace_begin(dir, MFS_CONFIG_NAME, 0644, tmp) : -1;
    if (fd < 0) {
        BL_LOG(MOD, 1, "open %s is error %s !!!\n", index, strerror(errno));
        if (dir >= 0)
            close(dir);
        return -1;
    }
    int rc = make_index(store, dir, fd);
    close(fd);
    if (bl_replace_end(dir, tmp, MFS_CONFIG_NAME, rc == 0) != 0 && rc == 0) {
        BL_LOG(MOD, 1, "open %s is error %s !!!\n", index, strerror(errno));
        rc = -1;
    }
    close(dir);
    return rc;
}

/* Removes the store's subfolders that hold nothing; links and files are
 * left alone. */
static void sweep_empty_folders(int dir)
{
    DIR *top = bl_opendir_at(dir, ".");
    if (top == NULL)
        return;
    for (struct dirent *d; (d = readdir(top)) != NULL;) {
        DIR *inner = is_dot(d->d_name) ? NULL : bl_opendir_at(dir, d->d_name);
        if (inner == NULL)
            continue;
        int empty = 1;
        for (struct dirent *f; empty && (f = readdir(inner)) != NULL;)
            if (!is_dot(f->d_name))
                empty = 0;
        closedir(inner);
        /* A link put in the folder's place meanwhile is not a folder. */
        if (empty)
            unlinkat(dir, d->d_name, AT_REMOVEDIR);
    }
    closedir(top);
    sync();
}

/* The folder holding an entry's data file, resolved from the store's
 * descriptor name by name without following a link: its descriptor with
 * *leaf at the file's name, or -1 (errno EINVAL for an empty, unterminated
 * or absolute name or one with a ".." component, ELOOP or ENOTDIR for a
 * link or file on the way, ENOENT for a missing folder). */
static int resolve_data_file(int dir, const mfs_entry *e, const char **leaf)
{
    size_t len = strnlen(e->path, MFS_ENTRY_PATH_MAX);
    if (len == 0 || len == MFS_ENTRY_PATH_MAX) {
        errno = EINVAL;
        return -1;
    }
    return bl_open_parent_at(dir, e->path, leaf);
}

static int head_is_sound(const mfs_head *h)
{
    return memcmp(h->magic, MFS_HEAD_MAGIC, sizeof MFS_HEAD_MAGIC) == 0 && h->head_size >= MFS_HEAD_SIZE &&
           h->sector_count >= 0 && h->sector_count <= INT32_MAX / MFS_ENTRY_SIZE &&
           (h->sector_count == 0 || (h->read_index >= 0 && h->read_index < h->sector_count && h->write_index >= 0 &&
                                     h->write_index < h->sector_count));
}

static int check_entries(int fd, int dir, const mfs_head *head, mfs_head *copy)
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
        struct stat st;
        const char *leaf = NULL;
        int drop = 0, data_dir = -1;
        if (e.start_time <= 0 || e.size <= 0) {
            drop = 1;
        } else if ((data_dir = resolve_data_file(dir, &e, &leaf)) < 0) {
            if (errno != ENOENT)
                BL_LOG(MOD, 1, "refused data file name in slot %d: %s\n", (int)k, strerror(errno));
            drop = 1;
        } else if ((head->start_time > 0 && e.start_time < head->start_time) ||
                   (head->end_time > 0 && e.end_time > head->end_time)) {
            /* Out of the indexed range; a head without a range (a new
             * index) keeps every entry. A link goes itself. */
            if (fstatat(data_dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                unlinkat(data_dir, leaf, 0);
            drop = 1;
        } else if (fstatat(data_dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            drop = 1;
        } else if (!S_ISREG(st.st_mode)) {
            BL_LOG(MOD, 1, "data file of slot %d is not a plain file, refused\n", (int)k);
            drop = 1;
        } else if (st.st_size == 0) {
            drop = 1;
        }
        if (data_dir >= 0)
            close(data_dir);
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
    int dir = open_store(folder);
    if (dir < 0) {
        BL_LOG(MOD, 1, "bl_access %s error !!!\n", folder);
        return -1;
    }
    sweep_empty_folders(dir);
    int fd = bl_open_regular_at(dir, MFS_CONFIG_NAME, O_RDWR);
    if (fd < 0) {
        BL_LOG(MOD, 1, "open %s is error %s !!!\n", index, strerror(errno));
        close(dir);
        return -1;
    }
    mfs_head head;
    if (mfs_fread(fd, 0, &head, sizeof head) != 0 || !head_is_sound(&head)) {
        BL_LOG(MOD, 1, "ml_mfs_fread index sector error !!!\n");
        close(fd);
        close(dir);
        return -1;
    }
    mfs_head copy = head;
    int rc = check_entries(fd, dir, &head, &copy);
    if (rc == 0 && mfs_fwrite(fd, 0, &copy, sizeof copy) != 0) {
        BL_LOG(MOD, 1, "ml_mfs_fwrite checked_head error !!!\n");
        rc = -1;
    }
    if (rc != 0)
        BL_LOG(MOD, 1, "ml_mfs_check1 error !!!\n");
    close(fd);
    close(dir);
    return rc;
}
