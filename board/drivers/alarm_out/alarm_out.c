/* Alarm-output driver: drives the relay pin from a state word, counts an
 * "on" period down in rounds of 10 ticks once enabled, and holds the output
 * inactive in force-off mode; ioctls of <drv_alarm_out.h>. */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include <board_kernel.h>
#include <drv_alarm_out.h>

#include <board_chrdev.h>

/* Controls one relay pin from bit 0 of _alarm_out_state. Ioctls change the state and normally
   write the pin at once, while a timer schedules alarm_out_round every 10 ticks to count down the
   "on" period and apply force-off mode. Both paths take alarm_out_mutex, so each sees the words
   and the pin in step. */
#define DRV_NAME "drv_alarm_out"
#define ALARM_OUT_VERSION "$Version: 1.01.002 $"
#define ALARM_OUT_PIN_BIT 3
#define ROUND_TICKS 10

struct alarm_out_timer_st {
	struct timer_list timer;
	/* Rounds left before the output is switched off; it counts only while the countdown is enabled
	   and the output is active. */
	int on_period;
};

struct alarm_out_info_st {
	struct alarm_out_timer_st alarm_out_timer;
	struct work_struct work;
};

static int debug;
module_param(debug, int, 0644);
MODULE_PARM_DESC(debug, "Debug level (0-1)");

static struct alarm_out_info_st alarm_out_info;
/* Bit 0 set makes the output active low; clear makes it active high. */
static u32 alarm_out_type_bitfield;
static u32 _alarm_out_state;
static int _alarm_out_enable_flag;
/* Force-off mode: the pin is held inactive while _alarm_out_state keeps the requested state. */
static int _is_alarm_out_ari;
/* Asks the next force-off round to copy the state word again. */
static int _alarm_out_ari_flag;
static u32 _alarm_out_ari_state;
static DEFINE_MUTEX(alarm_out_mutex); /* every word above */
static struct board_chrdev alarm_out_chrdev;

/* Callers hold alarm_out_mutex. Only bit 0 of the word reaches the pin. */
static void alarm_out_write_pin(u32 value)
{
	api_gpio_output_enable(BOARD_GPIO_GROUP, 1, ALARM_OUT_PIN_BIT);
	api_gpio_output_ctrl(BOARD_GPIO_GROUP, value & 1, ALARM_OUT_PIN_BIT);
}

static u32 alarm_out_active_level(void)
{
	return (alarm_out_type_bitfield & 1) ? 0 : 1;
}

/* Sets bit 0 of the state word and drives the pin; in force-off mode the
 * next round takes a fresh copy so the output is forced off again. */
static void alarm_out_set_output(u32 level)
{
	/* Bits 1 to 31 keep what ALARM_OUT_SET_ALL stored. */
	_alarm_out_state = (_alarm_out_state & ~1u) | (level & 1);
	alarm_out_write_pin(_alarm_out_state);
	_alarm_out_ari_flag = 1;
}

static void alarm_out_round(struct work_struct *work)
{
	struct alarm_out_timer_st *st = &alarm_out_info.alarm_out_timer;

	(void)work;
	mutex_lock(&alarm_out_mutex);
	if (_alarm_out_enable_flag && (_alarm_out_state & 1) == alarm_out_active_level()) {
		/* The test is for below zero, so a period of 2 goes 1, 0, -1 and switches off in the third
		   round; a period of 0 ends in the first. */
		st->on_period--;
		if (st->on_period < 0)
			alarm_out_set_output(!alarm_out_active_level());
	}
	/* Comes after the countdown so that an expiry in this round is already in the state being
	   copied. */
	if (_is_alarm_out_ari) {
		if (_alarm_out_ari_flag) {
			_alarm_out_ari_state = _alarm_out_state;
			_alarm_out_ari_flag = 0;
		}
		/* Once the copy is inactive, later rounds skip the write until the flag asks for a new
		   copy. */
		if ((_alarm_out_ari_state & 1) == alarm_out_active_level()) {
			/* Only the copy changes. With active level 1, a copy of 0x1 becomes 0x0 while
			   _alarm_out_state stays 0x1. */
			_alarm_out_ari_state = (_alarm_out_ari_state & ~1u) | !alarm_out_active_level();
			alarm_out_write_pin(_alarm_out_ari_state);
		}
	}
	mutex_unlock(&alarm_out_mutex);
	if (debug > 0)
		printk(KERN_INFO "%s [%d]\n", "workq_alarm_out_bh", 0);
}

static void alarm_out_timer_fn(BOARD_TIMER_ARG)
{
	board_timer_unused();
	/* The round takes a mutex, which may sleep, and that is not allowed in a timer callback. */
	schedule_work(&alarm_out_info.work);
	mod_timer(&alarm_out_info.alarm_out_timer.timer, jiffies + ROUND_TICKS);
}

