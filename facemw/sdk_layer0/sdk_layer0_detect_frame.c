/* The video road of the SDK glue: size checks against the face mode's
 * capability row, frame submission through an image node (colour converted,
 * scaled, or the caller's frame as it is), result taking into the channel's
 * record with feature quantisation and enciphering, and the still-picture
 * size and canvas checks. */
#include "sdk_layer0_detect_internal.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bl_time.h"
#include "facesdk_feature.h"
#include "facesdk_threadpool.h"
#include "sdk_common_share_mem.h"

/* A zero aspect term means the row sets no aspect requirement. */
static int aspect_holds(int32_t w, int32_t h, int32_t aw, int32_t ah)
{
    if (aw == 0 || ah == 0)
        return 1;
    /* The division must be exact, not just close. For 16:9, 1280 x 720 gives 80 and 80 and passes;
       1366 x 768 fails because 1366 leaves a remainder of 6. */
    return w % aw == 0 && h % ah == 0 && w / aw == h / ah;
}

/* Without rotation each side has its own range. With it both sides share one, from the smaller
   minimum to the larger maximum: 1024 x 576 and 1920 x 1080 let either side be 576 to 1920. That
   lets 1920 x 1920 through as well, so callers must also check the area. */
static int in_limits(int32_t w, int32_t h, int rotate, int32_t min_w, int32_t min_h, int32_t max_w, int32_t max_h)
{
    if (!rotate)
        return w >= min_w && w <= max_w && h >= min_h && h <= max_h;
    int32_t lo = min_w < min_h ? min_w : min_h, hi = max_w > max_h ? max_w : max_h;
    return w >= lo && w <= hi && h >= lo && h <= hi;
}

/* A video frame must have the detection size or be scaled down to it; smaller ones are refused.
   Past the null check every failure leaves fit all zero. On success fit holds the detection size,
   with width and height swapped and rotated set for a frame that matches the aspect only when
   turned. */
