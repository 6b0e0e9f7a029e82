/* Thread registry: registration, heartbeats and watched-function marks of
 * worker threads, and the detection pass that reports missed heartbeats and
 * threads stuck in a function. Owners update their own entry without the
 * lock, through relaxed atomic stores that the detection pass reads. */
#define _GNU_SOURCE
#include "bl_thread_info.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bl_debug.h"
#include "bl_thread.h"
#include "bl_time.h"

#define FUNC_TEXT_MAX 62
#define ALARM_TEXT_SIZE 512

typedef struct {
    /* Key of the lock-free lookups; written under the lock. */
    uint32_t state;
    /* The thread id that lookups compare, equal to info.thr_id while the entry is in use. */
    uint64_t key;
    /* Cleared on deletion. */
    uint32_t mode;
    /* How many detection passes in a row may find the same watched call still running; the next
       one raises an alarm. */
    uint32_t func_check_max;
    /* In seconds; check_entry multiplies it by 1000 to compare with a millisecond clock. */
    uint32_t heart_timeout;
    bl_dbg_thr_info info;
    /* Reading of registry_mono_ms at the last beat, by which the timeout is judged. heart_time
       holds bl_getmillisecond's reading of the same beat and is only reported. */
    uint64_t heart_pts;
    uint64_t heart_time;
    /* 1 between bl_dbg_thr_check_func_start and bl_dbg_thr_check_func_stop, otherwise 0. */
    uint32_t func_in;
    /* Passes in a row that found func_cnt unchanged while a watched call was running. */
    uint32_t step;
    /* Raised at every start, so two calls of the same function can be told apart. */
    uint64_t func_cnt;
    /* func_cnt as the detection pass last saw it; a difference means a new call has begun since. */
    uint64_t func_cnt_seen;
    uint64_t func_in_rel;
    uint64_t func_in_pts;
    uint64_t alarm_arg;
    bl_dbg_thr_alarm_fn alarm_fn;
} thr_entry;

static thr_entry g_entries[BL_DBG_THR_MAX];
static pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_initialised;
/* Taken from the first bl_dbg_thr_init call only. Members left null are skipped. */
static bl_dbg_thr_init_param g_callbacks;

/* Grows with each registration and is not lowered by deletion; bl_dbg_thr_printf shows it beside
   the number of entries in use. */
uint32_t g_sys_thr_count;
uint32_t g_sys_thr_check_enable = 1;

/* Relaxed access keeps single values whole but gives no order between fields, so a reader may see
   a new value of one beside an old value of another. */
#define LOAD(field) __atomic_load_n(&(field), __ATOMIC_RELAXED)
#define STORE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELAXED)

/* Byte-wise relaxed copies of texts that another thread may read meanwhile. */
static void store_text(char *dst, size_t size, const char *src, size_t max_chars)
{
    /* Copies up to max_chars, size - 1 or the source's end, whichever comes first, then zeroes the
       rest. With size 8, "abc" gives three characters and five zeros. A null src clears the text. */
    size_t i = 0;
    if (src != NULL)
        for (; i < max_chars && i + 1 < size && src[i] != '\0'; i++)
            __atomic_store_n(&dst[i], src[i], __ATOMIC_RELAXED);
    for (; i < size; i++)
        __atomic_store_n(&dst[i], '\0', __ATOMIC_RELAXED);
}

static void load_text(char *dst, const char *src, size_t size)
{
    for (size_t i = 0; i < size; i++)
        dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
    /* The copy may mix an old and a new text when the owner writes meanwhile; the forced zero
       makes sure it still ends. */
    dst[size - 1] = '\0';
}

/* Fields are loaded one at a time, so this is no snapshot: a beat in between can leave a new func
   beside an old line. */
