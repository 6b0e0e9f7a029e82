/* Enrolment: a JPEG is sized from its header, decoded, padded to the even
 * size the sampling needs and turned into NV21; the still-picture channel
 * finds its one face and feature, the face is cut out and encoded, and the
 * store keeps picture, crop and feature. */
#include "dqvl1_group_internal.h"

#include <string.h>
#include <turbojpeg.h>

#include "bl_memory.h"
#include "hal_jpeg.h"
#include "hal_wrapper_yuv.h"
#include "hi3559_capture.h"
#include "iva_group.h"

static void still_limits(int32_t *max_w, int32_t *max_h)
{
    *max_w = g_dqvl1_image_config.static_max_width;
    *max_h = g_dqvl1_image_config.static_max_height;
}

/* Sizes a working buffer for the largest still picture allowed, at three bytes a pixel: limits of
   1920 x 1080 give 6,220,800. It returns 0 when a limit is not positive, which the callers treat
   as a failure. The product is 64 bits wide, but the callers pass it to the allocator as uint32_t,
   so the limits must keep it within that range. */
static uint64_t picture_bytes(void)
{
    int32_t w, h;
    still_limits(&w, &h);
    return w > 0 && h > 0 ? (uint64_t)w * (uint64_t)h * 3u : 0;
}

/* Copies a w x h plane with rows src_w apart into a W x H plane, repeating
 * the last column and row. */
static void pad_plane(const uint8_t *src, int32_t src_w, int32_t w, int32_t h, uint8_t *dst, int32_t W, int32_t H)
{
    /* Needs 1 <= w <= W, h >= 1 and buffers that do not overlap. Rows from h on read source row h
       - 1 again; with w = 5 and W = 6, column 5 repeats column 4. */
    for (int32_t r = 0; r < H; r++) {
        const uint8_t *s = src + (size_t)(r < h ? r : h - 1) * (size_t)src_w;
        uint8_t *d = dst + (size_t)r * (size_t)W;
        memcpy(d, s, (size_t)w);
        for (int32_t c = w; c < W; c++)
            d[c] = s[w - 1];
    }
}

/* Rewrites the decoder's planar picture (w x h, chroma rounded up) as a
 * planar picture of W x H with chroma W/sx x H/sy. */
static int pad_planar(const uint8_t *src, int32_t w, int32_t h, int sx, int sy, uint8_t *dst, int32_t W, int32_t H)
{
    /* The planes lie back to back as Y, U, V. A 4:2:0 picture of 5 x 3 padded to 6 x 4 has 3 x 2
       chroma on both sides: U and V start at 15 and 21 in the source, at 24 and 30 in the
       destination. Only the luma plane grows then, since the chroma was already rounded up. */
    const int32_t cw = (w + sx - 1) / sx, ch = (h + sy - 1) / sy, CW = W / sx, CH = H / sy;
    const uint8_t *u = src + (size_t)w * h, *v = u + (size_t)cw * ch;
    uint8_t *du = dst + (size_t)W * H, *dv = du + (size_t)CW * CH;
    pad_plane(src, w, w, h, dst, W, H);
    pad_plane(u, cw, cw, ch, du, CW, CH);
    pad_plane(v, cw, cw, ch, dv, CW, CH);
    return 0;
}

/* The conversion with its outcome: DQVL1_JPG_DONE, DQVL1_JPG_UNUSABLE when
 * the picture is refused, DQVL1_JPG_PASSING on a missing argument or memory. */
