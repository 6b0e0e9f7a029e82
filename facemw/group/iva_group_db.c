/* Face library database files: the five-table schema and its user version,
 * creation, the start-up check, connections, the two transaction forms, row
 * ids, and the statement helpers the query units share. */
#include "iva_group_db.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "bl_filesystem.h"
#include "iva_group_file.h"

/* Shared tail of the five table definitions, joined in as a string literal. An insert that leaves
   the column out gets the local wall-clock time, not UTC, so stored times can jump when the zone
   or daylight saving changes. */
#define TIME_COL "time timestamp NOT NULL DEFAULT (DATETIME('now','localtime'))"

/* On failure *stmt is NULL, so a caller may return at once with nothing to finalize. On success
   the caller owns the statement and must finalize it before closing the connection. */
int iva_group_db_prepare(sqlite3 *db, const char *sql, sqlite3_stmt **stmt)
{
    *stmt = NULL;
    if (sqlite3_prepare_v2(db, sql, -1, stmt, NULL) != SQLITE_OK) {
        GRP_ERR("sqlite3_prepare_v2 fail ,err is %s !!!\n", sqlite3_errmsg(db));
        sqlite3_finalize(*stmt);
        *stmt = NULL;
        return -1;
    }
    return 0;
}

/* The name must carry its prefix character exactly as written in the SQL. SQLite answers index 0
   for a name the statement lacks, and that is treated as a failure. SQLITE_TRANSIENT makes SQLite
   take its own copy, so text may be freed or reused as soon as this returns. */
int iva_group_db_bind_named_text(sqlite3_stmt *stmt, const char *name, const char *text)
{
    int index = sqlite3_bind_parameter_index(stmt, name);
    if (index == 0 || sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        GRP_ERR("sqlite3_bind fail!!!\n");
        return -1;
    }
    return 0;
}

/* Takes the first non-NULL value of column 0 but steps on to the end, so that an error after the
   first row is still reported. Rows holding NULL, 5, 7 give *out 5 and found 1. With no such value
   *out is left untouched, so callers either preset it or look at found. The statement stays the
   caller's to finalize. */
int iva_group_db_step_count(sqlite3_stmt *stmt, int64_t *out, int *found)
{
    int rc, have = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!have && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
            *out = sqlite3_column_int64(stmt, 0);
            have = 1;
        }
    }
    if (found)
        *found = have;
    if (rc != SQLITE_DONE) {
        GRP_ERR("sqlite3_step fail,err is %s !!!\n", sqlite3_errmsg(sqlite3_db_handle(stmt)));
        return -1;
    }
    return 0;
}

/* names[i] goes with texts[i]; the first failing bind ends the loop, and the statement must then
   not be stepped. */
static int bind_texts(sqlite3_stmt *stmt, int n, const char *const *names, const char *const *texts)
{
    for (int i = 0; i < n; i++)
        if (iva_group_db_bind_named_text(stmt, names[i], texts[i]) != 0)
            return -1;
    return 0;
}

/* For statements that yield no rows: a single step has to end in SQLITE_DONE, so a query returning
   a row would be reported as a failure. */
int iva_group_db_run(sqlite3 *db, const char *sql, int n, const char *const *names, const char *const *texts)
{
    sqlite3_stmt *stmt;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, &stmt) != 0)
        return -1;
    int ret = bind_texts(stmt, n, names, texts);
    if (ret == 0 && sqlite3_step(stmt) != SQLITE_DONE) {
        GRP_ERR("sqlite3_step fail,err is %s !!!\n", sqlite3_errmsg(db));
        ret = -1;
    }
    sqlite3_finalize(stmt);
    return ret;
}

/* Returns 0 even when the query gives no row or only NULL, and *count then keeps its earlier
   value. Callers should preset it. */
int iva_group_db_run_count(sqlite3 *db, const char *sql, int n, const char *const *names,
                           const char *const *texts, int64_t *count)
{
    sqlite3_stmt *stmt;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, &stmt) != 0)
        return -1;
    int ret = bind_texts(stmt, n, names, texts);
    if (ret == 0)
        ret = iva_group_db_step_count(stmt, count, NULL);
    /* Reached on a failed bind as well, so the statement is released on either path. */
    sqlite3_finalize(stmt);
    return ret;
}

