/* QC mode and board identity: the QC disk with its marker file (and the QC
 * server address in it), and the board type, hardware address and firmware
 * version from the kernel command line. */
#include "app_qc.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Decides whether the run is in QC mode and fills qc_board, the identity strings that the session
   later sends and connects with. initQC mounts the first USB disk's first partition and takes the
   server address from the marker file; cmdline_init fills the other fields from the kernel command
   line. Both load their file with read_text and cut values out with qc_value_after. File and
   device paths pass through qc_path, so they follow the root of the current qc_system. */
#define TEXT_MAX 2048
#define MOUNT_DIR "/mnt/qcusb"
#define MARKER_NAME "/zuv_qc_mode_on.txt"
#define USB_DISK_LETTERS "abcdefghijklmnop"

struct qc_identity qc_board;

/* The first match of key wins, even inside a longer word, and key has to bring its own "=". With
   key "fw_ver=", the text "fw_ver=1.2 quiet" gives "1.2". */
void qc_value_after(const char *text, const char *key, char out[QC_ID_MAX])
{
	out[0] = '\0';
	const char *at = strstr(text, key);
	if (!at)
		return;
	at += strlen(key);
	size_t length = 0;
	/* The limit keeps the last byte of out for the terminator. The cast is needed because isspace
	   is undefined for negative char values. */
	while (length < QC_ID_MAX - 1 && at[length] && !isspace((unsigned char)at[length]))
		length++;
	memcpy(out, at, length);
	out[length] = '\0';
}

void qc_board_type(const char *cmdline, char out[QC_ID_MAX])
{
	const char *kesto2 = strstr(cmdline, "kesto2");
	const char *chip = strstr(cmdline, "3519A");
	/* The order of the two words matters: "3519A" ahead of "kesto2" gives "3519A_2", behind it
	   "KESTO2". Without "kesto2", the presence of "3519A" alone decides. */
	if (kesto2)
		snprintf(out, QC_ID_MAX, "%s", chip && chip < kesto2 ? "3519A_2" : "KESTO2");
	else
		snprintf(out, QC_ID_MAX, "%s", chip ? "3519A" : "KESTO");
}

/* Reads at most size - 1 bytes of path as a text; -1 when it cannot be
 * opened, -2 when the read failed (text empty). */
