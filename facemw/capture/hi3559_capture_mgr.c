/* The capture manager: engine start and stop, the shared SDK context, the
 * life of capture contexts, feeding video frames, and the two worker
 * threads that file video results and complete still-picture requests. */
#include "capture_internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bl_memory.h"
#include "bl_thread.h"
#include "bl_thread_info.h"
#include "bl_time.h"
#include "hi3559_face_crop.h"

/* Gives the memory in use in kB, as total minus free, buffers and cached. It relies on the usual
   order of the first five lines of /proc/meminfo, since the names are read but not compared.
   Values of 1000000, 200000, 700000, 50000 and 150000 give 600000; the third, available memory, is
   left out. A file that cannot be opened gives 0. */
int hi3559_read_meminfo(void)
{
    FILE *f = fopen("/proc/meminfo", "r");
    if (f == NULL)
        return 0;
    char name[64];
    int v[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 5; i++)
        if (fscanf(f, "%63s %d kB", name, &v[i]) < 2)
            break;
    fclose(f);
    return v[0] - v[1] - v[3] - v[4];
}

static void *result_thr(void *arg);
static void *staticface_thr(void *arg);

/* Builds the pool, the result containers, the request table and the two workers, in that order.
   Parts that already exist are kept. A failure returns at once and leaves the finished parts in
   place, so the caller has to run hi3559_capture_mgr_deinit; hi3559_capture_init does this and
   also holds mgr_mutex around the call. */
int hi3559_capture_mgr_init(int count)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    if (count < 1 || count > HI3559_CTX_MAX)
        return -1;
    if (m->ctx_list == NULL) {
        m->ctx_list = (HI3559_CAPTURE_CTX_ST *)bl_calloc((uint32_t)count, sizeof(HI3559_CAPTURE_CTX_ST));
        if (m->ctx_list == NULL) {
            CAP_ERR("bl_malloc ctx_list error:%s !!!\n", strerror(errno));
            return -1;
        }
        for (int i = 0; i < count; i++) {
            HI3559_CAPTURE_CTX_ST *ctx = &m->ctx_list[i];
            ctx->key = (uint32_t)i;
            pthread_mutex_init(&ctx->ctrl_mutex, NULL);
            pthread_mutex_init(&ctx->feed_mutex, NULL);
            pthread_mutex_init(&ctx->result_mutex, NULL);
            pthread_mutex_init(&ctx->feature_mutex, NULL);
            pthread_mutex_init(&ctx->thr_mutex, NULL);
        }
        m->ctx_in_use = 0;
        m->count = count;
    }
    if (m->container_list == NULL) {
        m->container_list =
            (HI3559_RESULT_CONTAINER_ST *)bl_calloc((uint32_t)count, sizeof(HI3559_RESULT_CONTAINER_ST));
        if (m->container_list == NULL) {
            CAP_ERR("container_list error:%s !!!\n", strerror(errno));
            return -1;
        }
    }
    if (m->do_feature_satus == NULL) {
        m->do_feature_satus =
            (HI3559_FEATURE_REQ_ST *)bl_calloc((uint32_t)count * HI3559_FEATURE_REQ_NUM, sizeof(HI3559_FEATURE_REQ_ST));
        if (m->do_feature_satus == NULL) {
            CAP_ERR("bl_malloc do_feature_satus error:%s !!!\n", strerror(errno));
            return -1;
        }
        for (int i = 0; i < count; i++) {
            /* One flat table serves all contexts, and each gets its own run of
               HI3559_FEATURE_REQ_NUM entries: context 2 starts at index 2 *
               HI3559_FEATURE_REQ_NUM. The contexts only borrow these pointers, so the table is
               freed once, through the manager. */
            m->ctx_list[i].feature_req = &m->do_feature_satus[i * HI3559_FEATURE_REQ_NUM];
            for (int s = 0; s < HI3559_FEATURE_REQ_NUM; s++)
                m->ctx_list[i].feature_req[s].image_id = HI3559_ID_NONE;
        }
    }
    /* Must be set before the threads start, because both loops test it on entry and would
       otherwise end at once. */
    CAP_STORE(m->running, 1);
    if (CAP_LOAD(m->thr_id) == 0) {
        uint64_t id = 0;
        int ret = bl_thread_create(&id, "hi3559_layer0_result_thr", result_thr, NULL);
        if (ret != 0) {
            CAP_ERR("hi3559_layer0_result_thr error:ret=%d !!!\n", ret);
            CAP_STORE(m->thr_id, 0);
            return -1;
        }
        /* A nonzero thr_id means the worker is alive, and the worker itself stores 0 as it leaves.
           A created thread whose id came back as 0 is recorded as 1, or the shutdown would not
           wait for it. */
        CAP_STORE(m->thr_id, id ? id : 1);
    }
    if (CAP_LOAD(m->thr_feature_id) == 0) {
        uint64_t id = 0;
        int ret = bl_thread_create(&id, "hi3559_layer0_staticface_feature_thr", staticface_thr, NULL);
        if (ret != 0) {
            CAP_ERR("hi3559_layer0_staticface_feature_thr error:ret=%d !!!\n", ret);
            CAP_STORE(m->thr_feature_id, 0);
            return -1;
        }
        CAP_STORE(m->thr_feature_id, id ? id : 1);
    }
    if (CAP_LOAD(m->layer0_ctx_users) == 0) {
        CAP_STORE(m->detect_ctx, NULL);
        memset(&m->detect_cfg, 0, sizeof(m->detect_cfg));
    }
    /* Set last, so the entry points that test inited turn callers away until the lists and both
       workers exist. */
    CAP_STORE(m->inited, 1);
    return 0;
}

