/* Command processor: a table registry, 800 message slots moved between a
 * free-slot and a pending queue under one mutex, one worker that runs the
 * pending commands in order, and the response memory that holds argument
 * and answer copies. Handlers always run outside the queue mutex. */
#define _GNU_SOURCE
#include "ml_syscp_api.h"

#include <string.h>

#include "bl_circle_mem.h"
#include "bl_memory.h"
#include "bl_queue.h"
#include "bl_thread.h"
#include "bl_thread_info.h"
#include "bl_time.h"

#define BL_SOURCE_NAME "ml_syscp_api"
#include "bl_log.h"

#define MOD BL_MOD_SYSCP
#define WORKER_STACK 0x800000
#define WAKE_PERIOD_MS 1000

_Static_assert(sizeof(syscp_resp_cmd) == 40, "answer record layout");

typedef struct {
    uint32_t used;
    uint32_t cmd_type;
    int32_t count;
    const syscp_cmd_entry *entries;
} cmdtbl_slot;

static struct {
    int32_t initialised;
    int32_t seq;
    syscp_mem_mgr mem;
    syscp_auth_func auth;
    pthread_mutex_t queue_mutex;
    bl_queue *free_q;
    bl_queue *pending_q;
    uint64_t thread;
    int32_t run;
    pthread_mutex_t wake_mutex;
    pthread_cond_t wake_cond;
    syscp_cmd_msg *slots;
    int32_t started;
    cmdtbl_slot tables[SYSCP_CMDTBL_TOTAL];
} g_syscp;

/* Guards the started and initialised state, the table registry and the
 * start; never held while anything is waited for. A deinit that is
 * stopping (g_stopping) holds none of it: starts and other deinits wait on
 * g_start_cond meanwhile, unless they are made from inside a call, which
 * the deinit may be waiting for. */
static pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_start_cond = PTHREAD_COND_INITIALIZER;
static int g_stopping;

/* Calls that use the slots, the queues or the response memory are counted;
 * a deinit closes the gate and frees them only when no call is left. The
 * worker and threads already inside a call pass the closed gate; any other
 * call is refused while it is closed, so that nothing that a deinit waits
 * for (a handler, a caller inside a call) waits for a call that waits for
 * the deinit. */
static pthread_mutex_t g_calls_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_calls_cond = PTHREAD_COND_INITIALIZER;
static int g_calls;
static int g_gate_closed;
static __thread int t_calls;
static __thread int t_worker;
/* Advanced whenever the response memory is freed: answer data stored
 * under an earlier generation is gone. */
static uint32_t g_mem_generation;

/* 0 and counted, or -1 (not counted) when refused at the closed gate. */
static int call_begin(void)
{
    pthread_mutex_lock(&g_calls_lock);
    if (g_gate_closed && t_calls == 0 && !t_worker) {
        pthread_mutex_unlock(&g_calls_lock);
        return -1;
    }
    g_calls++;
    t_calls++;
    pthread_mutex_unlock(&g_calls_lock);
    bl_thread_callbacks_enter(BL_CALLBACKS_SYSCP);
    return 0;
}

static void call_end(int *refused)
{
    if (*refused)
        return;
    bl_thread_callbacks_exit(BL_CALLBACKS_SYSCP);
    pthread_mutex_lock(&g_calls_lock);
    t_calls--;
    if (--g_calls == 0)
        pthread_cond_broadcast(&g_calls_cond);
    pthread_mutex_unlock(&g_calls_lock);
}

/* The calling function is a counted call until it returns; a call refused
 * at the gate returns refused_result at once. */
#define CALL_SCOPE(refused_result)                                                                                 \
    __attribute__((cleanup(call_end))) int call_refused_ = call_begin();                                          \
    if (call_refused_)                                                                                             \
    return refused_result

/* The calling thread is inside a call of this processor (a handler, an
 * answer's record handler, the authorisation callback), is the worker, is
 * inside a call of the UI socket, or is the timer list's worker: a deinit
 * or a stop that is waited for from there could wait for its own caller. */
static int inside_call(void)
{
    return t_calls > 0 || t_worker || (bl_thread_callbacks() & (BL_CALLBACKS_UICP | BL_CALLBACKS_TIMER)) != 0;
}

static void set_gate_closed(int closed)
{
    pthread_mutex_lock(&g_calls_lock);
    g_gate_closed = closed;
    pthread_cond_broadcast(&g_calls_cond);
    pthread_mutex_unlock(&g_calls_lock);
}

static void wait_for_no_calls(void)
{
    pthread_mutex_lock(&g_calls_lock);
    while (g_calls > 0)
        pthread_cond_wait(&g_calls_cond, &g_calls_lock);
    pthread_mutex_unlock(&g_calls_lock);
}