static void load_info(const thr_entry *e, bl_dbg_thr_info *out)
{
    out->thr_id = LOAD(e->info.thr_id);
    out->pid = LOAD(e->info.pid);
    out->tid = LOAD(e->info.tid);
    out->create_pts = LOAD(e->info.create_pts);
    out->active_pts = LOAD(e->info.active_pts);
    load_text(out->func, e->info.func, sizeof out->func);
    out->line = LOAD(e->info.line);
    load_text(out->thread_name, e->info.thread_name, sizeof out->thread_name);
    load_text(out->short_name, e->info.short_name, sizeof out->short_name);
}

/* Entry of a registered thread, for its owner's lock-free updates. */
static thr_entry *find_registered(uint64_t thr_id)
{
    /* If an id occupies several slots, the lowest one is found. The slots are static, so the
       pointer stays usable memory, but after a deletion the slot may belong to another thread. */
    for (int i = 0; i < BL_DBG_THR_MAX; i++)
        if (LOAD(g_entries[i].state) == 1 && LOAD(g_entries[i].key) == thr_id)
            return &g_entries[i];
    return NULL;
}

/* Entry in any used state; the caller holds the lock. */
static thr_entry *find_used(uint64_t thr_id)
{
    for (int i = 0; i < BL_DBG_THR_MAX; i++)
        if (LOAD(g_entries[i].state) != 0 && LOAD(g_entries[i].key) == thr_id)
            return &g_entries[i];
    return NULL;
}

/* Zeroes everything after the key; state and key go through atomic stores. */
static void clear_entry(thr_entry *e)
{
    STORE(e->state, 0u);
    STORE(e->key, (uint64_t)0);
    STORE(e->mode, 0u);
    STORE(e->info.active_pts, (uint64_t)0);
    store_text(e->info.func, sizeof e->info.func, NULL, 0);
    STORE(e->info.line, 0);
    STORE(e->heart_pts, (uint64_t)0);
    STORE(e->heart_time, (uint64_t)0);
    STORE(e->func_in, 0u);
    STORE(e->func_cnt, (uint64_t)0);
    STORE(e->func_in_rel, (uint64_t)0);
    STORE(e->func_in_pts, (uint64_t)0);
    /* Plain stores are enough from here for the fields that are read and written only under the
       registry lock, which every caller of this function holds. */
    e->func_check_max = 0;
    e->heart_timeout = 0;
    e->info.thr_id = 0;
    e->info.pid = 0;
    e->info.tid = 0;
    e->info.create_pts = 0;
    store_text(e->info.thread_name, sizeof e->info.thread_name, NULL, 0);
    store_text(e->info.short_name, sizeof e->info.short_name, NULL, 0);
    e->step = 0;
    e->func_cnt_seen = 0;
    e->alarm_arg = 0;
    e->alarm_fn = NULL;
}

/* Must run before the first registration, because it wipes the whole table. Later calls return 0
   and ignore their callbacks. */
int32_t bl_dbg_thr_init(const bl_dbg_thr_init_param *callbacks)
{
    pthread_mutex_lock(&g_registry_lock);
    if (g_initialised) {
        pthread_mutex_unlock(&g_registry_lock);
        return 0;
    }
    g_initialised = 1;
    if (callbacks != NULL)
        g_callbacks = *callbacks;
    for (int i = 0; i < BL_DBG_THR_MAX; i++)
        clear_entry(&g_entries[i]);
    bl_dbg_table_init();
    pthread_mutex_unlock(&g_registry_lock);

    char stamp[128];
    bl_dbg_real_printf("bl module compile_time=%s !!!!\n", bl_getstr_buildtime(stamp, sizeof stamp));
    return 0;
}

/* Must be called by the thread being registered: process id, kernel thread id and the
   system-visible name are those of the calling thread, whatever thr_id says. Returns -1 when no
   slot is free. */
