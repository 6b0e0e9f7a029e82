/* Event sockets: bind a named local datagram socket (replacing a stale
 * socket file, bounded retries) and send one datagram to it. */
#define _GNU_SOURCE
#include "bl_event.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "bl_log.h"
#include "bl_thread.h"

#define LOG_FROM_ATTEMPT 5

static int fill_address(struct sockaddr_un *addr, const char *path)
{
    if (path == NULL || strlen(path) > BL_EVENT_PATH_MAX || strlen(path) >= sizeof addr->sun_path)
        return -1;
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    strcpy(addr->sun_path, path);
    return 0;
}

int32_t bl_event_open_unix_sock(const char *path)
{
    struct sockaddr_un addr;
    if (fill_address(&addr, path) != 0) {
        BL_LOG(BL_MOD_EVENT, 1, "[%s] socket path is invalid\n", path ? path : "(null)");
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            BL_LOG(BL_MOD_EVENT, 1, "[%s] exists and is not a socket\n", path);
            return -1;
        }
        unlink(path);
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sock < 0) {
        BL_LOG(BL_MOD_EVENT, 1, "[%s] socket failed, error = %s\n", path, strerror(errno));
        return sock;
    }
    BL_LOG(BL_MOD_EVENT, 1, "[%s] socket success, sock = %d\n", path, sock);
    for (int attempt = 1;; attempt++) {
        if (bind(sock, (struct sockaddr *)&addr, sizeof addr) == 0)
            break;
        int err = errno;
        if (attempt >= LOG_FROM_ATTEMPT)
            BL_LOG(BL_MOD_EVENT, 1, "sock = %d, bind error = %s, cnt = %d\n", sock, strerror(err), attempt);
        if (attempt >= BL_EVENT_BIND_ATTEMPTS) {
            close(sock);
            return -1;
        }
        bl_thread_sleep_s(1);
    }
    BL_LOG(BL_MOD_EVENT, 1, "bind success!\n");
    return sock;
}

int32_t bl_event_send(const char *path, const void *data, int32_t len)
{
    if (data == NULL) {
        BL_LOG(BL_MOD_EVENT, 1, "param send_data is null!\n");
        return BL_EVENT_ERR_PARAM;
    }
    struct sockaddr_un addr;
    if (len < 0 || fill_address(&addr, path) != 0) {
        BL_LOG(BL_MOD_EVENT, 1, "[%s] invalid path or length %d\n", path ? path : "(null)", len);
        return -1;
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sock < 0) {
        BL_LOG(BL_MOD_EVENT, 1, "creat sockte fail! err = %s\n", strerror(errno));
        return BL_EVENT_ERR_SOCKET;
    }
    ssize_t sent = sendto(sock, data, (size_t)len, 0, (struct sockaddr *)&addr, sizeof addr);
    int err = errno;
    close(sock);
    if (sent < 0) {
        BL_LOG(BL_MOD_EVENT, 1, "sendto fail! err = %s\n", strerror(err));
        return (int32_t)sent;
    }
    return 0;
}
