/* Still-picture detection: input checks, submission through the capture
 * engine's still path, the quality filter with the handle's thresholds and
 * the kind-10 result block handed to the host. */
#include "dqvl1_detect.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "bl_log.h"
#include "bl_memory.h"
#include "bl_time.h"
#include "dqvl1_timing.h"
#include "hi3559_capture.h"

/* Runs still pictures through the capture engine, either in one blocking call or split into a put
   and a later wait. Both picture entries pass check_picture, which validates the frame, resolves
   the handle and describes the pixels to the engine without copying them. Both result paths end in
   build_result, which takes the features out of the engine's answer and marks each face with a
   filter code. Faces that fail the filter stay in the result, so the host has to read the code. */
#define API_LOG(level, fmt, ...) BL_LOG(BL_MOD_API, (level), fmt, ##__VA_ARGS__)
#define API_ERR(fmt, ...) API_LOG(1, fmt, ##__VA_ARGS__)

static int started(void)
{
    /* The acquire load makes setup written before a matching release store visible once the flag
       reads non-zero. */
    return __atomic_load_n(&g_dqvl1_handle_mgr.started, __ATOMIC_ACQUIRE) != 0;
}

static int still_handle(DQVL1_HANDLE_INFO *handle, DQVL1_HANDLE_INFO **hout)
{
    return dqvl1_resolve_handle(handle, DQVL1_HANDLE_DETECT, 1, hout);
}

/* Frame faults are reported before handle faults, and img is written only after every check has
   passed, so its content counts only on 0. */
static int check_picture(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame, SDK_LAYER0_IMAGE_ST *img,
                         DQVL1_HANDLE_INFO **hout)
{
    if (frame->image_type != DQVL1_IMAGE_NV21) {
        API_ERR("frame type no support\n");
        return -4;
    }
    /* The signed cast also refuses sides of 0x80000000 and above, which turn negative. */
    if ((int32_t)frame->width < 1 || (int32_t)frame->height < 1) {
        API_ERR("frame width no support\n");
        return -4;
    }
    if (dqvl1_check_detect_image_size((int32_t)frame->width, (int32_t)frame->height) != 0) {
        API_ERR("frame width no support\n");
        /* Size limits have their own code, so the host can tell them from the -4 of a malformed
           frame. */
        return DQVL1_ERR_STILL_SIZE;
    }
    if (frame->addr_type == 1 && frame->u.data == 0) {
        API_ERR("frame data error \n");
        return -4;
    }
    /* NV21 has two planes, luma and interleaved chroma, so only the first two addresses are
       required; the third is copied below even if zero. */
    if (frame->addr_type == 0 &&
        (frame->phy_addr[0] == 0 || frame->phy_addr[1] == 0 || frame->vir_addr[0] == 0 || frame->vir_addr[1] == 0)) {
        API_ERR("frame addr error\n");
        return -4;
    }
    if (frame->addr_type != 0 && frame->addr_type != 1) {
        /* Without an address the engine would read nothing: refuse it as the
         * video path does. */
        API_ERR("input frame addr_type error: unsupport ADDR!!!\n");
        return -4;
    }
    int ret = still_handle(handle, hout);
    if (ret != 0)
        return ret;
    memset(img, 0, sizeof(*img));
    img->width = frame->width;
    img->height = frame->height;
    img->image_id = frame->frame_id;
    if (frame->addr_type == 0) {
        img->layout_flag = 1;
        for (int i = 0; i < 3; i++) {
            img->stride[i] = frame->u.pitch[i];
            img->phy_addr[i] = frame->phy_addr[i];
            img->vir_addr[i] = (void *)(uintptr_t)frame->vir_addr[i];
        }
    } else {
        uint8_t *data = (uint8_t *)(uintptr_t)frame->u.data;
        img->layout_flag = 0;
        /* A single block has no row padding, so the stride equals the width, and the physical
           addresses stay zero from the memset. */
        img->stride[0] = img->stride[1] = img->stride[2] = frame->width;
        img->vir_addr[0] = data;
        /* Chroma follows the luma directly: for 640x480 it starts at byte 307200. The size_t cast
           keeps the product from wrapping in 32 bits. */
        img->vir_addr[1] = data + (size_t)frame->width * frame->height;
    }
    return 0;
}

