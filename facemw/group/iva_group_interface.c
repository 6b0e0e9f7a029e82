/* Face library facade: one library per process in one folder. Opens the
 * folder and settles the main/backup database pair, serialises all storage
 * work behind one mutex and forwards to the storage layer and queries. */
#include "iva_group.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_filesystem.h"
#include "iva_group_stor.h"

/* Longest folder path accepted, tested on the path as given and again on its resolved form. The
   buffer for the folder adds one byte for the terminator. */
#define FOLDER_MAX 97

/* The one state of the process. A failed or undone start zeroes it as a whole, which is why the
   mutex stands outside it: clearing it along with the rest would break the lock the caller still
   holds. */
static struct {
    /* Set once the folder is settled, even when init returns an error for the databases, so that
       recreate_face_db, the marker calls and deinit can still run. The handles below may then be
       NULL. */
    int inited;
    /* Serves all the queries of this facade; changes run on it before they run on the backup. */
    sqlite3 *db;
    /* Takes changes only, no query reads it. */
    sqlite3 *bak;
    /* Set when this session made the pair from nothing; recreate_face_db then has nothing left to
       do and returns at once. */
    int new_pair;
    int batch;      /* a batch of changes is open (iva_group_interface_begin) */
    int batch_lost; /* the engine rolled the batch's transaction back */
    /* Counts since init. Once it is above zero, a failing backup step no longer holds up changes
       on the main database (change_under_savepoints). */
    unsigned backup_failures;
    /* The folder as the caller spelled it. The picture and data paths are built from it, so the
       picture path handed out starts with the caller's own spelling. */
    char folder[FOLDER_MAX + 1];
    /* The folder with the links of its own path resolved: the files right
     * in it are opened without following a link at the folder's name. */
    char real_folder[IVA_GROUP_PATH_SIZE];
    char db_path[IVA_GROUP_PATH_SIZE];
    char bak_path[IVA_GROUP_PATH_SIZE];
    /* The two subfolders, face_data and face_jpg, passed to the storage layer as one argument. */
    IVA_GROUP_STOR_PATH_ST paths;
} g;
/* Not recursive: a function that runs with it held must not call one that takes it, which includes
   most of the iva_group_interface_ functions. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

#define LOCK() pthread_mutex_lock(&g_mutex)
#define UNLOCK() pthread_mutex_unlock(&g_mutex)
/* Returns from the function that uses it, so it has to stand before LOCK(); after it, the return
   would leave the mutex locked for good. */
#define REQUIRE_OPEN()                                                                                           \
    do {                                                                                                         \
        if (!g.inited) {                                                                                         \
            GRP_ERR("group_interface not inited !!!\n");                                                         \
            return -1;                                                                                           \
        }                                                                                                        \
    } while (0)
/* Also returns from the enclosing function and belongs before LOCK(). The message goes to GRP_ERR
   in the place of its format, so it should be a literal without conversions. */
#define REQUIRE(cond, msg)                                                                                       \
    do {                                                                                                         \
        if (!(cond)) {                                                                                           \
            GRP_ERR(msg);                                                                                        \
            return -1;                                                                                           \
        }                                                                                                        \
    } while (0)
/* Runs expr under the mutex and returns its result. */
#define LOCKED_RETURN(expr)                                                                                      \
    do {                                                                                                         \
        LOCK();                                                                                                  \
        int locked_ret_ = (expr);                                                                                \
        UNLOCK();                                                                                                \
        return locked_ret_;                                                                                      \
    } while (0)

/* An empty list is a head that points at itself both ways, so adding needs no case for the first
   item. The head must be set up here before it is passed to iva_group_face_list_add. */
void iva_group_face_list_init(IVA_GROUP_FACE_ITEM_ST *head)
{
    head->next = head;
    head->prev = head;
}

/* Inserts right behind the head, so a walk along next meets the newest item first. The list only
   links the caller's items and allocates nothing. */
void iva_group_face_list_add(IVA_GROUP_FACE_ITEM_ST *head, IVA_GROUP_FACE_ITEM_ST *item)
{
    item->next = head->next;
    item->prev = head;
    /* Must run before head->next is overwritten, as it still needs the old first item. In an empty
       list that item is the head itself, so head->prev becomes the new item and the ring closes. */
    head->next->prev = item;
    head->next = item;
}

/* Builds a path right in the resolved folder; -1 means it did not fit and buf holds a cut-off
   path. The longest names used here have 13 characters (doing_extract, model_ver.bak), so with a
   folder of 97 the result takes 97 + 1 + 13 = 111 characters and a terminator. */
static int make_path(char *buf, size_t size, const char *name)
{
    int n = snprintf(buf, size, "%s/%s", g.real_folder, name);
    /* snprintf returns the length it wanted to write, so a value equal to size already means that
       the last character was lost. */
    return n > 0 && (size_t)n < size ? 0 : -1;
}

/* Called with the mutex held. The count only rises until the state is cleared: a later good write
   does not bring the backup back in step, only the copy made at an open does. */
static void note_backup(int failed)
{
    if (failed) {
        g.backup_failures++;
        GRP_ERR("face_bak.db out of step with face.db !!!\n");
    }
}

/* ---- opening and closing ---- */

static int open_connections(void)
{
    /* The backup is opened only after the main database has opened. The pair must already be
       settled, since nothing is checked or repaired here. */
    if (iva_group_stor_init(g.db_path, &g.db) != 0 || iva_group_stor_init(g.bak_path, &g.bak) != 0) {
        GRP_ERR("iva_group_stor_init fail !!!\n");
        return -1;
    }
    /* Made on the main connection alone, which is enough because the tmp_ functions below all work
       on g.db. */
    iva_group_db_tmp_create_table(g.db);
    return 0;
}

/* Shared by deinit and recreate_face_db, with the mutex held. The batch has to be ended first,
   while its queue of file removals still belongs to open transactions. */
static void close_connections(void)
{
    if (g.batch) {
        /* Closing rolls an open batch back: none of its files go. */
        iva_group_stor_defer_end(0);
        g.batch = g.batch_lost = 0;
    }
    iva_group_stor_close(g.db);
    iva_group_stor_close(g.bak);
    /* Recreating may fail after this point and leave the library inited without connections; the
       handles must not keep their old values then. */
    g.db = g.bak = NULL;
}

/* The good copy of the pair over the other one, never beside the journal
 * of the file it replaces; a link planted at the other one's name is
 * replaced, never followed. */
static int copy_db(const char *from, const char *to)
{
    if (iva_group_file_replace_db(from, to) != 0) {
        GRP_ERR("iva_group_file_copy backup face.db fail!!!\n");
        return -1;
    }
    return 0;
}

/* The backup is made as a copy of the new main file, so the two start out equal. new_pair is set
   only when both steps worked, which lets a failed recreate be tried again. */
static int create_pair(void)
{
    if (iva_group_stor_create_face_db(g.db_path) != 0) {
        GRP_ERR("iva_group_stor_create_face_db fail!!!\n");
        return -1;
    }
    if (copy_db(g.db_path, g.bak_path) != 0)
        return -1;
    g.new_pair = 1;
    return 0;
}

/* have_pictures: 1, 0, or -1 when the picture folder could not be listed
 * for want of the machine's resources. */
