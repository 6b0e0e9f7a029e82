/* Face-table statements: inserts from column values, where clauses and
 * order tails from conditions, counts, deletes and searches, the row walk
 * that feeds a callback, and the queries of faces with their pictures.
 * Caller texts always go through bound parameters. */
#define BL_SOURCE_NAME "iva_group_db.c"
#include "iva_group_db.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "bl_memory.h"

/* Formats a statement; -1 (logged) when it would not fit. */
__attribute__((format(printf, 3, 4))) static int sql_format(char *sql, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(sql, size, fmt, ap);
    va_end(ap);
    /* vsnprintf returns the length it wanted without the terminator, so for a 512-byte buffer 511
       characters fit and 512 are refused. A cut statement must never run: a delete that lost the
       end of its where clause could match other rows. */
    if (n < 0 || (size_t)n >= size) {
        GRP_ERR("sql too long !!!\n");
        return -1;
    }
    return 0;
}

/* Indexed by search_type of an integer condition, so 0 is equality and 5 is ">=". The order is
   part of the callers' contract, and the bound of 5 in iva_group_db_face_prepare_search has to
   follow the length of this array. */
static const char *const int_ops[] = {"=", "!=", "<", ">", "<=", ">="};

/* Names that may stand in a statement: lower-case letters and '_', then
 * digits (the column map's outputs). */
static int column_name_safe(const char *name)
{
    size_t i = 0;
    /* An empty name fails here too, because its first character is the terminator. */
    if (!islower((unsigned char)name[0]))
        return 0;
    while (name[i] && (islower((unsigned char)name[i]) || name[i] == '_'))
        i++;
    while (name[i] && isdigit((unsigned char)name[i]))
        i++;
    /* The scan must have reached the terminator, so "face_id" and "col12" pass while "col1x", "a
       b" and "Face" do not. With no quote, space or bracket possible, a column name can be
       formatted straight into a statement, where a bound parameter cannot stand. */
    return name[i] == '\0' && i < 32;
}

/* Prepares the first value of a row for an insert of the face token. face and count are only
   checked, and row->count is left as it was, so the caller sets it before
   iva_group_db_face_add_prepare and iva_group_db_face_add read it. */
int iva_group_translate_face_info(const void *face, IVA_GROUP_DB_FACE_ROW_ST *row, const char *token, int count)
{
    if (face == NULL || row == NULL || token == NULL) {
        GRP_ERR("input param err !!!\n");
        return -1;
    }
    if (count <= 0) {
        GRP_ERR("iva_group_translate_face_info cnt %d is too small !!!\n", count);
        return -1;
    }
    IVA_GROUP_DB_COL_VALUE_ST *value = &row->values[0];
    memset(value, 0, sizeof(*value));
    value->value_type = 1;
    snprintf(value->col_name, sizeof(value->col_name), "face_token");
    /* Only the pointer is stored. The token has to stay alive and unchanged until the row has been
       bound, at which point SQLite takes its own copy. */
    value->value.text = token;
    return 0;
}

/* Appends formatted text at *len; -1 when the buffer is full. */
__attribute__((format(printf, 4, 5))) static int append_text(char *buf, int size, int *len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *len, (size_t)(size - *len), fmt, ap);
    va_end(ap);
    /* The remaining room includes the terminator: with size 10 and *len 6, three more characters
       fit and four fail. After a failure *len is unchanged but the buffer may hold cut text, so
       callers give up the whole clause. */
    if (n < 0 || n >= size - *len)
        return -1;
    *len += n;
    return 0;
}

/* Turns conditions into a where clause that holds only column names, operators and parameter
   names. Conditions face_id (integer, search_type 2) and face_token (text, search_type 1) give
   "where face_id<:val1_0 AND face_token like :val1_1". The values follow later through
   iva_group_db_face_bind_value with set 1, which has to be given the same array in the same order. */
