/* Storage layer: deleting faces, pictures and groups (file removals wait
 * for the commit of the deleting transaction), setting failed pictures
 * aside, and walking the picture folder. */
#define BL_SOURCE_NAME "iva_group_stor.c"
#include "iva_group_stor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_filesystem.h"
#include "bl_memory.h"

/* ---- deferred removals ---- */

typedef struct {
    /* Own copy of the path, so the caller's buffer may go out of scope before the removal is
       carried out. */
    char path[IVA_GROUP_PATH_SIZE];
    int folder; /* clear the folder's files instead of removing one file */
} pending_removal;

/* The queue holds removals in the order they were asked for. Only the first g_pending_count of its
   g_pending_slots entries are live, and g_defer tells whether remove_later queues or acts at once. */
static pending_removal *g_pending;
static int g_pending_count, g_pending_slots, g_defer;

static void remove_now(const char *path, int folder)
{
    if (folder)
        iva_group_file_clear_folder(path);
    else
        iva_group_file_remove(path);
}

/* Outside a deferral the removal happens immediately. Inside one it is only noted, because a file
   cannot be brought back when the transaction that deleted its row rolls back. */
static void remove_later(const char *path, int folder)
{
    if (!g_defer) {
        remove_now(path, folder);
        return;
    }
    if (g_pending_count == g_pending_slots) {
        /* Room doubles when full: 64 entries at first, then 128, then 256. */
        int slots = g_pending_slots ? 2 * g_pending_slots : 64;
        /* The result goes into its own variable so that a failed growth does not overwrite
           g_pending and lose the removals already queued. */
        pending_removal *grown = bl_realloc(g_pending, (uint32_t)slots * sizeof(*grown));
        if (grown == NULL) {
            /* Keeping a file is safer than removing one before the commit. */
            GRP_ERR("malloc fail, %s kept !!!\n", path);
            return;
        }
        g_pending = grown;
        g_pending_slots = slots;
    }
    snprintf(g_pending[g_pending_count].path, IVA_GROUP_PATH_SIZE, "%s", path);
    g_pending[g_pending_count++].folder = folder;
}

void iva_group_stor_defer_begin(void) { g_defer = 1; }
int iva_group_stor_defer_active(void) { return g_defer; }
/* The mark is simply the current queue length. Take it before a change that may be rolled back on
   its own and hand it to iva_group_stor_defer_drop if that happens. */
int iva_group_stor_defer_mark(void) { return g_pending_count; }

/* Shortens the queue without freeing it. With a mark of 3 and 8 entries queued, entries 3 to 7 are
   forgotten and the first three still wait. A mark at or beyond the current length changes
   nothing. */
void iva_group_stor_defer_drop(int mark)
{
    if (mark >= 0 && mark < g_pending_count)
        g_pending_count = mark;
}

/* Call it after the outcome of the transaction is known. With commit_ok 0 the loop never runs, so
   the files stay. Either way the queue is freed and later removals act at once until the next
   defer_begin. */
void iva_group_stor_defer_end(int commit_ok)
{
    for (int i = 0; commit_ok && i < g_pending_count; i++)
        remove_now(g_pending[i].path, g_pending[i].folder);
    bl_free(g_pending);
    g_pending = NULL;
    g_pending_count = g_pending_slots = 0;
    g_defer = 0;
}

/* The crop's name is derived from the face id. If no path can be built, nothing is queued and the
   deletion of the rows goes on. */
static void remove_crop_of(const IVA_GROUP_STOR_PATH_ST *paths, int64_t face_id)
{
    char path[IVA_GROUP_PATH_SIZE];
    if (iva_group_make_face_path(path, sizeof(path), paths->data_path, face_id) == 0)
        remove_later(path, 0);
}

/* The token becomes part of a file name, so one that fails iva_group_token_valid is never turned
   into a path and leaves the files alone. */