static int iva_group_interface_db_init(int have_pictures)
{
    /* A copy whose check failed for want of the machine's resources is
     * neither good nor damaged: nothing is decided on it. */
    int undecided = 0;
    /* The cases in order: a good main file is copied over the backup; failing that, a good backup
       is copied over the main file; with both files absent and no pictures a new pair is made;
       anything else is reported and no file is written. */
    int main_state = iva_group_stor_check_db(g.db_path, &undecided);
    int ret;
    if (undecided) {
        GRP_ERR("can not check %s !!!\n", g.db_path);
        return -1;
    }
    /* Returned before any copy, so both files stay as they are. Only the main file has this case:
       a backup in the same state ends in the lost branch below. */
    if (main_state == IVA_GROUP_DB_VERSION)
        return IVA_GROUP_ERR_DB_VERSION;
    /* The main file wins even when the backup is good too. This copy at each open is what mends a
       backup that fell out of step in an earlier session. */
    if (main_state == 0) {
        ret = copy_db(g.db_path, g.bak_path);
    } else {
        /* undecided is still 0 here, as any other value has already returned, so it now speaks for
           the backup alone. */
        int bak_state = iva_group_stor_check_db(g.bak_path, &undecided);
        if (undecided) {
            GRP_ERR("can not check %s !!!\n", g.bak_path);
            return -1;
        }
        /* Covers a main file that is missing as well as one that is damaged. */
        if (bak_state == 0) {
            ret = copy_db(g.bak_path, g.db_path);
        } else if (main_state == IVA_GROUP_DB_NO_FILE && bak_state == IVA_GROUP_DB_NO_FILE) {
            /* Only this case looks at the pictures: with a file of either database present, the
               answer does not depend on them. */
            if (have_pictures < 0) {
                /* An empty pair beside pictures not seen would hide them. */
                GRP_ERR("can not list %s !!!\n", g.paths.jpg_path);
                return -1;
            }
            /* Pictures without any database mean that rows were lost, not that the library is new.
               Nothing is created here; the caller can still ask for an empty pair through
               recreate_face_db. */
            if (have_pictures)
                return IVA_GROUP_ERR_DB_LOST;
            ret = create_pair();
        } else {
            /* Reached for example with a missing main file and a damaged backup: as one file did
               exist, this is not a new library and must not be answered with an empty pair. */
            GRP_ERR("all face.db fail!!!\n");
            return IVA_GROUP_ERR_DB_LOST;
        }
    }
    /* Connections are opened only on a pair that has just been made equal. */
    if (ret != 0)
        return -1;
    return open_connections();
}

/* Three kinds of result: 0; -1 for a folder that cannot be used, with the state cleared; or the
   outcome of the database and marker checks, after which the library counts as inited although the
   value is not 0. */
int iva_group_interface_init(const char *folder)
{
    LOCK();
    /* A second init changes nothing and returns 0 even for another folder, so changing the folder
       takes a deinit first. */
    if (g.inited) {
        UNLOCK();
        GRP_ERR("already init !!!\n");
        return 0;
    }
    if (folder == NULL) {
        UNLOCK();
        GRP_ERR("input param err !!!\n");
        return -1;
    }
    if (bl_access_dir(folder) != 0) {
        UNLOCK();
        GRP_ERR("can not access stor_folder %s!!!\n", folder);
        return -1;
    }
    /* Tested before the copy below: 97 characters and the terminator fill the buffer of 98 bytes
       exactly. */
    size_t len = strlen(folder);
    if (len > FOLDER_MAX) {
        UNLOCK();
        GRP_ERR("stor_folder path is %lu,too long !!!\n", (unsigned long)len);
        return -1;
    }
    memset(&g, 0, sizeof(g));
    memcpy(g.folder, folder, len + 1);
    /* With NULL as its second argument realpath allocates the result, which is freed on both ways
       out. The resolved path can be longer than the given one, so its length is tested again: a
       link /mnt/faces of 10 characters to a folder of 120 is refused. */
    char *real = realpath(folder, NULL);
    size_t real_len = real ? strlen(real) : 0;
    if (real == NULL || real_len > FOLDER_MAX) {
        if (real == NULL)
            GRP_ERR("can not access stor_folder %s!!!\n", folder);
        else
            GRP_ERR("stor_folder path is %lu,too long !!!\n", (unsigned long)real_len);
        /* Also runs for a NULL result, which free ignores. */
        free(real);
        memset(&g, 0, sizeof(g));
        UNLOCK();
        return -1;
    }
    memcpy(g.real_folder, real, real_len + 1);
    free(real);
    make_path(g.db_path, sizeof(g.db_path), "face.db");
    make_path(g.bak_path, sizeof(g.bak_path), "face_bak.db");
    snprintf(g.paths.data_path, sizeof(g.paths.data_path), "%s/%s", g.folder, "face_data");
    snprintf(g.paths.jpg_path, sizeof(g.paths.jpg_path), "%s/%s", g.folder, "face_jpg");
    const char *dirs[] = {g.paths.data_path, g.paths.jpg_path};
    for (int i = 0; i < 2; i++) {
        /* The folders must be the library's own: a link there is refused. */
        struct stat st;
        /* lstat looks at the link itself, where stat would report the folder behind it. Any
           failure counts as absent, and mkdir then decides. */
        int present = lstat(dirs[i], &st) == 0;
        /* st is read only when lstat filled it. A missing folder is created for the owner alone;
           if something other than a folder has the name, init fails. */
        if ((present && !S_ISDIR(st.st_mode)) || (!present && mkdir(dirs[i], 0700) != 0)) {
            GRP_ERR("mkdir %s fail !!!\n", dirs[i]);
            /* No connection is open yet, so clearing the state undoes the start. A folder made in
               an earlier round of the loop stays and is accepted next time. */
            memset(&g, 0, sizeof(g));
            UNLOCK();
            return -1;
        }
    }
    iva_group_file_sweep_tmp(g.real_folder);
    for (int i = 0; i < 2; i++)
        iva_group_file_sweep_tmp(dirs[i]);
    IVA_GROUP_DB_COL_DEFINE_ST def = {2, 1, {"", ""}};
    iva_group_stor_set_col_define(&def);
    /* A folder that cannot be listed counts as empty, unless only the
     * machine's resources were short. */
    int pictures = iva_group_stor_get_face_jpg_cnt(g.paths.jpg_path);
    /* errno has to be read straight after the count; a call put in between, even a log line, could
       overwrite the reason. */
    if (pictures < 0)
        pictures = iva_group_resource_errno(errno) ? -1 : 0;
    /* Reduces the count to the three values db_init expects: 250 pictures become 1, while 0 and -1
       pass as they are. */
    int ret = iva_group_interface_db_init(pictures > 0 ? 1 : pictures);
    /* The markers are looked at only when the databases opened, so a database error takes
       precedence. With both markers present the extraction is reported. */
    if (ret == 0) {
        char marker[IVA_GROUP_PATH_SIZE];
        if (make_path(marker, sizeof(marker), "doing_extract") == 0 && bl_access(marker, 0) == 0)
            ret = IVA_GROUP_ERR_EXTRACTING;
        else if (make_path(marker, sizeof(marker), "doing_recover") == 0 && bl_access(marker, 0) == 0)
            ret = IVA_GROUP_ERR_RECOVERING;
    }
    /* Skipped while a marker is present, just as marker_create resets the size: during an
       unfinished extraction or recovery the feature files are not taken as a measure. */
    if (ret == 0)
        iva_group_stor_init_feature_size(g.db, g.paths.data_path);
    /* Set whatever ret is. A caller that got an error and wants to try init again must call deinit
       first, otherwise the second call just returns 0 as already inited. */
    g.inited = 1;
    UNLOCK();
    return ret;
}

/* Returns 0 also when nothing is open. A batch still open is rolled back, not committed, so its
   changes are lost unless iva_group_interface_commit came first. */
int iva_group_interface_deinit(void)
{
    LOCK();
    if (g.inited) {
        close_connections();
        memset(&g, 0, sizeof(g));
    }
    UNLOCK();
    return 0;
}

