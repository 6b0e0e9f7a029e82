/* Alarm-input driver: samples the four alarm inputs every tick, debounces
 * each over ten rounds, queues changes of the debounced state for read()
 * and poll(), and answers the ioctls of <drv_alarm_in.h>. */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include <board_kernel.h>
#include <drv_alarm_in.h>

#include <board_chrdev.h>
#include <board_readq.h>

/* Samples GPIO pins from a workqueue and turns them into a debounced state word. A timer re-arms
   itself every tick and only schedules the work; the work function masks, debounces and pushes to
   the queue that read() and poll() serve. Ioctls change the polarity, mask and enable words, which
   the next sample picks up. ALARM_IN_GET_DATA reads the pins directly, without mask or debouncing. */
#define DRV_NAME "drv_alarm_in"
#define ALARM_IN_VERSION "$version: 1.01.002 $"
#define ALARM_IN_TBL_SIZE 17
#define ALARM_IN_FIRST_BIT 4
#define DEBOUNCE_ROUNDS 10
#define ALL_INPUTS_ON 0xFFFF

typedef enum {
	ALARM_IN_NR_0 = 0,
	ALARM_IN_NR_4 = 4,
	ALARM_IN_NR_8 = 8,
	ALARM_IN_NR_16 = 16
} _ALARM_IN_NR_E;

typedef struct {
	unsigned int gpio_bank;
	unsigned int gpio_bit;
} ALARM_IN_INFO;

struct alarm_in_timer_st {
	struct timer_list timer;
	/* Debounced state, one bit per input. */
	u32 cur_state;
	/* State as of the last accepted change, kept to work out which bits differ. */
	u32 old_state;
	u32 event;
	/* Consecutive samples in which the input disagreed with its cur_state bit. */
	u8 debounce[ALARM_IN_TBL_SIZE];
};

struct alarm_in_info_st {
	struct alarm_in_timer_st alarm_in_timer;
	struct work_struct work;
};

static int debug;
module_param(debug, int, 0644);
MODULE_PARM_DESC(debug, "Debug level (0-1)");

static struct alarm_in_info_st alarm_in_info;
/* Polarity: a set bit makes a high pin count as active instead of a low one. */
static u32 alarm_in_type_bitfield;
/* Mask of inputs the sampler looks at. It starts at 0, so every input counts as inactive until one
   is switched on. */
static u32 alarm_in_onoff_bitfield;
/* Gates only the queueing; sampling and debouncing go on while it is 0. */
static int alarm_in_enable_flag;
static _ALARM_IN_NR_E _alarm_in_nr;
static ALARM_IN_INFO _alarm_in_tbl[ALARM_IN_TBL_SIZE];
static struct board_readq alarm_in_readq;
/* Keeps two read-modify-write updates of the mask from losing each other's bits. Readers take a
   single READ_ONCE without it. */
static DEFINE_SPINLOCK(onoff_lock);
static struct board_chrdev alarm_in_chrdev;

/* Input bits as the pins read now (bit i set = input i active), XOR the
 * polarity bits. */
static u32 alarm_in_read_inputs(void)
{
	u32 bits = 0;
	int i;

	for (i = 0; i < (int)_alarm_in_nr; i++) {
		api_gpio_output_enable(_alarm_in_tbl[i].gpio_bank, 0, _alarm_in_tbl[i].gpio_bit);
		if ((api_gpio_input_ctrl(_alarm_in_tbl[i].gpio_bank, _alarm_in_tbl[i].gpio_bit) & 1) == 0)
			bits |= 1u << i;
	}
	/* With pins 0 and 2 low, bits is 0x5; a polarity word of 0x1 turns that into 0x4. */
	return bits ^ READ_ONCE(alarm_in_type_bitfield);
}

