/* Commands of the front-key driver (/dev/drv_key), shared by the driver,
 * libboardio and qcapp. read(fd, buf, count) takes count u32 entries and
 * returns the number of entries copied. */
#ifndef DRV_KEY_H
#define DRV_KEY_H

#include <linux/ioctl.h>

#define KEY_IOC_TYPE 'a'
#define KEY_IOC_MAXNR 3

#define KEY_FLAG_ENABLE  _IO('a', 0)
#define KEY_FLAG_DISABLE _IO('a', 1)
#define KEY_GET_RESULT   _IOR('a', 2, int)

#define KEY_NODE "/dev/drv_key"

#endif