/* A SQL NULL becomes an empty string. Longer text is cut to size - 1 characters and still
   terminated: with size 4, "group" is stored as "gro". */
void iva_group_copy_text(char *dst, size_t size, const unsigned char *src)
{
    snprintf(dst, size, "%s", src ? (const char *)src : "");
}

/* Unlike the prepared helpers this can run several statements in one string, and any result rows
   are dropped. The message is allocated by SQLite and has to go back through sqlite3_free; it can
   be null, hence the fallback in the log. */
int iva_group_db_exec(sqlite3 *db, const char *sql)
{
    char *errmsg = NULL;
    int rc = sqlite3_exec(db, sql, NULL, NULL, &errmsg);
    if (rc != SQLITE_OK) {
        GRP_ERR("sqlite3_exec %s error, ret = %d, errmsg = %s!\n", sql, rc, errmsg ? errmsg : "");
        sqlite3_free(errmsg);
        return -1;
    }
    return 0;
}

static int create_tables(sqlite3 *db)
{
    /* Each entry is a table name and its column list. In IMG_FACE_TABLE both ids are unique on
       their own, so a picture has at most one face and a face at most one picture. In BUNDLE_TABLE
       only the pair is unique, so a face can be in several groups but only once in each. The
       foreign keys act only on connections where iva_group_db_set_foreign_key has switched them
       on. */
    static const char *const fragments[][2] = {
        {FACE_TABLE, "face_id integer primary key not null,face_token text unique not null," TIME_COL},
        {GROUP_TABLE, "group_id integer primary key not null,group_name text  unique not null," TIME_COL},
        {IMAGE_TABLE, "image_id integer primary key not null,image_token text unique not null,image_name text,"
                      "description text," TIME_COL},
        {IMG_FACE_TABLE, "image_id integer unique not null,face_id integer unique not null," TIME_COL ","
                         "constraint if_bundle primary key (image_id,face_id),"
                         "foreign key(image_id) references " IMAGE_TABLE "(image_id),"
                         "foreign key(face_id) references " FACE_TABLE "(face_id)"},
        {BUNDLE_TABLE, "group_id integer not null,face_id integer not null," TIME_COL ","
                       "constraint gf_bundle primary key (group_id,face_id),"
                       "foreign key(group_id) references " GROUP_TABLE "(group_id),"
                       "foreign key(face_id) references " FACE_TABLE "(face_id)"},
    };
    char sql[IVA_GROUP_SQL_SIZE];
    for (size_t i = 0; i < sizeof(fragments) / sizeof(fragments[0]); i++) {
        snprintf(sql, sizeof(sql), "CREATE TABLE %s(%s)", fragments[i][0], fragments[i][1]);
        if (iva_group_db_exec(db, sql) != 0)
            return -1;
    }
    return 0;
}

/* SQLite follows links and waits on FIFOs: a database (or its journal)
 * that is there but not a regular file is refused before SQLite opens it. */
static int db_file_refused(const char *path)
{
    /* The empty suffix checks the database itself; the others are the side files SQLite opens next
       to it. */
    static const char *const suffixes[] = {"", "-journal", "-wal"};
    for (size_t i = 0; i < sizeof(suffixes) / sizeof(suffixes[0]); i++) {
        char name[IVA_GROUP_PATH_SIZE + 16];
        struct stat st;
        /* A name that does not fit is refused, since a cut one would check some other file. The 16
           spare bytes hold the longest suffix: 255 + 8 + 1 = 264 of 272. */
        if (snprintf(name, sizeof(name), "%s%s", path, suffixes[i]) >= (int)sizeof(name))
            return 1;
        /* lstat looks at a link itself, not its target. A name that does not exist passes, as the
           side files are often absent. */
        if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
            GRP_ERR("%s is not a plain file, refused !!!\n", name);
            return 1;
        }
    }
    return 0;
}

/* Makes the five tables and the user version at path (a fresh file) in
 * one transaction; arg is the library file's own path, for the log. */
