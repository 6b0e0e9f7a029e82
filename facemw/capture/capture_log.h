/* Log shorthand of the capture engine: "hi3559_face_capture.c" under the
 * capture module word. */
#ifndef FACEMW_CAPTURE_LOG_H
#define FACEMW_CAPTURE_LOG_H

#define BL_SOURCE_NAME "hi3559_face_capture.c"
#include "bl_log.h"

#define CAP_LOG(level, fmt, ...) BL_LOG(BL_MOD_CAPTURE, (level), fmt, ##__VA_ARGS__)
#define CAP_ERR(fmt, ...) CAP_LOG(1, fmt, ##__VA_ARGS__)

/* Cross-thread flags. */
#define CAP_LOAD(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define CAP_STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)

#endif
