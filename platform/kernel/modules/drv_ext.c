/* Stand-in of the outside extension driver behind /dev/drv_ext, written
 * against the kernel stand-in: it keeps the RS-485 transmit-enable value of
 * its one command and logs each change. */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/uaccess.h>

#include <board_kernel.h>
#include <drv_ext.h>

#include <board_chrdev.h>

static int rs485_tx;
static struct board_chrdev drv_ext_chrdev;

static long drv_ext_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	int value;

	(void)filp;
	if (cmd != DRV_EXT_SET_RS485_RTSN)
		return -EINVAL;
	if (copy_from_user(&value, (void __user *)arg, sizeof(value)))
		return -EFAULT;
	WRITE_ONCE(rs485_tx, value != 0);
	printk(KERN_INFO "drv_ext rs485 %s\n", value ? "tx" : "rx");
	return 0;
}

static const struct file_operations drv_ext_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = drv_ext_ioctl,
};

static const struct board_chrdev_text drv_ext_text = {
	.no_region = "drv_ext: no device number\n",
	.add_fail = "drv_ext: cdev add failed\n",
	.node_fail = "drv_ext: node failed\n",
	.allocated = "",
};

static int __init drv_ext_init(void)
{
	rs485_tx = 0;
	return board_chrdev_create(&drv_ext_chrdev, "drv_ext", &drv_ext_fops, &drv_ext_text, 1, 0);
}

static void __exit drv_ext_exit(void)
{
	board_chrdev_destroy(&drv_ext_chrdev);
}

module_init(drv_ext_init);
module_exit(drv_ext_exit);
MODULE_LICENSE("GPL");
