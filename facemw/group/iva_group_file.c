/* Face crops with their appended data record (64-byte header, info JSON,
 * feature, 16-byte trailer, little-endian), found from the end of the file;
 * the plain copy/read/write helpers of the face library. */
#define BL_SOURCE_NAME "iva_group_jpeg.c"
#include "iva_group_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_file_at.h"
#include "bl_filesystem.h"
#include "bl_memory.h"

#define BLOCK 1024
#define PARAM_ERR()                                                                                              \
    do {                                                                                                         \
        GRP_ERR("input param err !!!\n");                                                                        \
        return -1;                                                                                               \
    } while (0)

int iva_group_resource_errno(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG || err == ENOMEM || err == EMFILE || err == ENFILE ||
           err == EIO || err == EROFS || err == ENOBUFS;
}

int iva_group_make_token_path(char *buf, int size, const char *folder, const char *token)
{
    int n = snprintf(buf, (size_t)size, "%s/%s.jpg", folder, token);
    if (n < 0 || n >= size) {
        GRP_ERR("path of %s too long !!!\n", token);
        return -1;
    }
    return 0;
}

int iva_group_make_face_path(char *buf, int size, const char *folder, int64_t face_id)
{
    int n = snprintf(buf, (size_t)size, "%s/%" PRId64 ".jpg", folder, face_id);
    if (n < 0 || n >= size) {
        GRP_ERR("path of %" PRId64 " too long !!!\n", face_id);
        return -1;
    }
    return 0;
}

static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* A file being written: a temporary file (0600) beside the target, renamed
 * over it once everything is written, so the target is never truncated in
 * place and a link planted at its name is never followed. */
typedef struct {
    int dir;
    const char *leaf;
    char tmp[BL_TMP_NAME_SIZE];
    FILE *file;
} target_file;

/* -1 (logged) when path's folder cannot be opened or a link, FIFO, device
 * or folder stands at path or at its folder's name. */
static int target_open(target_file *t, const char *path)
{
    t->file = NULL;
    t->dir = bl_open_parent(path, &t->leaf);
    if (t->dir < 0) {
        GRP_ERR("folder of %s refused: %s !!!\n", path, strerror(errno));
        return -1;
    }
    int fd = bl_replace_begin(t->dir, t->leaf, 0600, t->tmp);
    if (fd < 0) {
        GRP_ERR("%s refused: %s !!!\n", path, strerror(errno));
        close(t->dir);
        return -1;
    }
    t->file = fdopen(fd, "wb+");
    if (t->file == NULL) {
        close(fd);
        bl_replace_end(t->dir, t->tmp, t->leaf, 0);
        close(t->dir);
        return -1;
    }
    return 0;
}

/* Opens the regular file at path for reading; links, FIFOs, devices and
 * folders are refused (logged) without waiting. */
static FILE *open_source(const char *path)
{
    int fd = bl_open_regular(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ELOOP || errno == EINVAL)
            GRP_ERR("%s is not a plain file, refused !!!\n", path);
        return NULL;
    }
    FILE *file = fdopen(fd, "rb");
    if (file == NULL)
        close(fd);
    return file;
}

static int write_all(FILE *file, const void *data, size_t len)
{
    return len == 0 || bl_fwrite(data, 1, (uint32_t)len, file) == len ? 0 : -1;
}

/* Writes header, JSON, feature and trailer; -1 when any part fell short
 * (the remaining parts are still written). */
static int write_record(FILE *file, const iva_group_dq_data *rec)
{
    uint8_t head[IVA_GROUP_DQ_HEAD_SIZE] = {0};
    uint8_t tail[IVA_GROUP_DQ_TAIL_SIZE] = {0};
    put_le32(head, rec->magic);
    memcpy(head + 4, rec->reserved0, sizeof(rec->reserved0));
    put_le32(head + 16, rec->data_len);
    put_le32(head + 20, rec->json_len);
    put_le32(head + 24, rec->feature_len);
    memcpy(head + 28, rec->reserved1, sizeof(rec->reserved1));
    put_le32(tail, IVA_GROUP_DQ_FORMAT);
    put_le32(tail + 4, rec->json_len + rec->feature_len + IVA_GROUP_DQ_HEAD_SIZE);
    put_le32(tail + 12, IVA_GROUP_DQ_END_MAGIC);
    int err = write_all(file, head, sizeof(head));
    err |= write_all(file, rec->json, rec->json_len);
    err |= write_all(file, rec->feature, rec->feature_len);
    err |= write_all(file, tail, sizeof(tail));
    return err;
}

