/* Command proxy process: the host side sends one request datagram and gets a
 * descriptor back (a per-request socket for system results, the command's
 * output pipe for popen); the child serves requests one at a time, each
 * system run in a worker process of its own. */
#define _GNU_SOURCE
#include "bl_proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bl_cmd_redact.h"
#include "bl_thread.h"

#define PROXY_TIMEOUT_S 600
#define RECV_BUF_SIZE 4096

#define PROXY_ERR(fmt, ...)                                                                        \
    printf("[file]:%s ,[func: %s ,Line: %d] error: " fmt, "bl_proxy", __func__, __LINE__, ##__VA_ARGS__)

int gs_proxy_pipe[2] = {-1, -1};
pthread_mutex_t gs_proxy_mutex = PTHREAD_MUTEX_INITIALIZER;
pid_t gs_proxy_child_pid;

static pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_started;
static int32_t g_start_result;
static pid_t g_host_pid;

/* Sends a descriptor-passing message: zero byte and status, plus fd when
 * the status is 0. */
static int send_fd(int sock, int fd, uint8_t status)
{
    uint8_t data[2] = {0, status};
    struct iovec iov = {.iov_base = data, .iov_len = sizeof data};
    union {
        struct cmsghdr hdr;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1};
    if (status == 0) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    }
    return sendmsg(sock, &msg, MSG_NOSIGNAL) == (ssize_t)sizeof data ? 0 : -1;
}

/* Receives one descriptor message: the descriptor, the negative status, or
 * -1 on a receive failure. */
static int bl_proxy_recv_fd(int sock)
{
    char buf[RECV_BUF_SIZE];
    for (;;) {
        union {
            struct cmsghdr hdr;
            char buf[CMSG_SPACE(sizeof(int))];
        } control;
        struct iovec iov = {.iov_base = buf, .iov_len = sizeof buf};
        struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf,
                             .msg_controllen = sizeof control.buf};
        ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (n == 0) {
            PROXY_ERR("connection closed by server \n");
            return -1;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            PROXY_ERR("recvmsg error: %s \n", strerror(errno));
            return -1;
        }
        int fd = -1;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
                memcpy(&fd, CMSG_DATA(c), sizeof fd);
        char *zero = memchr(buf, 0, (size_t)n);
        if (zero == NULL) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        if (zero != buf + n - 2) {
            PROXY_ERR("message format error \n");
            if (fd >= 0)
                close(fd);
            return -1;
        }
        int status = (uint8_t)buf[n - 1];
        if (zero > buf && write(2, buf, (size_t)(zero - buf)) != zero - buf) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        if (status == 0 && fd < 0) {
            PROXY_ERR("status = 0 but no fd \n");
            return -1;
        }
        if (status != 0) {
            if (fd >= 0)
                close(fd);
            return -status;
        }
        return fd;
    }
}

static void default_signals(void)
{
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
}

static void *bl_proxy_wait_child(void *arg)
{
    (void)arg;
    for (;;) {
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
        sleep(1);
    }
    return NULL;
}

/* The host is gone once this process has another parent than the host. */
static void *bl_proxy_monitor_ppid(void *arg)
{
    (void)arg;
    for (;;) {
        pid_t parent = getppid();
        if (parent == 1 || parent != g_host_pid)
            kill(getpid(), SIGKILL);
        sleep(2);
    }
    return NULL;
}

static void serve_system(int host_sock, const char *cmd)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        send_fd(host_sock, -1, 1);
        return;
    }
    pid_t worker = fork();
    if (worker < 0) {
        close(pair[0]);
        close(pair[1]);
        send_fd(host_sock, -1, 1);
        return;
    }
    if (worker == 0) {
        close(pair[0]);
        close(host_sock);
        default_signals();
        bl_proxy_result result = {0};
        result.status = system(cmd);
        result.err = result.status < 0 ? errno : 0;
        ssize_t written = write(pair[1], &result, sizeof result);
        close(pair[1]);
        _exit(written == (ssize_t)sizeof result ? 0 : 1);
    }
    close(pair[1]);
    send_fd(host_sock, pair[0], 0);
    close(pair[0]);
}

static void serve_popen(int host_sock, const char *cmd)
{
    int out[2];
    pid_t pid = -1;
    if (pipe2(out, O_CLOEXEC) == 0) {
        pid = fork();
        if (pid == 0) {
            close(host_sock);
            default_signals();
            if (out[1] != STDOUT_FILENO) {
                dup2(out[1], STDOUT_FILENO);
                close(out[1]);
            }
            execl("/bin/sh", "sh", "-c", cmd, (char *)NULL);
            _exit(127);
        }
        close(out[1]);
        if (pid < 0)
            close(out[0]);
    }
    if (pid < 0) {
        char redacted[BL_CMD_REDACT_SIZE];
        PROXY_ERR("popen %s error:%s !!!\n", bl_cmd_redact(cmd, redacted, sizeof redacted), strerror(errno));
        send_fd(host_sock, -1, 1);
        return;
    }
    send_fd(host_sock, out[0], 0);
    close(out[0]);
}

static void bl_proxy_do_call(int sock)
{
    for (;;) {
        bl_proxy_req req;
        ssize_t n = recv(sock, &req, sizeof req, 0);
        if (n == 0)
            _exit(0); /* the host closed its end */
        if (n != (ssize_t)sizeof req)
            continue;
        req.cmd[BL_PROXY_CMD_MAX - 1] = '\0';
        if (req.cmd_type == BL_PROXY_CMD_SYSTEM)
            serve_system(sock, req.cmd);
        else if (req.cmd_type == BL_PROXY_CMD_POPEN)
            serve_popen(sock, req.cmd);
    }
}

