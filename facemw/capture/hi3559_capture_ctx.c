/* The capture context pool of the manager: taking contexts by type, looking
 * them up by key, giving them back, and the control state. */
#include "hi3559_capture_ctx.h"
#include "capture_log.h"

/* One instance serves the whole process. mgr_mutex guards slot taking, lookup and release, while
   flags read through CAP_LOAD, such as inited and state, are also looked at without it. */
HI3559_CAPTURE_MGR_ST g_hi3559_capture_mgr;

static int video_count(void)
{
    int v = (int)g_hi3559_capture_mgr.init.video_chn_num;
    return v;
}

static int still_count(void)
{
    return (int)g_hi3559_capture_mgr.init.static_chn_num;
}

/* Slots have fixed places: with V video channels in a pool of n, slots 0 to V-1 serve video, V to
   n-2 serve stills and slot n-1 is kept for the static type. The slot comes back in state 1, taken
   but not yet visible through hi3559_get_created_ctx. */
HI3559_CAPTURE_CTX_ST *hi3559_malloc_ctx(int type)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    /* Tested before locking, because mgr_mutex exists only between hi3559_capture_init and
       hi3559_capture_deinit. */
    if (!CAP_LOAD(m->inited)) {
        CAP_ERR("hi3559  not init !!!\n");
        return NULL;
    }
    pthread_mutex_lock(&m->mgr_mutex);
    const int n = m->count, V = video_count(), S = still_count();
    HI3559_CAPTURE_CTX_ST *taken = NULL;
    if (type == HI3559_CTX_STATIC) {
        if (n >= 2 && m->ctx_list[n - 1].state == 0)
            taken = &m->ctx_list[n - 1];
        else
            CAP_ERR("no free static ctx !!!\n");
    } else if (type == HI3559_CTX_VIDEO) {
        int counted = 0;
        for (int i = 0; i < n - 1 && i < V; i++) {
            if (m->ctx_list[i].type == HI3559_CTX_VIDEO)
                counted++;
            if (counted >= V)
                break;
            if (m->ctx_list[i].state == 0) {
                taken = &m->ctx_list[i];
                break;
            }
        }
    } else if (type == HI3559_CTX_STILL) {
        int counted = 0;
        for (int i = V; i < n - 1 && taken == NULL; i++) {
            if (m->ctx_list[i].type == HI3559_CTX_STILL)
                counted++;
            if (counted >= S)
                break;
            if (m->ctx_list[i].state == 0)
                taken = &m->ctx_list[i];
        }
        /* Stills may spill into free video slots until S of them exist; counted carries over from
           the loop above. With n=7, V=4 and S=3, slots 4 and 5 go first, a third still gets slot 0
           if it is free, and a fourth request stops when counted reaches 3. */
        for (int i = 0; taken == NULL && i < n - 1 && i < V; i++) {
            if (m->ctx_list[i].type == HI3559_CTX_STILL)
                counted++;
            if (counted >= S)
                break;
            if (m->ctx_list[i].state == 0)
                taken = &m->ctx_list[i];
        }
    }
    if (taken != NULL) {
        taken->type = (uint32_t)type;
        CAP_STORE(taken->state, 1u);
        m->ctx_in_use++;
    }
    pthread_mutex_unlock(&m->mgr_mutex);
    return taken;
}

HI3559_CAPTURE_CTX_ST *hi3559_get_ctx(int key)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    if (!CAP_LOAD(m->inited)) {
        CAP_ERR("hi3559  not init !!!\n");
        return NULL;
    }
    pthread_mutex_lock(&m->mgr_mutex);
    HI3559_CAPTURE_CTX_ST *ctx = NULL;
    if (key >= 0 && key < m->count && m->ctx_list != NULL)
        ctx = &m->ctx_list[key];
    pthread_mutex_unlock(&m->mgr_mutex);
    if (ctx == NULL)
        CAP_ERR("input ctx_key not valid !!!\n");
    return ctx;
}

/* Adds a readiness test to the bare lookup: state must be 2, used must be set and the type must
   share a bit with type_mask. */
HI3559_CAPTURE_CTX_ST *hi3559_get_created_ctx(int key, unsigned type_mask)
{
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_ctx(key);
    if (ctx == NULL || !CAP_LOAD(ctx->used) || CAP_LOAD(ctx->state) != 2 || (ctx->type & type_mask) == 0)
        return NULL;
    return ctx;
}

int hi3559_free_ctx(HI3559_CAPTURE_CTX_ST *ctx)
{
    HI3559_CAPTURE_MGR_ST *m = &g_hi3559_capture_mgr;
    if (!CAP_LOAD(m->inited)) {
        CAP_ERR("Sdk not init !!!\n");
        return -1;
    }
    pthread_mutex_lock(&m->mgr_mutex);
    int ret = -1;
    if (ctx != NULL && m->ctx_list != NULL && ctx >= m->ctx_list && ctx < m->ctx_list + m->count) {
        if (m->ctx_in_use > 0)
            m->ctx_in_use--;
        CAP_STORE(ctx->state, 0u);
        /* Type 0 takes the slot out of the counts in hi3559_malloc_ctx; a freed slot that kept its
           still type would go on using up the still quota. */
        ctx->type = 0;
        CAP_STORE(ctx->ctrl_state, 0u);
        ret = 0;
    }
    pthread_mutex_unlock(&m->mgr_mutex);
    return ret;
}

int hi3559_ctrl_checkstate(HI3559_CAPTURE_CTX_ST *ctx, uint32_t value)
{
    return ctx != NULL && CAP_LOAD(ctx->ctrl_state) == value ? 1 : 0;
}

void hi3559_ctrl_setstate(HI3559_CAPTURE_CTX_ST *ctx, uint32_t value)
{
    if (ctx != NULL)
        CAP_STORE(ctx->ctrl_state, value);
}