static long alarm_out_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	struct alarm_out_cmd on_cmd;
	u32 value = 0;
	long ret = 0;

	(void)filp;
	if (debug > 0)
		printk(KERN_INFO "%s called\n", "alarm_out_ioctl");
	if (_IOC_TYPE(cmd) != ALARM_OUT_IOC_TYPE || _IOC_NR(cmd) > ALARM_OUT_IOC_MAXNR)
		return -EINVAL;
	if (!board_ioctl_range_ok(cmd, arg))
		return -EFAULT;

	/* Compares the whole command word, so a known number with another size or direction lands in
	   the default case. */
	switch (cmd) {
	case ALARM_OUT_ON:
		if (copy_from_user(&on_cmd, argp, sizeof(on_cmd)))
			return -EFAULT;
		/* There is a single output, so any channel but 0 is refused before the state is touched. */
		if (on_cmd.ch != 0)
			return -EINVAL;
		mutex_lock(&alarm_out_mutex);
		alarm_out_set_output(alarm_out_active_level());
		/* Set under the same lock as the output, so no round can count the old period against the
		   new "on". */
		alarm_out_info.alarm_out_timer.on_period = on_cmd.period;
		mutex_unlock(&alarm_out_mutex);
		break;
	case ALARM_OUT_OFF:
		if (copy_from_user(&value, argp, sizeof(value)))
			return -EFAULT;
		mutex_lock(&alarm_out_mutex);
		alarm_out_set_output(!alarm_out_active_level());
		mutex_unlock(&alarm_out_mutex);
		break;
	case ALARM_OUT_ARI_OFF:
		mutex_lock(&alarm_out_mutex);
		_is_alarm_out_ari = 0;
		_alarm_out_ari_flag = 1;
		/* Puts the requested state back on the pin, including changes made during force-off. The
		   flag set above makes the next force-off start from a fresh copy. */
		alarm_out_write_pin(_alarm_out_state);
		mutex_unlock(&alarm_out_mutex);
		break;
	case ALARM_OUT_ARI_ON:
		mutex_lock(&alarm_out_mutex);
		/* The pin is not touched here; the next round forces it inactive. */
		_is_alarm_out_ari = 1;
		mutex_unlock(&alarm_out_mutex);
		break;
	case ALARM_OUT_ENABLE:
		mutex_lock(&alarm_out_mutex);
		/* Stays set until the module is loaded again, as no command clears it. */
		_alarm_out_enable_flag = 1;
		mutex_unlock(&alarm_out_mutex);
		break;
	case ALARM_OUT_SET_ALL:
		if (copy_from_user(&value, argp, sizeof(value)))
			return -EFAULT;
		mutex_lock(&alarm_out_mutex);
		/* Replaces all 32 bits and leaves on_period alone, so an enabled countdown continues from
		   what was left. */
		_alarm_out_state = value;
		alarm_out_write_pin(_alarm_out_state);
		_alarm_out_ari_flag = 1;
		mutex_unlock(&alarm_out_mutex);
		break;
	case ALARM_OUT_CHG_MODE:
		if (copy_from_user(&value, argp, sizeof(value)))
			return -EFAULT;
		mutex_lock(&alarm_out_mutex);
		/* Changes the meaning of the state without rewriting the pin: a state bit of 1 is active
		   under mode 0 and inactive under mode 1. */
		alarm_out_type_bitfield = value;
		mutex_unlock(&alarm_out_mutex);
		if (debug > 0)
			printk(KERN_INFO "%s alarm_out_type_bitfield : %08x\n", "alarm_out_chg_mode", value);
		break;
	case ALARM_OUT_GET_MODE:
		mutex_lock(&alarm_out_mutex);
		value = alarm_out_type_bitfield;
		mutex_unlock(&alarm_out_mutex);
		if (copy_to_user(argp, &value, sizeof(value)))
			return -EFAULT;
		break;
	default:
		if (debug > 0)
			printk(KERN_INFO "%s Invalid cmd\n", "alarm_out_ioctl");
		ret = -EINVAL;
		break;
	}
	return ret;
}

static const struct file_operations alarm_out_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = alarm_out_ioctl,
	.open = board_chrdev_open,
	.release = board_chrdev_release,
};

static const struct board_chrdev_text alarm_out_text = {
	.no_region = "Can't register device\n",
	.add_fail = "[Alarm Out cdev add fail!]\n",
	.node_fail = "[Alarm Out class_dev fail!]\n",
	.allocated = "Alarm Out Device allocation Complete.\n",
};

static int __init alarm_out_init(void)
{
	if (debug >= 0) {
		printk(KERN_INFO "[Alarm Out Driver Load]\n");
		printk(KERN_INFO "%s\n", ALARM_OUT_VERSION);
		printk(KERN_INFO "%s\n", BOARD_VERMAGIC);
	}
	alarm_out_info.alarm_out_timer.on_period = 0;
	alarm_out_type_bitfield = 0;
	_alarm_out_state = 0;
	_alarm_out_enable_flag = 0;
	_is_alarm_out_ari = 0;
	/* Starts at 1 so the first force-off round copies the real state. */
	_alarm_out_ari_flag = 1;
	_alarm_out_ari_state = 0;

	if (board_chrdev_create(&alarm_out_chrdev, DRV_NAME, &alarm_out_fops, &alarm_out_text,
				debug >= 0, debug > 0) < 0)
		return -1;

	/* The work is set up before the timer that schedules it is armed. */
	INIT_WORK(&alarm_out_info.work, alarm_out_round);
	board_timer_setup(&alarm_out_info.alarm_out_timer.timer, alarm_out_timer_fn);
	mod_timer(&alarm_out_info.alarm_out_timer.timer, jiffies + ROUND_TICKS);
	printk(KERN_INFO "[Alarm Out Driver Load OK]\n");
	return 0;
}

static void __exit alarm_out_exit(void)
{
	/* Stops the timer before cancelling the work, since a late tick would queue it again. */
	del_timer_sync(&alarm_out_info.alarm_out_timer.timer);
	cancel_work_sync(&alarm_out_info.work);
	board_chrdev_destroy(&alarm_out_chrdev);
	printk(KERN_INFO "Alarm Out Driver Remove OK\n");
}

module_init(alarm_out_init);
module_exit(alarm_out_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Board alarm output relay");