static int32_t register_thread(uint64_t thr_id, uint32_t mode, uint32_t func_check_max, uint32_t heart_timeout,
                               const char *thread_name, const char *short_name, uint64_t alarm_arg,
                               bl_dbg_thr_alarm_fn alarm_fn)
{
    uint64_t now = bl_getmillisecond();
    pthread_mutex_lock(&g_registry_lock);
    thr_entry *e = NULL;
    for (int i = 0; i < BL_DBG_THR_MAX && e == NULL; i++)
        if (LOAD(g_entries[i].state) == 0)
            e = &g_entries[i];
    if (e == NULL) {
        pthread_mutex_unlock(&g_registry_lock);
        bl_dbg_real_printf(">>> ALARM: all system thread info used \n");
        return -1;
    }
    clear_entry(e);
    /* The registered bit is added even when the caller's mode lacks it. */
    STORE(e->mode, mode | BL_DBG_THR_MODE_REGISTERED);
    e->func_check_max = func_check_max;
    e->heart_timeout = heart_timeout;
    e->info.thr_id = thr_id;
    e->info.pid = (uint32_t)bl_getpid();
    e->info.tid = (uint32_t)bl_gettid();
    e->info.create_pts = now;
    STORE(e->info.active_pts, now);
    store_text(e->info.thread_name, sizeof e->info.thread_name, thread_name, sizeof e->info.thread_name - 1);
    store_text(e->info.short_name, sizeof e->info.short_name, short_name, sizeof e->info.short_name - 1);
    /* An empty or null short name leaves the thread's present system name as it is. */
    if (short_name != NULL && short_name[0] != '\0')
        pthread_setname_np(pthread_self(), e->info.short_name);
    e->alarm_arg = alarm_arg;
    e->alarm_fn = alarm_fn;
    /* Key and state are stored after the other fields, as lookups match a slot only when the state
       is set and the key is equal. */
    STORE(e->key, thr_id);
    STORE(e->state, 1u);
    g_sys_thr_count++;
    /* Runs with the registry lock held, so the callback must not add, delete or list threads: the
       mutex is not recursive and would block its own holder. The info is a local copy, valid only
       during the call. */
    if (g_callbacks.add_fn != NULL) {
        bl_dbg_thr_info info;
        load_info(e, &info);
        g_callbacks.add_fn(&info);
    }
    pthread_mutex_unlock(&g_registry_lock);
    return 0;
}

/* Sets no check bits, so the thread is not watched until bl_dbg_thr_send_heartbeat_timeout,
   bl_dbg_thr_check_func_start or bl_dbg_thr_set_mode sets one. */
int32_t bl_dbg_thr_add(uint64_t thr_id, const char *thread_name, const char *short_name)
{
    return register_thread(thr_id, BL_DBG_THR_MODE_REGISTERED, BL_DBG_THR_FUNC_CHECK_MAX, BL_DBG_THR_HEART_TIMEOUT,
                           thread_name, short_name, 0, NULL);
}

int32_t bl_dbg_thr_add_ex(const bl_dbg_thr_add_param *rec)
{
    if (rec == NULL) {
        bl_dbg_real_printf("input param is NULL !!!\n");
        return -1;
    }
    /* The record's names need not be terminated: copy at most their size. */
    char thread_name[sizeof rec->thread_name + 1] = {0};
    char short_name[sizeof rec->short_name + 1] = {0};
    memcpy(thread_name, rec->thread_name, sizeof rec->thread_name);
    memcpy(short_name, rec->short_name, sizeof rec->short_name);
    return register_thread(rec->thr_id, rec->mode, rec->func_check_max, rec->heart_timeout, thread_name, short_name,
                           rec->alarm_arg, rec->alarm_fn);
}

/* Replaces the whole mode instead of adding bits, so leaving out the heart or function bit stops
   that check until the owner's next arming call sets it again. Unknown ids are ignored. */
void bl_dbg_thr_set_mode(uint64_t thr_id, uint32_t mode)
{
    pthread_mutex_lock(&g_registry_lock);
    thr_entry *e = find_used(thr_id);
    if (e != NULL)
        STORE(e->mode, mode);
    pthread_mutex_unlock(&g_registry_lock);
}