int iva_group_interface_recreate_face_db(void)
{
    REQUIRE_OPEN();
    LOCK();
    int ret = 0;
    /* A pair made in this session is left alone, so recreating straight after a first init, or a
       second time, does nothing. */
    if (!g.new_pair) {
        /* The connections must be gone before the files under them are replaced. This also drops
           an open batch. */
        close_connections();
        ret = create_pair();
        if (ret == 0)
            open_connections();
    }
    UNLOCK();
    return ret;
}

int iva_group_interface_delete_all_file(void)
{
    REQUIRE_OPEN();
    bl_remove(g.db_path);
    bl_remove(g.bak_path);
    bl_rmdir(g.paths.data_path);
    bl_rmdir(g.paths.jpg_path);
    return 0;
}

/* ---- model and feature size ---- */

int iva_group_interface_get_feature_size(void)
{
    REQUIRE_OPEN();
    return iva_group_stor_get_feature_size();
}

int iva_group_interface_get_feature_version(IVA_GROUP_FEATURE_INFO_ST *info)
{
    REQUIRE_OPEN();
    return iva_group_stor_get_feature_version(info);
}

/* ---- faces ---- */

int iva_group_interface_add_one_face(IVA_GROUP_FACE_ITEM_ST *head, IVA_GROUP_ONE_FACE_ST *out)
{
    REQUIRE_OPEN();
    REQUIRE(head && out, "input param err !!!\n");
    LOCK();
    int backup_failed = 0;
    /* The storage layer writes both databases itself and reports the backup on its own: a failed
       backup write is counted in backup_failures and is not part of ret. */
    int ret = iva_group_stor_add_one_face(g.db, g.bak, &g.paths, head, out, &backup_failed);
    note_backup(backup_failed);
    UNLOCK();
    if (ret != 0)
        GRP_ERR("iva_group_stor_add_face fail !!!\n");
    return ret;
}

int iva_group_interface_recover_one_face(IVA_GROUP_RECOVER_FACE_ST *rec)
{
    REQUIRE_OPEN();
    REQUIRE(rec, "input param err !!!\n");
    LOCK();
    int backup_failed = 0;
    int ret = iva_group_stor_recover_one_face(g.db, g.bak, &g.paths, rec, &backup_failed);
    note_backup(backup_failed);
    UNLOCK();
    return ret;
}

/* What the row callback keeps between rows. count is both the number of faces stored and the index
   of the next free place in out. */
typedef struct {
    int count;
    IVA_GROUP_FACE_INFO_ST *out;
    int capacity;
} search_ctx;

/* Runs once per row, with the mutex held by search_faces. Columns arrive as text and are matched
   by name, so their order in the query does not matter. */
static int iva_group_interface_search_face_internal_cb(void *user, int ncol, char **values, char **names)
{
    search_ctx *ctx = user;
    /* Tested before the write. With a capacity of 2 the third row is refused with -1, the two
       stored faces stay and count remains 2. */
    if (ctx->count >= ctx->capacity) {
        GRP_ERR("too many results !!!\n");
        return -1;
    }
    IVA_GROUP_FACE_INFO_ST *info = &ctx->out[ctx->count];
    /* Columns that are missing or NULL leave 0 or an empty string instead of the caller's old
       bytes. */
    memset(info, 0, sizeof(*info));
    for (int i = 0; i < ncol; i++) {
        if (names[i] == NULL)
            continue;
        /* Columns whose names begin with int or text, and the one named time, are passed over
           silently. Any other unknown name is logged but does not fail the row. */
        if (strcmp(names[i], "face_id") == 0 && values[i])
            info->face_id = strtoull(values[i], NULL, 10);
        else if (strcmp(names[i], "face_token") == 0 && values[i])
            snprintf(info->face_token, IVA_GROUP_TOKEN_SIZE, "%s", values[i]);
        else if (strncmp(names[i], "int", 3) && strncmp(names[i], "text", 4) && strcmp(names[i], "time"))
            GRP_ERR("unknown colum %s !!!\n", names[i]);
    }
    ctx->count++;
    return 0;
}

/* Takes the mutex itself, so callers must not hold it. The caller's count is written on failure
   too and then tells how many faces were stored before it. */
static int search_faces(IVA_GROUP_DB_SEARCH_ST *search, IVA_GROUP_FACE_INFO_ST *out, int capacity, int *count)
{
    search_ctx ctx = {0, out, capacity};
    LOCK();
    int ret = iva_group_stor_face_search(search, iva_group_interface_search_face_internal_cb, &ctx, g.db);
    UNLOCK();
    *count = ctx.count;
    return ret;
}

int iva_group_interface_search_face_baseinfo(IVA_GROUP_DB_SEARCH_ST *search, IVA_GROUP_FACE_INFO_ST *out,
                                             int capacity, int *count)
{
    REQUIRE_OPEN();
    REQUIRE(search && out && count && capacity > 0, "input param err !!!\n");
    return search_faces(search, out, capacity, count);
}

int iva_group_interface_get_all_face_baseinfo(IVA_GROUP_FACE_INFO_ST *out, int capacity, int *count)
{
    REQUIRE_OPEN();
    REQUIRE(out && count && capacity > 0, "input param err !!!\n");
    /* A zeroed search carries no condition and no limit, so it selects every face. */
    IVA_GROUP_DB_SEARCH_ST all;
    memset(&all, 0, sizeof(all));
    return search_faces(&all, out, capacity, count);
}

/* cb runs with the mutex held: it must not call a function of this facade that takes the mutex, or
   the thread waits for itself. */
int iva_group_interface_search_raw(IVA_GROUP_DB_SEARCH_ST *search, iva_group_db_row_callback cb, void *arg)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_stor_face_search(search, cb, arg, g.db));
}

/* The limit of 1 matches the capacity of 1, so the callback never meets a second row. Callers have
   to look at count to tell a face that was found from none. */
static int face_by_condition(IVA_GROUP_DB_COL_VALUE_ST cond, IVA_GROUP_FACE_INFO_ST *out, int *count)
{
    IVA_GROUP_DB_SEARCH_ST search;
    memset(&search, 0, sizeof(search));
    search.count = 1;
    search.cond[0] = cond;
    search.append.limit_enable = 1;
    search.append.limit = 1;
    return search_faces(&search, out, 1, count);
}

int iva_group_interface_get_face_by_face_token(const char *face_token, IVA_GROUP_FACE_INFO_ST *out, int *count)
{
    REQUIRE_OPEN();
    REQUIRE(face_token && out && count, "input param err !!!\n");
    IVA_GROUP_DB_COL_VALUE_ST cond;
    memset(&cond, 0, sizeof(cond));
    /* Type 1 makes the condition a text one; the number search in get_face_by_faceid leaves the
       zeroed type. The text is borrowed from the caller, and the search is over before this
       function returns. */
    cond.value_type = 1;
    snprintf(cond.col_name, sizeof(cond.col_name), "face_token");
    cond.value.text = face_token;
    return face_by_condition(cond, out, count);
}

int iva_group_interface_get_face_by_faceid(uint64_t face_id, IVA_GROUP_FACE_INFO_ST *out, int *count)
{
    REQUIRE_OPEN();
    REQUIRE(out && count, "input param err !!!\n");
    IVA_GROUP_DB_COL_VALUE_ST cond;
    memset(&cond, 0, sizeof(cond));
    snprintf(cond.col_name, sizeof(cond.col_name), "face_id");
    /* SQLite integers are signed, so the id 2^64 - 1 is sought as -1. On the way back strtoull
       turns the text "-1" into the same unsigned id. */
    cond.value.int_value = (int64_t)face_id;
    return face_by_condition(cond, out, count);
}