static int record_valid(const iva_group_dq_data *rec)
{
    return rec && (rec->json || rec->json_len == 0) && (rec->feature || rec->feature_len == 0) &&
           (uint64_t)rec->json_len + rec->feature_len + IVA_GROUP_DQ_HEAD_SIZE <= UINT32_MAX;
}

/* Closes the temporary file and renames it over the target, or removes it
 * when err is set (an earlier target then stays as it was); 0 or -1. */
static int finish_target(target_file *t, int err)
{
    if (bl_fflush(t->file) != 0)
        err = -1;
    if (bl_fclose(t->file) != 0)
        err = -1;
    if (bl_replace_end(t->dir, t->tmp, t->leaf, !err) != 0)
        err = -1;
    close(t->dir);
    if (err) {
        GRP_ERR("write to jpg  fail!!!\n");
        return -1;
    }
    return 0;
}

int iva_group_file_copy_mem_and_insert_dq_data(const uint8_t *pic, uint32_t pic_len, const char *target,
                                               const iva_group_dq_data *rec)
{
    if ((pic == NULL && pic_len != 0) || target == NULL || !record_valid(rec))
        PARAM_ERR();
    target_file out;
    if (target_open(&out, target) != 0) {
        GRP_ERR("open jpg  fail!!!\n");
        return -1;
    }
    int err = write_all(out.file, pic, pic_len);
    err |= write_record(out.file, rec);
    return finish_target(&out, err);
}

/* Opens source for reading and target for writing; -1 when either fails
 * (nothing stays open). */
static int open_pair(const char *source, const char *target, FILE **in, target_file *out)
{
    *in = open_source(source);
    if (*in == NULL) {
        GRP_ERR("open jpg  fail!!!\n");
        return -1;
    }
    if (target_open(out, target) != 0) {
        GRP_ERR("open jpg  fail!!!\n");
        bl_fclose(*in);
        return -1;
    }
    return 0;
}

/* Copies up to limit bytes in blocks, closing in; -1 on a short write, a
 * read error or (with a limit) a short read. */
static int copy_blocks(FILE *in, FILE *out, uint64_t limit)
{
    uint8_t block[BLOCK];
    int err = 0;
    for (uint64_t left = limit; left > 0;) {
        uint32_t want = left < BLOCK ? (uint32_t)left : BLOCK;
        size_t n = bl_fread(block, 1, want, in);
        if (n == 0 || write_all(out, block, n) != 0) {
            err = n == 0 && limit == UINT64_MAX ? 0 : -1;
            break;
        }
        left -= n;
    }
    if (bl_ferror(in))
        err = -1;
    bl_fclose(in);
    return err;
}

int iva_group_file_copy_and_insert_dq_data(const char *source, const char *target, const iva_group_dq_data *rec)
{
    if (source == NULL || target == NULL || !record_valid(rec))
        PARAM_ERR();
    if (bl_access(source, R_OK) != 0) {
        GRP_ERR("can not access jpg %s !!!\n", source);
        return -1;
    }
    FILE *in;
    target_file out;
    if (open_pair(source, target, &in, &out) != 0)
        return -1;
    int err = copy_blocks(in, out.file, UINT64_MAX);
    err |= write_record(out.file, rec);
    return finish_target(&out, err);
}

/* Opens path and reads its trailer: *file_size, *record_len (header, JSON
 * and feature). The stream is the caller's. */