int sdk_layer0_check_image_size(const SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame,
                                SDK_LAYER0_IMAGE_FIT_ST *fit)
{
    if (ctx == NULL || frame == NULL || fit == NULL) {
        DET_ERR("input param is error !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    memset(fit, 0, sizeof(*fit));
    const SDK_LAYER0_CAPABILITY_ST *c = &ctx->cap;
    const int32_t w = (int32_t)frame->width, h = (int32_t)frame->height;
    if (!in_limits(w, h, c->rotate, c->min_width, c->min_height, c->max_width, c->max_height)) {
        DET_ERR("image size error: face_head=%d, image[%d,%d] !!!\n", c->face_head, w, h);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Needed where rotation widens the range: 1920 x 1920 is 3686400 pixels against 2073600 for
       1920 x 1080. The product is taken in 64 bits so that it cannot overflow. */
    if ((int64_t)w * h > (int64_t)c->max_width * c->max_height) {
        DET_ERR("width*height error: face_head=%d, image[%d,%d] !!!\n", c->face_head, w, h);
        return SDK_LAYER0_ERR_PARAM;
    }
    int32_t dw, dh;
    /* A row without an aspect requirement is always settled here. With 16:9 and rotation, 1080 x
       1920 fails this test, as 1080 is no multiple of 16, and passes the swapped one with 120 and
       120, so the detection size is turned too. */
    if (aspect_holds(w, h, c->aspect_w, c->aspect_h)) {
        dw = c->width;
        dh = c->height;
    } else if (c->rotate == 1 && aspect_holds(w, h, c->aspect_h, c->aspect_w)) {
        dw = c->height;
        dh = c->width;
        fit->rotated = 1;
    } else {
        DET_ERR("input image not %d:%d !!!\n", c->aspect_w, c->aspect_h);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* One side above the detection size is enough to ask for scaling. Modes 1 to 4 admit only the
       exact size, so resize stays 0 for them. */
    if (w > dw || h > dh) {
        fit->resize = 1;
    } else if (w < dw || h < dh) {
        DET_ERR("image size error: face_head=%d, image[%d,%d] !!!\n", c->face_head, w, h);
        /* rotated may already be set at this point, so fit is cleared again. */
        memset(fit, 0, sizeof(*fit));
        return SDK_LAYER0_ERR_PARAM;
    }
    fit->width = dw;
    fit->height = dh;
    return SDK_LAYER0_OK;
}

/* Modes 1 to 4 use one fixed canvas size whatever the picture or orientation. Mode 5 picks the
   smallest of three sizes that holds the picture unscaled, with the sides swapped when portrait is
   set. If none does, w and h are not written. */
int sdk_layer0_get_paste_image_size(const SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame,
                                    int32_t *w, int32_t *h, int portrait)
{
    if (ctx == NULL || frame == NULL || w == NULL || h == NULL) {
        DET_ERR("input param is error !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    const SDK_LAYER0_CAPABILITY_ST *c = &ctx->cap;
    if (c->face_head >= 1 && c->face_head <= 4) {
        *w = c->static_max_width;
        *h = c->static_max_height;
        return SDK_LAYER0_OK;
    }
    if (c->face_head != 5) {
        DET_ERR("not support face_head:%d !!!\n", c->face_head);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Must stay in ascending order, as the first size that fits is taken. A 1000 x 580 picture is
       too high for 1024 x 576 and gets 1280 x 720; as 580 x 1000 with portrait set it gets 720 x
       1280. */
    static const int32_t sizes[3][2] = {{1024, 576}, {1280, 720}, {1920, 1080}};
    for (int i = 0; i < 3; i++) {
        int32_t cw = portrait ? sizes[i][1] : sizes[i][0], ch = portrait ? sizes[i][0] : sizes[i][1];
        if ((int32_t)frame->width <= cw && (int32_t)frame->height <= ch) {
            *w = cw;
            *h = ch;
            return SDK_LAYER0_OK;
        }
    }
    return SDK_LAYER0_ERR_PARAM;
}

/* The rules of one orientation: detection size sw x sh. */
static int fit_static(const SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame, SDK_LAYER0_IMAGE_FIT_ST *fit,
                      int32_t sw, int32_t sh, int portrait)
{
    const int32_t w = (int32_t)frame->width, h = (int32_t)frame->height;
    if (w > sw || h > sh) {
        fit->resize = 1;
        fit->paste = 1;
        if (sdk_layer0_get_paste_image_size(ctx, frame, &fit->paste_width, &fit->paste_height, portrait) !=
            SDK_LAYER0_OK) {
            DET_ERR("sdk_layer0_get_paste_image_size \n");
            return SDK_LAYER0_ERR_PARAM;
        }
    } else if (w < sw || h < sh || frame->layout_flag == 0) {
        /* Smaller pictures are not enlarged: they get a canvas of exactly the detection size and
           need no scaling. A picture of the exact size comes here too when its layout_flag is 0;
           otherwise neither paste nor resize is set. */
        fit->paste = 1;
        fit->paste_width = sw;
        fit->paste_height = sh;
    }
    fit->width = sw;
    fit->height = sh;
    return SDK_LAYER0_OK;
}

/* Unlike the video check, this one also accepts pictures below the detection size and pictures of
   another shape, and asks for a canvas for them. fit tells the caller whether to paste and whether
   to scale, with the size for each. */
int sdk_layer0_check_static_image_size(const SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame,
                                       SDK_LAYER0_IMAGE_FIT_ST *fit)
{
    if (ctx == NULL || frame == NULL || fit == NULL) {
        DET_ERR("input param is error !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    memset(fit, 0, sizeof(*fit));
    const SDK_LAYER0_CAPABILITY_ST *c = &ctx->cap;
    const int32_t w = (int32_t)frame->width, h = (int32_t)frame->height;
    if (!in_limits(w, h, c->rotate, c->static_min_width, c->static_min_height, c->static_max_width,
                   c->static_max_height)) {
        DET_ERR("image size error: face_head=%d, image[%d,%d] !!!\n", c->face_head, w, h);
        return SDK_LAYER0_ERR_PARAM;
    }
    if ((int64_t)w * h > (int64_t)c->static_max_width * c->static_max_height) {
        DET_ERR("width*height error: face_head=%d, image[%d,%d] !!!\n", c->face_head, w, h);
        return SDK_LAYER0_ERR_PARAM;
    }
    if (aspect_holds(w, h, c->aspect_w, c->aspect_h))
        return fit_static(ctx, frame, fit, c->static_width, c->static_height, 0);
    if (c->rotate == 1 && aspect_holds(w, h, c->aspect_h, c->aspect_w)) {
        fit->rotated = 1;
        return fit_static(ctx, frame, fit, c->static_height, c->static_width, 1);
    }
    /* The shape matches no allowed orientation, so a canvas is needed in any case. In mode 5 a 700
       x 800 picture counts as portrait: 576 x 1024 is too narrow for it, 720 x 1280 holds it, and
       since that is above a detection size of 576 x 1024, resize is set below. A square picture
       counts as landscape. */
    fit->paste = 1;
    int portrait = c->rotate == 1 && w < h;
    fit->width = portrait ? c->static_height : c->static_width;
    fit->height = portrait ? c->static_width : c->static_height;
    if (sdk_layer0_get_paste_image_size(ctx, frame, &fit->paste_width, &fit->paste_height, portrait) !=
        SDK_LAYER0_OK) {
        DET_ERR("sdk_layer0_get_paste_image_size \n");
        return SDK_LAYER0_ERR_PARAM;
    }
    if (fit->paste_width > fit->width || fit->paste_height > fit->height)
        fit->resize = 1;
    return SDK_LAYER0_OK;
}

/* Copies plane addresses and strides, not pixels, so out is usable only while the frame's memory
   is. The type is set to YUV420SP without a look at the frame's own format. */
void sdk_layer0_vb_descriptor(const VIDEO_FRAME_INFO_S *frame, SVP_IMAGE_S *out)
{
    memset(out, 0, sizeof(*out));
    for (int i = 0; i < 3; i++) {
        out->au64PhyAddr[i] = frame->stVFrame.u64PhyAddr[i];
        out->au64VirAddr[i] = frame->stVFrame.u64VirAddr[i];
        out->au32Stride[i] = frame->stVFrame.u32Stride[i];
    }
    out->u32Width = frame->stVFrame.u32Width;
    out->u32Height = frame->stVFrame.u32Height;
    out->enType = SVP_IMAGE_TYPE_YUV420SP;
}

/* Claims a node, checks the frame, prepares the detection picture and submits it;
   sdk_layer0_detect_result_get later gives the node back. A channel equal to channel_count is
   accepted, as there is one record more than channels. Once the node is claimed, every failure
   must leave through fail, or the node stays busy. */
int sdk_layer0_detect_frame_send(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *frame, uint64_t channel)
{
    if (ctx == NULL || frame == NULL || channel > ctx->channel_count) {
        DET_ERR("input params is error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* sdk_layer0_detect_result_get builds the same key from channel and image id to find this node
       again, so two frames in flight on one channel need different ids. */
    SDK_LAYER0_IMAGE_KEY_ST key = {(uint32_t)channel, SDK_LAYER0_NODE_VIDEO, frame->image_id, NULL};
    SDK_LAYER0_IMAGE_NODE_ST *node = sdk_layer0_get_free_image_node_ex(&ctx->node_mgr, &key);
    if (node == NULL) {
        DET_LOG(3, "sdk_layer0_get_free_image_node error !!!\n");
        return SDK_LAYER0_ERR_FULL;
    }
    /* Once submitted, the node may come back and go to another sender at
     * any time: keep the stamp here instead of reading it from the node. */
    const uint64_t stamp = bl_get_relative_time_ms();
    node->send_time = stamp;
    int ret = SDK_LAYER0_OK;
    SDK_LAYER0_IMAGE_FIT_ST fit;
    SVP_IMAGE_S full, detection;
    const SDK_LAYER0_CAPABILITY_ST *c = &ctx->cap;
    if (sdk_layer0_check_image_size(ctx, frame, &fit) != SDK_LAYER0_OK) {
        DET_ERR("not support image size(%d x %d)\n", (int)frame->width, (int)frame->height);
        ret = SDK_LAYER0_ERR_PARAM;
        goto fail;
    }
    if (c->image_type == 1) {
        /* Starts from the node's own picture, so the converted frame lies in memory that stays
           reserved until the result is taken. */
        detection = node->image->body.svp;
        ret = sdk_layer0_ive_csc_svp_image(frame, &detection);
        if (ret != SDK_LAYER0_OK) {
            DET_ERR("make svp image failed\n");
            goto fail;
        }
        full = detection;
    } else if (c->image_type == 2) {
        const VIDEO_FRAME_INFO_S *user = frame->user_frame;
        if (user == NULL) {
            DET_ERR("input user_frame is NULL !!!\n");
            ret = SDK_LAYER0_ERR_PARAM;
            goto fail;
        }
        /* The fit was worked out from the image's size while the addresses come from user_frame,
           so both must describe the same picture. */
        if (user->stVFrame.u32Width != frame->width || user->stVFrame.u32Height != frame->height) {
            DET_ERR("user_frame.width[%d] != image.width[%d] ||  user_frame.height[%d] != image.height[%d] \n",
                    (int)user->stVFrame.u32Width, (int)frame->width, (int)user->stVFrame.u32Height,
                    (int)frame->height);
            ret = SDK_LAYER0_ERR_PARAM;
            goto fail;
        }
        sdk_layer0_vb_descriptor(user, &full);
        /* Without scaling the pool gets the addresses of the caller's own frame for both pictures,
           and no pixels are copied. With scaling only the detection picture lies in the node; full
           still points at the caller's memory. */
        if (fit.resize) {
            SDK_LAYER0_VB_IMAGE_ST *vb = &node->image->body.vb;
            ret = sdk_layer0_reset_vb_image(vb, (uint32_t)fit.width, (uint32_t)fit.height);
            if (ret != SDK_LAYER0_OK) {
                DET_ERR("sdk_layer0_reset_vb_image failed\n");
                goto fail;
            }
            /* The scaler takes VB images on both sides, so the caller's frame is wrapped in a
               temporary one. Its handle is set to all ones instead of the 0 left by memset. */
            SDK_LAYER0_VB_IMAGE_ST src;
            memset(&src, 0, sizeof(src));
            src.vb_handle = (uint32_t)-1;
            src.frame = *user;
            uint64_t t0 = bl_get_relative_time_ms();
            DET_LOG(3, "------ begin sdk_layer0_resize_vb_image %lu [%d,%d] -------- !!!\n",
                    (unsigned long)frame->image_id, fit.width, fit.height);
            ret = sdk_layer0_resize_vb_image(vb, &src);
            DET_LOG(3, "------ end sdk_layer0_resize_vb_image %lu [%d,%d]--------time=%llu ms !!!\n",
                    (unsigned long)frame->image_id, fit.width, fit.height,
                    (unsigned long long)(bl_get_relative_time_ms() - t0));
            if (ret != SDK_LAYER0_OK) {
                DET_ERR("sdk_layer0_resize_vb_imagee failed\n");
                goto fail;
            }
            sdk_layer0_vb_descriptor(&vb->frame, &detection);
        } else {
            detection = full;
        }
    } else {
        DET_ERR("no support image_type: %d !!!\n", c->image_type);
        ret = SDK_LAYER0_ERR_PARAM;
        goto fail;
    }
    {
        uint64_t t0 = bl_get_relative_time_ms();
        DET_LOG(3, "------ begin add_threadpool_task %lu -------- !!!\n", (unsigned long)frame->image_id);
        /* Version 0 takes the detection picture only, version 1 the full picture as well. An
           unknown version is found before anything is submitted, so its node can still be given
           back. No jump to fail may follow a submission, or the node would be freed while the pool
           works on it. */
        if (c->func_version == 0) {
            add_threadpool_task(ctx->pool, &detection, channel, frame->image_id);
        } else if (c->func_version == 1) {
            add_threadpool_task_v2(ctx->pool, &full, &detection, channel, frame->image_id);
        } else {
            DET_ERR("no support func_version: %d !!!\n", c->func_version);
            ret = SDK_LAYER0_ERR_PARAM;
            goto fail;
        }
        uint64_t now = bl_get_relative_time_ms();
        DET_LOG(3, "------ end add_threadpool_task %lu --------time=%llu ms !!!\n", (unsigned long)frame->image_id,
                (unsigned long long)(now - t0));
        sdk_common_set_frame_rate((int32_t)channel, frame->image_id, 0, 0);
        sdk_common_set_process_time((int32_t)channel, frame->image_id, now - stamp, 0);
    }
    return SDK_LAYER0_OK;
/* Reached only when nothing was submitted. The failed send is counted with a last argument of 1,
   and the node goes back under its key without asking for the send time. */
fail:
    sdk_common_set_frame_rate((int32_t)channel, frame->image_id, 0, 1);
    sdk_layer0_set_free_image_node_ex(&ctx->node_mgr, &key, NULL);
    return ret;
}

/* Maps vmin to -128 and vmin + vdiff to 127, and holds values outside at the ends. The exact
   middle gives 127.5 - 128 = -0.5, which lroundf rounds away from zero to -1. */
int8_t sdk_layer0_quantize(float x, float vmin, float vdiff)
{
    float d = (x - vmin) / vdiff;
    if (d > 1.0f)
        d = 1.0f;
    /* The test is negated so that NaN, for which d >= 0 is false, also becomes 0 and ends as -128
       instead of reaching lroundf. */
    if (!(d >= 0.0f))
        d = 0.0f;
    return (int8_t)lroundf(d * 255.0f - 128.0f);
}

/* The range runs from about -52.77 to 59.51. Zero lies about 47 percent along it, giving 119.85 -
   128 = -8.15, so 0.0 becomes -8 and not 0. */
int8_t sdk_layer0_quantize_fixed(float x)
{
    return sdk_layer0_quantize(x, -52.7724609375f, 112.283447265625f);
}

/* The record's arrays have a fixed length, so a larger count from the pool is cut to it and the
   entries beyond are dropped. */
static uint64_t cap128(uint64_t n)
{
    return n < SDK_LAYER0_RESULT_MAX ? n : SDK_LAYER0_RESULT_MAX;
}

/* Copies the values out of the pool's result, so rec keeps no pointer into it. A missing array
   counts as 0 entries, and the count is written even then; otherwise entries of the channel's
   previous result would seem to belong to this one. */
void sdk_layer0_copy_result(SDK_LAYER0_DETECT_CTX_ST *ctx, const ThreadPoolResult *r, SDK_LAYER0_RESULT_ST *rec)
{
    uint64_t n = r->tracks != NULL ? cap128(r->track_num) : 0;
    for (uint64_t i = 0; i < n; i++) {
        const IouTrackerResult *t = &r->tracks[i];
        SDK_LAYER0_TRACK_ITEM_ST *o = &rec->track_result.items[i];
        memcpy(&o->detection_result.rect, &t->rect, sizeof(SDK_LAYER0_RECT_ST));
        memcpy(&o->detection_result.head_rect, &t->head_rect, sizeof(SDK_LAYER0_RECT_ST));
        memcpy(&o->detection_result.face_rect, &t->face_rect, sizeof(SDK_LAYER0_RECT_ST));
        o->detection_result.has_face = t->has_face;
        o->tracker_id = (uint64_t)t->tracker_id;
    }
    rec->track_result.n_item = n;

    const uint64_t fsize = ctx->feature_size;
    n = r->features != NULL ? cap128(r->feature_num) : 0;
    rec->feat_result.n_item = n;
    for (uint64_t i = 0; i < n; i++) {
        uint8_t *out = rec->feat_result.items[i];
        /* Mode 0 stores floats: 512 * 4 = 2048 bytes, the slot size set in sdk_layer0_detect_init.
           The two must agree, or one feature would run into the next slot. */
        if (ctx->cfg.feat_size_mode == 0) {
            if (ctx->cfg.feat_cfg.encrypt)
                feature_encrypt_float(r->features[i], (float *)out, fsize);
            else
                memcpy(out, r->features[i], fsize * sizeof(float));
        } else if (ctx->cfg.feat_size_mode == 2) {
            if (r->int8_feature_num != 0 && r->int8_features != NULL) {
                if (ctx->cfg.feat_cfg.encrypt)
                    feature_encrypt(r->int8_features[i], out, fsize);
                else
                    memcpy(out, r->int8_features[i], fsize);
            } else {
                int8_t scratch[SDK_LAYER0_FEATURE_SCRATCH];
                /* Without enciphering the values are quantised straight into the record. With it
                   they go to scratch first and feature_encrypt writes the record, so fsize must
                   not exceed SDK_LAYER0_FEATURE_SCRATCH. */
                int8_t *q = ctx->cfg.feat_cfg.encrypt ? scratch : (int8_t *)out;
                for (uint64_t k = 0; k < fsize; k++)
                    q[k] = sdk_layer0_quantize(r->features[i][k], ctx->vmin, ctx->vdiff);
                if (ctx->cfg.feat_cfg.encrypt)
                    feature_encrypt(scratch, out, fsize);
            }
        }
        rec->feat_result.image_id[i] = r->feature_image_ids != NULL ? r->feature_image_ids[i] : 0;
    }
    rec->feat_result.feature_byte_size = (uint64_t)ctx->feature_byte_size;

    n = r->poseblurs != NULL ? cap128(r->poseblur_num) : 0;
    for (uint64_t i = 0; i < n; i++) {
        SDK_LAYER0_POSEBLUR_ST *o = &rec->poseblur_result.items[i];
        o->roll = r->poseblurs[i].roll;
        o->pitch = r->poseblurs[i].pitch;
        o->yaw = r->poseblurs[i].yaw;
        float b = r->poseblurs[i].blurriness;
        o->blurriness = b < 0.0f ? 0.0f : (b > 1.0f ? 1.0f : b);
    }
    rec->poseblur_result.n_item = n;
    n = r->attrs != NULL ? cap128(r->attr_num) : 0;
    /* Keeps a null source away from memcpy, where it is undefined even for length 0. The bytes are
       copied raw, so the record's items must have the layout of FaceAttrResult. */
    if (n > 0)
        memcpy(rec->attr_result.items, r->attrs, n * sizeof(FaceAttrResult));
    rec->attr_result.face_size = n;
    n = r->liveness_scores != NULL ? cap128(r->liveness_num) : 0;
    if (n > 0)
        memcpy(rec->liveness_result.items, r->liveness_scores, n * sizeof(float));
    rec->liveness_result.n_item = n;
    rec->image_id = r->frame_id;
    rec->det_status = (int32_t)r->kind;
}

/* Returns SDK_LAYER0_ERR_BUSY when nothing is ready. On success *out points at the channel's
   record inside the context, not at a copy: the caller must not free it, and the channel's next
   result overwrites it. */
int sdk_layer0_detect_result_get(SDK_LAYER0_DETECT_CTX_ST *ctx, SDK_LAYER0_RESULT_ST **out)
{
    if (ctx == NULL || out == NULL) {
        DET_ERR("input params null\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    ThreadPoolResult r;
    memset(&r, 0, sizeof(r));
    /* Held over both the look and the take. Otherwise another thread could take the last result in
       between, and get_threadpool_result would be called on an empty queue. */
    pthread_mutex_lock(&ctx->mutex_b);
    int empty = threadpool_dynamic_empty(ctx->pool);
    /* Up to five more looks, 2 ms apart, so an empty queue costs the caller about 10 ms while the
       mutex is held. */
    for (int i = 0; i < 5 && empty != 0; i++) {
        usleep(2000);
        empty = threadpool_dynamic_empty(ctx->pool);
    }
    if (empty != 0) {
        pthread_mutex_unlock(&ctx->mutex_b);
        return SDK_LAYER0_ERR_BUSY;
    }
    get_threadpool_result(ctx->pool, &r);
    pthread_mutex_unlock(&ctx->mutex_b);

    const uint64_t c = r.channel;
    if (c > ctx->channel_count) {
        DET_ERR("result of unknown channel %lu\n", (unsigned long)c);
        return SDK_LAYER0_ERR_BUSY;
    }
    SDK_LAYER0_RESULT_ST *rec = &ctx->results[c];
    sdk_common_set_frame_rate((int32_t)c, r.frame_id, 1, 0);
    sdk_layer0_copy_result(ctx, &r, rec);
    rec->channel = c;
    /* Only a result with status 0 or 1 gives a node back. If the node is not found this is logged
       and the result is still delivered; if it is, its stamp yields the time since sending. */
    if (rec->det_status == 0 || rec->det_status == 1) {
        SDK_LAYER0_IMAGE_KEY_ST key = {(uint32_t)c, SDK_LAYER0_NODE_VIDEO, rec->image_id, NULL};
        uint64_t stamp = 0;
        if (sdk_layer0_set_free_image_node_ex(&ctx->node_mgr, &key, &stamp) != SDK_LAYER0_OK)
            DET_ERR("set_free_image_node_ex channel=%d image_id = %lu\n", (int)c, (unsigned long)rec->image_id);
        else
            sdk_common_set_process_time((int32_t)c, r.frame_id, bl_get_relative_time_ms() - stamp, 1);
    }
    memset(&rec->image_status, 0, sizeof(rec->image_status));
    uint64_t held = r.held_frame_ids != NULL ? cap128(r.held_frame_num) : 0;
    for (uint64_t i = 0; i < held; i++)
        rec->image_status.image_id[i] = r.held_frame_ids[i];
    rec->image_status.n_item = held;
    /* Ids of nodes still busy go behind the held ones: with 3 held they start at index 3 and at
       most 125 more fit. The node of this result is given back before the question, so that its
       own frame is not counted as busy. */
    int busy = sdk_layer0_get_busy_image_node_id_ex(&ctx->node_mgr, (uint32_t)c, SDK_LAYER0_NODE_VIDEO,
                                                    rec->image_status.image_id + held,
                                                    (uint32_t)(SDK_LAYER0_RESULT_MAX - held));
    rec->image_status.n_item += (uint64_t)(busy > 0 ? busy : 0);
    *out = rec;
    return SDK_LAYER0_OK;
}

static void dump_common(const char *title, uint64_t status, uint64_t frame, uint64_t channel)
{
    DET_LOG(3, "--------------------result_status=%lu frame_index=%lu channel_index=%lu%s\n", (unsigned long)status,
            (unsigned long)frame, (unsigned long)channel, title);
}

/* Loops run to the record's own counts, which sdk_layer0_copy_result and
   sdk_layer0_detect_result_get keep within the arrays. Prints nothing below debug level 3. */
void sdk_layer0_detect_result_dump(const SDK_LAYER0_RESULT_ST *r)
{
    if (r == NULL || bl_dbg_level_get(BL_MOD_SDK_LAYER0) <= 2)
        return;
    dump_common("", (uint64_t)r->det_status, r->image_id, r->channel);
    DET_LOG(3, "tracker_results.size=%lu \n", (unsigned long)r->track_result.n_item);
    for (uint64_t i = 0; i < r->track_result.n_item; i++)
        DET_LOG(3, "[%d]tracker_results.items.tracker_id=%lu \n", (int)i,
                (unsigned long)r->track_result.items[i].tracker_id);
    DET_LOG(3, "poseblur_results.size=%lu \n", (unsigned long)r->poseblur_result.n_item);
    DET_LOG(3, "feature_results.size=%lu \n", (unsigned long)r->feat_result.n_item);
    for (uint64_t i = 0; i < r->feat_result.n_item; i++)
        DET_LOG(3, "[%d]feature_frame_ids=%lu \n", (int)i, (unsigned long)r->feat_result.image_id[i]);
    DET_LOG(3, "faceattr_results.size=%lu \n", (unsigned long)r->attr_result.face_size);
    for (uint64_t i = 0; i < r->attr_result.face_size; i++)
        DET_LOG(3, "[%d]faceattr_results.items._age=%f \n", (int)i, r->attr_result.items[i]._age);
    DET_LOG(3, "liveness_results.size=%lu \n", (unsigned long)r->liveness_result.n_item);
    for (uint64_t i = 0; i < r->liveness_result.n_item; i++)
        DET_LOG(3, "[%d]liveness_results.items=%f \n", (int)i, r->liveness_result.items[i]);
    DET_LOG(3, "face_buffer_size=%lu \n", (unsigned long)r->image_status.n_item);
    for (uint64_t i = 0; i < r->image_status.n_item; i++)
        DET_LOG(3, "[%d]face_buffer_frame_ids=%lu \n", (int)i, (unsigned long)r->image_status.image_id[i]);
}

/* Reads the pool's own result, where counts are not cut and an array may be missing, hence the
   null test in each loop. A count can therefore be printed with no entries after it. */
void sdk_layer0_static_face_result_dump(const ThreadPoolResult *r)
{
    if (r == NULL || bl_dbg_level_get(BL_MOD_SDK_LAYER0) <= 2)
        return;
    dump_common("", r->kind, r->frame_id, r->channel);
    DET_LOG(3, "tracker_results.size=%lu \n", (unsigned long)r->track_num);
    for (uint64_t i = 0; r->tracks != NULL && i < r->track_num; i++)
        DET_LOG(3, "[%d]tracker_results.items.tracker_id=%lu \n", (int)i, (unsigned long)r->tracks[i].tracker_id);
    DET_LOG(3, "poseblur_results.size=%lu \n", (unsigned long)r->poseblur_num);
    DET_LOG(3, "feature_results.size=%lu \n", (unsigned long)r->feature_num);
    DET_LOG(3, "faceattr_results.size=%lu \n", (unsigned long)r->attr_num);
    for (uint64_t i = 0; r->attrs != NULL && i < r->attr_num; i++)
        DET_LOG(3, "[%d]faceattr_results.items._age=%f \n", (int)i, r->attrs[i]._age);
    DET_LOG(3, "liveness_results.size=%lu \n", (unsigned long)r->liveness_num);
    for (uint64_t i = 0; r->liveness_scores != NULL && i < r->liveness_num; i++)
        DET_LOG(3, "[%d]liveness_results.items=%f \n", (int)i, r->liveness_scores[i]);
    DET_LOG(3, "face_buffer_size=%lu \n", (unsigned long)r->held_frame_num);
    for (uint64_t i = 0; r->held_frame_ids != NULL && i < r->held_frame_num; i++)
        DET_LOG(3, "[%d]face_buffer_frame_ids=%ld \n", (int)i, (long)r->held_frame_ids[i]);
}

/* Opens the file for appending, so repeated calls add up in it. size counts bytes, not feature
   values; each byte becomes two hex digits, 10 as 0a, and a size of 0 writes just the headings. */
int sdk_layer0_feature_to_txt(const char *path, const uint8_t *feature, int size)
{
    if (path == NULL || feature == NULL || size < 0) {
        DET_ERR("input param error\n");
        return -1;
    }
    FILE *f = fopen(path, "a");
    if (f == NULL) {
        DET_ERR("fopen error\n");
        return -1;
    }
    fprintf(f, "feat_size:%d\n", size);
    fprintf(f, "feat: ");
    for (int i = 0; i < size; i++)
        fprintf(f, "%02x ", feature[i]);
    fprintf(f, "\n\n");
    fclose(f);
    return 0;
}