static int convert_jpg(const uint8_t *jpeg, uint32_t size, DQVL1_NV21_IMAGE_ST *image)
{
    int32_t max_w, max_h;
    still_limits(&max_w, &max_h);
    const uint64_t bytes = picture_bytes();
    /* NV21 takes 1.5 bytes a pixel, half of picture_bytes(), so the caller must bring room for the
       largest picture allowed and not just for this one. The INT32_MAX bound is there because the
       decoder takes the size as an int. */
    if (jpeg == NULL || size == 0 || size > (uint32_t)INT32_MAX || image == NULL || image->data == NULL ||
        bytes == 0 || image->capacity < bytes / 2) {
        GRP_ERR("input param error !!!\n");
        return DQVL1_JPG_PASSING;
    }
    /* The header decides before anything is decoded. */
    HAL_JPEG_HEADER_INFO head;
    memset(&head, 0, sizeof(head));
    if (hal_jpeg_decode_header(jpeg, size, &head) != 0) {
        GRP_ERR("hal_wrapper_decode_jpeg err !!!\n");
        return DQVL1_JPG_UNUSABLE;
    }
    int32_t w = head.width, h = head.height;
    if (w <= 0) {
        GRP_ERR("input frame width too small\n");
        return DQVL1_JPG_UNUSABLE;
    }
    if (h <= 0) {
        GRP_ERR("input frame height too small\n");
        return DQVL1_JPG_UNUSABLE;
    }
    /* The limit is on the area and not on each side, so 1080 x 1920 passes where the limits are
       1920 x 1080. The sides come from the header, hence the product in 64 bits. */
    if ((int64_t)w * h > (int64_t)max_w * max_h) {
        GRP_ERR("input frame width x height too large !!!\n");
        return DQVL1_JPG_UNUSABLE;
    }
    int sx, sy;
    uint32_t format;
    /* Three samplings are accepted; sx and sy tell how many luma columns and rows share one chroma
       sample. The others are refused before any buffer is allocated. */
    switch (head.subsample) {
    case TJSAMP_444:
        GRP_LOG(3, "decode_info.subsample = [BL_RAW_VDATA_YUV_444]!!!\n");
        sx = sy = 1;
        format = BL_RAW_VDATA_YUV_444;
        break;
    case TJSAMP_422:
        GRP_LOG(3, "decode_info.subsample = [BL_RAW_VDATA_YUV_422]!!!\n");
        sx = 2;
        sy = 1;
        format = BL_RAW_VDATA_YUV_422;
        break;
    case TJSAMP_420:
        GRP_LOG(3, "decode_info.subsample = [BL_RAW_VDATA_YUV_420]!!!\n");
        sx = sy = 2;
        format = BL_RAW_VDATA_YUV_420;
        break;
    case TJSAMP_440: GRP_ERR("decode_info.subsample = [BL_RAW_VDATA_YUV_440]!!!\n"); return DQVL1_JPG_UNUSABLE;
    case TJSAMP_411: GRP_ERR("decode_info.subsample = [BL_RAW_VDATA_YUV_411]!!!\n"); return DQVL1_JPG_UNUSABLE;
    case TJSAMP_GRAY: GRP_ERR("decode_info.subsample = [BL_RAW_VDATA_YUV_GRAY]!!!\n"); return DQVL1_JPG_UNUSABLE;
    default: GRP_ERR("decode_info.subsample = [unknown]!!!\n"); return DQVL1_JPG_UNUSABLE;
    }
    /* Rounds up to even only along a subsampled axis: 641 x 481 becomes 642 x 482 for 4:2:0, 642 x
       481 for 4:2:2 and stays as it is for 4:4:4. */
    const int32_t W = sx == 2 ? (w + 1) & ~1 : w, H = sy == 2 ? (h + 1) & ~1 : h;
    /* Checked again because the rounding can lift a picture that just fitted over the limit, and
       the padded planes must fit in a buffer of picture_bytes(). */
    if ((int64_t)W * H > (int64_t)max_w * max_h) {
        GRP_ERR("input frame width x height too large !!!\n");
        return DQVL1_JPG_UNUSABLE;
    }
    uint8_t *decoded = (uint8_t *)bl_malloc((uint32_t)bytes);
    uint8_t *padded = (uint8_t *)bl_malloc((uint32_t)bytes);
    /* Starts as a refusal, so the decode and conversion failures below only log; missing memory
       and success are the two cases that overwrite it. */
    int ret = DQVL1_JPG_UNUSABLE;
    HAL_DECODE_INFO d;
    memset(&d, 0, sizeof(d));
    d.data = decoded;
    d.size = (uint32_t)bytes;
    if (decoded == NULL || padded == NULL) {
        GRP_ERR("malloc error !!!\n");
        ret = DQVL1_JPG_PASSING;
    } else if (hal_wrapper_decode_jpeg(jpeg, (int)size, &d) != 0 || d.width != w || d.height != h) {
        /* Also reached when the decoded size differs from the header's. W, H and the plane offsets
           were worked out from the header, so pad_planar would read the planes at wrong places. */
        GRP_ERR("hal_wrapper_decode_jpeg err !!!\n");
    } else {
        pad_planar(decoded, w, h, sx, sy, padded, W, H);
        /* The source size is stated as three bytes a pixel whatever the sampling; 4:4:4 fills that
           exactly and the other two need less. */
        HAL_IMAGE_INFO src = {W, H, format, (int32_t)((uint64_t)W * H * 3u), padded};
        HAL_IMAGE_INFO dst = {W, H, BL_RAW_VDATA_NV21, (int32_t)((uint64_t)W * H * 3u / 2u), image->data};
        /* The capacity is tested first, so the converter is not called when the output would not
           fit in image->data. */
        if ((uint64_t)W * H * 3u / 2u > image->capacity || hal_wrapper_yuv_convert(&src, &dst) != 0) {
            GRP_ERR("hal_wrapper_yuv_convert err !!!\n");
        } else {
            /* Written only on success, with the padded size rather than the one in the JPEG
               header. */
            image->width = dst.width;
            image->height = dst.height;
            image->type = DQVL1_IMAGE_NV21;
            image->size = (uint32_t)((uint64_t)dst.width * dst.height * 3u / 2u);
            ret = DQVL1_JPG_DONE;
        }
    }
    bl_free(decoded);
    bl_free(padded);
    return ret;
}

