/* Commands of the alarm-output driver (/dev/drv_alarm_out), shared by the
 * driver, libboardio and qcapp. The driver dispatches on the whole value. */
#ifndef DRV_ALARM_OUT_H
#define DRV_ALARM_OUT_H

#include <linux/ioctl.h>

/* Argument of ALARM_OUT_ON: channel and countdown rounds. */
struct alarm_out_cmd {
	int ch;
	int period;
};

#define ALARM_OUT_IOC_TYPE 's'
#define ALARM_OUT_IOC_MAXNR 7

#define ALARM_OUT_ON       _IOW('s', 0, struct alarm_out_cmd)
#define ALARM_OUT_OFF      _IOW('s', 1, int)
#define ALARM_OUT_ARI_OFF  _IO('s', 2)
#define ALARM_OUT_ARI_ON   _IO('s', 3)
#define ALARM_OUT_ENABLE   _IO('s', 4)
#define ALARM_OUT_SET_ALL  _IOW('s', 5, int)
#define ALARM_OUT_CHG_MODE _IOW('s', 6, int)
#define ALARM_OUT_GET_MODE _IOR('s', 7, int)

/* Period that never runs out in practice. */
#define ALARM_OUT_PERIOD_FOREVER 0x7FFFFFFF

#define ALARM_OUT_NODE "/dev/drv_alarm_out"

#endif