int iva_group_db_face_prepare_search(char *buf, int size, const IVA_GROUP_DB_COL_VALUE_ST *conds, int count)
{
    if (buf == NULL || conds == NULL || size <= 0 || count <= 0 || count > IVA_GROUP_COND_MAX)
        return -1;
    int len = 0;
    buf[0] = '\0';
    if (append_text(buf, size, &len, "where ") != 0)
        return -1;
    for (int i = 0; i < count; i++) {
        const IVA_GROUP_DB_COL_VALUE_ST *cond = &conds[i];
        const char *op;
        if (cond->value_type == 0) {
            if (cond->search_type > 5) {
                GRP_ERR("search_type err !!!\n");
                return -1;
            }
            op = int_ops[cond->search_type];
        } else if (cond->value_type == 1) {
            if (cond->search_type == 0) {
                op = "=";
            } else if (cond->search_type == 1) {
                /* Spaces surround this operator because it is a word; without them it would merge
                   with the column name. */
                op = " like ";
            } else {
                GRP_ERR("search_type err !!!\n");
                return -1;
            }
        } else {
            GRP_ERR("value_type err !!!\n");
            return -1;
        }
        if (!column_name_safe(cond->col_name)) {
            GRP_ERR("col_name err !!!\n");
            return -1;
        }
        if (i > 0 && append_text(buf, size, &len, " AND ") != 0)
            return -1;
        /* The number is the index of the condition, and the 1 after "val" is the set number that
           the bind step uses to build the same name again. */
        if (append_text(buf, size, &len, "%s%s:val1_%d", cond->col_name, op, i) != 0)
            return -1;
    }
    return 0;
}

/* Builds the order, limit and offset tail, in the order SQLite's grammar demands. With the three
   parts switched off the result is an empty string, which can be put into a statement unchanged.
   SQLite accepts an offset only after a limit, so a caller that enables offset has to enable limit
   as well. */
static int prepare_append(char *buf, int size, const IVA_GROUP_DB_SEARCH_APPEND_ST *append, const char *prefix)
{
    if (buf == NULL || append == NULL || size <= 0) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    int len = 0;
    buf[0] = '\0';
    if (append->order_enable) {
        /* The text put into the statement is the fixed one returned by the lookup, not the
           caller's string, so an unknown sort name ends here and never reaches the SQL. */
        const char *column = iva_group_db_sort_column(append->order_col);
        if (column == NULL) {
            GRP_ERR("order_col %.32s err !!!\n", append->order_col);
            return -1;
        }
        if (append_text(buf, size, &len, " order by %s%s ", prefix, column) != 0 ||
            append_text(buf, size, &len, "%s", append->ascending ? "ASC" : "DESC") != 0)
            return -1;
    }
    /* Limit and offset are plain integers, so formatting them directly cannot change the shape of
       the statement. Limit 20 with offset 40 gives " limit 20  offset 40 ". */
    if (append->limit_enable && append_text(buf, size, &len, " limit %d ", append->limit) != 0)
        return -1;
    if (append->offset_enable && append_text(buf, size, &len, " offset %d ", append->offset) != 0)
        return -1;
    return 0;
}

int iva_group_db_face_prepare_search_append(char *buf, int size, const IVA_GROUP_DB_SEARCH_APPEND_ST *append)
{
    return prepare_append(buf, size, append, "");
}

/* The joined queries need the "ft." prefix: face_id exists in both the face table and the
   face-picture table, and an unqualified sort on it would be rejected as ambiguous. */
int iva_group_db_face_image_prepare_search_append(char *buf, int size, const IVA_GROUP_DB_SEARCH_APPEND_ST *append)
{
    return prepare_append(buf, size, append, "ft.");
}

/* "%text%": a substring match in which '%' and '_' of the text act as
 * wildcards; the caller frees it. */
static char *like_pattern(const char *text)
{
    size_t n = strlen(text);
    /* Three extra bytes hold the two percent signs and the terminator: "abc" needs 6 bytes. An
       empty text becomes "%%", which matches every non-null value of the column. */
    char *out = bl_malloc((uint32_t)(n + 3));
    if (out == NULL)
        return NULL;
    out[0] = '%';
    memcpy(out + 1, text, n);
    out[n + 1] = '%';
    out[n + 2] = '\0';
    return out;
}

/* Binds value i to the parameter ":val<set>_<i>". Set 0 is for the values of an insert, set 1 for
   the conditions of a where clause, and only set 1 turns a text with search_type 1 into a like
   pattern. The first failure ends the loop with earlier values already bound, so the statement
   should not be stepped after -1. */
