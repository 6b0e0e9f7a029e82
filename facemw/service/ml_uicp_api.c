/* UI command socket: dispatch registry, the pool of 800 response elements
 * (free and busy lists under one mutex), the wake handlers that answers
 * call, and the response worker that reads wake datagrams from the
 * process's own abstract-namespace socket and delivers answers. Wake-ups
 * name an element by index and generation, never by address, and only
 * datagrams sent by this process are taken. */
#define _GNU_SOURCE
#include "ml_uicp_api.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bl_memory.h"
#include "bl_thread.h"
#include "bl_thread_info.h"
#include "bl_time.h"

#define BL_SOURCE_NAME "ml_uicp_api"
#include "bl_log.h"

#define MOD BL_MOD_UICP
#define WAKE_PKT_SIZE 32
#define SELECT_TIMEOUT_S 60
#define WOKEN_STALE_MS 60000ull
#define UNANSWERED_STALE_MS 1800000ull
#define WAIT_STEP_MS 1000
#define WORKER_STACK 0x800000
#define BIND_FIRST_LOGGED 5 /* the first failed bind that is logged */
#define BIND_RETRY_MS 1000
#define STOP_INDEX 0xFFFFFFFFu

/* Abandoned: given up unanswered (purge age or synchronous time-out), out of
 * both lists until its answer comes or the purge recycles it. Recycling:
 * the purge is revoking its request's answers. */
enum { ELEM_FREE = 0, ELEM_BUSY = 1, ELEM_ABANDONED = 2, ELEM_RECYCLING = 3 };

typedef struct {
    uint32_t protocol_type;
    int32_t used;
    int32_t count;
    const uicp_dispatch_entry *entries;
} uicp_tbl_slot;

static struct {
    int32_t init;
    int32_t resp_buff_size;
    int32_t count;
    int32_t free_count;
    uicp_resp_elem *block;
    uicp_resp_elem free_head;
    uicp_resp_elem busy_head;
    pthread_mutex_t mutex;
} g_mgr = {.mutex = PTHREAD_MUTEX_INITIALIZER};

static pthread_mutex_t g_wait_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wait_cond;
static int32_t g_sync_wakes;
static int32_t g_async_seq;
static uicp_tbl_slot g_tables[UICP_PROTOCOL_MAX];
static pthread_mutex_t g_tables_lock = PTHREAD_MUTEX_INITIALIZER;

static struct {
    int sock;
    struct sockaddr_un addr;
    socklen_t addr_len;
    uint64_t thread;
    int32_t run;
} g_sock = {.sock = -1};

/* Life of the layer: init and deinit change it one at a time. Calls that
 * hold elements are users; a deinit makes synchronous waits give up, waits
 * until no user is left and revokes the answers still to come before the
 * elements go. A thread already inside a use passes the gate, so that its
 * nested calls never wait for a change that waits for it. */
enum { LIFE_DOWN = 0, LIFE_UP = 1, LIFE_CHANGING = 2 };
static pthread_mutex_t g_life_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_life_cond = PTHREAD_COND_INITIALIZER;
static int g_life = LIFE_DOWN;
static int g_users;
static int32_t g_closing;     /* synchronous waits give up */
static __thread int t_uses;   /* uses the calling thread is inside */
static __thread int t_worker; /* the calling thread is the response worker */

/* The calling thread is one that a change may be waiting for: inside a
 * use, the response worker, or the timer list's worker (an input or output
 * function may be waiting for one of its handlers). */
static int change_may_wait_for_caller(void)
{
    return t_uses > 0 || t_worker || (bl_thread_callbacks() & BL_CALLBACKS_TIMER) != 0;
}

static int use_begin(void)
{
    pthread_mutex_lock(&g_life_mutex);
    if (!change_may_wait_for_caller())
        while (g_life == LIFE_CHANGING)
            pthread_cond_wait(&g_life_cond, &g_life_mutex);
    g_users++;
    t_uses++;
    pthread_mutex_unlock(&g_life_mutex);
    bl_thread_callbacks_enter(BL_CALLBACKS_UICP);
    return 0;
}

static void use_end(void)
{
    bl_thread_callbacks_exit(BL_CALLBACKS_UICP);
    pthread_mutex_lock(&g_life_mutex);
    t_uses--;
    if (--g_users == 0)
        pthread_cond_broadcast(&g_life_cond);
    pthread_mutex_unlock(&g_life_mutex);
}

static void use_scope_end(int *unused)
{
    (void)unused;
    use_end();
}

/* The calling function is a use until it returns. */
#define USE_SCOPE __attribute__((cleanup(use_scope_end))) int use_scope_ = use_begin()

static int closing(void) { return __atomic_load_n(&g_closing, __ATOMIC_ACQUIRE); }

static uint64_t (*g_clock)(void) = bl_get_relative_time_ms;
static uint32_t g_sync_timeout_ms = UICP_SYNC_TIMEOUT_MS;

static uint64_t uicp_now_ms(void) { return __atomic_load_n(&g_clock, __ATOMIC_ACQUIRE)(); }

/* t lies more than age ms before now (never for a t after now). */
static int older_than(uint64_t t, uint64_t now, uint64_t age) { return t <= now && now - t > age; }

static int mgr_ready(void) { return __atomic_load_n(&g_mgr.init, __ATOMIC_ACQUIRE); }

/* ---- element lists (callers hold g_mgr.mutex) ---- */

static void list_init(uicp_resp_elem *head) { head->next = head->prev = head; }

static void list_unlink(uicp_resp_elem *e)
{
    if (e->next != NULL) {
        e->prev->next = e->next;
        e->next->prev = e->prev;
    }
    e->next = e->prev = NULL;
}

static void list_insert_before(uicp_resp_elem *pos, uicp_resp_elem *e)
{
    e->next = pos;
    e->prev = pos->prev;
    pos->prev->next = e;
    pos->prev = e;
}

static void release_locked(uicp_resp_elem *e)
{
    list_unlink(e);
    e->pts = 0;
    e->used_flag = 0;
    __atomic_store_n(&e->wake_flag, 0, __ATOMIC_RELEASE);
    e->state = ELEM_FREE;
    e->sync = 0;
    e->entry = NULL;
    e->generation++;
    list_insert_before(g_mgr.free_head.next, e); /* at the head */
    g_mgr.free_count++;
    BL_LOG(MOD, 3, "free %p list to free_header!!!!\n", (void *)e);
}

static int uicp_resp_check_point(const void *p)
{
    if (p == NULL || g_mgr.block == NULL) {
        BL_LOG(MOD, 1, "input param is NULL[%p|%p] !!!\n", (void *)&g_mgr, p);
        return -1;
    }
    if (!mgr_ready()) {
        BL_LOG(MOD, 1, "resp mgr not init !!!\n");
        return -1;
    }
    const uint8_t *start = (const uint8_t *)g_mgr.block;
    const uint8_t *end = start + (size_t)g_mgr.count * sizeof(uicp_resp_elem);
    const uint8_t *q = p;
    if (q < start || q >= end) {
        BL_LOG(MOD, 1, "resp point error: p=%p,start=%p,end=%p !!!\n", p, (const void *)start, (const void *)end);
        return -1;
    }
    if ((size_t)(q - start) % sizeof(uicp_resp_elem) != 0) {
        BL_LOG(MOD, 1, "resp point not align: p=%p,start=%p,end=%p !!!\n", p, (const void *)start,
               (const void *)end);
        return -1;
    }
    return 0;
}

static void dump_node_locked(const uicp_resp_elem *e)
{
    BL_LOG(MOD, 1, "[Busy] p_real_elem->id=%d\n", e->id);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->used_flag=%d\n", e->used_flag);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->wake_flag=%d\n", __atomic_load_n(&e->wake_flag, __ATOMIC_ACQUIRE));
    BL_LOG(MOD, 1, "[Busy] p_real_elem->resp_buff_size=%d\n", e->resp_buff_size);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->pts=%llu\n", (unsigned long long)e->pts);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->wake_pts=%llu\n", (unsigned long long)e->wake_pts);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->context.session=%d\n", e->context.session);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->context.cmdtbl_type=%x\n", e->context.cmdtbl_type);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->context.cmd_type=%x\n", e->context.cmd_type);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->context.cmd_satte=%d\n", e->context.cmd_satte);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->context.cmd_seq=%d\n", e->context.cmd_seq);
    BL_LOG(MOD, 1, "[Busy] p_real_elem->context.cmd_flag=%d\n", e->context.cmd_flag);
}

/* Without elements (never initialised, or after deinit) both lists are
 * empty. */
static void uicp_resp_dump_info(void)
{
    pthread_mutex_lock(&g_mgr.mutex);
    BL_LOG(MOD, 1, "@@@@@@@@@@ begain dump all resp info @@@@@@@@@@\n");
    int busy = 0;
    int have = mgr_ready() && g_mgr.block != NULL;
    for (uicp_resp_elem *e = g_mgr.free_head.next; have && e != &g_mgr.free_head; e = e->next)
        BL_LOG(MOD, 1, "[Free] p_real_elem->id=%d, addr=%p\n", e->id, (void *)e);
    for (uicp_resp_elem *e = g_mgr.busy_head.next; have && e != &g_mgr.busy_head; e = e->next, busy++)
        dump_node_locked(e);
    BL_LOG(MOD, 1, "busy_count=%d, free_count=%d\n", busy, have ? g_mgr.free_count : 0);
    BL_LOG(MOD, 1, "@@@@@@@@@@ end dump all resp info @@@@@@@@@@\n");
    pthread_mutex_unlock(&g_mgr.mutex);
}

static void uicp_resp_is_empty(void)
{
    pthread_mutex_lock(&g_mgr.mutex);
    if (!mgr_ready())
        BL_LOG(MOD, 1, "resp mgr not init !!!\n");
    else if (g_mgr.free_head.prev == &g_mgr.free_head)
        BL_LOG(MOD, 1, "resp mgr is empty !!!\n");
    pthread_mutex_unlock(&g_mgr.mutex);
}

/* Takes the element at the tail of the free list (released the longest ago). */
static uicp_resp_elem *uicp_resp_malloc(int sync)
{
    pthread_mutex_lock(&g_mgr.mutex);
    uicp_resp_elem *e = NULL;
    if (!mgr_ready()) {
        BL_LOG(MOD, 1, "resp mgr not init !!!\n");
    } else if (g_mgr.free_head.prev == &g_mgr.free_head) {
        BL_LOG(MOD, 1, "no free elem !!!\n");
    } else {
        e = g_mgr.free_head.prev;
        list_unlink(e);
        e->used_flag = 1;
        e->state = ELEM_BUSY;
        e->sync = sync;
        e->pts = uicp_now_ms();
        e->wake_pts = 0;
        e->entry = NULL;
        memset(&e->resp, 0, sizeof e->resp);
        __atomic_store_n(&e->resp.tag, e->generation, __ATOMIC_RELEASE);
        g_mgr.free_count--;
        /* Busy list, newest first. */
        uicp_resp_elem *pos = g_mgr.busy_head.next;
        while (pos != &g_mgr.busy_head && pos->pts > e->pts)
            pos = pos->next;
        list_insert_before(pos, e);
        BL_LOG(MOD, 3, "malloc %p list from free_header\n", (void *)e);
    }
    pthread_mutex_unlock(&g_mgr.mutex);
    return e;
}

/* The two release steps of an element in use: unlink it from its list
 * (uicp_resp_del) or put it back on the free list (uicp_resp_free). An
 * element that is not in use, or waits for a late answer, is left alone. */
static int release_step(uicp_resp_elem *e, int to_free_list)
{
    if (e == NULL) {
        if (to_free_list)
            BL_LOG(MOD, 1, "input param is NULL [%p|%p] \n", (void *)&g_mgr, (void *)e);
        else
            BL_LOG(MOD, 1, "input param is NULL[%p|%p] !!!\n", (void *)&g_mgr, (void *)e);
        return -1;
    }
    pthread_mutex_lock(&g_mgr.mutex);
    if (!mgr_ready()) {
        pthread_mutex_unlock(&g_mgr.mutex);
        BL_LOG(MOD, 1, "resp mgr not init !!!\n");
        return -1;
    }
    if (!e->used_flag || e->state != ELEM_BUSY)
        BL_LOG(MOD, 1, "%s !!!\n", to_free_list ? "p_free_elem has free" : "p_del_elem has del");
    else if (to_free_list)
        release_locked(e);
    else
        list_unlink(e);
    pthread_mutex_unlock(&g_mgr.mutex);
    return 0;
}

static int uicp_resp_del(uicp_resp_elem *e) { return release_step(e, 0); }
static int uicp_resp_free(uicp_resp_elem *e) { return release_step(e, 1); }

static void release_element(uicp_resp_elem *e)
{
    if (uicp_resp_del(e) != 0)
        BL_LOG(MOD, 1, "uicp_resp_del error !!!\n");
    else if (uicp_resp_free(e) != 0)
        BL_LOG(MOD, 1, "uicp_resp_free error !!!\n");
}

/* An answer for an element whose request was given up: the data is freed
 * and the element goes back to the pool only now. Holds g_mgr.mutex. */
static void drop_late_answer_locked(uicp_resp_elem *e)
{
    BL_LOG(MOD, 1, "late answer dropped: elem id=%d\n", e->id);
    ml_syscp_resp_cmd_free(&e->resp);
    e->used_flag = 1;
    release_locked(e);
}

/* ---- wake-ups ---- */

static void put_u32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }
static void put_u64(uint8_t *p, uint64_t v) { memcpy(p, &v, sizeof v); }

int32_t uicp_wake_pkt_parse(const void *data, int len, uint32_t *index, uint32_t *generation)
{
    static const uint8_t zero[12];
    const uint8_t *p = data;
    if (p == NULL || len != WAKE_PKT_SIZE || memcmp(p + 4, zero, sizeof zero) != 0)
        return -1;
    uint32_t i, g;
    memcpy(&i, p + 24, sizeof i);
    memcpy(&g, p + 28, sizeof g);
    if (i >= UICP_RESP_ELEM_COUNT && i != STOP_INDEX)
        return -1;
    if (index != NULL)
        *index = i;
    if (generation != NULL)
        *generation = g;
    return 0;
}

/* Set when an element's wake found the worker's queue full and was not
 * sent: the worker, which the queued packets wake, then delivers every
 * woken element itself. */
static int32_t g_wakes_unsent;

/* Sends without waiting, so that no caller (the worker itself among them)
 * waits for a queue that only the worker empties: 0 sent, 1 not sent
 * because the queue is full (the worker wakes for the packets in it), -1
 * failed. */
static int uicp_sock_send(uint32_t index, uint32_t generation)
{
    uint8_t pkt[WAKE_PKT_SIZE] = {0};
    put_u32(pkt, (uint32_t)__atomic_add_fetch(&g_async_seq, 1, __ATOMIC_RELAXED));
    put_u64(pkt + 16, uicp_now_ms());
    put_u32(pkt + 24, index);
    put_u32(pkt + 28, generation);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        BL_LOG(MOD, 1, "creat sockte fail! err = %s\n", strerror(errno));
        return -1;
    }
    ssize_t n = sendto(sock, pkt, sizeof pkt, MSG_DONTWAIT, (struct sockaddr *)&g_sock.addr, g_sock.addr_len);
    int err = errno;
    close(sock);
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK))
        return 1;
    if (n != (ssize_t)sizeof pkt) {
        BL_LOG(MOD, 1, "sendto fail! err = %s\n", strerror(err));
        return -1;
    }
    return 0;
}

/* Marks a busy element woken; 1 when it was, 0 when a late answer was
 * dropped instead, -1 for anything else. */
static int mark_woken(uicp_resp_elem *e, uint32_t *index, uint32_t *generation)
{
    pthread_mutex_lock(&g_mgr.mutex);
    int rc = -1;
    if (e->state == ELEM_ABANDONED) {
        drop_late_answer_locked(e);
        rc = 0;
    } else if (e->state == ELEM_RECYCLING) {
        /* The purge gives the element back itself. */
        BL_LOG(MOD, 1, "late answer dropped: elem id=%d\n", e->id);
        ml_syscp_resp_cmd_free(&e->resp);
        rc = 0;
    } else if (e->state == ELEM_BUSY) {
        /* Answers are stored inside a call of the processor: its memory
         * holds the data now. */
        e->data_generation = ml_syscp_resp_generation();
        e->wake_pts = uicp_now_ms();
        __atomic_store_n(&e->wake_flag, 1, __ATOMIC_RELEASE);
        *index = (uint32_t)e->id;
        *generation = e->generation;
        rc = 1;
    }
    pthread_mutex_unlock(&g_mgr.mutex);
    return rc;
}

static int uicp_resp_wake_handler(void *arg)
{
    if (arg == NULL) {
        BL_LOG(MOD, 1, "input praram is NULL !!!\n");
        return -1;
    }
    if (uicp_resp_check_point(arg) != 0) {
        BL_LOG(MOD, 1, "uicp_resp_check_point is error !!!\n");
        return -1;
    }
    uint32_t index = 0, generation = 0;
    int rc = mark_woken(arg, &index, &generation);
    if (rc <= 0)
        return rc;
    int sent = uicp_sock_send(index, generation);
    if (sent > 0) {
        /* Marked before a tick that wakes the worker after the mark (or
         * finds the queue still full, which wakes it as well). */
        __atomic_store_n(&g_wakes_unsent, 1, __ATOMIC_RELEASE);
        uicp_sock_send(STOP_INDEX, 0);
    } else if (sent < 0) {
        BL_LOG(MOD, 1, "uicp_sock_send is error !!!\n");
        return -1;
    }
    return 0;
}

static int uicp_sync_resp_wake_handler(void *arg)
{
    if (arg == NULL || uicp_resp_check_point(arg) != 0) {
        BL_LOG(MOD, 1, "input praram is NULL !!!\n");
        return -1;
    }
    uint32_t index, generation;
    int rc = mark_woken(arg, &index, &generation);
    if (rc <= 0)
        return rc;
    pthread_mutex_lock(&g_wait_mutex);
    __atomic_add_fetch(&g_sync_wakes, 1, __ATOMIC_RELAXED);
    pthread_cond_broadcast(&g_wait_cond);
    pthread_mutex_unlock(&g_wait_mutex);
    return 0;
}

/* ---- delivery and the response worker ---- */

static void wrap(const uicp_context *ctx, void **data, uicp_seq_data *wrapper)
{
    if (ctx->cmd_flag == 0)
        return;
    memset(wrapper, 0, sizeof *wrapper);
    wrapper->seq = (uint16_t)ctx->cmd_seq;
    wrapper->data = *data;
    *data = wrapper;
}

static int has_data(const uicp_resp_elem *e) { return e->resp.data != NULL && e->resp.data_len > 0; }

/* Holds the processor's memory that keeps the element's answer data: 1
 * held (release with ml_syscp_resp_release), 0 when there is nothing to
 * hold, -1 when the data is gone with a memory freed since, or being freed
 * (a deinit of the processor runs). */
static int hold_answer_data(const uicp_resp_elem *e)
{
    if (ml_syscp_resp_hold(e->data_generation) == 0)
        return 1;
    if (!has_data(e))
        return 0;
    BL_LOG(MOD, 1, "answer data gone with the command memory: elem id=%d\n", e->id);
    return -1;
}

/* Hands the answer to the output function; an answer whose data is gone
 * is dropped. */
static int uicp_resp_proc_handler(uicp_resp_elem *e)
{
    int held = hold_answer_data(e);
    if (held < 0)
        return 0;
    if (e->resp.result != 0)
        BL_LOG(MOD, 1, "resp_cmd is error : seq=%d\n", e->resp.result);
    void *data = e->resp.data;
    uicp_seq_data wrapper;
    wrap(&e->context, &data, &wrapper);
    if (e->entry != NULL && e->entry->out_handler(&e->context, data, e->resp.data_len) < 0)
        BL_LOG(MOD, 1, "uicp_resp_proc_handler out_handler is error: cmd_type=0x%x, cmd=0x%x !!!\n",
               e->entry->cmd_type, e->entry->cmd);
    if (held > 0) {
        if (ml_syscp_resp_cmd_free(&e->resp) != 0)
            BL_LOG(MOD, 1, "ml_syscp_resp_cmd_free is error !!!\n");
        ml_syscp_resp_release();
    }
    return 0;
}

/* Takes the element a wake packet names out of the busy list: the element,
 * or null when the packet is stale or names no element waiting for delivery. */
static uicp_resp_elem *take_for_delivery(uint32_t index, uint32_t generation)
{
    pthread_mutex_lock(&g_mgr.mutex);
    uicp_resp_elem *e = &g_mgr.block[index];
    if (!mgr_ready() || e->state != ELEM_BUSY || !e->used_flag || e->sync || e->generation != generation) {
        pthread_mutex_unlock(&g_mgr.mutex);
        BL_LOG(MOD, 1, "resp packet is not used: elem=%p!!!\n", (void *)e);
        return NULL;
    }
    list_unlink(e);
    pthread_mutex_unlock(&g_mgr.mutex);
    return e;
}

static void give_back(uicp_resp_elem *e)
{
    pthread_mutex_lock(&g_mgr.mutex);
    release_locked(e);
    pthread_mutex_unlock(&g_mgr.mutex);
}

/* Revokes the answers of the recycled elements' requests, then gives the
 * elements back together; one whose answer is being stored just now stays
 * abandoned until the next purge (or its answer gives it back). */
static void recycle(uicp_resp_elem **elems, const uint32_t *generations, int n)
{
    static uint8_t revoked[UICP_RESP_ELEM_COUNT];
    for (int i = 0; i < n; i++)
        revoked[i] = ml_syscp_resp_retag(&elems[i]->resp, generations[i] + 1) == 0;
    pthread_mutex_lock(&g_mgr.mutex);
    for (int i = 0; i < n; i++) {
        uicp_resp_elem *e = elems[i];
        if (e->state != ELEM_RECYCLING || e->generation != generations[i])
            continue;
        if (revoked[i]) {
            e->used_flag = 1;
            release_locked(e);
        } else {
            e->state = ELEM_ABANDONED;
        }
    }
    pthread_mutex_unlock(&g_mgr.mutex);
}

static void uicp_resp_auto_del(void)
{
    static uicp_resp_elem *stale[UICP_RESP_ELEM_COUNT];
    static uicp_resp_elem *unanswered[UICP_RESP_ELEM_COUNT];
    static uint32_t generations[UICP_RESP_ELEM_COUNT];
    int n = 0, m = 0;
    int unsent = __atomic_exchange_n(&g_wakes_unsent, 0, __ATOMIC_ACQ_REL);
    pthread_mutex_lock(&g_mgr.mutex);
    /* Read under the lock: an element allocated or woken between an earlier
     * clock read and the lock would have a time after now, and an unsigned
     * age would wrap round to a huge value. */
    uint64_t now = uicp_now_ms();
    if (!mgr_ready()) {
        pthread_mutex_unlock(&g_mgr.mutex);
        BL_LOG(MOD, 1, "resp mgr not init !!!\n");
        return;
    }
    for (uicp_resp_elem *e = g_mgr.busy_head.next, *next; e != &g_mgr.busy_head; e = next) {
        next = e->next;
        if (e->sync)
            continue;
        int woken = __atomic_load_n(&e->wake_flag, __ATOMIC_ACQUIRE);
        if (woken && (unsent || older_than(e->wake_pts, now, WOKEN_STALE_MS))) {
            if (older_than(e->wake_pts, now, WOKEN_STALE_MS))
                BL_LOG(MOD, 1, "auto del waked : resp_elem=%p, id=%d !!!\n", (void *)e, e->id);
            list_unlink(e);
            stale[n++] = e;
        } else if (!woken && older_than(e->pts, now, UNANSWERED_STALE_MS)) {
            BL_LOG(MOD, 1, "auto del: resp_elem=%p, id=%d !!!\n", (void *)e, e->id);
            dump_node_locked(e);
            list_unlink(e);
            e->state = ELEM_ABANDONED;
        }
    }
    /* Abandoned elements, also those of synchronous waits that gave up, are
     * recycled once they reach the purge age. */
    for (int i = 0; i < g_mgr.count; i++) {
        uicp_resp_elem *e = &g_mgr.block[i];
        if (e->state == ELEM_ABANDONED && older_than(e->pts, now, UNANSWERED_STALE_MS)) {
            e->state = ELEM_RECYCLING;
            generations[m] = e->generation;
            unanswered[m++] = e;
        }
    }
    pthread_mutex_unlock(&g_mgr.mutex);
    for (int i = 0; i < n; i++) {
        if (uicp_resp_proc_handler(stale[i]) != 0)
            BL_LOG(MOD, 1, "uicp_resp_proc_handler  error!!!\n");
        give_back(stale[i]);
    }
    recycle(unanswered, generations, m);
}

/* Delivers the element a wake packet names; a tick (the stop index while
 * the worker runs) only leads on to the purge. */
static void deliver_packet(const uint8_t *buf, ssize_t len)
{
    uint32_t index, generation;
    if (uicp_wake_pkt_parse(buf, (int)len, &index, &generation) != 0) {
        BL_LOG(MOD, 1, "read is error !!!\n");
        return;
    }
    if (index == STOP_INDEX)
        return;
    uicp_resp_elem *e = take_for_delivery(index, generation);
    if (e == NULL)
        return;
    if (__atomic_load_n(&e->wake_flag, __ATOMIC_ACQUIRE)) {
        if (uicp_resp_proc_handler(e) != 0)
            BL_LOG(MOD, 1, "uicp_resp_proc_handler error: elem=%p !!!\n", (void *)e);
    } else {
        BL_LOG(MOD, 1, "resp pakcet is not waked: elem=%p !!!\n", (void *)e);
    }
    give_back(e);
}

/* Receives one datagram; 0 with its bytes when this process sent it. */
static int receive_own(uint8_t *buf, size_t size, ssize_t *len)
{
    union {
        struct cmsghdr hdr;
        char buf[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    struct iovec iov = {.iov_base = buf, .iov_len = size};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf,
                         .msg_controllen = sizeof control.buf};
    *len = recvmsg(g_sock.sock, &msg, MSG_DONTWAIT);
    if (*len < 0)
        return -1;
    struct ucred cred = {.pid = 0, .uid = (uid_t)-1};
    int have = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            have = 1;
        }
    if (!have || cred.pid != getpid() || cred.uid != geteuid()) {
        BL_LOG(MOD, 1, "refused wake packet from pid %d\n", (int)cred.pid);
        return -1;
    }
    return 0;
}

void *uicp_resp_proc_thr(void *arg)
{
    (void)arg;
    bl_dbg_thr_announce("uicp_resp_proc_thr");
    uint64_t self = bl_thread_self();
    bl_dbg_thr_add(self, "uicp_resp_proc_thr", "ml_uicp");
    if (g_sock.sock < 0)
        BL_LOG(MOD, 1, "sock_fd is error: fd=%d !!!\n", g_sock.sock);
    t_worker = 1;
    bl_thread_callbacks_enter(BL_CALLBACKS_UICP);
    while (__atomic_load_n(&g_sock.run, __ATOMIC_ACQUIRE)) {
        bl_dbg_thr_send_heartbeat_timeout(self, "uicp_resp_proc_thr", 1007);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(g_sock.sock, &readable);
        struct timeval tv = {.tv_sec = SELECT_TIMEOUT_S, .tv_usec = 0};
        int ready = select(g_sock.sock + 1, &readable, NULL, NULL, &tv);
        if (ready < 0 && errno != EINTR)
            BL_LOG(MOD, 1, "select is error !!!\n");
        if (ready > 0) {
            uint8_t buf[WAKE_PKT_SIZE + 1];
            ssize_t len = 0;
            if (receive_own(buf, sizeof buf, &len) != 0)
                continue;
            if (!__atomic_load_n(&g_sock.run, __ATOMIC_ACQUIRE))
                break;
            deliver_packet(buf, len);
        }
        uicp_resp_auto_del();
    }
    bl_thread_callbacks_exit(BL_CALLBACKS_UICP);
    bl_dbg_thr_del(self);
    return NULL;
}

/* ---- registration, dispatch and submissions ---- */

int32_t ml_uicp_register_cmdtbl(uint32_t protocol_type, const uicp_dispatch_entry *entries, int count)
{
    if (entries == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!n");
        return -1;
    }
    if (count <= 0) {
        BL_LOG(MOD, 1, "input count is error: %d !!!n", count);
        return -1;
    }
    for (int i = 0; i < count; i++)
        if (entries[i].in_func == NULL || entries[i].out_handler == NULL) {
            BL_LOG(MOD, 1, "input param is NULL !!!n");
            return -1;
        }
    pthread_mutex_lock(&g_tables_lock);
    int slot = -1;
    for (int i = 0; i < UICP_PROTOCOL_MAX; i++) {
        if (g_tables[i].used && g_tables[i].protocol_type == protocol_type) {
            pthread_mutex_unlock(&g_tables_lock);
            BL_LOG(MOD, 1, "input protocol type has registed : %d !!!n", (int)protocol_type);
            return -1;
        }
        if (!g_tables[i].used)
            slot = i;
    }
    if (slot < 0) {
        pthread_mutex_unlock(&g_tables_lock);
        BL_LOG(MOD, 1, "please add UICP_PROTOCOL_MAX !!!n");
        return -1;
    }
    g_tables[slot].protocol_type = protocol_type;
    g_tables[slot].count = count;
    g_tables[slot].entries = entries;
    __atomic_store_n(&g_tables[slot].used, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_tables_lock);
    return 0;
}

static const uicp_dispatch_entry *uicp_search_cmd_tbl(uint32_t protocol_type, uint32_t cmd)
{
    const uicp_dispatch_entry *found = NULL;
    for (int i = 0; i < UICP_PROTOCOL_MAX; i++) {
        const uicp_tbl_slot *t = &g_tables[i];
        if (!__atomic_load_n(&t->used, __ATOMIC_ACQUIRE) || t->protocol_type != protocol_type || t->count <= 0)
            continue;
        for (int k = 0; k < t->count; k++)
            if (t->entries[k].cmd == cmd)
                found = &t->entries[k];
    }
    return found;
}

/* The element is still the one dispatched (same generation) and unanswered. */
static int still_waiting(uicp_resp_elem *e, uint32_t generation)
{
    pthread_mutex_lock(&g_mgr.mutex);
    int ok = e->state == ELEM_BUSY && e->generation == generation && !__atomic_load_n(&e->wake_flag, __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&g_mgr.mutex);
    return ok;
}

int32_t ml_uicp_dispatch(const uicp_context *request, uint32_t cmd, void *data, int data_len)
{
    USE_SCOPE;
    if (request == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    const uicp_dispatch_entry *entry = uicp_search_cmd_tbl(request->cmdtbl_type, cmd);
    if (entry == NULL) {
        BL_LOG(MOD, 1, "uicp_search_cmd_tbl error !!!\n");
        return -1;
    }
    uicp_resp_elem *e = NULL;
    uint32_t generation = 0;
    if (entry->cmd_type == 1) {
        e = uicp_resp_malloc(0);
        if (e == NULL) {
            uicp_resp_is_empty();
            uicp_resp_dump_info();
            BL_LOG(MOD, 1, "uicp_resp_malloc error !!!\n");
            return -1;
        }
        pthread_mutex_lock(&g_mgr.mutex);
        e->entry = entry;
        e->resp.handler = uicp_resp_wake_handler;
        e->resp.handler_arg = e;
        memcpy(&e->context, request, sizeof e->context);
        generation = e->generation;
        pthread_mutex_unlock(&g_mgr.mutex);
        BL_LOG(MOD, 1, "ml_uicp_resp_proc resp: cmd=%x, resp=%p !!!\n", cmd, (void *)e);
    }
    uicp_seq_data wrapper;
    void *arg = data;
    wrap(request, &arg, &wrapper);
    int ret = entry->in_func(request, arg, data_len, e);
    if (ret != 0) {
        if (request->cmd_flag == 0)
            BL_LOG(MOD, 1, "dispatch_tbl in_func is error !!!\n");
        else
            BL_LOG(MOD, 1, "dispatch_tbl in_func is error: ret=%d !!!\n", ret);
    }
    if (ret == 0 || e == NULL)
        return 0;
    if (ret == UICP_NO_ANSWER) {
        if (still_waiting(e, generation))
            release_element(e);
        return 0;
    }
    /* The failure is delivered like an answer, unless the element has been
     * answered or released meanwhile. */
    if (still_waiting(e, generation)) {
        e->resp.result = ret;
        if (e->resp.handler(e->resp.handler_arg) < 0)
            BL_LOG(BL_MOD_SYSCP, 1, "resp_cmd->handler is error:cmd_type=0x%x, cmd=0x%x !!!\n", entry->cmd_type,
                   entry->cmd);
    }
    return 0;
}

static int32_t submit(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *elem, void *context,
                      int context_size, int (*handler)(void *))
{
    syscp_cmd_req req = {.cmd = cmd, .cmd_type = cmd_type, .arg = arg, .arg_size = arg_size, .context = context,
                         .context_size = context_size, .out = elem != NULL ? &elem->resp : NULL};
    if (elem != NULL) {
        elem->resp.cmd = cmd;
        if (handler != NULL) {
            elem->resp.handler = handler;
            elem->resp.handler_arg = elem;
        }
    }
    return ml_syscp_submit_cmd(&req);
}

int32_t ml_uicp_submit_syscmd(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *elem,
                              void *context)
{
    USE_SCOPE;
    BL_LOG(MOD, 1, "submit_cmd: cmd=%x, cmd_type=%x, out=%p, ctx=%p !!!\n", cmd, cmd_type,
           elem ? (void *)&elem->resp : NULL, context);
    if (elem != NULL && uicp_resp_check_point(elem) != 0) {
        BL_LOG(MOD, 1, "app_cmd_send_req is error\n");
        return -1;
    }
    if (submit(cmd, cmd_type, arg, arg_size, elem, context, sizeof(uicp_context), NULL) == 0)
        return 0;
    if (elem != NULL)
        release_element(elem);
    BL_LOG(MOD, 1, "app_cmd_send_req is error\n");
    return -1;
}

/* Waits for the element's answer; on the overall time-out the element is
 * given up (it returns to the pool when its answer comes), and at a deinit
 * the wait ends at once with -1. */
static int wait_for_answer(uicp_resp_elem *e)
{
    uint64_t deadline = uicp_now_ms() + __atomic_load_n(&g_sync_timeout_ms, __ATOMIC_RELAXED);
    pthread_mutex_lock(&g_wait_mutex);
    while (!__atomic_load_n(&e->wake_flag, __ATOMIC_ACQUIRE) && !closing()) {
        uint64_t now = uicp_now_ms();
        if (now >= deadline)
            break;
        uint64_t step = deadline - now < WAIT_STEP_MS ? deadline - now : WAIT_STEP_MS;
        bl_thread_cond_timedwait(&g_wait_cond, &g_wait_mutex, step);
    }
    pthread_mutex_unlock(&g_wait_mutex);
    pthread_mutex_lock(&g_mgr.mutex);
    int woken = __atomic_load_n(&e->wake_flag, __ATOMIC_ACQUIRE);
    if (!woken && e->state == ELEM_BUSY) {
        BL_LOG(MOD, 1, "sync wait timed out: elem id=%d\n", e->id);
        list_unlink(e);
        e->state = ELEM_ABANDONED;
    }
    pthread_mutex_unlock(&g_mgr.mutex);
    return woken ? 0 : -1;
}

static void submit_or_fail(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *e, void *context,
                           int context_size)
{
    BL_LOG(MOD, 1, "submit_sync_cmd: cmd=%x, cmd_type=%x, out=%p, ctx=%p !!!\n", cmd, cmd_type, (void *)&e->resp,
           context);
    /* A waiter owns the element now: the worker and the purge leave it alone. */
    pthread_mutex_lock(&g_mgr.mutex);
    e->sync = 1;
    pthread_mutex_unlock(&g_mgr.mutex);
    int rc = submit(cmd, cmd_type, arg, arg_size, e, context, context_size, uicp_sync_resp_wake_handler);
    if (rc != 0) {
        e->resp.result = rc;
        if (e->resp.handler(e->resp.handler_arg) < 0)
            BL_LOG(BL_MOD_SYSCP, 1, "resp_cmd->handler is error:cmd_type=0x%x, cmd=0x%x !!!\n", cmd_type, cmd);
    }
}

int32_t ml_uicp_submit_syscmd_sync(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *elem,
                                   void *context)
{
    USE_SCOPE;
    if (elem == NULL) {
        BL_LOG(MOD, 1, "submit_sync_cmd: cmd=%x, cmd_type=%x, out=%p, ctx=%p !!!\n", cmd, cmd_type, NULL, context);
        int rc = submit(cmd, cmd_type, arg, arg_size, NULL, context, sizeof(uicp_context), NULL);
        if (rc != 0)
            BL_LOG(MOD, 1, "app_cmd_send_req is error\n");
        return rc;
    }
    if (uicp_resp_check_point(elem) != 0)
        return -1;
    submit_or_fail(cmd, cmd_type, arg, arg_size, elem, context, sizeof(uicp_context));
    return wait_for_answer(elem);
}

int32_t ml_uicp_submit_syscmd_sync_ex(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *elem,
                                      void *context, void *out, int out_size)
{
    USE_SCOPE;
    uicp_resp_elem *e = elem;
    if (e == NULL && (e = uicp_resp_malloc(1)) == NULL)
        return -1;
    if (elem != NULL && uicp_resp_check_point(elem) != 0)
        return -1;
    submit_or_fail(cmd, cmd_type, arg, arg_size, e, context, context != NULL ? (int)sizeof(uicp_context) : 0);
    if (wait_for_answer(e) != 0)
        return -1;
    /* An answer whose data went with the processor's memory fails. */
    int held = hold_answer_data(e);
    if (held > 0) {
        if (out != NULL && out_size > 0 && has_data(e))
            memcpy(out, e->resp.data, (size_t)(e->resp.data_len < out_size ? e->resp.data_len : out_size));
        if (ml_syscp_resp_cmd_free(&e->resp) != 0)
            BL_LOG(MOD, 1, "ml_syscp_resp_cmd_free is error !!!\n");
        ml_syscp_resp_release();
    }
    release_element(e);
    return held < 0 ? -1 : 0;
}

int32_t ml_uicp_run_syscmd_now(uint32_t cmd, uint32_t cmd_type, void *arg, int arg_size, uicp_resp_elem *elem,
                               void *context)
{
    USE_SCOPE;
    if (elem != NULL && uicp_resp_check_point(elem) != 0) {
        BL_LOG(MOD, 1, "app_cmd_send_req_direct is error\n");
        return -1;
    }
    syscp_cmd_req req = {.cmd = cmd, .cmd_type = cmd_type, .arg = arg, .arg_size = arg_size, .context = context,
                         .context_size = sizeof(uicp_context), .out = elem != NULL ? &elem->resp : NULL};
    if (elem != NULL)
        elem->resp.cmd = cmd;
    if (ml_syscp_run_cmd_now(&req) != 0) {
        BL_LOG(MOD, 1, "app_cmd_send_req_direct is error\n");
        return -1;
    }
    return 0;
}

void *ml_uicp_get_syscmd_outdata(uicp_resp_elem *elem)
{
    if (elem == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return NULL;
    }
    return elem->resp.data;
}

int32_t ml_uicp_free_syscmd_outdata(uicp_resp_elem *elem)
{
    USE_SCOPE;
    if (elem == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    if (uicp_resp_check_point(elem) != 0) /* not an element of this layer (any more) */
        return -1;
    /* Data that went with the processor's memory is not returned to the
     * memory that replaced it. */
    int held = hold_answer_data(elem);
    int freed = held <= 0 || ml_syscp_resp_cmd_free(&elem->resp) == 0;
    if (held > 0)
        ml_syscp_resp_release();
    if (!freed) {
        BL_LOG(MOD, 1, "ml_syscp_resp_cmd_free is error !!!\n");
        return -1;
    }
    if (uicp_resp_del(elem) != 0) {
        BL_LOG(MOD, 1, "uicp_resp_del error !!!\n");
        return -1;
    }
    if (uicp_resp_free(elem) != 0) {
        BL_LOG(MOD, 1, "uicp_resp_free error !!!\n");
        return -1;
    }
    return 0;
}

/* ---- settings ---- */

void ml_uicp_set_clock(uint64_t (*now_ms)(void))
{
    __atomic_store_n(&g_clock, now_ms != NULL ? now_ms : bl_get_relative_time_ms, __ATOMIC_RELEASE);
    if (mgr_ready() && __atomic_load_n(&g_sock.run, __ATOMIC_ACQUIRE))
        uicp_sock_send(STOP_INDEX, 0); /* the purge looks at the new time now */
}

uint32_t ml_uicp_set_sync_timeout_ms(uint32_t ms)
{
    return __atomic_exchange_n(&g_sync_timeout_ms, ms > 0 ? ms : UICP_SYNC_TIMEOUT_MS, __ATOMIC_RELAXED);
}

/* ---- set-up and tear-down ---- */

static int uicp_resp_init(void)
{
    size_t len = (size_t)UICP_RESP_ELEM_COUNT * sizeof(uicp_resp_elem);
    uicp_resp_elem *block = bl_malloc((uint32_t)len);
    if (block == NULL) {
        BL_LOG(MOD, 1, "malloc is error[%s]: len=%d !!!\n", strerror(errno), (int)len);
        return -1;
    }
    pthread_mutex_lock(&g_mgr.mutex);
    g_mgr.block = block;
    g_mgr.resp_buff_size = UICP_RESP_BUFF_SIZE;
    g_mgr.count = UICP_RESP_ELEM_COUNT;
    g_mgr.free_count = 0;
    list_init(&g_mgr.free_head);
    list_init(&g_mgr.busy_head);
    for (int i = 0; i < UICP_RESP_ELEM_COUNT; i++) {
        uicp_resp_elem *e = &block[i];
        e->id = i;
        e->resp_buff_size = UICP_RESP_BUFF_SIZE;
        e->used_flag = 1;
        release_locked(e);
    }
    pthread_mutex_unlock(&g_mgr.mutex);
    BL_LOG(MOD, 3, "UICP_cmd_int success: elemSize=%d, elemCount=%d\n", UICP_RESP_BUFF_SIZE, UICP_RESP_ELEM_COUNT);
    return 0;
}

static int uicp_sock_open(void)
{
    memset(&g_sock.addr, 0, sizeof g_sock.addr);
    g_sock.addr.sun_family = AF_UNIX;
    int name_len = snprintf(g_sock.addr.sun_path + 1, sizeof g_sock.addr.sun_path - 1, "%s.%d", UICP_SOCK_NAME,
                            (int)getpid());
    g_sock.addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)name_len);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        BL_LOG(MOD, 1, "[%s] socket failed, error = %s\n", UICP_SOCK_NAME, strerror(errno));
        return -1;
    }
    BL_LOG(MOD, 1, "[%s] socket success, sock = %d\n", UICP_SOCK_NAME, sock);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    /* The name may still be held (by an ending process): wait for it. */
    for (int attempt = 1; bind(sock, (struct sockaddr *)&g_sock.addr, g_sock.addr_len) != 0; attempt++) {
        if (attempt >= BIND_FIRST_LOGGED)
            BL_LOG(MOD, 1, "sock = %d, bind error = %s, cnt = %d\n", sock, strerror(errno), attempt);
        bl_thread_sleep(BIND_RETRY_MS);
    }
    BL_LOG(MOD, 1, "bind success!\n");
    g_sock.sock = sock;
    return 0;
}

static void uicp_resp_clear_locked(void)
{
    __atomic_store_n(&g_mgr.init, 0, __ATOMIC_RELEASE);
    bl_free(g_mgr.block);
    g_mgr.block = NULL;
    g_mgr.free_count = 0;
    list_init(&g_mgr.free_head);
    list_init(&g_mgr.busy_head);
}

static int32_t uicp_init(void)
{
    if (uicp_resp_init() != 0) {
        BL_LOG(MOD, 1, "uicp_resp_init error !!!\n");
        return -1;
    }
    bl_thread_cond_init(&g_wait_cond);
    if (uicp_sock_open() != 0) {
        BL_LOG(MOD, 1, "uicp_sock_open error !!!\n");
        goto fail;
    }
    __atomic_store_n(&g_sock.run, 1, __ATOMIC_RELEASE);
    int32_t rc = bl_thread_create1(&g_sock.thread, "uicp_resp_proc_thr", 0, WORKER_STACK, uicp_resp_proc_thr, NULL, 1);
    if (rc != 0) {
        BL_LOG(MOD, 1, "pthread_create uicp_resp_proc_thr error: ret=%d !!!\n", rc);
        __atomic_store_n(&g_sock.run, 0, __ATOMIC_RELEASE);
        close(g_sock.sock);
        g_sock.sock = -1;
        goto fail;
    }
    /* Marked initialised last: a call that came in before the init began
     * takes no element before the socket and the wait condition are set. */
    pthread_mutex_lock(&g_mgr.mutex);
    __atomic_store_n(&g_mgr.init, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_mgr.mutex);
    return 0;
fail:
    pthread_mutex_lock(&g_mgr.mutex);
    uicp_resp_clear_locked();
    pthread_mutex_unlock(&g_mgr.mutex);
    pthread_cond_destroy(&g_wait_cond);
    return -1;
}

/* Waits while another init or deinit runs; -1 when that change may be
 * waiting for the caller. Holds g_life_mutex. */
static int wait_for_change_locked(void)
{
    while (g_life == LIFE_CHANGING) {
        if (change_may_wait_for_caller())
            return -1;
        pthread_cond_wait(&g_life_cond, &g_life_mutex);
    }
    return 0;
}

static void set_life(int life)
{
    pthread_mutex_lock(&g_life_mutex);
    g_life = life;
    pthread_cond_broadcast(&g_life_cond);
    pthread_mutex_unlock(&g_life_mutex);
}

int32_t ml_uicp_init(void)
{
    pthread_mutex_lock(&g_life_mutex);
    if (wait_for_change_locked() != 0) {
        pthread_mutex_unlock(&g_life_mutex);
        BL_LOG(MOD, 1, "uicp_resp_init error !!!\n");
        return -1;
    }
    if (g_life == LIFE_UP) {
        pthread_mutex_unlock(&g_life_mutex);
        return 0;
    }
    g_life = LIFE_CHANGING;
    pthread_mutex_unlock(&g_life_mutex);
    int32_t rc = uicp_init();
    set_life(rc == 0 ? LIFE_UP : LIFE_DOWN);
    return rc;
}

int32_t ml_uicp_deinit(void)
{
    pthread_mutex_lock(&g_life_mutex);
    int refused = wait_for_change_locked() != 0;
    if (!refused && g_life == LIFE_DOWN) {
        pthread_mutex_unlock(&g_life_mutex);
        return 0;
    }
    /* From a callback of this layer the elements are still in use and the
     * worker may be the caller; a timer handler may be waited for by one of
     * them: nothing changes. */
    if (refused || change_may_wait_for_caller()) {
        pthread_mutex_unlock(&g_life_mutex);
        BL_LOG(MOD, 1, "bl_thread_join error: ret=%d !!!\n", EDEADLK);
        return -1;
    }
    g_life = LIFE_CHANGING;
    __atomic_store_n(&g_closing, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_life_mutex);
    pthread_mutex_lock(&g_wait_mutex);
    pthread_cond_broadcast(&g_wait_cond);
    pthread_mutex_unlock(&g_wait_mutex);
    pthread_mutex_lock(&g_life_mutex);
    while (g_users > 0)
        pthread_cond_wait(&g_life_cond, &g_life_mutex);
    pthread_mutex_unlock(&g_life_mutex);
    /* No call holds an element now, and none can be taken (an output
     * function on the worker passes the gate); the answers still to come
     * are dropped. */
    pthread_mutex_lock(&g_mgr.mutex);
    __atomic_store_n(&g_mgr.init, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_mgr.mutex);
    ml_syscp_resp_revoke(g_mgr.block, (size_t)g_mgr.count * sizeof(uicp_resp_elem));
    /* The worker ends at its next wake-up; a stop packet wakes it now. */
    __atomic_store_n(&g_sock.run, 0, __ATOMIC_RELEASE);
    uicp_sock_send(STOP_INDEX, 0);
    int rc = bl_thread_join(&g_sock.thread, NULL);
    if (rc != 0) {
        BL_LOG(MOD, 1, "bl_thread_join error: ret=%d !!!\n", rc);
        __atomic_store_n(&g_mgr.init, 1, __ATOMIC_RELEASE);
        __atomic_store_n(&g_closing, 0, __ATOMIC_RELEASE);
        set_life(LIFE_UP);
        return -1;
    }
    close(g_sock.sock);
    g_sock.sock = -1;
    /* The dispatch tables stay registered for the next init. */
    pthread_mutex_lock(&g_mgr.mutex);
    uicp_resp_clear_locked();
    pthread_mutex_unlock(&g_mgr.mutex);
    pthread_cond_destroy(&g_wait_cond);
    __atomic_store_n(&g_closing, 0, __ATOMIC_RELEASE);
    set_life(LIFE_DOWN);
    return 0;
}