static FILE *open_record(const char *path, uint64_t *file_size, uint32_t *record_len)
{
    if (bl_access(path, R_OK) != 0) {
        GRP_ERR("can not access jpg %s !!!\n", path);
        return NULL;
    }
    FILE *file = open_source(path);
    if (file == NULL) {
        GRP_ERR("open jpg %s err !!!\n", path);
        return NULL;
    }
    struct stat st;
    uint8_t tail[IVA_GROUP_DQ_TAIL_SIZE];
    if (fstat(fileno(file), &st) != 0 || st.st_size < IVA_GROUP_DQ_TAIL_SIZE ||
        bl_fseek(file, -IVA_GROUP_DQ_TAIL_SIZE, SEEK_END) != 0) {
        GRP_ERR("fseek %s fail!!!\n", path);
        goto fail;
    }
    if (bl_fread(tail, 1, sizeof(tail), file) != sizeof(tail)) {
        GRP_ERR("fread %s fail!!!\n", path);
        goto fail;
    }
    if (get_le32(tail + 12) != IVA_GROUP_DQ_END_MAGIC) {
        GRP_ERR("%s data format err!!!\n", path);
        goto fail;
    }
    *file_size = (uint64_t)st.st_size;
    *record_len = get_le32(tail + 4);
    return file;
fail:
    bl_fclose(file);
    return NULL;
}

/* Finds and checks the record: leaves the stream at the JSON and fills the
 * header fields of rec. */
static FILE *open_and_check_record(const char *path, iva_group_dq_data *rec)
{
    uint64_t file_size;
    uint32_t record_len;
    FILE *file = open_record(path, &file_size, &record_len);
    if (file == NULL)
        return NULL;
    uint8_t head[IVA_GROUP_DQ_HEAD_SIZE];
    uint64_t appended = (uint64_t)record_len + IVA_GROUP_DQ_TAIL_SIZE;
    if (appended > file_size || record_len < IVA_GROUP_DQ_HEAD_SIZE ||
        bl_fseek(file, (long)(file_size - appended), SEEK_SET) != 0) {
        GRP_ERR("fseek %s fail!!!\n", path);
        goto fail;
    }
    if (bl_fread(head, 1, sizeof(head), file) != sizeof(head)) {
        GRP_ERR("fread %s fail!!!\n", path);
        goto fail;
    }
    memset(rec, 0, sizeof(*rec));
    rec->magic = get_le32(head);
    rec->data_len = get_le32(head + 16);
    rec->json_len = get_le32(head + 20);
    rec->feature_len = get_le32(head + 24);
    /* JSON and feature must lie inside the record the trailer names. */
    if (rec->magic != IVA_GROUP_DQ_HEAD_MAGIC ||
        (uint64_t)rec->json_len + rec->feature_len > (uint64_t)record_len - IVA_GROUP_DQ_HEAD_SIZE) {
        GRP_ERR("%s data format err!!!\n", path);
        goto fail;
    }
    memcpy(rec->reserved0, head + 4, sizeof(rec->reserved0));
    memcpy(rec->reserved1, head + 28, sizeof(rec->reserved1));
    return file;
fail:
    bl_fclose(file);
    return NULL;
}

int iva_group_file_get_dq_data_size(const char *path, uint32_t *size)
{
    if (path == NULL || size == NULL)
        PARAM_ERR();
    uint64_t file_size;
    uint32_t record_len;
    FILE *file = open_record(path, &file_size, &record_len);
    if (file == NULL)
        return -1;
    bl_fclose(file);
    if ((uint64_t)record_len + IVA_GROUP_DQ_TAIL_SIZE > UINT32_MAX) {
        GRP_ERR("%s data format err!!!\n", path);
        return -1;
    }
    *size = record_len + IVA_GROUP_DQ_TAIL_SIZE;
    return 0;
}

int iva_group_jpeg_get_real_jpeg_size(const char *path, uint32_t *size)
{
    if (path == NULL || size == NULL)
        PARAM_ERR();
    uint32_t appended;
    if (iva_group_file_get_dq_data_size(path, &appended) != 0) {
        GRP_ERR("iva_group_file_get_dq_data_size %s fail!!!\n", path);
        return -1;
    }
    struct stat st;
    if (bl_stat(path, &st) != 0) {
        GRP_ERR("stat %s fail!!!\n", path);
        return -1;
    }
    if ((uint64_t)appended >= (uint64_t)st.st_size || (uint64_t)st.st_size - appended > UINT32_MAX) {
        GRP_ERR("%s format err!!!\n", path);
        return -1;
    }
    *size = (uint32_t)((uint64_t)st.st_size - appended);
    return 0;
}

