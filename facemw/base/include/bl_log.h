/* Shorthand for the base layer's own log lines: "file:function(line): text"
 * through the module printer. Internal to the middleware. */
#ifndef FACEMW_BL_LOG_H
#define FACEMW_BL_LOG_H

#include "bl_debug.h"

/* A source may name itself otherwise by defining BL_SOURCE_NAME first. */
#ifndef BL_SOURCE_NAME
#define BL_SOURCE_NAME (__builtin_strrchr("/" __FILE__, '/') + 1)
#endif

#define BL_LOG(module_word, level, fmt, ...)                                                      \
    bl_dbg_module_printf((module_word), (level), "%s:%s(%d): " fmt, BL_SOURCE_NAME, __func__,       \
                         __LINE__, ##__VA_ARGS__)

#endif
