/* Library start and stop, the handle table, result blocks, getters, and the
 * creation and release of video and still-picture handles. */
#include "dqvl1_handle.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "bl_debug.h"
#include "bl_log.h"
#include "bl_memory.h"
#include "bl_thread_info.h"
#include "hi3559_capture.h"
#include "iva_group.h"
#include "iva_search.h"
#include "sdk_layer0_image.h"

#ifndef FACEMW_N_CH
/* Default number of video channels. The build may define its own value, which init_sdk limits to
   16 before it sizes the tables. */
#define FACEMW_N_CH 4
#endif
#ifndef FACEMW_MODEL_PACK
#define FACEMW_MODEL_PACK "facemw"
#endif
#ifndef FACEMW_STILL_CHANNELS
/* Default number of still-picture channels. It may also be set by the build, and init_sdk limits
   it to 32. */
#define FACEMW_STILL_CHANNELS 1
#endif

#define API_LOG(level, fmt, ...) BL_LOG(BL_MOD_API, (level), fmt, ##__VA_ARGS__)
#define API_ERR(fmt, ...) API_LOG(1, fmt, ##__VA_ARGS__)

/* Serialises the library's start and stop: two threads starting at once
 * would each build the tables, and a stop beside a start would free them
 * under it. */
static pthread_mutex_t g_start_mutex = PTHREAD_MUTEX_INITIALIZER;

/* State shared by the whole library. The started flag is read and written with atomics, and table
   entries are claimed, looked up and freed under table_mutex. The table and the mutex exist only
   between dqvl1_handle_mgr_init and dqvl1_handle_mgr_deinit, so functions test started() before
   they touch either. */
DQVL1_HANDLE_MGR g_dqvl1_handle_mgr;

uint32_t dqvl1_video_capacity(void)
{
    return FACEMW_N_CH;
}

uint32_t dqvl1_still_capacity(void)
{
    return FACEMW_STILL_CHANNELS;
}

/* The acquire load pairs with the release store in dqvl1_handle_mgr_init: a thread that reads
   non-zero also sees the table, its size and the mutex set up before that store. */
static int started(void)
{
    return __atomic_load_n(&g_dqvl1_handle_mgr.started, __ATOMIC_ACQUIRE) != 0;
}

/* Builds a table of count free entries and marks the library started. Both numbers must be
   positive. A call while already started keeps the existing table and returns 0. It takes no lock
   of its own, so dqvl1_init_sdk calls it under g_start_mutex. */
int dqvl1_handle_mgr_init(int32_t count, int32_t parameter, const char *model_pack)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    if (started()) {
        API_ERR("Sdk Have Inited !!!\n");
        return 0;
    }
    if (count <= 0 || parameter <= 0) {
        API_ERR("input param error [%d|%d] !!!\n", count, parameter);
        return -1;
    }
    /* Also clears feature_size, which makes dqvl1_record_feature_meta read the feature data afresh
       after a restart. */
    memset(m, 0, sizeof(*m));
    m->table = (DQVL1_HANDLE_INFO *)bl_calloc((uint32_t)count, sizeof(DQVL1_HANDLE_INFO));
    if (m->table == NULL) {
        API_ERR("bl_malloc handle info error[%s] count=%d !!!\n", strerror(errno), count);
        return -1;
    }
    for (int32_t i = 0; i < count; i++)
        m->table[i].type = DQVL1_HANDLE_FREE;
    m->table_size = count;
    /* A null name is stored as an empty text, and a name longer than the field is cut. */
    snprintf(m->model_pack, sizeof(m->model_pack), "%s", model_pack != NULL ? model_pack : "");
    m->image_config = &g_dqvl1_image_config;
    pthread_mutex_init(&m->table_mutex, NULL);
    /* Must stay the last step: once it is set, other threads may lock the mutex and walk the
       table. */
    __atomic_store_n(&m->started, 1u, __ATOMIC_RELEASE);
    return 0;
}

