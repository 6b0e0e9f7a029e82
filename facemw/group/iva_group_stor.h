/* Storage layer of the face library (internal): writes and undoes together
 * the enrolment picture, the face crop and the rows of the main and backup
 * databases; tokens, the feature-size rule, model info, deletion, recovery
 * and error pictures. Called with the facade mutex held. */
#ifndef FACEMW_IVA_GROUP_STOR_H
#define FACEMW_IVA_GROUP_STOR_H

#include <cjson/cJSON.h>
#include <stdint.h>
#include <sys/types.h>

#include "iva_group_db.h"
#include "iva_group_file.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char jpg_path[IVA_GROUP_PATH_SIZE];  /* enrolment pictures (face_jpg) */
    char data_path[IVA_GROUP_PATH_SIZE]; /* face crops (face_data) */
} IVA_GROUP_STOR_PATH_ST;

IVA_GROUP_HIDDEN int iva_group_stor_init(const char *path, sqlite3 **db);
IVA_GROUP_HIDDEN int iva_group_stor_close(sqlite3 *db);
/* iva_group_db_check_face_db_ex. */
IVA_GROUP_HIDDEN int iva_group_stor_check_db(const char *path, int *undecided);
/* Creates an empty library database (mode 0600), replacing a file. */
IVA_GROUP_HIDDEN int iva_group_stor_create_face_db(const char *path);
IVA_GROUP_HIDDEN int iva_group_stor_set_col_define(const IVA_GROUP_DB_COL_DEFINE_ST *def);
IVA_GROUP_HIDDEN int iva_group_stor_init_feature_size(sqlite3 *db, const char *data_path);
IVA_GROUP_HIDDEN int iva_group_stor_get_feature_size(void);
IVA_GROUP_HIDDEN int iva_group_stor_get_feature_version(IVA_GROUP_FEATURE_INFO_ST *info);
IVA_GROUP_HIDDEN void iva_group_stor_reset_feature_size(void);

IVA_GROUP_HIDDEN int iva_group_stor_make_face_token(char *out, int size);
IVA_GROUP_HIDDEN int iva_group_stor_make_image_token(const uint8_t *data, uint32_t len, char *out, int size);
IVA_GROUP_HIDDEN int iva_group_stor_make_image_token_by_path(const char *path, char *out, int size);
/* *json and *text are the caller's (cJSON_Delete, bl_free). */
IVA_GROUP_HIDDEN int iva_gorup_trans_info_to_json(cJSON **json, char **text, int64_t face_id, const char *face_token,
                                                  const IVA_GROUP_FEATURE_INFO_ST *model);
IVA_GROUP_HIDDEN int iva_gorup_trans_json_to_info(const char *text, IVA_GROUP_FEATURE_INFO_ST *model,
                                                  uint32_t version_size);

IVA_GROUP_HIDDEN int iva_group_stor_add_face_data(const IVA_GROUP_STOR_PATH_ST *paths, int64_t face_id,
                                                  const char *face_token, const IVA_GROUP_FACE_ITEM_ST *item);
IVA_GROUP_HIDDEN int iva_group_stor_add_feature(sqlite3 *db, const IVA_GROUP_STOR_PATH_ST *paths,
                                                IVA_GROUP_FACE_ITEM_ST *head, IVA_GROUP_DB_FACE_ROW_ST *row,
                                                IVA_GROUP_ONE_FACE_ST *out);
IVA_GROUP_HIDDEN int iva_group_stor_add_feature_dbbak(sqlite3 *bak, const char *face_token, int64_t face_id,
                                                      IVA_GROUP_DB_FACE_ROW_ST *row);
/* *backup_failed (may be null) is set when the mirror write on the backup
 * failed; the result stands for the main database. */
IVA_GROUP_HIDDEN int iva_group_stor_add_one_face(sqlite3 *db, sqlite3 *bak, const IVA_GROUP_STOR_PATH_ST *paths,
                                                 IVA_GROUP_FACE_ITEM_ST *head, IVA_GROUP_ONE_FACE_ST *out,
                                                 int *backup_failed);
IVA_GROUP_HIDDEN int iva_group_stor_recover_one_face(sqlite3 *db, sqlite3 *bak, const IVA_GROUP_STOR_PATH_ST *paths,
                                                     const IVA_GROUP_RECOVER_FACE_ST *rec, int *backup_failed);
IVA_GROUP_HIDDEN int iva_group_stor_add_one_image(sqlite3 *db, sqlite3 *bak, uint32_t len, const uint8_t *data,
                                                  const char *jpg_path, IVA_GROUP_IMAGE_INFO_ST *out,
                                                  int *backup_failed);
IVA_GROUP_HIDDEN int iva_group_stor_add_one_face_db_only(sqlite3 *db, sqlite3 *bak, char *token_buf, int buf_size,
                                                         uint64_t face_id, int64_t image_id);
IVA_GROUP_HIDDEN int iva_group_stor_update_feature_by_faceid(const IVA_GROUP_STOR_PATH_ST *paths, int64_t face_id,
                                                             const uint8_t *feature, uint32_t feature_len,
                                                             const IVA_GROUP_FEATURE_INFO_ST *model,
                                                             const char *face_token);
