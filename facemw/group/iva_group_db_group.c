/* Fixed statements on groups, group bindings, pictures and picture
 * bindings. Names and tokens are bound to named parameters; only table
 * names and decimal ids are formatted into the texts. */
#define BL_SOURCE_NAME "iva_group_db.c"
#include "iva_group_db.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "bl_memory.h"

/* Returns from the function that uses it, so it has to stand before any statement is prepared;
   after that point the early return would leave the statement unfinalized. The do/while wrapper
   makes it one statement, which lets it follow an if without braces. */
#define PARAM_MISSING()                                                                                          \
    do {                                                                                                         \
        GRP_ERR("input param is NULL !!!\n");                                                                    \
        return -1;                                                                                               \
    } while (0)

/* Prepares sql and binds the n named texts; -1 (finalized) on failure. */
static int prepare_bound(sqlite3 *db, const char *sql, int n, const char *const *names, const char *const *texts,
                         sqlite3_stmt **stmt)
{
    /* Logs the text with its placeholders, before binding, so the bound names and tokens do not
       show up in this line. */
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, stmt) != 0)
        return -1;
    /* names[i] and texts[i] belong together by index. With n = 0 the loop body does not run, which
       is why callers without parameters may pass NULL for both arrays. */
    for (int i = 0; i < n; i++) {
        /* A statement with a failed bind must not be run, since SQLite reads an unbound parameter
           as NULL and the query would quietly match or store something else. Clearing *stmt leaves
           the caller no dangling handle. */
        if (iva_group_db_bind_named_text(*stmt, names[i], texts[i]) != 0) {
            sqlite3_finalize(*stmt);
            *stmt = NULL;
            return -1;
        }
    }
    return 0;
}

/* Judges the result code that ended a row loop. Callers must drain the loop first, because a
   leftover SQLITE_ROW counts as failure here just like a real error. It must also run before
   sqlite3_finalize, since the error message is fetched through the statement's own connection. */
static int step_end(sqlite3_stmt *stmt, int rc)
{
    if (rc != SQLITE_DONE) {
        GRP_ERR("sqlite3_step fail,err is %s !!!\n", sqlite3_errmsg(sqlite3_db_handle(stmt)));
        return -1;
    }
    return 0;
}

/* Shared by the deletes that are keyed by a numeric id. fmt must take exactly a %s for the table
   and then a PRId64 for the id, in that order. */
static int run_id_statement(sqlite3 *db, const char *fmt, const char *table, uint64_t id)
{
    if (db == NULL)
        PARAM_MISSING();
    char sql[IVA_GROUP_SQL_SIZE];
    /* SQLite integers are signed 64-bit, so the id is printed as int64_t. An id of
       18446744073709551615 becomes -1, the same bit pattern that the (uint64_t) casts on reading
       turn back into the original value. */
    snprintf(sql, sizeof(sql), fmt, table, (int64_t)id);
    return iva_group_db_run(db, sql, 0, NULL, NULL);
}

/* ---- groups ---- */

int iva_group_db_add_group(sqlite3 *db, const char *group_name)
{
    /* An empty name is refused here and in the rename, so these two functions do not store a group
       with an empty name. The lookups below accept an empty string and simply search for it. */
    if (db == NULL || group_name == NULL || group_name[0] == '\0')
        PARAM_MISSING();
    const char *names[] = {":group_name"};
    sqlite3_stmt *stmt;
    /* The address of the single pointer group_name serves as a one-element array of texts,
       matching names. "insert or abort" undoes the failed insert on a constraint conflict but
       leaves a surrounding transaction open. */
    if (prepare_bound(db, "insert or abort into " GROUP_TABLE " (group_name) VALUES (:group_name) ", 1, names,
                      &group_name, &stmt) != 0)
        return -1;
    /* The step runs as an argument, and its result code is translated together with
       IVA_GROUP_ERR_GROUP_EXIST, so the caller gets a code instead of a raw SQLite result. The
       statement is finalized whatever the outcome. */
    int ret = iva_group_db_insert_result(db, sqlite3_step(stmt), IVA_GROUP_ERR_GROUP_EXIST);
    sqlite3_finalize(stmt);
    return ret;
}

/* Answers through *present, normalized to 0 or 1, while the return value reports only whether the
   query worked. On failure *present keeps its old value. */
int iva_group_db_detect_group_name(sqlite3 *db, const char *group_name, int *present)
{
    if (db == NULL || group_name == NULL || present == NULL)
        PARAM_MISSING();
    const char *names[] = {":group_name"};
    int64_t count = 0;
    if (iva_group_db_run_count(db, "SELECT COUNT(*) FROM " GROUP_TABLE " WHERE group_name = :group_name ", 1, names,
                               &group_name, &count) != 0)
        return -1;
    *present = count != 0;
    return 0;
}

