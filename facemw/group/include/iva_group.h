/* Face library of the face middleware: the records passed between the public
 * interface and the library, the library result codes and the facade
 * (iva_group_interface_*), which keeps one library per process in one folder
 * and serialises all work on it behind one mutex. */
#ifndef FACEMW_IVA_GROUP_H
#define FACEMW_IVA_GROUP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Library result codes (0 success, -1 general failure). */
#define IVA_GROUP_ERR_NO_GROUP 0xD010      /* no such group */
#define IVA_GROUP_ERR_DB_VERSION 0xD011    /* main database has another schema version */
#define IVA_GROUP_ERR_IMAGE_EXIST 0xD012   /* the picture is in the library already */
#define IVA_GROUP_ERR_DB_LOST 0xD013       /* neither database usable */
#define IVA_GROUP_ERR_RECOVERING 0xD014    /* a recovery was interrupted */
#define IVA_GROUP_ERR_EXTRACTING 0xD015    /* an extraction was interrupted */
#define IVA_GROUP_ERR_FACE_EXIST 0xD016    /* the face token is stored already */
#define IVA_GROUP_ERR_NO_FACE 0xD017       /* no such face */
#define IVA_GROUP_ERR_NO_IMAGE 0xD018      /* no such image */
#define IVA_GROUP_ERR_GROUP_EXIST 0xD019   /* the group name exists already */
#define IVA_GROUP_ERR_ALREADY_BIND 0xD020  /* the face is in the group already */

/* Tokens: 24 characters of URL-safe Base64 of an MD5 digest, ending "==". */
#define IVA_GROUP_TOKEN_LEN 24
#define IVA_GROUP_TOKEN_SIZE 25
/* Longest group name plus its terminator. */
#define IVA_GROUP_NAME_SIZE 32
/* Size of every path buffer of the library (paths are never cut). */
#define IVA_GROUP_PATH_SIZE 256
/* Most faces one insert batch takes. */
#define IVA_GROUP_BATCH_MAX 16
/* Most conditions of a face search. */
#define IVA_GROUP_COND_MAX 16

/* Model info: which feature model made a feature. version is not owned. */
typedef struct {
    float alpha;
    float beta;
    char *version;
} IVA_GROUP_FEATURE_INFO_ST;

/* One entry of a face list handed in for enrolment. The list is circular and
 * doubly linked with a separate head entry (an empty head points to itself);
 * all pointers stay the caller's. */
typedef struct IVA_GROUP_FACE_ITEM_ST {
    struct IVA_GROUP_FACE_ITEM_ST *next;
    struct IVA_GROUP_FACE_ITEM_ST *prev;
    int32_t image_in_mem; /* non-zero: picture given as bytes, 0: as a path */
    union {
        char *path;
        uint32_t len;
    } image;
    uint8_t *image_data;
    int32_t crop_in_mem;
    union {
        char *path;
        uint32_t len;
    } crop;
    uint8_t *crop_data;
    IVA_GROUP_FEATURE_INFO_ST model;
    uint32_t feature_len;
    uint8_t *feature;
    char description[128];
} IVA_GROUP_FACE_ITEM_ST;

/* Makes head an empty list; appends item behind the head. */
void iva_group_face_list_init(IVA_GROUP_FACE_ITEM_ST *head);
void iva_group_face_list_add(IVA_GROUP_FACE_ITEM_ST *head, IVA_GROUP_FACE_ITEM_ST *item);

/* Result of one enrolment. */
typedef struct {
    int64_t face_id;
    char face_token[IVA_GROUP_TOKEN_SIZE];
    char image_token[IVA_GROUP_TOKEN_SIZE];
} IVA_GROUP_ONE_FACE_ST;

/* Input of a recovery: the enrolment picture lies in the picture folder. */
typedef struct {
    char image_token[IVA_GROUP_TOKEN_SIZE];
    IVA_GROUP_FEATURE_INFO_ST model;
    uint32_t feature_len;
    uint8_t *feature;
    uint32_t crop_len;
    uint8_t *crop;
    char *image_path;
} IVA_GROUP_RECOVER_FACE_ST;

/* A face's feature read back into the caller's buffer. */
typedef struct {
    uint64_t face_id;
    char face_token[IVA_GROUP_TOKEN_SIZE];
    uint8_t *feature;
} IVA_GROUP_FACE_FEATURE_ST;

