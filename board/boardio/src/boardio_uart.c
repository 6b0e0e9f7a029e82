/* libboardio: serial ports /dev/ttyAMA0-3 in slots 5 to 8, raw terminal
 * set-up and single reads and writes. */
#include "boardio_internal.h"
#include "yq_boardio.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

/* Opens, configures and closes the serial ports and moves bytes through them, using the descriptor
   table shared with the board nodes. A port must be opened before yq_drv_uart_act_init can set its
   line parameters, and reads and writes follow on the same descriptor. Port numbers are checked
   before they index the table, and both transfer calls run through uart_transfer, which logs
   empty, failed and short results. */
#define UART_PATH_FORMAT "/dev/ttyAMA%d"

static int port_valid(long port)
{
	/* The long parameter serves signed and unsigned callers: 4294967295 is either kept as a large
	   value or becomes -1, and both are refused. */
	return port >= 0 && port < UART_PORTS;
}

static int *port_slot(int port)
{
	/* Port 2 maps to slot 7. The port must have passed port_valid, as a larger one would reach the
	   extension node's slot or leave the table. */
	return &_Fd_Arr[SLOT_UART0 + port];
}

int yq_dev_uart_open(int port)
{
	char path[32];
	if (!port_valid(port)) {
		printf("DEVICE OPEN... Worng Uart%d\n", port);
		return -1;
	}
	int *slot = port_slot(port);
	if (*slot != -1) {
		printf("%s already opend fd[%d]\n", __func__, *slot);
		return *slot;
	}
	snprintf(path, sizeof(path), UART_PATH_FORMAT, port);
	/* O_NOCTTY stops the serial line from becoming the process's controlling terminal, where line
	   events could signal the process. */
	int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		printf("DEVICE OPEN Error... Uart%d     fd[%d]\n", port, fd);
		return fd;
	}
	printf("DEVICE OPEN... Uart%d      fd[%d]\n", port, fd);
	*slot = fd;
	return fd;
}

int yq_dev_uart_close(int port)
{
	char path[32];
	/* The path is built before the check because the error message prints it too. Even the longest
	   int fits in 32 bytes. */
	snprintf(path, sizeof(path), UART_PATH_FORMAT, port);
	if (!port_valid(port)) {
		printf("%s %s worng uart id[%d]\n", __func__, path, port);
		return 0;
	}
	int *slot = port_slot(port);
	if (*slot == -1) {
		printf("%s It is not open. fd[%d]\n", __func__, *slot);
		/* Closing a port that is not open counts as success, unlike a wrong port number. */
		return 1;
	}
	int fd = *slot;
	*slot = -1;
	close(fd);
	printf("%s %s closed fd[%d]\n", __func__, path, fd);
	return 1;
}

static speed_t baud_speed(int baud)
{
	static const struct {
		int baud;
		speed_t speed;
	} speeds[] = {
		{ 1200, B1200 },   { 2400, B2400 },   { 4800, B4800 },
		{ 9600, B9600 },   { 19200, B19200 }, { 38400, B38400 },
		{ 57600, B57600 }, { 115200, B115200 }, { 230400, B230400 },
	};
	for (size_t i = 0; i < sizeof(speeds) / sizeof(speeds[0]); i++)
		if (speeds[i].baud == baud)
			return speeds[i].speed;
	/* 0 can mean "not found" because no speed in the table has that value; the one constant equal
	   to 0 is B0, which is not listed. */
	return 0;
}

int yq_drv_uart_act_init(int port, int baud, int databits, int parity, int stopbits)
{
	static const tcflag_t sizes[] = { CS5, CS6, CS7, CS8 };
	if (!port_valid(port)) {
		printf("%s Worng Uart Device uart[%d]\n", __func__, port);
		return 0;
	}
	int fd = *port_slot(port);
	if (fd == -1) {
		printf("%s Worng Uart Device fd[%d]\n", __func__, fd);
		return 0;
	}

	speed_t speed = baud_speed(baud);
	if (!speed) {
		printf("%s baudrate range out [%d]\n", __func__, baud);
		speed = B9600;
	}
	if (databits < 5 || databits > 8) {
		printf("%s databit range out [%d]\n", __func__, databits);
		databits = 8;
	}
	if (parity < 0 || parity > 2) {
		printf("%s parity range out [%d]\n", __func__, parity);
		parity = 0;
	}
	if (stopbits != 1 && stopbits != 2) {
		printf("%s stopbits range out [%d]\n", __func__, stopbits);
		stopbits = 1;
	}

	/* No input, output or local processing; every control character 0,
	 * so a read returns at once with what is there. */
	struct termios tio;
	memset(&tio, 0, sizeof(tio));
	/* Data bits index the size table from 5, so 8 picks sizes[3], CS8. The range check above must
	   come first. CREAD turns the receiver on. */
	tio.c_cflag = CREAD | sizes[databits - 5];
	if (stopbits == 2)
		tio.c_cflag |= CSTOPB;
	/* PARENB alone means even parity and PARODD switches it to odd; parity 0 sets neither. */
	if (parity == 1)
		tio.c_cflag |= PARENB | PARODD;
	else if (parity == 2)
		tio.c_cflag |= PARENB;
	cfsetispeed(&tio, speed);
	cfsetospeed(&tio, speed);

	/* Drops input received but not yet read, so bytes taken in under the old settings are not
	   mixed with new ones. */
	tcflush(fd, TCIFLUSH);
	if (tcsetattr(fd, TCSANOW, &tio) != 0) {
		printf("%s tcsetattr error fd[%d]\n", __func__, fd);
		return 0;
	}
	return 1;
}

/* One read or write on a port, reporting an empty, failed or short result;
 * verb and noun fill the messages ("Write"/"Write" or "read"/"Read"). */
static int uart_transfer(const char *name, unsigned int port, int is_write, void *buf,
			 unsigned int size, const char *verb, const char *noun)
{
	if (!port_valid(port)) {
		printf("%s Worng Uart Device uart[%d]\n", name, (int)port);
		return 0;
	}
	int fd = *port_slot((int)port);
	int ret = (int)(is_write ? write(fd, buf, size) : read(fd, buf, size));
	/* The -1 case must come before the size comparison, where the cast would turn it into a huge
	   number. A read of 10 bytes that yields 4 logs both numbers and returns 4, so the caller has
	   to handle the rest. */
	if (ret == 0)
		printf("%s %s no data! %s size[%d] ret[%d]", name, verb, noun, (int)size, ret);
	else if (ret == -1)
		printf("%s %s error", name, verb);
	else if ((unsigned int)ret < size)
		printf("%s %s size[%d] ret[%d]", name, verb, (int)size, ret);
	return ret;
}

int yq_drv_uart_act_wrtie(unsigned int port, const void *data, unsigned int size)
{
	/* The cast drops const only to fit the shared buffer parameter; with is_write set, the data is
	   only read. */
	return uart_transfer(__func__, port, 1, (void *)data, size, "Write", "Write");
}

int yq_drv_uart_act_read(unsigned int port, void *buf, unsigned int size)
{
	return uart_transfer(__func__, port, 0, buf, size, "read", "Read");
}