/* Takes down what hi3559_capture_mgr_init built, including a half-built set after a failed start.
   The order matters: the workers read the detection context and the lists, so both must have left
   before anything is freed. If the SDK refuses to shut down, the lists and the inited flag stay as
   they are and the call can be repeated; the waits then pass at once because both thread ids are
   already 0. */
int hi3559_capture_mgr_deinit(void)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    CAP_STORE(m->running, 0);
    CAP_LOG(3, "thr_id is will quit !!!\n");
    /* The worker clears its id as its last store, after its bookkeeping is done. It may first have
       to finish a sleep of up to 100 ms or an SDK call, so this wait lasts at least as long as
       that. */
    while (CAP_LOAD(m->thr_id) != 0)
        usleep(1000);
    CAP_LOG(3, "thr_feature_id is will quit !!!\n");
    while (CAP_LOAD(m->thr_feature_id) != 0)
        usleep(1000);
    CAP_LOG(3, "layer0_ctx is will quit !!!\n");
    if (CAP_LOAD(m->layer0_ctx_users) != 0 || m->detect_ctx != NULL) {
        SDK_LAYER0_DETECT_CTX_ST *ctx = m->detect_ctx;
        if (sdk_layer0_detect_deinit(&ctx) != 0) {
            CAP_ERR("sdk_layer0_detect_deinit error !!!\n");
            return -1;
        }
        CAP_STORE(m->detect_ctx, NULL);
        CAP_STORE(m->layer0_ctx_users, 0);
        memset(&m->detect_cfg, 0, sizeof(m->detect_cfg));
    }
    CAP_LOG(3, "container_list is will quit !!!\n");
    bl_free(m->container_list);
    m->container_list = NULL;
    CAP_LOG(3, "ctx_list is will quit !!!\n");
    if (m->ctx_list != NULL) {
        for (int i = 0; i < m->count; i++) {
            HI3559_CAPTURE_CTX_ST *ctx = &m->ctx_list[i];
            pthread_mutex_destroy(&ctx->ctrl_mutex);
            pthread_mutex_destroy(&ctx->feed_mutex);
            pthread_mutex_destroy(&ctx->result_mutex);
            pthread_mutex_destroy(&ctx->feature_mutex);
            pthread_mutex_destroy(&ctx->thr_mutex);
        }
    }
    bl_free(m->ctx_list);
    m->ctx_list = NULL;
    m->ctx_in_use = 0;
    CAP_LOG(3, "do_feature_satus is will quit !!!\n");
    bl_free(m->do_feature_satus);
    m->do_feature_satus = NULL;
    m->count = 0;
    CAP_STORE(m->inited, 0);
    return 0;
}

/* Brings the manager up once. A second call while it is running returns 0 and ignores the new
   count and init record. The mutex is created here because the manager is a static object, and it
   is destroyed again on failure, so a later attempt starts from the same point. */
int hi3559_capture_init(int count, const HI3559_CAPTURE_INIT_ST *init)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    if (CAP_LOAD(m->inited)) {
        CAP_ERR("hi3559 has inited !!!\n");
        return 0;
    }
    if (init == NULL || count < 1 || count > HI3559_CTX_MAX) {
        CAP_ERR("input param is NULL !!!\n");
        return -1;
    }
    pthread_mutex_init(&m->mgr_mutex, NULL);
    pthread_mutex_lock(&m->mgr_mutex);
    /* The start record is needed by context taking from the first moment. */
    m->init = *init;
    int ret = hi3559_capture_mgr_init(count);
    if (ret != 0) {
        CAP_ERR("hi3559_capture_mgr_init error !!!\n");
        /* The undo also stops a result thread that started before the second thread failed; a
           worker that never started has id 0 and is not waited for. */
        if (hi3559_capture_mgr_deinit() != 0)
            CAP_ERR("hi3559_capture_mgr_deinit error !!!\n");
    }
    pthread_mutex_unlock(&m->mgr_mutex);
    if (ret != 0) {
        pthread_mutex_destroy(&m->mgr_mutex);
        return -1;
    }
    return 0;
}

/* Refuses with -1 while a context is still taken, so callers must destroy their channels first.
   Calling it on a manager that is not running counts as success. */
