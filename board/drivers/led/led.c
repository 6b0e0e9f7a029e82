/* LED driver: lights and darkens the board's LEDs by id through a per-model
 * pin table, sets them all from a mask, and blinks one with bounded,
 * interruptible sleeps; ioctls of <drv_led.h>. */
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>

#include <board_kernel.h>
#include <drv_led.h>

#include <board_chrdev.h>

/* Maps LED ids to GPIO pins and drives them on request, with no timer or background work. The
   table is filled once at load and only read afterwards, so led_mutex guards the pin writes, not
   the table. Single commands and blinks go through led_command, which takes the mutex for one
   write, while the mask command holds it across the whole set. Ids without a pin are ignored
   quietly. */
#define DRV_NAME "drv_led"
#define LED_VERSION "$version: 1.01.002 $"
/* The LEDs are active low. */
#define LED_LEVEL_LIT 0
#define LED_LEVEL_DARK 1

typedef struct {
	/* Nonzero when the id has no pin on this board; bank and bit then mean nothing. */
	int is_na;
	unsigned int gpio_bank;
	unsigned int gpio_bit;
} LED_INFO;

static int debug;
module_param(debug, int, 0644);
MODULE_PARM_DESC(debug, "Debug level (0-1)");

static LED_INFO _led_tbl[LED_NR];
static DEFINE_MUTEX(led_mutex); /* one command's pin writes at a time */
static struct board_chrdev led_chrdev;

static const struct {
	int id;
	unsigned int bank;
	unsigned int bit;
} led_pins[] = {
	{ LED_POWER_YG, 4, 0 },
	{ LED_POWER_RED, 4, 1 },
	{ LED_STATUS, 16, 0 },
	{ LED_ETH1, 16, 1 },
	{ LED_ETH2, 16, 2 },
};

/* Marks each id as absent before filling in the known pins, so ids missing from led_pins stay
   unavailable. An unknown model leaves the whole table absent: the driver still loads, but its
   commands move no pin. */
static void led_table_init(int model)
{
	size_t i;

	for (i = 0; i < LED_NR; i++)
		_led_tbl[i] = (LED_INFO){ .is_na = 1 };
	if (!BOARD_MODEL_KNOWN(model)) {
		printk(KERN_INFO "[Led Driver!! Unknown Model! Table Init Fail!!\n");
		return;
	}
	for (i = 0; i < ARRAY_SIZE(led_pins); i++)
		_led_tbl[led_pins[i].id] = (LED_INFO){ 0, led_pins[i].bank, led_pins[i].bit };
}

static int led_available(int led)
{
	/* The range tests must come first, as the id can be any int from user space and would
	   otherwise index outside the table. */
	return led >= 0 && led < LED_NR && !_led_tbl[led].is_na;
}

/* Drives an available LED; other ids are ignored. */
static void led_set(int led, int level)
{
	if (!led_available(led))
		return;
	api_gpio_output_enable(_led_tbl[led].gpio_bank, 1, _led_tbl[led].gpio_bit);
	api_gpio_output_ctrl(_led_tbl[led].gpio_bank, level, _led_tbl[led].gpio_bit);
}

static void led_command(int led, int level)
{
	mutex_lock(&led_mutex);
	led_set(led, level);
	mutex_unlock(&led_mutex);
}

/* The mutex is not held while sleeping, so other commands can run during a blink, even on the same
   LED. An unavailable id still sleeps for both times and returns 0. */
static long led_blink(const LED_BLINK *blink)
{
	/* Negative times are refused because the sleep takes an unsigned value: -1 would become
	   4294967295 ms, about 49 days. */
	if (blink->on_time < 0 || blink->on_time > LED_BLINK_MAX_MS || blink->off_time < 0 ||
	    blink->off_time > LED_BLINK_MAX_MS)
		return -EINVAL;
	led_command(blink->led, LED_LEVEL_LIT);
	if (msleep_interruptible(blink->on_time)) {
		/* A signal in the lit phase must not leave the LED on; in the dark phase there is nothing
		   to undo. */
		led_command(blink->led, LED_LEVEL_DARK);
		return -EINTR;
	}
	led_command(blink->led, LED_LEVEL_DARK);
	if (msleep_interruptible(blink->off_time))
		return -EINTR;
	return 0;
}

static long led_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	LED_BLINK blink;
	int value;
	int i;

	(void)filp;
	if (debug > 0)
		printk(KERN_INFO "led_ioctl called\n");
	if (_IOC_TYPE(cmd) != LED_IOC_TYPE || _IOC_NR(cmd) > LED_IOC_MAXNR)
		return -EINVAL;
	if (!board_ioctl_range_ok(cmd, arg))
		return -EFAULT;

	switch (_IOC_NR(cmd)) {
	case _IOC_NR(LED_CNTL_ON):
	case _IOC_NR(LED_CNTL_OFF):
		if (copy_from_user(&value, argp, sizeof(value)))
			return -EFAULT;
		led_command(value, _IOC_NR(cmd) == _IOC_NR(LED_CNTL_ON) ? LED_LEVEL_LIT : LED_LEVEL_DARK);
		break;
	case _IOC_NR(LED_CNTL_MASK):
		if (copy_from_user(&value, argp, sizeof(value)))
			return -EFAULT;
		/* Bit i stands for id i: 0x5 lights ids 0 and 2 and darkens the other available ones. The
		   loop calls led_set because led_command would take the mutex again, and kernel mutexes do
		   not nest. */
		mutex_lock(&led_mutex);
		for (i = 0; i < LED_NR; i++)
			led_set(i, ((u32)value >> i) & 1 ? LED_LEVEL_LIT : LED_LEVEL_DARK);
		mutex_unlock(&led_mutex);
		break;
	case _IOC_NR(LED_CNTL_BLINK):
		if (copy_from_user(&blink, argp, sizeof(blink)))
			return -EFAULT;
		return led_blink(&blink);
	default:
		if (debug > 0)
			printk(KERN_INFO "Invalid cmd\n");
		return -EINVAL;
	}
	return 0;
}

static const struct file_operations led_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = led_ioctl,
	.open = board_chrdev_open,
	.release = board_chrdev_release,
};

static const struct board_chrdev_text led_text = {
	.no_region = "Can't register device\n",
	.add_fail = "[Led cdev add fail!]\n",
	.node_fail = "[Led class_dev fail!]\n",
	.allocated = "Led Device allocation Complete.\n",
};

static int __init led_init(void)
{
	if (debug >= 0) {
		printk(KERN_INFO "[Led Driver Load]\n");
		printk(KERN_INFO "[%s]\n", LED_VERSION);
		printk(KERN_INFO "[%s]\n", BOARD_VERMAGIC);
	}
	/* Filled before the node appears, so the first ioctl already finds a complete table. */
	led_table_init(zuv_check_model());

	if (board_chrdev_create(&led_chrdev, DRV_NAME, &led_fops, &led_text, debug >= 0,
				debug > 0) < 0)
		return -1;
	printk(KERN_INFO "[Led Driver Load OK]\n");
	return 0;
}

static void __exit led_exit(void)
{
	/* No pin is written on unload, so the LEDs keep their last level. */
	board_chrdev_destroy(&led_chrdev);
	printk(KERN_INFO "[Led Driver Remove OK]\n");
}

module_init(led_init);
module_exit(led_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Board LEDs");