int iva_group_db_change_group_name(sqlite3 *db, const char *old_name, const char *new_name)
{
    if (db == NULL || old_name == NULL || new_name == NULL || old_name[0] == '\0' || new_name[0] == '\0')
        PARAM_MISSING();
    /* The new name comes first in both arrays; swapping one array without the other would reverse
       the rename. If no row carries old_name, the UPDATE changes nothing, and SQLite does not
       treat that as an error. */
    const char *names[] = {":new_group_name", ":old_group_name"};
    const char *texts[] = {new_name, old_name};
    return iva_group_db_run(db, "UPDATE " GROUP_TABLE " SET group_name=:new_group_name WHERE group_name=:old_group_name ",
                            2, names, texts);
}

/* A missing group and a failed query both give -1, so callers cannot tell them apart from the
   result. In either case *group_id is left untouched. */
int iva_group_db_get_group_id(const char *group_name, uint64_t *group_id, sqlite3 *db)
{
    if (db == NULL || group_name == NULL || group_id == NULL)
        PARAM_MISSING();
    const char *names[] = {":group_name"};
    sqlite3_stmt *stmt;
    if (prepare_bound(db, "SELECT group_id FROM " GROUP_TABLE " WHERE group_name = :group_name;", 1, names,
                      &group_name, &stmt) != 0)
        return -1;
    int64_t id;
    int found = 0;
    int ret = iva_group_db_step_count(stmt, &id, &found);
    sqlite3_finalize(stmt);
    /* found is needed beside ret, because a query that returns no row is still a successful one
       and id would then hold no usable value. */
    if (ret != 0 || !found)
        return -1;
    *group_id = (uint64_t)id;
    return 0;
}

/* The statement names only the group table. Binding rows are keyed by group_id and have their own
   delete in iva_group_db_unbind_by_groupid, which works from the id and so does not need the group
   row to exist. */
int iva_group_db_delete_group(uint64_t group_id, sqlite3 *db)
{
    return run_id_statement(db, "DELETE FROM %s WHERE group_id = %" PRId64 ";", GROUP_TABLE, group_id);
}

int iva_group_db_get_group_count(sqlite3 *db, int *count)
{
    if (db == NULL || count == NULL)
        PARAM_MISSING();
    int64_t value = *count;
    if (iva_group_db_run_count(db, "SELECT COUNT(*) FROM " GROUP_TABLE ";", 0, NULL, NULL, &value) != 0)
        return -1;
    *count = (int)value;
    return 0;
}

/* Copies up to capacity names, in no fixed order since the query has no ORDER BY. The number
   stored is not reported, so entries past the last name keep whatever the caller had put there. */
int iva_group_db_get_group_name(sqlite3 *db, char (*names)[IVA_GROUP_NAME_SIZE], int capacity)
{
    if (db == NULL || names == NULL || capacity <= 0)
        PARAM_MISSING();
    sqlite3_stmt *stmt;
    if (prepare_bound(db, "SELECT group_name FROM " GROUP_TABLE ";", 0, NULL, NULL, &stmt) != 0)
        return -1;
    int rc, stored = 0;
    /* Rows beyond capacity are still stepped over instead of breaking out, because step_end
       accepts only SQLITE_DONE. With capacity 2 and 5 groups, two names are copied, three rows are
       skipped and the result is 0. */
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(stmt, 0);
        /* sqlite3_column_text gives NULL for an SQL NULL. Such a row is skipped without using up a
           slot, so the stored names stay contiguous. */
        if (name && stored < capacity)
            iva_group_copy_text(names[stored++], IVA_GROUP_NAME_SIZE, name);
    }
    int ret = step_end(stmt, rc);
    sqlite3_finalize(stmt);
    return ret;
}

int iva_group_db_get_group_base_info(sqlite3 *db, IVA_GROUP_BASE_INFO_ST *out, int capacity)
{
    if (db == NULL || out == NULL || capacity <= 0)
        PARAM_MISSING();
    sqlite3_stmt *stmt;
    if (prepare_bound(db, "SELECT group_id,group_name FROM " GROUP_TABLE ";", 0, NULL, NULL, &stmt) != 0)
        return -1;
    int rc, stored = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(stmt, 1);
        /* Id and name are written under the same index, and stored moves on only after both, so an
           entry does not mix two rows. A row without a name is dropped together with its id. */
        if (name && stored < capacity) {
            out[stored].group_id = (uint64_t)sqlite3_column_int64(stmt, 0);
            iva_group_copy_text(out[stored].group_name, IVA_GROUP_NAME_SIZE, name);
            stored++;
        }
    }
    int ret = step_end(stmt, rc);
    sqlite3_finalize(stmt);
    return ret;
}

