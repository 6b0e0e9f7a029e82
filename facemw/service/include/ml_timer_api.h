/* Timer list: host callbacks on a one-second grid, periodic (every N passes
 * or once after N) and absolute (once at a wall-clock second), each with an
 * optional condition that can veto its handler. At most 64 timers. */
#ifndef FACEMW_ML_TIMER_API_H
#define FACEMW_ML_TIMER_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ML_TIMER_MAX 64
#define ML_TIMER_MAGIC 0x554D4743u

typedef void *ml_timer_id;
/* Runs the handler only when it returns nonzero. */
typedef int (*ml_timer_condition)(void *user_data);
/* A nonzero result is logged as an error. */
typedef int (*ml_timer_handler)(ml_timer_id id, void *user_data);

/* Starts the worker; 0 (also when already running), or -1. */
int32_t ml_timer_init(void);
/* Stops and joins the worker (after the handler running now, if any, and
 * at most about a second more) and drops every timer; 0, or -1 when the
 * join fails, the caller is a handler, or the caller runs a callback of the
 * command processor or the UI socket while a handler runs or another
 * thread's deinit is stopping the list (the list then runs on unchanged). */
int32_t ml_timer_deinit(void);
/* A timer firing every period passes (once, after period passes, when
 * one_shot is set): its id, valid until it is removed, or null. */
ml_timer_id ml_timer_set_timer(int32_t period, int32_t one_shot, ml_timer_condition condition,
                               ml_timer_handler handler, void *user_data);
/* A timer firing once at the wall-clock second trigger, which must lie in
 * the future: its id, or null. */
ml_timer_id ml_timer_set_absolute_timer(int64_t trigger, ml_timer_condition condition, ml_timer_handler handler,
                                        void *user_data);
/* Removes a live timer; 0, or -1. Handlers may remove and set timers.
 * Handlers run without holding up the other calls, except this one: from
 * another thread it returns once the timer's handler running now (if any)
 * has returned, or, from a callback of the command processor or the UI
 * socket, is refused with -1 while that handler runs (nothing changed). */
int32_t ml_timer_kill_timer(ml_timer_id id);
/* The number of worker passes since ml_timer_init; 0, or -1. */
int32_t ml_timer_tick(uint64_t *out);

#ifdef __cplusplus
}
#endif

#endif
