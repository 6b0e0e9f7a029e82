/* qcapp's board device table: one descriptor per driver node (under the
 * root path), -1 while closed, and one request per wrapper. */
#include "app_qc.h"

#include <drv_alarm_in.h>
#include <drv_alarm_out.h>
#include <drv_buzzer.h>
#include <drv_ext.h>
#include <drv_key.h>
#include <drv_led.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Opens, drives and closes the driver nodes through one descriptor table, fds, indexed by the same
   enum as the devices table. dev_init closes leftovers and then tries to open every node; after
   that each wrapper looks up its own descriptor and issues a single ioctl, and dev_close puts the
   slots back to -1. A node that failed to open keeps -1, so its wrapper's ioctl fails and returns
   0 without stopping the run. The open functions return a descriptor or a negative value, while
   the request wrappers return 1 for success and 0 for failure. */
enum { DEV_ALARM_IN, DEV_ALARM_OUT, DEV_BUZZER, DEV_DRV_EXT, DEV_KEY, DEV_LED, DEV_COUNT };

struct qc_device {
	const char *node;
	const char *ok_line;
	const char *fail_line;
};

static const struct qc_device devices[DEV_COUNT] = {
	[DEV_ALARM_IN] = { ALARM_IN_NODE, "ALARM_IN DEVICE OPEN...\t   fd[%d]\n",
			   "ALARM_IN DEVICE OPEN Error... fd[%d]\n" },
	[DEV_ALARM_OUT] = { ALARM_OUT_NODE, "ALARM_OUT DEVICE OPEN...\t   fd[%d]\n",
			    "ALARM_OUT DEVICE OPEN Error... fd[%d]\n" },
	[DEV_BUZZER] = { BUZZER_NODE, "BUZZER DEVICE OPEN...\t   fd[%d]\n",
			 "BUZZER DEVICE OPEN Error... fd[%d]\n" },
	[DEV_DRV_EXT] = { DRV_EXT_NODE, "DRV_EXT DEVICE OPEN...\t   fd[%d]\n",
			  "DRV_EXT DEVICE OPEN Error... fd[%d]\n" },
	[DEV_KEY] = { KEY_NODE, "KEY DEVICE OPEN...\t   fd[%d]\n", "KEY DEVICE OPEN Error... fd[%d]\n" },
	[DEV_LED] = { LED_NODE, "LED DEVICE OPEN...\t   fd[%d]\n", "LED DEVICE OPEN Error... fd[%d]\n" },
};

/* Needs one -1 for each enum entry: an entry left out would start as 0, which open_device takes
   for an open descriptor. */
static int fds[DEV_COUNT] = { -1, -1, -1, -1, -1, -1 };

static int open_device(int which, const char *name)
{
	/* Opening twice hands back the descriptor already held, so the first one is not overwritten
	   and leaked. */
	if (fds[which] != -1) {
		printf("%s already opened fd[%d]\n", name, fds[which]);
		return fds[which];
	}
	char path[512];
	int fd = open(qc_path(path, sizeof(path), devices[which].node), O_RDWR | O_CLOEXEC);
	/* The slot stays -1 here, so a later call tries the node again. */
	if (fd < 0) {
		printf(devices[which].fail_line, fd);
		return fd;
	}
	printf(devices[which].ok_line, fd);
	fds[which] = fd;
	return fd;
}

int dev_open_alarm_in(void) { return open_device(DEV_ALARM_IN, __func__); }
int dev_open_alarm_out(void) { return open_device(DEV_ALARM_OUT, __func__); }
int dev_open_buzzer(void) { return open_device(DEV_BUZZER, __func__); }
int dev_open_drv_ext(void) { return open_device(DEV_DRV_EXT, __func__); }
int dev_open_key(void) { return open_device(DEV_KEY, __func__); }
int dev_open_led(void) { return open_device(DEV_LED, __func__); }

void dev_init(void)
{
	/* Descriptors still open from an earlier session are closed, not lost. */
	dev_close();
	dev_open_alarm_in();
	dev_open_alarm_out();
	dev_open_drv_ext();
	dev_open_key();
	dev_open_led();
	dev_open_buzzer();
}

void dev_close(void)
{
	for (int which = 0; which < DEV_COUNT; which++) {
		if (fds[which] == -1)
			continue;
		if (close(fds[which]) == 0)
			printf("%s close fd[%d]\n", __func__, fds[which]);
		else
			printf("%s fail to close fd[%d]\n", __func__, fds[which]);
		/* Reset even when close failed, because the number may be reused by another file and must
		   not be closed or driven again from here. */
		fds[which] = -1;
	}
}

/* One request; a failure (a closed device too) prints the wrapper's line. */
static int request(int which, const char *name, unsigned long cmd, void *arg)
{
	int ret = ioctl(fds[which], cmd, arg);
	if (ret < 0)
		printf("%s Ioctl Error ret[%d]\n", name, ret);
	/* Only 0 is success: a positive return from the driver gives 0 too, but without an error line. */
	return ret == 0;
}

int dev_alarm_in_get_curr_value(uint32_t *out)
{
	printf("%s start\n", __func__);
	return request(DEV_ALARM_IN, __func__, ALARM_IN_GET_DATA, out);
}

int dev_alarm_out_ch_on_off(int ch, int on)
{
	printf("%s ch[%d]\n", __func__, ch);
	struct alarm_out_cmd cmd = { ch, ALARM_OUT_PERIOD_FOREVER };
	/* The two requests take different arguments: on passes the channel with a period, off just the
	   address of the channel number. */
	int ret = on ? ioctl(fds[DEV_ALARM_OUT], ALARM_OUT_ON, &cmd)
		     : ioctl(fds[DEV_ALARM_OUT], ALARM_OUT_OFF, &ch);
	if (ret < 0)
		printf("%s Ioctl Error ret[%d] ch[%d]\n", __func__, ret, ch);
	return ret == 0;
}

int dev_buzzer_on_off(int on)
{
	printf("%s start [%d]\n", __func__, on);
	return request(DEV_BUZZER, __func__, on ? BUZZ_BUZZER_FORCE_ON : BUZZ_BUZZER_FORCE_OFF, NULL);
}

int dev_key_get_result(uint32_t *out)
{
	printf("%s start\n", __func__);
	return request(DEV_KEY, __func__, KEY_GET_RESULT, out);
}

int dev_led_cntl_mask(uint32_t mask)
{
	printf("%s start\n", __func__);
	return request(DEV_LED, __func__, LED_CNTL_MASK, &mask);
}

int dev_drv_ext_rs485_rtsn(int is_tx)
{
	printf("%s is_tx[%d]\n", __func__, is_tx);
	return request(DEV_DRV_EXT, __func__, DRV_EXT_SET_RS485_RTSN, &is_tx);
}
