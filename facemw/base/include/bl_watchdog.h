/* Software watchdog: up to 31 host modules (ids 1-31) prove they are alive
 * by feeding at least every 31 s; one thread checks them once a second and
 * reports the silent ones. The middleware restarts nothing itself. */
#ifndef FACEMW_BL_WATCHDOG_H
#define FACEMW_BL_WATCHDOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BL_WDG_MODULE_MAX 32
#define BL_WDG_PAUSE_MAX 4094

/* Module states. */
#define BL_WDG_STOPPED 0
#define BL_WDG_WATCHING 1
#define BL_WDG_PAUSED 2

typedef struct bl_wdg_module {
    int32_t id; /* 1-31; 0 = not watched */
    int32_t state;
    int32_t fed;
    int32_t miss;
    int32_t pause_s;
    int32_t feed_cnt;
    char name[64];
} bl_wdg_module;

/* Handle of the check thread. */
extern uint64_t check_pid;

/* First call copies the count records (kept by the watchdog; the caller's
 * array may go) and starts the check thread: 0 or the start's error. Later
 * calls return 0 and change nothing. */
int32_t bl_wdg_init(const bl_wdg_module *modules, int32_t count);
/* 0, or -1 before initialisation or for an id outside 1-31. */
int32_t bl_wdg_feed(int32_t id);
int32_t bl_wdg_pause(int32_t id, uint32_t seconds);
int32_t bl_wdg_stop(int32_t id);
int32_t bl_wdg_all_stop(void);
/* Time between two checks (default 1000 ms; 0 restores it); returns the
 * previous value. */
uint32_t bl_wdg_set_check_period_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