static int build_face_db(const char *path, void *arg)
{
    const char *target = arg;
    sqlite3 *db = NULL;
    /* Without SQLITE_OPEN_CREATE the file must be there already; SQLite takes an empty file as an
       empty database. A failed open can still hand back a handle, which is why it is closed on
       that path too. */
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, NULL) != SQLITE_OK) {
        GRP_ERR("create %s fail,errmsg is %s !!!\n", target, db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return -1;
    }
    int ret = iva_group_db_exec(db, "BEGIN;");
    if (ret == 0)
        ret = create_tables(db);
    /* The user version is part of the transaction, so tables and version appear together or not at
       all. */
    if (ret == 0 && iva_group_db_set_user_version(db, IVA_GROUP_DB_USER_VERSION) != 0) {
        GRP_ERR("iva_group_db_set_user_version  fail!\n");
        ret = -1;
    }
    if (ret == 0)
        ret = iva_group_db_exec(db, "COMMIT;");
    /* Closing with the transaction open rolls it back. */
    if (sqlite3_close(db) != SQLITE_OK) {
        GRP_ERR("sqlite3_close %s error, errmsg = %s!\n", target, sqlite3_errmsg(db));
        ret = -1;
    }
    return ret;
}

int iva_group_db_create_face_db(const char *path)
{
    if (path == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* Made whole under a temporary name and renamed over path: a stop at any
     * step leaves the earlier file, or none, or the new one complete. */
    return iva_group_file_build_db(path, build_face_db, (void *)path);
}

/* 0 when the integrity check reports "ok", else IVA_GROUP_DB_INTEGRITY. */
static int check_integrity(sqlite3 *db)
{
    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, NULL) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return IVA_GROUP_DB_INTEGRITY;
    }
    int passed = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        if (text && strcmp((const char *)text, "ok") == 0)
            passed = 1;
    }
    sqlite3_finalize(stmt);
    return passed ? 0 : IVA_GROUP_DB_INTEGRITY;
}

/* 0 when the table exists and its rows can be counted, else a check code. */
static int check_table(sqlite3 *db, const char *table)
{
    char sql[IVA_GROUP_SQL_SIZE];
    sqlite3_stmt *stmt;
    /* Table names cannot be bound as parameters in a FROM clause, so the name is formatted in; it
       comes from the constants in iva_group_db_check_face_db_ex. */
    snprintf(sql, sizeof(sql), "select count(*) from sqlite_master where type='table' and name='%s';", table);
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return IVA_GROUP_DB_STMT_FAIL;
    }
    int present = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        if (text && strcmp((const char *)text, "1") == 0)
            present = 1;
    }
    sqlite3_finalize(stmt);
    if (!present)
        return IVA_GROUP_DB_NO_TABLE;

    snprintf(sql, sizeof(sql), "select count(*) from %s;", table);
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return IVA_GROUP_DB_STMT_FAIL;
    }
    /* An empty table passes: count(*) gives 0, which is not NULL. Only a count that cannot be
       completed yields no row and leaves counted at 0. */
    int counted = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        if (sqlite3_column_type(stmt, 0) != SQLITE_NULL)
            counted = 1;
    sqlite3_finalize(stmt);
    return counted ? 0 : IVA_GROUP_DB_COUNT_FAIL;
}

/* Whether the last failure on db came from the machine (memory,
 * descriptors, room, I/O, a lock held elsewhere) rather than the file. */
static int machine_failure(sqlite3 *db)
{
    if (db == NULL)
        return 1; /* no memory for the connection */
    /* The cases below are primary result codes. They match because the connection being checked
       never has extended codes turned on, unlike those from iva_group_db_create_connection. */
    int err = sqlite3_system_errno(db);
    switch (sqlite3_errcode(db)) {
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return 1;
    case SQLITE_IOERR:
        /* A copy that cannot be read (EIO) is damaged and restored from
         * the other one; running short of memory, descriptors or room is
         * the machine's. */
        return err != EIO && iva_group_resource_errno(err);
    /* The same code covers being out of descriptors and a file that cannot be opened for its own
       sake, so errno decides. */
    case SQLITE_CANTOPEN:
        return iva_group_resource_errno(err);
    default:
        return 0;
    }
}