int iva_group_interface_get_face_count(int64_t *count)
{
    REQUIRE_OPEN();
    REQUIRE(count, "input param err !!!\n");
    IVA_GROUP_DB_SEARCH_ST all;
    memset(&all, 0, sizeof(all));
    LOCKED_RETURN(iva_group_stor_get_count(&all, count, g.db));
}

/* Turns a token without a face into an error, where the lookup reports success with a count of 0.
   The lookup locks by itself, so this must be called before LOCK(). */
static int face_id_of_token(const char *face_token, IVA_GROUP_FACE_INFO_ST *face)
{
    int count = 0;
    if (iva_group_interface_get_face_by_face_token(face_token, face, &count) != 0) {
        GRP_ERR("iva_group_interface_get_face_by_face_token fail !!!\n");
        return -1;
    }
    if (count != 1) {
        GRP_ERR("no such face !!!\n");
        return -1;
    }
    return 0;
}

int iva_group_interface_update_feature_and_crop_by_facetoken(const char *face_token, const uint8_t *feature,
                                                             uint32_t feature_len, const uint8_t *crop,
                                                             uint32_t crop_len, const IVA_GROUP_FEATURE_INFO_ST *model)
{
    REQUIRE_OPEN();
    IVA_GROUP_FACE_INFO_ST face;
    /* A NULL face_token is caught here by the lookup's own check. The storage call below gets the
       folders and no database handle, so this update is not part of an open batch's transaction. */
    if (face_id_of_token(face_token, &face) != 0)
        return -1;
    LOCKED_RETURN(iva_group_stor_update_feature_and_crop_by_faceid(&g.paths, (int64_t)face.face_id, face.face_token,
                                                                   feature, feature_len, crop, crop_len, model));
}

int iva_group_interface_update_feature_by_facetoken(const char *face_token, const uint8_t *feature,
                                                    uint32_t feature_len, const IVA_GROUP_FEATURE_INFO_ST *model)
{
    REQUIRE_OPEN();
    IVA_GROUP_FACE_INFO_ST face;
    if (face_id_of_token(face_token, &face) != 0)
        return -1;
    LOCKED_RETURN(iva_group_stor_update_feature_by_faceid(&g.paths, (int64_t)face.face_id, feature, feature_len, model,
                                                          face.face_token));
}

int iva_group_interface_get_face_allitems_and_callback(iva_group_db_row_callback cb, void *user_buf)
{
    REQUIRE_OPEN();
    REQUIRE(cb, "input param err !!!\n");
    /* As in search_raw, cb runs under the mutex and must not call back into functions that take
       it. */
    LOCKED_RETURN(iva_group_stor_face_getallitems(g.db, g.paths.data_path, cb, user_buf));
}

int iva_group_interface_get_feature_by_face_id(uint64_t face_id, IVA_GROUP_FACE_FEATURE_ST *feature, uint32_t capacity)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_stor_get_feature_by_faceid(face_id, g.paths.data_path, feature, capacity));
}

/* ---- changes over both databases ----
 * A change runs on the main and then the backup database and is made on
 * both or on neither: alone in a transaction of each, inside a batch under
 * a save point of each. Its file removals wait for the main commit. The
 * engine may roll a transaction back by itself after a failure (a full
 * disk, an I/O error); a batch whose transaction is gone has lost every
 * change since its begin. */

/* One step of a change on one database; remove_files only on the main one. */
typedef int (*db_pass)(sqlite3 *db, int remove_files, void *arg);

/* An engine rollback shows only as a transaction that is no longer open, so this is asked around
   the steps of a change and before a commit. */
static int both_in_transaction(void)
{
    return iva_group_db_in_transaction(g.db) && iva_group_db_in_transaction(g.bak);
}

/* May run when one or both transactions are already gone: batch_lose and then batch_close call it
   for the same batch. */
static void rollback_both(void)
{
    iva_group_db_rollback_open(g.db);
    iva_group_db_rollback_open(g.bak);
}

/* Neither connection may have a transaction open, as SQLite does not nest BEGIN. When the backup
   cannot begin, the main one is undone, so -1 leaves nothing to clean up. */
static int begin_both(void)
{
    if (iva_group_db_transaction_begin(g.db) != 0) {
        GRP_ERR("iva_group_db_transaction_begin fail !!!\n");
        return -1;
    }
    if (iva_group_db_transaction_begin(g.bak) != 0) {
        GRP_ERR("dbbak:iva_group_db_transaction_begin fail !!!\n");
        iva_group_db_rollback_open(g.db);
        return -1;
    }
    return 0;
}

/* Commits the main and then the backup transaction. -1, with both rolled
 * back, when the main one is gone or does not commit. A backup that does
 * not commit after the main did is rolled back and noted: the main
 * database holds the change and the next open copies it over the backup. */
static int commit_both(void)
{
    /* A backup transaction that is already gone stops the commit as well, while the main one can
       still be undone. Past this test the change is final on the main database. */
    if (!both_in_transaction() || iva_group_db_transaction_commit(g.db) != 0) {
        GRP_ERR("iva_group_db_transaction_commit fail !!!\n");
        rollback_both();
        return -1;
    }
    if (!iva_group_db_in_transaction(g.bak) || iva_group_db_transaction_commit(g.bak) != 0) {
        GRP_ERR("dbbak:iva_group_db_transaction_commit fail !!!\n");
        iva_group_db_rollback_open(g.bak);
        /* The result stays 0, since the main database has the change; telling the caller it failed
           would be wrong. Only the count shows it. */
        note_backup(1);
    }
    return 0;
}

/* The change under a save point of each database, inside their open
 * transactions. A backup step that fails undoes the main step too, unless
 * the backup is already out of step (the next open replaces it): then the
 * main database alone takes the change. *lost is set when a transaction
 * is gone (the result is then -1). */
static int change_under_savepoints(db_pass pass, void *arg, int *lost)
{
    *lost = 0;
    /* A failed save point has changed nothing. What matters is whether the surrounding
       transactions still stand, because a batch can go on only if they do. */
    if (iva_group_db_savepoint(g.db) != 0) {
        *lost = !both_in_transaction();
        return -1;
    }
    /* The main database goes first and alone handles the files: both databases describe the same
       pictures and feature files, so a second removal would have nothing to remove. */
    int ret = pass(g.db, 1, arg);
    if (ret == 0) {
        int bret = iva_group_db_savepoint(g.bak);
        if (bret == 0) {
            bret = pass(g.bak, 0, arg);
            if (bret == 0)
                bret = iva_group_db_savepoint_release(g.bak);
            else if (iva_group_db_savepoint_rollback(g.bak) != 0)
                *lost = 1;
        }
        /* With a count of 0, a failed backup step leaves bret set and the main step is undone
           below, so neither database changes. With a count of 1 the count becomes 2, bret is
           cleared and the main database keeps the change. */
        if (bret != 0 && !*lost && g.backup_failures > 0) {
            GRP_ERR("dbbak: change kept on face.db only !!!\n");
            note_backup(1);
            bret = 0;
        }
        if (bret != 0)
            ret = bret;
    }
    /* Releasing keeps the change inside the surrounding transaction; it becomes lasting only when
       commit_both runs. A release that fails is treated like a failed step and undone next. */
    if (ret == 0 && iva_group_db_savepoint_release(g.db) != 0)
        ret = -1;
    /* If even the rollback to the save point fails, the state inside the transaction is unknown,
       so the whole transaction counts as lost. */
    if (ret != 0 && iva_group_db_savepoint_rollback(g.db) != 0)
        *lost = 1;
    /* Catches a rollback by the engine at any step above, even when each call reported success;
       the result is then -1 although ret may be 0. */
    if (!both_in_transaction())
        *lost = 1;
    return *lost ? -1 : ret;
}

