/* Storage layer: set-up, the feature-size rule and model info, tokens, the
 * info JSON, enrolment and recovery over the main and backup databases,
 * feature updates and reads. */
#include "iva_group_stor.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/coding.h>
#include <wolfssl/wolfcrypt/hash.h>
#include <wolfssl/wolfcrypt/md5.h>

#include "bl_filesystem.h"
#include "bl_memory.h"

/* Enrols faces and pictures across a main and a backup SQLite database, and keeps each face's
   feature in a record inside its JPEG crop, stored by face id. The main transaction spans the row
   inserts and the file writes. If it does not commit, the files written under it are removed, and
   only after it commits is the backup mirrored in a transaction of its own. The feature size,
   model info and column mapping are file-wide state: the first two are loaded from a stored face,
   the mapping is supplied by the caller. Feature reads and updates work on the crop files alone,
   while searches go through the mapping to the database. */
#define PARAM_ERR()                                                                                              \
    do {                                                                                                         \
        GRP_ERR("input param err !!!\n");                                                                        \
        return -1;                                                                                               \
    } while (0)

/* Buffer size for the start-up read that learns the feature size, when the real length is still
   unknown. */
#define FEATURE_READ_MAX (256 * 1024)
/* Count of random bytes hashed into a face token. It is unrelated to the 24-character token
   length: whatever the seed size, MD5 gives 16 bytes and the token stays 24 characters. */
#define FACE_TOKEN_SEED_BYTES 24

/* Length in bytes that every new feature must have. 0 means not fixed yet: any length passes, and
   the first crop written successfully then sets it. */
static int32_t g_feature_size;
static float g_alpha, g_beta;
/* Handed out by pointer from iva_group_stor_get_feature_version, and also the buffer the JSON
   parser writes into during start-up. */
static char g_version[256];
/* Maps the caller's column names to database column names. Enrolment on the main database and both
   search entry points read it, so it has to be set before they run. */
static IVA_GROUP_DB_COL_DEFINE_ST g_col_define;

/* ---- set-up ---- */

int iva_group_stor_init(const char *path, sqlite3 **db)
{
    /* PARAM_ERR returns from the enclosing function, so it may only be used while no lock, memory
       or transaction is held yet. */
    if (path == NULL || db == NULL)
        PARAM_ERR();
    *db = iva_group_db_create_connection(path);
    if (*db == NULL) {
        GRP_ERR("iva_group_db_create_connection fail!!!\n");
        return -1;
    }
    /* SQLite keeps foreign key enforcement per connection and not in the database file, so it has
       to be switched on at each open. */
    if (iva_group_db_set_foreign_key(*db, 1) != 0) {
        GRP_ERR("iva_group_db_set_foreign_key fail!!!\n");
        /* Closing here and clearing *db leaves the caller with NULL on failure, which
           iva_group_stor_close accepts. */
        iva_group_db_close_connection(*db);
        *db = NULL;
        return -1;
    }
    return 0;
}

/* Accepts NULL, so it can be called after a failed init. The result is 0 in either case. */
int iva_group_stor_close(sqlite3 *db)
{
    if (db)
        iva_group_db_close_connection(db);
    return 0;
}

int iva_group_stor_check_db(const char *path, int *undecided)
{
    return iva_group_db_check_face_db_ex(path, undecided);
}

int iva_group_stor_create_face_db(const char *path) { return iva_group_db_create_face_db(path); }

int iva_group_stor_set_col_define(const IVA_GROUP_DB_COL_DEFINE_ST *def)
{
    if (def == NULL)
        PARAM_ERR();
    g_col_define = *def;
    return 0;
}

int iva_group_stor_get_feature_size(void) { return g_feature_size; }
/* Drops the size rule, so the next crop written successfully decides the new size. Crops already
   on disk are not touched. */
void iva_group_stor_reset_feature_size(void) { g_feature_size = 0; }

/* The version is lent, not copied: info->version points at the static buffer, must not be freed,
   and changes its text when iva_group_stor_init_feature_size runs again. */
int iva_group_stor_get_feature_version(IVA_GROUP_FEATURE_INFO_ST *info)
{
    if (info == NULL)
        PARAM_ERR();
    info->alpha = g_alpha;
    info->beta = g_beta;
    info->version = g_version;
    return 0;
}

/* Learns the feature size and model info from one stored face, relying on the rule that all
   features share a size. Run it after the database is opened and before features are written,
   otherwise the first write sets the size instead of the stored data. */
int iva_group_stor_init_feature_size(sqlite3 *db, const char *data_path)
{
    IVA_GROUP_DB_SEARCH_ST all;
    /* A zeroed search has no conditions, so the count covers all faces. */
    memset(&all, 0, sizeof(all));
    int64_t count = 0;
    if (iva_group_db_get_face_count(&all, &count, db) != 0) {
        GRP_ERR("iva_group_db_get_face_count err !!!\n");
        return -1;
    }
    /* With no faces there is nothing to match, so the size goes back to 0 and the first enrolment
       is free to choose it. */
    if (count == 0) {
        g_feature_size = 0;
        return 0;
    }
    IVA_GROUP_FACE_IMAGE_INFO_ST first;
    int rows = 0;
    /* One row is enough as a sample, so the query is limited to it and the result array holds a
       single element. */
    all.append.limit_enable = 1;
    all.append.limit = 1;
    if (iva_group_db_search_face_image_info(db, &all.append, &first, 1, &rows) != 0) {
        GRP_ERR("iva_group_stor_search_face_image_info err !!!\n");
        return -1;
    }
    /* The count above was not zero, so an empty result here contradicts it and is treated as an
       error. */
    if (rows == 0) {
        GRP_ERR("iva_group_stor_search_face_image_info err,result cnt is 0 !!!\n");
        return -1;
    }
    char path[IVA_GROUP_PATH_SIZE];
    if (iva_group_make_face_path(path, sizeof(path), data_path, (int64_t)first.face.face_id) != 0)
        return 0;
    uint8_t *buf = bl_malloc(FEATURE_READ_MAX);
    if (buf == NULL) {
        GRP_ERR("malloc fail !!!\n");
    } else {
        uint32_t len = 0;
        /* The length found in the file becomes the rule. For example, a stored feature of 512
           bytes sets g_feature_size to 512, and a later one of 1024 bytes is refused. A failed
           read leaves 0, which accepts any length. */
        g_feature_size = iva_group_file_get_feature(path, buf, FEATURE_READ_MAX, &len) == 0 ? (int32_t)len : 0;
        bl_free(buf);
    }
    /* Cleared first so that a crop without a readable record does not leave the values of an
       earlier run in place. */
    g_alpha = g_beta = 0;
    g_version[0] = '\0';
    iva_group_dq_data *rec = NULL;
    if (iva_group_file_get_dq_data(path, &rec) == 0) {
        /* model.version points at g_version, so the parser fills the version directly and only
           alpha and beta need copying back. */
        IVA_GROUP_FEATURE_INFO_ST model = {0, 0, g_version};
        if (iva_gorup_trans_json_to_info(rec->json, &model, sizeof(g_version)) == 0) {
            g_alpha = model.alpha;
            g_beta = model.beta;
        }
        bl_free(rec);
    }
    return 0;
}