int iva_group_db_face_bind_value(sqlite3_stmt *stmt, const IVA_GROUP_DB_COL_VALUE_ST *values, int count, int set)
{
    if (stmt == NULL || (values == NULL && count > 0))
        return -1;
    for (int i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof(name), ":val%d_%d", set, i);
        /* The index is 0 when the statement has no parameter of that name. That is turned into
           SQLITE_RANGE below, so a value array that does not belong to the statement is an error
           instead of a silently ignored value. */
        int index = sqlite3_bind_parameter_index(stmt, name);
        int rc;
        if (values[i].value_type == 0) {
            rc = index ? sqlite3_bind_int64(stmt, index, values[i].value.int_value) : SQLITE_RANGE;
        } else if (values[i].value_type == 1) {
            /* A null text is bound as an empty string, not as SQL NULL, so it compares equal to
               stored empty strings. */
            const char *text = values[i].value.text ? values[i].value.text : "";
            if (set == 1 && values[i].search_type == 1) {
                char *pattern = like_pattern(text);
                /* SQLITE_TRANSIENT makes SQLite copy the pattern during the call, which is why it
                   can be freed on the next line. A failed allocation is reported through the same
                   error path as a missing parameter. */
                rc = pattern && index ? sqlite3_bind_text(stmt, index, pattern, -1, SQLITE_TRANSIENT) : SQLITE_RANGE;
                bl_free(pattern);
            } else {
                rc = index ? sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT) : SQLITE_RANGE;
            }
        } else {
            /* Another value_type is skipped without an error and its parameter stays unbound,
               which SQLite reads as NULL. */
            continue;
        }
        if (rc != SQLITE_OK) {
            GRP_ERR("sqlite3_bind fail!!!\n");
            return -1;
        }
    }
    return 0;
}

/* Compiles an insert for the columns named in row, without binding anything, so one statement can
   serve several rows with the same columns. On success the statement belongs to the caller, who
   finalizes it; after a failed prepare *stmt is null. */
int iva_group_db_face_add_prepare(sqlite3_stmt **stmt, const IVA_GROUP_DB_FACE_ROW_ST *row, sqlite3 *db)
{
    if (stmt == NULL || row == NULL || db == NULL || row->count <= 0 || row->count > 2) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    char cols[128] = "", params[128] = "";
    int cols_len = 0, params_len = 0;
    for (int i = 0; i < row->count; i++) {
        if (!column_name_safe(row->values[i].col_name))
            return -1;
        /* The separator precedes each item but the first, which keeps both lists in step: two
           columns give "face_token,face_id" beside ":val0_0,:val0_1". */
        const char *sep = i ? "," : "";
        if (append_text(cols, sizeof(cols), &cols_len, "%s%s", sep, row->values[i].col_name) != 0 ||
            append_text(params, sizeof(params), &params_len, "%s:val0_%d", sep, i) != 0)
            return -1;
    }
    char sql[IVA_GROUP_SQL_SIZE];
    if (sql_format(sql, sizeof(sql), "INSERT INTO %s (%s) VALUES (%s);", FACE_TABLE, cols, params) != 0)
        return -1;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (sqlite3_prepare_v2(db, sql, -1, stmt, NULL) != SQLITE_OK) {
        GRP_ERR("sqlite3_prepare_v2 fail err is %s,buf is %s!!!\n", sqlite3_errmsg(db), sql);
        sqlite3_finalize(*stmt);
        *stmt = NULL;
        return -1;
    }
    return 0;
}

/* Binds one row to a statement from iva_group_db_face_add_prepare and runs it. The statement is
   neither reset nor finalized here; the caller has to call sqlite3_reset before the next row,
   because SQLite refuses to bind to a statement that was stepped and not reset. A duplicate is
   reported as plain -1, unlike in iva_group_db_add_one_face. */
