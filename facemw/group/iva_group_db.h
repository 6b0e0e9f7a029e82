/* Face library database layer (internal): connections, schema, check,
 * transactions, the temporary table, the column map and the queries on the
 * five tables. Every call takes its connection from the caller, who
 * serialises its use; results 0, -1 or a code. */
#ifndef FACEMW_IVA_GROUP_DB_H
#define FACEMW_IVA_GROUP_DB_H

#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>

#include "bl_log.h"
#include "iva_group.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IVA_GROUP_HIDDEN __attribute__((visibility("hidden")))

#define IVA_GROUP_MODULE 0x0F010000u
#define GRP_LOG(level, fmt, ...) BL_LOG(IVA_GROUP_MODULE, (level), fmt, ##__VA_ARGS__)
#define GRP_ERR(fmt, ...) GRP_LOG(1, fmt, ##__VA_ARGS__)

#define IVA_GROUP_DB_USER_VERSION 0x10000
#define IVA_GROUP_SQL_SIZE 512

#define FACE_TABLE "face_db_table"
#define GROUP_TABLE "group_db_table"
#define IMAGE_TABLE "image_db_table"
#define IMG_FACE_TABLE "img_face_bundle_db_table"
#define BUNDLE_TABLE "bundle_db_table"
#define TMP_ACTIVE_TABLE "tmp_table_active"

/* Check codes of iva_group_db_check_face_db. */
#define IVA_GROUP_DB_NO_FILE 0xE001
#define IVA_GROUP_DB_OPEN_FAIL 0xE002
#define IVA_GROUP_DB_INTEGRITY 0xE003
#define IVA_GROUP_DB_NO_TABLE 0xE004
#define IVA_GROUP_DB_COUNT_FAIL 0xE005
#define IVA_GROUP_DB_STMT_FAIL 0xE006
#define IVA_GROUP_DB_VERSION 0xE007

/* ---- files, connections, transactions ---- */
/* A new, empty library file (mode 0600) in place of whatever was at path,
 * whole or not at all (see iva_group_file_build_db). */
IVA_GROUP_HIDDEN int iva_group_db_create_face_db(const char *path);
IVA_GROUP_HIDDEN int iva_group_db_check_face_db(const char *path);
/* The same; *undecided (when given) is set when a failing check says
 * nothing of the file because the machine failed (memory, descriptors,
 * room, I/O, a lock held elsewhere). */