/* ---- group bindings ---- */

static const char *const pair_names[] = {":group_name", ":face_token"};

/* 1 when the (group, face) pair is bound, 0 when not, -1 on failure. */
static int pair_bound(sqlite3 *db, const char *group_name, const char *face_token)
{
    const char *texts[] = {group_name, face_token};
    sqlite3_stmt *stmt;
    /* Both subqueries yield NULL when the name or token is unknown, and a comparison with NULL
       matches no row. An unknown group or face is therefore reported as "not bound", not as an
       error. */
    if (prepare_bound(db,
                      "select group_id from " BUNDLE_TABLE " where group_id = (select group_id from " GROUP_TABLE
                      " where group_name = :group_name) and face_id = (select face_id from " FACE_TABLE
                      " where face_token = :face_token);",
                      2, pair_names, texts, &stmt) != 0)
        return -1;
    int64_t id;
    int found = 0;
    int ret = iva_group_db_step_count(stmt, &id, &found);
    sqlite3_finalize(stmt);
    /* The selected group_id itself is thrown away; only whether a row came back matters. */
    return ret != 0 ? -1 : found;
}

int iva_group_db_bind_face(sqlite3 *db, const char *group_name, const char *face_token)
{
    if (db == NULL || group_name == NULL || face_token == NULL)
        PARAM_MISSING();
    /* The pair is checked first so that a repeated bind gives IVA_GROUP_ERR_ALREADY_BIND instead
       of a plain failure. The result has three states, so the negative case must be handled before
       it is used as a truth value. */
    int bound = pair_bound(db, group_name, face_token);
    if (bound < 0)
        return -1;
    if (bound) {
        GRP_ERR("already bind!!!\n");
        return IVA_GROUP_ERR_ALREADY_BIND;
    }
    const char *texts[] = {group_name, face_token};
    /* The ids are resolved inside the insert, so callers need not look them up. An unknown name or
       token makes its subquery NULL, and whether such a row is accepted is then decided by the
       table's constraints. */
    return iva_group_db_run(db,
                            "insert into " BUNDLE_TABLE " (group_id,face_id) VALUES ( (select group_id from " GROUP_TABLE
                            " where group_name = :group_name), (select face_id from " FACE_TABLE
                            " where face_token = :face_token));",
                            2, pair_names, texts);
}

int iva_group_db_unbind_face(sqlite3 *db, const char *group_name, const char *face_token)
{
    if (db == NULL || group_name == NULL || face_token == NULL)
        PARAM_MISSING();
    int bound = pair_bound(db, group_name, face_token);
    if (bound < 0)
        return -1;
    /* Unbinding a pair that is not bound is logged but returns 0, so repeating the call is
       harmless to callers that check the result. This differs from iva_group_db_bind_face, where
       the repeated call has its own error code. */
    if (!bound) {
        GRP_ERR("not bind!!!\n");
        return 0;
    }
    const char *texts[] = {group_name, face_token};
    return iva_group_db_run(db,
                            "DELETE FROM " BUNDLE_TABLE " WHERE group_id = (SELECT group_id FROM " GROUP_TABLE
                            " WHERE group_name = :group_name) AND face_id = (SELECT face_id FROM " FACE_TABLE
                            " WHERE face_token = :face_token);",
                            2, pair_names, texts);
}

/* Keyed by face_id alone, so one call removes the face from every group it is bound to. The face
   and group rows are not named by the statement. */
int iva_group_db_unbind_face_in_all_group(sqlite3 *db, uint64_t face_id)
{
    return run_id_statement(db, "DELETE FROM %s WHERE face_id=%" PRId64 ";", BUNDLE_TABLE, face_id);
}

int iva_group_db_unbind_by_groupid(uint64_t group_id, sqlite3 *db)
{
    return run_id_statement(db, "DELETE FROM %s WHERE group_id = %" PRId64 ";", BUNDLE_TABLE, group_id);
}

int iva_group_db_clear_all_bundle(sqlite3 *db)
{
    if (db == NULL)
        PARAM_MISSING();
    return iva_group_db_run(db, "DELETE FROM " BUNDLE_TABLE ";", 0, NULL, NULL);
}

/* An unknown group makes the subquery NULL, which matches no binding, so the result is a count of
   0 with return value 0. Callers who must tell "empty" from "no such group" need
   iva_group_db_detect_group_name as well. */
