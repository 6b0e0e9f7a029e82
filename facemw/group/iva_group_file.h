/* Face files of the face library (internal): the data record appended to a
 * face crop (info JSON and feature), its writers and readers, the path
 * builders and the plain file helpers. Results 0 or -1. */
#ifndef FACEMW_IVA_GROUP_FILE_H
#define FACEMW_IVA_GROUP_FILE_H

#include <stdint.h>

#include "iva_group_db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IVA_GROUP_DQ_HEAD_MAGIC 0x9173EBC1u
#define IVA_GROUP_DQ_END_MAGIC 0xADEF7A98u
#define IVA_GROUP_DQ_FORMAT 0x00010000u
#define IVA_GROUP_DQ_HEAD_SIZE 64
#define IVA_GROUP_DQ_TAIL_SIZE 16

/* The record in memory. From iva_group_file_get_dq_data it is one tracked
 * allocation holding the JSON (terminated) and the feature: free it whole
 * with bl_free. */
typedef struct {
    uint32_t magic;
    uint8_t reserved0[12];
    uint32_t data_len;
    uint32_t json_len;
    uint32_t feature_len;
    uint8_t reserved1[36];
    char *json;
    uint8_t *feature;
} iva_group_dq_data;

/* Path builders: 0, or -1 when the path does not fit (never cut). */
IVA_GROUP_HIDDEN int iva_group_make_token_path(char *buf, int size, const char *folder, const char *token);
IVA_GROUP_HIDDEN int iva_group_make_face_path(char *buf, int size, const char *folder, int64_t face_id);

IVA_GROUP_HIDDEN int iva_group_file_copy_mem_and_insert_dq_data(const uint8_t *pic, uint32_t pic_len,
                                                                const char *target, const iva_group_dq_data *rec);
IVA_GROUP_HIDDEN int iva_group_file_copy_and_insert_dq_data(const char *source, const char *target,
                                                            const iva_group_dq_data *rec);
IVA_GROUP_HIDDEN int iva_group_file_get_dq_data_size(const char *path, uint32_t *size);
IVA_GROUP_HIDDEN int iva_group_jpeg_get_real_jpeg_size(const char *path, uint32_t *size);
IVA_GROUP_HIDDEN int iva_group_file_get_feature(const char *path, uint8_t *buf, uint32_t capacity, uint32_t *len);
IVA_GROUP_HIDDEN int iva_group_file_get_dq_data(const char *path, iva_group_dq_data **out);
IVA_GROUP_HIDDEN int iva_group_file_read_without_dq_data(const char *source, const char *target);
/* *mem is the caller's (bl_free). */
IVA_GROUP_HIDDEN int iva_group_jpeg_read_to_mem_without_dq_data(const char *path, uint8_t **mem, uint32_t *len);

IVA_GROUP_HIDDEN int iva_group_file_read_to_mem(const char *path, uint8_t *buf, uint32_t capacity);
IVA_GROUP_HIDDEN int iva_group_file_read_to_mem2(const char *path, uint8_t *buf, uint32_t capacity, uint32_t *count);
IVA_GROUP_HIDDEN int iva_group_file_read(const char *path, uint8_t *buf, uint32_t capacity, uint32_t *count);
/* Writers write a temporary file beside the target and rename it over the
 * target; a failed write leaves an earlier target as it was. Written files
 * are readable by the owner only. Readers and writers refuse a link, FIFO,
 * device or folder at the file's name or at its folder's name. */
IVA_GROUP_HIDDEN int iva_group_file_write_from_mem(const uint8_t *data, uint32_t len, const char *path);
IVA_GROUP_HIDDEN int iva_group_file_copy(const char *source, const char *target);
/* Replaces the database at target by a copy of source, whole or not at
 * all: the copy is written and synced under a temporary name, the journal
 * files of the database replaced ("-journal", "-wal", "-shm") are removed,
 * then the copy is renamed into place and the folder synced. A link, FIFO,
 * socket or device at target's name is replaced (never opened or followed);
 * a folder there is refused. */
IVA_GROUP_HIDDEN int iva_group_file_replace_db(const char *source, const char *target);
/* Makes a new database at target the same way: build(path, arg) makes it
 * at path, a temporary name beside target, and returns 0 or -1; on
 * success it is synced and put in place as above, else removed with its
 * journals, target untouched. */
IVA_GROUP_HIDDEN int iva_group_file_build_db(const char *target, int (*build)(const char *path, void *arg),
                                             void *arg);
/* Creates path empty (or empties it) like the writers. */
IVA_GROUP_HIDDEN int iva_group_file_create_empty(const char *path);
/* Renames the entry at from (a link itself) to to, without following a
 * link at from's folder name. */
IVA_GROUP_HIDDEN int iva_group_file_move(const char *from, const char *to);
/* Removes the file (or link itself) at path inside its folder without
 * following a link at the folder's name; a missing file is 0. */
IVA_GROUP_HIDDEN int iva_group_file_remove(const char *path);
/* Removes the temporary files of writers that a crash left in folder. */
IVA_GROUP_HIDDEN int iva_group_file_sweep_tmp(const char *folder);
/* Removes the entries of folder that are not folders (links themselves);
 * -1 when folder is missing, a link or cannot be listed. */
IVA_GROUP_HIDDEN int iva_group_file_clear_folder(const char *folder);

#ifdef __cplusplus
}
#endif

#endif