static void remove_picture_of(const IVA_GROUP_STOR_PATH_ST *paths, const char *token)
{
    char path[IVA_GROUP_PATH_SIZE];
    if (iva_group_token_valid(token) && iva_group_make_token_path(path, sizeof(path), paths->jpg_path, token) == 0)
        remove_later(path, 0);
}

/* ---- faces ---- */

typedef struct {
    sqlite3 *db;
    const IVA_GROUP_STOR_PATH_ST *paths;
    /* 0 deletes the picture row and file along with the face; 1 only cuts the link between them
       and keeps the picture. */
    int mode;
    int remove_files;
} delete_ctx;

/* Removes one face's bindings (and in mode 0 its picture row); files wait. */
static int delete_one_face(delete_ctx *ctx, uint64_t face_id)
{
    /* Inside a deferral this only queues the crop. If a later step here fails, the caller's
       rollback must drop the entry through the mark or through defer_end(0). */
    if (ctx->remove_files)
        remove_crop_of(ctx->paths, (int64_t)face_id);
    /* The group bindings go in both modes. The face row itself is left to the callers, which
       delete it once this function has succeeded. */
    if (iva_group_db_unbind_face_in_all_group(ctx->db, face_id) != 0) {
        GRP_ERR("iva_group_db_unbind_face_in_all_group fail !!!\n");
        return -1;
    }
    if (ctx->mode == 1) {
        if (iva_group_db_unbind_image_faceid(ctx->db, face_id) != 0) {
            GRP_ERR("iva_group_db_unbind_image_faceid fail !!!\n");
            return -1;
        }
        return 0;
    }
    IVA_GROUP_IMAGE_INFO_ST image;
    /* The picture is looked up through the face id, so this has to come before the unbinding
       below, which cuts that link. The token read here then serves to delete the row and the file. */
    int ret = iva_group_db_get_image_info_by_faceid(ctx->db, face_id, &image);
    if (ret == IVA_GROUP_ERR_NO_FACE)
        return 0; /* a face without a picture */
    if (ret != 0) {
        GRP_ERR("iva_group_db_get_image_info_by_faceid fail !!!\n");
        return -1;
    }
    if (iva_group_db_unbind_image_faceid(ctx->db, face_id) != 0) {
        GRP_ERR("iva_group_db_unbind_image_id fail !!!\n");
        return -1;
    }
    if (iva_group_db_delete_image_token(ctx->db, image.image_token) != 0) {
        GRP_ERR("iva_group_db_delete_image_token fail !!!\n");
        return -1;
    }
    if (ctx->remove_files)
        remove_picture_of(ctx->paths, image.image_token);
    return 0;
}

/* Row callback of the search in iva_group_stor_delete_face. The id is found by column name, so
   column order does not matter; a row with no face_id value is passed over as success. */
static int iva_group_stor_delete_face_cb(void *user, int ncol, char **values, char **names)
{
    for (int i = 0; i < ncol; i++)
        if (names[i] && values[i] && strcmp(names[i], "face_id") == 0)
            return delete_one_face(user, (uint64_t)strtoull(values[i], NULL, 10));
    return 0;
}

/* Empties the library without visiting single faces: group bindings first, then picture links,
   picture rows in mode 0, and the face rows last. Files go as whole folders, one queue entry each,
   and mode 1 leaves the picture folder untouched. */
static int delete_everything(sqlite3 *db, const IVA_GROUP_STOR_PATH_ST *paths, int mode, int remove_files)
{
    if (iva_group_db_clear_all_bundle(db) != 0) {
        GRP_ERR("iva_group_db_clear_all_bundle fail !!!\n");
        return -1;
    }
    if (iva_group_db_unbind_all_image_id(db) != 0) {
        GRP_ERR("iva_group_db_unbind_all_image_id fail !!!\n");
        return -1;
    }
    if (remove_files)
        remove_later(paths->data_path, 1);
    if (mode == 0) {
        if (iva_group_db_delete_all_image_id(db) != 0) {
            GRP_ERR("iva_group_db_delete_all_image_id fail !!!\n");
            return -1;
        }
        if (remove_files)
            remove_later(paths->jpg_path, 1);
    }
    if (iva_group_db_delete_face(NULL, 0, db) != 0) {
        GRP_ERR("iva_group_db_delete_face fail !!!\n");
        return -1;
    }
    return 0;
}