int iva_group_db_get_group_face_cnt(sqlite3 *db, int *count, const char *group_name)
{
    if (db == NULL || count == NULL || group_name == NULL)
        PARAM_MISSING();
    const char *names[] = {":group_name"};
    int64_t value = 0;
    if (iva_group_db_run_count(db,
                               "SELECT COUNT(*)  FROM " BUNDLE_TABLE " WHERE group_id=(SELECT group_id FROM " GROUP_TABLE
                               " WHERE group_name=:group_name);",
                               1, names, &group_name, &value) != 0)
        return -1;
    *count = (int)value;
    return 0;
}

/* Walks the rows of a statement bound to one group name, calling store for
 * each row while fewer than capacity were stored. */
typedef void (*row_store_fn)(sqlite3_stmt *stmt, void *out, int index);

/* Runs a query whose one parameter is :group_name and leaves the layout of each entry to store.
   Since out is a void pointer, the caller must pair the store function with the right array type,
   holding at least capacity elements; the compiler cannot check this. */
static int walk_group_rows(sqlite3 *db, const char *sql, const char *group_name, void *out, int capacity,
                           row_store_fn store)
{
    const char *names[] = {":group_name"};
    sqlite3_stmt *stmt;
    if (prepare_bound(db, sql, 1, names, &group_name, &stmt) != 0)
        return -1;
    int rc, stored = 0;
    /* Surplus rows are read but not stored, so the loop ends on SQLITE_DONE and a short buffer
       still gives success. Breaking out at capacity would make step_end report an error. */
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (stored < capacity)
            store(stmt, out, stored++);
    int ret = step_end(stmt, rc);
    sqlite3_finalize(stmt);
    return ret;
}

/* out is viewed as an array of fixed-size token rows, so index advances by IVA_GROUP_TOKEN_SIZE
   bytes at a time. The token must be column 0 of the query. */
static void store_token(sqlite3_stmt *stmt, void *out, int index)
{
    iva_group_copy_text(((char(*)[IVA_GROUP_TOKEN_SIZE])out)[index], IVA_GROUP_TOKEN_SIZE,
                        sqlite3_column_text(stmt, 0));
}

static void store_face_id(sqlite3_stmt *stmt, void *out, int index)
{
    ((uint64_t *)out)[index] = (uint64_t)sqlite3_column_int64(stmt, 0);
}

static void store_face_info(sqlite3_stmt *stmt, void *out, int index)
{
    IVA_GROUP_FACE_INFO_ST *info = &((IVA_GROUP_FACE_INFO_ST *)out)[index];
    /* The entry is cleared before it is filled, so no bytes from an earlier use of the caller's
       buffer remain in it. The column order, id then token, must match the SELECT in
       iva_group_db_get_group_face_info. */
    memset(info, 0, sizeof(*info));
    info->face_id = (uint64_t)sqlite3_column_int64(stmt, 0);
    iva_group_copy_text(info->face_token, IVA_GROUP_TOKEN_SIZE, sqlite3_column_text(stmt, 1));
}

int iva_group_db_get_group_face_token(sqlite3 *db, const char *group_name, char (*tokens)[IVA_GROUP_TOKEN_SIZE],
                                      int capacity)
{
    if (db == NULL || group_name == NULL || tokens == NULL || capacity <= 0)
        PARAM_MISSING();
    /* The token lives in the face table, so the join needs all three tables. A binding whose face
       row is gone yields no token here, though iva_group_db_get_group_face_id would still list its
       id. */
    return walk_group_rows(db,
                           "SELECT fc.face_token FROM " FACE_TABLE " fc, " BUNDLE_TABLE " gfb, " GROUP_TABLE
                           " gs WHERE gs.group_id = gfb.group_id AND fc.face_id = gfb.face_id AND gs.group_name = "
                           ":group_name;",
                           group_name, tokens, capacity, store_token);
}

int iva_group_db_get_group_face_id(sqlite3 *db, const char *group_name, uint64_t *ids, int capacity)
{
    if (db == NULL || group_name == NULL || ids == NULL || capacity <= 0)
        PARAM_MISSING();
    /* The face id is already part of the binding row, so the face table is left out of this join. */
    return walk_group_rows(db,
                           "SELECT gfb.face_id FROM  " BUNDLE_TABLE " gfb, " GROUP_TABLE
                           " gs WHERE gs.group_id = gfb.group_id  AND gs.group_name = :group_name;",
                           group_name, ids, capacity, store_face_id);
}