/* Folds the outcome into 0 or -1, so a refused picture and missing memory look the same here;
   jpg_feature keeps them apart by calling convert_jpg itself. */
int local3559a_daxface_convert_jpg_for_add_face(const uint8_t *jpeg, uint32_t size, DQVL1_NV21_IMAGE_ST *image)
{
    return convert_jpg(jpeg, size, image) == DQVL1_JPG_DONE ? 0 : -1;
}

/* Cuts the box out of the NV21 picture and encodes it into the record. */
static int crop_and_encode(const DQVL1_NV21_IMAGE_ST *image, DQVL1_JPG_FEATURE_ST *rec)
{
    const uint64_t raw = (uint64_t)image->width * image->height * 3u;
    uint8_t *crop = (uint8_t *)bl_malloc((uint32_t)raw);
    if (crop == NULL) {
        GRP_ERR("can not malloc mem!!!\n");
        return -1;
    }
    int ret = -1;
    HAL_IMAGE_INFO src = {image->width, image->height, BL_RAW_VDATA_NV21, (int32_t)image->size, image->data};
    /* The size starts at 0 x 0 and is read back after the crop, where it sets the encoder's input
       length and dimensions. */
    HAL_IMAGE_INFO dst = {0, 0, BL_RAW_VDATA_YUV_420, (int32_t)raw, crop};
    HAL_RECT box = {rec->left, rec->top, rec->right, rec->bottom};
    if (hal_wrapper_yuv_crop(&src, &dst, &box) != 0) {
        GRP_ERR("hal_wrapper_yuv_crop err!!!\n");
    } else {
        /* The encoder's worst case decides the capacity, within the buffer. */
        unsigned long need = tjBufSize(dst.width, dst.height, TJSAMP_420);
        HAL_JPEG_ENCODE_INFO enc;
        memset(&enc, 0, sizeof(enc));
        enc.in_data = crop;
        enc.in_data_len = (uint32_t)((uint64_t)dst.width * dst.height * 3u / 2u);
        enc.out_data = rec->crop;
        enc.out_data_len = need < rec->crop_capacity ? (uint32_t)need : rec->crop_capacity;
        enc.quality = 80;
        enc.width = dst.width;
        enc.height = dst.height;
        enc.subsample = BL_RAW_VDATA_YUV_420;
        enc.color_space = 1;
        if (hal_jpeg_encode(&enc) != 0) {
            GRP_ERR("hal_jpeg_encode err!!!\n");
        } else {
            /* out_data_len went in as the room available and is read back here as the length of
               the encoded JPEG. */
            rec->crop_size = (int32_t)enc.out_data_len;
            ret = 0;
        }
    }
    bl_free(crop);
    return ret;
}

