/* System-command client: one connected stream socket per channel, one
 * request at a time under the channel's lock, a reply read once with a
 * bounded wait; a channel whose wait ran out is opened afresh. Command
 * texts are logged only in redacted form. */
#define _GNU_SOURCE
#include "bl_sys_api.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "bl_cmd_redact.h"

#define BL_SOURCE_NAME "bl_sys_api"
#include "bl_log.h"

/* The values index g_paths, g_socket, g_lock and the reply buffers in handle, so they must stay 0
   and 1 while those arrays have two elements. */
enum { CHANNEL_COMM = 0, CHANNEL_WAITRET = 1 };

static const char *const g_paths[2] = {BL_SYSCMD_COMM_PATH, BL_SYSCMD_WAITRET_PATH};
/* -1 marks a closed channel, on which handle refuses commands. Each element is used under the lock
   with the same index. */
static int g_socket[2] = {-1, -1};
static pthread_mutex_t g_lock[2] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
/* Serialises init and deinit. It is taken before a channel lock, never while one is held. */
static pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_initialised;

/* Returns a connected descriptor that the caller must close, or -1. It leaves g_socket alone, so
   init can try both channels before making either one usable. */
static int connect_channel(int type)
{
    const char *path = g_paths[type];
    if (access(path, F_OK) != 0) {
        printf("app_syscmd_client socket_service_name=%s is not exist,must run server,cmd_type=%d\n", path, type);
        return -1;
    }
    /* SOCK_CLOEXEC keeps the descriptor from leaking into programs this process executes. */
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        printf("app_syscmd_client cannot create communication socket\n");
        return -1;
    }
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (connect(sock, (struct sockaddr *)&addr, sizeof addr) != 0) {
        printf("app_syscmd_client cannot connect to the server,ret=%d\n", -1);
        close(sock);
        return -1;
    }
    return sock;
}

/* Shared by both channels. Relaxed atomics are enough because no other data depends on the value. */
static uint32_t g_timeout_ms = BL_SYSCMD_RECV_TIMEOUT_S * 1000u;

/* Returns the previous value so that a caller can restore it later; 0 selects the default. The new
   limit applies from the next command that reaches set_timeouts. */
uint32_t bl_syscmd_set_timeout_ms(uint32_t ms)
{
    return __atomic_exchange_n(&g_timeout_ms, ms > 0 ? ms : BL_SYSCMD_RECV_TIMEOUT_S * 1000u, __ATOMIC_RELAXED);
}