/* One column value or condition of a face-table statement. */
typedef struct {
    uint32_t value_type; /* 0 integer, 1 text */
    char col_name[36];
    union {
        int64_t int_value;
        const char *text; /* caller's text */
    } value;
    uint32_t search_type; /* integer: 0 = 1 != 2 < 3 > 4 <= 5 >=; text: 0 =, 1 substring */
} IVA_GROUP_DB_COL_VALUE_ST;

/* Order and paging of a search. */
typedef struct {
    uint32_t order_enable;
    uint32_t ascending;
    char order_col[32];
    uint32_t limit_enable;
    int32_t limit;
    uint32_t offset_enable;
    int32_t offset;
} IVA_GROUP_DB_SEARCH_APPEND_ST;

typedef struct {
    int32_t count;
    IVA_GROUP_DB_COL_VALUE_ST cond[IVA_GROUP_COND_MAX];
    IVA_GROUP_DB_SEARCH_APPEND_ST append;
} IVA_GROUP_DB_SEARCH_ST;

/* A face row to insert. */
typedef struct {
    uint64_t reserved;
    int32_t count;
    IVA_GROUP_DB_COL_VALUE_ST values[2];
} IVA_GROUP_DB_FACE_ROW_ST;

/* Extra face-table columns named by the column map. */
typedef struct {
    int32_t int_cnt;
    int32_t text_cnt;
    char name[2][32];
} IVA_GROUP_DB_COL_DEFINE_ST;

/* A face with the picture it was cut from. */
typedef struct {
    struct {
        uint64_t face_id;
        char face_token[40];
    } face;
    struct {
        uint64_t face_id;
        char image_token[IVA_GROUP_TOKEN_SIZE];
        char description[128];
    } image;
} IVA_GROUP_FACE_IMAGE_INFO_ST;

typedef struct {
    uint64_t face_id;
    int32_t active_cnt;
} IVA_GROUP_ACTIVE_INFO_ST;

typedef struct {
    uint64_t group_id;
    char group_name[IVA_GROUP_NAME_SIZE];
} IVA_GROUP_BASE_INFO_ST;

typedef struct {
    uint64_t face_id;
    char face_token[32];
} IVA_GROUP_FACE_INFO_ST;

typedef struct {
    int64_t image_id;
    char image_token[IVA_GROUP_TOKEN_SIZE];
    char description[128];
    uint64_t face_id;
    char image_name[IVA_GROUP_PATH_SIZE];
} IVA_GROUP_IMAGE_INFO_ST;

typedef struct {
    int64_t image_id;
    char image_token[32];
} IVA_GROUP_IMAGE_BASE_INFO_ST;

typedef struct {
    uint32_t size;
    uint64_t face_id;
    char image_token[IVA_GROUP_TOKEN_SIZE];
    char description[128];
} IVA_GROUP_ORIG_IMAGE_INFO_ST;

/* Row callback: values are texts (null for SQL NULL), valid during the call
 * only. Returns 0 to go on, anything else to stop. */
typedef int (*iva_group_db_row_callback)(void *user, int ncol, char **values, char **names);
/* Picture-folder walk: full path, entry name, the caller's argument. */
typedef int (*iva_group_traverse_callback)(const char *path, const char *name, void *arg);

/* 1 when text is a well-formed token (22 URL-safe Base64 characters, "=="). */
int iva_group_token_valid(const char *text);

/* ---- Facade. Results 0, -1 or a library code. ---- */

int iva_group_interface_init(const char *folder);
int iva_group_interface_deinit(void);
int iva_group_interface_recreate_face_db(void);
int iva_group_interface_delete_all_file(void);

int iva_group_interface_get_feature_size(void);
int iva_group_interface_get_feature_version(IVA_GROUP_FEATURE_INFO_ST *info);

int iva_group_interface_add_one_face(IVA_GROUP_FACE_ITEM_ST *head, IVA_GROUP_ONE_FACE_ST *out);
int iva_group_interface_recover_one_face(IVA_GROUP_RECOVER_FACE_ST *rec);
int iva_group_interface_update_feature_and_crop_by_facetoken(const char *face_token, const uint8_t *feature,
                                                             uint32_t feature_len, const uint8_t *crop,
                                                             uint32_t crop_len,
                                                             const IVA_GROUP_FEATURE_INFO_ST *model);
