/* Local datagram event sockets: a named socket a process binds to receive
 * events, and a one-shot send of one datagram to such a socket. */
#ifndef FACEMW_BL_EVENT_H
#define FACEMW_BL_EVENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BL_EVENT_ERR_SOCKET 0x06080001
#define BL_EVENT_ERR_PARAM 0x06080002
/* Longest socket path (the size of a local socket address's path field). */
#define BL_EVENT_PATH_MAX 107
/* Bind attempts, one second apart, before bl_event_open_unix_sock gives up. */
#define BL_EVENT_BIND_ATTEMPTS 10

/* Binds a new local datagram socket at path, first removing a socket file
 * left there (any other kind of file is kept and the call fails). Returns
 * the socket, which the caller owns and closes, or a negative value. */
int32_t bl_event_open_unix_sock(const char *path);

/* Sends len bytes of data as one datagram to the socket at path. 0;
 * BL_EVENT_ERR_PARAM for null data; BL_EVENT_ERR_SOCKET when no socket can
 * be made; a negative value when the send fails. */
int32_t bl_event_send(const char *path, const void *data, int32_t len);

#ifdef __cplusplus
}
#endif

#endif
