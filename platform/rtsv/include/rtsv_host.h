/* Host-only calls of the RTSP server stand-in, for tests: task controls
 * the server was sent, bit-rate notices raised on demand, entry-point
 * refreshes and frames dropped for want of a consumer. */
#ifndef RTSV_HOST_H
#define RTSV_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t task_id;
    int32_t command;
    int32_t words[4]; /* the four parameter words of command 2, else 0 */
} RTSV_HOST_TASK_CONTROL;

/* Copies up to capacity recorded task controls, oldest first; returns how
 * many were recorded in all. */
size_t rtsv_host_task_controls(RTSV_HOST_TASK_CONTROL *out, size_t capacity);
void rtsv_host_clear_task_controls(void);
/* Calls the registered bit-rate callback as the server would: 0 or -1. */
int rtsv_host_notify_bitrate(int task_id, int value, int level, int up, int down);
/* rtsv_refresh_entrypoint calls seen for an entry point. */
int rtsv_host_refresh_count(int ep_id);
/* Sessions connected and disconnected so far. */
int rtsv_host_session_count(int connected);
/* The port the server listens on, 0 while it does not run. */
int rtsv_host_port(void);

#ifdef __cplusplus
}
#endif

#endif