void bl_dbg_thr_del(uint64_t thr_id)
{
    pthread_mutex_lock(&g_registry_lock);
    thr_entry *e = find_used(thr_id);
    if (e != NULL) {
        /* Called before the entry is cleared, while its details can still be copied. As with
           add_fn, the registry lock is held. */
        if (g_callbacks.del_fn != NULL) {
            bl_dbg_thr_info info;
            load_info(e, &info);
            g_callbacks.del_fn(&info);
        }
        clear_entry(e);
    }
    pthread_mutex_unlock(&g_registry_lock);
}

static uint64_t (*g_mono_clock)(void) = bl_get_relative_time_ms;

static uint64_t registry_mono_ms(void) { return __atomic_load_n(&g_mono_clock, __ATOMIC_ACQUIRE)(); }

/* Null restores the default clock. Times already stored in entries are not converted, so the next
   pass compares them with the new clock's readings. */
void bl_dbg_thr_set_clock(uint64_t (*mono_ms)(void))
{
    __atomic_store_n(&g_mono_clock, mono_ms != NULL ? mono_ms : bl_get_relative_time_ms, __ATOMIC_RELEASE);
}

static void beat(thr_entry *e, const char *func, int32_t line)
{
    uint64_t now = bl_getmillisecond();
    uint64_t mono = registry_mono_ms();
    /* A null func keeps the previous text, although the line is still replaced. */
    if (func != NULL)
        store_text(e->info.func, sizeof e->info.func, func, FUNC_TEXT_MAX);
    STORE(e->info.line, line);
    STORE(e->info.active_pts, now);
    STORE(e->heart_time, now);
    STORE(e->heart_pts, mono);
}

/* Refreshes the times without arming the heartbeat check; bl_dbg_thr_send_heartbeat_timeout does
   both. */
void bl_dbg_thr_send_heartbeat(uint64_t thr_id, const char *func, int32_t line)
{
    thr_entry *e = find_registered(thr_id);
    if (e != NULL)
        beat(e, func, line);
}

void bl_dbg_thr_send_heartbeat_timeout(uint64_t thr_id, const char *func, int32_t line)
{
    thr_entry *e = find_registered(thr_id);
    if (e == NULL)
        return;
    /* The beat comes first, because an entry with the heart bit set and heart_pts still 0 counts
       as overdue once the clock is past the timeout. */
    beat(e, func, line);
    /* An atomic OR, since bl_dbg_thr_set_mode may write the same field from another thread and
       other bits must survive. */
    __atomic_fetch_or(&e->mode, BL_DBG_THR_MODE_HEART, __ATOMIC_RELAXED);
}

void bl_dbg_thr_check_func_start(uint64_t thr_id, const char *func, int32_t line)
{
    thr_entry *e = find_registered(thr_id);
    if (e == NULL)
        return;
    uint64_t now = bl_getmillisecond();
    uint64_t mono = registry_mono_ms();
    if (func != NULL)
        store_text(e->info.func, sizeof e->info.func, func, FUNC_TEXT_MAX);
    STORE(e->info.line, line);
    STORE(e->func_in, 1u);
    /* Even if the same function is entered again, the changed count makes the next pass start
       counting from 0. */
    __atomic_fetch_add(&e->func_cnt, 1, __ATOMIC_RELAXED);
    STORE(e->info.active_pts, now);
    STORE(e->func_in_pts, now);
    STORE(e->func_in_rel, mono);
    __atomic_fetch_or(&e->mode, BL_DBG_THR_MODE_FUNC, __ATOMIC_RELAXED);
}

/* The function bit stays set; func_in at 0 is what makes passes skip the entry. Starts do not
   nest, so one stop ends the mark however many starts came before. */