int iva_group_db_face_add(const IVA_GROUP_DB_FACE_ROW_ST *row, sqlite3 *db, sqlite3_stmt *stmt)
{
    if (row == NULL || db == NULL || stmt == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (row->count > 0 && iva_group_db_face_bind_value(stmt, row->values, row->count, 0) != 0) {
        GRP_ERR("iva_group_db_face_bind_value fail,err is %s !!!\n", sqlite3_errmsg(db));
        return -1;
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        GRP_ERR("sqlite3_step fail,err is %s !!!\n", sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

/* Result of an insert step: 0, dup_code for a unique or primary-key
 * constraint, else -1. */
static int insert_result(sqlite3 *db, int rc, int dup_code)
{
    if (rc == SQLITE_DONE)
        return 0;
    /* The extended code is that of the latest failed call on the connection, so it has to be read
       before another SQLite call on db can replace it. The primary code alone would not separate a
       duplicate from other constraint failures. */
    int ext = sqlite3_extended_errcode(db);
    if (ext == SQLITE_CONSTRAINT_UNIQUE) {
        GRP_ERR("sqlite3_step fail,err is SQLITE_CONSTRAINT_UNIQUE !!!\n");
        return dup_code;
    }
    if (ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
        GRP_ERR("sqlite3_step fail,err is SQLITE_CONSTRAINT_PRIMARYKEY !!!\n");
        return dup_code;
    }
    GRP_ERR("sqlite3_step fail,err is %s,errcode is %d !!!\n", sqlite3_errmsg(db), ext);
    return -1;
}

int iva_group_db_insert_result(sqlite3 *db, int rc, int dup_code) { return insert_result(db, rc, dup_code); }

int iva_group_db_add_one_face(sqlite3 *db, const char *face_token, int64_t face_id)
{
    if (db == NULL || face_token == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    char sql[IVA_GROUP_SQL_SIZE];
    sqlite3_stmt *stmt;
    /* The id is an integer and is formatted into the text, while the token goes through a
       parameter. "or abort" undoes just this statement on a conflict and leaves an open
       transaction usable, so a caller can go on after IVA_GROUP_ERR_FACE_EXIST. */
    if (sql_format(sql, sizeof(sql), "insert or abort into %s (face_id,face_token) VALUES (%" PRId64 ",:face_token) ",
             FACE_TABLE, face_id) != 0)
        return -1;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, &stmt) != 0)
        return -1;
    int ret;
    if (iva_group_db_bind_named_text(stmt, ":face_token", face_token) != 0) {
        GRP_ERR("sqlite3_bind_text fail!!!\n");
        ret = -1;
    } else {
        /* The step runs before insert_result is entered, and the statement is finalized only
           afterwards, so the error code read there is the one of this insert. */
        ret = insert_result(db, sqlite3_step(stmt), IVA_GROUP_ERR_FACE_EXIST);
    }
    sqlite3_finalize(stmt);
    return ret;
}

/* Formats "<head> <where>[ <tail>]" for the conditions of a search. */
static int build_where(char *where, int size, const IVA_GROUP_DB_COL_VALUE_ST *conds, int count)
{
    where[0] = '\0';
    /* No conditions means an empty clause and therefore the whole table, which matters most for
       iva_group_db_delete_face. A negative count is treated like 0. */
    if (count <= 0)
        return 0;
    if (iva_group_db_face_prepare_search(where, size, conds, count) != 0) {
        GRP_ERR("iva_group_db_face_prepare_col_name fail !!!\n");
        return -1;
    }
    return 0;
}

static int prepare_with_conditions(sqlite3 *db, const char *sql, const IVA_GROUP_DB_COL_VALUE_ST *conds, int count,
                                   sqlite3_stmt **stmt)
{
    /* The logged text shows parameter names in place of the condition values, since binding comes
       later. */
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, stmt) != 0)
        return -1;
    /* count has to be the one used to build the where clause. A larger one fails on a missing
       parameter, while a smaller one would leave a condition comparing with NULL, which matches
       nothing. */
    if (count > 0 && iva_group_db_face_bind_value(*stmt, conds, count, 1) != 0) {
        GRP_ERR("iva_group_db_face_bind_value fail,err is %s !!!\n", sqlite3_errmsg(db));
        sqlite3_finalize(*stmt);
        *stmt = NULL;
        return -1;
    }
    return 0;
}

/* Deletes the faces that meet all conditions, and with count 0 every face in the table. Success
   does not mean that a row was removed: a condition that matches nothing also returns 0. */
int iva_group_db_delete_face(const IVA_GROUP_DB_COL_VALUE_ST *conds, int count, sqlite3 *db)
{
    if (db == NULL || (count > 0 && conds == NULL)) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    char where[IVA_GROUP_SQL_SIZE], sql[IVA_GROUP_SQL_SIZE];
    if (build_where(where, sizeof(where), conds, count) != 0)
        return -1;
    if (sql_format(sql, sizeof(sql), "delete from %s %s", FACE_TABLE, where) != 0)
        return -1;
    sqlite3_stmt *stmt;
    if (prepare_with_conditions(db, sql, conds, count, &stmt) != 0)
        return -1;
    int ret = 0;
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        GRP_ERR("sqlite3_step fail,err is %s !!!\n", sqlite3_errmsg(db));
        ret = -1;
    }
    sqlite3_finalize(stmt);
    return ret;
}