/* ---- tokens ---- */

/* URL-safe Base64 of the MD5 digest of data into out (more than 24 bytes). */
static int digest_token(const uint8_t *data, uint32_t len, char *out, int size)
{
    byte digest[WC_MD5_DIGEST_SIZE];
    if (wc_Md5Hash(data, len, digest) != 0) {
        GRP_ERR("wc_Md5Hash err !!!\n");
        return -1;
    }
    /* 16 digest bytes encode to 24 characters: 15 bytes give 20, and the last byte gives two more
       plus "==". wolfSSL then adds a newline, so 25 bytes are expected. */
    byte text[64];
    word32 text_len = sizeof(text);
    if (Base64_Encode(digest, sizeof(digest), text, &text_len) != 0) {
        GRP_ERR("Base64_Encode err !!!\n");
        return -1;
    }
    /* The one extra byte is the trailing newline, which the copy below leaves out. */
    if (text_len != IVA_GROUP_TOKEN_LEN + 1) {
        GRP_ERR("Base64_Encode out len err !!!\n");
        return -1;
    }
    /* '+' and '/' are replaced because the token is used to build file paths, where '/' would act
       as a separator. The "==" padding is kept, and iva_group_token_valid insists on it. */
    for (int i = 0; i < IVA_GROUP_TOKEN_LEN; i++)
        out[i] = text[i] == '+' ? '-' : text[i] == '/' ? '_' : (char)text[i];
    out[IVA_GROUP_TOKEN_LEN] = '\0';
    (void)size;
    return 0;
}

/* The token is random and does not depend on the face, so enrolling the same face twice gives two
   different tokens. Compare the image token, which is derived from the picture's content. */
int iva_group_stor_make_face_token(char *out, int size)
{
    if (out == NULL || size <= IVA_GROUP_TOKEN_LEN)
        PARAM_ERR();
    uint8_t seed[FACE_TOKEN_SEED_BYTES];
    size_t got = 0;
    /* getrandom may deliver fewer bytes than asked for, so the loop continues at the first
       unfilled byte until the seed is complete. */
    while (got < sizeof(seed)) {
        ssize_t n = getrandom(seed + got, sizeof(seed) - got, 0);
        if (n <= 0) {
            GRP_ERR("getrandom fail !!!\n");
            return -1;
        }
        got += (size_t)n;
    }
    return digest_token(seed, sizeof(seed), out, size);
}

/* Equal bytes give equal tokens. That is what lets the enrolment code recognise a picture it
   already stores, and it also fixes the picture's file path. */
int iva_group_stor_make_image_token(const uint8_t *data, uint32_t len, char *out, int size)
{
    if (data == NULL || out == NULL || size <= IVA_GROUP_TOKEN_LEN)
        PARAM_ERR();
    return digest_token(data, len, out, size);
}

/* Hashes the file's content, not its path, so a picture given by path gets the same token as the
   same bytes given in memory. */
int iva_group_stor_make_image_token_by_path(const char *path, char *out, int size)
{
    if (path == NULL || out == NULL || size <= IVA_GROUP_TOKEN_LEN)
        PARAM_ERR();
    if (bl_access(path, R_OK) != 0) {
        GRP_ERR("access %s err !!!\n", path);
        return -1;
    }
    struct stat st;
    /* The limit leaves room for the extra byte below: the largest accepted size, 4294967294,
       becomes 4294967295 and still fits in 32 bits. */
    if (bl_stat(path, &st) != 0 || st.st_size > UINT32_MAX - 1) {
        GRP_ERR("stat %s fail!!!\n", path);
        return -1;
    }
    /* The additional byte keeps the request above zero even for an empty file. */
    uint8_t *buf = bl_malloc((uint32_t)st.st_size + 1);
    if (buf == NULL) {
        GRP_ERR("malloc fail!!!\n");
        return -1;
    }
    uint32_t count = 0;
    int ret = iva_group_file_read_to_mem2(path, buf, (uint32_t)st.st_size + 1, &count);
    if (ret == 0)
        ret = digest_token(buf, count, out, size);
    bl_free(buf);
    return ret;
}

/* Checks the form only: 22 URL-safe Base64 characters, "==" and the end of the string. It does not
   tell whether such a token is stored anywhere. */
int iva_group_token_valid(const char *text)
{
    if (text == NULL)
        return 0;
    /* A terminator is not in the accepted set, so a short string ends the loop at its own end and
       is never read past it. */
    for (int i = 0; i < IVA_GROUP_TOKEN_LEN - 2; i++) {
        char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return 0;
    }
    return text[22] == '=' && text[23] == '=' && text[24] == '\0';
}

