/* Kernel-side helpers of the board drivers: the outside GPIO and
 * board-information functions they call, the buzzer's exported front-key
 * hook, and the few calls that differ between the 4.9 and 6.1 kernels. */
#ifndef BOARD_KERNEL_H
#define BOARD_KERNEL_H

#include <linux/version.h>
#include <linux/types.h>
#include <linux/device.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/poll.h>

/* Board GPIO module. direction 0 input, 1 output; levels in bit 0. */
int api_gpio_output_enable(unsigned int group, unsigned int direction, unsigned int bit);
int api_gpio_output_ctrl(unsigned int group, unsigned int level, unsigned int bit);
int api_gpio_input_ctrl(unsigned int group, unsigned int bit);
int zuv_check_model(void);
int zuv_check_active_ch(int model);

/* Exported by the buzzer module for front-key handling elsewhere. */
void drv_buzz_chk_from_frontkey(u64 key);

/* GPIO group carrying every discrete pin of the board. */
#define BOARD_GPIO_GROUP 12
/* Models 0 to 2 are the known boards. */
#define BOARD_MODEL_KNOWN(model) ((unsigned int)(model) <= 2)

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
#define board_class_create(name) class_create(name)
#else
#define board_class_create(name) class_create(THIS_MODULE, name)
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 15, 0)
#define BOARD_TIMER_ARG struct timer_list *timer
#define board_timer_setup(timer, fn) timer_setup(timer, fn, 0)
#define board_timer_unused() ((void)timer)
#else
#define BOARD_TIMER_ARG unsigned long data
#define board_timer_setup(timer, fn) setup_timer(timer, fn, 0)
#define board_timer_unused() ((void)data)
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0)
#define board_access_ok(is_write, addr, size) access_ok(addr, size)
#else
#define board_access_ok(is_write, addr, size) \
	access_ok((is_write) ? VERIFY_WRITE : VERIFY_READ, addr, size)
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
typedef __poll_t board_poll_t;
#else
typedef unsigned int board_poll_t;
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 8, 0)
#include <generated/utsrelease.h>
#define BOARD_VERMAGIC UTS_RELEASE
#else
#include <linux/vermagic.h>
#define BOARD_VERMAGIC VERMAGIC_STRING
#endif

/* The user range a command's size field names is checked before it acts:
 * writable for read commands, readable for write commands. */
static inline int board_ioctl_range_ok(unsigned int cmd, unsigned long arg)
{
	unsigned int size = _IOC_SIZE(cmd);

	if (size == 0)
		return 1;
	if (_IOC_DIR(cmd) & _IOC_READ)
		return board_access_ok(1, (void __user *)arg, size);
	if (_IOC_DIR(cmd) & _IOC_WRITE)
		return board_access_ok(0, (void __user *)arg, size);
	return 1;
}

#endif
