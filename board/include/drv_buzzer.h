/* Commands of the buzzer driver (/dev/drv_buzzer), shared by the driver,
 * libboardio and qcapp. The driver dispatches on the whole value. */
#ifndef DRV_BUZZER_H
#define DRV_BUZZER_H

#include <linux/ioctl.h>
#include <linux/types.h>

/* Argument of BUZZ_BUZZER_PATTERN: type 0 one beep, 1 two beeps; dwell in ticks. */
typedef struct {
	__u32 type;
	__u32 dwell_time;
} _BUZZ_BUZZER_T;

#define BUZZ_IOC_TYPE 'l'
#define BUZZ_IOC_MAXNR 9

#define BUZZ_BUZZER_ON        _IO('l', 0)
#define BUZZ_BUZZER_PATTERN   _IOW('l', 1, _BUZZ_BUZZER_T)
#define BUZZ_BUZZER_OFF       _IO('l', 2)
#define BUZZ_BUZZER_FORCE_ON  _IO('l', 3)
#define BUZZ_BUZZER_FORCE_OFF _IO('l', 4)

#define BUZZER_NODE "/dev/drv_buzzer"

#endif
