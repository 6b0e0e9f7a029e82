/* libboardio: the board driver nodes, one descriptor slot each, and the
 * device operations, each one ioctl. */
#include "boardio_internal.h"
#include "yq_boardio.h"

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

/* Opens the board's device nodes and turns each operation into one ioctl on the matching
   descriptor. The descriptors sit in this table, which the serial port code shares, and -1 marks a
   closed slot because 0 is a valid descriptor. Opening walks a table of nodes and fills the slots,
   the operations look their slot up and go through boardio_ioctl, and closing resets the slots to
   -1. An operation called before its node is open fails with 0. A new slot needs its own -1 here,
   since C would fill a missing entry with 0. */
int _Fd_Arr[SLOT_COUNT] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };

struct board_node {
	int slot;
	const char *path;
	const char *name;
	const char *fail_line;
	const char *ok_line;
};

/* Both message lines serve as printf formats with the descriptor as sole argument, so each needs
   exactly one %d. Serial slots have no row here because ports are opened one by one. */
static const struct board_node board_nodes[] = {
	{ SLOT_ALARM_IN, ALARM_IN_NODE, "yq_dev_open_alarm_in",
	  "DEVICE OPEN Error... Alarm In  fd[%d]\n", "DEVICE OPEN... Alarm In   fd[%d]\n" },
	{ SLOT_ALARM_OUT, ALARM_OUT_NODE, "yq_dev_open_alarm_out",
	  "DEVICE OPEN Error... Alarm Out fd[%d]\n", "DEVICE OPEN... Alarm Out  fd[%d]\n" },
	{ SLOT_LED, LED_NODE, "yq_dev_open_led",
	  "DEVICE OPEN Error... Led       fd[%d]\n", "DEVICE OPEN... Led        fd[%d]\n" },
	{ SLOT_BUZZER, BUZZER_NODE, "yq_dev_open_buzzer",
	  "DEVICE OPEN Error... Buzzer    fd[%d]\n", "DEVICE OPEN... Buzzer     fd[%d]\n" },
	{ SLOT_KEY, KEY_NODE, "yq_dev_open_key",
	  "DEVICE OPEN Error... Key       fd[%d]\n", "DEVICE OPEN... Key        fd[%d]\n" },
	{ SLOT_DRV_EXT, DRV_EXT_NODE, "yq_dev_open_drv_ext",
	  "DEVICE OPEN Error... Drv ext  fd[%d]\n", "DEVICE OPEN... Drv ext   fd[%d]\n" },
};

int boardio_ioctl(const char *name, int fd, int check_fd, unsigned long cmd, void *arg,
		  const char *cmd_name)
{
	if (check_fd && fd == -1) {
		printf("%s Ioctl Error fd[%d]\n", name, fd);
		return 0;
	}
	int ret = ioctl(fd, cmd, arg);
	if (ret < 0) {
		if (cmd_name)
			printf("%s %s Ioctl Error ret[%d]\n", name, cmd_name, ret);
		else
			printf("%s Ioctl Error ret[%d]\n", name, ret);
	}
	/* A positive ioctl result counts as failure too, but prints nothing: 3 gives 0 without a log
	   line. */
	return ret == 0;
}

static int open_board_node(const struct board_node *node)
{
	int *slot = &_Fd_Arr[node->slot];
	/* Keeping an open descriptor makes repeated opens harmless; overwriting the slot would leak
	   the old one. */
	if (*slot != -1) {
		printf("%s already opend fd[%d]\n", node->name, *slot);
		return *slot;
	}
	/* O_CLOEXEC keeps the descriptor out of programs the process later executes. */
	int fd = open(node->path, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		printf(node->fail_line, fd);
		return fd;
	}
	printf(node->ok_line, fd);
	*slot = fd;
	return fd;
}

int yq_dev_open(void)
{
	/* Results are ignored so that one missing node does not stop the rest. A failed node stays at
	   -1 and is tried again on the next call. */
	for (size_t i = 0; i < sizeof(board_nodes) / sizeof(board_nodes[0]); i++)
		open_board_node(&board_nodes[i]);
	return 1;
}