int iva_group_db_get_group_face_info(sqlite3 *db, const char *group_name, IVA_GROUP_FACE_INFO_ST *out, int capacity)
{
    if (db == NULL || group_name == NULL || out == NULL || capacity <= 0)
        PARAM_MISSING();
    return walk_group_rows(db,
                           "SELECT fc.face_id,fc.face_token FROM " FACE_TABLE " fc, " BUNDLE_TABLE " gfb, " GROUP_TABLE
                           " gs WHERE gs.group_id = gfb.group_id AND fc.face_id = gfb.face_id AND gs.group_name = "
                           ":group_name;",
                           group_name, out, capacity, store_face_info);
}

/* Goes from picture token to picture, to its face, to the groups bound to that face. The inner
   SELECT is used as a single value, for which SQLite takes the first row; a picture without a face
   gives NULL and so no groups. Both functions below share this text and its :image_token
   parameter. */
#define BIND_GROUP_SQL                                                                                           \
    "SELECT gt.group_name FROM " GROUP_TABLE " gt," BUNDLE_TABLE " fg WHERE gt.group_id = fg.group_id AND "      \
    "fg.face_id =(SELECT if.face_id FROM " IMG_FACE_TABLE " if," IMAGE_TABLE                                     \
    " it WHERE it.image_token=:image_token and it.image_id=if.image_id);"

/* Fills a caller-owned array of fixed size. *count is zeroed before the query and grows with each
   copied name, so after a failed walk it still tells how many entries were written. */
int iva_group_db_get_bind_group_by_image_token(sqlite3 *db, const char *image_token, int capacity, int *count,
                                               char (*names)[IVA_GROUP_NAME_SIZE])
{
    if (db == NULL || image_token == NULL || capacity <= 0 || count == NULL || names == NULL)
        PARAM_MISSING();
    *count = 0;
    const char *param[] = {":image_token"};
    sqlite3_stmt *stmt;
    if (prepare_bound(db, BIND_GROUP_SQL, 1, param, &image_token, &stmt) != 0)
        return -1;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(stmt, 0);
        if (name && *count < capacity)
            iva_group_copy_text(names[(*count)++], IVA_GROUP_NAME_SIZE, name);
    }
    int ret = step_end(stmt, rc);
    sqlite3_finalize(stmt);
    return ret;
}

/* Number of name slots allocated at first and added at each growth. */
#define NAME_LIST_STEP 6

/* Same query as above, but the list is allocated here and grows as needed, so no name is cut off
   by a capacity. On success the caller owns *list and has to free it, even when *count is 0,
   because the first slots are allocated before any row is read. */
int iva_group_db_get_bind_group_by_image_token_internal(sqlite3 *db, const char *image_token, int *count,
                                                        char (**list)[IVA_GROUP_NAME_SIZE])
{
    if (db == NULL || image_token == NULL || count == NULL || list == NULL)
        PARAM_MISSING();
    const char *param[] = {":image_token"};
    sqlite3_stmt *stmt;
    if (prepare_bound(db, BIND_GROUP_SQL, 1, param, &image_token, &stmt) != 0)
        return -1;
    int slots = NAME_LIST_STEP, used = 0, rc, ret = 0;
    *list = bl_calloc(NAME_LIST_STEP, IVA_GROUP_NAME_SIZE);
    if (*list == NULL) {
        GRP_ERR("malloc fail !!!\n");
        /* The statement is already prepared at this point, so each early exit from here on has to
           finalize it. */
        sqlite3_finalize(stmt);
        return -1;
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(stmt, 0);
        if (name == NULL)
            continue;
        /* Grows just before a write that would not fit. With 7 names, the first six fill slots 0
           to 5; at the seventh used and slots are both 6, the block grows to 12 slots and the name
           goes into slot 6. */
        if (used == slots) {
            /* The result goes into a separate pointer so that *list still refers to the old block
               if growing fails and can be freed below. */
            void *grown = bl_realloc(*list, (uint32_t)(slots + NAME_LIST_STEP) * IVA_GROUP_NAME_SIZE);
            if (grown == NULL) {
                GRP_ERR("malloc fail !!!\n");
                bl_free(*list);
                *list = NULL;
                ret = -1;
                break;
            }
            *list = grown;
            slots += NAME_LIST_STEP;
        }
        iva_group_copy_text((*list)[used++], IVA_GROUP_NAME_SIZE, name);
    }
    /* After a failed growth rc is still SQLITE_ROW, and step_end would log a misleading SQLite
       error, so it is skipped. *count is written only when all rows were read. */
    if (ret == 0) {
        ret = step_end(stmt, rc);
        if (ret == 0)
            *count = used;
    }
    sqlite3_finalize(stmt);
    return ret;
}

/* ---- pictures ---- */