int hi3559_capture_deinit(void)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    if (!CAP_LOAD(m->inited)) {
        CAP_ERR("hi3559 no init !!!\n");
        return 0;
    }
    pthread_mutex_lock(&m->mgr_mutex);
    int in_use = m->ctx_in_use;
    pthread_mutex_unlock(&m->mgr_mutex);
    if (in_use != 0) {
        CAP_ERR("%d ctx handle is using , not deinit !!!\n", in_use);
        return -1;
    }
    /* mgr_mutex is released before this loop because hi3559_capture_destory takes it again through
       hi3559_get_ctx and hi3559_free_ctx. A context that was not created returns 0 there, so empty
       slots cause no error. */
    for (int i = 0; i < m->count; i++)
        if (hi3559_capture_destory(i) != 0)
            CAP_ERR("hi3559_capture_destory error i = %d!!!\n", i);
    pthread_mutex_lock(&m->mgr_mutex);
    int ret = hi3559_capture_mgr_deinit();
    if (ret != 0)
        CAP_ERR("hi3559_capture_mgr_deinit error !!!\n");
    pthread_mutex_unlock(&m->mgr_mutex);
    /* After a failed shutdown inited is still 1 and callers may still lock mgr_mutex, so it is
       destroyed only on success. */
    if (ret == 0)
        pthread_mutex_destroy(&m->mgr_mutex);
    return ret;
}

/* Hands out the one detection context that all channels share and counts the caller as a user. The
   context is built from the configuration of the first caller; later callers get the same pointer
   and their detect_cfg is not applied here. A video channel applies its own settings afterwards
   through a channel reset. The function takes mgr_mutex, and hi3559_capture_create calls it with
   ctrl_mutex held, so ctrl_mutex must not be taken while mgr_mutex is held. */
int hi3559_layer0_ctx_init(SDK_LAYER0_DETECT_CTX_ST **out, const SDK_LAYER0_DETECT_CFG_ST *detect_cfg)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    if (out == NULL || detect_cfg == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return -1;
    }
    *out = NULL;
    if (!CAP_LOAD(m->inited)) {
        CAP_ERR("Sdk not init !!!\n");
        return -1;
    }
    pthread_mutex_lock(&m->mgr_mutex);
    if (CAP_LOAD(m->layer0_ctx_users) == 0) {
        /* Tested apart from the user count, because a failed creation can bring the count back to
           0 while the context stays alive. It is then reused and only the still-picture channel is
           set up again. */
        if (m->detect_ctx == NULL) {
            SDK_LAYER0_DETECT_CTX_ST *ctx = NULL;
            if (sdk_layer0_detect_init(&ctx, detect_cfg) != 0) {
                pthread_mutex_unlock(&m->mgr_mutex);
                CAP_ERR("sdk_layer0_detect_init error !!!\n");
                return -1;
            }
            CAP_LOG(3, "------------ init detect_ctx=%p -------------- !!!\n", (void *)ctx);
            m->detect_cfg = *detect_cfg;
            CAP_STORE(m->detect_ctx, ctx);
        }
        /* The still-picture channel starts from the stored configuration and overrides the face
           size, angle, blur and liveness settings with fixed values. Both angle limits become
           1.570796, which is half of pi. Working on a copy keeps these values out of
           m->detect_cfg. */
        SDK_LAYER0_DETECT_CFG_ST still = m->detect_cfg;
        still.opt_cfg.channel_num = (int32_t)sdk_layer0_channel_count();
        still.opt_cfg.min_face = 20.0f;
        still.opt_cfg.yaw_th = 1.570796f;
        still.opt_cfg.pitch_th = 1.570796f;
        still.opt_cfg.blur_th = 1.0f;
        still.opt_cfg.do_liveness = 1;
        int ret = sdk_layer0_channel_reset_without_track_id(m->detect_ctx, &still, SDK_LAYER0_STATIC_CHN);
        if (ret != 0) {
            pthread_mutex_unlock(&m->mgr_mutex);
            CAP_ERR("sdk_layer0_channel_reset_without_track_id error: channel=%d, ret=%d !!!\n", 16, ret);
            return -1;
        }
    }
    *out = m->detect_ctx;
    /* Raised only after the still-picture channel is ready. Both workers idle while the count is
       0, so for the first user they do not start polling a context that is still being set up. */
    __atomic_add_fetch(&m->layer0_ctx_users, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&m->mgr_mutex);
    return 0;
}

/* Only reports whether the shared context exists. It neither destroys it nor changes the user
   count, because other channels may be using it; hi3559_capture_mgr_deinit does the real release,
   and the failure path of hi3559_capture_create lowers the count itself. */
int hi3559_layer0_ctx_deinit(SDK_LAYER0_DETECT_CTX_ST **slot)
{
    if (slot == NULL || g_hi3559_capture_mgr.detect_ctx == NULL)
        return -1;
    return 0;
}

/* Takes a slot, attaches it to the shared detection context and, for video, adds the frame
   buffers, result container and track nodes that only video needs. The slot's key doubles as the
   SDK channel number and as the index into container_list, which is how file_result finds its way
   back. On failure every finished step is undone, the slot is returned and key_out is not written. */
