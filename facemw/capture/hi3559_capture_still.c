/* Still pictures: booking one of a context's 8 request slots, sending the
 * picture on the SDK's still channel, waiting for or collecting answers;
 * feature comparison, feature meta, version texts and angle units. */
#include "capture_internal.h"

#include <string.h>
#include <unistd.h>

#include "bl_memory.h"
#include "bl_time.h"

/* Sends still pictures to the SDK and collects their answers through a small table of request
   slots, and also wraps feature comparison, meta and version queries. A slot is 0 when free, 1
   once its picture is booked and 2 when its answer is ready; booking, collecting and clearing
   happen under the context's feature lock. The sync call books, polls its own slot and copies the
   answer out, while the async pair splits this into a put and a later collect. Feature memory in a
   collected result passes to the caller, who releases it with hi3559_free_result_features. */
#define STILL_SYNC_LIMIT_MS 120000
/* The collecting call waits only briefly, so its callers are expected to poll; the sync limit
   above is two minutes. */
#define STILL_ASYNC_LIMIT_MS 50

static HI3559_CAPTURE_CTX_ST *still_ctx(int key)
{
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_created_ctx(key, HI3559_CTX_STILL | HI3559_CTX_STATIC);
    if (ctx == NULL)
        CAP_ERR("hi3559_get_ctx error !!!\n");
    return ctx;
}

/* Books a slot and sends the picture; the still-request lock is held by the
 * caller. The booked slot, or null with *ret set. */
static HI3559_FEATURE_REQ_ST *book_and_send(HI3559_CAPTURE_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame,
                                            uint64_t user, int sync, int *ret)
{
    if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING)) {
        CAP_ERR("hi3559_ctrl_checkstate error: key=%d, ret=%d!!!\n", (int)ctx->key, 1);
        *ret = -5;
        return NULL;
    }
    HI3559_FEATURE_REQ_ST *req = NULL;
    /* Takes the lowest free slot. Because the caller holds the lock from here until the slot is
       marked, two callers cannot book the same one. */
    for (int i = 0; i < HI3559_FEATURE_REQ_NUM && req == NULL; i++)
        if (ctx->feature_req[i].state == 0)
            req = &ctx->feature_req[i];
    if (req == NULL) {
        const HI3559_FEATURE_REQ_ST *s = ctx->feature_req;
        /* A full table is an error for a sync caller but an ordinary try-later answer for an async
           one, so it is logged at different levels. Both get -5. */
        if (sync)
            CAP_ERR("error, num %d buff is full !!!\n", HI3559_FEATURE_REQ_NUM);
        else
            CAP_LOG(3,
                    "error, num buff is full [%llu,%lu,%d][%llu,%lu,%d][%llu,%lu,%d][%llu,%lu,%d][%llu,%lu,%d]!!!\n",
                    (unsigned long long)(s[0].result ? s[0].result->id : 0), (unsigned long)s[0].image_id, s[0].state,
                    (unsigned long long)(s[1].result ? s[1].result->id : 0), (unsigned long)s[1].image_id, s[1].state,
                    (unsigned long long)(s[2].result ? s[2].result->id : 0), (unsigned long)s[2].image_id, s[2].state,
                    (unsigned long long)(s[3].result ? s[3].result->id : 0), (unsigned long)s[3].image_id, s[3].state,
                    (unsigned long long)(s[4].result ? s[4].result->id : 0), (unsigned long)s[4].image_id, s[4].state);
        *ret = -5;
        return NULL;
    }
    HI3559_CAPTURE_RESULT_S *result = (HI3559_CAPTURE_RESULT_S *)bl_malloc(sizeof(HI3559_CAPTURE_RESULT_S));
    if (result == NULL) {
        CAP_ERR("bl_malloc HI3559_CAPTURE_RESULT_S error !!!\n");
        *ret = -5;
        return NULL;
    }
    /* The caller's picture id is kept in the result, while the SDK gets a copy of the picture
       header with a fresh id. That id also identifies the booking, so two requests with the same
       caller id stay apart. */
    result->id = frame->image_id;
    SDK_LAYER0_IMAGE_ST copy = *frame;
    copy.image_id = hi3559_frame_id_new((int)ctx->key);
    /* The slot is filled in before the send, so that an answer finds it ready however soon it
       comes. */
    req->state = 1;
    req->image_id = copy.image_id;
    req->result = result;
    req->user = user;
    uint64_t t0 = bl_get_relative_time_ms();
    int r = sdk_layer0_face_send(ctx->detect_ctx, &copy);
    if (sync)
        CAP_LOG(3, "sdk_layer0_face_send ctx=%d time_cost=%llu image_id=%lu !!!\n", (int)ctx->key,
                (unsigned long long)(bl_get_relative_time_ms() - t0), (unsigned long)copy.image_id);
    else
        CAP_LOG(3, "sdk_layer0_face_send ctx=%d time_cost=%llu in_id=%lu->out_id=%lu!!!\n", (int)ctx->key,
                (unsigned long long)(bl_get_relative_time_ms() - t0), (unsigned long)frame->image_id,
                (unsigned long)copy.image_id);
    if (r != 0) {
        CAP_ERR("sdk_layer0_face_send error: key=%d ret=%d in_id=%lu->out_id=%lu !!!\n", (int)ctx->key, r,
                (unsigned long)frame->image_id, (unsigned long)copy.image_id);
        /* A failed send frees the slot at once. A full SDK queue gives -5, like a full table, so
           the caller can retry; other errors give -1. */
        hi3559_clear_request(req, 0);
        *ret = r == SDK_LAYER0_ERR_FULL ? -5 : -1;
        return NULL;
    }
    *ret = 0;
    return req;
}

