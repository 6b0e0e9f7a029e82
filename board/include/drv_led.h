/* Commands and LED ids of the LED driver (/dev/drv_led), shared by the
 * driver, libboardio and qcapp. */
#ifndef DRV_LED_H
#define DRV_LED_H

#include <linux/ioctl.h>

/* LED ids; bit n of an LED_CNTL_MASK mask is LED id n. */
typedef enum {
	LED_POWER_YG = 1,
	LED_POWER_RED = 2,
	LED_STATUS = 21,
	LED_ETH1 = 22,
	LED_ETH2 = 23,
	LED_NR = 32
} _LED_DEF_E;

/* Argument of LED_CNTL_BLINK: times in milliseconds. */
typedef struct {
	int led;
	int on_time;
	int off_time;
} LED_BLINK;

#define LED_IOC_TYPE 's'
#define LED_IOC_MAXNR 4

#define LED_CNTL_ON    _IOW('s', 0, int)
#define LED_CNTL_OFF   _IOW('s', 1, int)
#define LED_CNTL_MASK  _IOW('s', 2, int)
#define LED_CNTL_BLINK _IOW('s', 3, LED_BLINK)

/* Longest on or off time of one blink, in milliseconds. */
#define LED_BLINK_MAX_MS 10000

#define LED_NODE "/dev/drv_led"

#endif