/* The step with its outcome in rec->outcome (DQVL1_JPG_*). */
static void jpg_feature(int channel, const uint8_t *jpeg, uint32_t size, DQVL1_JPG_FEATURE_ST *rec)
{
    const uint64_t bytes = picture_bytes();
    /* Set before the allocations, so that their failure paths can leave without choosing an
       outcome. */
    rec->outcome = DQVL1_JPG_PASSING;
    rec->crop_size = 0;
    uint8_t *nv21 = bytes != 0 ? (uint8_t *)bl_malloc((uint32_t)bytes) : NULL;
    if (nv21 == NULL) {
        GRP_ERR("malloc error !!!\n");
        return;
    }
    HI3559_CAPTURE_RESULT_S *res = (HI3559_CAPTURE_RESULT_S *)bl_calloc(1, sizeof(HI3559_CAPTURE_RESULT_S));
    DQVL1_NV21_IMAGE_ST image = {nv21, (uint32_t)bytes, 0, 0, 0, 0};
    /* Tells the common exit whether the channel filled res; its features are released only in that
       case. */
    int have_result = 0;
    if (res == NULL) {
        GRP_ERR("malloc error !!!\n");
        goto out;
    }
    rec->outcome = convert_jpg(jpeg, size, &image);
    if (rec->outcome != DQVL1_JPG_DONE) {
        GRP_ERR("convert jpg error !!!\n");
        goto out;
    }
    /* The conversion has just left DQVL1_JPG_DONE here. Without going back to passing, a failure
       in the channel or the encoder would be reported as success. */
    rec->outcome = DQVL1_JPG_PASSING;
    {
        SDK_LAYER0_IMAGE_ST still;
        memset(&still, 0, sizeof(still));
        still.layout_flag = 1;
        still.width = (uint32_t)image.width;
        still.height = (uint32_t)image.height;
        /* The NV21 rows are packed, so the stride equals the width and the chroma follows the luma
           directly: for 640 x 480 it starts at byte 307,200 of 460,800. */
        still.stride[0] = still.stride[1] = still.stride[2] = (uint32_t)image.width;
        still.vir_addr[0] = nv21;
        still.vir_addr[1] = nv21 + (size_t)image.width * image.height;
        still.size = image.size;
        still.image_id = 256;
        if (hi3559_face_do_feature_sync(channel, &still, res) != 0) {
            GRP_ERR("face_do_feature_sync err !!!\n");
            goto out;
        }
        have_result = 1;
    }
    {
        const HI3559_FACE_ITEM_ST *face = &res->track_list.items[0];
        /* Enrolment needs exactly one face with a usable feature. The size bound here is also what
           limits the copy into the record further down. */
        if (res->track_list.count != 1 || face->feature == NULL || face->feature_size <= 0 ||
            face->feature_size > DQVL1_FEATURE_MAX) {
            GRP_ERR("feature_result_size err !!!\n");
            /* No face and several faces get their own outcomes; a single face whose feature is
               missing or of a bad size stays at passing. */
            if (res->track_list.count <= 0)
                rec->outcome = DQVL1_JPG_NO_FACE;
            else if (res->track_list.count > 1)
                rec->outcome = DQVL1_JPG_FACES;
            goto out;
        }
        const HI3559_BOX_ST *b = &face->det_result.face_rect;
        /* A side equal to the maximum is refused too. */
        if (b->right - b->left >= (float)DQVL1_FACE_BOX_MAX || b->bottom - b->top >= (float)DQVL1_FACE_BOX_MAX) {
            GRP_ERR("face size is err !!!\n");
            rec->outcome = DQVL1_JPG_BOX;
            goto out;
        }
        /* The feature must be copied because res and what it holds are released on the way out. */
        memcpy(rec->feature, face->feature, (size_t)face->feature_size);
        rec->feature_size = face->feature_size;
        /* The casts drop the fraction, so 100.7 becomes 100. */
        rec->left = (int32_t)b->left;
        rec->top = (int32_t)b->top;
        rec->right = (int32_t)b->right;
        rec->bottom = (int32_t)b->bottom;
    }
    if (crop_and_encode(&image, rec) != 0) {
        GRP_ERR("crop_yuv_and_encode err !!!\n");
        /* Feature and box stay in the record after this failure, so a caller has to go by the
           outcome and not by filled fields. */
        rec->crop_size = 0;
        goto out;
    }
    rec->outcome = DQVL1_JPG_DONE;
out:
    if (have_result)
        hi3559_free_result_features(res);
    bl_free(res);
    bl_free(nv21);
}