int iva_group_file_get_feature(const char *path, uint8_t *buf, uint32_t capacity, uint32_t *len)
{
    if (path == NULL || buf == NULL || capacity == 0 || len == NULL)
        PARAM_ERR();
    iva_group_dq_data rec;
    FILE *file = open_and_check_record(path, &rec);
    if (file == NULL)
        return -1;
    int ret = -1;
    if (rec.feature_len > capacity) {
        GRP_ERR("feature_buf[%u] is too small ,should bigger than %u!!!\n", capacity, rec.feature_len);
    } else if (bl_fseek(file, (long)rec.json_len, SEEK_CUR) != 0) {
        GRP_ERR("fseek %s fail!!!\n", path);
    } else if (rec.feature_len && bl_fread(buf, 1, rec.feature_len, file) != rec.feature_len) {
        GRP_ERR("fread %s fail!!!\n", path);
    } else {
        *len = rec.feature_len;
        ret = 0;
    }
    bl_fclose(file);
    return ret;
}

int iva_group_file_get_dq_data(const char *path, iva_group_dq_data **out)
{
    if (path == NULL || out == NULL)
        PARAM_ERR();
    *out = NULL;
    iva_group_dq_data head;
    FILE *file = open_and_check_record(path, &head);
    if (file == NULL)
        return -1;
    /* Bounded by the file size through the record check. */
    uint64_t total = sizeof(iva_group_dq_data) + (uint64_t)head.json_len + 1 + head.feature_len;
    iva_group_dq_data *rec = total <= UINT32_MAX ? bl_malloc((uint32_t)total) : NULL;
    if (rec == NULL) {
        GRP_ERR("malloc mem fail!!!\n");
        bl_fclose(file);
        return -1;
    }
    *rec = head;
    rec->json = (char *)(rec + 1);
    rec->feature = (uint8_t *)rec->json + head.json_len + 1;
    int ok = (head.json_len == 0 || bl_fread(rec->json, 1, head.json_len, file) == head.json_len) &&
             (head.feature_len == 0 || bl_fread(rec->feature, 1, head.feature_len, file) == head.feature_len);
    bl_fclose(file);
    if (!ok) {
        GRP_ERR("fread %s fail!!!\n", path);
        bl_free(rec);
        return -1;
    }
    rec->json[head.json_len] = '\0';
    *out = rec;
    return 0;
}

int iva_group_file_read_without_dq_data(const char *source, const char *target)
{
    if (source == NULL || target == NULL)
        PARAM_ERR();
    uint32_t size;
    if (iva_group_jpeg_get_real_jpeg_size(source, &size) != 0)
        return -1;
    FILE *in;
    target_file out;
    if (open_pair(source, target, &in, &out) != 0)
        return -1;
    int err = copy_blocks(in, out.file, size);
    return finish_target(&out, err);
}

int iva_group_jpeg_read_to_mem_without_dq_data(const char *path, uint8_t **mem, uint32_t *len)
{
    if (path == NULL || mem == NULL || len == NULL)
        PARAM_ERR();
    uint32_t size;
    if (iva_group_jpeg_get_real_jpeg_size(path, &size) != 0)
        return -1;
    uint8_t *buf = bl_malloc(size);
    if (buf == NULL)
        return -1;
    FILE *in = open_source(path);
    if (in == NULL || bl_fread(buf, 1, size, in) != size) {
        GRP_ERR("fread %s fail!!!\n", path);
        if (in)
            bl_fclose(in);
        bl_free(buf);
        return -1;
    }
    bl_fclose(in);
    *mem = buf;
    *len = size;
    return 0;
}

/* Reads up to capacity bytes in blocks; *count gets the bytes read.
 * Returns -1 on a read error. */
static int read_blocks(FILE *file, uint8_t *buf, uint32_t capacity, uint32_t *count)
{
    uint32_t done = 0;
    while (done < capacity) {
        uint32_t want = capacity - done < BLOCK ? capacity - done : BLOCK;
        size_t n = bl_fread(buf + done, 1, want, file);
        done += (uint32_t)n;
        if (n < want)
            break;
    }
    *count = done;
    return bl_ferror(file) ? -1 : 0;
}

static FILE *open_read(const char *path)
{
    FILE *file = open_source(path);
    if (file == NULL)
        GRP_ERR("open file %s fail!!!\n", path);
    return file;
}