int iva_group_db_add_one_image(sqlite3 *db, const IVA_GROUP_IMAGE_INFO_ST *info)
{
    if (db == NULL || info == NULL)
        PARAM_MISSING();
    const char *names[] = {":image_token", ":image_name", ":description"};
    const char *texts[] = {info->image_token, info->image_name, info->description};
    sqlite3_stmt *stmt;
    GRP_LOG(4, "sql_buf is %s !!!\n", "insert image");
    if (iva_group_db_prepare(db,
                             "insert or abort into " IMAGE_TABLE " (image_token,image_name,description) VALUES "
                             "(:image_token,:image_name,:description) ",
                             &stmt) != 0)
        return -1;
    /* The limit 3 must match the length of names and texts, which are paired by index. */
    for (int i = 0; i < 3; i++) {
        if (iva_group_db_bind_named_text(stmt, names[i], texts[i]) != 0) {
            GRP_ERR("sqlite3_bind_text fail!!!\n");
            sqlite3_finalize(stmt);
            return -1;
        }
    }
    int ret = iva_group_db_insert_result(db, sqlite3_step(stmt), IVA_GROUP_ERR_IMAGE_EXIST);
    sqlite3_finalize(stmt);
    return ret;
}

int iva_group_db_detect_image_token(sqlite3 *db, const char *image_token, int *present)
{
    if (db == NULL || image_token == NULL || present == NULL)
        PARAM_MISSING();
    const char *names[] = {":image_token"};
    int64_t count = 0;
    if (iva_group_db_run_count(db, "SELECT COUNT(*) FROM " IMAGE_TABLE " WHERE image_token = :image_token ", 1,
                               names, &image_token, &count) != 0)
        return -1;
    *present = count != 0;
    return 0;
}

/* Relies on a fixed column order: image_id, image_token, image_name, description, face_id. Each
   SELECT passed to single_image_row has to list its columns this way, since nothing here checks
   them by name. */
static void fill_image_info(sqlite3_stmt *stmt, IVA_GROUP_IMAGE_INFO_ST *out)
{
    memset(out, 0, sizeof(*out));
    out->image_id = sqlite3_column_int64(stmt, 0);
    iva_group_copy_text(out->image_token, IVA_GROUP_TOKEN_SIZE, sqlite3_column_text(stmt, 1));
    iva_group_copy_text(out->image_name, sizeof(out->image_name), sqlite3_column_text(stmt, 2));
    iva_group_copy_text(out->description, sizeof(out->description), sqlite3_column_text(stmt, 3));
    out->face_id = (uint64_t)sqlite3_column_int64(stmt, 4);
}

/* Single-row lookup: 0 for one row, none_code for none, -1 for more. */
static int single_image_row(sqlite3_stmt *stmt, IVA_GROUP_IMAGE_INFO_ST *out, int none_code)
{
    int rc, rows = 0;
    /* Only the first row is copied, but the rest are counted to detect duplicates. With two rows,
       out holds the first one although the result is -1; with no row, out is not touched. */
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (rows++ == 0)
            fill_image_info(stmt, out);
    if (step_end(stmt, rc) != 0)
        return -1;
    if (rows == 0)
        return none_code;
    if (rows > 1) {
        GRP_ERR("wrong result cnt %d !!!\n", rows);
        return -1;
    }
    return 0;
}

/* The SQL passed in must name its one parameter :key, whatever the value stands for, so lookups by
   picture token and by face token can share this code. */
static int iva_group_get_image_info(sqlite3 *db, const char *sql, const char *key, IVA_GROUP_IMAGE_INFO_ST *out)
{
    if (db == NULL || key == NULL || out == NULL)
        PARAM_MISSING();
    const char *names[] = {":key"};
    sqlite3_stmt *stmt;
    if (prepare_bound(db, sql, 1, names, &key, &stmt) != 0)
        return -1;
    int ret = single_image_row(stmt, out, IVA_GROUP_ERR_NO_IMAGE);
    sqlite3_finalize(stmt);
    return ret;
}

/* The join requires a row in the picture binding table. A picture that is stored but has no face
   therefore gives IVA_GROUP_ERR_NO_IMAGE, and one bound to two faces gives two rows and so -1. */
int iva_group_db_get_image_info_by_image_token(sqlite3 *db, const char *image_token, IVA_GROUP_IMAGE_INFO_ST *out)
{
    return iva_group_get_image_info(db,
                                    "SELECT it.image_id,it.image_token,it.image_name,it.description,if.face_id FROM "
                                    IMAGE_TABLE " it," IMG_FACE_TABLE
                                    " if WHERE it.image_token = :key AND if.image_id = it.image_id;",
                                    image_token, out);
}