int dqvl1_handle_mgr_deinit(void)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    if (!started()) {
        API_ERR("Sdk Have deinited !!!\n");
        return 0;
    }
    /* Cleared before the table is freed, so that calls starting from here on are turned away by
       started(). */
    __atomic_store_n(&m->started, 0u, __ATOMIC_RELEASE);
    bl_free(m->table);
    m->table = NULL;
    m->table_size = 0;
    pthread_mutex_destroy(&m->table_mutex);
    return 0;
}

/* Index of the entry a pointer names exactly, or -1. Caller holds the mutex. */
static int entry_index(const void *handle)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    /* Compares addresses only and never reads through the handle, so a stale or arbitrary pointer
       is harmless here. A pointer into the middle of an entry does not match. */
    for (int32_t i = 0; i < m->table_size; i++)
        if ((const void *)&m->table[i] == handle)
            return i;
    return -1;
}

/* Claims the first entry not in use, or returns null when the table is full. The entry is only
   reserved: its type stays DQVL1_HANDLE_FREE until dqvl1_init_handle publishes it, so
   dqvl1_multicheck_handletype does not return it yet. */
DQVL1_HANDLE_INFO *dqvl1_malloc_handle(void)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    if (!started()) {
        API_ERR("Sdk not init !!!\n");
        return NULL;
    }
    DQVL1_HANDLE_INFO *h = NULL;
    pthread_mutex_lock(&m->table_mutex);
    for (int32_t i = 0; i < m->table_size && h == NULL; i++) {
        if (m->table[i].in_use == 0) {
            h = &m->table[i];
            h->in_use = 1;
        }
    }
    pthread_mutex_unlock(&m->table_mutex);
    return h;
}

/* Finds an entry whose type equals the given one exactly. Null stands for not started, a null
   handle, a pointer outside the table and a different type alike. */
DQVL1_HANDLE_INFO *dqvl1_check_type_handle(const void *handle, uint32_t type)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    if (!started() || handle == NULL)
        return NULL;
    pthread_mutex_lock(&m->table_mutex);
    int i = entry_index(handle);
    DQVL1_HANDLE_INFO *h = i >= 0 && m->table[i].type == type ? &m->table[i] : NULL;
    pthread_mutex_unlock(&m->table_mutex);
    return h;
}

/* Accepts an entry when all bits of its type lie in mask. With mask 3, a type of 2 passes because
   3 & 2 is 2, while a type of 4 fails because 3 & 4 is 0. */
DQVL1_HANDLE_INFO *dqvl1_multicheck_handletype(const void *handle, uint32_t mask)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    if (!started() || handle == NULL)
        return NULL;
    pthread_mutex_lock(&m->table_mutex);
    int i = entry_index(handle);
    DQVL1_HANDLE_INFO *h = NULL;
    /* Free entries are ruled out by name, so the result for them does not depend on the mask. */
    if (i >= 0 && m->table[i].type != DQVL1_HANDLE_FREE && (mask & m->table[i].type) == m->table[i].type)
        h = &m->table[i];
    pthread_mutex_unlock(&m->table_mutex);
    return h;
}

/* Returns the first published entry of a type, in table order. Entries that are claimed but not
   yet initialised are passed over. */
DQVL1_HANDLE_INFO *dqvl1_type_handle_isexist(uint32_t type)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    if (!started())
        return NULL;
    DQVL1_HANDLE_INFO *h = NULL;
    pthread_mutex_lock(&m->table_mutex);
    for (int32_t i = 0; i < m->table_size && h == NULL; i++)
        if (m->table[i].initialised && m->table[i].type == type)
            h = &m->table[i];
    pthread_mutex_unlock(&m->table_mutex);
    return h;
}

/* Puts an entry back into the table. It does not touch the capture context, which has to be
   destroyed beforehand as dqvl1_release_handle does, because the next owner overwrites the key.
   All fields are reset under one lock, so no other thread can claim a half-cleared entry. */
int dqvl1_free_handle(DQVL1_HANDLE_INFO *handle)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    if (!started())
        return -1;
    pthread_mutex_lock(&m->table_mutex);
    int i = entry_index(handle);
    if (i >= 0) {
        m->table[i].in_use = 0;
        m->table[i].initialised = 0;
        m->table[i].frame_counter = 0;
        m->table[i].type = DQVL1_HANDLE_FREE;
    }
    pthread_mutex_unlock(&m->table_mutex);
    return i >= 0 ? 0 : -1;
}