void yq_dev_close(void)
{
	/* The loop covers the serial slots 5 to 8 as well, so open ports are closed along with the
	   nodes. */
	for (int slot = 0; slot < SLOT_COUNT; slot++) {
		if (_Fd_Arr[slot] != -1) {
			printf("CLOSE[%d]\n", slot);
			close(_Fd_Arr[slot]);
			_Fd_Arr[slot] = -1;
		}
	}
}

int yq_dev_alarm_in_get_data(unsigned int *out)
{
	unsigned int value = 0;
	/* Returning here leaves *out untouched, whereas a failed ioctl below sets it to 0. Callers
	   should use the value only after a result of 1. */
	if (_Fd_Arr[SLOT_ALARM_IN] == -1) {
		printf("%s Ioctl Error fd[%d]\n", __func__, _Fd_Arr[SLOT_ALARM_IN]);
		return 0;
	}
	int ok = boardio_ioctl(__func__, _Fd_Arr[SLOT_ALARM_IN], 1, ALARM_IN_GET_DATA, &value, NULL);
	*out = ok ? value : 0;
	return ok;
}

int yq_dev_alarm_in_set_mode(int mode)
{
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_ALARM_IN], 1, ALARM_IN_CHG_MODE, &mode, NULL);
}

int yq_dev_alarm_out_set_mode(int mode)
{
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_ALARM_OUT], 1, ALARM_OUT_CHG_MODE, &mode,
			     "ALARM_OUT_CHG_MODE");
}

int yq_dev_alarm_out_trigger(int ch, int period)
{
	struct alarm_out_cmd cmd = { ch, period };
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_ALARM_OUT], 1, ALARM_OUT_ON, &cmd, "ALARM_OUT_ON");
}

int yq_dev_alarm_out_trigger_ch(int ch)
{
	/* Same command as yq_dev_alarm_out_trigger, with the constant taking the place of a period. */
	struct alarm_out_cmd cmd = { ch, ALARM_OUT_PERIOD_FOREVER };
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_ALARM_OUT], 1, ALARM_OUT_ON, &cmd, "ALARM_OUT_ON");
}

int yq_dev_alarm_out_release(int ch)
{
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_ALARM_OUT], 1, ALARM_OUT_OFF, &ch, "ALARM_OUT_OFF");
}

void yq_dev_led_blink(int led, int on_ms, int off_ms)
{
	LED_BLINK blink = { led, on_ms, off_ms };
	/* The result is dropped, so a failed blink shows only in the log. */
	boardio_ioctl(__func__, _Fd_Arr[SLOT_LED], 1, LED_CNTL_BLINK, &blink, "LED_CNTL_BLINK");
}

int yq_dev_led_on(int led)
{
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_LED], 1, LED_CNTL_ON, &led, "LED_CNTL_ON");
}

int yq_dev_led_off(int led)
{
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_LED], 1, LED_CNTL_OFF, &led, "LED_CNTL_OFF");
}

int yq_dev_led_mask(int mask)
{
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_LED], 1, LED_CNTL_MASK, &mask, "LED_CNTL_MASK");
}

int yq_dev_buzzer_on(void)
{
	/* With check_fd 0 a closed node still reaches ioctl, which rejects descriptor -1; the log then
	   shows the command name and ret[-1], and the result is 0 all the same. */
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_BUZZER], 0, BUZZ_BUZZER_ON, NULL, "BUZZ_BUZZER_ON");
}

int yq_dev_buzzer_off(void)
{
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_BUZZER], 1, BUZZ_BUZZER_OFF, NULL, "BUZZ_BUZZER_OFF");
}

int yq_dev_key_get_result(unsigned int *out)
{
	/* The driver gets the caller's pointer directly, so *out is not written when the node is
	   closed. */
	return boardio_ioctl(__func__, _Fd_Arr[SLOT_KEY], 1, KEY_GET_RESULT, out, "KEY_GET_RESULT");
}

int yq_dev_drv_ext_set_rs485_rtsn(int value)
{
	int ok = boardio_ioctl(__func__, _Fd_Arr[SLOT_DRV_EXT], 1, DRV_EXT_SET_RS485_RTSN, &value,
			       "DRV_EXT_SET_RS485_RTSN");
	/* This line is printed after a failure too, so it does not signal success. */
	printf("%s line%d\n", __func__, 998);
	return ok;
}
