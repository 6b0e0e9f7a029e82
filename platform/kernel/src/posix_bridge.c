/* The bridge of <kstandin/posix_bridge.h>: interposes the C library's file
 * calls in the test program and keeps a table from descriptors to stand-in
 * files. Each stand-in file holds a real descriptor on /dev/null, so its
 * number is unique and close() of an unknown descriptor stays correct. */
#define _GNU_SOURCE
#include <kstandin/kstandin.h>
#include <kstandin/posix_bridge.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#define MAX_FDS 1024
#define MAX_ALIASES 16
#define PATH_LEN 512

static pthread_mutex_t bridge_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct kfile *files[MAX_FDS];
static char dev_dir[PATH_LEN] = "/dev";
static struct {
	char path[PATH_LEN];
	char target[PATH_LEN];
} aliases[MAX_ALIASES];
static int alias_count;

typedef int (*open_fn)(const char *, int, ...);
typedef int (*close_fn)(int);
typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*ioctl_fn)(int, unsigned long, ...);

/* RTLD_NEXT finds the next definition in the search order after this one; a plain call to open or
   read here would land in the bridge again. */
static void *next_symbol(const char *name)
{
	return dlsym(RTLD_NEXT, name);
}

void kposix_set_dev_dir(const char *dir)
{
	pthread_mutex_lock(&bridge_mutex);
	/* The folder is given without a slash at its end, since node_of expects the slash right after
	   it. */
	snprintf(dev_dir, sizeof(dev_dir), "%s", dir ? dir : "/dev");
	pthread_mutex_unlock(&bridge_mutex);
}

int kposix_alias(const char *path, const char *target)
{
	pthread_mutex_lock(&bridge_mutex);
	int ret = -1;
	/* With 16 aliases held, a further one is not stored and the call returns -1. */
	if (alias_count < MAX_ALIASES) {
		snprintf(aliases[alias_count].path, PATH_LEN, "%s", path);
		snprintf(aliases[alias_count].target, PATH_LEN, "%s", target);
		alias_count++;
		ret = 0;
	}
	pthread_mutex_unlock(&bridge_mutex);
	return ret;
}

void kposix_clear_aliases(void)
{
	pthread_mutex_lock(&bridge_mutex);
	alias_count = 0;
	pthread_mutex_unlock(&bridge_mutex);
}

int kposix_open_count(void)
{
	int count = 0;
	pthread_mutex_lock(&bridge_mutex);
	for (int i = 0; i < MAX_FDS; i++)
		count += files[i] != NULL;
	pthread_mutex_unlock(&bridge_mutex);
	return count;
}

static struct kfile *file_of(int fd)
{
	if (fd < 0 || fd >= MAX_FDS)
		return NULL;
	pthread_mutex_lock(&bridge_mutex);
	struct kfile *file = files[fd];
	pthread_mutex_unlock(&bridge_mutex);
	return file;
}

/* Stand-in node named by path, if any, copied into node. */
static int node_of(const char *path, char *node, size_t size)
{
	pthread_mutex_lock(&bridge_mutex);
	size_t dir_len = strlen(dev_dir);
	/* The node name must be the single part after the folder. With /dev, dir_len is 4:
	   /dev/drv_ext gives drv_ext, while /devices/x fails on the slash at index 4 and /dev/bus/usb
	   on its second slash. */
	int match = strncmp(path, dev_dir, dir_len) == 0 && path[dir_len] == '/' &&
		    strchr(path + dir_len + 1, '/') == NULL;
	if (match)
		snprintf(node, size, "%s", path + dir_len + 1);
	pthread_mutex_unlock(&bridge_mutex);
	/* node is filled only on a match, so match has to be tested first. */
	return match && kdev_exists(node);
}

