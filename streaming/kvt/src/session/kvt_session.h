/* Session table and session thread of libkvt: commands from the control
 * thread, the RTSP dialogue and keep-alive of every session, one poll over
 * all sockets, and the socket-connect thread that opens RTSP connections. */
#ifndef KVT_SESSION_H
#define KVT_SESSION_H

#include "support/kvt_def_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_SESSION_SILENCE_MS 20000
#define KVT_SESSION_KEEPALIVE_MS 10000

extern KVT_SESSION_THREAD_INFO g_session_th_info;

/* Starts the session thread and the socket-connect thread; -1 when they
 * run already. */
int kvt_session_init(void);
/* Stops the connect thread, then the session thread (which frees every
 * session without events); -1 when not running. */
int kvt_session_close(void);
/* Queues a command for the session thread, which then owns it (and its
 * data); -1 (nothing taken) for NULL or when the unit is not running. */
int kvt_session_set_cmd(KVT_CONTROL_CMD *cmd);
/* The session array and its mutex; NULL before the first init. */
GPtrArray *kvt_session_get_array(void);
GMutex *kvt_session_get_mutex(void);
/* Queues a connection request of a redirect; -1 when not running. */
int kvt_sesssion_url_move(unsigned int p_session_id, const char *p_ip, int p_port);

/* Silence limit and keep-alive period in milliseconds (defaults 20000 and
 * 10000); for tests that cannot wait that long. Takes effect at once. A
 * session keeps alive at half the session time-out its server announced
 * when that is shorter than the period. */
void kvt_session_set_timeouts(int silence_ms, int keepalive_ms);

/* How long the connection a redirect leaves waits for the answer to its
 * TEARDOWN before the new location is set up (default 500 ms); the setter
 * is for tests. */
#define KVT_SESSION_REDIRECT_WAIT_MS 500
void kvt_session_set_redirect_wait(int ms);
int kvt_session_redirect_wait(void);

#ifdef __cplusplus
}
#endif

#endif
