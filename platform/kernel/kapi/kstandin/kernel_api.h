/* User-space stand-in of the kernel interfaces the board drivers use:
 * modules and parameters, printk, character devices and nodes, timers on a
 * stepped tick, the system work queue, wait queues, poll, user copies,
 * locks and sleeps. Driver sources include the usual <linux/...> headers,
 * which all lead here; tests drive it through <kstandin/kstandin.h>. */
#ifndef KSTANDIN_KERNEL_API_H
#define KSTANDIN_KERNEL_API_H

#include <linux/types.h>
#include <linux/errno.h>
#include <linux/ioctl.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the kernel interface this stand-in offers: 6.1 unless a build
 * asks for another (0x040900 gives the 4.9 forms of timers and access_ok). */
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#ifndef KSTANDIN_LINUX_VERSION
#define KSTANDIN_LINUX_VERSION KERNEL_VERSION(6, 1, 0)
#endif
/* KERNEL_VERSION(6, 1, 0) is 0x060100. A build with 0x040900 is below both 4.15 and 5.0, so it
   gets setup_timer and the three-argument access_ok. */
#define LINUX_VERSION_CODE KSTANDIN_LINUX_VERSION

#define __user
#define __init
#define __exit
#define __iomem
/* The double negation turns any non-zero value into 1, the value the hint compares with. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* Steps back from a member to the struct holding it. Nothing checks the types, so ptr must really
   point at that member. */
#define container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
/* Relaxed atomics give an undivided load or store but no ordering with other data; use a lock
   where order matters. */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
/* Both arguments are cast before comparing, so min_t(unsigned int, -1, 5) is 5. The chosen one is
   evaluated twice, so avoid side effects. */
#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))

/* ---- modules ---------------------------------------------------------- */
struct module {
	const char *name;
};
/* Null, so owner fields set from it are null and must not be dereferenced. */
#define THIS_MODULE ((struct module *)0)

void kstandin_register_init(const char *module, int (*fn)(void));
void kstandin_register_exit(const char *module, void (*fn)(void));
void kstandin_register_param(const char *module, const char *name, int *value);

#define KSTANDIN_CAT2(a, b) a##b
/* The extra level expands __LINE__ before pasting; calling KSTANDIN_CAT2 directly would paste the
   word __LINE__ itself. */
#define KSTANDIN_CAT(a, b) KSTANDIN_CAT2(a, b)
/* An extern declaration takes up the semicolon written after the macro and reserves no storage. */
#define KSTANDIN_UNUSED_DECL extern int KSTANDIN_CAT(kstandin_unused_, __LINE__)

/* The constructor only records fn. KBUILD_MODNAME must be defined by the build as a string, the
   same one for every source of a module, and the fixed function name allows one module_init per
   source file. */
#define module_init(fn)                                                        \
	__attribute__((constructor)) static void kstandin_init_reg(void)       \
	{                                                                      \
		kstandin_register_init(KBUILD_MODNAME, fn);                    \
	}                                                                      \
	KSTANDIN_UNUSED_DECL
#define module_exit(fn)                                                        \
	__attribute__((constructor)) static void kstandin_exit_reg(void)       \
	{                                                                      \
		kstandin_register_exit(KBUILD_MODNAME, fn);                    \
	}                                                                      \
	KSTANDIN_UNUSED_DECL
/* Type and perm are ignored and the variable's address is passed as int *, so the parameter must
   be an int. Its name is part of the constructor's name, which allows several in one file. */
#define module_param(name, type, perm)                                         \
	__attribute__((constructor)) static void kstandin_param_##name(void)   \
	{                                                                      \
		kstandin_register_param(KBUILD_MODNAME, #name, &(name));       \
	}                                                                      \
	KSTANDIN_UNUSED_DECL
#define MODULE_PARM_DESC(name, desc) KSTANDIN_UNUSED_DECL
#define MODULE_LICENSE(x) KSTANDIN_UNUSED_DECL
#define MODULE_AUTHOR(x) KSTANDIN_UNUSED_DECL
#define MODULE_DESCRIPTION(x) KSTANDIN_UNUSED_DECL
#define MODULE_VERSION(x) KSTANDIN_UNUSED_DECL
#define EXPORT_SYMBOL(sym) KSTANDIN_UNUSED_DECL
#define EXPORT_SYMBOL_GPL(sym) KSTANDIN_UNUSED_DECL

/* ---- printk ----------------------------------------------------------- */
#define KERN_SOH "\001"
/* A level is two characters, byte 1 and a digit, joined to the format by literal concatenation;
   the format must therefore be a string literal. */
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)