static int bridged_open(const char *path, int flags, mode_t mode, const char *next)
{
	open_fn real_open = (open_fn)next_symbol(next);
	char node[64];
	if (node_of(path, node, sizeof(node))) {
		/* The number is reserved before the driver's open runs, so running out of descriptors
		   never leaves a driver file open. */
		int fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
		if (fd < 0)
			return -1;
		if (fd >= MAX_FDS) {
			((close_fn)next_symbol("close"))(fd);
			errno = EMFILE;
			return -1;
		}
		int err = 0;
		struct kfile *file = kdev_open(node, (flags & O_NONBLOCK) != 0, &err);
		if (!file) {
			((close_fn)next_symbol("close"))(fd);
			/* err holds a negative errno, as drivers return it: -19 becomes errno 19. */
			errno = -err;
			return -1;
		}
		pthread_mutex_lock(&bridge_mutex);
		files[fd] = file;
		pthread_mutex_unlock(&bridge_mutex);
		return fd;
	}

	char target[PATH_LEN] = "";
	pthread_mutex_lock(&bridge_mutex);
	/* The loop runs to the end, so of several aliases for one path the one added last wins. */
	for (int i = 0; i < alias_count; i++)
		if (strcmp(aliases[i].path, path) == 0)
			snprintf(target, sizeof(target), "%s", aliases[i].target);
	pthread_mutex_unlock(&bridge_mutex);
	if (target[0])
		return real_open(target, flags, mode);
	/* A prefix test, so /dev/watchdog0 is refused too. An alias for such a path has been followed
	   by now and still works. */
	if (strncmp(path, "/dev/watchdog", strlen("/dev/watchdog")) == 0) {
		errno = ENOENT;
		return -1;
	}
	return real_open(path, flags, mode);
}

/* open and open64 take the mode only with O_CREAT or O_TMPFILE. */
#define BRIDGED_OPEN(fn)                                                \
	int fn(const char *path, int flags, ...)                        \
	{                                                               \
		mode_t mode = 0;                                        \
		if (flags & (O_CREAT | O_TMPFILE)) {                    \
			va_list args;                                   \
			va_start(args, flags);                          \
			mode = (mode_t)va_arg(args, int);               \
			va_end(args);                                   \
		}                                                       \
		return bridged_open(path, flags, mode, #fn);            \
	}

/* Programs built for large files may call open64 instead of open, so both are caught, and each
   forwards to the function of its own name. */
BRIDGED_OPEN(open)
BRIDGED_OPEN(open64)

int close(int fd)
{
	struct kfile *file = NULL;
	if (fd >= 0 && fd < MAX_FDS) {
		pthread_mutex_lock(&bridge_mutex);
		file = files[fd];
		/* The entry goes before the real close below. In the other order another thread could be
		   given the same number and have its new entry wiped. */
		files[fd] = NULL;
		pthread_mutex_unlock(&bridge_mutex);
	}
	if (file)
		kdev_close(file);
	return ((close_fn)next_symbol("close"))(fd);
}

static ssize_t kernel_result(long ret)
{
	if (ret >= 0)
		return ret;
	/* A result of -22 becomes errno 22 and -1; -512, a kernel-only code, becomes EINTR. */
	errno = (ret == -512 /* ERESTARTSYS */) ? EINTR : (int)-ret;
	return -1;
}

ssize_t read(int fd, void *buf, size_t count)
{
	struct kfile *file = file_of(fd);
	if (file)
		return kernel_result(kdev_read(file, buf, count));
	return ((read_fn)next_symbol("read"))(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
	struct kfile *file = file_of(fd);
	if (file)
		return kernel_result(kdev_write(file, buf, count));
	return ((write_fn)next_symbol("write"))(fd, buf, count);
}

int ioctl(int fd, unsigned long request, ...)
{
	va_list args;
	va_start(args, request);
	void *arg = va_arg(args, void *);
	va_end(args);
	struct kfile *file = file_of(fd);
	if (file)
		return (int)kernel_result(kdev_ioctl(file, (unsigned int)request, arg));
	return ((ioctl_fn)next_symbol("ioctl"))(fd, request, arg);
}
