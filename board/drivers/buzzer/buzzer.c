/* Buzzer driver: a tick timer pulses the buzzer 9 ticks on and 22 off while
 * alarm beeping is on or a timed beep runs, and a forced pin overrides both;
 * ioctls of <drv_buzzer.h> and the exported front-key hook. */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/uaccess.h>

#include <board_kernel.h>
#include <drv_buzzer.h>

#include <board_chrdev.h>

/* Drives one buzzer pin from a kernel timer that re-arms itself every tick. The ioctls and the
   front-key hook change shared state under buzzer_lock, and buzzer_tick reads that state to decide
   whether the pulse runs: a forced pin comes first, then the alarm flag, then a timed beep. The
   tick runs in softirq context, so process-context code takes the lock with the _bh variants;
   otherwise a tick on the same CPU could spin forever on a lock its own CPU holds. */
#define DRV_NAME "drv_buzzer"
#define BUZZER_VERSION "$version: 1.0.002 $"
#define BUZZER_PIN_BIT 0
#define PULSE_ON_TICKS 9
#define PULSE_CYCLE_TICKS 31
#define PATTERN_STEPS 4
#define STEP_LENGTH_FACTOR 3

struct drv_buzz_timer_st {
	struct timer_list timer;
	int on_period;
	u32 on_off[PATTERN_STEPS];
	u64 next_jiffies;
	/* 0 while a timed beep may run; once it is nonzero the beep has ended, and the next tick
	   without an alarm parks it at PATTERN_STEPS. */
	u32 val_cnt;
};

static int debug;
module_param(debug, int, 0644);
MODULE_PARM_DESC(debug, "Debug level (0-1)");

static struct drv_buzz_timer_st drv_buzz_timer;
static int _alarm_event_flag;
static int _buzzer_on;
static int _buzzer_cnt;
static int _buzzer_force_on;
static int buzzer_pin_level;          /* last level written, -1 before the first */
static DEFINE_SPINLOCK(buzzer_lock);  /* every word above */
static struct board_chrdev buzzer_chrdev;

/* The caller holds buzzer_lock. An unchanged level costs no GPIO call, so the tick can ask for its
   level on each run. */
static void buzzer_set_pin(int level)
{
	if (level == buzzer_pin_level)
		return;
	api_gpio_output_enable(BOARD_GPIO_GROUP, 1, BUZZER_PIN_BIT);
	api_gpio_output_ctrl(BOARD_GPIO_GROUP, level, BUZZER_PIN_BIT);
	buzzer_pin_level = level;
}

/* Restarts the beep from its beginning. The caller holds buzzer_lock and passes type 0 or 1, which
   indexes patterns unchecked. With dwell_time 1 at jiffies 1000 the deadline is 1003; time_after
   is strict, so the tick at 1004 marks the end while still sounding and the tick at 1005 silences
   the pin. */
static void buzzer_start_pattern(u32 type, u32 dwell_time)
{
	static const u32 patterns[2][PATTERN_STEPS] = { { 1, 0, 0, 0 }, { 1, 0, 1, 0 } };

	memcpy(drv_buzz_timer.on_off, patterns[type], sizeof(drv_buzz_timer.on_off));
	drv_buzz_timer.on_period = (int)dwell_time;
	drv_buzz_timer.val_cnt = 0;
	_buzzer_cnt = 0;
	drv_buzz_timer.next_jiffies = (u64)jiffies + (u64)STEP_LENGTH_FACTOR * dwell_time;
}

static void buzzer_tick(void)
{
	struct drv_buzz_timer_st *st = &drv_buzz_timer;
	unsigned long now = jiffies;

	/* Leaving before anything changes keeps the forced level and freezes the pulse counter. */
	if (_buzzer_force_on)
		return;
	if (_alarm_event_flag) {
		_buzzer_on = 1;
	} else if (st->val_cnt != 0) {
		_buzzer_on = 0;
		_buzzer_cnt = 0;
		buzzer_set_pin(0);
		st->val_cnt = PATTERN_STEPS;
		memset(st->on_off, 0, sizeof(st->on_off));
	} else {
		if (st->on_off[0] == 1) {
			_buzzer_on = 1;
		} else {
			_buzzer_on = 0;
			_buzzer_cnt = 0;
			buzzer_set_pin(0);
		}
		/* time_after works on the signed difference, so the deadline holds across a wrap of
		   jiffies. */
		if (time_after(now, (unsigned long)st->next_jiffies)) {
			st->val_cnt++;
			st->next_jiffies = (u64)now + (u64)STEP_LENGTH_FACTOR * (u32)st->on_period;
		}
	}

	/* Counts 1 to 9 drive the pin high and 10 to 31 low; the reset at 31 makes the next tick count
	   1 again. */
	if (_buzzer_on) {
		_buzzer_cnt++;
		buzzer_set_pin(_buzzer_cnt <= PULSE_ON_TICKS);
		if (_buzzer_cnt >= PULSE_CYCLE_TICKS)
			_buzzer_cnt = 0;
	}
}