/* Allocates a zeroed block with an 8-byte head: four zero bytes, then the marker in bytes 4 to 7,
   then the body from byte 8. A body_length of 16 thus takes 24 bytes. The caller receives the
   address of the head, not of the body. */
int dqvl1_malloc_point(void **block, int32_t body_length)
{
    if (block == NULL || body_length < 0) {
        API_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* The length is made unsigned before the 8 is added, so even the largest int32_t length does
       not overflow. */
    uint8_t *p = (uint8_t *)bl_calloc(1, (uint32_t)body_length + 8u);
    if (p == NULL) {
        API_ERR("malloc error:%s !!!\n", strerror(errno));
        return -1;
    }
    const uint32_t marker = DQVL1_POINT_MARKER;
    memcpy(p + 4, &marker, 4);
    *block = p;
    API_LOG(3, "malloc point %p !!!\n", (void *)p);
    return 0;
}

/* Takes the address that dqvl1_malloc_point stored, that is the start of the head. A body address
   would not be what the allocator handed out. */
int dqvl1_free_point(void *block)
{
    if (block == NULL)
        return -1;
    bl_free(block);
    return 0;
}

/* Tests both sides against inclusive limits. With rotate set, either side may lie between the
   smaller minimum and the larger maximum: for a maximum of 1920x1080, a 1080x1920 picture is then
   accepted, while without rotate its height of 1920 fails against 1080. */
static int check_size(int32_t w, int32_t h, int32_t rotate, int32_t min_w, int32_t min_h, int32_t max_w,
                      int32_t max_h)
{
    if (!started()) {
        API_ERR("Sdk not init !!!\n");
        return -1;
    }
    if (rotate) {
        int32_t lo = min_w < min_h ? min_w : min_h, hi = max_w > max_h ? max_w : max_h;
        min_w = min_h = lo;
        max_w = max_h = hi;
    }
    if (w < min_w || w > max_w) {
        API_ERR("input frame width error %d [should >=%d,<=%d]!!!\n", w, min_w, max_w);
        return -1;
    }
    if (h < min_h || h > max_h) {
        API_ERR("input frame height error %d [should >=%d,<=%d]!!!\n", h, min_h, max_h);
        return -1;
    }
    return 0;
}

int dqvl1_check_image_size(int32_t width, int32_t height)
{
    const DQVL1_IMAGE_CONFIG_ST *c = &g_dqvl1_image_config;
    return check_size(width, height, c->video_rotate, c->video_min_width, c->video_min_height, c->video_max_width,
                      c->video_max_height);
}

int dqvl1_check_detect_image_size(int32_t width, int32_t height)
{
    const DQVL1_IMAGE_CONFIG_ST *c = &g_dqvl1_image_config;
    return check_size(width, height, c->static_rotate, c->static_min_width, c->static_min_height,
                      c->static_max_width, c->static_max_height);
}

/* Rejects only a null pointer. The range of feature_mode is tested separately in init_sdk. */
int dqvl1_check_sdk_param(const DQVL1_SDK_PARAM_ST *param)
{
    if (param == NULL) {
        API_ERR("input param is NULL !!!\n");
        return -1;
    }
    return 0;
}

/* Maps engine type 6 to 0 and everything else to 1. Type 3 is the expected source of 1; other
   types are logged but still return 1, so the caller gets no error code. */
int dqvl1_translate_imgtype_iva2interface(uint32_t engine_type)
{
    if (engine_type == 6)
        return 0;
    if (engine_type != 3)
        API_ERR("not support image type: %d !!!\n", (int)engine_type);
    return 1;
}

/* dst must hold DQVL1_TEXT_MAX bytes. Null becomes an empty text, and longer text is cut but stays
   terminated. */
static void copy_text(char *dst, const char *src)
{
    dst[0] = '\0';
    if (src != NULL)
        snprintf(dst, DQVL1_TEXT_MAX, "%s", src);
}

/* Keeps a copy of the record together with the texts and the mask it points to, so the caller's
   memory is not needed later. The pointers inside the copied record still name the caller's memory
   and must not be followed; dqvl1_load_handle_config replaces them. Any type other than
   DQVL1_HANDLE_VIDEO is read as a detect record, so type has to match what record really is. */
void dqvl1_save_handle_config(uint32_t type, const void *record, DQVL1_HANDLE_CONFIG_COPY_ST *copy)
{
    if (record == NULL || copy == NULL)
        return;
    memset(copy, 0, sizeof(*copy));
    const uint64_t *mask;
    if (type == DQVL1_HANDLE_VIDEO) {
        copy->record.capture = *(const DQVL1_CAPTURE_CFG_ST *)record;
        copy_text(copy->model_path, copy->record.capture.model_path);
        copy_text(copy->aux_model_path, copy->record.capture.aux_model_path);
        mask = copy->record.capture.attr_mask;
    } else {
        copy->record.detect = *(const DQVL1_DETECT_CFG_ST *)record;
        copy_text(copy->model_path, copy->record.detect.model_path);
        copy_text(copy->aux_model_path, copy->record.detect.aux_model_path);
        copy_text(copy->group_folder, copy->record.detect.group_folder);
        mask = copy->record.detect.attr_mask;
    }
    /* has_mask tells a missing mask from a mask whose value is 0. */
    if (mask != NULL) {
        copy->attr_mask = *mask;
        copy->has_mask = 1;
    }
}

/* Rebuilds a record from a saved copy. Its texts and mask point into copy, so copy must outlive
   the record and stay unchanged while it is used. A path that was null when saved comes back as a
   pointer to an empty text, whereas a missing mask comes back as null. */
void dqvl1_load_handle_config(uint32_t type, DQVL1_HANDLE_CONFIG_COPY_ST *copy, void *record)
{
    if (record == NULL || copy == NULL)
        return;
    const uint64_t *mask = copy->has_mask ? &copy->attr_mask : NULL;
    if (type == DQVL1_HANDLE_VIDEO) {
        DQVL1_CAPTURE_CFG_ST r = copy->record.capture;
        r.model_path = copy->model_path;
        r.aux_model_path = copy->aux_model_path;
        r.attr_mask = mask;
        *(DQVL1_CAPTURE_CFG_ST *)record = r;
    } else {
        DQVL1_DETECT_CFG_ST r = copy->record.detect;
        r.model_path = copy->model_path;
        r.aux_model_path = copy->aux_model_path;
        r.group_folder = copy->group_folder;
        r.attr_mask = mask;
        *(DQVL1_DETECT_CFG_ST *)record = r;
    }
}

/* Does the start itself; the caller holds g_start_mutex. Parameter errors give -4 and failed steps
   give -1. */
static int init_sdk(const DQVL1_SDK_PARAM_ST *param)
{
    API_LOG(3, "############# dqvl1_init_sdk start: mem=%d ############ !!!\n", hi3559_read_meminfo());
    int ret = 0;
    bl_dbg_thr_init_param callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    if (bl_dbg_thr_init(&callbacks) != 0) {
        API_ERR("bl_dbg_thr_init error\n");
        ret = -1;
        goto end;
    }
    /* Lowers all modules first, then raises these two to 1, the level API_ERR prints at. Swapping
       the order would wipe out the two settings. */
    bl_dbg_allmodes_level_set(0);
    bl_dbg_level_set(BL_MOD_CAPTURE, 1);
    bl_dbg_level_set(BL_MOD_API, 1);
    if (dqvl1_check_sdk_param(param) != 0) {
        ret = -4;
        goto end;
    }
    if (param->feature_mode < 0 || param->feature_mode > 1) {
        API_ERR("feature_mode error: type=%d !!!\n", param->feature_mode);
        ret = -4;
        goto end;
    }
    {
        uint32_t v = dqvl1_video_capacity(), s = dqvl1_still_capacity();
        v = v > 16 ? 16 : v;
        s = s > 32 ? 32 : s;
        /* One table serves video and still handles together. With the defaults of 4 and 1 the
           larger is 4, so n is 5; with both limits reached it is 32 + 1 = 33. */
        const int32_t n = (int32_t)(v > s ? v : s) + 1;
        if (dqvl1_handle_mgr_init(n, 128, FACEMW_MODEL_PACK) != 0) {
            API_ERR("dqvl1_init_handle error !!!\n");
            ret = -1;
            goto end;
        }
        /* feature_mode 0 is passed on as 0 and feature_mode 1 as 2. */
        HI3559_CAPTURE_INIT_ST init = {(uint32_t)param->feature_select, param->feature_mode == 0 ? 0u : 2u,
                                       param->pool_flag != 0 ? 1u : 0u, v, s};
        if (hi3559_capture_init(n, &init) != 0) {
            API_ERR("hi3559_capture_init error !!!\n");
            ret = -1;
            goto end;
        }
    }
    if (dqvl1_fill_sdk_image_config(&g_dqvl1_image_config) != 0) {
        API_ERR("dqvl1_fill_sdk_image_config error !!!\n");
        ret = -1;
        goto end;
    }
    /* These pools are set up only in image mode 5, and deinit_sdk repeats the same test to free
       them, so image_mode must not change in between. */
    if (g_dqvl1_image_config.image_mode == 5) {
        SDK_LAYER0_VB_POOL_CFG_ST pools;
        memset(&pools, 0, sizeof(pools));
        pools.pool_count = 2;
        pools.pool[0].width = (uint32_t)g_dqvl1_image_config.work_width;
        pools.pool[0].height = (uint32_t)g_dqvl1_image_config.work_height;
        pools.pool[0].block_count = param->pool_flag != 0 ? 150 : 128;
        pools.pool[1].width = (uint32_t)g_dqvl1_image_config.static_max_width;
        pools.pool[1].height = (uint32_t)g_dqvl1_image_config.static_max_height;
        pools.pool[1].block_count = 8;
        if (sdk_layer0_vb_pool_mgr_init(&pools) != 0) {
            API_ERR("sdk_layer0_vb_pool_mgr_init error !!!\n");
            ret = -1;
            goto end;
        }
    }
    /* Has to follow dqvl1_handle_mgr_init, whose memset would clear it. dqvl1_get_feature_version
       chooses its text by this value. */
    g_dqvl1_handle_mgr.feature_mode = (uint32_t)param->feature_mode;
end:
    API_LOG(3, "############# dqvl1_init_sdk end: mem=%d ############ !!!\n", hi3559_read_meminfo());
    return ret;
}

/* The lock is held around the whole of init_sdk, so none of the exits inside it has to release it. */
int dqvl1_init_sdk(const DQVL1_SDK_PARAM_ST *param)
{
    pthread_mutex_lock(&g_start_mutex);
    int ret = init_sdk(param);
    pthread_mutex_unlock(&g_start_mutex);
    return ret;
}

/* Whether a handle is still taken: the capture engine refuses to stop while
 * any of their contexts exists. */
static int handles_open(void)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    if (!started())
        return 0;
    int open = 0;
    pthread_mutex_lock(&m->table_mutex);
    /* Tests in_use and not initialised, so an entry that is claimed but still being filled also
       blocks the stop. */
    for (int32_t i = 0; i < m->table_size && !open; i++)
        open = m->table[i].in_use != 0;
    pthread_mutex_unlock(&m->table_mutex);
    return open;
}