int iva_group_interface_update_feature_by_facetoken(const char *face_token, const uint8_t *feature,
                                                    uint32_t feature_len, const IVA_GROUP_FEATURE_INFO_ST *model);
int iva_group_interface_get_face_count(int64_t *count);
int iva_group_interface_search_face_baseinfo(IVA_GROUP_DB_SEARCH_ST *search, IVA_GROUP_FACE_INFO_ST *out,
                                             int capacity, int *count);
int iva_group_interface_get_all_face_baseinfo(IVA_GROUP_FACE_INFO_ST *out, int capacity, int *count);
int iva_group_interface_search_raw(IVA_GROUP_DB_SEARCH_ST *search, iva_group_db_row_callback cb, void *arg);
int iva_group_interface_get_face_by_face_token(const char *face_token, IVA_GROUP_FACE_INFO_ST *out, int *count);
int iva_group_interface_get_face_by_faceid(uint64_t face_id, IVA_GROUP_FACE_INFO_ST *out, int *count);
/* The callback runs with the facade mutex held and must not call the facade. */
int iva_group_interface_get_face_allitems_and_callback(iva_group_db_row_callback cb, void *user_buf);
int iva_group_interface_get_feature_by_face_id(uint64_t face_id, IVA_GROUP_FACE_FEATURE_ST *feature,
                                               uint32_t capacity);
int iva_group_interface_delete_face(IVA_GROUP_DB_SEARCH_ST *search, int mode);
int iva_group_interface_delete_all_face(int mode);
int iva_group_interface_delete_face_by_image_token(const char *image_token);

int iva_group_interface_get_jpg_path_by_image_token(const char *image_token, char *path, int size);
int iva_group_interface_get_face_jpg_path(char *buf, int size);
int iva_group_interface_read_face_image_to_mem(const char *image_token, uint8_t *buf, uint32_t capacity);
int iva_group_interface_get_face_image_info_by_face_token(const char *face_token, IVA_GROUP_ORIG_IMAGE_INFO_ST *out);
int iva_group_interface_get_face_image_info_by_image_token(const char *image_token,
                                                           IVA_GROUP_ORIG_IMAGE_INFO_ST *out);
int iva_group_interface_get_fi_info_by_imagetoken(const char *image_token, IVA_GROUP_FACE_IMAGE_INFO_ST *out);
int iva_group_interface_get_group_face_image_info(const char *group_name, IVA_GROUP_FACE_IMAGE_INFO_ST *out,
                                                  int capacity);
int iva_group_interface_search_face_image_info(IVA_GROUP_DB_SEARCH_APPEND_ST *cond, IVA_GROUP_FACE_IMAGE_INFO_ST *out,
                                               int capacity, int *count);
int iva_group_interface_search_face_image_info_in_group(const char *group_name, IVA_GROUP_DB_SEARCH_APPEND_ST *cond,
                                                        IVA_GROUP_FACE_IMAGE_INFO_ST *out, int capacity,
                                                        int *count);
int iva_group_interface_get_face_image_info_by_faceid(uint64_t face_id, IVA_GROUP_FACE_IMAGE_INFO_ST *out,
                                                      int *count);
int iva_group_interface_get_image_base_info_by_imagetoken(const char *image_token,
                                                          IVA_GROUP_IMAGE_BASE_INFO_ST *out);
int iva_group_interface_get_bind_group_by_image_token(const char *image_token, int capacity, int *count,
                                                      char (*names)[IVA_GROUP_NAME_SIZE]);
int iva_group_interface_get_all_no_feature_token_num(int *count);
/* *count is in and out: rows are stored from out[*count] on, which grows,
 * at most limit of them (the caller gives room for that many after its
 * starting count); a negative count is refused. */
int iva_group_interface_get_no_feature_token(IVA_GROUP_IMAGE_BASE_INFO_ST *out, int limit, int offset, int *count);
int iva_group_interface_detect_image_token(const char *image_token, int *present);
int iva_group_interface_detect_face_token(const char *face_token, int *present);
int iva_group_interface_get_image_size(const char *image_token, uint32_t *size);
int iva_group_interface_add_one_image(uint32_t len, const uint8_t *data, IVA_GROUP_IMAGE_INFO_ST *out);
int iva_group_interface_add_one_face_db_only(uint64_t face_id, int64_t image_id, char *token_buf, int buf_size);