/* Returns 0 with the answer in out, -5 when the request cannot be taken at present, -1 for bad
   arguments or a failed send, and -4 on timeout, reset or a lost slot. */
int hi3559_face_do_feature_sync(int key, const SDK_LAYER0_IMAGE_ST *frame, HI3559_CAPTURE_RESULT_S *out)
{
    if (frame == NULL || out == NULL) {
        CAP_ERR("input param is NULL [%p] !!!\n", (const void *)frame);
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = still_ctx(key);
    if (ctx == NULL)
        return -1;
    int ret = 0;
    pthread_mutex_lock(&ctx->feature_mutex);
    HI3559_FEATURE_REQ_ST *req = book_and_send(ctx, frame, 0, 1, &ret);
    /* Copied while the lock is held, since the slot may be cleared and booked by someone else once
       it is released. */
    const uint64_t booked = req != NULL ? req->image_id : 0;
    pthread_mutex_unlock(&ctx->feature_mutex);
    if (req == NULL)
        return ret;
    uint64_t start = bl_get_relative_time_ms();
    for (;;) {
        pthread_mutex_lock(&ctx->feature_mutex);
        /* The lock is held just for this look and released during the sleep, so that other callers
           can reach the slots. */
        int waiting = req->state == 1 && req->image_id == booked;
        pthread_mutex_unlock(&ctx->feature_mutex);
        if (!waiting)
            break;
        if (bl_get_relative_time_ms() - start >= STILL_SYNC_LIMIT_MS) {
            CAP_ERR("timeout: key=%d in_id=%lu->out_id=%lu !!!\n", key, (unsigned long)frame->image_id,
                    (unsigned long)booked);
            break;
        }
        usleep(5000);
    }
    pthread_mutex_lock(&ctx->feature_mutex);
    /* During a reset the slot is neither read nor cleared here. */
    if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING)) {
        pthread_mutex_unlock(&ctx->feature_mutex);
        CAP_ERR("hi3559_ctrl_checkstate error: key=%d, ret=%d!!!\n", key, 1);
        return -4;
    }
    if (req->image_id != booked) {
        /* The slot went to another request meanwhile (a destroy cleared it). */
        pthread_mutex_unlock(&ctx->feature_mutex);
        return -4;
    }
    /* State is read afresh, so an answer that came just after the time limit is still delivered.
       The struct copy takes the feature pointers along, hence the request is cleared with 0 here
       and with 1 when the answer is given up. */
    if (req->state == 2) {
        *out = *req->result;
        ret = 0;
        hi3559_clear_request(req, 0);
    } else {
        ret = -4;
        hi3559_clear_request(req, 1);
    }
    pthread_mutex_unlock(&ctx->feature_mutex);
    CAP_LOG(3, "FUNC END  !!!\n");
    return ret;
}

