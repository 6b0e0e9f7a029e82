/* Wait queues, signals, sleeps and user-memory copies of the kernel
 * stand-in. All wait queues share one condition variable; a test's signal
 * wakes the next interruptible wait or sleep. Sleeps take no real time. */
#include "kstandin_internal.h"

static pthread_mutex_t wait_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wait_cond = PTHREAD_COND_INITIALIZER;
static int signal_flag;
static unsigned long slept_ms;
static int copy_fail_countdown = -1;
static struct task_struct the_task;

void kstandin_wait_lock(void)
{
	pthread_mutex_lock(&wait_mutex);
}

void kstandin_wait_unlock(void)
{
	pthread_mutex_unlock(&wait_mutex);
}

int kstandin_wait_sleep(void)
{
	if (signal_flag) {
		signal_flag = 0;
		return 1;
	}
	pthread_cond_wait(&wait_cond, &wait_mutex);
	if (signal_flag) {
		signal_flag = 0;
		return 1;
	}
	return 0;
}

void kstandin_wake(wait_queue_head_t *wq)
{
	(void)wq;
	pthread_mutex_lock(&wait_mutex);
	pthread_cond_broadcast(&wait_cond);
	pthread_mutex_unlock(&wait_mutex);
}

void kstandin_interrupt(void)
{
	pthread_mutex_lock(&wait_mutex);
	signal_flag = 1;
	pthread_cond_broadcast(&wait_cond);
	pthread_mutex_unlock(&wait_mutex);
}

void poll_wait(struct file *filp, wait_queue_head_t *wq, poll_table *pt)
{
	(void)filp;
	(void)wq;
	(void)pt;
}

struct task_struct *kstandin_current(void)
{
	return &the_task;
}

int signal_pending(struct task_struct *task)
{
	(void)task;
	pthread_mutex_lock(&wait_mutex);
	int pending = signal_flag;
	pthread_mutex_unlock(&wait_mutex);
	return pending;
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	pthread_mutex_lock(&wait_mutex);
	unsigned long remaining = signal_flag ? (msecs ? msecs : 1) : 0;
	if (remaining)
		signal_flag = 0;
	else
		slept_ms += msecs;
	pthread_mutex_unlock(&wait_mutex);
	return remaining;
}

void msleep(unsigned int msecs)
{
	pthread_mutex_lock(&wait_mutex);
	slept_ms += msecs;
	pthread_mutex_unlock(&wait_mutex);
}

void mdelay(unsigned long msecs)
{
	msleep((unsigned int)msecs);
}

void udelay(unsigned long usecs)
{
	(void)usecs;
}

unsigned long kstandin_slept_ms(void)
{
	pthread_mutex_lock(&wait_mutex);
	unsigned long total = slept_ms;
	pthread_mutex_unlock(&wait_mutex);
	return total;
}

void kstandin_fail_copy_after(int skip)
{
	pthread_mutex_lock(&wait_mutex);
	copy_fail_countdown = skip;
	pthread_mutex_unlock(&wait_mutex);
}

int kstandin_access_ok(const void __user *addr, unsigned long size)
{
	(void)size;
	return (unsigned long)addr >= 4096;
}

/* True when this copy is the one a test asked to fail. */
static int copy_faults(const void *user, unsigned long n)
{
	if (n && !kstandin_access_ok(user, n))
		return 1;
	pthread_mutex_lock(&wait_mutex);
	int fault = 0;
	if (copy_fail_countdown == 0) {
		fault = 1;
		copy_fail_countdown = -1;
	} else if (copy_fail_countdown > 0) {
		copy_fail_countdown--;
	}
	pthread_mutex_unlock(&wait_mutex);
	return fault;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (copy_faults(to, n))
		return n;
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (copy_faults(from, n)) {
		memset(to, 0, n);
		return n;
	}
	memcpy(to, from, n);
	return 0;
}

void kstandin_reset_wait(void)
{
	pthread_mutex_lock(&wait_mutex);
	signal_flag = 0;
	slept_ms = 0;
	copy_fail_countdown = -1;
	pthread_mutex_unlock(&wait_mutex);
}