int iva_group_file_read_to_mem(const char *path, uint8_t *buf, uint32_t capacity)
{
    if (path == NULL || buf == NULL || capacity == 0)
        PARAM_ERR();
    FILE *file = open_read(path);
    if (file == NULL)
        return -1;
    uint32_t count;
    read_blocks(file, buf, capacity, &count);
    bl_fclose(file);
    return 0;
}

int iva_group_file_read_to_mem2(const char *path, uint8_t *buf, uint32_t capacity, uint32_t *count)
{
    if (path == NULL || buf == NULL || capacity == 0 || count == NULL)
        PARAM_ERR();
    *count = 0;
    FILE *file = open_read(path);
    if (file == NULL)
        return -1;
    int ret = read_blocks(file, buf, capacity, count);
    bl_fclose(file);
    return ret;
}

int iva_group_file_read(const char *path, uint8_t *buf, uint32_t capacity, uint32_t *count)
{
    return iva_group_file_read_to_mem2(path, buf, capacity, count);
}

int iva_group_file_write_from_mem(const uint8_t *data, uint32_t len, const char *path)
{
    if (data == NULL || len == 0 || path == NULL)
        PARAM_ERR();
    target_file out;
    if (target_open(&out, path) != 0) {
        GRP_ERR("open file %s fail!!!\n", path);
        return -1;
    }
    return finish_target(&out, write_all(out.file, data, len));
}

int iva_group_file_copy(const char *source, const char *target)
{
    if (source == NULL || target == NULL)
        PARAM_ERR();
    FILE *in;
    target_file out;
    if (open_pair(source, target, &in, &out) != 0)
        return -1;
    int err = copy_blocks(in, out.file, UINT64_MAX);
    return finish_target(&out, err);
}

/* Anything but a file at target's name (a link, FIFO, socket or device)
 * is removed without being opened or followed; a folder there may hold
 * someone's files and is refused (-1). */
static int clear_odd_target(const char *target)
{
    const char *leaf;
    int dir = bl_open_parent(target, &leaf);
    if (dir < 0)
        return 0; /* the writer reports the folder */
    struct stat st;
    int ret = 0;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            GRP_ERR("%s is a folder, refused !!!\n", target);
            ret = -1;
        } else {
            GRP_ERR("%s is not a plain file, replaced !!!\n", target);
            unlinkat(dir, leaf, 0);
        }
    }
    close(dir);
    return ret;
}

/* Removes the files in which SQLite keeps an unfinished change of the
 * database leaf (a link there itself); -1 when one stays. */
static int remove_db_journals(int dir, const char *leaf)
{
    static const char *const suffixes[] = {"-journal", "-wal", "-shm"};
    for (size_t i = 0; i < sizeof(suffixes) / sizeof(suffixes[0]); i++) {
        char name[NAME_MAX + 1];
        if (snprintf(name, sizeof(name), "%s%s", leaf, suffixes[i]) >= (int)sizeof(name))
            return -1;
        if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
            GRP_ERR("remove %s fail: %s !!!\n", name, strerror(errno));
            return -1;
        }
    }
    return 0;
}

/* Puts the synced database tmp in place of leaf. The journals of the file
 * replaced go first: a rename before them would leave the new file beside
 * a journal that the next connection rolls back into it, while a stop
 * between the two leaves only the file that was being replaced anyway.
 * Then the rename and the folder's sync. tmp is gone in every case. */
static int install_db(int dir, const char *tmp, const char *leaf)
{
    if (remove_db_journals(dir, tmp) != 0 || remove_db_journals(dir, leaf) != 0 ||
        renameat(dir, tmp, dir, leaf) != 0) {
        GRP_ERR("replace %s fail: %s !!!\n", leaf, strerror(errno));
        unlinkat(dir, tmp, 0);
        return -1;
    }
    if (fsync(dir) != 0 && errno != EINVAL) {
        GRP_ERR("sync folder of %s fail: %s !!!\n", leaf, strerror(errno));
        return -1;
    }
    return 0;
}