static int read_text(const char *path, char *text, size_t size)
{
	text[0] = '\0';
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	size_t length = 0;
	int ret = 0;
	/* One read may return less than asked, so it repeats until the end of the file or a full
	   buffer; a longer file is cut at size - 1 bytes. */
	while (length < size - 1) {
		ssize_t n = read(fd, text + length, size - 1 - length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			ret = -2;
		if (n <= 0)
			break;
		length += (size_t)n;
	}
	close(fd);
	/* A read that fails midway drops what was collected, so callers do not parse half a text. */
	text[ret == 0 ? length : 0] = '\0';
	return ret;
}

/* 1 when the link /sys/block/sd<letter> points below a USB device. */
static int usb_disk(char letter)
{
	char link[64];
	char path[512];
	char target[512];
	snprintf(link, sizeof(link), "/sys/block/sd%c", letter);
	/* readlink does not terminate its result, so one byte of target is held back for the 0 added
	   below. */
	ssize_t n = readlink(qc_path(path, sizeof(path), link), target, sizeof(target) - 1);
	if (n <= 0)
		return 0;
	target[n] = '\0';
	return strstr(target, "usb") != NULL;
}

void get_usb_dev(char *dev, size_t size)
{
	dev[0] = '\0';
	for (const char *letter = USB_DISK_LETTERS; *letter; letter++) {
		if (usb_disk(*letter)) {
			snprintf(dev, size, "/dev/sd%c1", *letter);
			return;
		}
	}
}

int qc_usb_device_count(void)
{
	int count = 0;
	char path[512];
	char node[64];
	/* Disks are counted, not partitions: a USB disk with two partitions adds 1. */
	for (const char *letter = USB_DISK_LETTERS; *letter; letter++)
		count += usb_disk(*letter);
	for (int mouse = 0; mouse < 2; mouse++) {
		snprintf(node, sizeof(node), "/dev/input/mouse%d", mouse);
		if (access(qc_path(path, sizeof(path), node), F_OK) == 0)
			count++;
	}
	return count;
}

static void make_dir(const char *dir)
{
	char path[512];
	/* A failure is only printed, as the directory usually exists already. */
	if (mkdir(qc_path(path, sizeof(path), dir), 0755) != 0)
		printf("%s %s exists..\n", __func__, path);
}

int initQC(void)
{
	const struct qc_system *sys = qc_sys();
	char mount_dir[512];
	char dev[64];
	char dev_path[512];
	char marker[600];
	char text[TEXT_MAX];

	/* The parent comes first, since mkdir creates a single level. */
	make_dir("/mnt");
	make_dir(MOUNT_DIR);
	qc_path(mount_dir, sizeof(mount_dir), MOUNT_DIR);
	/* Takes off a mount left by an earlier run. The result is ignored because having nothing
	   mounted is normal. */
	sys->umount(mount_dir, sys->ctx);

	get_usb_dev(dev, sizeof(dev));
	if (dev[0])
		qc_path(dev_path, sizeof(dev_path), dev);
	else
		dev_path[0] = '\0';
	/* With no disk the mount hook is not called, and -1 leads into the same error exit as a failed
	   mount. */
	int ret = dev[0] ? sys->mount(dev_path, mount_dir, "vfat", sys->ctx) : -1;
	if (ret != 0) {
		printf("%s mount error!!! ret[%d] [%s]->[%s]\n", __func__, ret, dev_path, mount_dir);
		return 0;
	}
	printf("%s mounted [%s]->[%s]\n", __func__, dev_path, mount_dir);

	snprintf(marker, sizeof(marker), "%s%s", mount_dir, MARKER_NAME);
	if (access(marker, F_OK) != 0) {
		printf("NOT EXIST %s \n", marker);
		return 0;
	}
	ret = read_text(marker, text, sizeof(text));
	if (ret == -1) {
		printf("%s OPEN ERROR\n", marker);
		return 0;
	}
	/* An unreadable or empty marker is reported but still counts as QC mode, as the file's
	   presence decides; server_ip then keeps the value it had. */
	if (ret == -2 || text[0] == '\0')
		printf("%s READ ERROR\n", marker);
	if (strstr(text, "pcp=")) {
		qc_value_after(text, "pcp=", qc_board.server_ip);
		printf("server ip [%s]\n", qc_board.server_ip);
	}
	return 1;
}

void cmdline_init(void)
{
	char path[512];
	char text[TEXT_MAX];
	int ret = read_text(qc_path(path, sizeof(path), "/proc/cmdline"), text, sizeof(text));
	/* Both error exits come before any field of qc_board is written. */
	if (ret == -1) {
		printf("CMDLINE OPEN ERROR\n");
		return;
	}
	if (ret == -2) {
		printf("CMDLINE READ ERROR\n");
		return;
	}
	qc_value_after(text, "model_type=", qc_board.model_type);
	qc_value_after(text, "ethaddr=", qc_board.ethaddr);
	qc_value_after(text, "fw_ver=", qc_board.fw_ver);
	if (qc_board.model_type[0])
		printf("MODEL TYPE [%s]\n", qc_board.model_type);
	if (qc_board.ethaddr[0])
		printf("ETHADDR [%s]\n", qc_board.ethaddr);
	if (qc_board.fw_ver[0])
		printf("FW_VER [%s]\n", qc_board.fw_ver);
	qc_board_type(text, qc_board.board_type);
	printf("BOARD_TYPE [%s]\n", qc_board.board_type);
}