/* Ends a lost batch: what is left of its transactions is rolled back and
 * its queued removals dropped; its later changes fail until the commit. */
static void batch_lose(void)
{
    GRP_ERR("batch transaction rolled back !!!\n");
    rollback_both();
    /* Drops from the start of the queue, so removals queued by earlier changes of the batch go
       too: their rows are back. */
    iva_group_stor_defer_drop(0);
    /* g.batch stays set, so the caller's begin still pairs with its commit, and that commit
       returns -1. */
    g.batch_lost = 1;
}

/* The way in for every paired change; the mutex must be held. Inside a batch it leaves the commit
   and the file removals to batch_close, otherwise it opens, commits and ends everything itself. */
static int change_on_both(db_pass pass, void *arg)
{
    int lost = 0, ret;
    if (g.batch) {
        /* The first change to find the transactions gone ends the batch; later ones see batch_lost
           and fail without touching either database. */
        if (g.batch_lost || !both_in_transaction()) {
            if (!g.batch_lost)
                batch_lose();
            return -1;
        }
        /* Remembers where the queue of removals stands. If 3 are queued and this change adds 2
           before it fails, only those 2 are dropped and the 3 of earlier changes stay. */
        const int mark = iva_group_stor_defer_mark();
        ret = change_under_savepoints(pass, arg, &lost);
        if (ret != 0)
            iva_group_stor_defer_drop(mark);
        if (lost)
            batch_lose();
        return ret;
    }
    /* Begun before the transactions, so that the single end below matches it on every path,
       including a begin_both that failed. */
    iva_group_stor_defer_begin();
    ret = begin_both();
    if (ret == 0) {
        ret = change_under_savepoints(pass, arg, &lost);
        if (ret != 0)
            rollback_both();
        else
            ret = commit_both();
    }
    /* Files go only after the main commit. Removed earlier, they would be missing for rows that a
       failed commit brings back. */
    iva_group_stor_defer_end(ret == 0);
    return ret;
}

/* Opens a batch of changes (mutex held): 0, or -1 with nothing open. */
static int batch_open(void)
{
    if (begin_both() != 0)
        return -1;
    g.batch = 1;
    g.batch_lost = 0;
    /* Started only once both transactions are open, so a failed open leaves no queue to end. */
    iva_group_stor_defer_begin();
    return 0;
}

/* Commits the open batch and carries out its removals (mutex held); -1
 * when its changes are not in the library: a commit that failed or a
 * transaction the engine rolled back removes no file. */
static int batch_close(void)
{
    /* A lost batch has nothing to commit; trying could report success for changes that are gone. */
    int ret = g.batch_lost ? -1 : commit_both();
    if (ret != 0)
        rollback_both();
    iva_group_stor_defer_end(ret == 0);
    /* Cleared whatever the result: after -1 the batch is over too, and the next change runs in
       transactions of its own. */
    g.batch = g.batch_lost = 0;
    return ret;
}

typedef struct {
    IVA_GROUP_DB_SEARCH_ST *search;
    int mode;
} delete_face_arg;

static int delete_face_pass(sqlite3 *db, int remove_files, void *arg)
{
    delete_face_arg *a = arg;
    /* Without the copy the backup pass would get conditions the main pass had already translated.
       The copy is shallow: text values still point to the caller's strings. */
    IVA_GROUP_DB_SEARCH_ST copy = *a->search; /* translated in place per pass */
    return iva_group_stor_delete_face(&copy, &g.paths, db, a->mode, remove_files);
}

int iva_group_interface_delete_face(IVA_GROUP_DB_SEARCH_ST *search, int mode)
{
    REQUIRE_OPEN();
    /* A search without conditions would match every face, so it is refused here; deleting all of
       them takes a call to iva_group_interface_delete_all_face. */
    if (search == NULL || search->count <= 0) {
        GRP_ERR("input param is NULL !!!\n");
        return -1;
    }
    delete_face_arg arg = {search, mode};
    LOCKED_RETURN(change_on_both(delete_face_pass, &arg));
}

int iva_group_interface_delete_all_face(int mode)
{
    REQUIRE_OPEN();
    IVA_GROUP_DB_SEARCH_ST all;
    memset(&all, 0, sizeof(all));
    delete_face_arg arg = {&all, mode};
    LOCKED_RETURN(change_on_both(delete_face_pass, &arg));
}

static int delete_by_token_pass(sqlite3 *db, int remove_files, void *arg)
{
    /* arg is the image token itself, not a structure; the callers cast its const away only to fit
       db_pass. */
    return iva_group_stor_delete_face_by_image_token(db, &g.paths, arg, remove_files);
}

int iva_group_interface_delete_face_by_image_token(const char *image_token)
{
    REQUIRE_OPEN();
    REQUIRE(image_token, "input param is NULL !!!\n");
    LOCKED_RETURN(change_on_both(delete_by_token_pass, (void *)image_token));
}

/* ---- images ---- */

int iva_group_interface_get_jpg_path_by_image_token(const char *image_token, char *path, int size)
{
    REQUIRE_OPEN();
    return iva_group_stor_get_jpg_path_by_image_token(g.paths.jpg_path, image_token, path, size);
}

int iva_group_interface_get_face_jpg_path(char *buf, int size)
{
    REQUIRE(buf && size > 0, "input param err !!!\n");
    /* Needs no open library: before init the path is an empty string. A path too long for buf is
       cut off and the result is still 0. */
    snprintf(buf, (size_t)size, "%s", g.paths.jpg_path);
    return 0;
}

int iva_group_interface_read_face_image_to_mem(const char *image_token, uint8_t *buf, uint32_t capacity)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_stor_read_orig_image_to_mem(g.paths.jpg_path, image_token, buf, capacity));
}

/* Takes the lookup's result so that both callers share one way out. When the lookup or the size
   fails, out is left untouched. Runs with the mutex held. */
static int fill_orig_info(int lookup, const IVA_GROUP_IMAGE_INFO_ST *image, IVA_GROUP_ORIG_IMAGE_INFO_ST *out)
{
    if (lookup != 0)
        return lookup;
    uint32_t size;
    if (iva_group_stor_get_orig_image_size(g.paths.jpg_path, image->image_token, &size) != 0) {
        GRP_ERR("iva_group_stor_get_orig_image_size fail !!!\n");
        return -1;
    }
    memset(out, 0, sizeof(*out));
    out->size = size;
    out->face_id = image->face_id;
    snprintf(out->image_token, sizeof(out->image_token), "%s", image->image_token);
    snprintf(out->description, sizeof(out->description), "%s", image->description);
    return 0;
}

int iva_group_interface_get_face_image_info_by_face_token(const char *face_token, IVA_GROUP_ORIG_IMAGE_INFO_ST *out)
{
    REQUIRE_OPEN();
    REQUIRE(face_token && out, "input param err !!!\n");
    IVA_GROUP_IMAGE_INFO_ST image;
    LOCK();
    /* image is filled only when ret is 0; fill_orig_info returns before it reads image otherwise. */
    int ret = iva_group_db_get_image_info_by_facetoken(g.db, face_token, &image);
    if (ret != 0)
        GRP_ERR("iva_group_stor_get_image_info_by_facetoken fail !!!\n");
    ret = fill_orig_info(ret, &image, out);
    UNLOCK();
    return ret;
}