int hi3559_capture_create(const HI3559_CAPTURE_CFG_ST *cfg, const void *filter_cfg,
                          const HI3559_THRESHOLD_CFG_ST *threshold_cfg, int *key_out, int type)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    if (!CAP_LOAD(m->inited)) {
        CAP_ERR("hi3559 capture manager not inited !!!\n");
        return -1;
    }
    if (key_out == NULL) {
        CAP_ERR("input key is NULL !!!\n");
        return -1;
    }
    if (cfg == NULL || threshold_cfg == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_malloc_ctx(type);
    if (ctx == NULL) {
        CAP_ERR("hi3559_malloc_ctx error !!!\n");
        return -1;
    }
    CAP_LOG(3, "############### begain create config dump ################# !!!\n");
    hi3559_capture_config_dump(cfg, filter_cfg, threshold_cfg);
    CAP_LOG(3, "############### end create config dump, used mem [%d] ################# !!!\n",
            hi3559_read_meminfo());
    pthread_mutex_lock(&ctx->ctrl_mutex);
    ctx->cfg = *cfg;
    ctx->threshold_cfg = *threshold_cfg;
    SDK_LAYER0_DETECT_CFG_ST detect;
    /* Counts the finished steps, so the code at fail undoes just those, newest first. If
       iva_tnode_mgr_init fails, stage is 3: the container, the frame buffers and the user count
       are undone and the track nodes are left alone. Still and static contexts do not get past 1. */
    int stage = 0;
    if (hi3559_translate_capture_cfg(&ctx->cfg, &detect) != 0) {
        CAP_ERR("hi3559_translate_capture_cfg error !!!\n");
        goto fail;
    }
    if (hi3559_layer0_ctx_init(&ctx->detect_ctx, &detect) != 0) {
        CAP_ERR("hi3559_layer0_ctx_init error !!!\n");
        goto fail;
    }
    stage = 1;
    CAP_LOG(3, "------------ create detect_ctx=%p -------------- !!!\n", (void *)ctx->detect_ctx);
    if (type == HI3559_CTX_VIDEO) {
        if (hi3559_frame_buff_mgr_init(&ctx->frame_mgr) != 0) {
            CAP_ERR("hi3559_frame_buff_mgr_init error !!!\n");
            goto fail;
        }
        stage = 2;
        if (hi3559_result_container_init(&m->container_list[ctx->key], HI3559_RESULT_NODE_NUM, 512) != 0) {
            CAP_ERR("hi3559_result_container_init error !!!\n");
            goto fail;
        }
        stage = 3;
        int r = iva_tnode_mgr_init(&ctx->tnode_mgr, HI3559_TRACK_NODE_NUM, HI3559_TRACK_USER_DATA_SIZE,
                                   hi3559_capture_image_free_cb);
        if (r != 0) {
            CAP_ERR("iva_tnode_mgr_init err %d  !!!\n", r);
            goto fail;
        }
        stage = 4;
        /* Loads this channel's own settings into the shared context, which may have been built
           from another channel's configuration. */
        r = sdk_layer0_channel_reset_without_track_id(ctx->detect_ctx, &detect, ctx->key);
        if (r != 0) {
            CAP_ERR("sdk_layer0_channel_reset_without_track_id error: channel=%d, ret=%d !!!\n", (int)ctx->key, r);
            goto fail;
        }
    }
    ctx->algol_frame_id = 1;
    /* hi3559_get_created_ctx accepts a context only with state 2 and used set, so both are stored
       after all buffers exist. Set earlier, they would let a feed reach frame buffers that are not
       ready. */
    CAP_STORE(ctx->state, 2u);
    CAP_STORE(ctx->used, 1u);
    ctx->created = 1;
    hi3559_ctrl_setstate(ctx, HI3559_CTRL_RUNNING);
    *key_out = (int)ctx->key;
    pthread_mutex_unlock(&ctx->ctrl_mutex);
    return 0;
fail:
    if (stage >= 4)
        iva_tnode_mgr_deinit(&ctx->tnode_mgr);
    if (stage >= 3)
        hi3559_result_container_deinit(&m->container_list[ctx->key]);
    if (stage >= 2)
        hi3559_frame_buff_mgr_deinit(&ctx->frame_mgr);
    if (stage >= 1) {
        hi3559_layer0_ctx_deinit(&ctx->detect_ctx);
        __atomic_sub_fetch(&m->layer0_ctx_users, 1, __ATOMIC_SEQ_CST);
    }
    pthread_mutex_unlock(&ctx->ctrl_mutex);
    hi3559_free_ctx(ctx);
    return -1;
}

/* Returns a request entry to the idle form set up at start. With free_features 0 the feature
   buffers stay allocated, so the caller must have taken their pointers before the result that
   holds them is freed. The result pointer is cleared, so clearing the same entry twice frees
   nothing twice. */
void hi3559_clear_request(HI3559_FEATURE_REQ_ST *req, int free_features)
{
    if (req->result != NULL) {
        if (free_features)
            hi3559_free_result_features(req->result);
        bl_free(req->result);
    }
    req->state = 0;
    req->image_id = HI3559_ID_NONE;
    req->result = NULL;
    req->user = 0;
}