int iva_group_db_get_face_count(const IVA_GROUP_DB_SEARCH_ST *search, int64_t *count, sqlite3 *db)
{
    if (search == NULL || count == NULL || db == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    char where[IVA_GROUP_SQL_SIZE], sql[IVA_GROUP_SQL_SIZE];
    if (build_where(where, sizeof(where), search->cond, search->count) != 0)
        return -1;
    if (sql_format(sql, sizeof(sql), "select count(*) from %s %s", FACE_TABLE, where) != 0)
        return -1;
    sqlite3_stmt *stmt;
    if (prepare_with_conditions(db, sql, search->cond, search->count, &stmt) != 0)
        return -1;
    int found = 0;
    int64_t value = 0;
    int ret = iva_group_db_step_count(stmt, &value, &found);
    sqlite3_finalize(stmt);
    if (ret != 0)
        return -1;
    /* count(*) yields a row even for an empty table, so a missing value is an error and not a
       zero. *count is written only on success. */
    if (!found) {
        GRP_ERR("count err !!!\n");
        return -1;
    }
    *count = value;
    return 0;
}

/* Runs a prepared statement to its end and hands each row to cb as text. Returns 0 after the last
   row, also when there was none and cb was not called, and non-zero otherwise. The statement stays
   with the caller. The strings belong to SQLite and the value texts last only until the next step,
   so cb has to copy what it keeps. */
int iva_group_db_trans_step_with_callback(sqlite3_stmt *stmt, iva_group_db_row_callback cb, void *user)
{
    if (stmt == NULL || cb == NULL)
        return -1;
    int ncol = sqlite3_column_count(stmt);
    char **names = NULL, **values = NULL;
    /* An early exit through out returns this non-zero start value, while a failed step returns -1.
       Callers should therefore test for non-zero and not for -1. */
    int ret = SQLITE_ROW;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        /* The names are fetched once, after the first step, because that step may recompile the
           statement after a schema change and so invalidate names read earlier. A result without
           rows allocates nothing. */
        if (names == NULL) {
            names = bl_calloc((uint32_t)(ncol > 0 ? ncol : 1), sizeof(char *));
            values = bl_calloc((uint32_t)(ncol > 0 ? ncol : 1), sizeof(char *));
            if (names == NULL || values == NULL)
                goto out;
            for (int i = 0; i < ncol; i++) {
                names[i] = (char *)sqlite3_column_name(stmt, i);
                if (names[i] == NULL)
                    goto out;
            }
        }
        for (int i = 0; i < ncol; i++) {
            values[i] = (char *)sqlite3_column_text(stmt, i);
            /* SQL NULL reaches the callback as a null pointer. A null pointer for a column that is
               not NULL means the conversion to text failed, and the walk stops so that this is not
               taken for an absent value. */
            if (values[i] == NULL && sqlite3_column_type(stmt, i) != SQLITE_NULL)
                goto out;
        }
        if (cb(user, ncol, values, names) != 0)
            goto out;
    }
    ret = rc == SQLITE_DONE ? 0 : -1;
out:
    bl_free(names);
    bl_free(values);
    return ret;
}

/* Selects whole face rows by conditions, sort order and limits, and passes them to cb in the
   table's column order. Unlike the count and the delete, a negative condition count is refused. A
   callback that stops early makes the search return -1, the same as a database failure. */
int iva_group_db_face_search(const IVA_GROUP_DB_SEARCH_ST *search, sqlite3 *db, iva_group_db_row_callback cb,
                             void *user)
{
    if (search == NULL || db == NULL || cb == NULL || user == NULL || search->count < 0) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    char where[IVA_GROUP_SQL_SIZE], tail[IVA_GROUP_SQL_SIZE], sql[IVA_GROUP_SQL_SIZE];
    if (build_where(where, sizeof(where), search->cond, search->count) != 0)
        return -1;
    if (iva_group_db_face_prepare_search_append(tail, sizeof(tail), &search->append) != 0) {
        GRP_ERR("iva_group_db_face_prepare_search_append fail !!!\n");
        return -1;
    }
    /* The clause and the tail each have a buffer as large as the final one, so both may fit alone
       and still be too long together; that case ends here with -1. */
    if (sql_format(sql, sizeof(sql), "select * from %s %s %s", FACE_TABLE, where, tail) != 0)
        return -1;
    sqlite3_stmt *stmt;
    if (prepare_with_conditions(db, sql, search->cond, search->count, &stmt) != 0)
        return -1;
    int ret = 0;
    if (iva_group_db_trans_step_with_callback(stmt, cb, user) != 0) {
        GRP_ERR("iva_group_db_trans_step_with_callback  err \n");
        ret = -1;
    }
    sqlite3_finalize(stmt);
    return ret;
}