int iva_group_interface_get_face_image_info_by_image_token(const char *image_token, IVA_GROUP_ORIG_IMAGE_INFO_ST *out)
{
    REQUIRE_OPEN();
    REQUIRE(image_token && out, "input param err !!!\n");
    IVA_GROUP_IMAGE_INFO_ST image;
    LOCK();
    int ret = iva_group_db_get_image_info_by_image_token(g.db, image_token, &image);
    if (ret != 0)
        GRP_ERR("iva_group_stor_get_image_info_by_imageid fail !!!\n");
    ret = fill_orig_info(ret, &image, out);
    UNLOCK();
    return ret;
}

int iva_group_interface_get_fi_info_by_imagetoken(const char *image_token, IVA_GROUP_FACE_IMAGE_INFO_ST *out)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_face_and_image_info_by_imagetoken(g.db, image_token, out));
}

int iva_group_interface_get_group_face_image_info(const char *group_name, IVA_GROUP_FACE_IMAGE_INFO_ST *out,
                                                  int capacity)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_group_face_image_info(g.db, group_name, out, capacity));
}

int iva_group_interface_search_face_image_info(IVA_GROUP_DB_SEARCH_APPEND_ST *cond, IVA_GROUP_FACE_IMAGE_INFO_ST *out,
                                               int capacity, int *count)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_search_face_image_info(g.db, cond, out, capacity, count));
}

int iva_group_interface_search_face_image_info_in_group(const char *group_name, IVA_GROUP_DB_SEARCH_APPEND_ST *cond,
                                                        IVA_GROUP_FACE_IMAGE_INFO_ST *out, int capacity, int *count)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_search_face_image_info_in_group(g.db, group_name, cond, out, capacity, count));
}

int iva_group_interface_get_face_image_info_by_faceid(uint64_t face_id, IVA_GROUP_FACE_IMAGE_INFO_ST *out, int *count)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_face_image_info_search_by_faceid(g.db, face_id, out, count));
}

int iva_group_interface_get_image_base_info_by_imagetoken(const char *image_token, IVA_GROUP_IMAGE_BASE_INFO_ST *out)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_image_base_info_by_imagetoken(g.db, image_token, out));
}

int iva_group_interface_get_bind_group_by_image_token(const char *image_token, int capacity, int *count,
                                                      char (*names)[IVA_GROUP_NAME_SIZE])
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_bind_group_by_image_token(g.db, image_token, capacity, count, names));
}

int iva_group_interface_get_all_no_feature_token_num(int *count)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_all_no_feature_token_num(g.db, count));
}

int iva_group_interface_get_no_feature_token(IVA_GROUP_IMAGE_BASE_INFO_ST *out, int limit, int offset, int *count)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_no_feature_token(g.db, out, limit, offset, count));
}

int iva_group_interface_detect_image_token(const char *image_token, int *present)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_detect_image_token(g.db, image_token, present));
}

int iva_group_interface_detect_face_token(const char *face_token, int *present)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_detect_face_token(g.db, face_token, present));
}

int iva_group_interface_get_image_size(const char *image_token, uint32_t *size)
{
    REQUIRE_OPEN();
    REQUIRE(image_token && size, "input param is NULL !!!\n");
    LOCK();
    int present = 0;
    /* Asked first so that an unknown token gets IVA_GROUP_ERR_NO_IMAGE, apart from the error for a
       picture whose size cannot be read. */
    int ret = iva_group_db_detect_image_token(g.db, image_token, &present);
    if (ret == 0 && !present) {
        GRP_ERR("no such image %s !!!\n", image_token);
        ret = IVA_GROUP_ERR_NO_IMAGE;
    }
    if (ret == 0)
        ret = iva_group_stor_get_orig_image_size(g.paths.jpg_path, image_token, size);
    UNLOCK();
    return ret;
}

int iva_group_interface_add_one_image(uint32_t len, const uint8_t *data, IVA_GROUP_IMAGE_INFO_ST *out)
{
    REQUIRE_OPEN();
    LOCK();
    int backup_failed = 0;
    int ret = iva_group_stor_add_one_image(g.db, g.bak, len, data, g.paths.jpg_path, out, &backup_failed);
    note_backup(backup_failed);
    UNLOCK();
    return ret;
}

int iva_group_interface_add_one_face_db_only(uint64_t face_id, int64_t image_id, char *token_buf, int buf_size)
{
    REQUIRE_OPEN();
    /* Unlike add_one_face, this storage call has no separate report for the backup, so
       backup_failures does not move here. */
    LOCKED_RETURN(iva_group_stor_add_one_face_db_only(g.db, g.bak, token_buf, buf_size, face_id, image_id));
}

/* ---- groups ---- */

static int add_group_pass(sqlite3 *db, int remove_files, void *arg)
{
    (void)remove_files;
    /* Groups have no files of their own, so remove_files has no meaning in the group passes. */
    return iva_group_db_add_group(db, arg);
}

int iva_group_interface_add_group(const char *group_name)
{
    REQUIRE_OPEN();
    REQUIRE(group_name, "input param is NULL !!!\n");
    /* Strictly less, to leave room for the terminator in buffers of IVA_GROUP_NAME_SIZE. */
    REQUIRE(strlen(group_name) < IVA_GROUP_NAME_SIZE, "group_name is too long!!!\n");
    LOCKED_RETURN(change_on_both(add_group_pass, (void *)group_name));
}

/* IVA_GROUP_ERR_NO_GROUP unless the group exists; -1 when the check fails. */
static int group_must_exist(const char *group_name)
{
    /* Expects the mutex to be held, so that a caller can check and change the group in one hold of
       it. */
    int found = 0;
    if (iva_group_db_detect_group_name(g.db, group_name, &found) != 0)
        return -1;
    if (!found) {
        GRP_ERR("no such group %s !!!\n", group_name);
        return IVA_GROUP_ERR_NO_GROUP;
    }
    return 0;
}

/* arg: the group name and the face token. */
static int bind_pass(sqlite3 *db, int remove_files, void *arg)
{
    (void)remove_files;
    const char *const *pair = arg;
    return iva_group_db_bind_face(db, pair[0], pair[1]);
}

static int unbind_pass(sqlite3 *db, int remove_files, void *arg)
{
    (void)remove_files;
    const char *const *pair = arg;
    return iva_group_db_unbind_face(db, pair[0], pair[1]);
}

/* Tells the reasons apart: an unknown group gives IVA_GROUP_ERR_NO_GROUP, an unknown face
   IVA_GROUP_ERR_NO_FACE, and a failed lookup -1. */
static int bind_or_unbind(const char *group_name, const char *face_token, int bind)
{
    REQUIRE_OPEN();
    REQUIRE(group_name && face_token, "input param is NULL !!!\n");
    LOCK();
    int ret = group_must_exist(group_name);
    /* Released because the face lookup below takes the mutex itself; holding it across that call
       would block the thread on its own lock. */
    UNLOCK();
    if (ret != 0)
        return ret;
    IVA_GROUP_FACE_INFO_ST face;
    int count = 0;
    if (iva_group_interface_get_face_by_face_token(face_token, &face, &count) != 0)
        return -1;
    if (count == 0)
        return IVA_GROUP_ERR_NO_FACE;
    const char *pair[] = {group_name, face_token};
    LOCKED_RETURN(change_on_both(bind ? bind_pass : unbind_pass, pair));
}

int iva_group_interface_bind_face(const char *group_name, const char *face_token)
{
    return bind_or_unbind(group_name, face_token, 1);
}

int iva_group_interface_unbind_face(const char *group_name, const char *face_token)
{
    return bind_or_unbind(group_name, face_token, 0);
}

static int delete_group_pass(sqlite3 *db, int remove_files, void *arg)
{
    (void)remove_files;
    return iva_group_stor_delete_group(db, arg);
}

