/* The one command of the outside extension driver (/dev/drv_ext): RS-485
 * transmit enable, 1 transmit, 0 receive. */
#ifndef DRV_EXT_H
#define DRV_EXT_H

#include <linux/ioctl.h>

#define DRV_EXT_SET_RS485_RTSN _IOW('s', 0, int)

#define DRV_EXT_NODE "/dev/drv_ext"

#endif