/* Each failing test overwrites the code, so the last one wins: size over blur, pitch, yaw and
   roll. With yaw 50 against a limit of 30 and blur 0.9 against 0.5, the answer is
   DQVL1_FILTER_BLUR. Reordering the tests changes what the host sees. */
int dqvl1_still_filter_code(const HI3559_FACE_ITEM_ST *face, const DQVL1_DETECT_CFG_ST *cfg)
{
    /* The engine reports radians and the handle's limits are in degrees, so the angles are
       converted before comparing. */
    const float roll = hi3559_radian_to_degree(face->attr_result.roll);
    const float yaw = hi3559_radian_to_degree(face->attr_result.yaw);
    const float pitch = hi3559_radian_to_degree(face->attr_result.pitch);
    int code = DQVL1_FILTER_KEPT;
    /* Signs are dropped on both sides, so a limit of 30 covers -30 to 30, and exactly 30 is kept. */
    if (fabsf(roll) > fabsf(cfg->roll_th))
        code = DQVL1_FILTER_ROLL;
    if (fabsf(yaw) > fabsf(cfg->yaw_th))
        code = DQVL1_FILTER_YAW;
    if (fabsf(pitch) > fabsf(cfg->pitch_th))
        code = DQVL1_FILTER_PITCH;
    if (face->attr_result.blurriness > cfg->blur_th)
        code = DQVL1_FILTER_BLUR;
    const HI3559_BOX_ST *b = &face->det_result.face_rect;
    /* One short side is enough: with min_face 40, a 40 by 39.5 box is too small and a 40 by 40 box
       passes. */
    if (b->right - b->left < (float)cfg->min_face || b->bottom - b->top < (float)cfg->min_face)
        code = DQVL1_FILTER_SMALL;
    return code;
}

void dqvl1_detect_result_free(DQVL1_DETECT_RESULT_ST *r)
{
    /* Scores and attr_v2 records lie inside the faces block, so freeing that block releases their
       storage; only what was allocated apart is freed per face. */
    for (int i = 0; r->faces != NULL && i < r->count; i++) {
        dqvl1_free_face_attr(&r->faces[i].attr);
        dqvl1_free_faceattr_v2(r->faces[i].attr_v2);
        bl_free(r->faces[i].feature);
    }
    bl_free(r->faces);
    /* Clearing the pointer and count makes a second call harmless. The record itself is not freed
       here, as it lies inside a larger block. */
    memset(r, 0, sizeof(*r));
}

/* Builds the kind-10 block from an engine answer; the features move into it.
 * On failure every feature of the answer is freed and -1 returned. */
