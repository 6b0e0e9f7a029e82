/* Error-code layout of the chip media interface:
 * 0xA0000000 | module id << 16 | level << 13 | error number. */
#ifndef HI_ERRNO_H
#define HI_ERRNO_H

#include "hi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HI_ERR_APPID 0x80000000U + 0x20000000U

typedef enum {
    EN_ERR_LEVEL_DEBUG = 0,
    EN_ERR_LEVEL_INFO,
    EN_ERR_LEVEL_NOTICE,
    EN_ERR_LEVEL_WARNING,
    EN_ERR_LEVEL_ERROR,
    EN_ERR_LEVEL_CRIT,
    EN_ERR_LEVEL_ALERT,
    EN_ERR_LEVEL_FATAL,
} ERR_LEVEL_E;

#define HI_DEF_ERR(module, level, errid) \
    ((HI_S32)((HI_ERR_APPID) | ((HI_U32)(module) << 16) | ((HI_U32)(level) << 13) | (HI_U32)(errid)))

typedef enum {
    EN_ERR_INVALID_DEVID = 1,
    EN_ERR_INVALID_CHNID = 2,
    EN_ERR_ILLEGAL_PARAM = 3,
    EN_ERR_EXIST = 4,
    EN_ERR_UNEXIST = 5,
    EN_ERR_NULL_PTR = 6,
    EN_ERR_NOT_CONFIG = 7,
    EN_ERR_NOT_SUPPORT = 8,
    EN_ERR_NOT_PERM = 9,
    EN_ERR_NOMEM = 12,
    EN_ERR_NOBUF = 13,
    EN_ERR_BUF_EMPTY = 14,
    EN_ERR_BUF_FULL = 15,
    EN_ERR_SYS_NOTREADY = 16,
    EN_ERR_BADADDR = 17,
    EN_ERR_BUSY = 18,
    EN_ERR_BUTT = 63,
} EN_ERR_CODE_E;

#ifdef __cplusplus
}
#endif

#endif /* HI_ERRNO_H */