IVA_GROUP_HIDDEN int iva_group_db_check_face_db_ex(const char *path, int *undecided);
/* The connection belongs to the caller (iva_group_db_close_connection). */
IVA_GROUP_HIDDEN sqlite3 *iva_group_db_create_connection(const char *path);
IVA_GROUP_HIDDEN int iva_group_db_set_foreign_key(sqlite3 *db, int on);
IVA_GROUP_HIDDEN int iva_group_db_close_connection(sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_get_user_version(sqlite3 *db, int32_t *version);
IVA_GROUP_HIDDEN int iva_group_db_set_user_version(sqlite3 *db, int version);
IVA_GROUP_HIDDEN int iva_group_db_get_last_insert_rowid(sqlite3 *db, int64_t *rowid);
IVA_GROUP_HIDDEN int iva_group_db_set_last_insert_rowid(sqlite3 *db, int64_t rowid);
IVA_GROUP_HIDDEN int iva_group_db_transaction_begin(sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_transaction_commit(sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_transaction_rollback(sqlite3 *db);
/* Whether a transaction is open on db (the engine rolls one back by
 * itself after some failures: a full disk, an I/O error, no memory). */
IVA_GROUP_HIDDEN int iva_group_db_in_transaction(sqlite3 *db);
/* Rolls back the open transaction, if there is one; a failure is logged. */
IVA_GROUP_HIDDEN void iva_group_db_rollback_open(sqlite3 *db);
/* The save point of one change inside an open transaction: set, released,
 * or rolled back to (and released). 0, or -1 also when no transaction is
 * open any more. */
IVA_GROUP_HIDDEN int iva_group_db_savepoint(sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_savepoint_release(sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_savepoint_rollback(sqlite3 *db);
/* Batch form: 0 when the statement ran, else -1 (logged). */
IVA_GROUP_HIDDEN int iva_group_db_begin(sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_commit(sqlite3 *db);

/* ---- temporary table ---- */
IVA_GROUP_HIDDEN int iva_group_db_tmp_create_table(sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_tmp_get_active_cnt(sqlite3 *db, uint64_t face_id, int32_t *count);
IVA_GROUP_HIDDEN int iva_group_db_tmp_insert_active_info(sqlite3 *db, const IVA_GROUP_ACTIVE_INFO_ST *info);
IVA_GROUP_HIDDEN int iva_group_db_tmp_update_active_info(sqlite3 *db, const IVA_GROUP_ACTIVE_INFO_ST *info);
IVA_GROUP_HIDDEN int iva_group_db_tmp_delete_active_info(sqlite3 *db, uint64_t face_id);

/* ---- statement helpers shared by the query units ---- */
IVA_GROUP_HIDDEN int iva_group_db_prepare(sqlite3 *db, const char *sql, sqlite3_stmt **stmt);
IVA_GROUP_HIDDEN int iva_group_db_bind_named_text(sqlite3_stmt *stmt, const char *name, const char *text);
/* Steps every row; the first non-null first column read as integer into *out. */
IVA_GROUP_HIDDEN int iva_group_db_step_count(sqlite3_stmt *stmt, int64_t *out, int *found);
/* Executes sql; a failure is logged with the engine's message, -1. */
IVA_GROUP_HIDDEN int iva_group_db_exec(sqlite3 *db, const char *sql);
/* Prepares sql, binds the n named texts, steps to the end, finalizes. */
IVA_GROUP_HIDDEN int iva_group_db_run(sqlite3 *db, const char *sql, int n, const char *const *names,
                                      const char *const *texts);
/* A COUNT(*) statement with the n named texts bound. */
IVA_GROUP_HIDDEN int iva_group_db_run_count(sqlite3 *db, const char *sql, int n, const char *const *names,
                                            const char *const *texts, int64_t *count);
/* Result of an insert step: 0, dup_code for a unique or primary-key
 * constraint (extended codes 2067 and 1555), else -1. */
IVA_GROUP_HIDDEN int iva_group_db_insert_result(sqlite3 *db, int rc, int dup_code);
/* Copies at most max characters of src into dst (size max + 1), terminated. */
IVA_GROUP_HIDDEN void iva_group_copy_text(char *dst, size_t size, const unsigned char *src);

/* ---- column map ---- */
IVA_GROUP_HIDDEN int group_db_map_trans_col_name_cmn(const char *name, char *out,
                                                     const IVA_GROUP_DB_COL_DEFINE_ST *def);
IVA_GROUP_HIDDEN int group_db_map_trans_col_to_name(int col, char *out);
/* Fixed SQL text of a sort column of the face table, or null when the
 * name is not one of them. */
IVA_GROUP_HIDDEN const char *iva_group_db_sort_column(const char *name);

/* ---- face rows and searches ---- */
IVA_GROUP_HIDDEN int iva_group_translate_face_info(const void *face, IVA_GROUP_DB_FACE_ROW_ST *row,
                                                   const char *token, int count);
IVA_GROUP_HIDDEN int iva_group_db_face_prepare_search(char *buf, int size, const IVA_GROUP_DB_COL_VALUE_ST *conds,
                                                      int count);
IVA_GROUP_HIDDEN int iva_group_db_face_prepare_search_append(char *buf, int size,
                                                             const IVA_GROUP_DB_SEARCH_APPEND_ST *append);
IVA_GROUP_HIDDEN int iva_group_db_face_image_prepare_search_append(char *buf, int size,
                                                                   const IVA_GROUP_DB_SEARCH_APPEND_ST *append);
IVA_GROUP_HIDDEN int iva_group_db_face_bind_value(sqlite3_stmt *stmt, const IVA_GROUP_DB_COL_VALUE_ST *values,
                                                  int count, int set);
IVA_GROUP_HIDDEN int iva_group_db_face_add_prepare(sqlite3_stmt **stmt, const IVA_GROUP_DB_FACE_ROW_ST *row,
                                                   sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_face_add(const IVA_GROUP_DB_FACE_ROW_ST *row, sqlite3 *db, sqlite3_stmt *stmt);
IVA_GROUP_HIDDEN int iva_group_db_add_one_face(sqlite3 *db, const char *face_token, int64_t face_id);
IVA_GROUP_HIDDEN int iva_group_db_delete_face(const IVA_GROUP_DB_COL_VALUE_ST *conds, int count, sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_get_face_count(const IVA_GROUP_DB_SEARCH_ST *search, int64_t *count, sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_face_search(const IVA_GROUP_DB_SEARCH_ST *search, sqlite3 *db,
                                              iva_group_db_row_callback cb, void *user);
IVA_GROUP_HIDDEN int iva_group_db_detect_face_token(sqlite3 *db, const char *face_token, int *present);
IVA_GROUP_HIDDEN int iva_group_db_get_last_id(sqlite3 *db, uint64_t *face_id);
IVA_GROUP_HIDDEN int iva_group_db_trans_step_with_callback(sqlite3_stmt *stmt, iva_group_db_row_callback cb,
                                                           void *user);
IVA_GROUP_HIDDEN int iva_group_db_face_getallitems_callback(sqlite3 *db, iva_group_db_row_callback cb, void *user);
IVA_GROUP_HIDDEN int iva_group_db_face_image_info_search_by_faceid(sqlite3 *db, uint64_t face_id,
                                                                   IVA_GROUP_FACE_IMAGE_INFO_ST *out, int *count);
IVA_GROUP_HIDDEN int iva_group_db_search_face_image_info(sqlite3 *db, const IVA_GROUP_DB_SEARCH_APPEND_ST *append,
                                                         IVA_GROUP_FACE_IMAGE_INFO_ST *out, int capacity,
                                                         int *count);
IVA_GROUP_HIDDEN int iva_group_db_search_face_image_info_in_group(sqlite3 *db, const char *group_name,
                                                                  const IVA_GROUP_DB_SEARCH_APPEND_ST *append,
                                                                  IVA_GROUP_FACE_IMAGE_INFO_ST *out, int capacity,
                                                                  int *count);
IVA_GROUP_HIDDEN int iva_group_db_get_group_face_image_info(sqlite3 *db, const char *group_name,
                                                            IVA_GROUP_FACE_IMAGE_INFO_ST *out, int capacity);
IVA_GROUP_HIDDEN int iva_group_db_get_face_and_image_info_by_imagetoken(sqlite3 *db, const char *image_token,
                                                                        IVA_GROUP_FACE_IMAGE_INFO_ST *out);

/* ---- groups, bindings, pictures ---- */
IVA_GROUP_HIDDEN int iva_group_db_add_group(sqlite3 *db, const char *group_name);
IVA_GROUP_HIDDEN int iva_group_db_detect_group_name(sqlite3 *db, const char *group_name, int *present);
IVA_GROUP_HIDDEN int iva_group_db_change_group_name(sqlite3 *db, const char *old_name, const char *new_name);
IVA_GROUP_HIDDEN int iva_group_db_get_group_id(const char *group_name, uint64_t *group_id, sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_delete_group(uint64_t group_id, sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_get_group_count(sqlite3 *db, int *count);
IVA_GROUP_HIDDEN int iva_group_db_get_group_name(sqlite3 *db, char (*names)[IVA_GROUP_NAME_SIZE], int capacity);
IVA_GROUP_HIDDEN int iva_group_db_get_group_base_info(sqlite3 *db, IVA_GROUP_BASE_INFO_ST *out, int capacity);
IVA_GROUP_HIDDEN int iva_group_db_bind_face(sqlite3 *db, const char *group_name, const char *face_token);
IVA_GROUP_HIDDEN int iva_group_db_unbind_face(sqlite3 *db, const char *group_name, const char *face_token);
IVA_GROUP_HIDDEN int iva_group_db_unbind_face_in_all_group(sqlite3 *db, uint64_t face_id);
IVA_GROUP_HIDDEN int iva_group_db_unbind_by_groupid(uint64_t group_id, sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_clear_all_bundle(sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_get_group_face_cnt(sqlite3 *db, int *count, const char *group_name);
IVA_GROUP_HIDDEN int iva_group_db_get_group_face_token(sqlite3 *db, const char *group_name,
                                                       char (*tokens)[IVA_GROUP_TOKEN_SIZE], int capacity);
IVA_GROUP_HIDDEN int iva_group_db_get_group_face_id(sqlite3 *db, const char *group_name, uint64_t *ids,
                                                    int capacity);
IVA_GROUP_HIDDEN int iva_group_db_get_group_face_info(sqlite3 *db, const char *group_name,
                                                      IVA_GROUP_FACE_INFO_ST *out, int capacity);
IVA_GROUP_HIDDEN int iva_group_db_get_bind_group_by_image_token(sqlite3 *db, const char *image_token, int capacity,
                                                                int *count, char (*names)[IVA_GROUP_NAME_SIZE]);
/* *list is the caller's in every case (bl_free), also after a failure. */
IVA_GROUP_HIDDEN int iva_group_db_get_bind_group_by_image_token_internal(sqlite3 *db, const char *image_token,
                                                                         int *count,
                                                                         char (**list)[IVA_GROUP_NAME_SIZE]);
IVA_GROUP_HIDDEN int iva_group_db_add_one_image(sqlite3 *db, const IVA_GROUP_IMAGE_INFO_ST *info);
IVA_GROUP_HIDDEN int iva_group_db_detect_image_token(sqlite3 *db, const char *image_token, int *present);
IVA_GROUP_HIDDEN int iva_group_db_get_image_info_by_image_token(sqlite3 *db, const char *image_token,
                                                                IVA_GROUP_IMAGE_INFO_ST *out);
IVA_GROUP_HIDDEN int iva_group_db_get_image_info_by_facetoken(sqlite3 *db, const char *face_token,
                                                              IVA_GROUP_IMAGE_INFO_ST *out);
IVA_GROUP_HIDDEN int iva_group_db_get_image_info_by_faceid(sqlite3 *db, uint64_t face_id,
                                                           IVA_GROUP_IMAGE_INFO_ST *out);
IVA_GROUP_HIDDEN int iva_group_db_get_image_base_info_by_imagetoken(sqlite3 *db, const char *image_token,
                                                                    IVA_GROUP_IMAGE_BASE_INFO_ST *out);
IVA_GROUP_HIDDEN int iva_group_db_delete_image_token(sqlite3 *db, const char *image_token);
IVA_GROUP_HIDDEN int iva_group_db_delete_all_image_id(sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_db_get_all_no_feature_token_num(sqlite3 *db, int *count);
IVA_GROUP_HIDDEN int iva_group_db_get_no_feature_token(sqlite3 *db, IVA_GROUP_IMAGE_BASE_INFO_ST *out, int limit,
                                                       int offset, int *count);
IVA_GROUP_HIDDEN int iva_group_db_bind_image(sqlite3 *db, int64_t image_id, uint64_t face_id);
IVA_GROUP_HIDDEN int iva_group_db_unbind_image_id(sqlite3 *db, uint64_t image_id);
IVA_GROUP_HIDDEN int iva_group_db_unbind_image_faceid(sqlite3 *db, uint64_t face_id);
IVA_GROUP_HIDDEN int iva_group_db_unbind_all_image_id(sqlite3 *db);

#ifdef __cplusplus
}
#endif

#endif
