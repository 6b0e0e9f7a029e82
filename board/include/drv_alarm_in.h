/* Commands of the alarm-input driver (/dev/drv_alarm_in), shared by the
 * driver, libboardio and qcapp. Every argument is a pointer to a 32-bit word.
 * read(fd, buf, count) takes count u32 entries and returns the number of
 * entries copied. */
#ifndef DRV_ALARM_IN_H
#define DRV_ALARM_IN_H

#include <linux/ioctl.h>

#define ALARM_IN_IOC_TYPE 's'
#define ALARM_IN_IOC_MAXNR 8

#define ALARM_IN_ENABLE             _IOW('s', 0, int)
#define ALARM_IN_SET_ONOFF          _IOW('s', 1, int)
#define ALARM_IN_CLR_ONOFF          _IOW('s', 2, int)
#define ALARM_IN_CHG_MODE           _IOW('s', 3, int)
#define ALARM_IN_ALL_ON             _IO('s', 4)
#define ALARM_IN_ALL_OFF            _IO('s', 5)
#define ALARM_IN_SCAN_ARI_PANIC_BIT _IO('s', 6)
#define ALARM_IN_GET_ONOFF          _IOR('s', 7, int)
#define ALARM_IN_GET_DATA           _IOR('s', 8, int)

#define ALARM_IN_NODE "/dev/drv_alarm_in"

#endif
