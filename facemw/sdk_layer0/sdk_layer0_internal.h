/* Log shorthand of the SDK layer's image sources: every line names
 * "sdk_layer0_image.c" under the SDK-layer module word. */
#ifndef FACEMW_SDK_LAYER0_INTERNAL_H
#define FACEMW_SDK_LAYER0_INTERNAL_H

#define BL_SOURCE_NAME "sdk_layer0_image.c"
#include "bl_log.h"

#define L0_LOG(level, fmt, ...) BL_LOG(BL_MOD_SDK_LAYER0, (level), fmt, ##__VA_ARGS__)
#define L0_ERR(fmt, ...) L0_LOG(1, fmt, ##__VA_ARGS__)

#endif
