/* Command processor: host-defined command tables per command type, run one
 * at a time in submission order by one worker, or at once in the caller's
 * thread. Arguments and answers are copied into a 6 MiB response memory;
 * up to 511 bytes of caller context travel inside the message. */
#ifndef FACEMW_ML_SYSCP_API_H
#define FACEMW_ML_SYSCP_API_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYSCP_CMDTBL_TOTAL 16
#define SYSCP_CMD_MSG_COUNT 800
#define SYSCP_CONTEXT_MAX 511
#define SYSCP_MEM_PACKETS 1600
#define SYSCP_MEM_SIZE 0x600000

typedef struct syscp_cmd_msg syscp_cmd_msg;
typedef struct syscp_resp_cmd syscp_resp_cmd;

/* 0 is success; out points at the message's out field. */
typedef int (*syscp_cmd_handler)(syscp_cmd_msg *msg, syscp_resp_cmd **out);

/* One element of a host-owned table that stays valid while registered. */
typedef struct syscp_cmd_entry {
    uint32_t cmd;
    syscp_cmd_handler cmd_handler;
    uint32_t auth_level; /* 0: no authorisation needed */
} syscp_cmd_entry;

typedef struct syscp_cmd_req {
    uint32_t cmd;
    uint32_t cmd_type;
    void *arg; /* copied; may be null */
    int32_t arg_size;
    void *context; /* copied when context_size is 0 to 511 */
    int32_t context_size;
    syscp_resp_cmd *out; /* the caller's answer record, or null */
} syscp_cmd_req;

struct syscp_cmd_msg {
    uint32_t cmd;
    uint32_t cmd_type;
    int32_t seq;
    uint32_t out_tag; /* the record's tag at acceptance */
    int64_t pts;      /* wall-clock seconds at acceptance */
    syscp_resp_cmd *out;
    uint8_t context[SYSCP_CONTEXT_MAX];
    uint8_t queued;
    int32_t arg_size;
    void *arg; /* the argument copy in the response memory */
};

/* Owned by whoever submits with it; data belongs to the record until
 * ml_syscp_resp_cmd_free. */
struct syscp_resp_cmd {
    uint32_t cmd;
    int32_t result;
    int32_t data_len;
    /* Names the request the record waits for. An answer run from a message
     * whose tag differs is dropped: the record has moved on to another
     * request. Change it only through ml_syscp_resp_retag once submitted. */
    uint32_t tag;
    void *handler_arg;
    int (*handler)(void *handler_arg); /* called after an answer is stored */
    void *data;
};

typedef struct syscp_mem_mgr {
    int32_t init;
    int32_t id;
    int32_t size;
    pthread_mutex_t mutex;
} syscp_mem_mgr;

/* 0 allows the command. An installed callback decides every request, also
 * one without context (it then receives null); with no callback, commands
 * with a nonzero auth_level are refused. */
typedef long (*syscp_auth_func)(const void *context, uint32_t auth_level);

int32_t ml_syscp_init(void);
/* Unregisters every table, stops and joins the worker, waits for
 * immediate runs and held answer data under way, then frees the slots and
 * the response memory. 0, or -1 when not initialised or when called from
 * inside a handler, a call or callback of the UI socket or a timer
 * handler (nothing is stopped then). */
int32_t ml_syscp_deinit(void);
int32_t ml_syscp_register_cmdtbl(uint32_t cmd_type, const syscp_cmd_entry *entries, int count);
int32_t ml_syscp_register_auth_func(syscp_auth_func func);
/* Queues the command for the worker: 0, or -1 (not registered, refused,
 * argument too large). */
int32_t ml_syscp_submit_cmd(const syscp_cmd_req *req);
/* Runs the command in the caller's thread: 0 when its handler returned 0. */
int32_t ml_syscp_run_cmd_now(const syscp_cmd_req *req);
/* Stores result and a copy of data in *out and calls its handler: 0, or -1
 * when the handler returned a negative value. */
int32_t ml_syscp_submit_rescmd(int result, syscp_resp_cmd **out, const void *data, int len);
/* Returns the record's data to the response memory once: 0; -1 for a null
 * record, a failed return, or data already freed through this call. */
int32_t ml_syscp_resp_cmd_free(syscp_resp_cmd *resp);
/* Gives the record a new tag so that answers of requests accepted before
 * are dropped: 0, or -1 while such an answer is being stored (try later). */
int32_t ml_syscp_resp_retag(syscp_resp_cmd *resp, uint32_t tag);
/* The generation of the response memory, read inside a call (an answer's
 * record handler): it changes whenever a deinit frees the memory. */
uint32_t ml_syscp_resp_generation(void);
/* Keeps the response memory of that generation until
 * ml_syscp_resp_release, counted as a call (a deinit waits for it): 0; -1
 * (nothing held) when that memory is freed or being freed, so that answer
 * data stored in it is gone. */
int32_t ml_syscp_resp_hold(uint32_t generation);
void ml_syscp_resp_release(void);
/* Drops every answer still to come for the records inside [start, start +
 * len), before that memory goes away: pending commands run without a
 * record, answers of running handlers find none ("needn't dispatch
 * response"), and an answer being stored by another thread meanwhile is
 * waited for. */
void ml_syscp_resp_revoke(const void *start, size_t len);
/* The message's argument copy and context bytes, valid while the handler runs. */
void *ml_syscp_get_indata(const syscp_cmd_msg *msg);
void *ml_syscp_get_context(syscp_cmd_msg *msg);
int32_t ml_syscp_dump_info(void);

int32_t syscp_mem_init(syscp_mem_mgr *mgr, int32_t count, int32_t size);
int32_t syscp_mem_deinit(syscp_mem_mgr *mgr);
/* len bytes of the manager's ring memory, returned with syscp_mem_free and
 * the same len; null when exhausted. */
void *syscp_mem_malloc(syscp_mem_mgr *mgr, int32_t len);
int32_t syscp_mem_free(syscp_mem_mgr *mgr, void *p, int32_t len);

void *control_handle_cmd_thr(void *state);

#ifdef __cplusplus
}
#endif

#endif
