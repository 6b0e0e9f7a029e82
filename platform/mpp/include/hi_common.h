/* Module ids of the chip media interface (used in error codes and VB pools). */
#ifndef HI_COMMON_H
#define HI_COMMON_H

#include "hi_type.h"
#include "hi_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HI_ID_CMPI = 0,
    HI_ID_VB = 1,
    HI_ID_SYS = 2,
    HI_ID_RGN = 3,
    HI_ID_CHNL = 4,
    HI_ID_VDEC = 5,
    HI_ID_VPSS = 7,
    HI_ID_VENC = 8,
    HI_ID_VGS = 0x0d,
    HI_ID_IVE = 0x1d,
    HI_ID_TDE = 0x1e,
    HI_ID_SVP = 0x31,
    HI_ID_SVP_NNIE = 0x33,
    HI_ID_BUTT,
} MOD_ID_E;

#ifdef __cplusplus
}
#endif

#endif /* HI_COMMON_H */