IVA_GROUP_HIDDEN int iva_group_stor_update_feature_and_crop_by_faceid(const IVA_GROUP_STOR_PATH_ST *paths,
                                                                      int64_t face_id, const char *face_token,
                                                                      const uint8_t *feature, uint32_t feature_len,
                                                                      const uint8_t *crop, uint32_t crop_len,
                                                                      const IVA_GROUP_FEATURE_INFO_ST *model);
IVA_GROUP_HIDDEN int iva_group_stor_get_feature_by_faceid(uint64_t face_id, const char *data_path,
                                                          IVA_GROUP_FACE_FEATURE_ST *feature, uint32_t capacity);
IVA_GROUP_HIDDEN int iva_group_stor_get_group_feature(sqlite3 *db, const char *group_name, const char *data_path,
                                                      IVA_GROUP_FACE_FEATURE_ST *out, int count,
                                                      uint32_t feature_len);
IVA_GROUP_HIDDEN int iva_group_stor_get_count(IVA_GROUP_DB_SEARCH_ST *search, int64_t *count, sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_stor_face_search(IVA_GROUP_DB_SEARCH_ST *search, iva_group_db_row_callback cb,
                                                void *arg, sqlite3 *db);
IVA_GROUP_HIDDEN int iva_group_stor_face_getallitems(sqlite3 *db, const char *data_path, iva_group_db_row_callback cb,
                                                     void *user_buf);

/* Deletions. remove_files 0 leaves every file alone (the backup pass: its
 * row ids may differ from the names of the crops). */
IVA_GROUP_HIDDEN int iva_group_stor_delete_face(IVA_GROUP_DB_SEARCH_ST *search, const IVA_GROUP_STOR_PATH_ST *paths,
                                                sqlite3 *db, int mode, int remove_files);
IVA_GROUP_HIDDEN int iva_group_stor_delete_face_by_image_token(sqlite3 *db, const IVA_GROUP_STOR_PATH_ST *paths,
                                                               const char *image_token, int remove_files);
IVA_GROUP_HIDDEN int iva_group_stor_delete_group(sqlite3 *db, const char *group_name);
/* File removals of deletions wait from defer_begin until defer_end, which
 * carries them out when commit_ok and drops them otherwise. */
IVA_GROUP_HIDDEN void iva_group_stor_defer_begin(void);
IVA_GROUP_HIDDEN void iva_group_stor_defer_end(int commit_ok);
IVA_GROUP_HIDDEN int iva_group_stor_defer_active(void);
/* The removals queued so far, and dropping those queued after a mark (the
 * change that queued them was rolled back). */
IVA_GROUP_HIDDEN int iva_group_stor_defer_mark(void);
IVA_GROUP_HIDDEN void iva_group_stor_defer_drop(int mark);

IVA_GROUP_HIDDEN int iva_group_stor_get_orig_image_size(const char *jpg_path, const char *image_token,
                                                        uint32_t *size);
IVA_GROUP_HIDDEN int iva_group_stor_read_orig_image_to_mem(const char *jpg_path, const char *image_token,
                                                           uint8_t *buf, uint32_t capacity);
IVA_GROUP_HIDDEN int iva_group_stor_get_jpg_path_by_image_token(const char *jpg_path, const char *image_token,
                                                                char *out, int size);
/* What setting a failed picture aside did, for its undo. */
typedef struct {
    char from[IVA_GROUP_PATH_SIZE], to[IVA_GROUP_PATH_SIZE], record[IVA_GROUP_PATH_SIZE];
    off_t record_size; /* of the record before its line */
    int moved, recorded;
} IVA_GROUP_ERR_JPG_ST;

/* Moves the picture of a token into the error folder (which must be a
 * folder) and appends its line to err_record.txt there: 0 when both are
 * done (a picture that is not there has nothing to move), else -1 with
 * nothing changed. The rows are the caller's. */
IVA_GROUP_HIDDEN int iva_group_stor_handle_extract_err_jpg(sqlite3 *db, const char *jpg_path, const char *err_folder,
                                                           const char *image_token, IVA_GROUP_ERR_JPG_ST *aside);
/* Puts the picture back and takes the line out again. */
IVA_GROUP_HIDDEN void iva_group_stor_undo_extract_err_jpg(IVA_GROUP_ERR_JPG_ST *aside);
IVA_GROUP_HIDDEN int iva_group_stor_handle_recover_err_jpg(const char *picture_path, const char *err_folder,
                                                           const char *file_name);
/* The number of pictures in the folder, or -1 (errno set) when it could not
 * be listed. */
IVA_GROUP_HIDDEN int iva_group_stor_get_face_jpg_cnt(const char *jpg_path);
IVA_GROUP_HIDDEN int iva_group_stor_traverse_face_jpg(const char *jpg_path, iva_group_traverse_callback cb,
                                                      void *arg);

#ifdef __cplusplus
}
#endif

#endif