/* Tears down one channel and gives its slot back. A context that is not in the created state gives
   0, so repeating the call does no harm. The sequence is: turn away new feeds, wait for work in
   flight, clear used, take the buffer locks, free, release the slot. The shared detection context
   stays up for the other channels. */
int hi3559_capture_destory(int key)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    if (!CAP_LOAD(m->inited)) {
        CAP_ERR("hi3559 capture manager not inited !!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_ctx(key);
    if (ctx == NULL) {
        CAP_ERR("hi3559_get_ctx error ctx_key=%d !!!\n", key);
        return -1;
    }
    if (!CAP_LOAD(ctx->used) || CAP_LOAD(ctx->state) != 2) {
        CAP_LOG(3, "hi3559_get_ctx ctx=%p used=%d state=%d ctx_key=%d!!!\n", (void *)ctx, (int)ctx->used,
                (int)ctx->state, key);
        return 0;
    }
    pthread_mutex_lock(&ctx->ctrl_mutex);
    /* The first test ran without the lock, so another caller may have finished the same teardown
       while this one waited for ctrl_mutex. */
    if (CAP_LOAD(ctx->state) != 2) {
        pthread_mutex_unlock(&ctx->ctrl_mutex);
        return 0;
    }
    if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING)) {
        pthread_mutex_unlock(&ctx->ctrl_mutex);
        CAP_ERR("reseting !!!!: key=%d !!!\n", key);
        return -1;
    }
    /* From here hi3559_capture_feed_image answers -5, so the number of frames in flight can only
       fall during the wait below. */
    hi3559_ctrl_setstate(ctx, HI3559_CTRL_RESETTING);
    if (ctx->type == HI3559_CTX_VIDEO) {
        SDK_LAYER0_IOU_CFG_ST iou = {ctx->cfg.iou_track_config.score_threshold,
                                     ctx->cfg.iou_track_config.cost_threshold,
                                     ctx->cfg.iou_track_config.t_min_head,
                                     ctx->cfg.iou_track_config.t_min_face,
                                     ctx->cfg.iou_track_config.m_tolerance,
                                     ctx->cfg.iou_track_config.max_history_len,
                                     ctx->cfg.iou_track_config.smooth_factor};
        /* Clears the tracking state of this channel alone. A failure is logged and the teardown
           goes on, since stopping here would leave the channel marked as resetting. */
        int r = sdk_layer0_tracker_reset(ctx->detect_ctx, &iou, ctx->key);
        if (r != 0)
            CAP_ERR("sdk_layer0_tracker_reset error: key=%d ret=%d !!!\n", key, r);
    }
    hi3559_layer0_ctx_deinit(&ctx->detect_ctx);
    if (ctx->type == HI3559_CTX_VIDEO) {
        /* used has to stay set during this wait, because file_result drops results for a context
           whose used flag is 0. */
        hi3559_wait_frames_back(ctx);
        /* No reader or result-thread pass may still be inside the buffers. */
        CAP_STORE(ctx->used, 0u);
        /* A feed or filing pass that already holds its lock finishes first, and one that comes
           later finds used at 0 and leaves. Code that needs several of these locks must keep the
           order feed, result, thr to avoid a deadlock. */
        pthread_mutex_lock(&ctx->feed_mutex);
        pthread_mutex_lock(&ctx->result_mutex);
        pthread_mutex_lock(&ctx->thr_mutex);
        if (hi3559_frame_buff_mgr_deinit(&ctx->frame_mgr) != 0)
            CAP_ERR("hi3559_frame_buff_mgr_deinit error: key=%d !!!\n", key);
        if (hi3559_result_container_deinit(&m->container_list[ctx->key]) != 0)
            CAP_ERR("hi3559_result_container_deinit error: key=%d !!!\n", key);
        if (iva_tnode_mgr_deinit(&ctx->tnode_mgr) != 0)
            CAP_ERR("iva_tnode_mgr_deinit error: key=%d !!!\n", key);
        pthread_mutex_unlock(&ctx->thr_mutex);
        pthread_mutex_unlock(&ctx->result_mutex);
        pthread_mutex_unlock(&ctx->feed_mutex);
    } else {
        hi3559_wait_requests_back(ctx);
        CAP_STORE(ctx->used, 0u);
        /* staticface_thr writes into req->result under this lock, so the results are freed under
           it too. The argument 1 also frees the features of results that were not collected. */
        pthread_mutex_lock(&ctx->feature_mutex);
        for (int i = 0; i < HI3559_FEATURE_REQ_NUM; i++)
            hi3559_clear_request(&ctx->feature_req[i], 1);
        pthread_mutex_unlock(&ctx->feature_mutex);
    }
    /* State 3 marks the gap between teardown and release: the slot no longer counts as created,
       and hi3559_malloc_ctx cannot hand it out until hi3559_free_ctx stores 0. */
    CAP_STORE(ctx->state, 3u);
    ctx->created = 0;
    hi3559_ctrl_setstate(ctx, HI3559_CTRL_STOPPED);
    pthread_mutex_unlock(&ctx->ctrl_mutex);
    if (hi3559_free_ctx(ctx) != 0) {
        CAP_ERR("hi3559_free_ctx error !!!\n");
        return -1;
    }
    return 0;
}