static bl_queue_msg ptr_msg(void *p) { return (bl_queue_msg){{(uint64_t)(uintptr_t)p, 0, 0, 0}}; }
static void *msg_ptr(const bl_queue_msg *m) { return (void *)(uintptr_t)m->word[0]; }

/* ---- response memory ---- */

int32_t syscp_mem_init(syscp_mem_mgr *mgr, int32_t count, int32_t size)
{
    if (mgr == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    if (count <= 0 || size <= 0) {
        BL_LOG(MOD, 1, "input param is error: count=%d, size=%d !!!\n", count, size);
        return -1;
    }
    int32_t id = bl_circle_mem_init(count, (uint32_t)size);
    if (id < 0) {
        BL_LOG(MOD, 1, "bl_circle_mem_init error !!!\n");
        return -1;
    }
    mgr->id = id;
    mgr->size = size;
    pthread_mutex_init(&mgr->mutex, NULL);
    __atomic_store_n(&mgr->init, 1, __ATOMIC_RELEASE);
    BL_LOG(MOD, 3, "UICP_cmd_int success: elemSize=%d, elemCount=%d\n", size, count);
    return 0;
}

int32_t syscp_mem_deinit(syscp_mem_mgr *mgr)
{
    if (mgr == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    if (!__atomic_load_n(&mgr->init, __ATOMIC_ACQUIRE))
        return 0;
    pthread_mutex_lock(&mgr->mutex);
    __atomic_store_n(&mgr->init, 0, __ATOMIC_RELEASE);
    bl_circle_mem_free(mgr->id);
    pthread_mutex_unlock(&mgr->mutex);
    pthread_mutex_destroy(&mgr->mutex);
    return 0;
}

void *syscp_mem_malloc(syscp_mem_mgr *mgr, int32_t len)
{
    if (mgr == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return NULL;
    }
    if (len <= 0) {
        BL_LOG(MOD, 1, "input size is error: %d !!!\n", len);
        return NULL;
    }
    if (!__atomic_load_n(&mgr->init, __ATOMIC_ACQUIRE)) {
        BL_LOG(MOD, 1, "resp mgr not init !!!\n");
        return NULL;
    }
    pthread_mutex_lock(&mgr->mutex);
    void *p = bl_circle_mem_hold((uint32_t)mgr->id, (uint32_t)len, 0);
    if (p == NULL) {
        BL_LOG(MOD, 1, "bl_circle_mem_hold error !!!\n");
    } else if (bl_circle_mem_confirm((uint32_t)mgr->id, p, (uint32_t)len) <= 0) {
        BL_LOG(MOD, 1, "bl_circle_mem_confirm error !!!\n");
        p = NULL;
    } else {
        BL_LOG(MOD, 3, "malloc %p list from buffer !!!\n", p);
    }
    pthread_mutex_unlock(&mgr->mutex);
    return p;
}

int32_t syscp_mem_free(syscp_mem_mgr *mgr, void *p, int32_t len)
{
    if (mgr == NULL || p == NULL) {
        BL_LOG(MOD, 1, "input param is NULL [%p|%p] !!!\n", (void *)mgr, p);
        return -1;
    }
    if (len < 1) {
        BL_LOG(MOD, 1, "input buff_size is error: %d !!!\n", len);
        return -1;
    }
    if (!__atomic_load_n(&mgr->init, __ATOMIC_ACQUIRE)) {
        BL_LOG(MOD, 1, "resp mgr not init !!!\n");
        return -1;
    }
    pthread_mutex_lock(&mgr->mutex);
    int32_t rc = -1;
    if (!__atomic_load_n(&mgr->init, __ATOMIC_ACQUIRE)) {
        BL_LOG(MOD, 1, "resp mgr not init !!!\n");
    } else if (!bl_circle_mem_owns((uint32_t)mgr->id, p, (uint32_t)len)) {
        /* Taken from a memory that was freed since, or returned already. */
        BL_LOG(MOD, 1, "block %p(%d) is not in use in this memory !!!\n", p, len);
    } else {
        bl_circle_mem_return((uint32_t)mgr->id, p, (uint32_t)len);
        BL_LOG(MOD, 3, "free %p to free!!!!\n", p);
        rc = 0;
    }
    pthread_mutex_unlock(&mgr->mutex);
    return rc;
}

/* ---- tables and authorisation ---- */

int32_t ml_syscp_register_cmdtbl(uint32_t cmd_type, const syscp_cmd_entry *entries, int count)
{
    if (entries == NULL || count <= 0)
        return -1;
    pthread_mutex_lock(&g_start_lock);
    int slot = -1;
    for (int i = 0; i < SYSCP_CMDTBL_TOTAL && slot < 0; i++)
        if (!g_syscp.tables[i].used)
            slot = i;
    if (slot < 0) {
        pthread_mutex_unlock(&g_start_lock);
        BL_LOG(MOD, 1, "\n ===== loop >= %d, please add SYSCP_CMDTBL_TOTAL value\n", SYSCP_CMDTBL_TOTAL);
        return -1;
    }
    cmdtbl_slot *t = &g_syscp.tables[slot];
    t->cmd_type = cmd_type;
    t->entries = entries;
    t->count = count;
    __atomic_store_n(&t->used, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_start_lock);
    return 0;
}

int32_t ml_syscp_register_auth_func(syscp_auth_func func)
{
    if (func == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    __atomic_store_n(&g_syscp.auth, func, __ATOMIC_RELEASE);
    return 0;
}

/* The entry of (cmd_type, cmd): the last registered slot that holds it.
 * The check at acceptance and the run use this same lookup. */
static const syscp_cmd_entry *find_entry(uint32_t cmd_type, uint32_t cmd)
{
    const syscp_cmd_entry *found = NULL;
    for (int i = 0; i < SYSCP_CMDTBL_TOTAL; i++) {
        const cmdtbl_slot *t = &g_syscp.tables[i];
        if (!__atomic_load_n(&t->used, __ATOMIC_ACQUIRE) || t->cmd_type != cmd_type || t->count <= 0)
            continue;
        for (int k = 0; k < t->count; k++)
            if (t->entries[k].cmd == cmd)
                found = &t->entries[k];
    }
    return found;
}

static const syscp_cmd_entry *syscp_cmd_check(const syscp_cmd_req *req)
{
    const syscp_cmd_entry *entry = find_entry(req->cmd_type, req->cmd);
    if (entry == NULL)
        BL_LOG(MOD, 1, "cmd not register: cmd=%x, cmd_type=%x !!!\n", req->cmd, req->cmd_type);
    return entry;
}

/* An installed callback decides, also for a null context; without one, a
 * command that needs a level is refused. */
static int syscp_auth_check(const void *context, const syscp_cmd_entry *entry)
{
    syscp_auth_func auth = __atomic_load_n(&g_syscp.auth, __ATOMIC_ACQUIRE);
    int refused;
    if (auth == NULL)
        refused = entry->auth_level != 0;
    else
        refused = auth(context, entry->auth_level) != 0;
    if (refused) {
        BL_LOG(MOD, 1, "auth_func error !!!\n");
        return -1;
    }
    return 0;
}

/* ---- running ---- */

/* Handlers running now, each with the tag its record had at acceptance;
 * answers look their out up here. Nodes live on the runners' stacks. */
typedef struct running_cmd {
    syscp_resp_cmd **out; /* cleared when its answers are revoked */
    uint64_t thread;
    uint32_t cmd;
    uint32_t tag;
    int32_t storing; /* an answer is being stored and handled */
    struct running_cmd *next;
} running_cmd;

static pthread_mutex_t g_running_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_running_cond = PTHREAD_COND_INITIALIZER; /* a store or a run ended */
static running_cmd *g_running;

static void running_add(running_cmd *r)
{
    pthread_mutex_lock(&g_running_lock);
    r->next = g_running;
    g_running = r;
    pthread_mutex_unlock(&g_running_lock);
}

static void running_del(running_cmd *r)
{
    pthread_mutex_lock(&g_running_lock);
    for (running_cmd **p = &g_running; *p != NULL; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            break;
        }
    pthread_cond_broadcast(&g_running_cond);
    pthread_mutex_unlock(&g_running_lock);
}

/* The handler the calling thread runs now, if any. Holds g_running_lock. */
static running_cmd *running_self_locked(void)
{
    uint64_t self = bl_thread_self();
    for (running_cmd *r = g_running; r != NULL; r = r->next)
        if (r->thread == self)
            return r;
    return NULL;
}

static int store_answer(syscp_resp_cmd *resp, int result, const void *data, int len);

/* Runs msg's handler; listed as running meanwhile, through the caller's
 * node when it gives one (listed already), else through one of its own. */
static int syscp_run_cmd(syscp_cmd_msg *msg, running_cmd *listed)
{
    const syscp_cmd_entry *entry = find_entry(msg->cmd_type, msg->cmd);
    if (entry == NULL) {
        BL_LOG(MOD, 1, "pst_tmptbl error, cmd_type=%d\n", (int)msg->cmd_type);
        return -1;
    }
    if (entry->cmd_handler == NULL)
        return -1;
    running_cmd self = {.out = &msg->out, .thread = bl_thread_self(), .cmd = msg->cmd, .tag = msg->out_tag};
    if (listed == NULL)
        running_add(&self);
    int ret = entry->cmd_handler(msg, &msg->out);
    if (listed == NULL)
        running_del(&self);
    BL_LOG(MOD, 1, "return value is :%d !!!\n", ret);
    return ret;
}

static void free_arg(syscp_cmd_msg *msg)
{
    if (msg->arg != NULL && msg->arg_size > 0 && syscp_mem_free(&g_syscp.mem, msg->arg, msg->arg_size) != 0)
        BL_LOG(MOD, 1, "syscp_mem_free err: cmd=0x%x !!!\n", msg->cmd);
    msg->arg = NULL;
    msg->arg_size = 0;
}

/* Fills msg from req; copies the argument into the response memory. */
static int build_msg(const syscp_cmd_req *req, syscp_cmd_msg *msg, int copy_context, const char *too_long_fmt)
{
    memset(msg, 0, sizeof *msg);
    msg->cmd = req->cmd;
    msg->cmd_type = req->cmd_type;
    msg->seq = __atomic_fetch_add(&g_syscp.seq, 1, __ATOMIC_RELAXED);
    msg->pts = bl_time(NULL);
    msg->out = req->out;
    if (req->out != NULL)
        msg->out_tag = __atomic_load_n(&req->out->tag, __ATOMIC_ACQUIRE);
    if (req->out != NULL)
        BL_LOG(MOD, 1, "#### request cmd: out=%p, handle_arg=%p ####\n", (void *)req->out, req->out->handler_arg);
    if (copy_context && req->context != NULL && req->context_size >= 0 && req->context_size <= SYSCP_CONTEXT_MAX)
        memcpy(msg->context, req->context, (size_t)req->context_size);
    if (req->arg != NULL && req->arg_size > 0) {
        msg->arg = syscp_mem_malloc(&g_syscp.mem, req->arg_size);
        if (msg->arg == NULL) {
            bl_dbg_module_printf(MOD, 1, too_long_fmt, BL_SOURCE_NAME, __func__, __LINE__, req->cmd, req->cmd,
                                 req->arg_size);
            ml_syscp_dump_info();
            return -1;
        }
        msg->arg_size = req->arg_size;
        memcpy(msg->arg, req->arg, (size_t)req->arg_size);
    }
    return 0;
}

void *control_handle_cmd_thr(void *state)
{
    (void)state;
    t_worker = 1;
    bl_thread_callbacks_enter(BL_CALLBACKS_SYSCP);
    bl_dbg_thr_announce("control_handle_cmd_thr");
    uint64_t self = bl_thread_self();
    bl_dbg_thr_add(self, "control_handle_cmd_thr", "ml_syscp");
    while (__atomic_load_n(&g_syscp.run, __ATOMIC_ACQUIRE)) {
        bl_dbg_thr_send_heartbeat_timeout(self, "control_handle_cmd_thr", 579);
        syscp_cmd_msg msg;
        running_cmd listed = {.out = &msg.out, .thread = self};
        int have = 0;
        pthread_mutex_lock(&g_syscp.queue_mutex);
        bl_queue_msg qm;
        if (bl_queue_precheck_qreceive(g_syscp.pending_q, &qm, 0) == 0) {
            syscp_cmd_msg *slot = msg_ptr(&qm);
            if (slot == NULL) {
                BL_LOG(MOD, 1, "####:not get cmd,cmd_type=%d!\n", 0);
            } else {
                slot->queued = 0;
                msg = *slot;
                memset(slot, 0, sizeof *slot);
                BL_LOG(MOD, 1, "####:out cmd! cmd=0x%x, seq=%d, pts=%ld\n", msg.cmd, msg.seq, (long)msg.pts);
                bl_queue_qsend(g_syscp.free_q, &qm, 0);
                /* Listed before the queue mutex goes, so that a revocation
                 * finds the command either queued or running. */
                listed.cmd = msg.cmd;
                listed.tag = msg.out_tag;
                running_add(&listed);
                have = 1;
            }
        }
        pthread_mutex_unlock(&g_syscp.queue_mutex);
        if (have) {
            int ret = syscp_run_cmd(&msg, &listed);
            running_del(&listed);
            if (ret != 0)
                BL_LOG(MOD, 1, "err cmd=0x%x, seq=%d, res=%p, pts=%ld\n", msg.cmd, msg.seq, (void *)msg.out,
                       (long)msg.pts);
            free_arg(&msg);
            BL_LOG(MOD, 1, "cmd=0x%x, seq=%d, res=%p, pts=%ld\n", msg.cmd, msg.seq, (void *)msg.out, (long)msg.pts);
            continue;
        }
        pthread_mutex_lock(&g_syscp.wake_mutex);
        if (bl_queue_qgetcnt(g_syscp.pending_q) == 0 && __atomic_load_n(&g_syscp.run, __ATOMIC_ACQUIRE)) {
            BL_LOG(MOD, 3, "=============wait for cmd=================\n");
            bl_thread_cond_timedwait(&g_syscp.wake_cond, &g_syscp.wake_mutex, WAKE_PERIOD_MS);
        }
        pthread_mutex_unlock(&g_syscp.wake_mutex);
    }
    bl_thread_callbacks_exit(BL_CALLBACKS_SYSCP);
    bl_dbg_thr_del(self);
    return NULL;
}

/* Creates the slots, queues and worker once; the caller holds g_start_lock. */
static int syscp_prepare_run(void)
{
    if (g_syscp.started)
        return 0;
    pthread_mutex_init(&g_syscp.queue_mutex, NULL);
    g_syscp.slots = bl_malloc(SYSCP_CMD_MSG_COUNT * sizeof(syscp_cmd_msg));
    g_syscp.free_q = bl_queue_qcreate(SYSCP_CMD_MSG_COUNT);
    g_syscp.pending_q = bl_queue_qcreate(SYSCP_CMD_MSG_COUNT);
    if (g_syscp.slots == NULL || g_syscp.free_q == BL_QUEUE_INVALID || g_syscp.pending_q == BL_QUEUE_INVALID) {
        BL_LOG(MOD, 1, "####: cmd_prepare_run error!\n");
        goto fail;
    }
    for (int i = 0; i < SYSCP_CMD_MSG_COUNT; i++) {
        bl_queue_msg qm = ptr_msg(&g_syscp.slots[i]);
        bl_queue_qsend(g_syscp.free_q, &qm, 0);
    }
    pthread_mutex_init(&g_syscp.wake_mutex, NULL);
    bl_thread_cond_init(&g_syscp.wake_cond);
    __atomic_store_n(&g_syscp.run, 1, __ATOMIC_RELEASE);
    int32_t rc = bl_thread_create1(&g_syscp.thread, "control_handle_cmd_thr", 0, WORKER_STACK, control_handle_cmd_thr,
                                   &g_syscp, 1);
    if (rc != 0) {
        BL_LOG(MOD, 1, "bl_thread_create1 error, ret=[%d]\n", rc);
        __atomic_store_n(&g_syscp.run, 0, __ATOMIC_RELEASE);
        pthread_cond_destroy(&g_syscp.wake_cond);
        pthread_mutex_destroy(&g_syscp.wake_mutex);
        goto fail;
    }
    __atomic_store_n(&g_syscp.started, 1, __ATOMIC_RELEASE);
    return 0;
fail:
    if (g_syscp.pending_q != BL_QUEUE_INVALID)
        bl_queue_qdestroy(g_syscp.pending_q);
    if (g_syscp.free_q != BL_QUEUE_INVALID)
        bl_queue_qdestroy(g_syscp.free_q);
    g_syscp.pending_q = g_syscp.free_q = NULL;
    bl_free(g_syscp.slots);
    g_syscp.slots = NULL;
    pthread_mutex_destroy(&g_syscp.queue_mutex);
    return -1;
}

static int ensure_started(void)
{
    if (__atomic_load_n(&g_syscp.started, __ATOMIC_ACQUIRE))
        return 0;
    pthread_mutex_lock(&g_start_lock);
    int rc = syscp_prepare_run();
    pthread_mutex_unlock(&g_start_lock);
    return rc;
}

static int syscp_input_cmdmsg(const syscp_cmd_msg *msg)
{
    pthread_mutex_lock(&g_syscp.queue_mutex);
    bl_queue_msg qm;
    if (bl_queue_precheck_qreceive(g_syscp.free_q, &qm, 0) != 0) {
        BL_LOG(MOD, 1, "####:no empty cmd msg,cmd type=%d\n", 0);
        if (bl_queue_precheck_qreceive(g_syscp.pending_q, &qm, 0) != 0) {
            pthread_mutex_unlock(&g_syscp.queue_mutex);
            return -1;
        }
        syscp_cmd_msg *oldest = msg_ptr(&qm);
        BL_LOG(MOD, 1, "####:drop cmd! cmd=0x%x, seq=%d, pts=%ld\n", oldest->cmd, oldest->seq, (long)oldest->pts);
        free_arg(oldest);
        memset(oldest, 0, sizeof *oldest);
    }
    syscp_cmd_msg *slot = msg_ptr(&qm);
    *slot = *msg;
    slot->queued = 1;
    bl_queue_qsend(g_syscp.pending_q, &qm, 0);
    BL_LOG(MOD, 1, "####:input cmd! cmd=0x%x,seq=%d,pts=%ld\n", msg->cmd, msg->seq, (long)msg->pts);
    pthread_mutex_unlock(&g_syscp.queue_mutex);
    pthread_mutex_lock(&g_syscp.wake_mutex);
    pthread_cond_broadcast(&g_syscp.wake_cond);
    pthread_mutex_unlock(&g_syscp.wake_mutex);
    return 0;
}

/* Registration check and authorisation of a request: 0 when accepted. */
static int accept_request(const syscp_cmd_req *req)
{
    const syscp_cmd_entry *entry = req != NULL ? syscp_cmd_check(req) : NULL;
    if (entry == NULL)
        return -1;
    if (syscp_auth_check(req->context, entry) != 0) {
        BL_LOG(MOD, 1, "syscp_auth_check error !!!\n");
        return -1;
    }
    return 0;
}

int32_t ml_syscp_submit_cmd(const syscp_cmd_req *req)
{
    CALL_SCOPE(-1);
    if (accept_request(req) != 0)
        return -1;
    syscp_cmd_msg msg;
    if (build_msg(req, &msg, 1, "%s:%s(%d): cmd=0x%x(%d), arg size too long: %d !!!\n") != 0)
        return -1;
    if (ensure_started() != 0 || syscp_input_cmdmsg(&msg) != 0) {
        free_arg(&msg);
        return -1;
    }
    return 0;
}

int32_t ml_syscp_run_cmd_now(const syscp_cmd_req *req)
{
    CALL_SCOPE(-1);
    if (accept_request(req) != 0)
        return -1;
    syscp_cmd_msg msg;
    if (build_msg(req, &msg, 0, "%s:%s(%d): cmd=0x%x(%d), arg size too long!\n") != 0)
        return -1;
    BL_LOG(MOD, 1, "####:direct cmd! cmd=0x%x, seq=%d, pts=%ld\n", msg.cmd, msg.seq, (long)msg.pts);
    int ret = syscp_run_cmd(&msg, NULL);
    free_arg(&msg);
    if (ret != 0) {
        BL_LOG(MOD, 1, "err cmd=0x%x, %d, seq=%d, res=%p, pts=%ld\n", msg.cmd, msg.cmd, msg.seq, (void *)msg.out,
               (long)msg.pts);
        return -1;
    }
    return 0;
}

int32_t ml_syscp_submit_rescmd(int result, syscp_resp_cmd **out, const void *data, int len)
{
    CALL_SCOPE(-1);
    /* An answer from a running handler is checked against the request its
     * record waits for now, and marked as being stored meanwhile. *out is
     * read under the lock: a revocation clears it. */
    pthread_mutex_lock(&g_running_lock);
    syscp_resp_cmd *resp = out != NULL ? *out : NULL;
    if (resp == NULL) {
        pthread_mutex_unlock(&g_running_lock);
        BL_LOG(MOD, 1, " needn't dispatch response\n");
        return 0;
    }
    running_cmd *run = g_running;
    while (run != NULL && run->out != out)
        run = run->next;
    if (run != NULL && run->tag != __atomic_load_n(&resp->tag, __ATOMIC_ACQUIRE)) {
        uint32_t cmd = run->cmd, tag = run->tag;
        pthread_mutex_unlock(&g_running_lock);
        BL_LOG(MOD, 1, "stale answer dropped: cmd=0x%x, tag=%u !!!\n", cmd, tag);
        return 0;
    }
    if (run != NULL)
        run->storing++;
    pthread_mutex_unlock(&g_running_lock);
    int rc = store_answer(resp, result, data, len);
    if (run != NULL) {
        pthread_mutex_lock(&g_running_lock);
        run->storing--;
        pthread_cond_broadcast(&g_running_cond);
        pthread_mutex_unlock(&g_running_lock);
    }
    return rc;
}

static int in_range(const void *p, uintptr_t lo, uintptr_t hi) { return (uintptr_t)p >= lo && (uintptr_t)p < hi; }

void ml_syscp_resp_revoke(const void *start, size_t len)
{
    uintptr_t lo = (uintptr_t)start, hi = lo + len;
    if (start == NULL || len == 0)
        return;
    /* Pending commands: they run without a record. A stopping deinit does
     * not hold the start lock, so a revoke from a handler it waits for
     * goes on. */
    pthread_mutex_lock(&g_start_lock);
    if (__atomic_load_n(&g_syscp.started, __ATOMIC_ACQUIRE)) {
        pthread_mutex_lock(&g_syscp.queue_mutex);
        for (int i = 0; i < SYSCP_CMD_MSG_COUNT; i++)
            if (g_syscp.slots[i].queued && in_range(g_syscp.slots[i].out, lo, hi))
                g_syscp.slots[i].out = NULL;
        pthread_mutex_unlock(&g_syscp.queue_mutex);
    }
    pthread_mutex_unlock(&g_start_lock);
    /* Running handlers: their answers find no record; one being stored now
     * (by another thread) is waited for. */
    pthread_mutex_lock(&g_running_lock);
    running_cmd *me = running_self_locked();
    for (running_cmd *r = g_running; r != NULL;) {
        if (*r->out == NULL || !in_range(*r->out, lo, hi)) {
            r = r->next;
        } else if (r->storing > 0 && r != me) {
            pthread_cond_wait(&g_running_cond, &g_running_lock);
            r = g_running; /* the list may have changed */
        } else {
            *r->out = NULL;
            r = r->next;
        }
    }
    pthread_mutex_unlock(&g_running_lock);
}

uint32_t ml_syscp_resp_generation(void) { return __atomic_load_n(&g_mem_generation, __ATOMIC_ACQUIRE); }

int32_t ml_syscp_resp_hold(uint32_t generation)
{
    if (call_begin() != 0)
        return -1;
    if (!__atomic_load_n(&g_syscp.mem.init, __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&g_mem_generation, __ATOMIC_ACQUIRE) != generation) {
        int refused = 0;
        call_end(&refused);
        return -1;
    }
    return 0;
}

void ml_syscp_resp_release(void)
{
    int refused = 0;
    call_end(&refused);
}

int32_t ml_syscp_resp_retag(syscp_resp_cmd *resp, uint32_t tag)
{
    if (resp == NULL)
        return -1;
    pthread_mutex_lock(&g_running_lock);
    for (running_cmd *run = g_running; run != NULL; run = run->next)
        if (run->storing > 0 && *run->out == resp) {
            pthread_mutex_unlock(&g_running_lock);
            return -1;
        }
    __atomic_store_n(&resp->tag, tag, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_running_lock);
    return 0;
}

static int store_answer(syscp_resp_cmd *resp, int result, const void *data, int len)
{
    resp->result = result;
    if (data != NULL && len > 0) {
        void *copy = syscp_mem_malloc(&g_syscp.mem, len);
        if (copy == NULL) {
            BL_LOG(MOD, 1, "cmd_res is too long, size=%d !!!\n", len);
            ml_syscp_dump_info();
            resp->data = NULL;
            resp->data_len = 0;
        } else {
            memcpy(copy, data, (size_t)len);
            resp->data = copy;
            resp->data_len = len;
        }
    }
    BL_LOG(MOD, 1, "#### response cmd:cmd=0x%x out=%p,handler_arg=%p,data=%p #####!!!\n", resp->cmd, (void *)resp,
           resp->handler_arg, resp->data);
    if (resp->handler != NULL && resp->handler(resp->handler_arg) < 0) {
        BL_LOG(MOD, 1, "app_res->handler is error !!!\n");
        return -1;
    }
    return 0;
}

int32_t ml_syscp_resp_cmd_free(syscp_resp_cmd *resp)
{
    CALL_SCOPE(-1);
    if (resp == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    if (resp->data == NULL) {
        /* Data of a positive length that is gone was freed here before. */
        if (resp->data_len > 0) {
            BL_LOG(MOD, 1, "syscp_mem_free error !!!\n");
            return -1;
        }
        return 0;
    }
    if (resp->data_len <= 0)
        return 0;
    if (syscp_mem_free(&g_syscp.mem, resp->data, resp->data_len) != 0) {
        BL_LOG(MOD, 1, "syscp_mem_free error !!!\n");
        return -1;
    }
    resp->data = NULL;
    return 0;
}

void *ml_syscp_get_indata(const syscp_cmd_msg *msg)
{
    if (msg == NULL) {
        BL_LOG(MOD, 1, "cmd_get_data param NULL\n");
        return NULL;
    }
    return msg->arg;
}

void *ml_syscp_get_context(syscp_cmd_msg *msg)
{
    if (msg == NULL) {
        BL_LOG(MOD, 1, "cmd_get_data param NULL\n");
        return NULL;
    }
    return msg->context;
}

int32_t ml_syscp_dump_info(void)
{
    /* While a deinit frees them, the slots are not shown. */
    __attribute__((cleanup(call_end))) int refused = call_begin();
    BL_LOG(MOD, 1, "--------- begin dump SYS_MSG[%d] ----------- !!!\n", 0);
    if (!refused && __atomic_load_n(&g_syscp.started, __ATOMIC_ACQUIRE)) {
        pthread_mutex_lock(&g_syscp.queue_mutex);
        for (int i = 0; i < SYSCP_CMD_MSG_COUNT; i++) {
            const syscp_cmd_msg *m = &g_syscp.slots[i];
            BL_LOG(MOD, 1, "pst_cmd_msg[%d].cmd=0x%x", i, m->cmd);
            BL_LOG(MOD, 1, "pst_cmd_msg[%d].cmd_type=0x%x", i, m->cmd_type);
            BL_LOG(MOD, 1, "pst_cmd_msg[%d].seq=%d", i, m->seq);
            BL_LOG(MOD, 1, "pst_cmd_msg[%d].pts=%lu", i, (unsigned long)m->pts);
            BL_LOG(MOD, 1, "pst_cmd_msg[%d].out=%p", i, (void *)m->out);
            BL_LOG(MOD, 1, "pst_cmd_msg[%d].arg=%p", i, m->arg);
            BL_LOG(MOD, 1, "pst_cmd_msg[%d].arg_size=%d", i, m->arg_size);
        }
        pthread_mutex_unlock(&g_syscp.queue_mutex);
    }
    BL_LOG(MOD, 1, "--------- end dump SYS_MSG[%d] ----------- !!!\n", 0);
    return 0;
}

/* Waits while a deinit is stopping; -1 for a caller inside a call, which
 * that deinit may be waiting for. Holds g_start_lock. */
static int wait_for_stop_locked(void)
{
    while (g_stopping) {
        if (inside_call())
            return -1;
        pthread_cond_wait(&g_start_cond, &g_start_lock);
    }
    return 0;
}

int32_t ml_syscp_init(void)
{
    pthread_mutex_lock(&g_start_lock);
    if (wait_for_stop_locked() != 0) {
        pthread_mutex_unlock(&g_start_lock);
        BL_LOG(MOD, 1, "syscp_mem_init error !!!\n");
        return -1;
    }
    if (g_syscp.initialised) {
        pthread_mutex_unlock(&g_start_lock);
        BL_LOG(MOD, 1, "========ml_syscp_init already inited\n");
        return 0;
    }
    if (syscp_mem_init(&g_syscp.mem, SYSCP_MEM_PACKETS, SYSCP_MEM_SIZE) != 0) {
        pthread_mutex_unlock(&g_start_lock);
        BL_LOG(MOD, 1, "syscp_mem_init error !!!\n");
        return -1;
    }
    if (syscp_prepare_run() != 0) {
        syscp_mem_deinit(&g_syscp.mem);
        pthread_mutex_unlock(&g_start_lock);
        return -1;
    }
    g_syscp.initialised = 1;
    pthread_mutex_unlock(&g_start_lock);
    return 0;
}

/* Stops the worker and waits for the calls under way, holding no lock:
 * their handlers may start, stop or revoke meanwhile. */
static int stop_worker_and_calls(void)
{
    int joined = 0;
    if (__atomic_load_n(&g_syscp.started, __ATOMIC_ACQUIRE)) {
        pthread_mutex_lock(&g_syscp.wake_mutex);
        __atomic_store_n(&g_syscp.run, 0, __ATOMIC_RELEASE);
        pthread_cond_broadcast(&g_syscp.wake_cond);
        pthread_mutex_unlock(&g_syscp.wake_mutex);
        if (bl_thread_join(&g_syscp.thread, NULL) != 0)
            BL_LOG(MOD, 1, "bl_thread_join error !!!\n");
        else
            joined = 1;
    }
    /* Calls under way in other threads (immediate runs, submissions that
     * came in before the gate closed) still use the slots and the memory. */
    wait_for_no_calls();
    return joined;
}

int32_t ml_syscp_deinit(void)
{
    pthread_mutex_lock(&g_start_lock);
    /* From inside a handler (on the worker, or an immediate run) or a
     * response record's handler nothing is stopped: the worker cannot be
     * joined from itself, and the caller still uses the response memory. */
    pthread_mutex_lock(&g_running_lock);
    int inside = running_self_locked() != NULL || inside_call();
    pthread_mutex_unlock(&g_running_lock);
    if (inside) {
        int initialised = g_syscp.initialised;
        pthread_mutex_unlock(&g_start_lock);
        if (initialised)
            BL_LOG(MOD, 1, "bl_thread_join error !!!\n");
        else
            BL_LOG(MOD, 1, "========ml_syscp_init not init\n");
        return -1;
    }
    wait_for_stop_locked();
    if (!g_syscp.initialised) {
        pthread_mutex_unlock(&g_start_lock);
        BL_LOG(MOD, 1, "========ml_syscp_init not init\n");
        return -1;
    }
    g_stopping = 1;
    set_gate_closed(1);
    for (int i = 0; i < SYSCP_CMDTBL_TOTAL; i++)
        __atomic_store_n(&g_syscp.tables[i].used, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_start_lock);
    int joined = stop_worker_and_calls();
    pthread_mutex_lock(&g_start_lock);
    if (joined) {
        bl_free(g_syscp.slots);
        g_syscp.slots = NULL;
        bl_queue_qdestroy(g_syscp.free_q);
        bl_queue_qdestroy(g_syscp.pending_q);
        pthread_cond_destroy(&g_syscp.wake_cond);
        pthread_mutex_destroy(&g_syscp.wake_mutex);
        pthread_mutex_destroy(&g_syscp.queue_mutex);
        __atomic_store_n(&g_syscp.started, 0, __ATOMIC_RELEASE);
    }
    syscp_mem_deinit(&g_syscp.mem);
    __atomic_add_fetch(&g_mem_generation, 1, __ATOMIC_RELEASE);
    g_syscp.initialised = 0;
    g_stopping = 0;
    set_gate_closed(0);
    pthread_cond_broadcast(&g_start_cond);
    pthread_mutex_unlock(&g_start_lock);
    return 0;
}