static int build_result(const DQVL1_HANDLE_INFO *h, HI3559_CAPTURE_RESULT_S *res, uint64_t user,
                        DQVL1_DETECT_RESULT_ST **out)
{
    void *block = NULL;
    if (dqvl1_malloc_point(&block, (int32_t)sizeof(DQVL1_DETECT_RESULT_ST)) != 0) {
        API_ERR("dqvl1_malloc_point error !!!\n");
        hi3559_free_result_features(res);
        return -1;
    }
    const int32_t kind = 10;
    /* The kind sits in the first four bytes and the record starts 8 bytes in. The host receives
       the record's address, while dqvl1_free_point is given the block's start. */
    memcpy(block, &kind, 4);
    DQVL1_DETECT_RESULT_ST *r = (DQVL1_DETECT_RESULT_ST *)((uint8_t *)block + 8);
    const DQVL1_DETECT_CFG_ST *cfg = &h->config.record.detect;
    /* Liveness needs both a mask and its bit value 4, the same bit fill_common tests. */
    const int live = h->config.has_mask && (h->config.attr_mask & 4u) != 0;
    const int n = res->track_list.count;
    if (n > 0) {
        size_t face_bytes = (size_t)n * sizeof(DQVL1_CAPTURE_FACE_S);
        /* One allocation holds the faces, then the scores, then the attr_v2 records, rounded up to
           8 bytes for alignment. With face_bytes 600 and n 3, the scores end at 612 and the
           records start at 616. */
        size_t heads_at = (face_bytes + (size_t)n * sizeof(float) + 7) & ~(size_t)7;
        uint8_t *p = (uint8_t *)bl_calloc(1, (uint32_t)(heads_at + (size_t)n * sizeof(DQVL1_ATTR_V2_ST)));
        if (p == NULL) {
            API_ERR("malloc DQVL1_CAPTURE_FACE_S error !!!\n");
            hi3559_free_result_features(res);
            dqvl1_free_point(block);
            return -1;
        }
        float *scores = (float *)(p + face_bytes);
        DQVL1_ATTR_V2_ST *heads = (DQVL1_ATTR_V2_ST *)(p + heads_at);
        r->faces = (DQVL1_CAPTURE_FACE_S *)p;
        for (int j = 0; j < n; j++) {
            HI3559_FACE_ITEM_ST *it = &res->track_list.items[j];
            DQVL1_CAPTURE_FACE_S *f = &r->faces[j];
            int code = it->feature_state;
            /* A non-zero engine state is kept as the code; the handle's thresholds are applied
               only to faces the engine passed. */
            if (code == 0) {
                code = dqvl1_still_filter_code(it, cfg);
                if (code != 0)
                    API_ERR("ctx %d frame_id %llu track_id %d is fifltered ,errcode= %d [roll %f/yaw %f/pitch %f/blur "
                            "%f]!!!\n",
                            (int)h->capture_key, (unsigned long long)res->id, j, code,
                            (double)hi3559_radian_to_degree(it->attr_result.roll),
                            (double)hi3559_radian_to_degree(it->attr_result.yaw),
                            (double)hi3559_radian_to_degree(it->attr_result.pitch), (double)it->attr_result.blurriness);
            } else {
                API_ERR("ctx %d frame_id %llu track_id %d is fifltered ,errcode= %d !!!\n", (int)h->capture_key,
                        (unsigned long long)res->id, j, code);
            }
            f->filter_code = code;
            f->frame_id = res->id;
            /* The cast cuts the fraction, so 12.9 becomes 12; the size test above used the uncut
               box. */
            f->left = (int32_t)it->det_result.face_rect.left;
            f->top = (int32_t)it->det_result.face_rect.top;
            f->right = (int32_t)it->det_result.face_rect.right;
            f->bottom = (int32_t)it->det_result.face_rect.bottom;
            f->roll = hi3559_radian_to_degree(it->attr_result.roll);
            f->pitch = hi3559_radian_to_degree(it->attr_result.pitch);
            f->yaw = hi3559_radian_to_degree(it->attr_result.yaw);
            f->blurriness = it->attr_result.blurriness;
            dqvl1_fill_faceattr_result(it->faceattr_result.values, &f->attr);
            f->attr_v2 = &heads[j];
            dqvl1_fill_faceattr_v2(it->faceattr_result.values, f->attr_v2);
            f->feature = it->feature;
            f->feature_len = it->feature_size;
            /* Ownership has moved to the result, and clearing the source leaves one owner for the
               buffer. */
            it->feature = NULL;
            /* The pointer is set even when liveness was not asked for; the score then reads 0. */
            scores[j] = live ? it->liveness : 0.0f;
            f->liveness = &scores[j];
        }
    }
    /* An answer without faces is a success with count 0, not an error. */
    r->count = n;
    r->frame_id = res->id;
    r->user_value = user;
    *out = r;
    return 0;
}

