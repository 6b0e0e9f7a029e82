/* UI command socket: per protocol type, dispatch tables of input and output
 * functions between the host's UI protocol and the command processor. An
 * answering request takes one of 800 response elements; the answer wakes it
 * through a datagram to the process's own socket (asynchronous requests) or
 * a condition (synchronous ones), and the response worker delivers it to
 * the entry's output function. */
#ifndef FACEMW_ML_UICP_API_H
#define FACEMW_ML_UICP_API_H

#include <stdint.h>

#include "ml_syscp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UICP_PROTOCOL_MAX 16
#define UICP_RESP_ELEM_COUNT 800
#define UICP_RESP_BUFF_SIZE 40
/* in_func result: no answer will come, release the element at once. */
#define UICP_NO_ANSWER (-1001)
/* Base name of the wake socket; the socket lives in the abstract namespace
 * under this name followed by "." and the process id. */
#define UICP_SOCK_NAME "/tmp/UICP.sock"
/* Longest wait of a synchronous submission, in milliseconds. */
#define UICP_SYNC_TIMEOUT_MS 30000

/* The host's 64-byte request context; only these words are read. */
typedef struct uicp_context {
    int32_t session;
    uint8_t reserved1[8];
    uint32_t cmdtbl_type; /* selects the dispatch table */
    uint32_t cmd_type;
    int32_t cmd_satte;
    int32_t cmd_seq;
    int32_t cmd_flag; /* nonzero: data travels wrapped in a uicp_seq_data */
    uint8_t reserved2[32];
} uicp_context;

typedef struct uicp_resp_elem uicp_resp_elem;

typedef struct uicp_dispatch_entry {
    uint32_t cmd;
    uint32_t cmd_type; /* 1: the command answers through a response element */
    /* 0, UICP_NO_ANSWER, or a failure code delivered like an answer. */
    int (*in_func)(const uicp_context *request, void *data, int data_len, uicp_resp_elem *elem);
    int (*out_handler)(uicp_context *context, void *data, int data_len);
} uicp_dispatch_entry;

typedef struct uicp_seq_data {
    uint16_t seq; /* low 16 bits of cmd_seq */
    uint8_t zero[30];
    void *data;
} uicp_seq_data;

struct uicp_resp_elem {
    uicp_resp_elem *next;
    uicp_resp_elem *prev;
    int32_t id;
    int32_t used_flag;
    uint64_t pts; /* monotonic ms at allocation */
    int32_t wake_flag;
    uint64_t wake_pts;
    uicp_context context;
    const uicp_dispatch_entry *entry;
    int32_t resp_buff_size;
    uint32_t generation; /* advanced at every release; carried by wake-ups */
    int32_t state;       /* internal: free, busy or abandoned */
    int32_t sync;        /* internal: a synchronous waiter owns the element */
    uint32_t data_generation; /* internal: the response memory's generation at the answer */
    syscp_resp_cmd resp; /* the element's response buffer */
};

/* Sets up the elements and binds the wake socket, waiting (a second between
 * attempts, without limit) while its name is held; starts the worker.
 * Inits and deinits run one at a time: a second init returns 0. */
int32_t ml_uicp_init(void);
/* Ends synchronous waits (they return -1), waits until no call holds an
 * element, drops the answers still to come, stops and joins the response
 * worker, then frees the elements; 0, or -1 (also from an input or output
 * function of this layer or a timer handler, which changes nothing).
 * Registered dispatch tables stay for the next init. */
int32_t ml_uicp_deinit(void);
int32_t ml_uicp_register_cmdtbl(uint32_t protocol_type, const uicp_dispatch_entry *entries, int count);
/* 0 when an entry was found and run (also when its in_func failed), else -1. */
int32_t ml_uicp_dispatch(const uicp_context *request, uint32_t cmd, void *data, int data_len);
int32_t ml_uicp_submit_syscmd(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *elem,
                              void *context);
/* With an element, waits for its answer (at most UICP_SYNC_TIMEOUT_MS: then
 * -1, and the element stays with this layer until the answer comes or, at
 * the latest, until it is 1800 s old). */
int32_t ml_uicp_submit_syscmd_sync(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *elem,
                                   void *context);
/* Waits for the answer and copies at most out_size bytes of its data into
 * out; releases the data and the element. 0, or -1 on a time-out, when a
 * deinit ends the wait, or when the answer's data went with a deinit of the
 * command processor before it could be copied. */
int32_t ml_uicp_submit_syscmd_sync_ex(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *elem,
                                      void *context, void *out, int out_size);
int32_t ml_uicp_run_syscmd_now(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *elem,
                               void *context);
/* The answer's data, owned by the element until ml_uicp_free_syscmd_outdata. */
void *ml_uicp_get_syscmd_outdata(uicp_resp_elem *elem);
int32_t ml_uicp_free_syscmd_outdata(uicp_resp_elem *elem);

void *uicp_resp_proc_thr(void *arg);

/* The monotonic millisecond clock of element ages and synchronous waits;
 * null restores the system's. The response worker's purge looks at it at
 * once. */
void ml_uicp_set_clock(uint64_t (*now_ms)(void));
/* Longest wait of a synchronous submission (0 restores the default);
 * returns the previous value. */
uint32_t ml_uicp_set_sync_timeout_ms(uint32_t ms);

/* Parses one wake datagram of len bytes: 0 with the element's index and
 * generation, or -1 for anything that is not a wake packet. */
int32_t uicp_wake_pkt_parse(const void *data, int len, uint32_t *index, uint32_t *generation);

#ifdef __cplusplus
}
#endif

#endif
