/* Descriptor table and the one ioctl step shared by libboardio's files. */
#ifndef BOARDIO_INTERNAL_H
#define BOARDIO_INTERNAL_H

enum {
	SLOT_ALARM_IN = 0,
	SLOT_ALARM_OUT = 1,
	SLOT_LED = 2,
	SLOT_BUZZER = 3,
	SLOT_KEY = 4,
	SLOT_UART0 = 5,
	SLOT_DRV_EXT = 9,
	SLOT_COUNT = 10,
	UART_PORTS = 4
};

extern int _Fd_Arr[SLOT_COUNT];

/* Issues cmd on fd for the operation name. fd -1 prints "%s Ioctl Error
 * fd[%d]" and gives 0 (unless check_fd is 0); a negative result prints the
 * failure line, with cmd_name between the name and "Ioctl Error" when given.
 * Returns 1 when the ioctl returned 0. */
int boardio_ioctl(const char *name, int fd, int check_fd, unsigned long cmd, void *arg,
		  const char *cmd_name);

#endif
