/* Per-connection temporary table of active counts: face id to count, gone
 * when its connection closes. Only integers are formatted into these
 * statements. */
#include "iva_group_db.h"

#include <inttypes.h>
#include <stdio.h>

/* Keeps one count per face on a single SQLite connection: the create call has to succeed first,
   and later calls must pass that same handle. Insert, update and delete format their SQL on the
   stack and end in this helper, which turns away a null handle before using the text. The lookup
   runs separately because it needs a value back. */
static int run_plain(sqlite3 *db, const char *sql)
{
    if (db == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    return iva_group_db_run(db, sql, 0, NULL, NULL);
}

int iva_group_db_tmp_create_table(sqlite3 *db)
{
    if (db == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* Without IF NOT EXISTS, a second create on the same connection fails. */
    const char *sql = "CREATE TEMP TABLE " TMP_ACTIVE_TABLE "(face_id integer primary key not null,"
                      "active_cnt int not null)";
    return iva_group_db_exec(db, sql);
}

int iva_group_db_tmp_get_active_cnt(sqlite3 *db, uint64_t face_id, int32_t *count)
{
    if (db == NULL || count == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    char sql[IVA_GROUP_SQL_SIZE];
    snprintf(sql, sizeof(sql), "SELECT active_cnt FROM %s WHERE face_id=%" PRId64 ";", TMP_ACTIVE_TABLE,
             (int64_t)face_id);
    /* Both start at 0, so after a failed query the caller's count is 0, not stale. */
    int64_t value = 0;
    *count = 0;
    if (iva_group_db_run_count(db, sql, 0, NULL, NULL, &value) != 0)
        return -1;
    *count = (int32_t)value;
    return 0;
}

int iva_group_db_tmp_insert_active_info(sqlite3 *db, const IVA_GROUP_ACTIVE_INFO_ST *info)
{
    /* The null handle makes the helper log and return -1 before info is dereferenced. */
    if (info == NULL)
        return run_plain(NULL, NULL);
    char sql[IVA_GROUP_SQL_SIZE];
    /* Ids above INT64_MAX turn negative (UINT64_MAX becomes -1); the other statements cast alike,
       so lookups still match. A repeated id violates the primary key. */
    snprintf(sql, sizeof(sql), "INSERT INTO %s (face_id,active_cnt) VALUES(%" PRId64 ",%d);", TMP_ACTIVE_TABLE,
             (int64_t)info->face_id, info->active_cnt);
    return run_plain(db, sql);
}

int iva_group_db_tmp_update_active_info(sqlite3 *db, const IVA_GROUP_ACTIVE_INFO_ST *info)
{
    if (info == NULL)
        return run_plain(NULL, NULL);
    char sql[IVA_GROUP_SQL_SIZE];
    /* An absent face matches no row, so nothing is inserted. */
    snprintf(sql, sizeof(sql), "UPDATE %s SET active_cnt = %d WHERE face_id = %" PRId64 ";", TMP_ACTIVE_TABLE,
             info->active_cnt, (int64_t)info->face_id);
    return run_plain(db, sql);
}

int iva_group_db_tmp_delete_active_info(sqlite3 *db, uint64_t face_id)
{
    char sql[IVA_GROUP_SQL_SIZE];
    snprintf(sql, sizeof(sql), "DELETE FROM %s WHERE face_id = %" PRId64 ";", TMP_ACTIVE_TABLE, (int64_t)face_id);
    return run_plain(db, sql);
}
