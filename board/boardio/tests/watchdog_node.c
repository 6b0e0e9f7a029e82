/* A stand-in /dev/watchdog for the libboardio tests: accepts the watchdog
 * commands (the kernel stand-in records each one) and nothing else. */
#include <linux/fs.h>
#include <linux/watchdog.h>

#include <kstandin/kstandin.h>

#include "watchdog_node.h"

static long watchdog_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	(void)filp;
	(void)arg;
	switch (cmd) {
	case WDIOC_SETOPTIONS:
	case WDIOC_SETTIMEOUT:
	case WDIOC_KEEPALIVE:
		return 0;
	default:
		return -ENOTTY;
	}
}

static const struct file_operations watchdog_fops = {
	.unlocked_ioctl = watchdog_ioctl,
};

int test_watchdog_node_add(void)
{
	return kstandin_add_node("watchdog", &watchdog_fops);
}
