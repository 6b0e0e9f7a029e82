/* State shared by the stand-in's source files. */
#ifndef KSTANDIN_INTERNAL_H
#define KSTANDIN_INTERNAL_H

#include <kstandin/kernel_api.h>
#include <kstandin/kstandin.h>

/* Serialises timer callbacks and work items with del_timer_sync and
 * cancel_work_sync, as the kernel's softirq and worker do. */
extern pthread_mutex_t kstandin_run_mutex;

void kstandin_reset_modules(void);
void kstandin_reset_log(void);
void kstandin_reset_chrdev(void);
void kstandin_reset_timers(void);
void kstandin_reset_wait(void);
void kstandin_reset_gpio(void);
int kstandin_held_chrdev(void);
int kstandin_held_timers(void);

#endif
