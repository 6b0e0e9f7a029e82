/* Front-key driver: samples the key pin every tick, accepts a change after
 * three rounds, queues accepted changes for read() and poll(), and answers
 * the ioctls of <drv_key.h>. */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include <board_kernel.h>
#include <drv_key.h>

#include <board_chrdev.h>
#include <board_readq.h>

/* Turns the level of one pin into a queue of debounced key states. A self-re-arming timer only
   schedules work; the work samples the pin, debounces it and pushes accepted states to
   drv_key_readq, which read() and poll() serve. The sampling state belongs to the work alone,
   while _key_enable_flag is shared with the ioctls and decides whether accepted changes are
   queued. */
#define DRV_NAME "drv_key"
#define KEY_VERSION "$version: 1.0.002 $"
#define KEY_PIN_BIT 1
#define DEBOUNCE_ROUNDS 3

struct drv_key_timer_st {
	struct timer_list timer;
	/* Debounced state, with bit 0 set while the key counts as pressed. */
	u32 cur_state;
	u32 old_state;
	u32 event;
	/* Consecutive rounds in which the pin disagreed with cur_state. */
	int debounce;
};

struct key_info_st {
	struct drv_key_timer_st key_timer;
	struct work_struct work;
};

static int debug;
module_param(debug, int, 0644);
MODULE_PARM_DESC(debug, "Debug level (0-1)");

static struct key_info_st drv_key_info;
static int _key_enable_flag;
static struct board_readq drv_key_readq;
static struct board_chrdev drv_key_chrdev;

/* 1 while the key pin reads pressed (level 0). */
static u32 drv_key_read_pressed(void)
{
	/* The pin is switched to input on each read, so sampling does not rely on an earlier set-up. */
	api_gpio_output_enable(BOARD_GPIO_GROUP, 0, KEY_PIN_BIT);
	return (api_gpio_input_ctrl(BOARD_GPIO_GROUP, KEY_PIN_BIT) & 1) == 0;
}

/* One debounce round. If a released key goes down, rounds one and two only raise debounce to 1 and
   2, and round three flips cur_state and queues 1. A single round that agrees with cur_state
   clears the count, so a bounce starts it over. */
static void drv_key_sample(struct work_struct *work)
{
	struct drv_key_timer_st *st = &drv_key_info.key_timer;
	u32 pressed = drv_key_read_pressed();
	u32 new_state;

	(void)work;
	if (debug > 0)
		printk(KERN_INFO "Key[0x%02x]\n", pressed);
	if (pressed == (st->cur_state & 1)) {
		st->debounce = 0;
		return;
	}
	if (++st->debounce < DEBOUNCE_ROUNDS)
		return;

	new_state = st->cur_state ^ 1;
	st->cur_state = new_state;
	st->debounce = 0;
	if (debug > 0)
		printk(KERN_INFO "Key Detected.. State[0x%08X] Old[0x%08X] Event[0x%08X]\n", pressed,
		       st->old_state, st->event);
	st->event = st->old_state ^ new_state;
	st->old_state = new_state;

	/* The state above is tracked even while queueing is disabled. A press accepted in that time is
	   not reported on enabling; the next entry is then the release. */
	if (READ_ONCE(_key_enable_flag)) {
		long before = board_readq_push(&drv_key_readq, new_state & 1);

		/* A negative result means the queue was full and this entry was dropped. */
		if (before >= 0 && debug > 0)
			printk(KERN_INFO "key detected state = 0x%08x qCnt[%ld]\n", new_state & 1, before);
	}
}

static void drv_key_timer_fn(BOARD_TIMER_ARG)
{
	board_timer_unused();
	/* The queue's lock is taken without disabling softirqs, so pushing from this handler could
	   deadlock with a reader on the same CPU; the work runs in process context. Scheduling work
	   that is still pending does nothing, so rounds count work runs, not ticks. */
	schedule_work(&drv_key_info.work);
	mod_timer(&drv_key_info.key_timer.timer, jiffies + 1);
}