/* Stops the group and search parts, then the capture engine, then the handle table, then the
   pools. A failing step ends the sequence at once; since the started flag is cleared only with the
   table, the library still counts as started after such a failure. */
static int deinit_sdk(void)
{
    /* Refused before anything stops, so that a refusal changes nothing. */
    if (handles_open()) {
        API_ERR("hi3559_capture_deinit error !!!\n");
        return -1;
    }
    if (iva_group_interface_deinit() != 0) {
        API_ERR("iva_group_interface_deinit error !!!\n");
        return -1;
    }
    if (iva_search_group_deinit() != 0) {
        API_ERR("iva_search_group_deinit error !!!\n");
        return -1;
    }
    int ret = hi3559_capture_deinit();
    if (ret != 0) {
        API_ERR("hi3559_capture_deinit error !!!\n");
        return ret;
    }
    ret = dqvl1_handle_mgr_deinit();
    if (ret != 0) {
        API_ERR("dqvl1_handle_mgr_deinit error !!!\n");
        return ret;
    }
    if (g_dqvl1_image_config.image_mode == 5)
        sdk_layer0_vb_pool_mgr_deinit();
    API_LOG(3, "dqvl1_deinit_sdk ok !!!\n");
    return 0;
}

int dqvl1_deinit_sdk(void)
{
    pthread_mutex_lock(&g_start_mutex);
    int ret = deinit_sdk();
    pthread_mutex_unlock(&g_start_mutex);
    return ret;
}