/* ---- errors in pointers ----------------------------------------------- */
#define MAX_ERRNO 4095
/* The top 4095 addresses stand for errors: -12 as a pointer is 12 below the end of the address
   range and counts, while NULL does not. A function that may return either needs both checks. */
#define IS_ERR_VALUE(x) ((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }

/* ---- character devices ------------------------------------------------ */
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
/* MKDEV(240, 3) is 240 x 1048576 + 3, and MAJOR and MINOR give back 240 and 3. A minor above 20
   bits would spill into the major. */
#define MKDEV(ma, mi) ((dev_t)(((dev_t)(ma) << MINORBITS) | (mi)))

typedef unsigned int __poll_t;
struct poll_table_struct;
typedef struct poll_table_struct poll_table;

/* An open handler can go from i_cdev to its own structure with container_of when the cdev is
   embedded there. */
struct inode {
	dev_t i_rdev;
	struct cdev *i_cdev;
};

struct file {
	unsigned int f_flags;
	void *private_data;
	const struct file_operations *f_op;
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	__poll_t (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};

struct cdev {
	struct module *owner;
	const struct file_operations *ops;
	dev_t dev;
	unsigned int count;
	int added;
};

struct class;
struct device;

/* Undo a partial setup in reverse order when a later step fails; whatever is not released shows up
   in kstandin_held_resources. */
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);
struct class *class_create(struct module *owner, const char *name);
void class_destroy(struct class *cls);
struct device *device_create(struct class *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void device_destroy(struct class *cls, dev_t devt);
int nonseekable_open(struct inode *inode, struct file *filp);
loff_t no_llseek(struct file *file, loff_t offset, int whence);

/* ---- time ------------------------------------------------------------- */
#define HZ 100
unsigned long kstandin_jiffies_now(void);
/* A function call behind a variable's name: each use reads the tick afresh, and it cannot be
   assigned. */
#define jiffies (kstandin_jiffies_now())
/* The signed difference survives wraparound: with b two below zero and a at 3, b - a is -5, so a
   is later. It holds while the two are less than half the range apart. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
/* Rounds up so that a short delay never becomes zero ticks: at HZ 100, 10 ms gives 1, 11 ms gives
   2, and 0 stays 0. */
static inline unsigned long msecs_to_jiffies(unsigned int ms) { return (ms * HZ + 999) / 1000; }

/* Carries its own list link, so it must stay allocated while pending. The two callback fields
   match the two setup forms: one gets the timer itself, the other the data word. */
struct timer_list {
	unsigned long expires;
	void (*function)(struct timer_list *);
	void (*legacy_function)(unsigned long); /* setup_timer() form */
	unsigned long data;
	unsigned int flags;
	int pending;
	struct timer_list *next;
};
void timer_setup(struct timer_list *timer, void (*fn)(struct timer_list *), unsigned int flags);
void kstandin_setup_timer(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data);
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 15, 0)
#define setup_timer(timer, fn, data) kstandin_setup_timer(timer, fn, data)
#endif
void add_timer(struct timer_list *timer);
/* Expires is an absolute tick, not a delay: 50 ms from now is jiffies + msecs_to_jiffies(50), five
   ticks ahead. */
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);
/* Var appears only inside __typeof__, so it may still be uninitialised when this sets it. */
#define from_timer(var, timer, field) container_of(timer, __typeof__(*var), field)

/* ---- work queues ------------------------------------------------------ */
struct work_struct {
	void (*func)(struct work_struct *);
	int pending;
	struct work_struct *next;
};
void kstandin_init_work(struct work_struct *work, void (*fn)(struct work_struct *));
#define INIT_WORK(work, fn) kstandin_init_work(work, fn)
/* Queued work runs while the tick is stepped, after that tick's due timers, so work queued by a
   timer callback runs within the same tick. */
