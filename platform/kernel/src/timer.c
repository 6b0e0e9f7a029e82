/* Timers and the system work queue of the kernel stand-in. Time moves only
 * when a test steps the tick: each tick runs the timers that fell due, then
 * every queued work item, on the stepping thread. */
#include "kstandin_internal.h"

pthread_mutex_t kstandin_run_mutex = PTHREAD_MUTEX_INITIALIZER;

static pthread_mutex_t timer_mutex = PTHREAD_MUTEX_INITIALIZER;
static unsigned long tick_count;
static struct timer_list *timer_head;
static struct work_struct *work_head;

unsigned long kstandin_jiffies_now(void)
{
	return __atomic_load_n(&tick_count, __ATOMIC_ACQUIRE);
}

unsigned long kstandin_ticks(void)
{
	return kstandin_jiffies_now();
}

static void unlink_timer(struct timer_list *timer)
{
	for (struct timer_list **at = &timer_head; *at; at = &(*at)->next) {
		if (*at == timer) {
			*at = timer->next;
			break;
		}
	}
	timer->next = NULL;
	timer->pending = 0;
}

void timer_setup(struct timer_list *timer, void (*fn)(struct timer_list *), unsigned int flags)
{
	memset(timer, 0, sizeof(*timer));
	timer->function = fn;
	timer->flags = flags;
}

void kstandin_setup_timer(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data)
{
	memset(timer, 0, sizeof(*timer));
	timer->legacy_function = fn;
	timer->data = data;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	pthread_mutex_lock(&timer_mutex);
	int was_pending = timer->pending;
	if (was_pending)
		unlink_timer(timer);
	timer->expires = expires;
	timer->pending = 1;
	timer->next = timer_head;
	timer_head = timer;
	pthread_mutex_unlock(&timer_mutex);
	return was_pending;
}

void add_timer(struct timer_list *timer)
{
	mod_timer(timer, timer->expires);
}

int del_timer(struct timer_list *timer)
{
	pthread_mutex_lock(&timer_mutex);
	int was_pending = timer->pending;
	if (was_pending)
		unlink_timer(timer);
	pthread_mutex_unlock(&timer_mutex);
	return was_pending;
}

int del_timer_sync(struct timer_list *timer)
{
	/* A running callback holds the run mutex and may re-arm: wait for it,
	 * then take the timer off the list. */
	pthread_mutex_lock(&kstandin_run_mutex);
	int was_pending = del_timer(timer);
	pthread_mutex_unlock(&kstandin_run_mutex);
	return was_pending;
}

int timer_pending(const struct timer_list *timer)
{
	pthread_mutex_lock(&timer_mutex);
	int pending = timer->pending;
	pthread_mutex_unlock(&timer_mutex);
	return pending;
}

void kstandin_init_work(struct work_struct *work, void (*fn)(struct work_struct *))
{
	memset(work, 0, sizeof(*work));
	work->func = fn;
}

bool schedule_work(struct work_struct *work)
{
	pthread_mutex_lock(&timer_mutex);
	bool queued = !work->pending;
	if (queued) {
		work->pending = 1;
		work->next = NULL;
		struct work_struct **tail = &work_head;
		while (*tail)
			tail = &(*tail)->next;
		*tail = work;
	}
	pthread_mutex_unlock(&timer_mutex);
	return queued;
}

static int unqueue_work(struct work_struct *work)
{
	int was_pending = work->pending;
	for (struct work_struct **at = &work_head; *at; at = &(*at)->next) {
		if (*at == work) {
			*at = work->next;
			break;
		}
	}
	work->pending = 0;
	work->next = NULL;
	return was_pending;
}

bool cancel_work_sync(struct work_struct *work)
{
	pthread_mutex_lock(&kstandin_run_mutex);
	pthread_mutex_lock(&timer_mutex);
	int was_pending = unqueue_work(work);
	pthread_mutex_unlock(&timer_mutex);
	pthread_mutex_unlock(&kstandin_run_mutex);
	return was_pending;
}

static void run_work(void)
{
	for (;;) {
		pthread_mutex_lock(&timer_mutex);
		struct work_struct *work = work_head;
		if (work)
			unqueue_work(work);
		pthread_mutex_unlock(&timer_mutex);
		if (!work)
			return;
		work->func(work);
	}
}

void flush_scheduled_work(void)
{
	pthread_mutex_lock(&kstandin_run_mutex);
	run_work();
	pthread_mutex_unlock(&kstandin_run_mutex);
}

void kstandin_step(unsigned long count)
{
	enum { MAX_DUE = 64 };
	for (unsigned long i = 0; i < count; i++) {
		pthread_mutex_lock(&kstandin_run_mutex);
		unsigned long now = __atomic_add_fetch(&tick_count, 1, __ATOMIC_ACQ_REL);
		struct timer_list *due[MAX_DUE];
		int due_count = 0;
		pthread_mutex_lock(&timer_mutex);
		for (struct timer_list *t = timer_head; t && due_count < MAX_DUE; t = t->next)
			if (time_after_eq(now, t->expires))
				due[due_count++] = t;
		for (int d = 0; d < due_count; d++)
			unlink_timer(due[d]);
		pthread_mutex_unlock(&timer_mutex);
		for (int d = 0; d < due_count; d++) {
			if (due[d]->legacy_function)
				due[d]->legacy_function(due[d]->data);
			else
				due[d]->function(due[d]);
		}
		run_work();
		pthread_mutex_unlock(&kstandin_run_mutex);
	}
}

void kstandin_reset_timers(void)
{
	pthread_mutex_lock(&kstandin_run_mutex);
	pthread_mutex_lock(&timer_mutex);
	while (timer_head)
		unlink_timer(timer_head);
	while (work_head)
		unqueue_work(work_head);
	__atomic_store_n(&tick_count, 0, __ATOMIC_RELEASE);
	pthread_mutex_unlock(&timer_mutex);
	pthread_mutex_unlock(&kstandin_run_mutex);
}

int kstandin_held_timers(void)
{
	int held = 0;
	pthread_mutex_lock(&timer_mutex);
	for (struct timer_list *t = timer_head; t; t = t->next)
		held++;
	for (struct work_struct *w = work_head; w; w = w->next)
		held++;
	pthread_mutex_unlock(&timer_mutex);
	return held;
}