int dqvl1_detect_face(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame, DQVL1_DETECT_RESULT_ST **out)
{
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        return -1;
    }
    if (handle == NULL || frame == NULL || out == NULL) {
        API_ERR("input param error !!!\n");
        return -4;
    }
    *out = NULL;
    SDK_LAYER0_IMAGE_ST img;
    DQVL1_HANDLE_INFO *h = NULL;
    int ret = check_picture(handle, frame, &img, &h);
    if (ret != 0)
        return ret;
    HI3559_CAPTURE_RESULT_S *res = (HI3559_CAPTURE_RESULT_S *)bl_calloc(1, sizeof(*res));
    if (res == NULL) {
        API_ERR("dqvl1_malloc_point error !!!\n");
        return -1;
    }
    const uint64_t t0 = bl_get_relative_time_ms();
    ret = hi3559_face_do_feature_sync((int)h->capture_key, &img, res);
    const uint64_t cost = bl_get_relative_time_ms() - t0;
    if (ret != 0) {
        API_ERR("hi3559_face_do_feature_sync err detector_key=%d ret = %d !!!\n", (int)h->capture_key, ret);
        bl_free(res);
        /* Two engine codes stay distinct for the host: -5 becomes -10 and -4 becomes -11; anything
           else is -1. */
        return ret == -5 ? -10 : ret == -4 ? -11 : -1;
    }
    /* One blocking call covers both put and result, so the same cost goes to both statistics. */
    dqvl1_note_still_put(h, cost);
    dqvl1_note_still_result(cost);
    ret = build_result(h, res, frame->user, out);
    /* Only the shell is left to free, since build_result has moved or freed the features whether
       it succeeded or not. */
    bl_free(res);
    return ret;
}

/* Hands over a picture without waiting; dqvl1_detect_face_wait_result collects the answer, and
   frame->user goes along so the host can match the two. */
int dqvl1_detect_face_put_frame(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame)
{
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        return -1;
    }
    if (handle == NULL || frame == NULL) {
        API_ERR("input param error !!!\n");
        return -4;
    }
    SDK_LAYER0_IMAGE_ST img;
    DQVL1_HANDLE_INFO *h = NULL;
    int ret = check_picture(handle, frame, &img, &h);
    if (ret != 0)
        return ret;
    const uint64_t t0 = bl_get_relative_time_ms();
    ret = hi3559_face_do_feature_async_put_image((int)h->capture_key, &img, frame->user);
    if (ret == 0)
        dqvl1_note_still_put(h, bl_get_relative_time_ms() - t0);
    /* Returned without an error line, unlike the other engine failures below. */
    if (ret == -5)
        return -10;
    if (ret != 0) {
        API_ERR("hi3559_face_do_feature_async_put_image err !!!\n");
        return -1;
    }
    return 0;
}

int dqvl1_detect_face_wait_result(DQVL1_HANDLE_INFO *handle, DQVL1_DETECT_RESULT_ST **out)
{
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        return -1;
    }
    if (handle == NULL || out == NULL) {
        API_ERR("input param error !!!\n");
        return -4;
    }
    *out = NULL;
    DQVL1_HANDLE_INFO *h = NULL;
    int ret = still_handle(handle, &h);
    if (ret != 0)
        return ret;
    HI3559_CAPTURE_RESULT_S *res = (HI3559_CAPTURE_RESULT_S *)bl_calloc(1, sizeof(*res));
    if (res == NULL) {
        API_ERR("dqvl1_malloc_point error !!!\n");
        return -1;
    }
    uint64_t user = 0;
    /* Times only the wait in this call, not the span since the picture was put. */
    const uint64_t t0 = bl_get_relative_time_ms();
    ret = hi3559_face_do_feature_async_wait_result((int)h->capture_key, res, &user);
    if (ret != 0) {
        bl_free(res);
        /* Mapped to -11 as in the blocking call, but not logged. */
        if (ret == -4)
            return -11;
        API_ERR("hi3559_face_do_feature_async_wait_result err !!!\n");
        return -1;
    }
    dqvl1_note_still_result(bl_get_relative_time_ms() - t0);
    /* The user value comes from the engine here, as this call has no frame to read it from. */
    ret = build_result(h, res, user, out);
    bl_free(res);
    return ret;
}