/* The common entry test of the getters: started, and an output given.
 * 0, -1 when not started, null_code for a null output. */
static int getter_ready(const void *out, const char *null_text, int null_code)
{
    /* Tested before the output pointer, so a null output before the start gives -1 and not
       null_code. */
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        return -1;
    }
    if (out == NULL) {
        API_ERR("%s", null_text);
        return null_code;
    }
    return 0;
}

/* Reports the configured limits without the rotate flags. Where rotation is on, check_size accepts
   sizes beyond these per-side limits. A null output gives -4 here, unlike the -1 of the other
   getters. */
int dqvl1_get_input_image_size(DQVL1_IMAGE_SIZE_ST *out)
{
    int ready = getter_ready(out, "input param error !!!\n", -4);
    if (ready != 0)
        return ready;
    const DQVL1_IMAGE_CONFIG_ST *c = &g_dqvl1_image_config;
    out->video_min_width = (uint32_t)c->video_min_width;
    out->video_min_height = (uint32_t)c->video_min_height;
    out->video_max_width = (uint32_t)c->video_max_width;
    out->video_max_height = (uint32_t)c->video_max_height;
    out->static_min_width = (uint32_t)c->static_min_width;
    out->static_min_height = (uint32_t)c->static_min_height;
    out->static_max_width = (uint32_t)c->static_max_width;
    out->static_max_height = (uint32_t)c->static_max_height;
    return 0;
}

