/* libboardio: the Linux watchdog /dev/watchdog. Closing does not write the
 * magic close character, so a closed but enabled watchdog still resets. */
#include "boardio_internal.h"
#include "yq_boardio.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdio.h>
#include <unistd.h>

/* Keeps one process-wide watchdog descriptor in fd_watchdog and sends every command through
   boardio_ioctl. The enable, timeout, keepalive and reset calls share that descriptor, so
   yq_dev_open_watchdog has to succeed before them. Closing sets it back to -1, which lets a later
   open start again. */
#define WATCHDOG_NODE "/dev/watchdog"
#define RESET_TIMEOUT_SECONDS 1

static int fd_watchdog = -1;

/* Returns 1 while no descriptor is held and 0 while one is open; it never opens the node itself. */
int yq_dev_init_watchdog(void)
{
	if (fd_watchdog < 0) {
		fd_watchdog = -1;
		return 1;
	}
	printf("watchdog is opened, please close the watchdog\n");
	return 0;
}

int yq_dev_open_watchdog(void)
{
	if (fd_watchdog != -1) {
		printf("%s already opend fd[%d]\n", __func__, fd_watchdog);
		return fd_watchdog;
	}
	int fd = open(WATCHDOG_NODE, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		printf("DEVICE OPEN Error... Watchdog       fd[%d]\n", fd);
		return fd;
	}
	printf("DEVICE OPEN... Watchdog        fd[%d]\n", fd);
	/* Stored only after a successful open, so a failed attempt leaves -1 and can be retried. */
	fd_watchdog = fd;
	return fd;
}

void yq_dev_close_watchdog(void)
{
	if (fd_watchdog == -1)
		return;
	printf("CLOSE[%d]\n", fd_watchdog);
	close(fd_watchdog);
	fd_watchdog = -1;
}

int yq_dev_wtg_enable(void)
{
	int options = WDIOS_ENABLECARD;
	return boardio_ioctl(__func__, fd_watchdog, 1, WDIOC_SETOPTIONS, &options, NULL);
}

int yq_dev_wtg_set_timeout(int seconds)
{
	return boardio_ioctl(__func__, fd_watchdog, 1, WDIOC_SETTIMEOUT, &seconds, "WDIOC_SETTIMEOUT");
}

int yq_dev_wtg_alive(void)
{
	int dummy = 0;
	return boardio_ioctl(__func__, fd_watchdog, 1, WDIOC_KEEPALIVE, &dummy, "WDIOC_KEEPALIVE");
}

int yq_dev_system_reset(void)
{
	/* With a one-second timeout a running watchdog soon expires unless a keepalive arrives. */
	int seconds = RESET_TIMEOUT_SECONDS;
	int ok = boardio_ioctl(__func__, fd_watchdog, 1, WDIOC_SETTIMEOUT, &seconds, "WDIOC_SETTIMEOUT");
	printf("%s line%d\n", __func__, 952);
	return ok;
}