int iva_group_db_detect_face_token(sqlite3 *db, const char *face_token, int *present)
{
    if (db == NULL || face_token == NULL || present == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    const char *names[] = {":face_token"};
    int64_t count = 0;
    if (iva_group_db_run_count(db, "SELECT COUNT(*) FROM " FACE_TABLE " WHERE face_token = :face_token ", 1, names,
                               &face_token, &count) != 0)
        return -1;
    *present = count != 0;
    return 0;
}

/* Reads the highest face_id. An empty table returns 0 and leaves *face_id untouched, so the caller
   has to give it a starting value to recognise that case. */
int iva_group_db_get_last_id(sqlite3 *db, uint64_t *face_id)
{
    if (db == NULL || face_id == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    int64_t value;
    int found = 0;
    sqlite3_stmt *stmt;
    if (iva_group_db_prepare(db, "SELECT face_id FROM " FACE_TABLE " ORDER BY face_id DESC LIMIT 1;", &stmt) != 0)
        return -1;
    int ret = iva_group_db_step_count(stmt, &value, &found);
    sqlite3_finalize(stmt);
    if (ret == 0 && found)
        *face_id = (uint64_t)value;
    return ret;
}

/* Walks the links between groups, faces and pictures, one row for each combination: a face in two
   groups with one picture gives two rows. A face with no group or no picture does not appear. The
   callback gets group_id, face_id, face_token and image_token in that order. */
int iva_group_db_face_getallitems_callback(sqlite3 *db, iva_group_db_row_callback cb, void *user)
{
    if (db == NULL || cb == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    const char *sql = "select G.group_id,F.face_id,F.face_token,I.image_token from " FACE_TABLE " as F," GROUP_TABLE
                      " as G," BUNDLE_TABLE " as FG," IMAGE_TABLE " as I," IMG_FACE_TABLE
                      " as IF where FG.group_id == G.group_id and FG.face_id == F.face_id and F.face_id == IF.face_id"
                      " and I.image_id == IF.image_id;";
    sqlite3_stmt *stmt;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, &stmt) != 0)
        return -1;
    int ret = 0;
    if (iva_group_db_trans_step_with_callback(stmt, cb, user) != 0) {
        GRP_ERR("iva_group_db_trans_step_with_callback  err \n");
        ret = -1;
    }
    sqlite3_finalize(stmt);
    return ret;
}

/* Reads columns 0 to 3 by position, so it works only on statements that begin with
   FACE_IMAGE_COLUMNS. The texts are copied because SQLite's pointers end with the next step, and
   fields that no column fills are left zero. */
static void fill_face_image(sqlite3_stmt *stmt, IVA_GROUP_FACE_IMAGE_INFO_ST *info)
{
    memset(info, 0, sizeof(*info));
    info->face.face_id = (uint64_t)sqlite3_column_int64(stmt, 0);
    info->image.face_id = info->face.face_id;
    iva_group_copy_text(info->face.face_token, IVA_GROUP_TOKEN_SIZE, sqlite3_column_text(stmt, 1));
    iva_group_copy_text(info->image.image_token, IVA_GROUP_TOKEN_SIZE, sqlite3_column_text(stmt, 2));
    iva_group_copy_text(info->image.description, sizeof(info->image.description), sqlite3_column_text(stmt, 3));
}

/* Walks a face-and-image statement into out; rows beyond the capacity are
 * skipped, logged in form 1 or 2 (0: no log). */
static int walk_face_image(sqlite3_stmt *stmt, IVA_GROUP_FACE_IMAGE_INFO_ST *out, int capacity, int *count,
                           int overflow)
{
    int rc, stored = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (stored >= capacity) {
            if (overflow == 1)
                GRP_ERR("result cnt %d bigger than info cnt %d !!!\n", stored + 1, capacity);
            else if (overflow == 2)
                GRP_ERR("info_cnt %d too small !!!\n", capacity);
            /* The walk goes on after out is full, so a failure in a later row is still noticed.
               Leftover rows are not an error: the result is 0 with the first capacity rows stored. */
            continue;
        }
        fill_face_image(stmt, &out[stored++]);
    }
    /* This is the number of entries filled, not the number of rows found: 12 rows with capacity 10
       give 10. It is also written when a step failed, and then covers the entries stored before
       the failure. */
    if (count)
        *count = stored;
    if (rc != SQLITE_DONE) {
        GRP_ERR("sqlite3_step fail,err is %s !!!\n", sqlite3_errmsg(sqlite3_db_handle(stmt)));
        return -1;
    }
    return 0;
}

