/* Test side of the kernel stand-in: load and unload the modules linked into
 * the program, step the tick, open device nodes and issue file operations,
 * inject GPIO levels, the board model, faults and signals, and read back what
 * the drivers wrote (GPIO writes, ioctls, printk lines). */
#ifndef KSTANDIN_KSTANDIN_H
#define KSTANDIN_KSTANDIN_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct file_operations;

/* Unloads every loaded module and clears nodes, records, injections and the
 * tick. Module parameters go back to the values seen at the first load. */
void kstandin_reset(void);

/* Runs the module's init; returns its result, or -ENOENT for an unknown name
 * and -EEXIST when it is loaded already. */
int kmod_load(const char *module);
/* Runs the module's exit; -ENOENT when it is not loaded. */
int kmod_unload(const char *module);
int kmod_loaded(const char *module);
/* Sets an int module parameter; -ENOENT when there is none of that name. */
int kmod_set_param(const char *module, const char *param, int value);

/* Advances the tick by count, running due timers and then the queued work
 * after each tick. */
void kstandin_step(unsigned long count);
unsigned long kstandin_ticks(void);

/* Device nodes, by name without "/dev/". */
int kdev_exists(const char *node);
struct kfile;
/* Opens a node; NULL with *err set (negative errno) on failure. */
struct kfile *kdev_open(const char *node, int nonblock, int *err);
int kdev_close(struct kfile *file);
long kdev_ioctl(struct kfile *file, unsigned int cmd, void *arg);
ssize_t kdev_read(struct kfile *file, void *buf, size_t count);
ssize_t kdev_write(struct kfile *file, const void *buf, size_t count);
unsigned int kdev_poll(struct kfile *file);
const char *kdev_name(const struct kfile *file);
/* Adds a node served by fops outside any module (test doubles). */
int kstandin_add_node(const char *node, const struct file_operations *fops);

/* Every ioctl issued through kdev_ioctl, in order. arg_word holds the first
 * 32-bit word of the argument when the command's size field is 4 or more. */
struct kioctl_record {
	char node[32];
	unsigned int cmd;
	int has_word;
	unsigned int arg_word;
	long result;
};
size_t kstandin_ioctls(struct kioctl_record *out, size_t max);
void kstandin_clear_ioctls(void);

/* Kernel log: printk lines with their level prefix removed, concatenated. */
const char *kstandin_log(void);
void kstandin_clear_log(void);

/* Board GPIO and board information. */
void kgpio_set_input(unsigned int group, unsigned int bit, int level);
int kgpio_output_level(unsigned int group, unsigned int bit); /* -1: never driven */
int kgpio_direction(unsigned int group, unsigned int bit);   /* -1: never set */
struct kgpio_write {
	unsigned long tick;
	unsigned int group;
	unsigned int bit;
	int level;
};
size_t kgpio_writes(struct kgpio_write *out, size_t max);
void kgpio_clear_writes(void);
/* Called after every output write (from the writer's thread). */
void kgpio_set_output_hook(void (*hook)(unsigned int group, unsigned int bit, int level, void *ctx),
			   void *ctx);
void kboard_set_model(int model);
int kboard_active_ch_calls(void);

/* Faults. KSTANDIN_FAIL_* make the next call of that kind fail. */
enum {
	KSTANDIN_FAIL_CHRDEV_REGION = 1,
	KSTANDIN_FAIL_CDEV_ADD = 2,
	KSTANDIN_FAIL_CLASS_CREATE = 4,
	KSTANDIN_FAIL_DEVICE_CREATE = 8
};
void kstandin_fail_next(int which);
/* The copy after skip successful ones fails (copy_to_user/copy_from_user). */
void kstandin_fail_copy_after(int skip);
/* A user pointer that fails access checks and copies. */
#define KSTANDIN_BAD_USER_PTR ((void *)16)

/* What an interrupted wait returns (negated), before user space sees EINTR. */
#define KSTANDIN_ERESTARTSYS 512

/* A signal for the next interruptible wait or sleep (which consumes it). */
void kstandin_interrupt(void);
/* Milliseconds slept by msleep/msleep_interruptible (no real time passes). */
unsigned long kstandin_slept_ms(void);

/* Character-device regions, cdevs, classes, nodes, pending timers and work
 * items still held: 0 after every module has unloaded cleanly. */
int kstandin_held_resources(void);

#ifdef __cplusplus
}
#endif

#endif