/* Steps the engine frame number and wraps to 1, so neither 0 nor the all-ones value is ever
   produced: 0xFFFFFFFFFFFFFFFD gives 0xFFFFFFFFFFFFFFFE, and the next step gives 1. */
static uint64_t next_image_id(uint64_t id)
{
    return id >= 0xFFFFFFFFFFFFFFFEull ? 1 : id + 1;
}

/* Sends one NV21 frame to the engine under the channel's own running number and records which
   caller frame_id it stands for, so file_result can translate it back. Only addresses and strides
   are passed on here, not pixels. Returns -5 when the channel is resetting or the engine queue is
   full, and -1 for other errors. */
int hi3559_capture_feed_image(int key, const HI3559_IMAGE_INFO_ST *info, const HI3559_FEED_IMAGE_ST *frame)
{
    if (info == NULL || frame == NULL) {
        CAP_ERR("input param is NULL [%p|%p] !!!\n", (const void *)info, (const void *)frame);
        return -1;
    }
    if (info->format != HI3559_IMAGE_FORMAT_NV21) {
        CAP_ERR("input format is not nv21 !!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_created_ctx(key, HI3559_CTX_VIDEO);
    if (ctx == NULL) {
        CAP_ERR("hi3559_get_ctx error: key=%d !!!\n", key);
        return -1;
    }
    pthread_mutex_lock(&ctx->feed_mutex);
    /* Checked again under feed_mutex, because a teardown may have begun after the lookup.
       hi3559_capture_destory takes the same lock before it frees the frame buffers. */
    if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING) || !CAP_LOAD(ctx->used)) {
        pthread_mutex_unlock(&ctx->feed_mutex);
        CAP_ERR("hi3559_ctrl_checkstate error: key=%d, ret=%d!!!\n", key, 1);
        return -5;
    }
    SDK_LAYER0_IMAGE_ST img;
    memset(&img, 0, sizeof(img));
    img.width = frame->width;
    img.height = frame->height;
    for (int i = 0; i < 3; i++) {
        img.stride[i] = frame->stride[i];
        img.phy_addr[i] = frame->phy_addr[i];
        img.vir_addr[i] = (void *)(uintptr_t)frame->vir_addr[i];
    }
    img.image_id = ctx->algol_frame_id;
    img.user_frame = (VIDEO_FRAME_INFO_S *)(uintptr_t)info->video_frame;
    HI3559_FRAME_NODE_ST tmpl;
    memset(&tmpl, 0, sizeof(tmpl));
    tmpl.frame_id = info->frame_id;
    tmpl.algol_frame_id = ctx->algol_frame_id;
    tmpl.info = *info;
    tmpl.image = *frame;
    /* The frame is recorded before it is sent, since the result thread may receive its result
       before the send call returns and needs the entry to translate the number. */
    int ret = hi3559_frame_buff_new_ex(&ctx->frame_mgr, &tmpl);
    if (ret != 0) {
        pthread_mutex_unlock(&ctx->feed_mutex);
        CAP_ERR("hi3559_frame_buff_new_ex error: key=%d, ret=%d, algol_frame_id=%lu->frame_id=%llu !!!\n", key, ret,
                (unsigned long)ctx->algol_frame_id, (unsigned long long)info->frame_id);
        return -1;
    }
    uint64_t t0 = bl_get_relative_time_ms();
    ret = sdk_layer0_detect_frame_send(ctx->detect_ctx, &img, ctx->key);
    CAP_LOG(3, "sdk_layer0_detect_frame_send key=%d time_cost=%llu ret=%d, algol_frame_id=%lu->frame_id=%llu !!!\n",
            key, (unsigned long long)(bl_get_relative_time_ms() - t0), ret, (unsigned long)ctx->algol_frame_id,
            (unsigned long long)info->frame_id);
    if (ret == 0) {
        ctx->time_stat.send_cost = bl_get_relative_time_ms() - t0;
        ctx->time_stat.send_count++;
        /* The number moves on only after a successful send, so a rejected frame leaves no gap and
           the next one reuses its number. */
        ctx->algol_frame_id = next_image_id(ctx->algol_frame_id);
        pthread_mutex_unlock(&ctx->feed_mutex);
        return 0;
    }
    /* feed_mutex has been held since the entry was added, so no other feed can have put a newer
       one behind it. */
    hi3559_frame_buff_deleteframe_fromtail(&ctx->frame_mgr, info->frame_id);
    pthread_mutex_unlock(&ctx->feed_mutex);
    if (ret == SDK_LAYER0_ERR_FULL)
        return -5;
    CAP_ERR("sdk_layer0_detect_frame_send error: key=%d, ret=%d, algol_frame_id=%lu->frame_id=%llu !!!\n", key, ret,
            (unsigned long)ctx->algol_frame_id, (unsigned long long)info->frame_id);
    return -1;
}