/* ---- info JSON ---- */

int iva_gorup_trans_info_to_json(cJSON **json, char **text, int64_t face_id, const char *face_token,
                                 const IVA_GROUP_FEATURE_INFO_ST *model)
{
    /* On success the caller owns both results: *json is released with cJSON_Delete and *text with
       bl_free. When a later step fails, both are left NULL and nothing needs releasing. */
    if (json == NULL || text == NULL || face_token == NULL || model == NULL)
        PARAM_ERR();
    *text = NULL;
    *json = cJSON_CreateObject();
    if (*json == NULL) {
        GRP_ERR("cJSON_CreateObject fail !!!\n");
        return -1;
    }
    char id[32];
    /* The id is stored as a string because cJSON keeps numbers as doubles, which are exact only up
       to 2^53. As a number, 9007199254740993 would come back as 9007199254740992. */
    snprintf(id, sizeof(id), "%" PRId64, face_id);
    cJSON_AddStringToObject(*json, "face_id", id);
    cJSON_AddStringToObject(*json, "face_token", face_token);
    cJSON_AddNumberToObject(*json, "feature_alpha", (double)model->alpha);
    cJSON_AddNumberToObject(*json, "feature_beta", (double)model->beta);
    cJSON_AddStringToObject(*json, "feature_version", model->version ? model->version : "");
    char *printed = cJSON_PrintUnformatted(*json);
    if (printed == NULL) {
        GRP_ERR("cJSON_PrintUnformatted fail !!!\n");
        cJSON_Delete(*json);
        *json = NULL;
        return -1;
    }
    *text = bl_strdup(printed);
    /* The printed text belongs to cJSON's allocator, so it is copied with bl_strdup and released
       here. Callers can then use bl_free without knowing where the text came from. */
    cJSON_free(printed);
    if (*text == NULL) {
        cJSON_Delete(*json);
        *json = NULL;
        return -1;
    }
    return 0;
}

/* Fields that are missing or of the wrong type leave the model unchanged, and the call still
   returns 0. Callers therefore have to set defaults first. model->version must point at
   version_size writable bytes, or be NULL to skip the version. */