/* A search without conditions (count of 0 or less) means every face. Otherwise each match first
   loses its bindings through the callback, then the face rows are deleted with the same
   conditions. It opens no transaction itself, so a failure midway leaves earlier changes for the
   caller to roll back. */
int iva_group_stor_delete_face(IVA_GROUP_DB_SEARCH_ST *search, const IVA_GROUP_STOR_PATH_ST *paths, sqlite3 *db,
                               int mode, int remove_files)
{
    if (search == NULL || paths == NULL || db == NULL || (mode != 0 && mode != 1)) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (search->count <= 0)
        return delete_everything(db, paths, mode, remove_files);
    /* Works on a copy, so the caller's search keeps its append part. That part is cleared because
       the row deletion below takes only the conditions: both steps must cover the same faces, or
       rows would go while their bindings stayed. */
    IVA_GROUP_DB_SEARCH_ST cond = *search;
    memset(&cond.append, 0, sizeof(cond.append));
    delete_ctx ctx = {db, paths, mode, remove_files};
    if (iva_group_stor_face_search(&cond, iva_group_stor_delete_face_cb, &ctx, db) != 0) {
        GRP_ERR("iva_group_db_face_search fail !!!\n");
        return -1;
    }
    if (iva_group_db_delete_face(cond.cond, cond.count, db) != 0) {
        GRP_ERR("iva_group_db_delete_face fail !!!\n");
        return -1;
    }
    return 0;
}

/* Covers three cases: a token tied to a face (bindings, picture and face row all go), a token
   stored without a face (only the picture goes), and a token not stored at all (success, nothing
   changed). */