/* Files one SDK video result into its channel's container. */
static void file_result(SDK_LAYER0_RESULT_ST *res)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    const uint64_t t0 = bl_get_relative_time_ms();
    const int face = res->det_status == 2;
    /* A face result with no track, feature or pose items has nothing to file. Results of other
       statuses are kept even when empty, because they also report on the frame itself. */
    if (face && res->track_result.n_item == 0 && res->feat_result.n_item == 0 && res->poseblur_result.n_item == 0) {
        CAP_ERR("sdk_layer0_detect_result_get all zero drop it  real_chn=%d, image_id=%llu !!!\n", (int)res->channel,
                (unsigned long long)res->image_id);
        return;
    }
    /* The channel number comes from the SDK and is used as an index into both lists, so it is
       checked against the pool size first. */
    if (res->channel >= (uint64_t)m->count)
        return;
    HI3559_CAPTURE_CTX_ST *ctx = &m->ctx_list[res->channel];
    /* Held until the result is filed, so hi3559_capture_destory cannot free the frame buffers or
       the container halfway through. */
    pthread_mutex_lock(&ctx->thr_mutex);
    if (!CAP_LOAD(ctx->used) || ctx->type != HI3559_CTX_VIDEO || !ctx->frame_mgr.inited) {
        pthread_mutex_unlock(&ctx->thr_mutex);
        return;
    }
    const uint64_t algol = res->image_id;
    /* image_id is about to be overwritten with the caller's frame id, so the engine number is kept
       in algol for the frame state call and the result node. A face result whose number is not
       found goes on with the untranslated value; for other results that is an error and they are
       dropped. */
    uint64_t mapped = algol;
    if (hi3559_frame_buff_transform_frameid(&ctx->frame_mgr, &mapped, 1, face ? 0 : 1) != 0 && !face) {
        pthread_mutex_unlock(&ctx->thr_mutex);
        CAP_ERR("hi3559_frame_buff_transform_frameid error !!!!: get frame_id:real_chn=%d image_id=%llu status=%d\n",
                (int)res->channel, (unsigned long long)algol, res->det_status);
        return;
    }
    res->image_id = mapped;
    /* At most 128 ids are translated: a count of 200 is cut to 128, a count of 5 stays 5. */
    hi3559_frame_buff_transform_frameid(&ctx->frame_mgr, res->feat_result.image_id,
                                        (int)(res->feat_result.n_item < 128 ? res->feat_result.n_item : 128), 0);
    hi3559_frame_buff_transform_frameid(&ctx->frame_mgr, res->image_status.image_id,
                                        (int)(res->image_status.n_item < 128 ? res->image_status.n_item : 128), 0);
    if (res->track_result.n_item >= 128)
        CAP_ERR("############# %llu:get frame_id:real_chn=%d image_id=%llu track=%d feat=%d pose=%d attr=%d status=%d "
                "imagestatus=%d liveness_result=%d time_ms=%llu ############# !!!\n",
                (unsigned long long)algol, (int)res->channel, (unsigned long long)res->image_id,
                (int)res->track_result.n_item, (int)res->feat_result.n_item, (int)res->poseblur_result.n_item,
                (int)res->attr_result.face_size, res->det_status, (int)res->image_status.n_item,
                (int)res->liveness_result.n_item, (unsigned long long)bl_get_relative_time_ms());
    HI3559_RESULT_CONTAINER_ST *c = &m->container_list[res->channel];
    HI3559_RESULT_NODE_ST *node = NULL;
    if (hi3559_result_container_getfree(c, &node, 1) != 0) {
        CAP_ERR("hi3559_result_container_getfree error: result_chn=%d image_id=%llu status=%d \n", (int)res->channel,
                (unsigned long long)res->image_id, res->det_status);
        /* Without a node no reader will learn of this frame from this result, so it is marked
           delivered here. The call uses the engine number, not the translated one. */
        if (!face && hi3559_frame_buff_set_state(&ctx->frame_mgr, algol, HI3559_FRAME_DELIVERED) != 0)
            CAP_ERR("hi3559_frame_buff_set_state is error: key=%d,algol_frame_id=%llu frame_id=%lu, ret=%d !!!\n",
                    (int)res->channel, (unsigned long long)algol, (unsigned long)res->image_id, -1);
        pthread_mutex_unlock(&ctx->thr_mutex);
        return;
    }
    if (hi3559_layer0_fill_result(res, &node->info) == 0) {
        node->info.algol_frame_id = algol;
        /* The status changes only after the node is completely filled, so a reader that looks for
           status 2 does not meet half-written data. */
        hi3559_result_container_setstatus(c, node, 2);
        ctx->time_stat.recv_cost = bl_get_relative_time_ms() - t0;
        ctx->time_stat.recv_count++;
    } else {
        CAP_ERR("hi3559_layer0_fill_result error: result_chn=%d image_id=%llu status=%d\n", (int)res->channel,
                (unsigned long long)res->image_id, res->det_status);
        if (hi3559_result_container_tofree(c, node, 1) != 0)
            CAP_ERR("hi3559_result_container_tofree error: result_chn=%d image_id=%llu status=%d\n",
                    (int)res->channel, (unsigned long long)res->image_id, res->det_status);
    }
    pthread_mutex_unlock(&ctx->thr_mutex);
}