static long drv_key_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	u32 value;

	(void)filp;
	if (_IOC_TYPE(cmd) != KEY_IOC_TYPE || _IOC_NR(cmd) > KEY_IOC_MAXNR)
		return -EINVAL;
	if (!board_ioctl_range_ok(cmd, arg))
		return -EFAULT;

	/* Only the number selects the command; its size and direction bits are not compared. */
	switch (_IOC_NR(cmd)) {
	case _IOC_NR(KEY_FLAG_ENABLE):
		WRITE_ONCE(_key_enable_flag, 1);
		if (debug > 0)
			printk(KERN_INFO "** DRV MSG ** KEY_FLAG_ENABLE\n");
		break;
	case _IOC_NR(KEY_FLAG_DISABLE):
		WRITE_ONCE(_key_enable_flag, 0);
		if (debug > 0)
			printk(KERN_INFO "** DRV MSG ** KEY_FLAG_DISABLE\n");
		break;
	case _IOC_NR(KEY_GET_RESULT):
		/* Reads the pin directly, so the answer is not debounced and does not depend on the enable
		   flag. */
		value = drv_key_read_pressed();
		if (copy_to_user(argp, &value, sizeof(value)))
			return -EFAULT;
		break;
	default:
		if (debug > 0)
			printk(KERN_INFO "Invalid cmd\n");
		return -EINVAL;
	}
	return 0;
}

static ssize_t drv_key_read(struct file *filp, char __user *buf, size_t count, loff_t *pos)
{
	(void)pos;
	/* count is passed on as a number of u32 entries, not bytes, and so is the result. */
	return board_readq_read(&drv_key_readq, filp, buf, count);
}

static board_poll_t drv_key_poll(struct file *filp, poll_table *wait)
{
	/* Registering before the queue is checked means an entry pushed in between still wakes the
	   poller. */
	poll_wait(filp, &drv_key_readq.wait, wait);
	return board_readq_poll_mask(&drv_key_readq);
}

static const struct file_operations drv_key_fops = {
	.owner = THIS_MODULE,
	.read = drv_key_read,
	.poll = drv_key_poll,
	.unlocked_ioctl = drv_key_ioctl,
	.open = board_chrdev_open,
	.release = board_chrdev_release,
};

static const struct board_chrdev_text drv_key_text = {
	.no_region = "Can't register device\n",
	.add_fail = "[Key cdev add fail!]\n",
	.node_fail = "[Key class_dev fail!]\n",
	.allocated = "Key Device allocation Complete.\n",
};

static int __init drv_key_init(void)
{
	struct drv_key_timer_st *st = &drv_key_info.key_timer;

	if (debug >= 0) {
		printk(KERN_INFO "[Key Driver Load]\n");
		printk(KERN_INFO "[%s]\n", KEY_VERSION);
		printk(KERN_INFO "[%s]\n", BOARD_VERMAGIC);
	}
	st->cur_state = 0;
	st->old_state = 0;
	st->event = 0;
	st->debounce = 0;
	_key_enable_flag = 0;
	/* Must come before the node exists, as read() and poll() use its locks and wait queue at once. */
	board_readq_init(&drv_key_readq);

	if (board_chrdev_create(&drv_key_chrdev, DRV_NAME, &drv_key_fops, &drv_key_text, debug >= 0,
				debug > 0) < 0)
		return -1;

	/* The work is initialised before the timer starts, because the first tick schedules it. */
	INIT_WORK(&drv_key_info.work, drv_key_sample);
	board_timer_setup(&drv_key_info.key_timer.timer, drv_key_timer_fn);
	mod_timer(&drv_key_info.key_timer.timer, jiffies + 1);
	if (debug >= 0)
		printk(KERN_INFO "[Key Driver Load OK]\n");
	return 0;
}

static void __exit drv_key_exit(void)
{
	/* The timer stops first; in the opposite order a tick could schedule the work again after it
	   was cancelled. */
	del_timer_sync(&drv_key_info.key_timer.timer);
	cancel_work_sync(&drv_key_info.work);
	board_chrdev_destroy(&drv_key_chrdev);
	if (debug >= 0)
		printk(KERN_INFO "[Key Driver Removed OK]\n");
}

module_init(drv_key_init);
module_exit(drv_key_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Board front key");
