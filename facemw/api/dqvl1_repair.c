/* Face-library repairs: re-extraction of every stored face from its
 * enrolment picture (paged by face id, every face counted at the start
 * processed once), recovery from the kept pictures, and giving up. A face
 * is removed when its failure is its own and lasting (its picture, its
 * token, its rows); a failure of the engine or of the machine's resources
 * stops the re-extraction or recovery with nothing removed or moved and
 * its marker kept, so that the next open asks for a rerun. Pictures are
 * read only as regular files inside the picture folder. */
#include "dqvl1_repair.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_file_at.h"
#include "bl_memory.h"
#include "dqvl1_group.h"
#include "dqvl1_group_internal.h"
#include "dqvl1_image_probe.h"
#include "iva_group.h"

#define TOKEN_LEN (IVA_GROUP_TOKEN_SIZE - 1)

/* Outcome of one picture: done, failed for a reason that may pass, failed
 * and to be moved out (its picture cannot yield a feature). */
enum { PIC_DONE = 0, PIC_PASSING = 1, PIC_REMOVE = 2 };

typedef struct REPAIR_CTX_ST {
    int channel;
    const char *error_folder;
    DQVL1_GROUP_PROGRESS_CB progress;
    DQVL1_GROUP_PROGRESS_ST counts;
    uint8_t *file;     /* DQVL1_REPAIR_PICTURE_MAX bytes */
    uint8_t *crop;     /* still-picture limit x 3 bytes */
    uint32_t crop_capacity;
    DQVL1_JPG_FEATURE_ST *rec;
    int changed; /* a face or picture of the library was changed or moved */
    int stopped; /* a failure that may pass ended the pass half way */
} REPAIR_CTX_ST;

/* Set while this thread runs a pass: its progress callback may not close,
 * give up or repair the library under it. */
static __thread int t_in_pass;

int dqvl1_repair_running_here(void) { return t_in_pass; }