bool schedule_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
void flush_scheduled_work(void);

/* ---- locks ------------------------------------------------------------ */
typedef struct {
	/* A plain mutex: a waiter blocks instead of spinning, and a thread that takes the lock twice
	   deadlocks. */
	pthread_mutex_t mutex;
} spinlock_t;
#define __SPIN_LOCK_UNLOCKED(name) { PTHREAD_MUTEX_INITIALIZER }
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
static inline void spin_lock_init(spinlock_t *lock) { pthread_mutex_init(&lock->mutex, NULL); }
static inline void spin_lock(spinlock_t *lock) { pthread_mutex_lock(&lock->mutex); }
static inline void spin_unlock(spinlock_t *lock) { pthread_mutex_unlock(&lock->mutex); }
/* Keeps nothing from running but other users of the lock, so a callback called by a thread that
   holds it must not take it. */
#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)
/* Flags must be an assignable variable; it is set to 0 only so that it counts as used. */
#define spin_lock_irqsave(lock, flags) ((void)(flags = 0), spin_lock(lock))
#define spin_unlock_irqrestore(lock, flags) ((void)(flags), spin_unlock(lock))

struct mutex {
	pthread_mutex_t mutex;
};
#define DEFINE_MUTEX(name) struct mutex name = { PTHREAD_MUTEX_INITIALIZER }
static inline void mutex_init(struct mutex *lock) { pthread_mutex_init(&lock->mutex, NULL); }
static inline void mutex_lock(struct mutex *lock) { pthread_mutex_lock(&lock->mutex); }
static inline void mutex_unlock(struct mutex *lock) { pthread_mutex_unlock(&lock->mutex); }

/* ---- tasks, signals and sleeps ---------------------------------------- */
struct task_struct {
	int pid;
};
struct task_struct *kstandin_current(void);
#define current (kstandin_current())
int signal_pending(struct task_struct *task);
unsigned long msleep_interruptible(unsigned int msecs);
void msleep(unsigned int msecs);
void mdelay(unsigned long msecs);
void udelay(unsigned long usecs);

/* ---- wait queues and poll --------------------------------------------- */
typedef struct wait_queue_head {
	int unused;
} wait_queue_head_t;
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = { 0 }
static inline void init_waitqueue_head(wait_queue_head_t *wq) { (void)wq; }
void kstandin_wake(wait_queue_head_t *wq);
#define wake_up_interruptible(wq) kstandin_wake(wq)
#define wake_up(wq) kstandin_wake(wq)

void kstandin_wait_lock(void);
void kstandin_wait_unlock(void);
/* Sleeps until woken; returns non-zero when a signal is pending instead. */
int kstandin_wait_sleep(void);

/* The condition is tested under the global wait lock, again after each wake, so it must be cheap,
   free of side effects and must not wait itself. If it holds at once the result is 0, with no
   sleep and no look at signals. A signal during the sleep gives -ERESTARTSYS, and the break still
   passes through the unlock. */
#define wait_event_interruptible(wq, condition)                                \
	({                                                                     \
		int kstandin_ret = 0;                                          \
		(void)(wq);                                                    \
		kstandin_wait_lock();                                          \
		while (!(condition)) {                                         \
			if (kstandin_wait_sleep()) {                           \
				kstandin_ret = -ERESTARTSYS;                   \
				break;                                         \
			}                                                      \
		}                                                              \
		kstandin_wait_unlock();                                        \
		kstandin_ret;                                                  \
	})

void poll_wait(struct file *filp, wait_queue_head_t *wq, poll_table *pt);

/* ---- user memory ------------------------------------------------------ */
int kstandin_access_ok(const void __user *addr, unsigned long size);
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
#define VERIFY_READ 0
#define VERIFY_WRITE 1
/* The direction is evaluated and dropped, so both forms end in the same check. */
#define access_ok(type, addr, size) ((void)(type), kstandin_access_ok(addr, size))
#else
#define access_ok(addr, size) kstandin_access_ok(addr, size)
#endif
/* Both copies return the number of bytes not copied, so 0 is success and a driver must turn any
   other result into -EFAULT itself. */
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);

#ifdef __cplusplus
}
#endif

#endif
