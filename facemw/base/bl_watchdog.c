/* Software watchdog: a table of 32 module records checked once a second by
 * one thread. Each field is one 32-bit word, read and written atomically by
 * the host's threads and the check thread alike. */
#define _GNU_SOURCE
#include "bl_watchdog.h"

#include <string.h>

#include "bl_thread.h"
#include "bl_thread_info.h"

#define BL_SOURCE_NAME "bl_watchdog"
#include "bl_log.h"

#define MOD BL_MOD_WATCHDOG
#define MISS_LIMIT 30
#define REPORT_COUNTDOWN 10
#define CHECK_PERIOD_MS 1000

#define LOAD(field) __atomic_load_n(&(field), __ATOMIC_RELAXED)
#define STORE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELAXED)

static struct {
    int32_t count;
    bl_wdg_module mod[BL_WDG_MODULE_MAX];
} g_wdg;
static int32_t g_initialised;
static pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;

uint64_t check_pid;
static uint32_t g_check_period_ms = CHECK_PERIOD_MS;

uint32_t bl_wdg_set_check_period_ms(uint32_t ms)
{
    return __atomic_exchange_n(&g_check_period_ms, ms > 0 ? ms : CHECK_PERIOD_MS, __ATOMIC_RELAXED);
}

/* 1 when the report countdown has run out. */
static int check_module(bl_wdg_module *m, int32_t *countdown)
{
    switch (LOAD(m->state)) {
    case BL_WDG_WATCHING:
        if (__atomic_exchange_n(&m->fed, 0, __ATOMIC_RELAXED)) {
            STORE(m->miss, 0);
            STORE(m->feed_cnt, LOAD(m->feed_cnt) + 1);
            break;
        }
        if (LOAD(m->miss) > MISS_LIMIT) {
            BL_LOG(MOD, 1, "ERROR: Mod %s may be exit, wdog will restart ipc in %d second, please check \n", m->name,
                   *countdown);
            /* After the tenth report the check thread ends: its registry
             * entry stops beating, and the registry's heartbeat check takes
             * the news to the host. */
            if (--*countdown <= 0)
                return 1;
        }
        STORE(m->miss, LOAD(m->miss) + 1);
        break;
    case BL_WDG_PAUSED:
        if (LOAD(m->pause_s) <= 0) {
            BL_LOG(MOD, 1, "Waring: The Mod %s Pause Time Out\n", m->name);
            STORE(m->state, BL_WDG_WATCHING);
        }
        STORE(m->pause_s, LOAD(m->pause_s) - 1);
        break;
    default:
        break;
    }
    return 0;
}

static void *bl_wdog_check_mod_thr(void *arg)
{
    (void)arg;
    bl_dbg_thr_announce("bl_wdog_check_mod_thr");
    uint64_t self = bl_thread_self();
    bl_dbg_thr_add(self, "bl_wdog_check_mod_thr", "bl_wdog");
    int32_t countdown = REPORT_COUNTDOWN;
    for (;;) {
        bl_dbg_thr_send_heartbeat_timeout(self, "bl_wdog_check_mod_thr", __LINE__);
        for (int i = 0; i < BL_WDG_MODULE_MAX; i++)
            if (g_wdg.mod[i].id != 0 && check_module(&g_wdg.mod[i], &countdown))
                return NULL; /* the registry entry stays */
        bl_thread_sleep(__atomic_load_n(&g_check_period_ms, __ATOMIC_RELAXED));
    }
}

int32_t bl_wdg_init(const bl_wdg_module *modules, int32_t count)
{
    pthread_mutex_lock(&g_init_lock);
    if (__atomic_load_n(&g_initialised, __ATOMIC_ACQUIRE)) {
        pthread_mutex_unlock(&g_init_lock);
        return 0;
    }
    memset(&g_wdg, 0, sizeof g_wdg);
    g_wdg.count = count;
    BL_LOG(MOD, 1, "Info: watchdog module count = %d\n", count);
    for (int32_t i = 0; modules != NULL && i < count; i++) {
        int32_t id = modules[i].id;
        if (id < 1 || id >= BL_WDG_MODULE_MAX)
            continue;
        g_wdg.mod[id] = modules[i];
        g_wdg.mod[id].name[sizeof g_wdg.mod[id].name - 1] = '\0';
    }
    int32_t rc = bl_thread_create1(&check_pid, "bl_wdog_check_mod_thr", 0, 1024 * 1024, bl_wdog_check_mod_thr,
                                   NULL, 0);
    if (rc != 0) {
        BL_LOG(MOD, 1, "bl_thread_create1 bl_wdog_check_mod_thr failed. ret = %d\n", rc);
        memset(&g_wdg, 0, sizeof g_wdg);
        pthread_mutex_unlock(&g_init_lock);
        return rc;
    }
    __atomic_store_n(&g_initialised, 1, __ATOMIC_RELEASE);
    BL_LOG(MOD, 1, "Info: watchdog init success\n");
    pthread_mutex_unlock(&g_init_lock);
    return 0;
}

static bl_wdg_module *module_of(int32_t id)
{
    if (!__atomic_load_n(&g_initialised, __ATOMIC_ACQUIRE) || id < 1 || id >= BL_WDG_MODULE_MAX)
        return NULL;
    return &g_wdg.mod[id];
}

int32_t bl_wdg_feed(int32_t id)
{
    bl_wdg_module *m = module_of(id);
    if (m == NULL)
        return -1;
    if (LOAD(m->state) == BL_WDG_PAUSED)
        BL_LOG(MOD, 1, "Waring: The Mod %s Start From Now\n", m->name);
    STORE(m->fed, 1);
    STORE(m->state, BL_WDG_WATCHING);
    return 0;
}

int32_t bl_wdg_pause(int32_t id, uint32_t seconds)
{
    bl_wdg_module *m = module_of(id);
    if (m == NULL)
        return -1;
    int32_t pause = seconds > BL_WDG_PAUSE_MAX ? BL_WDG_PAUSE_MAX : (int32_t)seconds;
    BL_LOG(MOD, 1, "Waring: The mod %s pause %d s from now\n", m->name, pause);
    STORE(m->pause_s, pause);
    STORE(m->state, BL_WDG_PAUSED);
    return 0;
}

int32_t bl_wdg_stop(int32_t id)
{
    bl_wdg_module *m = module_of(id);
    if (m == NULL)
        return -1;
    BL_LOG(MOD, 1, "Waring: The Mod %s Stop Now\n", m->name);
    STORE(m->state, BL_WDG_STOPPED);
    return 0;
}

int32_t bl_wdg_all_stop(void)
{
    if (!__atomic_load_n(&g_initialised, __ATOMIC_ACQUIRE))
        return -1;
    for (int i = 1; i < BL_WDG_MODULE_MAX; i++)
        if (g_wdg.mod[i].id != 0)
            bl_wdg_stop(i);
    bl_thread_sleep(1000);
    return 0;
}