/* Works without a started library and changes all modules at once. A later dqvl1_init_sdk sets the
   levels again, so a level chosen before the start does not last. */
int dqvl1_set_log_level(int32_t level)
{
    if (bl_dbg_allmodes_level_set((uint32_t)level) != 0) {
        API_ERR("bl_dbg_allmodes_level_set error !!!\n");
        return -1;
    }
    return 0;
}

/* Hands out a pointer into the manager itself. The caller must not free it, and the next start
   rewrites the text. */
int dqvl1_get_version(const char **out)
{
    int ready = getter_ready(out, "input param is NULL !!!\n", -1);
    if (ready != 0)
        return ready;
    *out = g_dqvl1_handle_mgr.model_pack;
    return 0;
}

/* Until a handle's creation has recorded the feature data, this returns 0 and leaves rec
   untouched, so a caller should clear rec first to tell the two cases apart. The version text sits
   in one static buffer shared by all callers. */
int dqvl1_get_feature_version(DQVL1_FEATURE_VERSION_ST *rec)
{
    static char version[128];
    int ready = getter_ready(rec, "input param is NULL !!!\n", -1);
    if (ready != 0)
        return ready;
    if (g_dqvl1_handle_mgr.feature_size <= 0)
        return 0;
    rec->alpha = g_dqvl1_handle_mgr.feature_alpha;
    rec->beta = g_dqvl1_handle_mgr.feature_beta;
    rec->feature_size = g_dqvl1_handle_mgr.feature_size;
    snprintf(version, sizeof(version), "%s", g_dqvl1_handle_mgr.feature_mode == 0 ? "181212V2.2.0" : "181212V1.2.0");
    rec->version = version;
    return 0;
}

/* rec is both input and output: model_path and selector pick the model, and text receives the
   answer, cut to the size of that field. */
