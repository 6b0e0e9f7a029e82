/* Character-device set-up shared by the board drivers: one device number,
 * one class, one cdev and one node of the same name, created in that order
 * and released in reverse on failure and at unload. */
#ifndef BOARD_CHRDEV_H
#define BOARD_CHRDEV_H

#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>

#include <board_kernel.h>

struct board_chrdev {
	dev_t dev;
	struct cdev cdev;
	struct class *cls;
};

/* The driver's own messages. no_region may carry a log level prefix. */
struct board_chrdev_text {
	const char *no_region;
	const char *add_fail;
	const char *node_fail;
	const char *allocated;
};

/* show: print failures; verbose: print the numbers and the allocation line.
 * Returns 0 or -1 with nothing left allocated. */
static inline int board_chrdev_create(struct board_chrdev *c, const char *name,
				      const struct file_operations *fops,
				      const struct board_chrdev_text *text, int show, int verbose)
{
	struct device *node;

	if (alloc_chrdev_region(&c->dev, 0, 1, name) < 0) {
		if (show)
			printk("%s", text->no_region);
		return -1;
	}
	if (verbose)
		printk("MAJOR[%d] MINOR[%d]\n", MAJOR(c->dev), MINOR(c->dev));

	c->cls = board_class_create(name);
	if (IS_ERR(c->cls)) {
		if (show)
			printk("%s", text->node_fail);
		goto free_region;
	}

	cdev_init(&c->cdev, fops);
	c->cdev.owner = THIS_MODULE;
	if (cdev_add(&c->cdev, c->dev, 1) < 0) {
		if (show)
			printk("%s", text->add_fail);
		goto free_class;
	}

	node = device_create(c->cls, NULL, c->dev, NULL, "%s", name);
	if (IS_ERR(node)) {
		if (show)
			printk("%s", text->node_fail);
		goto free_cdev;
	}
	if (verbose)
		printk("%s", text->allocated);
	return 0;

free_cdev:
	cdev_del(&c->cdev);
free_class:
	class_destroy(c->cls);
free_region:
	unregister_chrdev_region(c->dev, 1);
	return -1;
}

/* Open and release of nodes that keep no per-file state. */
static inline int board_chrdev_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	(void)filp;
	return 0;
}

static inline int board_chrdev_release(struct inode *inode, struct file *filp)
{
	(void)inode;
	(void)filp;
	return 0;
}

static inline void board_chrdev_destroy(struct board_chrdev *c)
{
	device_destroy(c->cls, c->dev);
	class_destroy(c->cls);
	cdev_del(&c->cdev);
	unregister_chrdev_region(c->dev, 1);
}

#endif
