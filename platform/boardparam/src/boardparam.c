/* libboardparam on the host: the vendor code lives in one file, replaced by
 * writing a temporary file beside it and renaming it over. */
#define _GNU_SOURCE
#include "boardparam.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Keeps one text in a file whose path is looked up afresh on each call, so a changed environment
   variable takes effect at once. Reading treats a missing file as an empty code, while other
   failures are errors. Writing finishes a temporary copy before it touches the target. */
static const char *vendor_file(void)
{
	const char *path = secure_getenv(BOARDPARAM_FILE_ENV);
	return path && path[0] ? path : BOARDPARAM_DEFAULT_FILE;
}

int boardparam_get_vendor(char *buf)
{
	buf[0] = '\0';
	int fd = open(vendor_file(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? 0 : -1;
	size_t length = 0;
	while (length < BOARDPARAM_VENDOR_MAX - 1) {
		ssize_t n = read(fd, buf + length, BOARDPARAM_VENDOR_MAX - 1 - length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			close(fd);
			buf[0] = '\0';
			return -1;
		}
		if (n == 0)
			break;
		length += (size_t)n;
	}
	close(fd);
	buf[length] = '\0';
	return 0;
}

int boardparam_set_vendor(const char *vendor)
{
	const char *path = vendor_file();
	char temp[4096];
	if (snprintf(temp, sizeof(temp), "%s.XXXXXX", path) >= (int)sizeof(temp))
		return -1;
	int fd = mkstemp(temp);
	if (fd < 0)
		return -1;
	size_t length = strnlen(vendor, BOARDPARAM_VENDOR_MAX - 1);
	size_t written = 0;
	while (written < length) {
		ssize_t n = write(fd, vendor + written, length - written);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		written += (size_t)n;
	}
	/* The bytes must be on disk before the rename, or a crash could leave the final name on an
	   incomplete file. After a short write the old file stays. */
	int ok = written == length && fsync(fd) == 0;
	if (close(fd) != 0)
		ok = 0;
	if (!ok || rename(temp, path) != 0) {
		unlink(temp);
		return -1;
	}
	return 0;
}