/* Pulls video results from the shared context until running drops to 0. It sleeps 100 ms while
   there is no user and 10 ms after an empty or failed fetch, which keeps it from spinning and also
   bounds how long these pauses can delay a shutdown. */
static void *result_thr(void *arg)
{
    (void)arg;
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    uint64_t self = bl_thread_self();
    bl_dbg_thr_announce("hi3559_layer0_result_thr");
    CAP_LOG(3, "******** THR BEGIN hi3559_layer0_result_thr  ********\n");
    bl_dbg_thr_add(self, "hi3559_layer0_result_thr", "layer1_h264");
    while (CAP_LOAD(m->running)) {
        bl_dbg_thr_send_heartbeat_timeout(self, __func__, __LINE__);
        SDK_LAYER0_DETECT_CTX_ST *detect = CAP_LOAD(m->detect_ctx);
        if (CAP_LOAD(m->layer0_ctx_users) == 0 || detect == NULL) {
            usleep(100000);
            continue;
        }
        SDK_LAYER0_RESULT_ST *res = NULL;
        int ret = sdk_layer0_detect_result_get(detect, &res);
        if (ret != 0 || res == NULL) {
            CAP_LOG(3, "sdk_layer0_detect_result_get error: ret=%d !!!\n", ret);
            usleep(10000);
            continue;
        }
        file_result(res);
    }
    bl_dbg_thr_del(self);
    CAP_LOG(3, "******** THR END hi3559_layer0_result_thr ********\n");
    /* Must stay the last use of the manager: once the id is 0, hi3559_capture_mgr_deinit may free
       the lists. */
    CAP_STORE(m->thr_id, 0);
    return NULL;
}

/* Completes still-picture requests. The channel is worked out from the image id, and the matching
   entry goes from state 1, waiting, to state 2, done. Unlike file_result, it finds its context
   through hi3559_get_created_ctx, so a channel that is gone or is of the video type is logged and
   its result skipped. */
static void *staticface_thr(void *arg)
{
    (void)arg;
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    uint64_t self = bl_thread_self();
    bl_dbg_thr_announce("hi3559_layer0_staticface_feature_thr");
    CAP_LOG(3, "******** THR BEGIN ********\n");
    bl_dbg_thr_add(self, "hi3559_layer0_staticface_feature_thr", "layer1_static");
    while (CAP_LOAD(m->running)) {
        bl_dbg_thr_send_heartbeat_timeout(self, __func__, __LINE__);
        SDK_LAYER0_DETECT_CTX_ST *detect = CAP_LOAD(m->detect_ctx);
        if (CAP_LOAD(m->layer0_ctx_users) == 0 || detect == NULL) {
            usleep(100000);
            continue;
        }
        uint64_t t0 = bl_get_relative_time_ms();
        SDK_LAYER0_RESULT_ST *res = NULL;
        if (sdk_layer0_face_result_get(detect, &res) != 0 || res == NULL) {
            usleep(10000);
            continue;
        }
        uint64_t took = bl_get_relative_time_ms() - t0;
        /* A slow fetch is logged at level 1 instead of 3: 59999 ms still counts as normal, 60000
           ms does not. */
        CAP_LOG(took < 60000 ? 3 : 1, "sdk_layer0_face_result_get ok: time=%llu feat_result.n_item=%lu image_id=%lu  !!!\n",
                (unsigned long long)took, (unsigned long)res->feat_result.n_item, (unsigned long)res->image_id);
        int key = hi3559_frame_id_to_channel((uint32_t)res->image_id);
        HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_created_ctx(key, HI3559_CTX_STILL | HI3559_CTX_STATIC);
        if (ctx == NULL) {
            CAP_ERR("hi3559_get_ctx error key = %d !!!\n", key);
            continue;
        }
        pthread_mutex_lock(&ctx->feature_mutex);
        ctx->time_stat.waitframe_cost = took;
        ctx->time_stat.waitframe_count++;
        int found = 0;
        for (int i = 0; i < HI3559_FEATURE_REQ_NUM; i++) {
            HI3559_FEATURE_REQ_ST *req = &ctx->feature_req[i];
            /* Both tests are needed, because an entry that is already done keeps its image_id
               until it is cleared. */
            if (req->state == 1 && req->image_id == res->image_id) {
                if (fill_feature_result(req->result, res) != 0)
                    CAP_ERR("fill_feature_result error: image_id=%lu !!!\n", (unsigned long)res->image_id);
                /* Set even when filling failed, so the request does not stay in the waiting state
                   for a result that has already been used up. */
                req->state = 2;
                found = 1;
                break;
            }
        }
        pthread_mutex_unlock(&ctx->feature_mutex);
        if (!found)
            CAP_ERR("no find req image id= %lu \n", (unsigned long)res->image_id);
    }
    bl_dbg_thr_del(self);
    CAP_LOG(3, "******** THR END ********\n");
    /* Stored after the thread is off the debug list, since the shutdown stops waiting as soon as
       it reads 0. */
    CAP_STORE(m->thr_feature_id, 0);
    return NULL;
}