void bl_dbg_thr_check_func_stop(uint64_t thr_id)
{
    thr_entry *e = find_registered(thr_id);
    if (e == NULL)
        return;
    store_text(e->info.func, sizeof e->info.func, NULL, 0);
    STORE(e->info.line, 0);
    STORE(e->func_in, 0u);
    STORE(e->func_in_pts, (uint64_t)0);
    STORE(e->func_in_rel, (uint64_t)0);
}

/* Returns the number of entries copied, which stops at count when more are in use, or -1 for a
   null buffer. */
int32_t bl_dbg_thr_get_all_info(bl_dbg_thr_info *buf, int32_t count)
{
    if (buf == NULL)
        return -1;
    int32_t copied = 0;
    pthread_mutex_lock(&g_registry_lock);
    for (int i = 0; i < BL_DBG_THR_MAX && copied < count; i++)
        if (LOAD(g_entries[i].state) != 0)
            load_info(&g_entries[i], &buf[copied++]);
    pthread_mutex_unlock(&g_registry_lock);
    return copied;
}

void bl_dbg_thr_printf(void)
{
    uint32_t used = 0;
    /* The lock is held during all the printing, so threads that register or leave wait for the
       output. */
    pthread_mutex_lock(&g_registry_lock);
    for (int i = 0; i < BL_DBG_THR_MAX; i++) {
        const thr_entry *e = &g_entries[i];
        if (LOAD(e->state) == 0)
            continue;
        bl_dbg_real_printf(">>> thr_id:%u(%u) pid:%u, mode=%x, thread_name:%s\n", (unsigned)e->info.thr_id,
                           e->info.tid, e->info.pid, LOAD(e->mode), e->info.thread_name);
        used++;
    }
    bl_dbg_real_printf(">>> g_sys_thr_count = %u, used_count = %u\n\n", g_sys_thr_count, used);
    pthread_mutex_unlock(&g_registry_lock);
}

/* Alarms found by one detection pass. They are raised after the registry
 * lock is released: a callback may then stop threads, whose end takes the
 * lock to leave the registry. */
typedef struct {
    /* Everything needed later is copied here, since the entry may be deleted or reused before the
       alarm is raised. */
    bl_dbg_thr_alarm alarm;
    uint64_t alarm_arg;
    bl_dbg_thr_alarm_fn alarm_fn;
    char text[ALARM_TEXT_SIZE];
    char where[ALARM_TEXT_SIZE];
} pending_alarm;

#define PENDING_MAX (2 * BL_DBG_THR_MAX) /* two kinds of alarm an entry */
static pending_alarm g_pending[PENDING_MAX];
static int g_pending_count;
/* One pass at a time, held while its alarms are raised (never by a thread
 * that registers or leaves); a pass from inside an alarm callback returns
 * at once. */
static pthread_mutex_t g_detection_lock = PTHREAD_MUTEX_INITIALIZER;
/* Without this per-thread flag, a callback that started a pass would block on g_detection_lock,
   which its own thread already holds. */
static __thread int t_in_detection;

/* Records an alarm of entry e; the caller holds both locks. */
static void queue_alarm(const thr_entry *e, const char *text, const bl_dbg_thr_alarm *alarm)
{
    /* A pass starts with an empty queue and check_entry queues at most two alarms an entry, so
       this only guards the array should that change. */
    if (g_pending_count >= PENDING_MAX)
        return;
    pending_alarm *p = &g_pending[g_pending_count++];
    char func[sizeof e->info.func];
    load_text(func, e->info.func, sizeof func);
    snprintf(p->text, sizeof p->text, "%s", text);
    snprintf(p->where, sizeof p->where, "thread heart func(%s):line(%d)", func, (int)LOAD(e->info.line));
    p->alarm = *alarm;
    p->alarm.thr_id = e->info.thr_id;
    p->alarm.pid = e->info.pid;
    p->alarm.tid = e->info.tid;
    /* A plain copy is enough for the names, as they are written only under the registry lock,
       unlike func and line. */
    memcpy(p->alarm.thread_name, e->info.thread_name, sizeof p->alarm.thread_name);
    memcpy(p->alarm.short_name, e->info.short_name, sizeof p->alarm.short_name);
    p->alarm_arg = e->alarm_arg;
    p->alarm_fn = e->alarm_fn;
}

