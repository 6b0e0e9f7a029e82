/* The face-library handle: opens the still-picture context for enrolment,
 * the face library and its model check, and fills the search index from the
 * stored bindings; release undoes it. */
#include "dqvl1_group_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bl_filesystem.h"
#include "bl_memory.h"
#include "hi3559_capture.h"
#include "iva_group.h"
#include "iva_search.h"

/* Puts an 8-byte header in front of the body: the kind fills its first four bytes and the caller
   gets the address behind it. The size limit keeps the cast to int32_t from overflowing. NULL
   means that the body was too large or the allocation failed. */
void *dqvl1_group_block(int32_t kind, uint64_t body)
{
    if (body > (uint64_t)INT32_MAX - 16u)
        return NULL;
    uint8_t *block = NULL;
    if (dqvl1_malloc_point((void **)&block, (int32_t)body) != 0)
        return NULL;
    memcpy(block, &kind, 4);
    return block + 8;
}

/* Steps back over the same 8 bytes to reach the address that was allocated, so only pointers
   returned by dqvl1_group_block may be passed. NULL is accepted. */
void dqvl1_group_block_free(void *body)
{
    if (body != NULL)
        dqvl1_free_point((uint8_t *)body - 8);
}

int dqvl1_model_version_differs(const char *a, const char *b)
{
    if (a == NULL || b == NULL)
        return a == b ? 0 : 1;
    if (strcmp(a, b) == 0)
        return 0;
    int a1, a2, a3, b1, b2, b3;
    /* One leading character is skipped and three numbers must follow. Only the first two are
       compared, so v1.2.3 and v1.2.9 count as the same model while v1.2.3 and v1.3.0 differ. Text
       that does not parse counts as different unless both strings are identical. */
    if (sscanf(a, "%*c%d.%d.%d", &a1, &a2, &a3) != 3 || sscanf(b, "%*c%d.%d.%d", &b1, &b2, &b3) != 3)
        return 1;
    return a1 == b1 && a2 == b2 ? 0 : 1;
}

/* Called for each stored binding while open_library fills the index. The four texts are group id,
   face id, face token and image token, in that order; a row with a missing piece is rejected with
   -1. */
int dqvl1_init_group_insert_face_cb(void *feature, int count, char **texts, char **names)
{
    if (count != 4 || feature == NULL || texts == NULL || names == NULL)
        return -1;
    for (int i = 0; i < 4; i++)
        if (texts[i] == NULL || names[i] == NULL)
            return -1;
    uint64_t group_id = (uint64_t)strtoll(texts[0], NULL, 10);
    uint64_t face_id = (uint64_t)strtoll(texts[1], NULL, 10);
    IVA_SEARCH_FACE_INFO_ST info;
    memset(&info, 0, sizeof(info));
    info.face_id = face_id;
    snprintf(info.face_token, sizeof(info.face_token), "%.24s", texts[2]);
    snprintf(info.image_token, sizeof(info.image_token), "%.24s", texts[3]);
    /* A failed insert is only logged and the row still returns 0, so one bad entry is not reported
       to the walk as an error. */
    if (iva_search_group_face_insert(group_id, face_id, &info, feature) != 0)
        GRP_ERR("dqvl1_init_group_insert_face_cb   insert  iva err!!!\n");
    return 0;
}

/* Gives the store states a caller can react to their own public codes; all others are logged and
   become -1. */
static int map_open_code(int code)
{
    switch (code) {
    case IVA_GROUP_ERR_DB_LOST: return DQVL1_ERR_DB_LOST;
    case IVA_GROUP_ERR_DB_VERSION: return DQVL1_ERR_DB_VERSION;
    case IVA_GROUP_ERR_RECOVERING: return DQVL1_ERR_RECOVERING;
    case IVA_GROUP_ERR_EXTRACTING: return DQVL1_ERR_EXTRACTING;
    default:
        GRP_ERR("iva_group_interface_init error,err code is 0x%x\n", (unsigned)code);
        return -1;
    }
}

