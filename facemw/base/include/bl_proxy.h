/* Command proxy: a child process forked early, while the host is small,
 * that runs shell commands (system, popen) on the host's behalf over a
 * datagram socket pair and hands results back by descriptor passing. It
 * kills itself when the host is gone. */
#ifndef FACEMW_BL_PROXY_H
#define FACEMW_BL_PROXY_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BL_PROXY_CMD_SYSTEM 16
#define BL_PROXY_CMD_POPEN 17
#define BL_PROXY_CMD_MAX 256
#define BL_PROXY_MODE_MAX 128

/* One request datagram, host to child. */
typedef struct bl_proxy_req {
    int32_t cmd_type;
    char cmd[BL_PROXY_CMD_MAX];   /* at most 255 characters, zero-filled */
    char mode[BL_PROXY_MODE_MAX]; /* carried, not used: output is read */
} bl_proxy_req;

/* Result of a system run, written by the worker. */
typedef struct bl_proxy_result {
    int32_t status; /* what system returned */
    int32_t err;    /* error number when status is negative */
    int32_t reserved[2];
} bl_proxy_result;

/* The host keeps element 1, the child element 0; -1 before the start. */
extern int gs_proxy_pipe[2];
extern pthread_mutex_t gs_proxy_mutex;
extern pid_t gs_proxy_child_pid;

/* Starts the proxy once: 0, or -1; later calls report the first start's
 * result again. The child never returns from it. */
int32_t bl_proxy_init(void);
/* Runs cmd (cut to 255 characters) through the shell in a worker of the
 * child: system's wait status, or -1 when it could not be exchanged. */
int32_t bl_proxy_system(const char *cmd);
/* The readable stream of cmd's standard output, owned by the caller until
 * bl_proxy_pclose, or null. mode is carried but the stream is always read. */
FILE *bl_proxy_popen(const char *cmd, const char *mode);
/* Closes a stream of bl_proxy_popen; 0 (the child reaps the command). */
int32_t bl_proxy_pclose(FILE *stream);
/* Kills a started child; 0. */
int32_t bl_proxy_exit(void);

void __cyg_profile_func_enter(void *func, void *caller) __attribute__((no_instrument_function));
void __cyg_profile_func_exit(void *func, void *caller) __attribute__((no_instrument_function));

#ifdef __cplusplus
}
#endif

#endif
