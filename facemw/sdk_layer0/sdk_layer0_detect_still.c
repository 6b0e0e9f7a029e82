/* The rest of the SDK glue: channel and tracker resets, the still-picture
 * road on the SDK's channel 16 (pasted onto canvases or scaled as the face
 * mode demands), one-to-one and M by N feature comparison with deciphering,
 * the feature meta of the running model and the version texts. */
#include "sdk_layer0_detect_internal.h"

#include <stdio.h>
#include <string.h>

#include "bl_time.h"
#include "facesdk_face_models.h"
#include "facesdk_feature.h"
#include "facesdk_threadpool.h"
#include "facesdk_version.h"
#include "sdk_common_share_mem.h"

/* The still channel passes whatever channel_count is. The two resets built on reset_channel
   therefore test for it again before they call the SDK. */
static int channel_ok(const SDK_LAYER0_DETECT_CTX_ST *ctx, uint64_t channel)
{
    return channel <= ctx->channel_count || channel == SDK_LAYER0_STATIC_CHN;
}

/* Swaps the tracker parameters of one channel while the rest of the configuration stays as the
   context holds it. The SDK takes the tracker and global records together, so both are rebuilt
   from the stored configuration with the new iou_cfg laid over it. */
int sdk_layer0_tracker_reset(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IOU_CFG_ST *p, uint64_t channel)
{
    if (ctx == NULL || p == NULL || !channel_ok(ctx, channel)) {
        DET_ERR("input params null\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    DET_LOG(3, "reset_channel begin channel=%lu\n", (unsigned long)channel);
    uint64_t t0 = bl_get_relative_time_ms();
    /* The change is made on a copy, so ctx->cfg keeps its old tracker values until the reset call
       has returned. */
    SDK_LAYER0_DETECT_CFG_ST cfg = ctx->cfg;
    cfg.iou_cfg = *p;
    IouTrackerParams iou;
    GlobConfig glob;
    sdk_layer0_make_sdk_records(&cfg, NULL, NULL, NULL, &iou, &glob);
    /* The still channel gets no SDK reset, yet its call still stores the parameters below and
       returns OK. */
    if (channel != SDK_LAYER0_STATIC_CHN)
        reset_channel(ctx->pool, &glob, &iou, channel);
    /* The context has a single iou_cfg, not one for each channel, so the values of the last call
       stand whichever channel it named. */
    ctx->cfg.iou_cfg = *p;
    DET_LOG(3, "reset_channel end channel=%lu time=%llu\n", (unsigned long)channel,
            (unsigned long long)(bl_get_relative_time_ms() - t0));
    return SDK_LAYER0_OK;
}

/* Resets a channel from a complete configuration given by the caller. Unlike the tracker reset it
   writes nothing back, so ctx->cfg, which feature comparison and the meta query read, keeps its
   earlier values. */
int sdk_layer0_channel_reset(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_DETECT_CFG_ST *cfg, uint64_t channel)
{
    if (ctx == NULL || cfg == NULL || !channel_ok(ctx, channel)) {
        DET_ERR("input params null\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    DET_LOG(3, "reset_channel begin channel=%lu\n", (unsigned long)channel);
    uint64_t t0 = bl_get_relative_time_ms();
    IouTrackerParams iou;
    GlobConfig glob;
    /* Just the iou and glob records are needed for a reset, so the three arguments before them are
       NULL. */
    sdk_layer0_make_sdk_records(cfg, NULL, NULL, NULL, &iou, &glob);
    if (channel != SDK_LAYER0_STATIC_CHN)
        reset_channel(ctx->pool, &glob, &iou, channel);
    DET_LOG(3, "reset_channel end channel=%lu time=%llu\n", (unsigned long)channel,
            (unsigned long long)(bl_get_relative_time_ms() - t0));
    return SDK_LAYER0_OK;
}

/* Follows the same steps as sdk_layer0_channel_reset but ends in reset_channel_config instead of
   reset_channel. The call is made for the still channel too, where the other resets skip the SDK. */
int sdk_layer0_channel_reset_without_track_id(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_DETECT_CFG_ST *cfg,
                                              uint64_t channel)
{
    if (ctx == NULL || cfg == NULL || !channel_ok(ctx, channel)) {
        DET_ERR("input params null\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    DET_LOG(3, "reset_channel_config begin channel=%lu\n", (unsigned long)channel);
    uint64_t t0 = bl_get_relative_time_ms();
    IouTrackerParams iou;
    GlobConfig glob;
    sdk_layer0_make_sdk_records(cfg, NULL, NULL, NULL, &iou, &glob);
    reset_channel_config(ctx->pool, &glob, &iou, channel);
    DET_LOG(3, "reset_channel_config end channel=%lu time=%llu\n", (unsigned long)channel,
            (unsigned long long)(bl_get_relative_time_ms() - t0));
    return SDK_LAYER0_OK;
}

/* An NV21 image record over a canvas of kind 0. */
static SDK_LAYER0_IMAGE_ST canvas_nv21(const COMMON_IMAGE *canvas)
{
    /* Works on a copy of the record, so the caller may change its width and height without
       altering the canvas's own. The plane addresses are copied as they are and still lead into
       the canvas's memory. */
    SDK_LAYER0_IMAGE_ST img = canvas->body.nv21;
    img.layout_flag = 0;
    return img;
}

/* Describes the caller's picture in place: the descriptor takes over the plane addresses and no
   pixel is copied. */
static void picture_descriptor(const SDK_LAYER0_IMAGE_ST *p, SVP_IMAGE_S *out)
{
    memset(out, 0, sizeof(*out));
    for (int i = 0; i < 3; i++) {
        out->au64PhyAddr[i] = p->phy_addr[i];
        out->au64VirAddr[i] = (HI_U64)(uintptr_t)p->vir_addr[i];
        /* With layout_flag 1 the picture's own strides count. With another value the rows are
           taken as packed, so a picture 640 wide gets a stride of 640 in all three entries. */
        out->au32Stride[i] = p->layout_flag == 1 ? p->stride[i] : p->width;
    }
    out->u32Width = p->width;
    out->u32Height = p->height;
    out->enType = SVP_IMAGE_TYPE_YUV420SP;
}

/* Reserves an image node, prepares the picture in the form static_image_type asks for and queues
   it under the node's number. On success the node stays taken until sdk_layer0_face_result_get
   frees it by that number; on failure everything taken here is given back before the return. */
int sdk_layer0_face_send(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_IMAGE_ST *picture)
{
    if (ctx == NULL || picture == NULL) {
        DET_ERR("input params is error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* The key ties the node to the caller's image_id, which the result side reads back from it.
       Its canvas pointer starts as NULL and is filled in only if the canvas must outlive this
       call. */
    SDK_LAYER0_IMAGE_KEY_ST key = {SDK_LAYER0_STATIC_CHN, SDK_LAYER0_NODE_STILL, picture->image_id, NULL};
    SDK_LAYER0_IMAGE_NODE_ST *node = sdk_layer0_get_free_image_node_ex(&ctx->node_mgr, &key);
    if (node == NULL)
        return SDK_LAYER0_ERR_FULL;
    const uint64_t stamp = bl_get_relative_time_ms();
    /* Once the task is queued, a thread fetching results may free the node. The number is
       therefore copied now, and the code after the queueing uses the copy instead of reading the
       node. */
    const uint32_t node_no = node->node_no;
    node->send_time = stamp;
    const SDK_LAYER0_CAPABILITY_ST *c = &ctx->cap;
    SDK_LAYER0_PASTE_IMAGE_NODE_ST *canvas = NULL;
    /* bound says that the canvas is recorded with the node and is given back on the result side.
       count_failure decides whether the fail path reports to the frame-rate record; it is cleared
       when no canvas is free and when the direct conversion of type 1 fails. */
    int bound = 0, count_failure = 1, ret = SDK_LAYER0_OK;
    SDK_LAYER0_IMAGE_FIT_ST fit;
    SVP_IMAGE_S full, detection;
    /* This check also fills fit, which steers the rest: whether to paste, whether to resize, and
       to which sizes. */
    if (sdk_layer0_check_static_image_size(ctx, picture, &fit) != SDK_LAYER0_OK) {
        DET_ERR("not support image size(%d x %d)\n", (int)picture->width, (int)picture->height);
        ret = SDK_LAYER0_ERR_PARAM;
        goto fail;
    }
    /* Type 1 ends with one SVP image in the node's own memory, whether or not a canvas was used on
       the way. */
    if (c->static_image_type == 1) {
        /* Only the descriptor is copied. Its plane addresses are those of the node's buffer, so
           the conversion below writes its pixels there. */
        detection = node->image->body.svp;
        if (!fit.paste) {
            ret = sdk_layer0_ive_csc_svp_image(picture, &detection);
            if (ret != SDK_LAYER0_OK) {
                DET_ERR("make svp image failed\n");
                count_failure = 0;
                goto fail;
            }
        } else {
            canvas = sdk_layer0_get_free_paste_image(&ctx->paste_mgr);
            if (canvas == NULL) {
                DET_LOG(3, "sdk_layer0_get_free_paste_image error !!!\n");
                ret = SDK_LAYER0_ERR_FULL;
                count_failure = 0;
                goto fail;
            }
            /* No blackening comes before this paste, because canvases are blackened each time they
               are given back. Dropping that step at a release would leave parts of an older
               picture around a smaller one. */
            sdk_layer0_paste_nv21_image(picture, canvas->image);
            SDK_LAYER0_IMAGE_ST on_canvas = canvas_nv21(canvas->image);
            /* The node holds the detection size; the canvas may be larger. */
            on_canvas.width = detection.u32Width;
            on_canvas.height = detection.u32Height;
            ret = sdk_layer0_ive_csc_svp_image(&on_canvas, &detection);
            if (ret != SDK_LAYER0_OK) {
                DET_ERR("make svp image failed\n");
                goto fail;
            }
        }
        /* Type 1 has no separate large picture, so the version 1 task call gets the same image
           twice. */
        full = detection;
    } else if (c->static_image_type == 2) {
        if (fit.paste) {
            canvas = sdk_layer0_get_free_paste_image(&ctx->paste_mgr);
            if (canvas == NULL) {
                DET_LOG(3, "sdk_layer0_get_free_paste_image error !!!\n");
                ret = SDK_LAYER0_ERR_FULL;
                count_failure = 0;
                goto fail;
            }
            /* The canvas block is laid out anew for the paste size. This fails when that size
               needs more bytes than the block has. */
            if (sdk_layer0_reset_vb_image(&canvas->image->body.vb, (uint32_t)fit.paste_width,
                                          (uint32_t)fit.paste_height) != SDK_LAYER0_OK) {
                DET_ERR("sdk_layer0_reset_vb_image error !!!\n");
                ret = SDK_LAYER0_ERR_PARAM;
                goto fail;
            }
            uint64_t t0 = bl_get_relative_time_ms();
            DET_LOG(3, "------ begin sdk_layer0_paste_nv21_image: node_no=%d -------- !!!\n", (int)node->node_no);
            /* Must come after the reset: the chroma plane's place depends on the frame size, so
               black written under the old layout need not be black under the new one. */
            sdk_layer0_fill_image_black(canvas->image);
            sdk_layer0_paste_nv21_image(picture, canvas->image);
            DET_LOG(3, "------ end sdk_layer0_paste_nv21_image: size[%d,%d] node_no=%d time_cost=%llu -------- !!!\n",
                    fit.paste_width, fit.paste_height, (int)node->node_no,
                    (unsigned long long)(bl_get_relative_time_ms() - t0));
            /* Here the SDK is handed the canvas memory itself, so the canvas may not be reused
               until the result is in. Binding it to the node lets sdk_layer0_face_result_get find
               it and give it back. */
            key.paste_image = canvas;
            sdk_layer0_bind_paste_image_node(&ctx->node_mgr, &key);
            bound = 1;
            sdk_layer0_vb_descriptor(&canvas->image->body.vb.frame, &full);
        } else {
            /* Without pasting, the task refers to the caller's own memory, so those planes must
               stay valid and unchanged while the SDK reads them. */
            picture_descriptor(picture, &full);
        }
        /* Scaling reads from a VB image, and only the canvas is one. A picture that was not pasted
           is therefore detected at its full size, through the same descriptor as full. */
        if (fit.resize && canvas != NULL) {
            SDK_LAYER0_VB_IMAGE_ST *vb = &node->image->body.vb;
            /* The scaled copy goes into the node's VB block, which is first laid out for the
               fitted size. The canvas keeps the full picture, so full and detection then differ. */
            ret = sdk_layer0_reset_vb_image(vb, (uint32_t)fit.width, (uint32_t)fit.height);
            if (ret != SDK_LAYER0_OK) {
                DET_ERR("sdk_layer0_reset_vb_image failed !!!\n");
                goto fail;
            }
            uint64_t t0 = bl_get_relative_time_ms();
            ret = sdk_layer0_resize_vb_image(vb, &canvas->image->body.vb);
            DET_LOG(3, "------ end sdk_layer0_resize_vb_image: size[%d,%d] node_no=%d time_cost=%llu -------- !!!\n",
                    fit.width, fit.height, (int)node->node_no, (unsigned long long)(bl_get_relative_time_ms() - t0));
            if (ret != SDK_LAYER0_OK) {
                DET_ERR("make svp image failed !!!\n");
                goto fail;
            }
            sdk_layer0_vb_descriptor(&vb->frame, &detection);
        } else {
            detection = full;
        }
    } else {
        DET_ERR("no support image_type: %d !!!\n", c->static_image_type);
        ret = SDK_LAYER0_ERR_PARAM;
        goto fail;
    }
    {
        uint64_t t0 = bl_get_relative_time_ms();
        DET_LOG(3, "------ begin add_static_task node_no=%d -------- !!!\n", (int)node->node_no);
        /* Version 0 takes the detection image alone, version 1 the full picture as well. Both
           carry node_no as the task's id, and it comes back as frame_id in the result. */
        if (c->func_version == 0) {
            add_static_task(ctx->pool, &detection, node->node_no);
        } else if (c->func_version == 1) {
            add_static_task_v2(ctx->pool, &full, &detection, node->node_no);
        } else {
            DET_ERR("no support func_version: %d !!!\n", c->func_version);
            ret = SDK_LAYER0_ERR_PARAM;
            goto fail;
        }
        uint64_t now = bl_get_relative_time_ms();
        DET_LOG(3, "------ end add_static_task node_no=%d time_cost=%llu -------- !!!\n", (int)node_no,
                (unsigned long long)(now - t0));
        /* An unbound canvas has served its purpose, since the conversion has already put its
           pixels into the node. It is blackened before it is given back, because after that
           another sender may take it. */
        if (canvas != NULL && !bound) {
            sdk_layer0_fill_image_black(canvas->image);
            sdk_layer0_set_free_paste_image(&ctx->paste_mgr, canvas->node_no);
        }
        /* The third argument is 0 for a picture sent and 1 for a result fetched; the last is 1
           only on the fail path. The time reported next covers preparation and queueing, not
           detection. */
        sdk_common_set_frame_rate(SDK_LAYER0_STATIC_CHN, picture->image_id, 0, 0);
        sdk_common_set_process_time(SDK_LAYER0_STATIC_CHN, picture->image_id, now - stamp, 0);
    }
    return SDK_LAYER0_OK;
fail:
    /* This covers a bound canvas as well as an unbound one, as no result will come for a task that
       was not queued. */
    if (canvas != NULL) {
        sdk_layer0_fill_image_black(canvas->image);
        sdk_layer0_set_free_paste_image(&ctx->paste_mgr, canvas->node_no);
    }
    /* The two NULLs decline the key and the stamp. The canvas was already given back through the
       local pointer, so the one in the key must not be released again. */
    sdk_layer0_set_free_image_node_byid(&ctx->node_mgr, node_no, NULL, NULL);
    if (count_failure)
        sdk_common_set_frame_rate(SDK_LAYER0_STATIC_CHN, picture->image_id, 0, 1);
    return ret;
}

/* Fetches one still result and undoes what sdk_layer0_face_send reserved for it. The record handed
   out lives in the context and is overwritten by the next call, so the caller must neither free it
   nor rely on it after that. */
int sdk_layer0_face_result_get(SDK_LAYER0_DETECT_CTX_ST *ctx, SDK_LAYER0_RESULT_ST **out)
{
    if (ctx == NULL || out == NULL) {
        DET_ERR("input params null\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* With nothing to fetch the call returns ERR_BUSY at once and leaves *out as it was, so
       callers can poll. */
    if (threadpool_static_empty(ctx->pool) != 0)
        return SDK_LAYER0_ERR_BUSY;
    ThreadPoolResult r;
    memset(&r, 0, sizeof(r));
    DET_LOG(3, "------ begin get_static_result -------- !!!\n");
    get_static_result(ctx->pool, &r);
    DET_LOG(3, "------ end get_static_result -------- !!!\n");
    sdk_layer0_static_face_result_dump(&r);
    SDK_LAYER0_RESULT_ST *rec = &ctx->still_result;
    sdk_layer0_copy_result(ctx, &r, rec);
    rec->image_status.n_item = 0;
    rec->channel = r.channel;
    SDK_LAYER0_IMAGE_KEY_ST key;
    memset(&key, 0, sizeof(key));
    uint64_t stamp = 0;
    /* frame_id is the node number given at sending. The range test comes before the cast, as
       4294967296 would be cut to 0 and free node 0. A miss is only logged and the result is still
       delivered; for an id out of range the zeroed key gives it image_id 0. */
    if (r.frame_id > UINT32_MAX ||
        sdk_layer0_set_free_image_node_byid(&ctx->node_mgr, (uint32_t)r.frame_id, &key, &stamp) != SDK_LAYER0_OK) {
        DET_ERR("set_free_image_node_byid frame_index= %lu\n", (unsigned long)r.frame_id);
    }
    sdk_common_set_frame_rate((int32_t)r.channel, key.image_id, 1, 0);
    sdk_common_set_process_time((int32_t)r.channel, key.image_id, bl_get_relative_time_ms() - stamp, 1);
    rec->image_id = key.image_id;
    /* Set only for a type 2 picture that was pasted. This is the second half of the binding in
       sdk_layer0_face_send: blacken first, then give back. */
    if (key.paste_image != NULL) {
        sdk_layer0_fill_image_black(key.paste_image->image);
        sdk_layer0_set_free_paste_image(&ctx->paste_mgr, key.paste_image->node_no);
    }
    *out = rec;
    return SDK_LAYER0_OK;
}

/* Compares two features in the form feat_size_mode names: floats in mode 0, int8 values in mode 2.
   byte_len is the length of one feature in bytes, so 2048 bytes in mode 0 are 512 floats, while
   512 bytes in mode 2 are 512 values. */
int sdk_layer0_compare_1X1(SDK_LAYER0_DETECT_CTX_ST *ctx, const void *a, const void *b, uint64_t byte_len,
                           bool encrypted, float *score)
{
    if (ctx == NULL || a == NULL || b == NULL || score == NULL) {
        DET_ERR("input params NULL [%p|%p|%p|%p] !!!\n", (void *)ctx, a, b, (void *)score);
        return SDK_LAYER0_ERR_PARAM;
    }
    const int mode = ctx->cfg.feat_size_mode;
    /* Other modes return OK without writing score, so a caller that needs to tell this case apart
       must set score beforehand. */
    if (mode != 0 && mode != 2)
        return SDK_LAYER0_OK;
    /* Deciphering goes through fixed scratch buffers: longer features are
     * refused instead of overrunning them. */
    if (encrypted && byte_len > SDK_LAYER0_FEATURE_SCRATCH) {
        DET_ERR("feature length %lu above %d !!!\n", (unsigned long)byte_len, SDK_LAYER0_FEATURE_SCRATCH);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* The scratch size is in bytes, hence the division by 4. The same float arrays also take the
       int8 output of mode 2. */
    float sa[SDK_LAYER0_FEATURE_SCRATCH / 4], sb[SDK_LAYER0_FEATURE_SCRATCH / 4];
    if (mode == 0) {
        const float *fa = (const float *)a, *fb = (const float *)b;
        if (encrypted) {
            feature_decrypt_float(fa, sa, byte_len / 4);
            feature_decrypt_float(fb, sb, byte_len / 4);
            fa = sa;
            fb = sb;
        }
        /* Plain features are read straight from the caller's memory, so the scratch limit does not
           apply to them. */
        feature_compare_float(fa, fb, byte_len / 4, 0, score);
    } else {
        const int8_t *ia = (const int8_t *)a, *ib = (const int8_t *)b;
        if (encrypted) {
            feature_decrypt(ia, sa, byte_len);
            feature_decrypt(ib, sb, byte_len);
            ia = (const int8_t *)sa;
            ib = (const int8_t *)sb;
        }
        feature_compare(ia, ib, byte_len, 0, score);
    }
    return SDK_LAYER0_OK;
}

/* Writes m->count times n->count scores row by row, one row for each feature of m; the caller
   provides that much room. With 2 features against 3, the last pair (i = 1, j = 2) lands in
   scores[1 * 3 + 2], the sixth place. */
int sdk_layer0_compare_MXN(SDK_LAYER0_DETECT_CTX_ST *ctx, const SDK_LAYER0_FEATURE_LIST_ST *m,
                           const SDK_LAYER0_FEATURE_LIST_ST *n, uint64_t byte_len, bool encrypted, float *scores)
{
    if (ctx == NULL || scores == NULL) {
        DET_ERR("input params NULL [%p|%p] !!!\n", (void *)ctx, (void *)scores);
        return SDK_LAYER0_ERR_PARAM;
    }
    const int mode = ctx->cfg.feat_size_mode;
    /* An absent list or another mode counts as nothing to compare: OK is returned and scores stays
       unwritten. */
    if ((mode != 0 && mode != 2) || m == NULL || n == NULL)
        return SDK_LAYER0_OK;
    /* Plain features go to the SDK's batch call in one step; enciphered ones are compared pair by
       pair further down. */
    if (!encrypted) {
        if (mode == 0)
            feature_compare_MxN_float((const float *const *)m->items, m->count, (const float *const *)n->items,
                                      n->count, byte_len / 4, 0, scores);
        else
            feature_compare_MxN((const int8_t *const *)m->items, m->count, (const int8_t *const *)n->items, n->count,
                                byte_len, 0, scores);
        return SDK_LAYER0_OK;
    }
    if (byte_len > SDK_LAYER0_FEATURE_SCRATCH) {
        DET_ERR("feature length %lu above %d !!!\n", (unsigned long)byte_len, SDK_LAYER0_FEATURE_SCRATCH);
        return SDK_LAYER0_ERR_PARAM;
    }
    float sa[SDK_LAYER0_FEATURE_SCRATCH / 4], sb[SDK_LAYER0_FEATURE_SCRATCH / 4];
    /* Two scratch buffers serve lists of any length. The feature of m is deciphered once for its
       row, those of n again in each row, so 2 against 3 takes 2 + 6 = 8 decipherings. */
    for (uint64_t i = 0; i < m->count; i++) {
        if (mode == 0)
            feature_decrypt_float((const float *)m->items[i], sa, byte_len / 4);
        else
            feature_decrypt(m->items[i], sa, byte_len);
        for (uint64_t j = 0; j < n->count; j++) {
            float *out = &scores[i * n->count + j];
            if (mode == 0) {
                feature_decrypt_float((const float *)n->items[j], sb, byte_len / 4);
                feature_compare_float(sa, sb, byte_len / 4, 0, out);
            } else {
                feature_decrypt(n->items[j], sb, byte_len);
                feature_compare((const int8_t *)sa, (const int8_t *)sb, byte_len, 0, out);
            }
        }
    }
    return SDK_LAYER0_OK;
}

/* Combines the SDK's figures for the running model with the size and scale that fit
   feat_size_mode, and keeps the scale values in the context too. */
int sdk_layer0_get_feature_meta_info(SDK_LAYER0_DETECT_CTX_ST *ctx, SDK_LAYER0_FEATURE_META_ST *out)
{
    if (ctx == NULL || out == NULL) {
        DET_ERR("input params null\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    FeatureMetaInfo meta;
    memset(&meta, 0, sizeof(meta));
    get_feature_meta_info(&meta);
    out->vmin = meta.vmin;
    out->vdiff = meta.vdiff;
    out->quant_level = meta.quant_level;
    switch (ctx->cfg.feat_size_mode) {
    case 0:
        out->alpha = meta.alpha;
        out->beta = meta.beta;
        out->byte_size = 2048;
        break;
    case 1:
        out->alpha = meta.alpha;
        out->beta = meta.beta;
        out->byte_size = 516;
        break;
    case 2:
        /* Mode 2 compares quantised values, so alpha is divided by the quantisation level: 12 with
           a level of 4 gives 3. A level of 0 leaves alpha as it is instead of dividing by zero. */
        out->alpha = meta.quant_level != 0.0f ? meta.alpha / meta.quant_level : meta.alpha;
        out->beta = meta.beta;
        out->byte_size = 512;
        break;
    default: break;
    }
    ctx->alpha = out->alpha;
    ctx->beta = out->beta;
    ctx->vmin = out->vmin;
    ctx->vdiff = out->vdiff;
    ctx->quant_level = out->quant_level;
    /* Held while the model paths are read and the SDK is asked. The unlock stands after the if, so
       it is reached with and without a model path. */
    pthread_mutex_lock(&ctx->mutex_a);
    out->version = NULL;
    /* The SDK needs a model file to name the version; without a configured
     * model path there is none to ask for. */
    if (ctx->model_path_present) {
        FeatureConfig feat;
        memset(&feat, 0, sizeof(feat));
        feat.feature_size = ctx->cfg.feat_cfg.feature_size;
        feat.dev_type = ctx->cfg.feat_cfg.dev_type;
        /* feat borrows the path strings of the context. An absent stn path is passed as NULL, not
           as whatever the buffer holds. */
        feat.stn_path = ctx->stn_path_present ? ctx->stn_path : NULL;
        feat.model_path = ctx->model_path;
        feat.model_type = ctx->cfg.feat_cfg.model_type;
        out->version = get_feature_version(feat);
    }
    pthread_mutex_unlock(&ctx->mutex_a);
    return SDK_LAYER0_OK;
}

/* Writes the version text chosen by kind into out, which must have room for
   SDK_LAYER0_VERSION_TEXT_MAX bytes. An unknown kind or a missing text still returns OK and leaves
   out untouched, so the caller should preset it. */
int sdk_layer0_get_sdk_version_info(const SDK_LAYER0_VERSION_REQ_ST *req, char *out)
{
    if (req == NULL || out == NULL)
        return SDK_LAYER0_ERR_PARAM;
    DaxFaceVersionInfo *info = NULL;
    get_sdk_version_info(&info);
    if (info != NULL) {
        const char *text = NULL;
        int known = 1;
        /* Kind 1 falls to the default here on purpose of its own branch below, which asks a model
           file and works even when info is NULL. Kind 2 has a text only with sub_kind 5. */
        switch (req->kind) {
        case 0: text = info->sdk_version; break;
        case 2: known = req->sub_kind == 5; text = known ? info->spare1 : NULL; break;
        case 3: text = ""; break;
        case 4: text = info->pose_blur_version; break;
        case 5: text = info->postfilter_version; break;
        case 6: text = info->fine_landmark_version; break;
        case 7: text = info->liveness_version; break;
        case 8: text = info->face_attr_version; break;
        default: known = 0; break;
        }
        /* The text goes through "%s", so a percent sign in it is not taken as a format. A text
           that is too long is cut and still ends in a zero byte. */
        if (known && text != NULL)
            snprintf(out, SDK_LAYER0_VERSION_TEXT_MAX, "%s", text);
    }
    if (req->kind == 1 && req->model_path != NULL) {
        const char *text = get_wk_model_version(req->model_path);
        if (text != NULL)
            snprintf(out, SDK_LAYER0_VERSION_TEXT_MAX, "%s", text);
    }
    return SDK_LAYER0_OK;
}