static int entry_checks(DQVL1_HANDLE_INFO *handle, const int32_t *summary, const char *error_folder,
                        DQVL1_HANDLE_INFO **hout)
{
    if (!__atomic_load_n(&g_dqvl1_handle_mgr.started, __ATOMIC_ACQUIRE)) {
        GRP_ERR("sdk not init !!!\n");
        return -1;
    }
    if (t_in_pass) {
        GRP_ERR("a repair pass runs on this handle !!!\n");
        return -1;
    }
    if (summary == NULL || error_folder == NULL) {
        GRP_ERR("input param error !!!\n");
        return -1;
    }
    if (access(error_folder, F_OK) != 0) {
        GRP_ERR("could not access %s !!!\n", error_folder);
        return DQVL1_ERR_ERROR_FOLDER;
    }
    /* Failed pictures move into it: anything but a folder (a link to one
     * is followed) is refused before anything changes. */
    struct stat st;
    if (stat(error_folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        GRP_ERR("%s is not a folder !!!\n", error_folder);
        return -1;
    }
    DQVL1_HANDLE_INFO *h = dqvl1_check_type_handle(handle, PBN1_SDK_HANDLE_TYPE_DETECT);
    if (h == NULL) {
        GRP_ERR("handle is error !!!\n");
        return -1;
    }
    if (!h->initialised) {
        GRP_ERR("input handle error: Not Init !!!\n");
        return -1;
    }
    *hout = h;
    return 0;
}

static void ctx_free(REPAIR_CTX_ST *c)
{
    bl_free(c->file);
    bl_free(c->crop);
    bl_free(c->rec);
}

static int ctx_init(REPAIR_CTX_ST *c, const DQVL1_HANDLE_INFO *h, const char *error_folder,
                    DQVL1_GROUP_PROGRESS_CB progress)
{
    memset(c, 0, sizeof(*c));
    c->channel = (int)h->capture_key;
    c->error_folder = error_folder;
    c->progress = progress;
    const DQVL1_IMAGE_CONFIG_ST *ic = &g_dqvl1_image_config;
    const uint64_t crop = (uint64_t)(uint32_t)ic->static_max_width * (uint32_t)ic->static_max_height * 3u;
    c->file = (uint8_t *)bl_malloc(DQVL1_REPAIR_PICTURE_MAX);
    if (c->file == NULL) {
        GRP_ERR("malloc err !!!\n");
        return -1;
    }
    c->rec = (DQVL1_JPG_FEATURE_ST *)bl_calloc(1, sizeof(DQVL1_JPG_FEATURE_ST));
    c->crop = crop > 0 && crop <= 0xFFFFFFFFu ? (uint8_t *)bl_malloc((uint32_t)crop) : NULL;
    if (c->crop == NULL || c->rec == NULL) {
        GRP_ERR("malloc error !!!\n");
        ctx_free(c);
        return -1;
    }
    c->crop_capacity = (uint32_t)crop;
    return 0;
}

static void report(REPAIR_CTX_ST *c)
{
    if (c->progress != NULL) {
        DQVL1_GROUP_PROGRESS_ST copy = c->counts;
        c->progress(&copy);
    }
}

/* The outcome of a file call that failed with errno err: the machine's
 * failure may pass, any other is the picture's own. */
static int file_failure(int err)
{
    return iva_group_resource_errno(err) ? PIC_PASSING : PIC_REMOVE;
}

/* Reads a picture file whole into the context's buffer: a regular file,
 * opened inside its folder without following a link and without waiting (a
 * link, FIFO, device or folder in its place is refused). PIC_DONE and its
 * length; PIC_PASSING when the machine's resources failed (descriptors,
 * memory, an I/O error); else PIC_REMOVE (missing, refused, empty or too
 * large); *missing is set when nothing is there. */
static int read_picture(REPAIR_CTX_ST *c, const char *path, uint32_t *len, int *missing)
{
    *missing = 0;
    int fd = bl_open_regular(path, O_RDONLY);
    if (fd < 0) {
        const int err = errno;
        *missing = err == ENOENT;
        if (*missing)
            GRP_ERR("stat file %s err!!!\n", path);
        else
            GRP_ERR("read file %s err!!!\n", path);
        return file_failure(err);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        GRP_ERR("stat file %s err!!!\n", path);
        close(fd);
        return file_failure(err);
    }
    if (st.st_size > DQVL1_REPAIR_PICTURE_MAX) {
        GRP_ERR("%s file size is %d,should not bigger than %d!!!\n", path, (int)st.st_size, DQVL1_REPAIR_PICTURE_MAX);
        close(fd);
        return PIC_REMOVE;
    }
    size_t n = 0;
    int err = 0;
    while (n < (size_t)st.st_size) {
        ssize_t got = read(fd, c->file + n, (size_t)st.st_size - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            err = errno;
        if (got <= 0)
            break;
        n += (size_t)got;
    }
    close(fd);
    if (n != (size_t)st.st_size || n == 0) {
        GRP_ERR("read file %s err!!!\n", path);
        return file_failure(err);
    }
    *len = (uint32_t)n;
    return PIC_DONE;
}

/* The picture-to-feature step on the context's buffer: PIC_DONE with the
 * feature and crop in rec, PIC_REMOVE when the picture decides the failure
 * (not a JPEG, refused, no face, several faces, box too large), PIC_PASSING
 * when the engine or memory failed. */
static int picture_feature(REPAIR_CTX_ST *c, uint32_t len, const char *path)
{
    int type;
    uint32_t w, h;
    if (dqvl1_probe_picture(c->file, len, &type, &w, &h) != 0 || type != DQVL1_PICTURE_JPEG) {
        GRP_ERR("extract feature %s err!!!\n", path);
        return PIC_REMOVE;
    }
    memset(c->rec, 0, sizeof(*c->rec));
    c->rec->crop = c->crop;
    c->rec->crop_capacity = c->crop_capacity;
    if (local3559a_daxface_jpg_feature(c->channel, c->file, len, c->rec) != 0) {
        GRP_ERR("extract feature %s err!!!\n", path);
        return c->rec->outcome == DQVL1_JPG_PASSING ? PIC_PASSING : PIC_REMOVE;
    }
    return PIC_DONE;
}

static IVA_GROUP_FEATURE_INFO_ST running_model(void)
{
    IVA_GROUP_FEATURE_INFO_ST m = {g_dqvl1_handle_mgr.feature_alpha, g_dqvl1_handle_mgr.feature_beta,
                                   g_dqvl1_handle_mgr.feature_version};
    return m;
}

/* One stored face: its picture's path is sized from the picture folder. A
 * token the store refuses and an update refused for the face's rows are
 * the face's own, lasting failures. */
static int extract_one(REPAIR_CTX_ST *c, const IVA_GROUP_FACE_IMAGE_INFO_ST *face, char *path, int path_size)
{
    if (iva_group_interface_get_jpg_path_by_image_token(face->image.image_token, path, path_size) != 0) {
        GRP_ERR("stat file %s err!!!\n", face->image.image_token);
        return PIC_REMOVE;
    }
    uint32_t len = 0;
    int missing;
    int r = read_picture(c, path, &len, &missing);
    if (r == PIC_DONE)
        r = picture_feature(c, len, path);
    if (r != PIC_DONE)
        return r;
    IVA_GROUP_FEATURE_INFO_ST model = running_model();
    errno = 0;
    if (iva_group_interface_update_feature_and_crop_by_facetoken(face->face.face_token, c->rec->feature,
                                                               (uint32_t)c->rec->feature_size, c->crop,
                                                               (uint32_t)c->rec->crop_size, &model) != 0) {
        const int err = errno;
        GRP_ERR("update feature fail %s err!!!\n", path);
        return file_failure(err);
    }
    return PIC_DONE;
}

static int extract_pass(REPAIR_CTX_ST *c, int32_t *summary)
{
    int64_t total = 0;
    if (iva_group_interface_get_face_count(&total) != 0 || total < 0 || total > INT32_MAX) {
        GRP_ERR("access database error !!!\n");
        return -1;
    }
    IVA_GROUP_FACE_IMAGE_INFO_ST *page =
        (IVA_GROUP_FACE_IMAGE_INFO_ST *)bl_calloc(DQVL1_REPAIR_PAGE, sizeof(IVA_GROUP_FACE_IMAGE_INFO_ST));
    char jpg_folder[1024];
    if (page == NULL) {
        GRP_ERR("malloc err !!!\n");
        return -1;
    }
    iva_group_interface_get_face_jpg_path(jpg_folder, sizeof(jpg_folder));
    const int path_size = (int)strlen(jpg_folder) + 2 * IVA_GROUP_TOKEN_SIZE + 64;
    char *path = (char *)bl_malloc((uint32_t)path_size);
    if (path == NULL) {
        GRP_ERR("malloc err !!!\n");
        bl_free(page);
        return -1;
    }
    c->counts.total = (int32_t)total;
    int ret = 0;
    int64_t read = 0, removed = 0;
    while (read < total && ret == 0) {
        IVA_GROUP_DB_SEARCH_APPEND_ST cond;
        memset(&cond, 0, sizeof(cond));
        cond.order_enable = 1;
        cond.ascending = 1;
        snprintf(cond.order_col, sizeof(cond.order_col), "face_id");
        cond.limit_enable = 1;
        cond.limit = (int32_t)(total - read < DQVL1_REPAIR_PAGE ? total - read : DQVL1_REPAIR_PAGE);
        cond.offset_enable = 1;
        /* Faces removed so far no longer occupy rows ahead of the next page. */
        cond.offset = (int32_t)(read - removed);
        int got = 0;
        if (iva_group_interface_search_face_image_info(&cond, page, cond.limit, &got) != 0) {
            GRP_ERR("access database err !!!\n");
            ret = -1;
            break;
        }
        if (got <= 0)
            break; /* fewer faces than counted: others removed them */
        for (int i = 0; i < got && ret == 0; i++) {
            int r = extract_one(c, &page[i], path, path_size);
            if (r == PIC_DONE) {
                c->changed = 1;
                c->counts.done++;
                report(c);
            } else if (r == PIC_PASSING) {
                GRP_ERR("extract stopped at %s, rerun to finish !!!\n", page[i].image.image_token);
                c->stopped = 1;
                ret = -1;
            } else {
                if (iva_group_interface_handle_extract_err_jpg(page[i].image.image_token, c->error_folder) == 0) {
                    c->changed = 1;
                    c->counts.failed++;
                    removed++;
                } else {
                    /* The face stays with its old feature: the pass stops
                     * and keeps its marker for the rerun. */
                    GRP_ERR("handle_err_jpg by image token %s err!!!\n", page[i].image.image_token);
                    c->stopped = 1;
                    ret = -1;
                }
            }
        }
        read += got;
    }
    bl_free(path);
    bl_free(page);
    if (ret == 0) {
        summary[0] = c->counts.total;
        summary[1] = c->counts.failed;
    }
    return ret;
}

int dqvl1_extract_face_group_feature(DQVL1_HANDLE_INFO *handle, int32_t *summary, const char *error_folder,
                                     DQVL1_GROUP_PROGRESS_CB progress)
{
    DQVL1_HANDLE_INFO *h = NULL;
    int ret = entry_checks(handle, summary, error_folder, &h);
    if (ret != 0)
        return ret;
    /* Without its marker a pass that ends half way would leave faces of two
     * models unnoticed: nothing starts when it cannot be made. */
    const int pending = iva_group_interface_extract_pending() == 1;
    if (iva_group_interface_extract_start() != 0) {
        GRP_ERR("create doing_extract err !!!\n");
        return -1;
    }
    REPAIR_CTX_ST c;
    ret = ctx_init(&c, h, error_folder, progress);
    if (ret == 0) {
        t_in_pass = 1;
        ret = extract_pass(&c, summary);
        t_in_pass = 0;
        ctx_free(&c);
    }
    /* A pass that did not finish keeps the marker when faces of both models
     * may be stored now (it changed faces, or an earlier pass was
     * interrupted): the next open asks for the rerun. */
    if (ret == 0 || !(c.stopped || c.changed || pending))
        iva_group_interface_extract_finish();
    return ret;
}

/* Per-picture step of recovery; the outcome is counted in the context. */
static int recover_cb(const char *path, const char *name, void *arg)
{
    REPAIR_CTX_ST *c = (REPAIR_CTX_ST *)arg;
    if (c->stopped)
        return -1; /* the rest waits for the rerun */
    char token[IVA_GROUP_TOKEN_SIZE + 8];
    char pattern[16];
    uint32_t len = 0;
    int missing;
    int r = read_picture(c, path, &len, &missing);
    if (missing) {
        c->counts.failed++; /* gone: nothing to move */
        report(c);
        return -1;
    }
    if (r == PIC_DONE) {
        snprintf(pattern, sizeof(pattern), "%%%ds.jpg", TOKEN_LEN);
        memset(token, 0, sizeof(token));
        if (sscanf(name, pattern, token) != 1 || strlen(token) != TOKEN_LEN ||
            strcmp(name + TOKEN_LEN, ".jpg") != 0) {
            GRP_ERR("file format %s err!!!\n", name);
            r = PIC_REMOVE;
        }
    }
    if (r == PIC_DONE)
        r = picture_feature(c, len, path);
    if (r == PIC_DONE) {
        IVA_GROUP_RECOVER_FACE_ST rec;
        memset(&rec, 0, sizeof(rec));
        memcpy(rec.image_token, token, TOKEN_LEN);
        rec.model = running_model();
        rec.feature_len = (uint32_t)c->rec->feature_size;
        rec.feature = c->rec->feature;
        rec.crop_len = (uint32_t)c->rec->crop_size;
        rec.crop = c->crop;
        rec.image_path = (char *)path;
        errno = 0;
        if (iva_group_interface_recover_one_face(&rec) != 0) {
            const int err = errno;
            GRP_ERR("recover one face %s err!!!\n", path);
            r = file_failure(err);
        }
    }
    if (r == PIC_PASSING) {
        /* Nothing is moved: the picture stays for the rerun. */
        GRP_ERR("recover stopped at %s, rerun to finish !!!\n", name);
        c->stopped = 1;
        return -1;
    }
    if (r == PIC_DONE) {
        c->counts.done++;
    } else {
        c->counts.failed++;
        if (iva_group_interface_handle_recover_err_jpg(c->error_folder, name, path) != 0)
            GRP_ERR("handle_err_jpg by image token %s err!!!\n", name);
    }
    report(c);
    return r == PIC_DONE ? 0 : -1;
}

static int recover_pass(REPAIR_CTX_ST *c, int32_t *summary)
{
    int count = 0;
    if (iva_group_interface_get_face_jpg_cnt(&count) != 0) {
        GRP_ERR("get_face_jpg_cnt err !!!\n");
        return -1;
    }
    c->changed = 1; /* the databases are replaced from here on */
    if (iva_group_interface_recreate_face_db() != 0) {
        GRP_ERR("recreate_face_db err !!!\n");
        return -1;
    }
    c->counts.total = count;
    if (count > 0 && (iva_group_interface_traverse_face_jpg(recover_cb, c) != 0 || c->stopped)) {
        GRP_ERR("recover_face_group_feature err !!!\n");
        summary[0] = c->counts.total;
        summary[1] = c->counts.failed;
        return -1;
    }
    summary[0] = c->counts.total;
    summary[1] = c->counts.failed;
    return 0;
}

int dqvl1_recover_group_feature(DQVL1_HANDLE_INFO *handle, int32_t *summary, const char *error_folder,
                                DQVL1_GROUP_PROGRESS_CB progress)
{
    DQVL1_HANDLE_INFO *h = NULL;
    int ret = entry_checks(handle, summary, error_folder, &h);
    if (ret != 0)
        return ret;
    const int pending = iva_group_interface_recover_pending() == 1;
    if (iva_group_interface_recover_start() != 0) {
        GRP_ERR("create doing_recover err !!!\n");
        return -1;
    }
    REPAIR_CTX_ST c;
    ret = ctx_init(&c, h, error_folder, progress);
    if (ret == 0) {
        t_in_pass = 1;
        ret = recover_pass(&c, summary);
        t_in_pass = 0;
        ctx_free(&c);
    }
    /* A recovery that did not finish after the databases were replaced (or
     * after an earlier interrupted one) keeps its marker for the rerun. */
    if (ret == 0 || !(c.changed || pending))
        iva_group_interface_recover_finish();
    return ret;
}

int dqvl1_delete_group_not_recover(DQVL1_HANDLE_INFO *handle)
{
    if (!__atomic_load_n(&g_dqvl1_handle_mgr.started, __ATOMIC_ACQUIRE)) {
        GRP_ERR("sdk not init !!!\n");
        return -1;
    }
    if (t_in_pass) {
        GRP_ERR("a repair pass runs on this handle !!!\n");
        return -1;
    }
    if (dqvl1_check_type_handle(handle, PBN1_SDK_HANDLE_TYPE_DETECT) == NULL) {
        GRP_ERR("handle is error !!!\n");
        return -1;
    }
    iva_group_interface_recover_finish();
    if (iva_group_interface_delete_all_file() != 0) {
        GRP_ERR("iva_group_interface_delete_all_file error !!!\n");
        return -1;
    }
    iva_group_interface_deinit();
    return 0;
}