/* The column order is the contract with fill_face_image. A query that continues this text has to
   name the face table ft and the picture table it. */
#define FACE_IMAGE_COLUMNS "SELECT ft.face_id,ft.face_token,it.image_token,it.description FROM "

int iva_group_db_face_image_info_search_by_faceid(sqlite3 *db, uint64_t face_id, IVA_GROUP_FACE_IMAGE_INFO_ST *out,
                                                  int *count)
{
    if (db == NULL || out == NULL || count == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    *count = 0;
    char sql[IVA_GROUP_SQL_SIZE];
    /* The id is printed as a signed number because SQLite integers are signed 64-bit: an id with
       all bits set is searched as -1 and converted back when the row is read. "if" is a keyword
       that SQLite also accepts as a table alias. */
    if (sql_format(sql, sizeof(sql),
             FACE_IMAGE_COLUMNS "%s ft,%s it,%s if WHERE ft.face_id = %" PRId64
                                " and ft.face_id = if.face_id and if.image_id = it.image_id;",
             FACE_TABLE, IMAGE_TABLE, IMG_FACE_TABLE, (int64_t)face_id) != 0)
        return -1;
    sqlite3_stmt *stmt;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, &stmt) != 0)
        return -1;
    /* With room for one entry, further pictures of the same face are dropped without a log line. A
       face that is unknown or has no picture returns 0 with *count 0. */
    int ret = walk_face_image(stmt, out, 1, count, 0);
    sqlite3_finalize(stmt);
    return ret;
}

/* Lists faces with their pictures across all groups. The limit and offset in append count joined
   rows, not faces, so a face with two pictures takes two places on a page. */
int iva_group_db_search_face_image_info(sqlite3 *db, const IVA_GROUP_DB_SEARCH_APPEND_ST *append,
                                        IVA_GROUP_FACE_IMAGE_INFO_ST *out, int capacity, int *count)
{
    if (db == NULL || append == NULL || out == NULL || count == NULL || capacity <= 0) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    *count = 0;
    char tail[IVA_GROUP_SQL_SIZE], sql[IVA_GROUP_SQL_SIZE];
    if (iva_group_db_face_image_prepare_search_append(tail, sizeof(tail), append) != 0) {
        GRP_ERR("iva_group_db_face_prepare_search_append fail !!!\n");
        return -1;
    }
    if (sql_format(sql, sizeof(sql),
             FACE_IMAGE_COLUMNS "%s ft,%s it,%s if WHERE  ft.face_id = if.face_id and if.image_id = it.image_id %s;",
             FACE_TABLE, IMAGE_TABLE, IMG_FACE_TABLE, tail) != 0)
        return -1;
    sqlite3_stmt *stmt;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, &stmt) != 0)
        return -1;
    int ret = walk_face_image(stmt, out, capacity, count, 1);
    sqlite3_finalize(stmt);
    return ret;
}

/* The same listing restricted to one group. An unknown group and a group without pictured faces
   look alike: 0 with *count 0. */