static int rename_group_pass(sqlite3 *db, int remove_files, void *arg)
{
    (void)remove_files;
    const char *const *names = arg;
    return iva_group_db_change_group_name(db, names[0], names[1]);
}

int iva_group_interface_delete_group(const char *group_name)
{
    REQUIRE_OPEN();
    REQUIRE(group_name, "input param is NULL !!!\n");
    /* Check and change share one hold of the mutex, so no other thread of this process can remove
       or rename the group between them. */
    LOCK();
    int ret = group_must_exist(group_name);
    if (ret == 0)
        ret = change_on_both(delete_group_pass, (void *)group_name);
    UNLOCK();
    return ret;
}

int iva_group_interface_change_group_name(const char *old_name, const char *new_name)
{
    REQUIRE_OPEN();
    REQUIRE(old_name && new_name, "input param is NULL !!!\n");
    /* Only the new name is measured, as it is the one to be stored; the old one just has to match
       an existing group. */
    REQUIRE(strlen(new_name) < IVA_GROUP_NAME_SIZE, "group_name is too long!!!\n");
    LOCK();
    int ret = group_must_exist(old_name);
    const char *names[] = {old_name, new_name};
    if (ret == 0)
        ret = change_on_both(rename_group_pass, names);
    UNLOCK();
    return ret;
}

/* Serves as the whole body of a function, since it returns on every path. expr is evaluated only
   for an existing group and with the mutex held, so it must not call functions that lock. */
#define IN_EXISTING_GROUP(group_name, expr)                                                                      \
    do {                                                                                                         \
        REQUIRE_OPEN();                                                                                          \
        REQUIRE(group_name, "input param is NULL !!!\n");                                                        \
        LOCK();                                                                                                  \
        int group_ret_ = group_must_exist(group_name);                                                           \
        if (group_ret_ == 0)                                                                                     \
            group_ret_ = (expr);                                                                                 \
        UNLOCK();                                                                                                \
        return group_ret_;                                                                                       \
    } while (0)

int iva_group_interface_get_group_face_cnt(const char *group_name, int *count)
{
    IN_EXISTING_GROUP(group_name, iva_group_db_get_group_face_cnt(g.db, count, group_name));
}

int iva_group_interface_get_group_face_token(const char *group_name, char (*tokens)[IVA_GROUP_TOKEN_SIZE],
                                             int capacity)
{
    IN_EXISTING_GROUP(group_name, iva_group_db_get_group_face_token(g.db, group_name, tokens, capacity));
}

int iva_group_interface_get_group_face_baseinfo(const char *group_name, IVA_GROUP_FACE_INFO_ST *out, int capacity)
{
    IN_EXISTING_GROUP(group_name, iva_group_db_get_group_face_info(g.db, group_name, out, capacity));
}

int iva_group_interface_get_group_feature(const char *group_name, IVA_GROUP_FACE_FEATURE_ST *out, int count,
                                          uint32_t feature_len)
{
    IN_EXISTING_GROUP(group_name, iva_group_stor_get_group_feature(g.db, group_name, g.paths.data_path, out, count,
                                                                   feature_len));
}

int iva_group_interface_get_group_id_by_group_name(const char *group_name, uint64_t *group_id)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_group_id(group_name, group_id, g.db));
}

int iva_group_interface_get_group_name(char (*names)[IVA_GROUP_NAME_SIZE], int capacity)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_group_name(g.db, names, capacity));
}

int iva_group_interface_get_group_count(int *count)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_group_count(g.db, count));
}

int iva_group_interface_get_group_base_info(IVA_GROUP_BASE_INFO_ST *out, int capacity)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_get_group_base_info(g.db, out, capacity));
}

int iva_group_interface_detect_group_name(const char *group_name, int *found)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_detect_group_name(g.db, group_name, found));
}

/* ---- extraction and recovery ---- */

static int marker_create(const char *name)
{
    char path[IVA_GROUP_PATH_SIZE];
    /* Done before the marker is written, so the known size is forgotten even when the file cannot
       be created. */
    iva_group_stor_reset_feature_size();
    LOCK();
    /* The marker is a file so that it outlives the process: if a run ends between start and
       finish, the next init finds it and returns IVA_GROUP_ERR_EXTRACTING or
       IVA_GROUP_ERR_RECOVERING. */
    int ret = make_path(path, sizeof(path), name) == 0 ? iva_group_file_create_empty(path) : -1;
    UNLOCK();
    return ret;
}

static int marker_remove(const char *name)
{
    char path[IVA_GROUP_PATH_SIZE];
    LOCK();
    int ret = 0;
    /* A path that does not fit counts as removed, because marker_create could not have made that
       file either. */
    if (make_path(path, sizeof(path), name) == 0)
        ret = iva_group_file_remove(path);
    UNLOCK();
    return ret;
}

static int marker_present(const char *name)
{
    char path[IVA_GROUP_PATH_SIZE];
    LOCK();
    int present = make_path(path, sizeof(path), name) == 0 && bl_access(path, 0) == 0;
    UNLOCK();
    return present;
}

/* Has three results: 1, 0, and -1 when the library is not open. A plain truth test would take -1
   for a pending extraction; recover_pending behaves the same. */
int iva_group_interface_extract_pending(void)
{
    REQUIRE_OPEN();
    return marker_present("doing_extract");
}

int iva_group_interface_recover_pending(void)
{
    REQUIRE_OPEN();
    return marker_present("doing_recover");
}

int iva_group_interface_extract_start(void)
{
    REQUIRE_OPEN();
    return marker_create("doing_extract");
}

int iva_group_interface_extract_finish(void)
{
    REQUIRE_OPEN();
    return marker_remove("doing_extract");
}

int iva_group_interface_recover_start(void)
{
    REQUIRE_OPEN();
    return marker_create("doing_recover");
}

int iva_group_interface_recover_finish(void)
{
    REQUIRE_OPEN();
    return marker_remove("doing_recover");
}

int iva_group_interface_handle_extract_err_jpg(const char *image_token, const char *err_folder)
{
    REQUIRE_OPEN();
    LOCK();
    /* Outside a batch only: the picture moves before the rows go, and comes
     * back when they stay. */
    IVA_GROUP_ERR_JPG_ST aside;
    /* The move takes effect at once and is not queued like the removals, so a batch rolled back
       later could not return the picture; hence -1 inside a batch. */
    int ret = g.batch ? -1 : iva_group_stor_handle_extract_err_jpg(g.db, g.paths.jpg_path, err_folder, image_token,
                                                                   &aside);
    if (ret == 0) {
        /* Locks nothing itself and commits on its own here, as no batch is open; its result is
           therefore final and decides whether the picture stays away. */
        ret = change_on_both(delete_by_token_pass, (void *)image_token);
        if (ret != 0)
            iva_group_stor_undo_extract_err_jpg(&aside);
    }
    UNLOCK();
    return ret;
}

int iva_group_interface_handle_recover_err_jpg(const char *err_folder, const char *file_name, const char *picture_path)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_stor_handle_recover_err_jpg(picture_path, err_folder, file_name));
}

int iva_group_interface_get_face_jpg_cnt(int *count)
{
    REQUIRE_OPEN();
    REQUIRE(count, "input param is NULL !!!\n");
    LOCK();
    int found = iva_group_stor_get_face_jpg_cnt(g.paths.jpg_path);
    UNLOCK();
    /* The caller's count is written only on success, so a failed listing cannot be mistaken for an
       empty folder. */
    if (found < 0)
        return -1;
    *count = found;
    return 0;
}