/* Returns as soon as the picture is sent. user is kept in the slot and comes back with the answer,
   which lets the caller match the two. */
int hi3559_face_do_feature_async_put_image(int key, const SDK_LAYER0_IMAGE_ST *frame, uint64_t user)
{
    if (frame == NULL) {
        CAP_ERR("input param is NULL [%p] !!!\n", (const void *)frame);
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = still_ctx(key);
    if (ctx == NULL)
        return -1;
    int ret = 0;
    pthread_mutex_lock(&ctx->feature_mutex);
    book_and_send(ctx, frame, user, 0, &ret);
    pthread_mutex_unlock(&ctx->feature_mutex);
    return ret;
}

/* Hands out a filled slot (lock held). */
static void hand_out(HI3559_FEATURE_REQ_ST *req, HI3559_CAPTURE_RESULT_S *out, uint64_t *user_out)
{
    *out = *req->result;
    if (user_out != NULL)
        *user_out = req->user;
    hi3559_clear_request(req, 0);
}

/* Hands out the first answered slot in table order, which need not be the order of sending;
   user_out, if given, tells which request it was. -4 covers a reset, no pending request and no
   answer in time. */
int hi3559_face_do_feature_async_wait_result(int key, HI3559_CAPTURE_RESULT_S *out, uint64_t *user_out)
{
    if (out == NULL) {
        CAP_ERR("input param is NULL !!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = still_ctx(key);
    if (ctx == NULL)
        return -1;
    uint64_t start = bl_get_relative_time_ms();
    int ret = -4;
    pthread_mutex_lock(&ctx->feature_mutex);
    if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING)) {
        pthread_mutex_unlock(&ctx->feature_mutex);
        CAP_ERR("hi3559_ctrl_checkstate error: key=%d, ret=%d!!!\n", key, 1);
        return -4;
    }
    int waiting = 0;
    for (int i = 0; i < HI3559_FEATURE_REQ_NUM; i++) {
        if (ctx->feature_req[i].state == 2) {
            hand_out(&ctx->feature_req[i], out, user_out);
            pthread_mutex_unlock(&ctx->feature_mutex);
            return 0;
        }
        waiting |= ctx->feature_req[i].state == 1;
    }
    pthread_mutex_unlock(&ctx->feature_mutex);
    /* With no request under way no answer can be expected, so the call returns without spending
       the 50 ms. */
    if (!waiting)
        return -4;
    for (;;) {
        int slot = -1;
        uint64_t seen_id = 0;
        pthread_mutex_lock(&ctx->feature_mutex);
        for (int i = 0; i < HI3559_FEATURE_REQ_NUM && slot < 0; i++)
            if (ctx->feature_req[i].state == 2) {
                slot = i;
                seen_id = ctx->feature_req[i].image_id;
            }
        if (slot >= 0) {
            HI3559_FEATURE_REQ_ST *req = &ctx->feature_req[slot];
            if (hi3559_ctrl_checkstate(ctx, HI3559_CTRL_RESETTING)) {
                ret = -4;
            } else if (req->state == 2 && req->image_id == seen_id) {
                /* Only the answer this call found is handed out or cleared:
                 * a slot booked again by another caller is left alone. */
                hand_out(req, out, user_out);
                ret = 0;
            }
            pthread_mutex_unlock(&ctx->feature_mutex);
            break;
        }
        pthread_mutex_unlock(&ctx->feature_mutex);
        /* In whole milliseconds, more than 49 means the wait ends once 50 have passed. The table
           is looked at before the time, so at least one look follows the first scan. */
        if (bl_get_relative_time_ms() - start > STILL_ASYNC_LIMIT_MS - 1)
            break;
        usleep(5000);
    }
    /* out is filled only on success, so its id is read only then. */
    CAP_LOG(3, " ctx=%d ret=%d time_cost=%llu frame_id=%llu!!!\n", key, ret,
            (unsigned long long)(bl_get_relative_time_ms() - start), (unsigned long long)(ret == 0 ? out->id : 0));
    return ret;
}

/* Both features must have the same size, as a single value serves for the two. Any nonzero
   encrypted is passed on as 1. */
int hi3559_face_feature_compare_1X1(int key, const void *feat_a, const void *feat_b, uint64_t size, int encrypted,
                                    float *score)
{
    if (feat_a == NULL || feat_b == NULL || score == NULL) {
        CAP_ERR("hi3559_face_feature_compare_1X1 input error !!!\n");
        return -1;
    }
    /* The wide mask also admits video contexts, since comparing needs only the SDK handle and no
       request slot. */
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_created_ctx(key, 0xFFu);
    if (ctx == NULL) {
        CAP_ERR("hi3559_get_ctx error !!!\n");
        return -1;
    }
    if (sdk_layer0_compare_1X1(ctx->detect_ctx, feat_a, feat_b, size, encrypted != 0, score) != 0) {
        CAP_ERR("hi3559_face_feature_compare_1X1 error !!!\n");
        return -1;
    }
    return 0;
}

int hi3559_face_feature_compare_MXN(int key, const HI3559_FEATURE_SET_ST *set_a, const HI3559_FEATURE_SET_ST *set_b,
                                    uint64_t size, int encrypted, float *scores)
{
    if (set_a == NULL || set_b == NULL || scores == NULL) {
        CAP_ERR("hi3559_face_feature_compare_MXN input error !!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_created_ctx(key, 0xFFu);
    if (ctx == NULL) {
        CAP_ERR("hi3559_get_ctx error !!!\n");
        return -1;
    }
    /* The lists only refer to the caller's feature pointers, so both sets must stay valid until
       the call returns. */
    SDK_LAYER0_FEATURE_LIST_ST m = {set_a->items, set_a->count}, n = {set_b->items, set_b->count};
    if (sdk_layer0_compare_MXN(ctx->detect_ctx, &m, &n, size, encrypted != 0, scores) != 0) {
        CAP_ERR("sdk_layer0_compare_MXN error !!!\n");
        return -1;
    }
    return 0;
}

/* SDK error codes are logged and reduced to -1. */
int hi3559_get_feature_meta_info(int key, SDK_LAYER0_FEATURE_META_ST *meta)
{
    if (meta == NULL) {
        CAP_ERR("hi3559_get_feature_meta_info input error !!!\n");
        return -1;
    }
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_created_ctx(key, 0xFFu);
    if (ctx == NULL) {
        CAP_ERR("hi3559_get_ctx error !!!\n");
        return -1;
    }
    int r = sdk_layer0_get_feature_meta_info(ctx->detect_ctx, meta);
    if (r != 0) {
        CAP_ERR("sdk_layer0_get_feature_meta_info error ret = %d!!!\n", r);
        return -1;
    }
    return 0;
}

/* Needs no context, so it takes no key. No length is passed either: text must have room for
   whatever the SDK writes. */
int hi3559_get_daxface_version_info(const SDK_LAYER0_VERSION_REQ_ST *request, char *text)
{
    if (request == NULL || text == NULL) {
        CAP_ERR("hi3559_get_daxface_version_info input error !!!\n");
        return -1;
    }
    int r = sdk_layer0_get_sdk_version_info(request, text);
    if (r != 0) {
        CAP_ERR("hi3559_get_daxface_version_info error ret = %d!!!\n", r);
        return -1;
    }
    return 0;
}

/* Uses pi cut to six decimals, the same value as the inverse below, so 3.141592 gives 180 degrees. */
float hi3559_radian_to_degree(float x)
{
    return x / 3.141592f * 180.0f;
}

/* For example, 90 degrees gives 0.5 * 3.141592 = 1.570796. */
float hi3559_degree_to_radian(float x)
{
    return x / 180.0f * 3.141592f;
}
