/* Shared by the SDK glue's sources: the log shorthand under the source name
 * "sdk_layer0_detect.c" and the result copy both roads use. */
#ifndef FACEMW_SDK_LAYER0_DETECT_INTERNAL_H
#define FACEMW_SDK_LAYER0_DETECT_INTERNAL_H

#define BL_SOURCE_NAME "sdk_layer0_detect.c"
#include "bl_log.h"

#include "facesdk_threadpool.h"
#include "sdk_layer0_detect.h"

#define DET_LOG(level, fmt, ...) BL_LOG(BL_MOD_SDK_LAYER0, (level), fmt, ##__VA_ARGS__)
#define DET_ERR(fmt, ...) DET_LOG(1, fmt, ##__VA_ARGS__)

/* Copies an SDK result into a record (items cut to 128); the held-frame list
 * and the channel are the caller's. */
void sdk_layer0_copy_result(SDK_LAYER0_DETECT_CTX_ST *ctx, const ThreadPoolResult *r, SDK_LAYER0_RESULT_ST *rec);
/* An SVP descriptor of a VB image's frame (type YUV420 semi-planar). */
void sdk_layer0_vb_descriptor(const VIDEO_FRAME_INFO_S *frame, SVP_IMAGE_S *out);

#endif