int iva_group_db_check_face_db(const char *path) { return iva_group_db_check_face_db_ex(path, NULL); }

/* Checks run from cheap to costly and the first failure is returned: file present, plain file,
   open, integrity, the five tables, then the version. When undecided is given it becomes 1 if the
   machine caused the failure, meaning the result says nothing about the file's condition. */
int iva_group_db_check_face_db_ex(const char *path, int *undecided)
{
    if (undecided)
        *undecided = 0;
    if (path == NULL || bl_access(path, 0) != 0)
        return IVA_GROUP_DB_NO_FILE;
    sqlite3 *db = NULL;
    if (db_file_refused(path))
        return IVA_GROUP_DB_OPEN_FAIL;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, NULL) !=
        SQLITE_OK) {
        /* Must come before sqlite3_close, because the error is read from the handle. */
        if (undecided)
            *undecided = machine_failure(db);
        sqlite3_close(db);
        return IVA_GROUP_DB_OPEN_FAIL;
    }
    static const char *const tables[] = {FACE_TABLE, GROUP_TABLE, BUNDLE_TABLE, IMAGE_TABLE, IMG_FACE_TABLE};
    int ret = check_integrity(db);
    for (size_t i = 0; ret == 0 && i < sizeof(tables) / sizeof(tables[0]); i++)
        ret = check_table(db, tables[i]);
    if (ret == 0) {
        int32_t version = 0;
        if (iva_group_db_get_user_version(db, &version) != 0)
            ret = IVA_GROUP_DB_STMT_FAIL;
        else if (version != IVA_GROUP_DB_USER_VERSION)
            ret = IVA_GROUP_DB_VERSION;
    }
    /* A version mismatch is a definite answer read from a working file, so it never counts as
       undecided. */
    if (ret != 0 && ret != IVA_GROUP_DB_VERSION && undecided)
        *undecided = machine_failure(db);
    sqlite3_close(db);
    return ret;
}

/* Never creates a database: a missing file gives NULL. The caller owns the connection and ends it
   with iva_group_db_close_connection. */
sqlite3 *iva_group_db_create_connection(const char *path)
{
    if (path == NULL || bl_access(path, 0) != 0) {
        GRP_ERR("input param is NULL !!!\n");
        return NULL;
    }
    sqlite3 *db = NULL;
    if (db_file_refused(path) || sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, NULL) !=
                                      SQLITE_OK) {
        /* db is still NULL when the file was refused before SQLite was called. */
        GRP_ERR("sqlite3_open_v2 %s fail, errmsg is %s !!!\n", path, db ? sqlite3_errmsg(db) : "");
        sqlite3_close(db);
        return NULL;
    }
    /* From here sqlite3_errcode and the step results carry detail in the upper bits, so code
       comparing them with a primary code has to mask with 0xff first. */
    sqlite3_extended_result_codes(db, 1);
    return db;
}