static void run_child(void)
{
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    close(gs_proxy_pipe[1]);
    gs_proxy_pipe[1] = -1;
    uint64_t thread;
    if (bl_thread_create(&thread, "bl_proxy_wait_child", bl_proxy_wait_child, NULL) != 0) {
        PROXY_ERR("ERROR!!! fork_ageint_init exit!: %s\n", strerror(errno));
        _exit(1);
    }
    if (bl_thread_create(&thread, "bl_proxy_monitor_ppid", bl_proxy_monitor_ppid, NULL) != 0) {
        PROXY_ERR("ERROR!!! bl_thread_create bl_proxy_monitor_ppid error exit!: %s\n", strerror(errno));
        _exit(1);
    }
    bl_proxy_do_call(gs_proxy_pipe[0]);
    _exit(0);
}

static int set_timeout(int sock, int option)
{
    struct timeval tv = {.tv_sec = PROXY_TIMEOUT_S, .tv_usec = 0};
    if (setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv) == 0)
        return 0;
    printf("[file]:%s ,[func: %s ,Line: %d] error: setsockopt SO_SNDTIMEO error: %s !!!\n", "bl_proxy", __func__,
           __LINE__, strerror(errno));
    return -1;
}

static int32_t start_proxy(void)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    if (set_timeout(pair[0], SO_SNDTIMEO) != 0 || set_timeout(pair[1], SO_SNDTIMEO) != 0 ||
        set_timeout(pair[0], SO_RCVTIMEO) != 0) {
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    set_timeout(pair[1], SO_RCVTIMEO);
    g_host_pid = getpid();
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    gs_proxy_pipe[0] = pair[0];
    gs_proxy_pipe[1] = pair[1];
    if (pid == 0)
        run_child();
    close(gs_proxy_pipe[0]);
    gs_proxy_pipe[0] = -1;
    gs_proxy_child_pid = pid;
    return 0;
}

int32_t bl_proxy_init(void)
{
    pthread_mutex_lock(&g_start_lock);
    if (!g_started) {
        g_started = 1;
        g_start_result = start_proxy();
    }
    int32_t result = g_start_result;
    pthread_mutex_unlock(&g_start_lock);
    return result;
}

/* Sends one request and receives the child's descriptor under the lock. */
static int request(int32_t type, const char *cmd, const char *mode)
{
    if (cmd == NULL)
        return -1;
    bl_proxy_req req;
    memset(&req, 0, sizeof req);
    req.cmd_type = type;
    strncpy(req.cmd, cmd, BL_PROXY_CMD_MAX - 1);
    if (mode != NULL)
        strncpy(req.mode, mode, BL_PROXY_MODE_MAX - 1);
    pthread_mutex_lock(&gs_proxy_mutex);
    int sock = __atomic_load_n(&gs_proxy_pipe[1], __ATOMIC_RELAXED);
    if (sock < 0 || send(sock, &req, sizeof req, MSG_NOSIGNAL) != (ssize_t)sizeof req) {
        pthread_mutex_unlock(&gs_proxy_mutex);
        return -1;
    }
    int fd = bl_proxy_recv_fd(sock);
    pthread_mutex_unlock(&gs_proxy_mutex);
    return fd;
}

int32_t bl_proxy_system(const char *cmd)
{
    int fd = request(BL_PROXY_CMD_SYSTEM, cmd, NULL);
    if (fd < 0) {
        PROXY_ERR("child worker: %s\n", fd == -1 ? "request failed" : "cannot run the command");
        return -1;
    }
    bl_proxy_result result;
    ssize_t n;
    do {
        n = read(fd, &result, sizeof result);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n != (ssize_t)sizeof result) {
        PROXY_ERR("read error : %s \n", n < 0 ? strerror(errno) : "short result");
        return -1;
    }
    return result.status;
}

FILE *bl_proxy_popen(const char *cmd, const char *mode)
{
    int fd = request(BL_PROXY_CMD_POPEN, cmd, mode);
    if (fd < 0) {
        PROXY_ERR("child worker: %s \n", fd == -1 ? "request failed" : "cannot open the command");
        return NULL;
    }
    FILE *stream = fdopen(fd, "r");
    if (stream == NULL)
        close(fd);
    return stream;
}

int32_t bl_proxy_pclose(FILE *stream)
{
    if (stream == NULL)
        return 0;
    pthread_mutex_lock(&gs_proxy_mutex);
    fclose(stream);
    pthread_mutex_unlock(&gs_proxy_mutex);
    return 0;
}

int32_t bl_proxy_exit(void)
{
    if (gs_proxy_child_pid > 0) {
        printf("send signal kill to child process\n");
        kill(gs_proxy_child_pid, SIGKILL);
        waitpid(gs_proxy_child_pid, NULL, 0);
        gs_proxy_child_pid = 0;
    }
    return 0;
}

void __cyg_profile_func_enter(void *func, void *caller)
{
    printf("%s: func = %p, called by = %p\n", __func__, func, caller);
}

void __cyg_profile_func_exit(void *func, void *caller)
{
    printf("%s: func = %p, called by = %p\n", __func__, func, caller);
}