int dqvl1_get_alg_version(DQVL1_ALG_VERSION_ST *rec)
{
    int ready = getter_ready(rec, "input param is NULL !!!\n", -1);
    if (ready != 0)
        return ready;
    SDK_LAYER0_VERSION_REQ_ST req = {rec->model_path, (int32_t)rec->selector, g_dqvl1_image_config.image_mode};
    char text[SDK_LAYER0_VERSION_TEXT_MAX];
    text[0] = '\0';
    if (hi3559_get_daxface_version_info(&req, text) != 0) {
        API_ERR("hi3559_get_daxface_version_info !!!\n");
        return -1;
    }
    snprintf(rec->text, sizeof(rec->text), "%s", text);
    return 0;
}

/* All callers get the same static record. The values are written again on each call, which undoes
   changes a caller made through the pointer. */
int dqvl1_get_alg_threshold(DQVL1_ALG_THRESHOLD_ST **out)
{
    static float detect[1], compare[2];
    static DQVL1_ALG_THRESHOLD_ST rec = {detect, compare};
    int ready = getter_ready(out, "input param error !!!\n", -1);
    if (ready != 0)
        return ready;
    detect[0] = 0.5f;
    compare[0] = 74.8f;
    compare[1] = 72.5f;
    *out = &rec;
    return 0;
}

/* Needs no started library, because the number is fixed at build time. The record is static and
   not to be freed. */
int dqvl1_get_common_capacity(DQVL1_CAPACITY_ST **out)
{
    static uint32_t capacity;
    static DQVL1_CAPACITY_ST rec = {&capacity};
    if (out == NULL) {
        API_ERR("input param error !!!\n");
        return -1;
    }
    capacity = dqvl1_video_capacity();
    *out = &rec;
    return 0;
}

/* Records the feature data once per start. A failed query leaves feature_size at 0, so the next
   handle created tries again. */
void dqvl1_record_feature_meta(int key)
{
    DQVL1_HANDLE_MGR *m = &g_dqvl1_handle_mgr;
    if (m->feature_size != 0)
        return;
    SDK_LAYER0_FEATURE_META_ST meta;
    memset(&meta, 0, sizeof(meta));
    if (hi3559_get_feature_meta_info(key, &meta) != 0)
        return;
    m->feature_alpha = meta.alpha;
    m->feature_beta = meta.beta;
    m->feature_size = (int32_t)meta.byte_size;
    snprintf(m->feature_version, sizeof(m->feature_version), "%s", meta.version != NULL ? meta.version : "");
    API_ERR("meta_info: %f  %f  %d  %s !!!\n", m->feature_alpha, m->feature_beta, m->feature_size,
            m->feature_version);
}

/* Creates a handle: checks the configuration, builds the engine's settings, creates the capture
   context, claims a table entry and publishes it. config is a DQVL1_CAPTURE_CFG_ST when *mode is 1
   and a DQVL1_DETECT_CFG_ST otherwise. *out is written only on success. */