static void alarm_in_sample(struct work_struct *work)
{
	struct alarm_in_timer_st *st = &alarm_in_info.alarm_in_timer;
	u32 raw = alarm_in_read_inputs();
	/* A masked input reads as 0, so switching off an active input is debounced like a real
	   release. */
	u32 active = raw & READ_ONCE(alarm_in_onoff_bitfield);
	int toggled = 0;
	int i;

	(void)work;
	if (debug > 0)
		printk(KERN_INFO "Alarm In Val [0x%08x]\n", raw);

	for (i = 0; i < (int)_alarm_in_nr; i++) {
		u32 level = (active >> i) & 1;

		if (level == ((st->cur_state >> i) & 1)) {
			/* One agreeing sample restarts the count, so a change needs ten disagreeing samples in
			   a row. */
			st->debounce[i] = 0;
		} else if (++st->debounce[i] >= DEBOUNCE_ROUNDS) {
			/* The level is known to differ from this bit, so flipping it makes them equal. */
			st->cur_state ^= 1u << i;
			st->debounce[i] = 0;
			toggled = 1;
		}
	}
	if (!toggled)
		return;

	if (debug > 0)
		printk(KERN_INFO "alarm detected state[0x%08X] [0x%08X][0x%08X]\n", raw,
		       st->old_state, st->event);
	/* Must come before old_state is overwritten: old 0x1 and new 0x3 give 0x2, the bit that
	   changed. */
	st->event = st->old_state ^ st->cur_state;
	st->old_state = st->cur_state;

	if (READ_ONCE(alarm_in_enable_flag)) {
		u32 entry = st->cur_state & 1;
		long before = board_readq_push(&alarm_in_readq, entry);

		if (before >= 0 && debug > 0)
			printk(KERN_INFO "alarm detected state = 0x%08x qCnt[%ld]\n", entry, before);
	}
}

static void alarm_in_timer_fn(BOARD_TIMER_ARG)
{
	board_timer_unused();
	/* Does nothing if the work is still queued, so ten debounce rounds can last longer than ten
	   ticks. */
	schedule_work(&alarm_in_info.work);
	mod_timer(&alarm_in_info.alarm_in_timer.timer, jiffies + 1);
}

static void alarm_in_update_onoff(u32 set, u32 clear)
{
	spin_lock(&onoff_lock);
	/* Clearing comes before setting, so ALARM_IN_ALL_ON, which clears everything and sets 0xFFFF,
	   ends at exactly 0xFFFF. Setting bit 3 on 0x1 gives 0x9. */
	WRITE_ONCE(alarm_in_onoff_bitfield, (alarm_in_onoff_bitfield & ~clear) | set);
	spin_unlock(&onoff_lock);
}

static long alarm_in_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	u32 value = 0;

	(void)filp;
	if (debug > 0)
		printk(KERN_INFO "alarm_in_ioctl called\n");
	if (_IOC_TYPE(cmd) != ALARM_IN_IOC_TYPE || _IOC_NR(cmd) > ALARM_IN_IOC_MAXNR)
		return -EINVAL;
	if (!board_ioctl_range_ok(cmd, arg))
		return -EFAULT;

	switch (_IOC_NR(cmd)) {
	case _IOC_NR(ALARM_IN_ENABLE):
		if (copy_from_user(&value, argp, sizeof(value)))
			return -EFAULT;
		WRITE_ONCE(alarm_in_enable_flag, (int)value);
		break;
	case _IOC_NR(ALARM_IN_SET_ONOFF):
	case _IOC_NR(ALARM_IN_CLR_ONOFF):
		if (copy_from_user(&value, argp, sizeof(value)))
			return -EFAULT;
		/* Shifting a 32-bit value by 32 or more is undefined. Numbers from 4 to 31 pass but have
		   no effect on sampling. */
		if (value >= 32)
			return -EINVAL;
		if (_IOC_NR(cmd) == _IOC_NR(ALARM_IN_SET_ONOFF))
			alarm_in_update_onoff(1u << value, 0);
		else
			alarm_in_update_onoff(0, 1u << value);
		break;
	case _IOC_NR(ALARM_IN_CHG_MODE):
		if (copy_from_user(&value, argp, sizeof(value)))
			return -EFAULT;
		/* For a switched-on input, the sampler sees a polarity change as a level change, which
		   must hold for ten rounds. */
		WRITE_ONCE(alarm_in_type_bitfield, value);
		if (debug > 1)
			printk(KERN_INFO "alarm_in_type_bitfield : %08x\n", value);
		break;
	case _IOC_NR(ALARM_IN_ALL_ON):
		alarm_in_update_onoff(ALL_INPUTS_ON, ~0u);
		break;
	case _IOC_NR(ALARM_IN_ALL_OFF):
		alarm_in_update_onoff(0, ~0u);
		break;
	case _IOC_NR(ALARM_IN_SCAN_ARI_PANIC_BIT):
		if (debug >= 0)
			printk(KERN_INFO "ALARM_IN_SCAN_ARI_PANIC_BIT Ioctl Not Implemented!!\n");
		break;
	case _IOC_NR(ALARM_IN_GET_ONOFF):
		value = READ_ONCE(alarm_in_onoff_bitfield);
		if (copy_to_user(argp, &value, sizeof(value)))
			return -EFAULT;
		break;
	case _IOC_NR(ALARM_IN_GET_DATA):
		value = alarm_in_read_inputs();
		if (copy_to_user(argp, &value, sizeof(value)))
			return -EFAULT;
		break;
	}
	return 0;
}