/* Prepares, steps to the end and finalizes a statement without arguments. */
static int step_plain(sqlite3 *db, const char *sql)
{
    if (db == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) {
        GRP_ERR("sqlite3_prepare_v2 %s fail ,err is %s !!!\n", sql, sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return -1;
    }
    /* One step must finish the statement; a row coming back counts as failure. */
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        GRP_ERR("sqlite3_step %s fail,err is %s !!!\n", sql, sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

/* The setting belongs to the connection and is not stored in the file, so it is needed after each
   open. SQLite ignores it inside a transaction without an error, so call it before any begin. */
int iva_group_db_set_foreign_key(sqlite3 *db, int on)
{
    return step_plain(db, on ? "PRAGMA foreign_keys=1;" : "PRAGMA foreign_keys=0;");
}

int iva_group_db_close_connection(sqlite3 *db)
{
    if (db == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* Fails while a statement is still unfinalized; the connection then stays open and remains the
       caller's. */
    if (sqlite3_close(db) != SQLITE_OK) {
        GRP_ERR("sqlite3_close fail !!!\n");
        return -1;
    }
    return 0;
}

int iva_group_db_get_user_version(sqlite3 *db, int32_t *version)
{
    if (db == NULL || version == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &stmt, NULL) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return -1;
    }
    int64_t value;
    int found = 0;
    int ret = iva_group_db_step_count(stmt, &value, &found);
    sqlite3_finalize(stmt);
    /* *version is written only when a value was read; a database whose version was never set reads
       as 0. */
    if (found)
        *version = (int32_t)value;
    return ret == 0 ? 0 : -1;
}

int iva_group_db_set_user_version(sqlite3 *db, int version)
{
    char sql[64];
    snprintf(sql, sizeof(sql), "PRAGMA user_version=%d;", version);
    return step_plain(db, sql);
}

/* The value is per connection and stays until the next successful insert, so read it straight
   after the insert it is meant for. */
int iva_group_db_get_last_insert_rowid(sqlite3 *db, int64_t *rowid)
{
    if (db == NULL || rowid == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    *rowid = sqlite3_last_insert_rowid(db);
    return 0;
}

/* Presetting a value such as 0 lets a caller tell afterwards whether an insert really took place. */
int iva_group_db_set_last_insert_rowid(sqlite3 *db, int64_t rowid)
{
    if (db == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    sqlite3_set_last_insert_rowid(db, rowid);
    return 0;
}

/* Begin fails if a transaction is already open, and commit and rollback fail if none is. Callers
   unsure of the state use iva_group_db_in_transaction or iva_group_db_rollback_open. */
int iva_group_db_transaction_begin(sqlite3 *db) { return step_plain(db, "BEGIN TRANSACTION;"); }
int iva_group_db_transaction_commit(sqlite3 *db) { return step_plain(db, "COMMIT TRANSACTION;"); }
int iva_group_db_transaction_rollback(sqlite3 *db) { return step_plain(db, "ROLLBACK TRANSACTION;"); }

/* Autocommit is off from a begin to its commit or rollback. It also comes back on when the engine
   rolls back by itself after an error, so this shows that a transaction has been lost. */
int iva_group_db_in_transaction(sqlite3 *db) { return db != NULL && !sqlite3_get_autocommit(db); }

void iva_group_db_rollback_open(sqlite3 *db)
{
    /* The check comes first because a rollback with nothing open is an error, as happens once the
       engine has already rolled back. */
    if (iva_group_db_in_transaction(db) && iva_group_db_transaction_rollback(db) != 0)
        GRP_ERR("iva_group_db_transaction_rollback fail !!!\n");
}

/* A save point opened outside a transaction would begin one of its own:
 * it is refused there. */
int iva_group_db_savepoint(sqlite3 *db)
{
    if (!iva_group_db_in_transaction(db))
        return -1;
    /* Every save point has the same name; SQLite resolves it to the innermost one, so each must be
       released or rolled back before the enclosing change ends its own. */
    return iva_group_db_exec(db, "SAVEPOINT change;");
}

/* Keeps the changes, but only as part of the surrounding transaction: a later rollback of that
   still undoes them. */
int iva_group_db_savepoint_release(sqlite3 *db)
{
    if (!iva_group_db_in_transaction(db))
        return -1;
    return iva_group_db_exec(db, "RELEASE change;");
}

int iva_group_db_savepoint_rollback(sqlite3 *db)
{
    /* ROLLBACK TO undoes the changes but leaves the save point open; the release after it removes
       it, so that the next release does not hit this stale one. */
    if (!iva_group_db_in_transaction(db) || iva_group_db_exec(db, "ROLLBACK TO change;") != 0)
        return -1;
    return iva_group_db_savepoint_release(db);
}

int iva_group_db_begin(sqlite3 *db)
{
    if (db == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    return iva_group_db_exec(db, "begin;");
}

/* Without an open transaction there is nothing to commit: 0. A commit the
 * engine refuses is reported. */
int iva_group_db_commit(sqlite3 *db)
{
    if (db == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* Autocommit is also on after the engine has rolled the transaction back, so 0 alone does not
       show that changes were stored. Callers who need to know ask iva_group_db_in_transaction
       before committing. */
    if (sqlite3_get_autocommit(db))
        return 0;
    return iva_group_db_exec(db, "commit;");
}