int iva_gorup_trans_json_to_info(const char *text, IVA_GROUP_FEATURE_INFO_ST *model, uint32_t version_size)
{
    if (text == NULL || model == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    cJSON *json = cJSON_Parse(text);
    if (json == NULL) {
        GRP_ERR("cJSON_Parse error !!!\n");
        return -1;
    }
    const cJSON *alpha = cJSON_GetObjectItemCaseSensitive(json, "feature_alpha");
    const cJSON *beta = cJSON_GetObjectItemCaseSensitive(json, "feature_beta");
    const cJSON *version = cJSON_GetObjectItemCaseSensitive(json, "feature_version");
    if (cJSON_IsNumber(alpha))
        model->alpha = (float)alpha->valuedouble;
    if (cJSON_IsNumber(beta))
        model->beta = (float)beta->valuedouble;
    /* A version that is too long is cut to version_size - 1 characters and still terminated. */
    if (cJSON_IsString(version) && model->version && version_size > 0)
        snprintf(model->version, version_size, "%s", version->valuestring);
    cJSON_Delete(json);
    return 0;
}

/* ---- face crops ---- */

static int feature_size_allowed(uint32_t len)
{
    /* The check for a size above 0 comes first, so an unset rule lets any length through. */
    if (g_feature_size > 0 && (uint32_t)g_feature_size != len) {
        GRP_ERR("feature_size %u illegal,should be %d !!!\n", len, g_feature_size);
        return 0;
    }
    return 1;
}

/* Writes the crop of face_id from bytes (crop_path null) or from a file. */
static int write_crop(const IVA_GROUP_STOR_PATH_ST *paths, int64_t face_id, const char *face_token,
                      const IVA_GROUP_FEATURE_INFO_ST *model, const uint8_t *feature, uint32_t feature_len,
                      const uint8_t *crop, uint32_t crop_len, const char *crop_path)
{
    /* The size is checked before anything touches the disk, so a refused feature leaves an
       existing crop as it was. */
    if (!feature_size_allowed(feature_len))
        return -1;
    char path[IVA_GROUP_PATH_SIZE];
    if (iva_group_make_face_path(path, sizeof(path), paths->data_path, face_id) != 0)
        return -1;
    cJSON *json;
    char *text;
    if (iva_gorup_trans_info_to_json(&json, &text, face_id, face_token, model) != 0) {
        GRP_ERR("iva_gorup_trans_info_to_json fail !!!\n");
        return -1;
    }
    iva_group_dq_data rec;
    memset(&rec, 0, sizeof(rec));
    rec.magic = IVA_GROUP_DQ_HEAD_MAGIC;
    /* The terminator is not counted. With 120 characters of JSON and a 512-byte feature, data_len
       becomes 632. */
    rec.json_len = (uint32_t)strlen(text);
    rec.feature_len = feature_len;
    rec.data_len = rec.json_len + feature_len;
    rec.json = text;
    /* The cast only drops const to fit the field. The record borrows both the feature and the JSON
       text, so neither may be freed before the file call returns. */
    rec.feature = (uint8_t *)feature;
    int ret = crop_path ? iva_group_file_copy_and_insert_dq_data(crop_path, path, &rec)
                        : iva_group_file_copy_mem_and_insert_dq_data(crop, crop_len, path, &rec);
    cJSON_Delete(json);
    bl_free(text);
    /* Only a successful write may fix the size, so a failed first enrolment does not bind later
       ones to its length. */
    if (ret == 0 && g_feature_size == 0)
        g_feature_size = (int32_t)feature_len;
    return ret;
}

int iva_group_stor_add_face_data(const IVA_GROUP_STOR_PATH_ST *paths, int64_t face_id, const char *face_token,
                                 const IVA_GROUP_FACE_ITEM_ST *item)
{
    /* A NULL feature is accepted as long as its length is 0. */
    if (paths == NULL || face_token == NULL || item == NULL || (item->feature == NULL && item->feature_len))
        PARAM_ERR();
    if (item->crop_in_mem)
        return write_crop(paths, face_id, face_token, &item->model, item->feature, item->feature_len,
                          item->crop_data, item->crop.len, NULL);
    if (item->crop.path == NULL)
        PARAM_ERR();
    return write_crop(paths, face_id, face_token, &item->model, item->feature, item->feature_len, NULL, 0,
                      item->crop.path);
}

static void remove_crop(const IVA_GROUP_STOR_PATH_ST *paths, int64_t face_id)
{
    char path[IVA_GROUP_PATH_SIZE];
    if (iva_group_make_face_path(path, sizeof(path), paths->data_path, face_id) == 0)
        iva_group_file_remove(path);
}

/* Stops at IVA_GROUP_BATCH_MAX + 1, which is enough for callers to see that a list is too long and
   keeps the walk bounded if the list never returns to its head. The head itself carries no face
   and is not counted. */
static int list_count(const IVA_GROUP_FACE_ITEM_ST *head)
{
    int n = 0;
    for (const IVA_GROUP_FACE_ITEM_ST *it = head->next; it && it != head && n <= IVA_GROUP_BATCH_MAX; it = it->next)
        n++;
    return n;
}

/* Begins no transaction itself: the caller must have one open and roll it back on failure, since
   only crop files are cleaned up here. out needs one element per list entry. row is scratch space,
   overwritten for each face. */
int iva_group_stor_add_feature(sqlite3 *db, const IVA_GROUP_STOR_PATH_ST *paths, IVA_GROUP_FACE_ITEM_ST *head,
                               IVA_GROUP_DB_FACE_ROW_ST *row, IVA_GROUP_ONE_FACE_ST *out)
{
    if (db == NULL || paths == NULL || paths->data_path[0] == '\0' || head == NULL || row == NULL || out == NULL)
        PARAM_ERR();
    int n = list_count(head);
    if (n == 0) {
        GRP_ERR("no face!!!\n");
        return -1;
    }
    if (n > IVA_GROUP_BATCH_MAX) {
        GRP_ERR("too many faces!!!\n");
        return -1;
    }
    sqlite3_stmt *stmt = NULL;
    int written = 0, ret = 0, i = 0;
    for (IVA_GROUP_FACE_ITEM_ST *it = head->next; it != head; it = it->next, i++) {
        memset(&out[i], 0, sizeof(out[i]));
        if (iva_group_stor_make_face_token(out[i].face_token, sizeof(out[i].face_token)) != 0) {
            GRP_ERR("iva_group_stor_make_face_token fail !!!\n");
            ret = -1;
            break;
        }
        if (iva_group_translate_face_info(it, row, out[i].face_token, 1) != 0) {
            GRP_ERR("iva_group_translate_face_info fail !!!\n");
            ret = -1;
            break;
        }
        row->count = 1;
        /* The column name is mapped in place, and this must happen before the prepare below, which
           builds its statement from the row. */
        if (group_db_map_trans_col_name_cmn(row->values[0].col_name, row->values[0].col_name, &g_col_define) != 0) {
            GRP_ERR("group_db_map_trans_text_col_name %s err !!!\n", row->values[0].col_name);
            ret = -1;
            break;
        }
        /* Prepared once from the first row and reused for the rest, which works because each row
           is built with the same single column. */
        if (stmt == NULL && iva_group_db_face_add_prepare(&stmt, row, db) != 0) {
            GRP_ERR("iva_group_db_face_add_prepare fail !!!\n");
            ret = -1;
            break;
        }
        if (sqlite3_clear_bindings(stmt) != SQLITE_OK) {
            GRP_ERR("sqlite3_clear_bindings fail,err is %s !!!\n", sqlite3_errmsg(db));
            ret = -1;
            break;
        }
        /* A statement that has been stepped must be reset before it can run again. On the first
           pass this has no effect. */
        sqlite3_reset(stmt);
        if (iva_group_db_face_add(row, db, stmt) != 0) {
            GRP_ERR("iva_group_db_face_add fail !!!\n");
            ret = -1;
            break;
        }
        int64_t face_id;
        /* The crop path is built from the face id, which exists only after the insert, so the row
           has to come before the file. */
        if (iva_group_db_get_last_insert_rowid(db, &face_id) != 0) {
            GRP_ERR("iva_group_db_get_last_insert_rowid fail !!!\n");
            ret = -1;
            break;
        }
        if (iva_group_stor_add_face_data(paths, face_id, out[i].face_token, it) != 0) {
            GRP_ERR("iva_group_stor_add_face_data fail !!!\n");
            ret = -1;
            break;
        }
        /* The id is recorded and counted only once the crop is on disk, so the first `written`
           entries of out are exactly those with a finished crop. */
        out[i].face_id = face_id;
        written++;
    }
    if (ret != 0) {
        GRP_ERR("add face fail,remove jpg and rollback !!!\n");
        /* If the third of five faces fails at its insert, written is 2 and the crops of out[0] and
           out[1] are removed. Their rows disappear with the caller's rollback. */
        for (int k = 0; k < written; k++)
            remove_crop(paths, out[k].face_id);
    }
    /* sqlite3_finalize accepts NULL, so leaving the loop before the prepare needs no special case. */
    sqlite3_finalize(stmt);
    return ret;
}

/* Inserts only the face row. The id argument is ignored because the backup assigns its own, and no
   crop is written, as crops are stored once under the main database's id. The caller provides the
   transaction. */
int iva_group_stor_add_feature_dbbak(sqlite3 *bak, const char *face_token, int64_t face_id,
                                     IVA_GROUP_DB_FACE_ROW_ST *row)
{
    (void)face_id;
    if (bak == NULL || face_token == NULL || row == NULL)
        PARAM_ERR();
    /* The translation needs an item, but just the token matters here, so a zeroed one is passed. */
    IVA_GROUP_FACE_ITEM_ST dummy;
    memset(&dummy, 0, sizeof(dummy));
    if (iva_group_translate_face_info(&dummy, row, face_token, 1) != 0)
        return -1;
    row->count = 1;
    sqlite3_stmt *stmt = NULL;
    if (iva_group_db_face_add_prepare(&stmt, row, bak) != 0)
        return -1;
    int ret = iva_group_db_face_add(row, bak, stmt);
    sqlite3_finalize(stmt);
    return ret;
}

/* Mirrors one enrolled face on the backup with the backup's own row ids.
 * Returns 0, or -1 after rolling the backup back. */
static int mirror_on_backup(sqlite3 *bak, const char *face_token, const IVA_GROUP_IMAGE_INFO_ST *image)
{
    /* If the begin fails there is nothing to undo, so this path returns without a rollback. */
    if (iva_group_db_transaction_begin(bak) != 0) {
        GRP_ERR("dbbak:iva_group_db_transaction_begin fail !!!\n");
        return -1;
    }
    IVA_GROUP_DB_FACE_ROW_ST row;
    memset(&row, 0, sizeof(row));
    int64_t face_id = 0, image_id = 0;
    int ret = -1;
    if (iva_group_stor_add_feature_dbbak(bak, face_token, 0, &row) != 0)
        GRP_ERR("dbbak:iva_group_stor_add_feature_dbbak fail !!!\n");
    else if (iva_group_db_get_last_insert_rowid(bak, &face_id) != 0 || iva_group_db_add_one_image(bak, image) != 0)
        GRP_ERR("dbbak:iva_group_db_add_one_image fail !!!\n");
    else if (iva_group_db_get_last_insert_rowid(bak, &image_id) != 0 ||
             iva_group_db_bind_image(bak, image_id, (uint64_t)face_id) != 0)
        GRP_ERR("dbbak:iva_group_db_bind_image fail !!!\n");
    else
        ret = 0;
    if (ret == 0 && iva_group_db_transaction_commit(bak) != 0) {
        GRP_ERR("dbbak:iva_group_db_transaction_commit fail !!!\n");
        ret = -1;
    }
    if (ret != 0)
        iva_group_db_transaction_rollback(bak);
    return ret;
}

/* Inserts the image row and binds it to face_id on the main database. */
static int add_image_row(sqlite3 *db, const IVA_GROUP_IMAGE_INFO_ST *image, int64_t face_id)
{
    int ret = iva_group_db_add_one_image(db, image);
    if (ret != 0) {
        GRP_ERR("iva_group_db_add_one_image fail !!!\n");
        return ret;
    }
    /* Read straight after the insert, since any further insert on this connection would change the
       value. */
    int64_t image_id;
    if (iva_group_db_get_last_insert_rowid(db, &image_id) != 0) {
        GRP_ERR("iva_group_db_get_last_insert_rowid fail !!!\n");
        return -1;
    }
    if (iva_group_db_bind_image(db, image_id, (uint64_t)face_id) != 0) {
        GRP_ERR("iva_group_db_bind_image fail !!!\n");
        return -1;
    }
    return 0;
}

/* Commits the main transaction, or rolls it back; -1 when it did not commit. */
static int finish_main(sqlite3 *db, int ok)
{
    if (ok && iva_group_db_transaction_commit(db) == 0)
        return 0;
    if (ok)
        GRP_ERR("iva_group_db_transaction_commit fail !!!\n");
    if (iva_group_db_transaction_rollback(db) != 0)
        GRP_ERR("iva_group_db_transaction_rollback fail !!!\n");
    return -1;
}

/* Stores the enrolment picture at its token path. *created tells whether
 * this call wrote the file. A picture whose token is stored already gives
 * IVA_GROUP_ERR_IMAGE_EXIST; a file without a row (left by an interrupted
 * enrolment) is written anew. */
static int store_picture(sqlite3 *db, const IVA_GROUP_FACE_ITEM_ST *item, const char *path, const char *token,
                         int *created)
{
    int present = 0;
    *created = 0;
    if (iva_group_db_detect_image_token(db, token, &present) != 0)
        return -1;
    /* The existing file belongs to another image row. *created is still 0 at this point, which
       stops the caller's cleanup from deleting that file. */
    if (present) {
        GRP_ERR("make_orig_image_path image is exist!!!\n");
        return IVA_GROUP_ERR_IMAGE_EXIST;
    }
    int ret;
    if (item->image_in_mem) {
        ret = iva_group_file_write_from_mem(item->image_data, item->image.len, path);
        if (ret != 0)
            GRP_ERR("iva_group_file_write_from_mem fail!!!\n");
    } else {
        ret = iva_group_file_copy(item->image.path, path);
        if (ret != 0)
            GRP_ERR("iva_group_file_copy fail!!!\n");
    }
    *created = ret == 0;
    return ret;
}

/* Enrols exactly one face: face row and crop, image token, picture file, image row and binding,
   then commit and backup. The return value reflects the main database only; a backup problem is
   reported through backup_failed, which may be NULL. A picture that is already stored gives
   IVA_GROUP_ERR_IMAGE_EXIST. */
int iva_group_stor_add_one_face(sqlite3 *db, sqlite3 *bak, const IVA_GROUP_STOR_PATH_ST *paths,
                                IVA_GROUP_FACE_ITEM_ST *head, IVA_GROUP_ONE_FACE_ST *out, int *backup_failed)
{
    if (db == NULL || bak == NULL || paths == NULL || head == NULL || out == NULL)
        PARAM_ERR();
    if (backup_failed)
        *backup_failed = 0;
    int n = list_count(head);
    if (n == 0) {
        GRP_ERR("no face!!!\n");
        return -1;
    }
    if (n > 1) {
        GRP_ERR("too many faces,only accept one face!!!\n");
        return -1;
    }
    IVA_GROUP_FACE_ITEM_ST *item = head->next;
    /* Checked before the transaction begins, so this early return has nothing to roll back. */
    if ((item->image_in_mem && item->image_data == NULL) || (!item->image_in_mem && item->image.path == NULL))
        PARAM_ERR();
    if (iva_group_db_transaction_begin(db) != 0) {
        GRP_ERR("iva_group_db_transaction_begin fail !!!\n");
        return -1;
    }
    IVA_GROUP_DB_FACE_ROW_ST row;
    IVA_GROUP_IMAGE_INFO_ST image;
    memset(&row, 0, sizeof(row));
    memset(&image, 0, sizeof(image));
    int picture_created = 0, crop_written = 0;
    int ret = iva_group_stor_add_feature(db, paths, head, &row, out);
    /* iva_group_stor_add_feature removes its own crops when it fails, so the cleanup below is
       needed only if a later step goes wrong. */
    crop_written = ret == 0;
    if (ret == 0) {
        ret = item->image_in_mem
                  ? iva_group_stor_make_image_token(item->image_data, item->image.len, image.image_token,
                                                    sizeof(image.image_token))
                  : iva_group_stor_make_image_token_by_path(item->image.path, image.image_token,
                                                            sizeof(image.image_token));
        if (ret != 0)
            GRP_ERR("iva_group_stor_make_image_token fail!!!\n");
    }
    if (ret == 0)
        ret = iva_group_make_token_path(image.image_name, sizeof(image.image_name), paths->jpg_path,
                                        image.image_token);
    if (ret == 0)
        ret = store_picture(db, item, image.image_name, image.image_token, &picture_created);
    if (ret == 0) {
        snprintf(out->image_token, sizeof(out->image_token), "%s", image.image_token);
        snprintf(image.description, sizeof(image.description), "%s", item->description);
        ret = add_image_row(db, &image, out->face_id);
    }
    /* Files do not take part in the SQLite rollback, so they are removed by hand, and the flags
       limit this to files written by this call. */
    if (finish_main(db, ret == 0) != 0) {
        if (crop_written)
            remove_crop(paths, out->face_id);
        if (picture_created)
            iva_group_file_remove(image.image_name);
        /* Passes on the original error, such as IVA_GROUP_ERR_IMAGE_EXIST. If all steps worked and
           only the commit failed, ret is still 0 and -1 is returned instead. */
        return ret != 0 ? ret : -1;
    }
    /* The mirror call must stay on the left of the &&, so that it runs even when the caller passes
       no backup_failed. */
    if (mirror_on_backup(bak, out->face_token, &image) != 0 && backup_failed)
        *backup_failed = 1;
    return 0;
}

/* Enrols a face again from its crop, feature and known image token. No picture is written: its
   path is worked out from the token and stored in the image row. The face gets a new id and a new
   face token. Every failure on the main database returns -1. */
int iva_group_stor_recover_one_face(sqlite3 *db, sqlite3 *bak, const IVA_GROUP_STOR_PATH_ST *paths,
                                    const IVA_GROUP_RECOVER_FACE_ST *rec, int *backup_failed)
{
    /* The image token goes into a file path below, so its form is checked before it is used. */
    if (db == NULL || bak == NULL || paths == NULL || rec == NULL || !iva_group_token_valid(rec->image_token))
        PARAM_ERR();
    if (backup_failed)
        *backup_failed = 0;
    if (iva_group_db_transaction_begin(db) != 0) {
        GRP_ERR("iva_group_db_transaction_begin fail !!!\n");
        return -1;
    }
    IVA_GROUP_FACE_ITEM_ST head, item;
    memset(&item, 0, sizeof(item));
    /* Builds a one-entry list on the stack so that the normal enrolment path can be reused. The
       list is not needed once iva_group_stor_add_feature returns. */
    iva_group_face_list_init(&head);
    item.crop_in_mem = 1;
    item.crop.len = rec->crop_len;
    item.crop_data = rec->crop;
    item.model = rec->model;
    item.feature_len = rec->feature_len;
    item.feature = rec->feature;
    iva_group_face_list_add(&head, &item);
    IVA_GROUP_DB_FACE_ROW_ST row;
    IVA_GROUP_ONE_FACE_ST one;
    IVA_GROUP_IMAGE_INFO_ST image;
    memset(&row, 0, sizeof(row));
    memset(&image, 0, sizeof(image));
    int ret = iva_group_stor_add_feature(db, paths, &head, &row, &one);
    int crop_written = ret == 0;
    if (ret == 0) {
        snprintf(image.image_token, sizeof(image.image_token), "%s", rec->image_token);
        ret = iva_group_make_token_path(image.image_name, sizeof(image.image_name), paths->jpg_path,
                                        rec->image_token);
    }
    if (ret == 0)
        ret = add_image_row(db, &image, one.face_id);
    if (finish_main(db, ret == 0) != 0) {
        if (crop_written)
            remove_crop(paths, one.face_id);
        return -1;
    }
    if (mirror_on_backup(bak, one.face_token, &image) != 0 && backup_failed)
        *backup_failed = 1;
    return 0;
}

/* Stores a picture with no face bound to it. A duplicate gives plain -1 here, unlike enrolment,
   which has a code of its own. *out is written only on success, with the token and path filled in. */
int iva_group_stor_add_one_image(sqlite3 *db, sqlite3 *bak, uint32_t len, const uint8_t *data, const char *jpg_path,
                                 IVA_GROUP_IMAGE_INFO_ST *out, int *backup_failed)
{
    if (db == NULL || bak == NULL || data == NULL || len == 0 || jpg_path == NULL || out == NULL)
        PARAM_ERR();
    if (backup_failed)
        *backup_failed = 0;
    IVA_GROUP_IMAGE_INFO_ST image;
    memset(&image, 0, sizeof(image));
    if (iva_group_stor_make_image_token(data, len, image.image_token, sizeof(image.image_token)) != 0 ||
        iva_group_make_token_path(image.image_name, sizeof(image.image_name), jpg_path, image.image_token) != 0)
        return -1;
    int present = 0;
    if (iva_group_db_detect_image_token(db, image.image_token, &present) != 0)
        return -1;
    if (present) {
        GRP_ERR("make_orig_image_path image is exist!!!\n");
        return -1;
    }
    if (iva_group_db_transaction_begin(db) != 0) {
        GRP_ERR("iva_group_db_transaction_begin fail !!!\n");
        return -1;
    }
    /* The row goes in before the file, so a refused insert leaves no file behind. */
    int ret = iva_group_db_add_one_image(db, &image);
    int written = 0;
    if (ret == 0) {
        ret = iva_group_file_write_from_mem(data, len, image.image_name);
        if (ret != 0)
            GRP_ERR("iva_group_file_write_from_mem fail!!!\n");
        written = ret == 0;
    }
    if (finish_main(db, ret == 0) != 0) {
        if (written)
            iva_group_file_remove(image.image_name);
        return ret != 0 ? ret : -1;
    }
    /* A single insert is atomic by itself in SQLite, so no explicit transaction is opened on the
       backup. A failure sets the flag but does not fail the call. */
    if (iva_group_db_add_one_image(bak, &image) != 0) {
        GRP_ERR("dbbak:iva_group_db_add_one_image fail !!!\n");
        if (backup_failed)
            *backup_failed = 1;
    }
    *out = image;
    return 0;
}

/* Face row with the given id and token plus its picture binding, in one
 * transaction on db. */
static int face_row_and_binding(sqlite3 *db, const char *token, uint64_t face_id, int64_t image_id)
{
    /* The id comes from the caller, unlike in enrolment, so both databases can hold the face under
       the same number. finish_main works on whichever connection it is given. */
    if (iva_group_db_transaction_begin(db) != 0)
        return -1;
    int ret = iva_group_db_add_one_face(db, token, (int64_t)face_id);
    if (ret == 0)
        ret = iva_group_db_bind_image(db, image_id, face_id);
    if (finish_main(db, ret == 0) != 0)
        return ret != 0 ? ret : -1;
    return 0;
}

/* Adds database rows only and writes no crop or picture. One token is generated and used for both
   databases. The main database commits first, and the backup is not touched if that fails.
   token_buf receives the new token. */
int iva_group_stor_add_one_face_db_only(sqlite3 *db, sqlite3 *bak, char *token_buf, int buf_size, uint64_t face_id,
                                        int64_t image_id)
{
    if (db == NULL || bak == NULL || token_buf == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (iva_group_stor_make_face_token(token_buf, buf_size) != 0)
        return -1;
    int ret = face_row_and_binding(db, token_buf, face_id, image_id);
    if (ret != 0)
        return ret;
    return face_row_and_binding(bak, token_buf, face_id, image_id);
}

/* ---- feature updates and reads ---- */

int iva_group_stor_update_feature_by_faceid(const IVA_GROUP_STOR_PATH_ST *paths, int64_t face_id,
                                            const uint8_t *feature, uint32_t feature_len,
                                            const IVA_GROUP_FEATURE_INFO_ST *model, const char *face_token)
{
    if (paths == NULL || feature == NULL || feature_len == 0 || model == NULL || face_token == NULL)
        PARAM_ERR();
    /* write_crop checks this again, but testing here avoids loading the JPEG for a feature that
       would be refused. */
    if (!feature_size_allowed(feature_len))
        return -1;
    char path[IVA_GROUP_PATH_SIZE];
    if (iva_group_make_face_path(path, sizeof(path), paths->data_path, face_id) != 0)
        return -1;
    /* Mode 0 asks only whether the file exists, not whether it can be read or written. */
    if (bl_access(path, 0) != 0) {
        GRP_ERR("could't find feature file !!!\n");
        return -1;
    }
    uint8_t *picture;
    uint32_t picture_len;
    /* The picture is taken into memory without its old record because write_crop writes to this
       same path. The buffer belongs to this function and is freed below. */
    if (iva_group_jpeg_read_to_mem_without_dq_data(path, &picture, &picture_len) != 0) {
        GRP_ERR("read jpg fail !!!\n");
        return -1;
    }
    int ret = write_crop(paths, face_id, face_token, model, feature, feature_len, picture, picture_len, NULL);
    bl_free(picture);
    return ret;
}

/* Writes picture and feature together, so nothing from the old file is needed and, unlike the
   feature-only update, its presence is not checked here. */
int iva_group_stor_update_feature_and_crop_by_faceid(const IVA_GROUP_STOR_PATH_ST *paths, int64_t face_id,
                                                     const char *face_token, const uint8_t *feature,
                                                     uint32_t feature_len, const uint8_t *crop, uint32_t crop_len,
                                                     const IVA_GROUP_FEATURE_INFO_ST *model)
{
    if (paths == NULL || feature == NULL || feature_len == 0 || crop == NULL || crop_len == 0 || model == NULL ||
        face_token == NULL)
        PARAM_ERR();
    return write_crop(paths, face_id, face_token, model, feature, feature_len, crop, crop_len, NULL);
}

/* The caller supplies the buffer in feature->feature and its size in capacity. Only the feature
   bytes are filled in; the id, the token and the length read are not reported. */
int iva_group_stor_get_feature_by_faceid(uint64_t face_id, const char *data_path, IVA_GROUP_FACE_FEATURE_ST *feature,
                                         uint32_t capacity)
{
    if (data_path == NULL || feature == NULL || capacity == 0) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (feature->feature == NULL) {
        GRP_ERR("feature.feature is NULL !!!\n");
        return -1;
    }
    char path[IVA_GROUP_PATH_SIZE];
    uint32_t len;
    if (iva_group_make_face_path(path, sizeof(path), data_path, (int64_t)face_id) != 0 ||
        iva_group_file_get_feature(path, feature->feature, capacity, &len) != 0) {
        GRP_ERR("iva_group_file_get_feature fail !!!\n");
        return -1;
    }
    return 0;
}

/* Fills out with the features of a group's faces. Each out[i].feature must already point at
   feature_len writable bytes. The first problem ends the loop with -1, and entries before it stay
   filled. */
int iva_group_stor_get_group_feature(sqlite3 *db, const char *group_name, const char *data_path,
                                     IVA_GROUP_FACE_FEATURE_ST *out, int count, uint32_t feature_len)
{
    if (db == NULL || group_name == NULL || data_path == NULL || out == NULL || count <= 0) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    IVA_GROUP_FACE_INFO_ST *faces = bl_calloc((uint32_t)count, sizeof(*faces));
    if (faces == NULL) {
        GRP_ERR("malloc fail !!!\n");
        return -1;
    }
    int ret = iva_group_db_get_group_face_info(db, group_name, faces, count);
    if (ret != 0)
        GRP_ERR("iva_group_db_get_group_face_id fail !!!\n");
    for (int i = 0; ret == 0 && i < count; i++) {
        out[i].face_id = faces[i].face_id;
        snprintf(out[i].face_token, sizeof(out[i].face_token), "%s", faces[i].face_token);
        char path[IVA_GROUP_PATH_SIZE];
        uint32_t len = 0;
        if (out[i].feature == NULL) {
            GRP_ERR("feature[%d].feature is NULL !!!\n", i);
            ret = -1;
        } else if (iva_group_make_face_path(path, sizeof(path), data_path, (int64_t)faces[i].face_id) != 0 ||
                   iva_group_file_get_feature(path, out[i].feature, feature_len, &len) != 0) {
            GRP_ERR("iva_group_file_get_feature fail !!!\n");
            ret = -1;
        } else if (len != feature_len) {
            GRP_ERR("expect feature size %u but get %u !!!\n", feature_len, len);
            ret = -1;
        }
    }
    bl_free(faces);
    return ret;
}

/* Translates every condition column (and the sort column) in place. */
static int translate_search(IVA_GROUP_DB_SEARCH_ST *search)
{
    /* The count comes from the caller and indexes cond, so it is checked against the array size
       before the loop. */
    if (search->count < 0 || search->count > IVA_GROUP_COND_MAX)
        return -1;
    /* Source and target are the same buffer, so the caller's search holds database names
       afterwards. If a later name is refused, the earlier ones have already been changed. */
    for (int i = 0; i < search->count; i++)
        if (group_db_map_trans_col_name_cmn(search->cond[i].col_name, search->cond[i].col_name, &g_col_define) != 0)
            return -1;
    if (search->append.order_enable &&
        group_db_map_trans_col_name_cmn(search->append.order_col, search->append.order_col, &g_col_define) != 0) {
        GRP_ERR("group_db_map_trans_col_name_cmn %.32s fail !!!\n", search->append.order_col);
        return -1;
    }
    return 0;
}

/* Changes the column names in search while translating them, so callers should fill the structure
   anew for each query. */
int iva_group_stor_get_count(IVA_GROUP_DB_SEARCH_ST *search, int64_t *count, sqlite3 *db)
{
    if (search == NULL || count == NULL || db == NULL || translate_search(search) != 0)
        return -1;
    return iva_group_db_get_face_count(search, count, db);
}

int iva_group_stor_face_search(IVA_GROUP_DB_SEARCH_ST *search, iva_group_db_row_callback cb, void *arg, sqlite3 *db)
{
    if (search == NULL || cb == NULL || db == NULL || translate_search(search) != 0)
        return -1;
    return iva_group_db_face_search(search, db, cb, arg);
}

/* Carries the caller's callback and buffer through the single user pointer that the database layer
   passes on. */
typedef struct {
    const char *data_path;
    iva_group_db_row_callback cb;
    /* Has two roles: each face's feature is read into it, and it is then given to cb as its first
       argument. It must hold at least g_feature_size bytes. */
    void *user_buf;
} getall_ctx;

static int iva_group_stor_face_getallitems_cb(void *user, int ncol, char **values, char **names)
{
    getall_ctx *ctx = user;
    if (ncol != 4 || ctx->user_buf == NULL)
        return -1;
    for (int i = 0; i < 4; i++)
        if (values[i] == NULL || names[i] == NULL)
            return -1;
    char path[IVA_GROUP_PATH_SIZE];
    uint32_t len;
    /* Column 1 holds the face id as text, and the crop path is built from it. */
    int64_t face_id = strtoll(values[1], NULL, 10);
    /* The size is tested first because it serves as the buffer capacity; an unset size of 0 gives
       no usable limit. */
    if (g_feature_size <= 0 || iva_group_make_face_path(path, sizeof(path), ctx->data_path, face_id) != 0 ||
        iva_group_file_get_feature(path, ctx->user_buf, (uint32_t)g_feature_size, &len) != 0) {
        GRP_ERR("iva_group_stor_face_getallitems_cb error !!!\n");
        /* Returning 0 skips this face without calling cb and without reporting an error for the
           row. */
        return 0;
    }
    /* The buffer is overwritten for the next row, so cb has to use or copy the feature before it
       returns. */
    return ctx->cb(ctx->user_buf, 4, values, names);
}

int iva_group_stor_face_getallitems(sqlite3 *db, const char *data_path, iva_group_db_row_callback cb, void *user_buf)
{
    if (db == NULL || data_path == NULL || cb == NULL)
        PARAM_ERR();
    getall_ctx ctx = {data_path, cb, user_buf};
    return iva_group_db_face_getallitems_callback(db, iva_group_stor_face_getallitems_cb, &ctx);
}
