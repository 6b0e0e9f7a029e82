/* Column-name map of the face table: caller names to the columns a
 * statement may name, and the fixed list of sort columns. Only names
 * produced here reach a statement text. */
#include "iva_group_db.h"

#include <stdio.h>
#include <string.h>

int group_db_map_trans_col_name_cmn(const char *name, char *out, const IVA_GROUP_DB_COL_DEFINE_ST *def)
{
    if (name == NULL || out == NULL || def == NULL) {
        GRP_ERR("input param err !!!\n");
        return -1;
    }
    if (strncmp(name, "face_id", 32) == 0 || strncmp(name, "face_token", 32) == 0) {
        if (out != name)
            snprintf(out, 32, "%s", name);
        return 0;
    }
    /* Integer column k is named by slot k-1, text column k by slot k. */
    for (int k = 1; k <= def->int_cnt && k - 1 < 2; k++) {
        if (strncmp(name, def->name[k - 1], 32) == 0) {
            snprintf(out, 32, "int%d", k);
            return 0;
        }
    }
    for (int k = 1; k <= def->text_cnt && k < 2; k++) {
        if (strncmp(name, def->name[k], 32) == 0) {
            snprintf(out, 32, "text%d", k);
            return 0;
        }
    }
    return -1;
}

int group_db_map_trans_col_to_name(int col, char *out)
{
    if (col <= 0 || out == NULL) {
        GRP_ERR("input param err !!!\n");
        return -1;
    }
    return 0;
}

const char *iva_group_db_sort_column(const char *name)
{
    static const char *const columns[] = {"face_id", "face_token", "time"};
    if (name == NULL)
        return NULL;
    for (size_t i = 0; i < sizeof(columns) / sizeof(columns[0]); i++)
        if (strncmp(name, columns[i], 32) == 0)
            return columns[i];
    return NULL;
}