int iva_group_file_replace_db(const char *source, const char *target)
{
    if (source == NULL || target == NULL)
        PARAM_ERR();
    if (clear_odd_target(target) != 0)
        return -1;
    FILE *in;
    target_file out;
    if (open_pair(source, target, &in, &out) != 0)
        return -1;
    int err = copy_blocks(in, out.file, UINT64_MAX);
    if (bl_fflush(out.file) != 0 || fsync(fileno(out.file)) != 0)
        err = -1;
    if (bl_fclose(out.file) != 0)
        err = -1;
    if (err)
        unlinkat(out.dir, out.tmp, 0);
    else
        err = install_db(out.dir, out.tmp, out.leaf);
    close(out.dir);
    return err ? -1 : 0;
}

int iva_group_file_build_db(const char *target, int (*build)(const char *path, void *arg), void *arg)
{
    if (target == NULL || build == NULL)
        PARAM_ERR();
    if (clear_odd_target(target) != 0)
        return -1;
    target_file out;
    if (target_open(&out, target) != 0) {
        GRP_ERR("open file %s fail!!!\n", target);
        return -1;
    }
    bl_fclose(out.file);
    /* The temporary name beside target, as a path SQLite can open; the
     * folder is let go meanwhile, leaving SQLite the descriptors it needs. */
    char path[IVA_GROUP_PATH_SIZE + BL_TMP_NAME_SIZE];
    int err = snprintf(path, sizeof(path), "%.*s%s", (int)(out.leaf - target), target, out.tmp) >= (int)sizeof(path);
    close(out.dir);
    if (!err)
        err = build(path, arg) != 0;
    out.dir = bl_open_parent(target, &out.leaf);
    if (out.dir < 0) {
        GRP_ERR("folder of %s refused: %s !!!\n", target, strerror(errno));
        bl_remove_confined(path);
        return -1;
    }
    if (!err) {
        int fd = openat(out.dir, out.tmp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        err = fd < 0 || fsync(fd) != 0;
        if (fd >= 0)
            close(fd);
    }
    if (err) {
        remove_db_journals(out.dir, out.tmp);
        unlinkat(out.dir, out.tmp, 0);
    } else {
        err = install_db(out.dir, out.tmp, out.leaf);
    }
    close(out.dir);
    return err ? -1 : 0;
}

int iva_group_file_create_empty(const char *path)
{
    if (path == NULL)
        PARAM_ERR();
    target_file out;
    if (target_open(&out, path) != 0) {
        GRP_ERR("open file %s fail!!!\n", path);
        return -1;
    }
    return finish_target(&out, 0);
}

int iva_group_file_move(const char *from, const char *to)
{
    if (from == NULL || to == NULL)
        PARAM_ERR();
    const char *leaf;
    int dir = bl_open_parent(from, &leaf);
    int rc = dir >= 0 ? renameat(dir, leaf, AT_FDCWD, to) : -1;
    if (dir >= 0)
        close(dir);
    return rc == 0 ? 0 : -1;
}

int iva_group_file_remove(const char *path)
{
    if (path == NULL)
        PARAM_ERR();
    if (bl_remove_confined(path) == 0 || errno == ENOENT)
        return 0;
    GRP_ERR("remove %s fail: %s !!!\n", path, strerror(errno));
    return -1;
}

int iva_group_file_sweep_tmp(const char *folder)
{
    if (folder == NULL)
        PARAM_ERR();
    int fd = bl_open_dir_at(AT_FDCWD, folder);
    int ret = fd >= 0 ? bl_replace_sweep(fd) : -1;
    if (fd >= 0)
        close(fd);
    return ret;
}

int iva_group_file_clear_folder(const char *folder)
{
    if (folder == NULL)
        PARAM_ERR();
    /* Through the folder's descriptor: a link at the folder's name is
     * refused, links inside it are removed themselves. */
    DIR *dir = bl_opendir_at(AT_FDCWD, folder);
    if (dir == NULL) {
        if (errno == ELOOP || errno == ENOTDIR)
            GRP_ERR("%s is not a folder, refused !!!\n", folder);
        return -1;
    }
    struct dirent *entry;
    while ((entry = bl_readdir(dir, NULL)) != NULL) {
        if (entry->d_name[0] == '\0' || strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (strlen(folder) + 1 + strlen(entry->d_name) >= IVA_GROUP_PATH_SIZE)
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        bl_remove_at(dirfd(dir), entry->d_name);
    }
    bl_closedir(dir);
    return 0;
}