/* 1 when the stored model differs from the running one. */
static int model_differs(void)
{
    const DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    IVA_GROUP_FEATURE_INFO_ST stored;
    memset(&stored, 0, sizeof(stored));
    const int size = iva_group_interface_get_feature_size();
    /* A version record that cannot be read counts as a different model, so the library is refused
       and not searched with features of unknown origin. */
    if (iva_group_interface_get_feature_version(&stored) != 0)
        return 1;
    const char *version = stored.version != NULL ? stored.version : "";
    GRP_ERR("alg feature model : %d %f %f %s\n", m->feature_size, m->feature_alpha, m->feature_beta,
            m->feature_version);
    GRP_ERR("db feature model : %d %f %f %s\n", size, stored.alpha, stored.beta, version);
    if (size != m->feature_size)
        return 1;
    /* A stored alpha or beta of zero, or an empty version below, is taken as not recorded and
       skips its comparison. The feature size has no such exception and must match exactly. */
    if (stored.alpha != 0.0f && stored.alpha != m->feature_alpha)
        return 1;
    if (stored.beta != 0.0f && stored.beta != m->feature_beta)
        return 1;
    if (version[0] != '\0' && dqvl1_model_version_differs(version, m->feature_version) == 1)
        return 1;
    return 0;
}

/* Steps after the handle exists: library, model check, index. */
static int open_library(void)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    int r = iva_group_interface_init(m->group_folder);
    if (r != 0)
        return map_open_code(r);
    /* A library whose feature size is zero or less has nothing to compare, so it opens with
       whatever model is running. The check comes before the index is set up, because stored and
       new features must come from matching models to be compared. */
    if (iva_group_interface_get_feature_size() > 0 && model_differs()) {
        GRP_ERR("feature model update !!!!!!!!!!!!!!!error \n");
        return DQVL1_ERR_MODEL_UPDATE;
    }
    IVA_SEARCH_PARAM_ST param;
    memset(&param, 0, sizeof(param));
    param.search_type = 0;
    param.alpha = m->feature_alpha;
    param.beta = m->feature_beta;
    param.feature_size = m->feature_size;
    param.option = 1;
    if (iva_search_group_init(&param) != 0) {
        GRP_ERR("iva_search_group_init error\n");
        return -1;
    }
    /* The buffer is handed to the row walk and is needed only until the walk ends. A feature size
       of zero or less is replaced by 1 so that the request is never empty. */
    uint8_t *buf = (uint8_t *)bl_calloc(2, (uint32_t)(m->feature_size > 0 ? m->feature_size : 1));
    if (buf == NULL) {
        GRP_ERR("malloc error !!!\n");
        return -1;
    }
    iva_group_interface_get_face_allitems_and_callback(
        (iva_group_db_row_callback)dqvl1_init_group_insert_face_cb, buf);
    bl_free(buf);
    /* Set last, once the walk over the bindings has returned, so group mode is not announced while
       the index is still being filled. */
    m->group_mode = 1;
    return 0;
}

/* Goes from cheap checks to lasting changes: state and arguments, then the capture context, then
   the handle, then the library. Until the handle is published, failures leave out unwritten. */