/* Prints and hands on the queued alarms; holds g_detection_lock only. */
static void raise_alarms(void)
{
    for (int i = 0; i < g_pending_count; i++) {
        pending_alarm *p = &g_pending[i];
        bl_dbg_real_printf(">>> %s\n", p->text);
        bl_dbg_real_printf(">>> %s\n", p->where);
        /* The thread's own callback runs before the shared one, and both get the thread's
           alarm_arg. The thread may have left the registry by now, so whatever alarm_arg refers to
           must outlast its entry. */
        if (p->alarm_fn != NULL)
            p->alarm_fn(p->alarm_arg, &p->alarm);
        if (g_callbacks.alarm_fn != NULL)
            g_callbacks.alarm_fn(p->alarm_arg, &p->alarm);
    }
    g_pending_count = 0;
}

/* Makes two independent checks, so one pass can queue both a heart and a function alarm. The
   caller holds the registry lock, which protects step and func_cnt_seen. */
static void check_entry(thr_entry *e)
{
    uint64_t now = bl_getmillisecond();
    uint64_t mono = registry_mono_ms();
    uint32_t mode = LOAD(e->mode);
    uint32_t state = LOAD(e->state);
    char text[ALARM_TEXT_SIZE];

    uint64_t heart_pts = LOAD(e->heart_pts);
    /* With a timeout of 30 and a beat at 5000, 35000 is still in time and 35001 is late. Adding on
       the right also copes with a beat that lands after mono was read, where a subtraction would
       wrap to a huge value. The alarm repeats on each pass until the next beat. */
    if ((mode & BL_DBG_THR_MODE_HEART) && mono > heart_pts + (uint64_t)e->heart_timeout * 1000u) {
        uint64_t heart_time = LOAD(e->heart_time);
        snprintf(text, sizeof text,
                 "thread heart mode:%d, state:%d, thr_id:%u(%u) pid:%u, heart=%llu(%llu), now_pts=%llu, "
                 "thread_name:%s(%s) has exit, error",
                 1, (int)state, (unsigned)e->info.thr_id, e->info.tid, e->info.pid, (unsigned long long)heart_pts,
                 (unsigned long long)heart_time, (unsigned long long)now, e->info.thread_name, e->info.short_name);
        bl_dbg_thr_alarm alarm = {.mode = BL_DBG_THR_ALARM_HEART, .heart_pts = heart_pts, .heart_time = heart_time,
                                  .now_pts = now};
        queue_alarm(e, text, &alarm);
    }

    if (!(mode & BL_DBG_THR_MODE_FUNC) || LOAD(e->func_in) != 1)
        return;
    uint64_t func_cnt = LOAD(e->func_cnt);
    /* A new call began since the last pass, so this pass only notes it. With func_check_max 3, the
       first pass notes the count, the next three raise step to 3, and the fifth raises the alarm.
       The limit is therefore counted in passes, and its length in time depends on how often they
       run. */
    if (func_cnt != e->func_cnt_seen) {
        e->func_cnt_seen = func_cnt;
        e->step = 0;
        return;
    }
    e->step++;
    if (e->step <= e->func_check_max)
        return;
    /* Milliseconds spent in the watched call. It is reported only and plays no part in the
       decision. */
    uint64_t diff = mono - LOAD(e->func_in_rel);
    uint64_t func_in_pts = LOAD(e->func_in_pts);
    snprintf(text, sizeof text,
             "thread func mode:%d, state:%d, thr_id:%u(%u) pid:%u, step=%d, diff=%llu, func_in_pts=%llu, "
             "thread_name:%s(%s) has exit, error",
             2, (int)state, (unsigned)e->info.thr_id, e->info.tid, e->info.pid, (int)e->step,
             (unsigned long long)diff, (unsigned long long)func_in_pts, e->info.thread_name, e->info.short_name);
    bl_dbg_thr_alarm alarm = {.mode = BL_DBG_THR_ALARM_FUNC, .step = e->step, .diff = diff,
                              .func_in_pts = func_in_pts, .now_pts = now};
    queue_alarm(e, text, &alarm);
    e->func_cnt_seen = func_cnt;
    /* Counting starts again, so a thread that stays stuck is reported once every func_check_max +
       1 passes. */
    e->step = 0;
}