static ssize_t alarm_in_read(struct file *filp, char __user *buf, size_t count, loff_t *pos)
{
	(void)pos;
	return board_readq_read(&alarm_in_readq, filp, buf, count);
}

static board_poll_t alarm_in_poll(struct file *filp, poll_table *wait)
{
	/* Registering before testing the queue means a push in between still wakes the caller. */
	poll_wait(filp, &alarm_in_readq.wait, wait);
	return board_readq_poll_mask(&alarm_in_readq);
}

static const struct file_operations alarm_in_fops = {
	.owner = THIS_MODULE,
	.read = alarm_in_read,
	.poll = alarm_in_poll,
	.unlocked_ioctl = alarm_in_ioctl,
	.open = board_chrdev_open,
	.release = board_chrdev_release,
};

static const struct board_chrdev_text alarm_in_text = {
	.no_region = "Can't register device\n",
	.add_fail = "[Alarm In cdev add fail!]\n",
	.node_fail = "[Alarm In class_dev fail!]\n",
	.allocated = "Alarm In Device allocation Complete.\n",
};

static void alarm_in_reset_state(int model)
{
	struct alarm_in_timer_st *st = &alarm_in_info.alarm_in_timer;
	int i;

	st->cur_state = 0;
	st->old_state = 0;
	st->event = 0;
	memset(st->debounce, 0, sizeof(st->debounce));
	alarm_in_type_bitfield = 0;
	alarm_in_onoff_bitfield = 0;
	alarm_in_enable_flag = 0;
	memset(_alarm_in_tbl, 0, sizeof(_alarm_in_tbl));
	/* An unknown model gets no inputs: the timer still runs, but the loops do nothing. */
	_alarm_in_nr = BOARD_MODEL_KNOWN(model) ? ALARM_IN_NR_4 : ALARM_IN_NR_0;
	for (i = 0; i < (int)_alarm_in_nr; i++) {
		_alarm_in_tbl[i].gpio_bank = BOARD_GPIO_GROUP;
		/* Input i sits on pin 4 + i, so the four inputs use pins 4 to 7. */
		_alarm_in_tbl[i].gpio_bit = ALARM_IN_FIRST_BIT + i;
	}
	board_readq_init(&alarm_in_readq);
}

static int __init alarm_in_init(void)
{
	if (debug >= 0) {
		printk(KERN_INFO "[Alarm In Driver Load]\n");
		printk(KERN_INFO "[%s]\n", ALARM_IN_VERSION);
		printk(KERN_INFO "[%s]\n", BOARD_VERMAGIC);
	}
	/* Runs before the device is created, because a process may open the node and read the queue as
	   soon as it exists. */
	alarm_in_reset_state(zuv_check_model());

	if (board_chrdev_create(&alarm_in_chrdev, DRV_NAME, &alarm_in_fops, &alarm_in_text,
				debug >= 0, debug > 0) < 0)
		return -1;

	/* The work must be initialised before the timer is armed, as the first tick schedules it. */
	INIT_WORK(&alarm_in_info.work, alarm_in_sample);
	board_timer_setup(&alarm_in_info.alarm_in_timer.timer, alarm_in_timer_fn);
	mod_timer(&alarm_in_info.alarm_in_timer.timer, jiffies + 1);
	printk(KERN_INFO "[Alarm In Driver Load OK]\n");
	return 0;
}

static void __exit alarm_in_exit(void)
{
	/* The timer goes first because it schedules the work; cancelling in the other order could
	   leave new work queued. The device goes last. */
	del_timer_sync(&alarm_in_info.alarm_in_timer.timer);
	cancel_work_sync(&alarm_in_info.work);
	board_chrdev_destroy(&alarm_in_chrdev);
	printk(KERN_INFO "Alarm In Driver Remove OK\n");
}

module_init(alarm_in_init);
module_exit(alarm_in_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Board alarm inputs");
