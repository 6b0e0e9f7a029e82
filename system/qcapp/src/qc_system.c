/* qcapp's outside world on the machine itself: paths under one root,
 * commands run from argument lists (never through a shell), mount(2),
 * nanosleep and the SIOCGIFADDR request. */
#define _GNU_SOURCE
#include "app_qc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Implements the qc_system hooks with real system calls and holds the table through which the
   program reaches them. qc_set_system copies a caller's table into current_system; if none was
   set, the first qc_sys call fills in the defaults. qc_path and qc_sleep_ms look the table up on
   each call, so a newly set one applies from then on. Foreground commands are waited for in
   run_command, while a background one has to be passed to the stop hook to be reaped. */
static struct qc_system current_system;
static int system_set;

static int run_command(const struct qc_command *command, long *pid, void *ctx)
{
	(void)ctx;
	/* Puts this program's earlier lines ahead of the command's output when both go to the same
	   place. */
	fflush(stdout);
	pid_t child = fork();
	if (child < 0)
		return -1;
	if (child == 0) {
		if (command->cwd && chdir(command->cwd) != 0)
			_exit(127);
		if (command->output) {
			/* Opened after chdir, so a relative output path counts from cwd. O_CLOEXEC drops the
			   extra descriptor at exec, while the copy made by dup2 stays open as standard output. */
			int fd = open(command->output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
				_exit(127);
		}
		execvp(command->argv[0], (char *const *)command->argv);
		/* Reached only when exec failed. _exit leaves the stdio state copied from the parent
		   alone, and a waiting caller sees 127, not -1. */
		_exit(127);
	}
	if (command->background) {
		if (pid)
			*pid = child;
		/* 0 means only that the fork worked; a failed exec in the child does not show here. */
		return 0;
	}
	int status = 0;
	while (waitpid(child, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void stop_command(long pid, void *ctx)
{
	(void)ctx;
	/* kill treats 0 and negative numbers as process groups, which would reach far more than one
	   command. */
	if (pid <= 0)
		return;
	kill((pid_t)pid, SIGINT);
	while (waitpid((pid_t)pid, NULL, 0) < 0 && errno == EINTR) {
	}
}

static int mount_disk(const char *source, const char *target, const char *fstype, void *ctx)
{
	(void)ctx;
	return mount(source, target, fstype, 0, NULL);
}

static int umount_disk(const char *target, void *ctx)
{
	(void)ctx;
	return umount(target);
}

static void sleep_for(unsigned int ms, void *ctx)
{
	(void)ctx;
	/* 3500 ms becomes 3 s and 500000000 ns, keeping the nanoseconds below one second. */
	struct timespec left = { ms / 1000, (long)(ms % 1000) * 1000000L };
	/* An interrupted nanosleep writes the remaining time into left, so the loop sleeps only the
	   rest. */
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

static int interface_address(const char *ifname, uint32_t *address, void *ctx)
{
	(void)ctx;
	/* The socket merely carries the ioctl; nothing is sent on it. */
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct ifreq request;
	memset(&request, 0, sizeof(request));
	snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", ifname);
	int ret = ioctl(fd, SIOCGIFADDR, &request);
	close(fd);
	if (ret != 0)
		return -1;
	struct sockaddr_in in;
	memcpy(&in, &request.ifr_addr, sizeof(in));
	*address = in.sin_addr.s_addr;
	return 0;
}

void qc_system_defaults(struct qc_system *sys)
{
	memset(sys, 0, sizeof(*sys));
	sys->root = "";
	sys->port = QC_SERVER_PORT;
	sys->run = run_command;
	sys->stop = stop_command;
	sys->mount = mount_disk;
	sys->umount = umount_disk;
	sys->sleep_ms = sleep_for;
	sys->get_ipv4 = interface_address;
}

void qc_set_system(const struct qc_system *sys)
{
	/* The struct is copied, but the root string and ctx still belong to the caller and must stay
	   valid while in use. */
	current_system = *sys;
	system_set = 1;
}

const struct qc_system *qc_sys(void)
{
	if (!system_set) {
		qc_system_defaults(&current_system);
		system_set = 1;
	}
	return &current_system;
}

char *qc_path(char *buf, size_t size, const char *path)
{
	const char *root = qc_sys()->root ? qc_sys()->root : "";
	/* A slash is added only between a root and a relative path: "/tmp/qc" and "rtc_test" give
	   "/tmp/qc/rtc_test". Results too long for buf are cut. */
	if (root[0] && path[0] != '/')
		snprintf(buf, size, "%s/%s", root, path);
	else
		snprintf(buf, size, "%s%s", root, path);
	return buf;
}

void qc_sleep_ms(unsigned int ms)
{
	qc_sys()->sleep_ms(ms, qc_sys()->ctx);
}