void bl_dbg_thr_detection(void)
{
    if (LOAD(g_sys_thr_check_enable) == 0) {
        bl_dbg_real_printf("thread detection has closed !!!\n");
        return;
    }
    if (t_in_detection)
        return;
    /* g_detection_lock comes before the registry lock and stays held until the alarms are raised,
       which protects g_pending. A callback must therefore not wait for another thread that is
       itself entering a pass. */
    pthread_mutex_lock(&g_detection_lock);
    t_in_detection = 1;
    pthread_mutex_lock(&g_registry_lock);
    for (int i = 0; i < BL_DBG_THR_MAX; i++)
        if (LOAD(g_entries[i].state) != 0)
            check_entry(&g_entries[i]);
    pthread_mutex_unlock(&g_registry_lock);
    raise_alarms();
    t_in_detection = 0;
    pthread_mutex_unlock(&g_detection_lock);
}

/* Collects at most one ended child a call and returns its pid, 0 when none has ended, or -1 on
   error, which includes having no children. Because it takes any child, other code waiting for
   that child no longer gets its status. */
int32_t bl_dbg_process_detection(void)
{
    if (LOAD(g_sys_thr_check_enable) == 0) {
        bl_dbg_real_printf("thread detection has closed !!!\n");
        return 0;
    }
    int status = 0;
    pid_t child = waitpid(-1, &status, WNOHANG);
    if (child > 0)
        bl_dbg_real_printf("bl_dbg_process_detection: chlid_process %d exit !!!\n", (int)child);
    else if (child < 0)
        bl_dbg_real_printf("bl_dbg_process_detection: waitpid error %s !!!\n", strerror(errno));
    return (int32_t)child;
}

/* Stops later calls of both detection functions, while a pass already running finishes.
   Registration and heartbeats go on as before. */
void bl_dbg_thr_disable_check(void)
{
    pthread_mutex_lock(&g_registry_lock);
    STORE(g_sys_thr_check_enable, 0u);
    uint32_t count = g_sys_thr_count;
    pthread_mutex_unlock(&g_registry_lock);
    bl_dbg_real_printf(">>> g_sys_thr_check_enable = %u, g_sys_thr_count = %u\n", 0u, count);
}

void bl_dbg_thr_announce(const char *func)
{
    int policy = 0;
    struct sched_param param = {0};
    pthread_getschedparam(pthread_self(), &policy, &param);
    const char *policy_name = policy == SCHED_FIFO ? "FIFO" : policy == SCHED_RR ? "RR"
                              : policy == SCHED_OTHER ? "OTHER" : "unknown";
    char line[256];
    int length = snprintf(line, sizeof line, "##### thr %s pid[%u][%u] tid[%u], running at [%s/%d]\n",
                          func ? func : "", (unsigned)pthread_self(), (unsigned)getpid(), (unsigned)bl_gettid(),
                          policy_name, param.sched_priority);
    /* snprintf returns the length the full text would need, so a 300-character line is cut to the
       255 that fit. The text goes straight to standard output in one write call, without stdio's
       buffer. */
    if (length > 0)
        write(1, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}