int iva_group_interface_traverse_face_jpg(iva_group_traverse_callback cb, void *arg)
{
    REQUIRE_OPEN();
    /* The walk runs on a copy: its callback may close and reopen the
     * library. */
    char folder[IVA_GROUP_PATH_SIZE];
    /* Held for the copy alone. The walk itself runs without the mutex, so unlike the row callbacks
       this one may call any function of the facade. */
    LOCK();
    snprintf(folder, sizeof(folder), "%s", g.paths.jpg_path);
    UNLOCK();
    return iva_group_stor_traverse_face_jpg(folder, cb, arg);
}


int iva_group_interface_begin(void)
{
    REQUIRE_OPEN();
    LOCK();
    /* No depth is counted: a second begin joins the open batch, and the first commit ends it for
       both. The batch belongs to the library, not to a thread, so changes other threads make
       meanwhile are part of it. */
    int ret = g.batch ? 0 : batch_open();
    UNLOCK();
    return ret;
}

int iva_group_interface_commit(void)
{
    REQUIRE_OPEN();
    LOCK();
    /* Without an open batch there is nothing to do and the result is 0, which is also what the
       second of two commits gets. */
    int ret = g.batch ? batch_close() : 0;
    UNLOCK();
    return ret;
}

/* One token of a batch deletion: 0 with the face id, the lookup's code
 * when the token has no face, or -1. */
static int delete_token_in_batch(const char *image_token, uint64_t *face_id)
{
    if (image_token == NULL)
        return -1;
    IVA_GROUP_FACE_IMAGE_INFO_ST fi;
    memset(&fi, 0, sizeof(fi));
    /* Reads through the main connection, so it already sees the deletions made earlier in the same
       batch. A token listed twice therefore meets its face gone the second time. */
    int ret = iva_group_db_get_face_and_image_info_by_imagetoken(g.db, image_token, &fi);
    if (ret != 0)
        return ret;
    IVA_GROUP_DB_SEARCH_ST search;
    memset(&search, 0, sizeof(search));
    search.count = 1;
    search.cond[0].value_type = 1;
    snprintf(search.cond[0].col_name, sizeof(search.cond[0].col_name), "face_token");
    /* Points into fi, which stays alive until change_on_both has run both passes. */
    search.cond[0].value.text = fi.face.face_token;
    delete_face_arg arg = {&search, 0};
    ret = change_on_both(delete_face_pass, &arg);
    /* Set only for a deletion that worked within the batch; a commit that fails later still turns
       the result to -1. */
    if (ret == 0)
        *face_id = fi.face.face_id;
    return ret;
}

/* Covers from up to but not including to. Only successes are turned into -1, so an item that
   failed earlier keeps its own code. */
static void fail_since(int32_t *results, int from, int to)
{
    for (int i = from; i < to; i++)
        if (results[i] == 0)
            results[i] = -1;
}

int iva_group_interface_delete_face_batch_by_image_token(const char *const *image_tokens, int count,
                                                         int32_t *results, uint64_t *face_ids)
{
    REQUIRE_OPEN();
    REQUIRE(image_tokens && results && face_ids && count > 0, "input param is NULL !!!\n");
    /* Everything starts as failed, so items never reached because no batch could be opened report
       -1 without further work. */
    for (int i = 0; i < count; i++) {
        results[i] = -1;
        face_ids[i] = 0;
    }
    LOCK();
    /* Refused because the loop below may close and reopen the batch, which would end the caller's
       batch halfway. */
    if (g.batch) {
        UNLOCK();
        GRP_ERR("a batch is open already !!!\n");
        return -1;
    }
    /* first is the index where the current batch starts: a loss or a failed commit reaches back to
       it and no further. */
    int open = batch_open() == 0, first = 0;
    for (int i = 0; i < count && open; i++) {
        results[i] = delete_token_in_batch(image_tokens[i], &face_ids[i]);
        /* With 5 tokens and a loss at i = 2, results 0 to 2 become failures and first becomes 3;
           tokens 3 and 4 then go into a new batch and can still succeed. */
        if (g.batch_lost || !both_in_transaction()) {
            /* Nothing since the begin stayed: the rest goes into a new one. */
            fail_since(results, first, i + 1);
            /* Gives -1 here, as nothing is left to commit, but it has to run: it ends the queue of
               removals and clears the flags before the next batch opens. */
            batch_close();
            open = batch_open() == 0;
            first = i + 1;
        }
    }
    /* The deletions count only once this commit works. face_ids is not cleared on failure, so an
       id is meaningful only where the result is 0. */
    if (open && batch_close() != 0)
        fail_since(results, first, count);
    UNLOCK();
    /* One failed item makes the whole call -1 although others may be deleted; the caller has to go
       through results. */
    int ret = 0;
    for (int i = 0; i < count; i++)
        if (results[i] != 0)
            ret = -1;
    return ret;
}

/* ---- other ---- */

int iva_group_interface_set_model_version(const uint8_t *data, uint32_t len)
{
    REQUIRE_OPEN();
    REQUIRE(data && len > 0, "input param is NULL !!!\n");
    char path[IVA_GROUP_PATH_SIZE], bak[IVA_GROUP_PATH_SIZE];
    if (make_path(path, sizeof(path), "model_ver") != 0 || make_path(bak, sizeof(bak), "model_ver.bak") != 0)
        return -1;
    LOCK();
    /* Written one after the other: if the first write fails, the second copy is not touched and
       can still serve get_model_version. */
    int ret = iva_group_file_write_from_mem(data, len, path);
    if (ret == 0)
        ret = iva_group_file_write_from_mem(data, len, bak);
    UNLOCK();
    return ret;
}

int iva_group_interface_get_model_version(uint8_t *buf, uint32_t len)
{
    REQUIRE_OPEN();
    REQUIRE(buf && len > 0, "input param is NULL !!!\n");
    const char *names[] = {"model_ver", "model_ver.bak"};
    for (int i = 0; i < 2; i++) {
        char path[IVA_GROUP_PATH_SIZE];
        uint32_t count = 0;
        /* A copy counts only when exactly len bytes were read. A short or unreadable first copy
           leads to the second; after -1 the contents of buf are not to be used. */
        if (make_path(path, sizeof(path), names[i]) == 0 && iva_group_file_read(path, buf, len, &count) == 0 &&
            count == len)
            return 0;
    }
    return -1;
}

int iva_group_interface_tmp_get_active_cnt(uint64_t face_id, int32_t *count)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_tmp_get_active_cnt(g.db, face_id, count));
}

/* The tmp_ functions change the main connection only, outside change_on_both: the backup never
   gets these rows and backup_failures does not move. */
int iva_group_interface_tmp_insert_active_info(const IVA_GROUP_ACTIVE_INFO_ST *info)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_tmp_insert_active_info(g.db, info));
}

int iva_group_interface_tmp_update_active_info(const IVA_GROUP_ACTIVE_INFO_ST *info)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_tmp_update_active_info(g.db, info));
}

int iva_group_interface_tmp_delete_active_info(uint64_t face_id)
{
    REQUIRE_OPEN();
    LOCKED_RETURN(iva_group_db_tmp_delete_active_info(g.db, face_id));
}

/* Works on a path of the caller's choice, so it needs neither an open library nor the mutex; the
   same holds for the read below. */
int iva_group_interface_file_write_from_mem(const uint8_t *data, uint32_t len, const char *path)
{
    return iva_group_file_write_from_mem(data, len, path);
}

int iva_group_interface_file_read_to_mem2(const char *path, uint8_t *buf, uint32_t capacity, uint32_t *count)
{
    return iva_group_file_read_to_mem2(path, buf, capacity, count);
}

/* Can be called at any time, but deinit clears the count, so read it before closing. */
unsigned iva_group_interface_get_backup_failures(void)
{
    LOCK();
    unsigned failures = g.backup_failures;
    UNLOCK();
    return failures;
}