static void buzzer_timer_fn(BOARD_TIMER_ARG)
{
	board_timer_unused();
	spin_lock(&buzzer_lock);
	buzzer_tick();
	spin_unlock(&buzzer_lock);
	mod_timer(&drv_buzz_timer.timer, jiffies + 1);
}

void drv_buzz_chk_from_frontkey(u64 key)
{
	spin_lock_bh(&buzzer_lock);
	/* A key of 0 is ignored, and so is a key during an alarm, because starting a beep resets
	   _buzzer_cnt and would disturb the running pulse. */
	if (!_alarm_event_flag && key)
		buzzer_start_pattern(0, 1);
	spin_unlock_bh(&buzzer_lock);
}
EXPORT_SYMBOL(drv_buzz_chk_from_frontkey);

static long drv_buzz_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	_BUZZ_BUZZER_T pattern;

	(void)filp;
	if (_IOC_TYPE(cmd) != BUZZ_IOC_TYPE || _IOC_NR(cmd) > BUZZ_IOC_MAXNR)
		return -EINVAL;
	if (!board_ioctl_range_ok(cmd, arg))
		return -EFAULT;

	/* The whole command word is compared, so a valid number with another size or direction ends in
	   default. */
	switch (cmd) {
	case BUZZ_BUZZER_ON:
		spin_lock_bh(&buzzer_lock);
		_alarm_event_flag = 1;
		_buzzer_on = 1;
		spin_unlock_bh(&buzzer_lock);
		break;
	case BUZZ_BUZZER_PATTERN:
		if (copy_from_user(&pattern, argp, sizeof(pattern)))
			return -EFAULT;
		/* Another type starts no beep, yet the call still returns 0. */
		if (pattern.type > 1) {
			printk(KERN_INFO "type is invalid\n");
			break;
		}
		spin_lock_bh(&buzzer_lock);
		buzzer_start_pattern(pattern.type, pattern.dwell_time);
		spin_unlock_bh(&buzzer_lock);
		break;
	case BUZZ_BUZZER_OFF:
		spin_lock_bh(&buzzer_lock);
		_buzzer_on = 0;
		_alarm_event_flag = 0;
		_buzzer_cnt = 0;
		/* A forced pin keeps its level here; only the force ioctls change it. */
		if (!_buzzer_force_on)
			buzzer_set_pin(0);
		spin_unlock_bh(&buzzer_lock);
		break;
	case BUZZ_BUZZER_FORCE_ON:
		spin_lock_bh(&buzzer_lock);
		buzzer_set_pin(1);
		_buzzer_force_on = 1;
		spin_unlock_bh(&buzzer_lock);
		break;
	case BUZZ_BUZZER_FORCE_OFF:
		/* _alarm_event_flag is left alone, so an alarm that is still on pulses again from the next
		   tick. */
		spin_lock_bh(&buzzer_lock);
		buzzer_set_pin(0);
		_buzzer_force_on = 0;
		spin_unlock_bh(&buzzer_lock);
		break;
	default:
		printk(KERN_INFO "%s Invalid cmd\n", "drv_buzz_ioctl");
		return -EINVAL;
	}
	return 0;
}

static const struct file_operations buzzer_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = drv_buzz_ioctl,
	.open = board_chrdev_open,
	.release = board_chrdev_release,
};

static const struct board_chrdev_text buzzer_text = {
	.no_region = KERN_DEBUG "Can't register device\n",
	.add_fail = "[Buzzer cdev add fail!]\n",
	.node_fail = "[Buzzer class_dev fail!]\n",
	.allocated = "Buzzer Device allocation Complete.\n",
};

static int __init buzzer_init(void)
{
	int model;

	printk(KERN_INFO "[Buzzer Driver Load]\n");
	printk(KERN_INFO "[%s]\n", BUZZER_VERSION);
	model = zuv_check_model();
	zuv_check_active_ch(model);

	/* State is set before the node is created, since ioctls can arrive as soon as it exists. */
	memset(drv_buzz_timer.on_off, 0, sizeof(drv_buzz_timer.on_off));
	drv_buzz_timer.on_period = 0;
	drv_buzz_timer.next_jiffies = 0;
	drv_buzz_timer.val_cnt = 0;
	_alarm_event_flag = 0;
	_buzzer_on = 0;
	_buzzer_cnt = 0;
	_buzzer_force_on = 0;
	/* No requested level equals -1, so the first buzzer_set_pin call reaches the GPIO. */
	buzzer_pin_level = -1;

	if (board_chrdev_create(&buzzer_chrdev, DRV_NAME, &buzzer_fops, &buzzer_text, 1, 1) < 0)
		return -1;

	board_timer_setup(&drv_buzz_timer.timer, buzzer_timer_fn);
	mod_timer(&drv_buzz_timer.timer, jiffies + 1);
	printk(KERN_INFO "[Buzzer Driver Load OK]\n");
	return 0;
}

static void __exit buzzer_exit(void)
{
	/* Waits for a running handler and copes with its re-arming, so no tick runs after the unload. */
	del_timer_sync(&drv_buzz_timer.timer);
	board_chrdev_destroy(&buzzer_chrdev);
	printk(KERN_INFO "[Buzzer Diver Remove OK]\n");
}

module_init(buzzer_init);
module_exit(buzzer_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Board buzzer");
