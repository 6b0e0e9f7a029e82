/* Thread registry of the face middleware: 128 entries of worker threads with
 * heartbeats and watched-function marks, a detection pass that reports
 * stalled threads through callbacks, and the start of the whole base layer. */
#ifndef FACEMW_BL_THREAD_INFO_H
#define FACEMW_BL_THREAD_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BL_DBG_THR_MAX 128
#define BL_DBG_THR_FUNC_CHECK_MAX 30
#define BL_DBG_THR_HEART_TIMEOUT 65

/* Check bits of an entry's mode. */
#define BL_DBG_THR_MODE_REGISTERED 0x1u
#define BL_DBG_THR_MODE_HEART 0x2u
#define BL_DBG_THR_MODE_FUNC 0x4u

/* Alarm kinds. */
#define BL_DBG_THR_ALARM_HEART 1u
#define BL_DBG_THR_ALARM_FUNC 2u

/* Public record of one registered thread. */
typedef struct bl_dbg_thr_info {
    uint64_t thr_id;
    uint32_t pid;
    uint32_t tid;
    uint64_t create_pts; /* wall-clock ms of the registration */
    uint64_t active_pts; /* wall-clock ms of the last heartbeat or function entry */
    char func[64];
    int32_t line;
    char thread_name[64];
    char short_name[16];
} bl_dbg_thr_info;

/* Alarm record, valid only during the alarm callbacks. */
typedef struct bl_dbg_thr_alarm {
    uint32_t mode; /* BL_DBG_THR_ALARM_HEART or BL_DBG_THR_ALARM_FUNC */
    uint64_t heart_pts;
    uint64_t heart_time;
    uint32_t step;
    uint64_t diff;
    uint64_t func_in_pts;
    uint64_t now_pts;
    uint64_t thr_id;
    uint32_t pid;
    uint32_t tid;
    char thread_name[64];
    char short_name[16];
} bl_dbg_thr_alarm;

typedef void (*bl_dbg_thr_info_fn)(const bl_dbg_thr_info *info);
typedef void (*bl_dbg_thr_alarm_fn)(uint64_t alarm_arg, const bl_dbg_thr_alarm *alarm);

/* Callbacks of bl_dbg_thr_init; any may be null. Callers that use only some
 * of them still pass a whole, zero-initialised record (or a null pointer):
 * the registry reads all four fields. */
typedef struct bl_dbg_thr_init_param {
    bl_dbg_thr_info_fn add_fn; /* after a registration */
    bl_dbg_thr_info_fn del_fn; /* before an entry is cleared */
    void *reserved;            /* stored, never called */
    bl_dbg_thr_alarm_fn alarm_fn; /* for every alarm, after the thread's own */
} bl_dbg_thr_init_param;

/* Registration record of bl_dbg_thr_add_ex. */
typedef struct bl_dbg_thr_add_param {
    uint32_t mode; /* bit 0 is forced on */
    uint32_t func_check_max;
    uint32_t heart_timeout; /* seconds */
    char thread_name[64];
    char short_name[16];
    uint64_t thr_id;
    uint64_t alarm_arg;
    bl_dbg_thr_alarm_fn alarm_fn;
} bl_dbg_thr_add_param;

/* Process-wide registry state, exported for the host. */
extern uint32_t g_sys_thr_count;
extern uint32_t g_sys_thr_check_enable;

/* First call: keeps the callbacks (when not null), clears the registry, fills
 * the log level table with its defaults and prints the build banner. Later
 * calls change nothing. Always 0. */
int32_t bl_dbg_thr_init(const bl_dbg_thr_init_param *callbacks);
/* Registers thr_id (mode 1, 30 passes, 65 s); the calling thread's kernel name
 * becomes short_name. 0, or -1 when all entries are in use. */
int32_t bl_dbg_thr_add(uint64_t thr_id, const char *thread_name, const char *short_name);
int32_t bl_dbg_thr_add_ex(const bl_dbg_thr_add_param *rec);
void bl_dbg_thr_set_mode(uint64_t thr_id, uint32_t mode);
void bl_dbg_thr_del(uint64_t thr_id);
void bl_dbg_thr_send_heartbeat(uint64_t thr_id, const char *func, int32_t line);
void bl_dbg_thr_send_heartbeat_timeout(uint64_t thr_id, const char *func, int32_t line);
void bl_dbg_thr_check_func_start(uint64_t thr_id, const char *func, int32_t line);
void bl_dbg_thr_check_func_stop(uint64_t thr_id);
/* Copies at most count public records of registered threads into the
 * caller's buf, in entry order; the number copied, or -1 for a null buf. */
int32_t bl_dbg_thr_get_all_info(bl_dbg_thr_info *buf, int32_t count);
void bl_dbg_thr_printf(void);
/* One detection pass. Its alarms are printed and handed to the callbacks
 * after the registry lock is released, in entry order and one pass at a
 * time, so that a callback may stop or start registered threads (an alarm
 * callback may therefore run while another thread's add or delete callback
 * runs); a pass made from inside an alarm callback does nothing. The add
 * and delete callbacks run under the registry lock: a stop made from them
 * must not join a registered worker. */
void bl_dbg_thr_detection(void);
/* The monotonic millisecond clock of heartbeats, function marks and
 * detection passes; null restores the system's. */
void bl_dbg_thr_set_clock(uint64_t (*mono_ms)(void));
/* Reaps at most one exited child without blocking: its pid, 0 or -1. */
int32_t bl_dbg_process_detection(void);
void bl_dbg_thr_disable_check(void);
/* Prints the start banner of a worker thread ("##### thr ..."). */
void bl_dbg_thr_announce(const char *func);

#ifdef __cplusplus
}
#endif

#endif