int iva_group_db_get_image_info_by_facetoken(sqlite3 *db, const char *face_token, IVA_GROUP_IMAGE_INFO_ST *out)
{
    return iva_group_get_image_info(db,
                                    "SELECT it.image_id,it.image_token,it.image_name,it.description,if.face_id FROM "
                                    IMAGE_TABLE " it, " IMG_FACE_TABLE " if," FACE_TABLE
                                    " fc WHERE fc.face_token = :key AND fc.face_id = if.face_id AND it.image_id = "
                                    "if.image_id;",
                                    face_token, out);
}

/* The id is formatted into the text, so this cannot go through iva_group_get_image_info, which
   binds a text key. Finding no row is reported as IVA_GROUP_ERR_NO_FACE here, unlike the lookups
   by token. */
int iva_group_db_get_image_info_by_faceid(sqlite3 *db, uint64_t face_id, IVA_GROUP_IMAGE_INFO_ST *out)
{
    if (db == NULL || out == NULL)
        PARAM_MISSING();
    char sql[IVA_GROUP_SQL_SIZE];
    snprintf(sql, sizeof(sql),
             "SELECT it.image_id,it.image_token,it.image_name,it.description,if.face_id FROM %s it,%s if WHERE "
             "if.face_id = %" PRId64 " AND if.image_id = it.image_id;",
             IMAGE_TABLE, IMG_FACE_TABLE, (int64_t)face_id);
    sqlite3_stmt *stmt;
    if (prepare_bound(db, sql, 0, NULL, NULL, &stmt) != 0)
        return -1;
    int ret = single_image_row(stmt, out, IVA_GROUP_ERR_NO_FACE);
    sqlite3_finalize(stmt);
    return ret;
}

/* Reads the picture table alone, so it also finds pictures that have no face bound yet, which the
   full lookups above miss. The price is that name, description and face id are not available. */
int iva_group_db_get_image_base_info_by_imagetoken(sqlite3 *db, const char *image_token,
                                                   IVA_GROUP_IMAGE_BASE_INFO_ST *out)
{
    if (db == NULL || image_token == NULL || out == NULL)
        PARAM_MISSING();
    const char *names[] = {":image_token"};
    sqlite3_stmt *stmt;
    if (prepare_bound(db, "SELECT it.image_id,it.image_token FROM " IMAGE_TABLE " it WHERE it.image_token=:image_token;",
                      1, names, &image_token, &stmt) != 0)
        return -1;
    int rc, rows = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (rows++ == 0) {
            memset(out, 0, sizeof(*out));
            out->image_id = sqlite3_column_int64(stmt, 0);
            iva_group_copy_text(out->image_token, IVA_GROUP_TOKEN_SIZE, sqlite3_column_text(stmt, 1));
        }
    }
    /* The walk is judged before the statement is finalized, and before rows is looked at: after a
       broken walk, zero rows would not prove that the picture is absent. */
    int ret = step_end(stmt, rc);
    sqlite3_finalize(stmt);
    if (ret != 0)
        return -1;
    if (rows == 0)
        return IVA_GROUP_ERR_NO_IMAGE;
    if (rows > 1) {
        GRP_ERR("wrong result cnt %d !!!\n", rows);
        return -1;
    }
    return 0;
}

/* Picture bindings are keyed by image_id, not by token. A caller that also wants to remove them
   with iva_group_db_unbind_image_id has to look up the id before this delete. */
int iva_group_db_delete_image_token(sqlite3 *db, const char *image_token)
{
    if (db == NULL || image_token == NULL)
        PARAM_MISSING();
    const char *names[] = {":image_token"};
    return iva_group_db_run(db, "DELETE FROM " IMAGE_TABLE " WHERE image_token = :image_token;", 1, names,
                            &image_token);
}

int iva_group_db_delete_all_image_id(sqlite3 *db)
{
    if (db == NULL)
        PARAM_MISSING();
    return iva_group_db_run(db, "DELETE FROM " IMAGE_TABLE " ;", 0, NULL, NULL);
}

int iva_group_db_get_all_no_feature_token_num(sqlite3 *db, int *count)
{
    if (db == NULL || count == NULL)
        PARAM_MISSING();
    int64_t value = *count;
    /* Counts pictures with no row in the binding table. NOT IN yields no match at all once its
       subquery contains a NULL, so the count depends on image_id being non-NULL in every binding
       row. */
    if (iva_group_db_run_count(db,
                               "SELECT COUNT(*) FROM " IMAGE_TABLE " it WHERE it.image_id NOT IN ( SELECT if.image_id "
                               "from " IMG_FACE_TABLE " if );",
                               0, NULL, NULL, &value) != 0)
        return -1;
    *count = (int)value;
    return 0;
}