int iva_group_interface_add_group(const char *group_name);
int iva_group_interface_bind_face(const char *group_name, const char *face_token);
int iva_group_interface_unbind_face(const char *group_name, const char *face_token);
int iva_group_interface_delete_group(const char *group_name);
int iva_group_interface_change_group_name(const char *old_name, const char *new_name);
int iva_group_interface_get_group_face_cnt(const char *group_name, int *count);
int iva_group_interface_get_group_face_token(const char *group_name, char (*tokens)[IVA_GROUP_TOKEN_SIZE],
                                             int capacity);
int iva_group_interface_get_group_face_baseinfo(const char *group_name, IVA_GROUP_FACE_INFO_ST *out, int capacity);
int iva_group_interface_get_group_feature(const char *group_name, IVA_GROUP_FACE_FEATURE_ST *out, int count,
                                          uint32_t feature_len);
int iva_group_interface_get_group_id_by_group_name(const char *group_name, uint64_t *group_id);
int iva_group_interface_get_group_name(char (*names)[IVA_GROUP_NAME_SIZE], int capacity);
int iva_group_interface_get_group_count(int *count);
int iva_group_interface_get_group_base_info(IVA_GROUP_BASE_INFO_ST *out, int capacity);
int iva_group_interface_detect_group_name(const char *group_name, int *found);

int iva_group_interface_extract_start(void);
int iva_group_interface_extract_finish(void);
/* 1 when the marker of an extraction (recovery) is in the library folder,
 * 0 when not, -1 when the library is not open. */
int iva_group_interface_extract_pending(void);
int iva_group_interface_recover_pending(void);
int iva_group_interface_recover_start(void);
int iva_group_interface_recover_finish(void);
int iva_group_interface_handle_extract_err_jpg(const char *image_token, const char *err_folder);
int iva_group_interface_handle_recover_err_jpg(const char *err_folder, const char *file_name,
                                               const char *picture_path);
/* -1 when the picture folder could not be listed. */
int iva_group_interface_get_face_jpg_cnt(int *count);
/* Runs without the mutex: the callback may call the facade. */
int iva_group_interface_traverse_face_jpg(iva_group_traverse_callback cb, void *arg);
/* A batch of changes: begin opens a transaction on both databases, and
 * each change of the library until commit is made on both or on neither
 * (a save point each). Commit answers 0 when no batch is open, -1 when the
 * batch's changes are not in the library (its commit failed, or the engine
 * rolled its transaction back after a failure: its later changes failed
 * too); the batch's files are removed only after its main commit. */
int iva_group_interface_begin(void);
int iva_group_interface_commit(void);
/* Deletes the face of each image token with its rows in both databases
 * and its files, or leaves it whole; one transaction on each database,
 * committed at the end (begun anew when the engine rolled it back, the
 * deletions since its begin then counted failed). results[i]: 0 when the
 * deletion is committed, the lookup's code when the token has no face
 * (IVA_GROUP_ERR_NO_IMAGE), else -1; face_ids[i]: the id of the deleted
 * face. 0 when every token was deleted, else -1. */
int iva_group_interface_delete_face_batch_by_image_token(const char *const *image_tokens, int count,
                                                         int32_t *results, uint64_t *face_ids);
/* Whether errno value err tells of the machine (memory, descriptors, room,
 * an I/O error, a read-only store) rather than of the data at hand. */
int iva_group_resource_errno(int err);

int iva_group_interface_set_model_version(const uint8_t *data, uint32_t len);
int iva_group_interface_get_model_version(uint8_t *buf, uint32_t len);

int iva_group_interface_tmp_get_active_cnt(uint64_t face_id, int32_t *count);
int iva_group_interface_tmp_insert_active_info(const IVA_GROUP_ACTIVE_INFO_ST *info);
int iva_group_interface_tmp_update_active_info(const IVA_GROUP_ACTIVE_INFO_ST *info);
int iva_group_interface_tmp_delete_active_info(uint64_t face_id);

/* Number of writes that failed on the backup database since the library
 * was opened (the main database holds them; the next open copies it over). */
unsigned iva_group_interface_get_backup_failures(void);

int iva_group_interface_file_write_from_mem(const uint8_t *data, uint32_t len, const char *path);
int iva_group_interface_file_read_to_mem2(const char *path, uint8_t *buf, uint32_t capacity, uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif
