/* Timer list: a list of timer records under a recursive mutex, walked by one
 * worker once a second. Handlers and conditions run on the worker with the
 * mutex released, so that a handler waiting for another layer never holds
 * up that layer's calls into the list; a handler may set and kill timers,
 * its own included. A pass that saw the list change starts its walk again
 * and skips the timers it has already visited. */
#define _GNU_SOURCE
#include "ml_timer_api.h"

#include <errno.h>
#include <string.h>
#include <sys/select.h>

#include "bl_memory.h"
#include "bl_thread.h"
#include "bl_thread_info.h"
#include "bl_time.h"

#define BL_SOURCE_NAME "ml_timer_api"
#include "bl_log.h"

#define MOD BL_MOD_TIMER
#define KIND_PERIODIC 1
#define KIND_ABSOLUTE 2
#define SLOW_HANDLER_US 200000

typedef struct ml_timer {
    struct ml_timer *next;
    struct ml_timer *prev;
    uint32_t magic;
    void *id;
    int32_t kind;
    int32_t one_shot;
    int32_t enabled;
    void *user_data;
    ml_timer_handler handler;
    int32_t period;
    int32_t countdown;
    int64_t trigger;
    ml_timer_condition condition;
    uint64_t visited_pass; /* the pass that last visited it (or set it) */
    int32_t firing;        /* its condition or handler runs on the worker */
    int32_t removed;       /* killed while firing: the worker frees it */
} ml_timer;

static struct {
    ml_timer head;
    int32_t count;
    uint64_t tick;
    uint64_t changes; /* bumped by every insertion and removal */
    pthread_mutex_t lock;
    uint64_t thread;
    int32_t initialised;
    int32_t run;
    ml_timer *firing; /* the timer whose condition or handler runs now */
    pthread_cond_t fired; /* a firing ended */
} g_timer = {.lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, .fired = PTHREAD_COND_INITIALIZER}; /* for good */

/* Guards the initialised state for init and deinit; never held while the
 * worker is joined. A deinit that is stopping (g_stopping) holds none of
 * it: inits and other deinits wait on g_life_cond meanwhile. */
static pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_life_cond = PTHREAD_COND_INITIALIZER;
static int g_stopping;

/* Set on the worker: its handlers' calls to init and deinit are answered
 * at once, as a deinit may be joining the worker. */
static __thread int t_on_worker;

/* The caller runs callbacks of the command processor or the UI socket: a
 * timer handler running now may be waiting for it, so nothing done from
 * there waits for a handler. */
static int in_other_callbacks(void)
{
    return (bl_thread_callbacks() & (BL_CALLBACKS_SYSCP | BL_CALLBACKS_UICP)) != 0;
}

static int initialised(void) { return __atomic_load_n(&g_timer.initialised, __ATOMIC_ACQUIRE); }

static ml_timer *find_locked(const void *id)
{
    for (ml_timer *t = g_timer.head.next; t != &g_timer.head; t = t->next)
        if (t == id)
            return t;
    return NULL;
}

static ml_timer *ml_timer_insert(const ml_timer *new_timer)
{
    if (new_timer == NULL) {
        BL_LOG(MOD, 1, "new_timer is NULL\n");
        return NULL;
    }
    pthread_mutex_lock(&g_timer.lock);
    ml_timer *t = NULL;
    if (!initialised()) {
        /* refused: no list */
    } else if (g_timer.count >= ML_TIMER_MAX) {
        BL_LOG(MOD, 1, "timer list is FULL\n");
    } else if ((t = bl_malloc(sizeof *t)) == NULL) {
        BL_LOG(MOD, 1, "malloc is error \n");
    } else {
        *t = *new_timer;
        t->id = t;
        t->visited_pass = g_timer.tick;
        t->prev = &g_timer.head;
        t->next = g_timer.head.next;
        g_timer.head.next->prev = t;
        g_timer.head.next = t;
        g_timer.count++;
        g_timer.changes++;
        BL_LOG(MOD, 1, "<<< add new timer, magic %x, id %p >>>>!!!\n", t->magic, t->id);
    }
    pthread_mutex_unlock(&g_timer.lock);
    return t;
}

static int32_t ml_timer_delete(ml_timer *del_timer)
{
    if (del_timer == NULL) {
        BL_LOG(MOD, 1, "del_timer is NULL\n");
        return -1;
    }
    pthread_mutex_lock(&g_timer.lock);
    if (find_locked(del_timer) == NULL) {
        pthread_mutex_unlock(&g_timer.lock);
        BL_LOG(MOD, 1, "del_timer not finded !!!\n");
        return -1;
    }
    BL_LOG(MOD, 1, "<<< del timer, id %p >>>>!!!\n", (void *)del_timer);
    del_timer->prev->next = del_timer->next;
    del_timer->next->prev = del_timer->prev;
    if (del_timer->firing) {
        /* Killed by its own handler: out of the list now, freed by the
         * worker once the handler has returned. */
        del_timer->next = del_timer->prev = NULL;
        del_timer->magic = 0;
        del_timer->removed = 1;
    } else {
        memset(del_timer, 0, sizeof *del_timer);
        bl_free(del_timer);
    }
    g_timer.count--;
    g_timer.changes++;
    pthread_mutex_unlock(&g_timer.lock);
    return 0;
}

/* Runs the condition and the handler with the list mutex released, which
 * the caller holds once; t stays allocated meanwhile (a kill from another
 * thread waits or is refused, one from the handler leaves it to us). */
static void fire(ml_timer *t)
{
    ml_timer_condition condition = t->condition;
    ml_timer_handler handler = t->handler;
    void *id = t->id, *user_data = t->user_data;
    t->firing = 1;
    g_timer.firing = t;
    pthread_mutex_unlock(&g_timer.lock);
    int ret = 0;
    if ((condition == NULL || condition(user_data) != 0) && handler != NULL)
        ret = handler(id, user_data);
    if (ret != 0)
        BL_LOG(MOD, 1, "user_handler error ret %d \n", ret);
    pthread_mutex_lock(&g_timer.lock);
    t->firing = 0;
    g_timer.firing = NULL;
    pthread_cond_broadcast(&g_timer.fired);
}

/* After a firing: 1 when the handler killed its own timer (now freed). */
static int freed_after_firing(ml_timer *t)
{
    if (!t->removed)
        return 0;
    memset(t, 0, sizeof *t);
    bl_free(t);
    return 1;
}

/* Visits one timer; the caller holds the list mutex. */
static void visit(ml_timer *t)
{
    if (t->kind == KIND_PERIODIC) {
        if (--t->countdown > 0)
            return;
        fire(t);
        if (freed_after_firing(t))
            return;
        if (t->one_shot)
            ml_timer_delete(t);
        else
            t->countdown = t->period;
    } else if (t->kind == KIND_ABSOLUTE) {
        if (bl_time(NULL) < t->trigger)
            return;
        fire(t);
        if (!freed_after_firing(t))
            ml_timer_delete(t);
    }
}

static int running(void) { return __atomic_load_n(&g_timer.run, __ATOMIC_ACQUIRE); }

static void run_pass(void)
{
    pthread_mutex_lock(&g_timer.lock);
    uint64_t pass = ++g_timer.tick;
    ml_timer *t = g_timer.head.next;
    /* A deinit clears the run flag under the mutex: no handler starts after. */
    while (t != &g_timer.head && running()) {
        ml_timer *next = t->next;
        if (t->visited_pass == pass) {
            t = next;
            continue;
        }
        t->visited_pass = pass;
        if (t->magic != ML_TIMER_MAGIC) {
            BL_LOG(MOD, 1, "tmp_timer magic error is %d \n", (int)t->magic);
            t = next;
            continue;
        }
        uint64_t changes = g_timer.changes;
        uint64_t before = bl_getmicrosecond();
        visit(t);
        if (bl_getmicrosecond() - before > SLOW_HANDLER_US)
            BL_LOG(MOD, 1, "user_handler execute is too long (over 200ms)\n");
        /* A changed list may have lost the successor: walk again from the
         * front, skipping what this pass has visited. */
        t = changes == g_timer.changes ? next : g_timer.head.next;
    }
    pthread_mutex_unlock(&g_timer.lock);
}

static void *ml_timer_proc_thr(void *arg)
{
    (void)arg;
    t_on_worker = 1;
    bl_thread_callbacks_enter(BL_CALLBACKS_TIMER);
    bl_dbg_thr_announce("ml_timer_proc_thr");
    uint64_t self = bl_thread_self();
    bl_dbg_thr_add(self, "ml_timer_proc_thr", "ml_timer");
    while (__atomic_load_n(&g_timer.run, __ATOMIC_ACQUIRE)) {
        bl_dbg_thr_send_heartbeat_timeout(self, "ml_timer_proc_thr", __LINE__);
        struct timeval tv = {.tv_sec = 1, .tv_usec = 0};
        if (select(0, NULL, NULL, NULL, &tv) < 0) {
            BL_LOG(MOD, 1, "select error %s \n", strerror(errno));
            continue;
        }
        if (!__atomic_load_n(&g_timer.run, __ATOMIC_ACQUIRE))
            break;
        run_pass();
    }
    bl_thread_callbacks_exit(BL_CALLBACKS_TIMER);
    bl_dbg_thr_del(self);
    return NULL;
}

/* Waits while a deinit is stopping the list; -1 (without waiting) for a
 * caller that a handler still running may be waiting for. Holds
 * g_init_lock. */
static int wait_for_stop_locked(void)
{
    while (g_stopping) {
        if (in_other_callbacks())
            return -1;
        pthread_cond_wait(&g_life_cond, &g_init_lock);
    }
    return 0;
}

int32_t ml_timer_init(void)
{
    if (t_on_worker) {
        BL_LOG(MOD, 1, "ml_timer has inited !!!\n");
        return 0;
    }
    pthread_mutex_lock(&g_init_lock);
    if (wait_for_stop_locked() != 0) {
        pthread_mutex_unlock(&g_init_lock);
        BL_LOG(MOD, 1, "pthread_create ml_timer_proc_thr error: ret=%d !!!\n", EDEADLK);
        return -1;
    }
    if (initialised()) {
        pthread_mutex_unlock(&g_init_lock);
        BL_LOG(MOD, 1, "ml_timer has inited !!!\n");
        return 0;
    }
    pthread_mutex_lock(&g_timer.lock);
    g_timer.tick = 0;
    g_timer.count = 0;
    g_timer.head.next = g_timer.head.prev = &g_timer.head;
    __atomic_store_n(&g_timer.run, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&g_timer.initialised, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_timer.lock);
    int32_t rc = bl_thread_create1(&g_timer.thread, "ml_timer_proc_thr", 0, 1024 * 1024, ml_timer_proc_thr, NULL, 1);
    if (rc != 0) {
        pthread_mutex_lock(&g_timer.lock);
        __atomic_store_n(&g_timer.initialised, 0, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&g_timer.lock);
        pthread_mutex_unlock(&g_init_lock);
        BL_LOG(MOD, 1, "pthread_create ml_timer_proc_thr error: ret=%d !!!\n", rc);
        return -1;
    }
    pthread_mutex_unlock(&g_init_lock);
    return 0;
}

int32_t ml_timer_deinit(void)
{
    /* A handler cannot stop the worker that runs it: nothing changes. */
    if (t_on_worker) {
        BL_LOG(MOD, 1, "bl_thread_join error !!!\n");
        return -1;
    }
    pthread_mutex_lock(&g_init_lock);
    if (wait_for_stop_locked() != 0) {
        pthread_mutex_unlock(&g_init_lock);
        BL_LOG(MOD, 1, "bl_thread_join error !!!\n");
        return -1;
    }
    if (!initialised()) {
        pthread_mutex_unlock(&g_init_lock);
        BL_LOG(MOD, 1, "ml_timer not init !!!\n");
        return 0;
    }
    /* From a callback of another layer, a handler running now may be
     * waiting for the caller: the worker is not joined, nothing changes.
     * Otherwise no handler starts once the run flag is clear, so the join
     * waits at most for the one running now and the worker's sleep. */
    pthread_mutex_lock(&g_timer.lock);
    if (g_timer.firing != NULL && in_other_callbacks()) {
        pthread_mutex_unlock(&g_timer.lock);
        pthread_mutex_unlock(&g_init_lock);
        BL_LOG(MOD, 1, "bl_thread_join error !!!\n");
        return -1;
    }
    __atomic_store_n(&g_timer.run, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_timer.lock);
    g_stopping = 1;
    pthread_mutex_unlock(&g_init_lock);
    int joined = bl_thread_join(&g_timer.thread, NULL) == 0;
    pthread_mutex_lock(&g_init_lock);
    if (joined) {
        /* The worker is gone: the remaining timers are freed. */
        pthread_mutex_lock(&g_timer.lock);
        __atomic_store_n(&g_timer.initialised, 0, __ATOMIC_RELEASE);
        while (g_timer.head.next != &g_timer.head) {
            ml_timer *t = g_timer.head.next;
            t->prev->next = t->next;
            t->next->prev = t->prev;
            bl_free(t);
        }
        g_timer.count = 0;
        pthread_mutex_unlock(&g_timer.lock);
    }
    g_stopping = 0;
    pthread_cond_broadcast(&g_life_cond);
    pthread_mutex_unlock(&g_init_lock);
    if (!joined) {
        BL_LOG(MOD, 1, "bl_thread_join error !!!\n");
        return -1;
    }
    return 0;
}

ml_timer_id ml_timer_set_timer(int32_t period, int32_t one_shot, ml_timer_condition condition,
                               ml_timer_handler handler, void *user_data)
{
    ml_timer tmpl = {.magic = ML_TIMER_MAGIC, .kind = KIND_PERIODIC, .one_shot = one_shot, .enabled = 1,
                     .user_data = user_data, .handler = handler, .period = period, .countdown = period,
                     .condition = condition};
    ml_timer *t = ml_timer_insert(&tmpl);
    if (t == NULL)
        BL_LOG(MOD, 1, "ml_timer_insert  is error \n");
    return t;
}

ml_timer_id ml_timer_set_absolute_timer(int64_t trigger, ml_timer_condition condition, ml_timer_handler handler,
                                        void *user_data)
{
    if (trigger <= bl_time(NULL)) {
        BL_LOG(MOD, 1, "triger_time  error is %d \n", (int)trigger);
        return NULL;
    }
    ml_timer tmpl = {.magic = ML_TIMER_MAGIC, .kind = KIND_ABSOLUTE, .one_shot = 1, .enabled = 1,
                     .user_data = user_data, .handler = handler, .trigger = trigger, .condition = condition};
    ml_timer *t = ml_timer_insert(&tmpl);
    if (t == NULL)
        BL_LOG(MOD, 1, "ml_timer_insert  is error \n");
    return t;
}

int32_t ml_timer_kill_timer(ml_timer_id id)
{
    if (id == NULL) {
        BL_LOG(MOD, 1, "input id is error \n");
        return -1;
    }
    pthread_mutex_lock(&g_timer.lock);
    ml_timer *t;
    for (;;) {
        t = initialised() ? find_locked(id) : NULL;
        if (t == NULL || t->magic != ML_TIMER_MAGIC || t->id != id) {
            pthread_mutex_unlock(&g_timer.lock);
            BL_LOG(MOD, 1, "the timer_id is not right %p \n", id);
            return -1;
        }
        /* A timer whose handler runs is removed once the handler has
         * returned, so that the caller may free what the handler uses;
         * from the worker itself at once (freed after the handler). A
         * caller that the handler may be waiting for is refused. */
        if (!t->firing || t_on_worker)
            break;
        if (in_other_callbacks()) {
            pthread_mutex_unlock(&g_timer.lock);
            BL_LOG(MOD, 1, "ml_timer_delete  is error \n");
            return -1;
        }
        pthread_cond_wait(&g_timer.fired, &g_timer.lock);
    }
    int32_t rc = ml_timer_delete(t);
    pthread_mutex_unlock(&g_timer.lock);
    if (rc != 0) {
        BL_LOG(MOD, 1, "ml_timer_delete  is error \n");
        return -1;
    }
    return 0;
}

int32_t ml_timer_tick(uint64_t *out)
{
    if (out == NULL) {
        BL_LOG(MOD, 1, "input param is NULL !!!\n");
        return -1;
    }
    pthread_mutex_lock(&g_timer.lock);
    int ready = initialised();
    if (ready)
        *out = g_timer.tick;
    pthread_mutex_unlock(&g_timer.lock);
    if (!ready) {
        BL_LOG(MOD, 1, "ml_timer not init !!!\n");
        return -1;
    }
    return 0;
}