/* *count is both input and output: new entries are appended after those already in out, which
   needs room for *count + limit. With *count = 3 and limit = 2, rows go to out[3] and out[4] and
   *count ends at 5. offset skips rows of the query, not slots of out. */
int iva_group_db_get_no_feature_token(sqlite3 *db, IVA_GROUP_IMAGE_BASE_INFO_ST *out, int limit, int offset,
                                      int *count)
{
    if (db == NULL || out == NULL || limit <= 0 || count == NULL || *count < 0)
        PARAM_MISSING();
    char sql[IVA_GROUP_SQL_SIZE];
    /* The ordering by image_id is what makes paging work: without it, successive offsets could
       repeat or miss pictures even on unchanged tables. */
    snprintf(sql, sizeof(sql),
             "SELECT it.image_id,it.image_token FROM %s it WHERE it.image_id NOT IN ( SELECT if.image_id from %s if ) "
             "order by image_id asc limit %d offset %d;",
             IMAGE_TABLE, IMG_FACE_TABLE, limit, offset);
    sqlite3_stmt *stmt;
    if (prepare_bound(db, sql, 0, NULL, NULL, &stmt) != 0)
        return -1;
    /* Rows go on from the caller's count: at most limit after it. */
    const int start = *count;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        /* Keeps the writes within limit independently of the SQL text, and uses continue so that
           the loop still ends on SQLITE_DONE. Because *count moves with each stored row, it may
           have advanced even when the walk later fails. */
        if (*count - start >= limit)
            continue;
        IVA_GROUP_IMAGE_BASE_INFO_ST *info = &out[*count];
        memset(info, 0, sizeof(*info));
        info->image_id = sqlite3_column_int64(stmt, 0);
        iva_group_copy_text(info->image_token, IVA_GROUP_TOKEN_SIZE, sqlite3_column_text(stmt, 1));
        (*count)++;
    }
    int ret = step_end(stmt, rc);
    sqlite3_finalize(stmt);
    return ret;
}

/* ---- picture bindings ---- */

int iva_group_db_bind_image(sqlite3 *db, int64_t image_id, uint64_t face_id)
{
    if (db == NULL)
        PARAM_MISSING();
    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(db, "insert or abort into " IMG_FACE_TABLE " (image_id,face_id) VALUES (:image_id,:face_id) ",
                           -1, &stmt, NULL) != SQLITE_OK) {
        GRP_ERR("sqlite3_prepare_v2 fail ,err is %s !!!\n", sqlite3_errmsg(db));
        /* sqlite3_prepare_v2 sets stmt to NULL when it fails, and finalizing NULL does nothing. */
        sqlite3_finalize(stmt);
        return -1;
    }
    int ret = 0;
    /* An unknown parameter name gives index 0, which sqlite3_bind_int64 rejects, so a mismatch
       with the SQL text fails here. The else-if chain keeps the insert from running with an
       unbound id, which would be taken as NULL. */
    if (sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, ":image_id"), image_id) != SQLITE_OK ||
        sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, ":face_id"), (int64_t)face_id) != SQLITE_OK) {
        GRP_ERR("sqlite3_bind_int64 fail ,err is %s !!!\n", sqlite3_errmsg(db));
        ret = -1;
    } else if (sqlite3_step(stmt) != SQLITE_DONE) {
        GRP_ERR("sqlite3_step fail,err is %s !!!\n", sqlite3_errmsg(db));
        ret = -1;
    }
    sqlite3_finalize(stmt);
    return ret;
}

/* Removes the links of one picture from the binding table; the picture row stays, and
   iva_group_db_get_no_feature_token will then list it. */
int iva_group_db_unbind_image_id(sqlite3 *db, uint64_t image_id)
{
    return run_id_statement(db, "DELETE FROM %s WHERE image_id = %" PRId64 "; ", IMG_FACE_TABLE, image_id);
}

/* The same table seen from the other side: removes the links of one face, whichever pictures they
   belong to. Group bindings of that face are in another table and are removed by
   iva_group_db_unbind_face_in_all_group. */
int iva_group_db_unbind_image_faceid(sqlite3 *db, uint64_t face_id)
{
    return run_id_statement(db, "DELETE  FROM %s WHERE face_id = %" PRId64 "; ", IMG_FACE_TABLE, face_id);
}

/* Empties the whole binding table while the statement leaves the picture table alone, so all
   stored pictures then count as having no feature. */
int iva_group_db_unbind_all_image_id(sqlite3 *db)
{
    if (db == NULL)
        PARAM_MISSING();
    return iva_group_db_run(db, "DELETE FROM " IMG_FACE_TABLE " ; ", 0, NULL, NULL);
}