int iva_group_db_search_face_image_info_in_group(sqlite3 *db, const char *group_name,
                                                 const IVA_GROUP_DB_SEARCH_APPEND_ST *append,
                                                 IVA_GROUP_FACE_IMAGE_INFO_ST *out, int capacity, int *count)
{
    if (db == NULL || group_name == NULL || append == NULL || out == NULL || count == NULL || capacity <= 0) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    *count = 0;
    char tail[IVA_GROUP_SQL_SIZE], sql[IVA_GROUP_SQL_SIZE];
    if (iva_group_db_face_image_prepare_search_append(tail, sizeof(tail), append) != 0) {
        GRP_ERR("iva_group_db_face_prepare_search_append fail !!!\n");
        return -1;
    }
    /* The tail has to come after the last join condition, since order and limit clauses follow the
       where clause. The group name is the caller's text and is therefore bound, not formatted. */
    if (sql_format(sql, sizeof(sql),
             FACE_IMAGE_COLUMNS "%s ft,%s it,%s if,%s gt,%s fg WHERE gt.group_name = :group_name and gt.group_id = "
                                "fg.group_id and fg.face_id = ft.face_id and ft.face_id = if.face_id and if.image_id "
                                "= it.image_id %s;",
             FACE_TABLE, IMAGE_TABLE, IMG_FACE_TABLE, GROUP_TABLE, BUNDLE_TABLE, tail) != 0)
        return -1;
    sqlite3_stmt *stmt;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, &stmt) != 0)
        return -1;
    int ret = iva_group_db_bind_named_text(stmt, ":group_name", group_name);
    if (ret == 0)
        ret = walk_face_image(stmt, out, capacity, count, 2);
    sqlite3_finalize(stmt);
    return ret;
}

/* Fills out with the pictured faces of a group in no fixed order. The number of rows is not
   returned and entries beyond it are not touched, so the caller needs the count from elsewhere or
   a zeroed array. */
int iva_group_db_get_group_face_image_info(sqlite3 *db, const char *group_name, IVA_GROUP_FACE_IMAGE_INFO_ST *out,
                                           int capacity)
{
    if (db == NULL || group_name == NULL || out == NULL || capacity <= 0) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* The statement is joined from constants at compile time, so it needs neither a buffer nor a
       length check. */
    const char *sql = FACE_IMAGE_COLUMNS FACE_TABLE " ft," IMAGE_TABLE " it," IMG_FACE_TABLE " if," GROUP_TABLE
                                         " gt," BUNDLE_TABLE
                                         " fg WHERE gt.group_name=:group_name and gt.group_id=fg.group_id and "
                                         "fg.face_id=ft.face_id and ft.face_id = if.face_id and if.image_id = "
                                         "it.image_id;";
    sqlite3_stmt *stmt;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, &stmt) != 0)
        return -1;
    int ret = iva_group_db_bind_named_text(stmt, ":group_name", group_name);
    if (ret == 0)
        ret = walk_face_image(stmt, out, capacity, NULL, 0);
    sqlite3_finalize(stmt);
    return ret;
}

/* Expects exactly one face for the picture. No row gives IVA_GROUP_ERR_NO_IMAGE, which covers an
   unknown token as well as a picture bound to no face, and leaves out untouched. */
int iva_group_db_get_face_and_image_info_by_imagetoken(sqlite3 *db, const char *image_token,
                                                       IVA_GROUP_FACE_IMAGE_INFO_ST *out)
{
    if (db == NULL || image_token == NULL || out == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    const char *sql = FACE_IMAGE_COLUMNS FACE_TABLE " ft," IMAGE_TABLE " it," IMG_FACE_TABLE
                                         " if WHERE it.image_token=:image_token and it.image_id=if.image_id and "
                                         "if.face_id = ft.face_id;";
    sqlite3_stmt *stmt;
    GRP_LOG(4, "sql_buf is %s !!!\n", sql);
    if (iva_group_db_prepare(db, sql, &stmt) != 0)
        return -1;
    int ret = iva_group_db_bind_named_text(stmt, ":image_token", image_token);
    int rows = 0, rc = SQLITE_DONE;
    /* Stepping continues past the first row only to count the others. The first row is already in
       out when a second one turns the result into -1, so out is valid only after 0. */
    while (ret == 0 && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (rows++ == 0)
            fill_face_image(stmt, out);
    }
    sqlite3_finalize(stmt);
    if (ret != 0)
        return -1;
    /* A failed step is checked before the row count; otherwise an error on the first step would be
       reported as a missing picture. */
    if (rc != SQLITE_DONE) {
        GRP_ERR("sqlite3_step fail,err is %s !!!\n", sqlite3_errmsg(db));
        return -1;
    }
    if (rows == 0)
        return IVA_GROUP_ERR_NO_IMAGE;
    if (rows > 1) {
        GRP_ERR("wrong result cnt %d !!!\n", rows);
        return -1;
    }
    return 0;
}