static void set_timeouts(int sock)
{
    uint32_t ms = __atomic_load_n(&g_timeout_ms, __ATOMIC_RELAXED);
    /* 2500 ms becomes 2 s and 500000 us, which keeps tv_usec below one million. An all-zero
       timeval would mean waiting without limit, which is why the setter replaces 0. */
    struct timeval tv = {.tv_sec = ms / 1000u, .tv_usec = (ms % 1000u) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/* After a time-out the reply may still come: the connection is dropped so
 * that it can never be read as the answer of a later command, and the
 * channel is opened afresh (it stays closed when that fails). Holds the
 * channel's lock. */
static void reopen_channel(int type)
{
    close(g_socket[type]);
    /* If this stores -1, later commands on the channel fail at once, and only a deinit followed by
       a new init connects it again. */
    g_socket[type] = connect_channel(type);
    printf("syscmd channel %d reopened after a time-out, socket_fd=%d\n", type, g_socket[type]);
}

/* All or nothing: both channels are connected into a local array before either is published. A
   repeated call returns 0 without reconnecting. */
int32_t bl_syscmd_socket_init(void)
{
    pthread_mutex_lock(&g_init_lock);
    if (g_initialised) {
        pthread_mutex_unlock(&g_init_lock);
        return 0;
    }
    int sockets[2] = {-1, -1};
    for (int type = CHANNEL_COMM; type <= CHANNEL_WAITRET; type++) {
        sockets[type] = connect_channel(type);
        if (sockets[type] < 0) {
            printf("create cmd socket type=%d error\n", type);
            /* When the second channel fails, the first one is already open and must be closed;
               when the first fails, its element is -1 and there is nothing to close. */
            if (sockets[CHANNEL_COMM] >= 0)
                close(sockets[CHANNEL_COMM]);
            pthread_mutex_unlock(&g_init_lock);
            return -1;
        }
    }
    for (int type = CHANNEL_COMM; type <= CHANNEL_WAITRET; type++) {
        pthread_mutex_lock(&g_lock[type]);
        g_socket[type] = sockets[type];
        pthread_mutex_unlock(&g_lock[type]);
    }
    g_initialised = 1;
    pthread_mutex_unlock(&g_init_lock);
    return 0;
}

int32_t bl_syscmd_socket_deinit(void)
{
    pthread_mutex_lock(&g_init_lock);
    g_initialised = 0;
    bl_sys_sleep(1, 0);
    /* Taking each channel's lock lets a running exchange finish before its descriptor is closed.
       The -1 stored afterwards turns away later commands. */
    for (int type = CHANNEL_WAITRET; type >= CHANNEL_COMM; type--) {
        pthread_mutex_lock(&g_lock[type]);
        if (g_socket[type] >= 0)
            close(g_socket[type]);
        g_socket[type] = -1;
        pthread_mutex_unlock(&g_lock[type]);
    }
    pthread_mutex_unlock(&g_init_lock);
    return 0;
}

/* Failure is the prefix immediately followed by the command text. */
static int syscmd_check_run_status(const char *reply, const char *cmd)
{
    size_t prefix = strlen(BL_SYSCMD_FAIL_PREFIX);
    const char *start = strncmp(reply, BL_SYSCMD_FAIL_PREFIX, prefix) == 0 ? reply : NULL;
    char redacted[BL_CMD_REDACT_SIZE];
    bl_cmd_redact(cmd, redacted, sizeof redacted);
    /* Only the command's length is compared, so text after the echoed command still counts as
       failure. For "ls", the prefix followed by "ls: denied" fails, while the prefix followed by
       "cp" passes as success. */
    if (start != NULL && strncmp(reply + prefix, cmd, strlen(cmd)) == 0) {
        printf("syscmd run fail:pos start =%p,recv_str=%p,%s,%s\n", (const void *)start, (const void *)reply,
               BL_SYSCMD_FAIL_PREFIX, redacted);
        return -1;
    }
    printf("syscmd run success:pos start =%p,recv_str=%p,%zu bytes,%s\n", (const void *)start, (const void *)reply,
           strlen(reply), redacted);
    return 0;
}

/* Returns 0 only when the whole command was sent, some reply arrived and it is not the failure
   echo; otherwise out stays untouched. handler_name serves the log only. */
static int32_t handle(int type, const char *handler_name, const char *cmd, void *out, uint32_t len)
{
    char redacted[BL_CMD_REDACT_SIZE];
    if (cmd == NULL) {
        printf("client syscmd_socket_handle_msg cmd_str is null\n");
        return -1;
    }
    size_t cmd_len = strlen(cmd);
    if (cmd_len > BL_SYSCMD_CMD_MAX) {
        printf("client syscmd_socket_handle_msg cmd_str too long,len=%d,str=%s\n", (int)cmd_len,
               bl_cmd_redact(cmd, redacted, sizeof redacted));
        return -1;
    }
    /* One buffer per channel, guarded by that channel's lock. The extra byte keeps a full-length
       reply terminated for the string functions. */
    static char reply_buf[2][BL_SYSCMD_REPLY_MAX + 1];
    pthread_mutex_lock(&g_lock[type]);
    int sock = g_socket[type];
    if (sock < 0) {
        pthread_mutex_unlock(&g_lock[type]);
        printf("client %s socket_fd error,socket_fd=%d\n", type == CHANNEL_COMM ? "bl_syscmd_socket_handle_comm"
                                                                                 : "bl_syscmd_socket_handle_waitret",
               sock);
        return -1;
    }
    char *reply = reply_buf[type];
    /* recv adds no terminator, and the copy into out may reach past the bytes received, so nothing
       of the previous reply may remain. */
    memset(reply, 0, BL_SYSCMD_REPLY_MAX + 1);
    set_timeouts(sock);
    /* MSG_NOSIGNAL turns a broken connection into an error result instead of a SIGPIPE. The
       command goes out without its terminating zero. */
    ssize_t sent = send(sock, cmd, cmd_len, MSG_NOSIGNAL);
    ssize_t got = -1;
    /* errno must be examined here, before another call can change it. */
    int timed_out = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (sent == (ssize_t)cmd_len) {
        do {
            got = recv(sock, reply, BL_SYSCMD_REPLY_MAX, 0);
        } while (got < 0 && errno == EINTR);
        timed_out = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    int32_t result = 0;
    if (sent != (ssize_t)cmd_len || got <= 0) {
        printf("%s exchange failed: sent=%d, received=%d, %s\n", handler_name, (int)sent, (int)got,
               got == 0 ? "connection closed" : strerror(errno));
        result = -1;
        /* After a partial send the server holds half a command, and the next one would be appended
           to it. A fresh connection avoids that as well as a late reply. */
        if (timed_out || (sent >= 0 && sent != (ssize_t)cmd_len))
            reopen_channel(type);
    } else if (syscmd_check_run_status(reply, cmd) != 0) {
        printf("%s syscmd_check_run_fail :len=%d,recv buff=%d bytes,socket_fd=%d,cmd_str=%s\n", handler_name,
               (int)got, (int)got, sock, bl_cmd_redact(cmd, redacted, sizeof redacted));
        result = -1;
    } else if (out != NULL && len > 0) {
        /* Copies by len, not by the bytes received: a 5-byte reply with len 16 gives 5 bytes and
           11 zeros. A reply of len bytes or more leaves out without a terminator. */
        memcpy(out, reply, len < BL_SYSCMD_REPLY_MAX ? len : BL_SYSCMD_REPLY_MAX);
    }
    pthread_mutex_unlock(&g_lock[type]);
    return result;
}

/* Drops the reply's content but still waits for it, so a failure is reported. */
int32_t bl_syscmd_socket_handle_comm(const char *cmd)
{
    return handle(CHANNEL_COMM, "bl_syscmd_socket_handle_comm", cmd, NULL, 0);
}

int32_t bl_syscmd_socket_handle_commwaitret(const char *cmd, void *out, uint32_t len)
{
    return handle(CHANNEL_COMM, "bl_syscmd_socket_handle_comm", cmd, out, len);
}

/* Has its own socket and lock, so a slow command here does not hold up those on the other channel. */
int32_t bl_syscmd_socket_handle_waitret(const char *cmd, void *out, uint32_t len)
{
    return handle(CHANNEL_WAITRET, "bl_syscmd_socket_handle_waitret", cmd, out, len);
}

int32_t bl_sys_cmd_init(void)
{
    int32_t rc = bl_syscmd_socket_init();
    if (rc != 0)
        BL_LOG(BL_MOD_BASE, 1, "bl_sys_cmd_init error\n");
    return rc;
}

int32_t bl_sys_cmd(const char *cmd) { return bl_syscmd_socket_handle_comm(cmd); }
int32_t bl_sys_cmd_shortwaitret(const char *cmd, void *out, uint32_t len)
{
    return bl_syscmd_socket_handle_commwaitret(cmd, out, len);
}
int32_t bl_sys_cmd_waitret(const char *cmd, void *out, uint32_t len)
{
    return bl_syscmd_socket_handle_waitret(cmd, out, len);
}

static void log_system_error(const char *func, int line, const char *cmd)
{
    char redacted[BL_CMD_REDACT_SIZE];
    bl_dbg_module_printf(BL_MOD_BASE, 1, "%s:%s(%d): system is error %s\n", "bl_filesystem", func, line,
                         bl_cmd_redact(cmd, redacted, sizeof redacted));
}

int32_t bl_system(const char *cmd)
{
    if (bl_sys_cmd(cmd) != 0) {
        log_system_error(__func__, __LINE__, cmd);
        return -1;
    }
    return 0;
}

int32_t bl_system_withret(const char *cmd, void *out, int32_t len)
{
    /* A negative len becomes 0, which means no copy; cast directly, -1 would turn into 4294967295. */
    if (bl_sys_cmd_waitret(cmd, out, len > 0 ? (uint32_t)len : 0) != 0) {
        log_system_error(__func__, __LINE__, cmd);
        return -1;
    }
    return 0;
}

/* Negative parts count as 0. Returns 0 after the full time, or -1 when a signal ends the wait
   early. */
int32_t bl_sys_sleep(int32_t seconds, int32_t microseconds)
{
    struct timeval tv = {.tv_sec = seconds > 0 ? seconds : 0, .tv_usec = microseconds > 0 ? microseconds : 0};
    return select(0, NULL, NULL, NULL, &tv);
}