int iva_group_stor_delete_face_by_image_token(sqlite3 *db, const IVA_GROUP_STOR_PATH_ST *paths,
                                              const char *image_token, int remove_files)
{
    if (db == NULL || paths == NULL || image_token == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    IVA_GROUP_IMAGE_INFO_ST image;
    int ret = iva_group_db_get_image_info_by_image_token(db, image_token, &image);
    if (ret == IVA_GROUP_ERR_NO_IMAGE) {
        /* The lookup also answers this way for a token that is stored but has no face, so the
           token itself is checked before the image is taken as absent. */
        int present = 0;
        if (iva_group_db_detect_image_token(db, image_token, &present) != 0)
            return -1;
        if (!present)
            return 0; /* a picture is removed only when its token is stored */
        if (iva_group_db_delete_image_token(db, image_token) != 0) {
            GRP_ERR("iva_group_db_delete_image_token fail !!!\n");
            return -1;
        }
        if (remove_files)
            remove_picture_of(paths, image_token);
        return 0;
    }
    if (ret == -1)
        return -1; /* the lookup failed: nothing is known of the image */
    if (ret != 0)
        return 0;
    /* Mode 0, since the picture is what the caller asked to delete; its face goes with it. */
    delete_ctx ctx = {db, paths, 0, remove_files};
    if (delete_one_face(&ctx, image.face_id) != 0)
        return -1;
    IVA_GROUP_DB_COL_VALUE_ST cond;
    memset(&cond, 0, sizeof(cond));
    snprintf(cond.col_name, sizeof(cond.col_name), "face_id");
    cond.value.int_value = (int64_t)image.face_id;
    if (iva_group_db_delete_face(&cond, 1, db) != 0) {
        GRP_ERR("iva_group_db_delete_face fail !!!\n");
        return -1;
    }
    return 0;
}

/* Removes the group and its bindings but no face, picture or file. The name is resolved to an id
   first, and the bindings go before the group row so that none is left pointing to a deleted
   group. */
int iva_group_stor_delete_group(sqlite3 *db, const char *group_name)
{
    uint64_t group_id;
    if (iva_group_db_get_group_id(group_name, &group_id, db) != 0) {
        GRP_ERR("iva_group_db_get_group_id fail,group_name is %s !!!\n", group_name ? group_name : "");
        return -1;
    }
    if (iva_group_db_unbind_by_groupid(group_id, db) != 0) {
        GRP_ERR("iva_group_db_unbind_by_groupid fail,group_name is %s !!!\n", group_name);
        return -1;
    }
    if (iva_group_db_delete_group(group_id, db) != 0) {
        GRP_ERR("iva_group_db_delete_group fail,group_name is %s !!!\n", group_name);
        return -1;
    }
    return 0;
}

/* ---- pictures ---- */

int iva_group_stor_get_jpg_path_by_image_token(const char *jpg_path, const char *image_token, char *out, int size)
{
    if (jpg_path == NULL || out == NULL || size <= 0 || !iva_group_token_valid(image_token)) {
        GRP_ERR("input param err !!!\n");
        return -1;
    }
    return iva_group_make_token_path(out, size, jpg_path, image_token);
}

/* Only looks at the file's metadata, so a caller can size the buffer for
   iva_group_stor_read_orig_image_to_mem. */
int iva_group_stor_get_orig_image_size(const char *jpg_path, const char *image_token, uint32_t *size)
{
    char path[IVA_GROUP_PATH_SIZE];
    if (size == NULL || iva_group_stor_get_jpg_path_by_image_token(jpg_path, image_token, path, sizeof(path)) != 0)
        return -1;
    if (bl_access(path, R_OK) != 0) {
        GRP_ERR("image for %s can not access !!!\n", image_token);
        return -1;
    }
    struct stat st;
    /* The size is handed out in 32 bits. Without this limit a file of 4294967296 bytes would be
       reported as 0. */
    if (bl_stat(path, &st) != 0 || st.st_size > UINT32_MAX) {
        GRP_ERR("image for %s stat fail!!!\n", image_token);
        return -1;
    }
    *size = (uint32_t)st.st_size;
    return 0;
}

int iva_group_stor_read_orig_image_to_mem(const char *jpg_path, const char *image_token, uint8_t *buf,
                                          uint32_t capacity)
{
    char path[IVA_GROUP_PATH_SIZE];
    if (iva_group_stor_get_jpg_path_by_image_token(jpg_path, image_token, path, sizeof(path)) != 0)
        return -1;
    return iva_group_file_read_to_mem(path, buf, capacity);
}

/* 0 when path names a folder (a link to one is followed: the host names
 * it); else "could not access" and -1. */
static int error_folder_ok(const char *err_folder)
{
    struct stat st;
    if (stat(err_folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        GRP_ERR("could not access %s !!!\n", err_folder);
        return -1;
    }
    return 0;
}

/* The error record, opened for appending: created when missing, never
 * through a link, never waiting (a FIFO without a reader is refused at
 * once, one with a reader after the open), and only as a regular file. */
static int open_record(const char *path, off_t *size)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    /* O_NOFOLLOW and O_NONBLOCK do not keep out devices or a FIFO that has a reader, so the type
       is checked on the open descriptor. errno is set by hand because a wrong type sets none and
       the caller prints it. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    *size = st.st_size;
    return fd;
}

/* write may take only part of the text: if 25 of 40 bytes are accepted, the next round sends the
   remaining 15. An interrupted call is repeated, and a result of 0 counts as failure so the loop
   cannot spin forever. */
static int write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        text += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Moves a picture; across file systems by a copy and a removal. */
static int move_picture(const char *from, const char *to)
{
    if (iva_group_file_move(from, to) == 0)
        return 0;
    /* Only a move between file systems is worth a copy. For other errors errno is left as it is,
       since iva_group_stor_handle_extract_err_jpg tells a missing picture by ENOENT. */
    if (errno != EXDEV)
        return -1;
    if (iva_group_file_copy(from, to) != 0)
        return -1;
    return iva_group_file_remove(from);
}

int iva_group_stor_handle_extract_err_jpg(sqlite3 *db, const char *jpg_path, const char *err_folder,
                                          const char *image_token, IVA_GROUP_ERR_JPG_ST *aside)
{
    if (db == NULL || jpg_path == NULL || err_folder == NULL || image_token == NULL || aside == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* Cleared before anything can fail, so undoing after an early return finds both flags 0 and
       does nothing. */
    memset(aside, 0, sizeof(*aside));
    /* A stored token that cannot name a file has no picture to move; its
     * face is still recorded. A token the library does not hold is refused. */
    const int names_file = iva_group_token_valid(image_token);
    int stored = 0;
    if (!names_file && (iva_group_db_detect_image_token(db, image_token, &stored) != 0 || !stored)) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (error_folder_ok(err_folder) != 0)
        return -1;
    if (snprintf(aside->record, sizeof(aside->record), "%s/err_record.txt", err_folder) >= (int)sizeof(aside->record))
        return -1;
    if (names_file && (iva_group_make_token_path(aside->from, sizeof(aside->from), jpg_path, image_token) != 0 ||
                       iva_group_make_token_path(aside->to, sizeof(aside->to), err_folder, image_token) != 0))
        return -1;
    int count = 0;
    char(*names)[IVA_GROUP_NAME_SIZE] = NULL;
    if (iva_group_db_get_bind_group_by_image_token_internal(db, image_token, &count, &names) != 0) {
        bl_free(names);
        return -1;
    }
    /* The line: token, ",group" for each group, ";" CR LF. */
    size_t cap = strlen(image_token) + (size_t)count * (IVA_GROUP_NAME_SIZE + 1) + 4, len = 0;
    char *line = bl_malloc((uint32_t)cap);
    if (line == NULL) {
        bl_free(names);
        return -1;
    }
    len += (size_t)snprintf(line, cap, "%s", image_token);
    /* The precision bounds the read of each name to its array, even if it is filled to the last
       byte. */
    for (int i = 0; i < count; i++)
        len += (size_t)snprintf(line + len, cap - len, ",%.*s", IVA_GROUP_NAME_SIZE, names[i]);
    len += (size_t)snprintf(line + len, cap - len, ";\r\n");
    bl_free(names);
    /* The line is built and the record opened before the picture moves, so running out of memory
       or an unusable record leaves the picture where it was. */
    int fd = open_record(aside->record, &aside->record_size);
    if (fd < 0) {
        GRP_ERR("open file %s fail: %s !!!\n", aside->record, strerror(errno));
        bl_free(line);
        return -1;
    }
    int ret = 0;
    if (names_file) {
        if (move_picture(aside->from, aside->to) == 0)
            aside->moved = 1;
        else if (errno != ENOENT) {
            /* Not reported as set aside: the face stays with its picture. */
            GRP_ERR("rename %s fail: %s !!!\n", aside->from, strerror(errno));
            ret = -1;
        }
    }
    if (ret == 0 && write_all(fd, line, len) != 0) {
        GRP_ERR("write file %s fail !!!\n", aside->record);
        /* Cuts off whatever part of the line was written, so the record ends where it did before. */
        if (ftruncate(fd, aside->record_size) != 0)
            GRP_ERR("truncate %s fail !!!\n", aside->record);
        ret = -1;
    }
    close(fd);
    bl_free(line);
    /* recorded is still 0 here, so the undo only moves the picture back; the record has already
       been cut above. */
    if (ret != 0)
        iva_group_stor_undo_extract_err_jpg(aside);
    else
        aside->recorded = 1;
    return ret;
}

/* Each flag is cleared after its step, so a second call does nothing. The record is cut back to
   its size before the line, which also drops lines appended later: undo several pictures in
   reverse order, the last one first. */
void iva_group_stor_undo_extract_err_jpg(IVA_GROUP_ERR_JPG_ST *aside)
{
    if (aside->moved && move_picture(aside->to, aside->from) != 0)
        GRP_ERR("move %s back fail !!!\n", aside->to);
    aside->moved = 0;
    if (aside->recorded) {
        off_t size;
        int fd = open_record(aside->record, &size);
        if (fd < 0 || ftruncate(fd, aside->record_size) != 0)
            GRP_ERR("truncate %s fail !!!\n", aside->record);
        if (fd >= 0)
            close(fd);
    }
    aside->recorded = 0;
}

/* Sets aside a picture given by its path, without a database row, a record line or an undo. Unlike
   in the extract case, a missing picture is a failure here. */
int iva_group_stor_handle_recover_err_jpg(const char *picture_path, const char *err_folder, const char *file_name)
{
    /* file_name must be a plain name, so the target stays directly inside the error folder. */
    if (picture_path == NULL || err_folder == NULL || file_name == NULL || strchr(file_name, '/') ||
        strcmp(file_name, "..") == 0 || strcmp(file_name, ".") == 0) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (error_folder_ok(err_folder) != 0)
        return -1;
    char to[IVA_GROUP_PATH_SIZE];
    if (snprintf(to, sizeof(to), "%s/%s", err_folder, file_name) >= (int)sizeof(to))
        return -1;
    /* A picture that did not move is not set aside. */
    if (move_picture(picture_path, to) != 0) {
        GRP_ERR("rename %s fail !!!\n", picture_path);
        return -1;
    }
    return 0;
}

/* Calls cb for each entry that is not a directory and has ".jpg" in its
 * name; the number of such entries, or -1 (errno set) when the folder
 * could not be listed or an entry not looked at. The walk keeps its own
 * copy of the folder's path: the callback may close and reopen the
 * library, which rewrites the facade's paths. */
static int walk_jpg(const char *jpg_path, iva_group_traverse_callback cb, void *arg)
{
    char folder[IVA_GROUP_PATH_SIZE];
    if (snprintf(folder, sizeof(folder), "%s", jpg_path) >= (int)sizeof(folder)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    DIR *dir = bl_opendir(folder);
    if (dir == NULL)
        return -1;
    int count = 0, failed = 0;
    struct dirent *entry;
    char path[IVA_GROUP_PATH_SIZE];
    for (;;) {
        /* readdir returns NULL both at the end and on an error; only errno tells them apart, so it
           is cleared before each call. */
        errno = 0;
        entry = bl_readdir(dir, NULL);
        if (entry == NULL) {
            failed = errno != 0;
            break;
        }
        /* The match is anywhere in the name, so "a.jpg.tmp" counts too. */
        if (strstr(entry->d_name, ".jpg") == NULL)
            continue;
        int n = snprintf(path, sizeof(path), "%s/%s", folder, entry->d_name);
        if (n < 0 || n >= (int)sizeof(path))
            continue;
        struct stat st;
        /* stat follows links, so a link to a picture is counted and a link to a folder is skipped
           below. */
        if (stat(path, &st) != 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
                continue; /* gone meanwhile, or a dangling link */
            failed = 1;
            break;
        }
        if (S_ISDIR(st.st_mode))
            continue;
        count++;
        if (cb)
            cb(path, entry->d_name, arg);
    }
    /* Saved because closing the folder and logging may change errno, which callers read after -1. */
    const int err = errno;
    bl_closedir(dir);
    if (failed) {
        GRP_ERR("list %s fail: %s !!!\n", folder, strerror(err));
        errno = err;
        return -1;
    }
    return count;
}

/* Without a callback the walk only counts. A null path gives 0, not -1. */
int iva_group_stor_get_face_jpg_cnt(const char *jpg_path)
{
    return jpg_path ? walk_jpg(jpg_path, NULL, NULL) : 0;
}

/* The count is dropped: an empty folder is a success with no calls of cb. On -1 cb may already
   have run for some pictures. */
int iva_group_stor_traverse_face_jpg(const char *jpg_path, iva_group_traverse_callback cb, void *arg)
{
    if (jpg_path == NULL || cb == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    return walk_jpg(jpg_path, cb, arg) < 0 ? -1 : 0;
}