/* The caller sets rec->crop and rec->crop_capacity beforehand and keeps ownership of the buffer.
   Only a missing face has its own return code; the finer reason stays in rec->outcome, which is
   not written when the argument check fails. */
int local3559a_daxface_jpg_feature(int channel, const uint8_t *jpeg, uint32_t size, DQVL1_JPG_FEATURE_ST *rec)
{
    if (rec == NULL || rec->crop == NULL) {
        GRP_ERR("input param error !!!\n");
        return -1;
    }
    jpg_feature(channel, jpeg, size, rec);
    if (rec->outcome == DQVL1_JPG_DONE)
        return 0;
    return rec->outcome == DQVL1_JPG_NO_FACE ? DQVL1_ERR_NO_FACE : -1;
}

int dqvl1_add_face(DQVL1_HANDLE_INFO *handle, const DQVL1_JPEG_ST *picture, DQVL1_ADD_FACE_RESULT_ST **result)
{
    if (!dqvl1_group_ready()) {
        GRP_ERR("sdk not init or handle has inited for other mode !!!\n");
        return -1;
    }
    /* *result is cleared only after this check, so the failures up to here leave the caller's
       pointer as it was. */
    if (picture == NULL || result == NULL || picture->data == NULL || picture->size == 0) {
        GRP_ERR("input param error !!!\n");
        return -1;
    }
    *result = NULL;
    if (picture->size > DQVL1_JPEG_MAX) {
        GRP_ERR("jpg size should not be bigger than 512KB !!!\n");
        return DQVL1_ERR_JPG_SIZE;
    }
    const uint64_t bytes = picture_bytes();
    DQVL1_JPG_FEATURE_ST *rec = (DQVL1_JPG_FEATURE_ST *)bl_calloc(1, sizeof(DQVL1_JPG_FEATURE_ST));
    uint8_t *crop = bytes != 0 ? (uint8_t *)bl_malloc((uint32_t)bytes) : NULL;
    if (rec == NULL || crop == NULL) {
        GRP_ERR("malloc error !!!\n");
        bl_free(rec);
        bl_free(crop);
        return -1;
    }
    rec->crop = crop;
    rec->crop_capacity = (uint32_t)bytes;
    int ret = -1;
    /* One block holds the record and, right behind it, both token strings. It is taken before the
       picture is processed, so a shortage of memory shows before the store is touched. */
    uint8_t *body = (uint8_t *)dqvl1_group_block(8, sizeof(DQVL1_ADD_FACE_RESULT_ST) + 2u * DQVL1_TOKEN_SLOT);
    DQVL1_HANDLE_INFO *h = NULL;
    if (body == NULL) {
        GRP_ERR("dqvl1_malloc_point err !!!\n");
        goto out;
    }
    if ((h = dqvl1_check_type_handle(handle, PBN1_SDK_HANDLE_TYPE_DETECT)) == NULL) {
        GRP_ERR("handle is error !!!\n");
        goto out;
    }
    if (!h->initialised) {
        GRP_ERR("input handle error: Not Init !!!\n");
        goto out;
    }
    /* The capture key of the handle selects the channel. DQVL1_ERR_NO_FACE passes through to the
       host unchanged. */
    ret = local3559a_daxface_jpg_feature((int)h->capture_key, picture->data, picture->size, rec);
    if (ret != 0) {
        GRP_ERR("local_daxface_jpg_feature err !!!\n");
        goto out;
    }
    {
        /* The list lives on the stack and its item only points at the host's picture and at the
           crop and feature in rec, which are freed at the end of this function. */
        IVA_GROUP_FACE_ITEM_ST head, item;
        memset(&item, 0, sizeof(item));
        iva_group_face_list_init(&head);
        item.image_in_mem = 1;
        item.image.len = picture->size;
        item.image_data = (uint8_t *)picture->data;
        item.crop_in_mem = 1;
        item.crop.len = (uint32_t)rec->crop_size;
        item.crop_data = rec->crop;
        item.model.alpha = g_dqvl1_handle_mgr.feature_alpha;
        item.model.beta = g_dqvl1_handle_mgr.feature_beta;
        item.model.version = g_dqvl1_handle_mgr.feature_version;
        item.feature_len = (uint32_t)rec->feature_size;
        item.feature = rec->feature;
        iva_group_face_list_add(&head, &item);
        IVA_GROUP_ONE_FACE_ST one;
        memset(&one, 0, sizeof(one));
        int r = iva_group_interface_add_one_face(&head, &one);
        if (r != 0) {
            GRP_ERR("iva_group_interface_add_face err error = %d!!!\n", r);
            /* A picture the store already holds gets its own code, so the host can tell a
               duplicate from a store failure. */
            ret = r == IVA_GROUP_ERR_IMAGE_EXIST ? DQVL1_ERR_IMAGE_EXIST : DQVL1_ERR_STORE;
            goto out;
        }
        DQVL1_ADD_FACE_RESULT_ST *res = (DQVL1_ADD_FACE_RESULT_ST *)body;
        char *slots = (char *)(res + 1);
        res->left = rec->left;
        res->top = rec->top;
        res->right = rec->right;
        res->bottom = rec->bottom;
        memcpy(slots, one.face_token, DQVL1_TOKEN_SLOT);
        memcpy(slots + DQVL1_TOKEN_SLOT, one.image_token, DQVL1_TOKEN_SLOT);
        /* Ends both slots by force before strlen runs, so that it cannot read past a slot; the
           last byte of a slot is therefore never part of a token. */
        slots[DQVL1_TOKEN_SLOT - 1] = slots[2 * DQVL1_TOKEN_SLOT - 1] = '\0';
        res->face_token = slots;
        res->face_token_len = (int32_t)strlen(slots);
        res->image_token = slots + DQVL1_TOKEN_SLOT;
        res->image_token_len = (int32_t)strlen(res->image_token);
        *result = res;
        ret = 0;
    }
out:
    /* On success the host owns the block through *result, so only failures free it. This is also
       reached with body NULL when its allocation failed. */
    if (ret != 0)
        dqvl1_group_block_free(body);
    bl_free(crop);
    bl_free(rec);
    return ret;
}
