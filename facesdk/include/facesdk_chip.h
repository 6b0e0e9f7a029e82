/* Chip helpers of libfacesdk for stand-alone use: media-system set-up and the
 * release of chip images the SDK allocated. */
#ifndef FACESDK_CHIP_H
#define FACESDK_CHIP_H

#include "hi_comm_svp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the stand-alone signal handlers and brings the media system up;
 * returns 0 (failures are fatal). */
int sysinit(void);

/* Frees the chip-memory block at plane 0's addresses of an image the SDK
 * allocated; the descriptor itself stays the caller's. Always returns 0. */
int destroy_svp_image(SVP_IMAGE_S *image);

#ifdef __cplusplus
}
#endif

#endif /* FACESDK_CHIP_H */