int dqvl1_init_group_handle(const DQVL1_DETECT_CFG_ST *config, DQVL1_HANDLE_INFO **out)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    GRP_LOG(3, "FUNC BEGIN: dqvl1_init_detect_handle start: mem=%d !!!\n", hi3559_read_meminfo());
    int ret = -1;
    /* Group mode and search mode exclude each other, so a library already opened for searching is
       refused here. */
    if (!__atomic_load_n(&m->started, __ATOMIC_ACQUIRE) || m->search_mode != 0) {
        GRP_ERR("sdk not init or handle has inited for other mode !!!\n");
        goto end;
    }
    if (dqvl1_type_handle_isexist(PBN1_SDK_HANDLE_TYPE_DETECT) != NULL) {
        GRP_ERR("PBN1_SDK_HANDLE_TYPE_DETECT handle has inited, support only one !!!\n");
        goto end;
    }
    if (out == NULL || config == NULL) {
        GRP_ERR("input param is NULL !!!\n");
        goto end;
    }
    /* The folder must fit the library-wide copy whole. */
    if (config->group_folder == NULL || bl_access(config->group_folder, F_OK) != 0 ||
        strlen(config->group_folder) >= sizeof(m->group_folder)) {
        GRP_ERR("config group_folder %s err !!!\n", config->group_folder != NULL ? config->group_folder : "NULL");
        goto end;
    }
    if (config->model_path == NULL || bl_access(config->model_path, F_OK) != 0) {
        GRP_ERR("config model %s err !!!\n", config->model_path != NULL ? config->model_path : "NULL");
        goto end;
    }
    {
        /* The fill step works on a copy, so the caller's configuration cannot be altered through
           that pointer. The original is what is saved in the handle. */
        DQVL1_DETECT_CFG_ST copy = *config;
        HI3559_CAPTURE_CFG_ST cfg;
        HI3559_THRESHOLD_CFG_ST th;
        if (dqvl1_fill_detect_cfg(&cfg, &cfg, &copy) != 0) {
            GRP_ERR("dqvl1_fill_capture_cfg error !!!\n");
            goto end;
        }
        if (dqvl1_fill_threshold_cfg(&th) != 0) {
            GRP_ERR("dqvl1_fill_threshold_cfg error !!!\n");
            goto end;
        }
        int key = -1;
        if (hi3559_capture_create(&cfg, &cfg, &th, &key, 4) != 0) {
            GRP_ERR("iva_face_capture_create error !!!\n");
            goto end;
        }
        DQVL1_HANDLE_INFO *h = dqvl1_malloc_handle();
        if (h == NULL) {
            GRP_ERR("handle create error !!!\n");
            /* No handle exists to carry the key, so the context must be destroyed here or nobody
               could reach it again. */
            if (hi3559_capture_destory(key) != 0)
                GRP_ERR("hi3559_capture_destory error !!!\n");
            goto end;
        }
        h->frame_counter = 0;
        h->capture_key = h->capture_key_copy = (uint32_t)key;
        h->mode = 4;
        dqvl1_save_handle_config(PBN1_SDK_HANDLE_TYPE_DETECT, config, &h->config);
        /* type and initialised change together under the lock, so code that takes the same lock
           never sees a typed handle that is not yet initialised. */
        pthread_mutex_lock(&m->table_mutex);
        h->type = PBN1_SDK_HANDLE_TYPE_DETECT;
        h->initialised = 1;
        pthread_mutex_unlock(&m->table_mutex);
        snprintf(m->group_folder, sizeof(m->group_folder), "%s", config->group_folder);
        *out = h;
        /* out is already set at this point, so a failure in open_library returns an error code
           together with a handle that still has to be released. open_library reads the feature
           size, alpha, beta and version from the manager, so they must be in place before it runs. */
        dqvl1_record_feature_meta(key);
        ret = open_library();
    }
end:
    GRP_LOG(3, "FUNC END: dqvl1_init_group_handle end: mem=%d !!!\n", hi3559_read_meminfo());
    return ret;
}

/* Walks a chain of checks in which each step runs only if the one before passed. The library and
   index are closed only after the capture context and the handle are gone. */
int dqvl1_release_group_handle(DQVL1_HANDLE_INFO *handle)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    GRP_LOG(3, "FUNC BEGIN: dqvl1_init_detect_handle start: mem=%d !!!\n", hi3559_read_meminfo());
    int ret = 0;
    DQVL1_HANDLE_INFO *h = NULL;
    if (!__atomic_load_n(&m->started, __ATOMIC_ACQUIRE)) {
        GRP_ERR("sdk not init!!!\n");
        ret = -1;
    } else if (dqvl1_repair_running_here()) {
        GRP_ERR("a repair pass runs on this handle !!!\n");
        /* Leaves at once with everything still open, since the repair pass is still using the
           handle. */
        return -1;
    } else if ((h = dqvl1_check_type_handle(handle, PBN1_SDK_HANDLE_TYPE_DETECT)) == NULL) {
        GRP_ERR("handle is error !!!\n");
        ret = -1;
    } else if (!h->initialised) {
        GRP_ERR("input handle error: Not Init !!!\n");
        ret = -1;
    } else if (hi3559_capture_destory((int)h->capture_key_copy) != 0) {
        /* The handle is not freed when its context cannot be destroyed, so it keeps its key and
           the release can be tried again. */
        GRP_ERR("hi3559_capture_destory error !!!\n");
        ret = -1;
    } else {
        h->capture_key = h->capture_key_copy = (uint32_t)-1;
        if (dqvl1_free_handle(h) != 0) {
            GRP_ERR("dqvl1_free_handle error !!!\n");
            ret = -1;
        }
    }
    if (ret == 0) {
        /* Errors while closing the store or the index are logged but do not change the result,
           because the handle no longer exists and the caller could not repeat the call. */
        if (iva_group_interface_deinit() != 0)
            GRP_ERR("iva_group_interface_deinit error !!!\n");
        /* After an open that stopped at the store or at the model check the mode is still 0, and
           there is no index to close. */
        if (m->group_mode != 0) {
            if (iva_search_group_deinit() != 0)
                GRP_ERR("iva_search_group_deinit error !!!\n");
            m->group_mode = 0;
        }
    }
    GRP_LOG(3, "END: dqvl1_release_handle ret=%d !!!\n", ret);
    return ret;
}
