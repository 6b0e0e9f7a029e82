/* System-command client: runs shell commands through the outside
 * system-command service on its two local stream sockets (COMM for short
 * answers, WAITRET for awaited output), one command per request and one
 * reply that tells failure by a fixed prefix. */
#ifndef FACEMW_BL_SYS_API_H
#define FACEMW_BL_SYS_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BL_SYSCMD_COMM_PATH "/tmp/APP_SYSCMD_COMM_SERVICE"
#define BL_SYSCMD_WAITRET_PATH "/tmp/APP_SYSCMD_WAITRET_SERVICE"
#define BL_SYSCMD_FAIL_PREFIX "==SysCmd  RUN FAIL:"
#define BL_SYSCMD_CMD_MAX 4095
#define BL_SYSCMD_REPLY_MAX 4096
/* Default longest wait for sending a command and for its reply, in
 * seconds. A channel whose wait runs out is closed and connected again, so
 * a late reply is never taken for the next command's. */
#define BL_SYSCMD_RECV_TIMEOUT_S 60

/* Connects both channels once: 0 (also on later calls), or -1 with nothing
 * left open. */
int32_t bl_syscmd_socket_init(void);
/* Closes both channels; 0. */
int32_t bl_syscmd_socket_deinit(void);
/* 0 when the service ran cmd, -1 for a failure reply, a refused command or
 * a failed exchange. The waiting forms copy the first min(len, 4096) bytes
 * of the reply into the caller's out. */
int32_t bl_syscmd_socket_handle_comm(const char *cmd);
int32_t bl_syscmd_socket_handle_commwaitret(const char *cmd, void *out, uint32_t len);
int32_t bl_syscmd_socket_handle_waitret(const char *cmd, void *out, uint32_t len);

/* Sets the longest wait in milliseconds (0 restores the default); returns
 * the previous value. */
uint32_t bl_syscmd_set_timeout_ms(uint32_t ms);

int32_t bl_sys_cmd_init(void);
int32_t bl_sys_cmd(const char *cmd);
int32_t bl_sys_cmd_shortwaitret(const char *cmd, void *out, uint32_t len);
int32_t bl_sys_cmd_waitret(const char *cmd, void *out, uint32_t len);
/* 0, or -1 (logged) through bl_sys_cmd and bl_sys_cmd_waitret. */
int32_t bl_system(const char *cmd);
int32_t bl_system_withret(const char *cmd, void *out, int32_t len);
/* Sleeps by waiting on no descriptors; the wait's result. */
int32_t bl_sys_sleep(int32_t seconds, int32_t microseconds);

#ifdef __cplusplus
}
#endif

#endif