int dqvl1_init_handle(const int32_t *mode, const void *config, DQVL1_HANDLE_INFO **out)
{
    API_LOG(3, "FUNC BEGIN: dqvl1_init_handle start: mem=%d !!!\n", hi3559_read_meminfo());
    int ret = 0;
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        ret = -1;
        goto end;
    }
    if (out == NULL || mode == NULL) {
        API_ERR("input param is NULL !!!\n");
        ret = -4;
        goto end;
    }
    {
        int r = dqvl1_check_handleconfigU(*mode, config);
        if (r != 0) {
            API_ERR("dqvl1_check_handleconfigU error !!!\n");
            /* The code -5 is passed on unchanged; any other failure of the check is reported as
               -4. */
            ret = r == -5 ? -5 : -4;
            goto end;
        }
        HI3559_CAPTURE_CFG_ST cfg;
        const int video = *mode == 1;
        if (video) {
            const DQVL1_CAPTURE_CFG_ST *c = (const DQVL1_CAPTURE_CFG_ST *)config;
            if (dqvl1_check_image_size(c->frame_width, c->frame_height) != 0) {
                API_ERR("dqvl1_captureimage_checksize error !!!\n");
                ret = -4;
                goto end;
            }
            r = dqvl1_fill_capture_cfg(&cfg, &cfg, c);
        } else {
            r = dqvl1_fill_detect_cfg(&cfg, &cfg, (const DQVL1_DETECT_CFG_ST *)config);
        }
        if (r != 0) {
            API_ERR("dqvl1_fill_capture_cfg error !!!\n");
            ret = -1;
            goto end;
        }
        HI3559_THRESHOLD_CFG_ST th;
        if (dqvl1_fill_threshold_cfg(&th) != 0) {
            API_ERR("dqvl1_fill_threshold_cfg error !!!\n");
            ret = -1;
            goto end;
        }
        int key = -1;
        const int capture_mode = video ? 1 : 2;
        if (hi3559_capture_create(&cfg, &cfg, &th, &key, capture_mode) != 0) {
            API_ERR("iva_face_capture_create error !!!\n");
            ret = -1;
            goto end;
        }
        DQVL1_HANDLE_INFO *h = dqvl1_malloc_handle();
        if (h == NULL) {
            /* No entry holds the new key, so the context is destroyed here; otherwise nothing
               could release it later. */
            hi3559_capture_destory(key);
            API_ERR("handle create error !!!\n");
            ret = -1;
            goto end;
        }
        h->frame_counter = 0;
        h->capture_key = h->capture_key_copy = (uint32_t)key;
        h->mode = (uint32_t)capture_mode;
        h->capture_word = video ? (uint32_t)((const DQVL1_CAPTURE_CFG_ST *)config)->no_crop : 0;
        dqvl1_save_handle_config(video ? DQVL1_HANDLE_VIDEO : DQVL1_HANDLE_DETECT, config, &h->config);
        /* The entry is filled first, then type and initialised are set together under the lock, so
           a lookup finds it only when its key and configuration are in place. */
        pthread_mutex_lock(&g_dqvl1_handle_mgr.table_mutex);
        h->type = video ? DQVL1_HANDLE_VIDEO : DQVL1_HANDLE_DETECT;
        h->initialised = 1;
        pthread_mutex_unlock(&g_dqvl1_handle_mgr.table_mutex);
        *out = h;
        /* Runs after the handle is complete; a failure here is not reported and does not undo the
           creation. */
        dqvl1_record_feature_meta(key);
    }
end:
    API_LOG(3, "FUNC END: dqvl1_init_handle end: mem=%d !!!\n", hi3559_read_meminfo());
    return ret;
}

/* Each step runs only if the one before it succeeded. If the capture context cannot be destroyed,
   the entry stays taken: the handle remains valid for another try, and dqvl1_deinit_sdk keeps
   refusing to stop. */
int dqvl1_release_handle(DQVL1_HANDLE_INFO *handle)
{
    API_LOG(3, "BEGIN: dqvl1_release_handle !!!\n");
    int ret = 0;
    DQVL1_HANDLE_INFO *h = NULL;
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        ret = -1;
    } else if ((h = dqvl1_multicheck_handletype(handle, 3)) == NULL) {
        API_ERR("handle is error !!!\n");
        ret = -4;
    } else if (!h->initialised) {
        API_ERR("input handle error: Not Init !!!\n");
        ret = -1;
    } else if (hi3559_capture_destory((int)h->capture_key_copy) != 0) {
        API_ERR("hi3559_capture_destory error !!!\n");
        ret = -1;
    } else if (dqvl1_free_handle(h) != 0) {
        API_ERR("dqvl1_free_handle error !!!\n");
        ret = -1;
    }
    API_LOG(3, "END: dqvl1_release_handle ret=%d !!!\n", ret);
    return ret;
}

/* Turns a caller's pointer into a usable entry. With exact set, types is one type to be equalled;
   otherwise it is a mask of allowed bits. An unknown handle gives -4 and one not initialised gives
   -1, both leaving *out as it was. out itself must not be null. */
int dqvl1_resolve_handle(const void *handle, uint32_t types, int exact, DQVL1_HANDLE_INFO **out)
{
    DQVL1_HANDLE_INFO *h = exact ? dqvl1_check_type_handle(handle, types) : dqvl1_multicheck_handletype(handle, types);
    if (h == NULL) {
        API_ERR("handle is error !!!\n");
        return -4;
    }
    if (!h->initialised) {
        API_ERR("input handle error: Not Init !!!\n");
        return -1;
    }
    *out = h;
    return 0;
}
