/* Character devices of the kernel stand-in: device-number regions, cdevs,
 * classes and nodes, and the file operations tests issue on a node. Every
 * ioctl is recorded with its node, command and first argument word. */
#include "kstandin_internal.h"

#include <stdio.h>
#include <stdlib.h>

/* Each kind of object lives in a fixed table with reusable slots, and chrdev_mutex guards the
   tables, the fault mask and the ioctl log. A driver registers a region, a cdev, a class and a
   node; kdev_open then goes from the node name to a device number, from there to the cdev covering
   it, and keeps that cdev's operations in a kfile for the later kdev_ calls. Driver operations run
   with the mutex released, so they can call back into these functions. */
#define MAX_REGIONS 32
#define MAX_CDEVS 32
#define MAX_CLASSES 32
#define MAX_NODES 32
#define MAX_IOCTL_RECORDS 4096
#define FIRST_MAJOR 240

struct class {
	char name[32];
	int in_use;
};

/* A node made by device_create has cls and dev set and fops NULL; one made by kstandin_add_node
   has fops set and needs no cdev. Code that removes or counts driver nodes tells them apart by
   fops. */
struct node_entry {
	char name[32];
	dev_t dev;
	struct class *cls;
	const struct file_operations *fops; /* test nodes only */
	int in_use;
};

/* An open file as the test holds it. Operations are called through fops as found at open, so a
   driver that changes file.f_op later does not redirect them. */
struct kfile {
	struct file file;
	struct inode inode;
	const struct file_operations *fops;
	char name[32];
};

static pthread_mutex_t chrdev_mutex = PTHREAD_MUTEX_INITIALIZER;
static dev_t regions[MAX_REGIONS];
static int region_used[MAX_REGIONS];
/* Not set back by a reset, so a number kept from before a reset does not match a region handed out
   later. */
static unsigned int next_major = FIRST_MAJOR;
static struct cdev *cdevs[MAX_CDEVS];
static struct class classes[MAX_CLASSES];
static struct node_entry nodes[MAX_NODES];
static int fail_mask;
static struct kioctl_record ioctl_records[MAX_IOCTL_RECORDS];
static size_t ioctl_count;

void kstandin_fail_next(int which)
{
	pthread_mutex_lock(&chrdev_mutex);
	fail_mask |= which;
	pthread_mutex_unlock(&chrdev_mutex);
}

/* Tests and clears the fault together, so one kstandin_fail_next fails one call. The caller holds
   chrdev_mutex. */
static int take_fault(int which)
{
	int hit = (fail_mask & which) != 0;
	fail_mask &= ~which;
	return hit;
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	(void)count;
	(void)name;
	pthread_mutex_lock(&chrdev_mutex);
	int ret = -EBUSY;
	/* A pending fault and a full table both leave -EBUSY in ret, and dev is then not written. */
	if (!take_fault(KSTANDIN_FAIL_CHRDEV_REGION)) {
		for (int i = 0; i < MAX_REGIONS; i++) {
			if (!region_used[i]) {
				region_used[i] = 1;
				/* Each region takes a major of its own whatever its count: the first gets
				   MKDEV(240, baseminor), the second MKDEV(241, baseminor). */
				regions[i] = MKDEV(next_major++, baseminor);
				*dev = regions[i];
				ret = 0;
				break;
			}
		}
	}
	pthread_mutex_unlock(&chrdev_mutex);
	return ret;
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
	(void)count;
	pthread_mutex_lock(&chrdev_mutex);
	for (int i = 0; i < MAX_REGIONS; i++)
		if (region_used[i] && regions[i] == from)
			region_used[i] = 0;
	pthread_mutex_unlock(&chrdev_mutex);
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	/* Wipes dev, count and added as well, so this has to run before cdev_add, not after it. */
	memset(cdev, 0, sizeof(*cdev));
	cdev->ops = fops;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count)
{
	pthread_mutex_lock(&chrdev_mutex);
	int ret = -ENOMEM;
	if (!take_fault(KSTANDIN_FAIL_CDEV_ADD)) {
		for (int i = 0; i < MAX_CDEVS; i++) {
			if (!cdevs[i]) {
				/* The table keeps the driver's pointer, not a copy, so the cdev must stay in
				   memory until cdev_del. */
				cdevs[i] = cdev;
				cdev->dev = dev;
				cdev->count = count;
				cdev->added = 1;
				ret = 0;
				break;
			}
		}
	}
	pthread_mutex_unlock(&chrdev_mutex);
	return ret;
}

void cdev_del(struct cdev *cdev)
{
	pthread_mutex_lock(&chrdev_mutex);
	for (int i = 0; i < MAX_CDEVS; i++)
		if (cdevs[i] == cdev)
			cdevs[i] = NULL;
	cdev->added = 0;
	pthread_mutex_unlock(&chrdev_mutex);
}

/* Failure comes back as an error pointer, never as NULL, so callers test the result with IS_ERR. */
struct class *class_create(struct module *owner, const char *name)
{
	(void)owner;
	pthread_mutex_lock(&chrdev_mutex);
	struct class *cls = ERR_PTR(-ENOMEM);
	if (!take_fault(KSTANDIN_FAIL_CLASS_CREATE)) {
		for (int i = 0; i < MAX_CLASSES; i++) {
			if (!classes[i].in_use) {
				classes[i].in_use = 1;
				snprintf(classes[i].name, sizeof(classes[i].name), "%s", name);
				cls = &classes[i];
				break;
			}
		}
	}
	pthread_mutex_unlock(&chrdev_mutex);
	return cls;
}

void class_destroy(struct class *cls)
{
	if (!cls || IS_ERR(cls))
		return;
	pthread_mutex_lock(&chrdev_mutex);
	cls->in_use = 0;
	pthread_mutex_unlock(&chrdev_mutex);
}

static struct node_entry *find_node(const char *name)
{
	for (int i = 0; i < MAX_NODES; i++)
		if (nodes[i].in_use && strcmp(nodes[i].name, name) == 0)
			return &nodes[i];
	return NULL;
}

/* A taken name and a full table both give NULL. The caller holds chrdev_mutex, as for find_node. */
static struct node_entry *add_node(const char *name)
{
	if (find_node(name))
		return NULL;
	for (int i = 0; i < MAX_NODES; i++) {
		if (!nodes[i].in_use) {
			memset(&nodes[i], 0, sizeof(nodes[i]));
			nodes[i].in_use = 1;
			snprintf(nodes[i].name, sizeof(nodes[i].name), "%s", name);
			return &nodes[i];
		}
	}
	return NULL;
}

struct device *device_create(struct class *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...)
{
	(void)parent;
	(void)drvdata;
	char name[32];
	va_list args;
	va_start(args, fmt);
	vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);

	pthread_mutex_lock(&chrdev_mutex);
	struct device *device = ERR_PTR(-ENOMEM);
	if (!take_fault(KSTANDIN_FAIL_DEVICE_CREATE)) {
		struct node_entry *node = add_node(name);
		if (node) {
			node->dev = devt;
			node->cls = cls;
			/* The device is the node entry under another type: a handle to test with IS_ERR, not a
			   struct to look into. */
			device = (struct device *)node;
		} else {
			/* add_node does not tell its two failures apart, so a full table is reported as
			   -EEXIST too. */
			device = ERR_PTR(-EEXIST);
		}
	}
	pthread_mutex_unlock(&chrdev_mutex);
	return device;
}

void device_destroy(struct class *cls, dev_t devt)
{
	pthread_mutex_lock(&chrdev_mutex);
	/* Nodes with fops are passed over, since they belong to the test and not to a driver. */
	for (int i = 0; i < MAX_NODES; i++)
		if (nodes[i].in_use && !nodes[i].fops && nodes[i].cls == cls && nodes[i].dev == devt)
			nodes[i].in_use = 0;
	pthread_mutex_unlock(&chrdev_mutex);
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	(void)filp;
	return 0;
}

loff_t no_llseek(struct file *file, loff_t offset, int whence)
{
	(void)file;
	(void)offset;
	(void)whence;
	return -ESPIPE;
}

int kstandin_add_node(const char *node, const struct file_operations *fops)
{
	pthread_mutex_lock(&chrdev_mutex);
	struct node_entry *entry = add_node(node);
	if (entry)
		entry->fops = fops;
	pthread_mutex_unlock(&chrdev_mutex);
	return entry ? 0 : -EEXIST;
}

int kdev_exists(const char *node)
{
	pthread_mutex_lock(&chrdev_mutex);
	int exists = find_node(node) != NULL;
	pthread_mutex_unlock(&chrdev_mutex);
	return exists;
}

struct kfile *kdev_open(const char *node, int nonblock, int *err)
{
	*err = 0;
	pthread_mutex_lock(&chrdev_mutex);
	struct node_entry *entry = find_node(node);
	const struct file_operations *fops = NULL;
	struct cdev *cdev = NULL;
	if (entry && entry->fops) {
		fops = entry->fops;
	} else if (entry) {
		for (int i = 0; i < MAX_CDEVS; i++) {
			/* A cdev covers count numbers from its dev: with dev MKDEV(240, 0) and count 2, minors
			   0 and 1 match and minor 2 does not. */
			if (cdevs[i] && entry->dev >= cdevs[i]->dev &&
			    entry->dev < cdevs[i]->dev + cdevs[i]->count) {
				cdev = cdevs[i];
				fops = cdev->ops;
			}
		}
	}
	pthread_mutex_unlock(&chrdev_mutex);
	/* An unknown name gives -ENOENT; a node whose number no added cdev covers gives -ENXIO. */
	if (!fops) {
		*err = entry ? -ENXIO : -ENOENT;
		return NULL;
	}

	struct kfile *file = calloc(1, sizeof(*file));
	if (!file) {
		*err = -ENOMEM;
		return NULL;
	}
	file->fops = fops;
	file->file.f_op = fops;
	file->file.f_flags = nonblock ? O_NONBLOCK : 0;
	file->inode.i_rdev = entry->dev;
	file->inode.i_cdev = cdev;
	snprintf(file->name, sizeof(file->name), "%s", node);
	if (fops->open) {
		int ret = fops->open(&file->inode, &file->file);
		if (ret < 0) {
			/* A failed open frees the file without calling release, so the driver's open must undo
			   its own work. */
			free(file);
			*err = ret;
			return NULL;
		}
	}
	return file;
}

/* Frees the file whatever release returns, so the caller must not use it again even after an
   error. */
int kdev_close(struct kfile *file)
{
	int ret = 0;
	if (file->fops->release)
		ret = file->fops->release(&file->inode, &file->file);
	free(file);
	return ret;
}

const char *kdev_name(const struct kfile *file)
{
	return file->name;
}

long kdev_ioctl(struct kfile *file, unsigned int cmd, void *arg)
{
	long ret = file->fops->unlocked_ioctl
			   ? file->fops->unlocked_ioctl(&file->file, cmd, (unsigned long)arg)
			   : -ENOTTY;
	struct kioctl_record record;
	/* The record is filled after the handler has run, so for a command that writes to its argument
	   arg_word holds the driver's answer. */
	memset(&record, 0, sizeof(record));
	snprintf(record.node, sizeof(record.node), "%s", file->name);
	record.cmd = cmd;
	record.result = ret;
	/* The access check keeps a bad user pointer, which a test may pass on purpose, from being read
	   here; has_word then stays 0. */
	if (_IOC_SIZE(cmd) >= 4 && kstandin_access_ok(arg, 4)) {
		record.has_word = 1;
		memcpy(&record.arg_word, arg, 4);
	}
	pthread_mutex_lock(&chrdev_mutex);
	/* Once 4096 records are held, further ones are dropped, but the ioctl has still run and its
	   result is returned. */
	if (ioctl_count < MAX_IOCTL_RECORDS)
		ioctl_records[ioctl_count++] = record;
	pthread_mutex_unlock(&chrdev_mutex);
	return ret;
}

ssize_t kdev_read(struct kfile *file, void *buf, size_t count)
{
	/* Each call starts at position 0 and the updated position is discarded, so no offset carries
	   over between reads. */
	loff_t pos = 0;
	if (!file->fops->read)
		return -EINVAL;
	return file->fops->read(&file->file, buf, count, &pos);
}

ssize_t kdev_write(struct kfile *file, const void *buf, size_t count)
{
	loff_t pos = 0;
	if (!file->fops->write)
		return -EINVAL;
	return file->fops->write(&file->file, buf, count, &pos);
}

unsigned int kdev_poll(struct kfile *file)
{
	if (!file->fops->poll)
		return 0;
	return file->fops->poll(&file->file, NULL);
}

size_t kstandin_ioctls(struct kioctl_record *out, size_t max)
{
	pthread_mutex_lock(&chrdev_mutex);
	size_t n = ioctl_count < max ? ioctl_count : max;
	if (out && n)
		memcpy(out, ioctl_records, n * sizeof(*out));
	size_t total = ioctl_count;
	pthread_mutex_unlock(&chrdev_mutex);
	/* With out NULL the result is the full count and max is ignored, so a caller can size its
	   array first. */
	return out ? n : total;
}

void kstandin_clear_ioctls(void)
{
	pthread_mutex_lock(&chrdev_mutex);
	ioctl_count = 0;
	pthread_mutex_unlock(&chrdev_mutex);
}

/* Empties the tables without calling a driver, so modules have to be unloaded before this runs. */
void kstandin_reset_chrdev(void)
{
	pthread_mutex_lock(&chrdev_mutex);
	memset(region_used, 0, sizeof(region_used));
	memset(cdevs, 0, sizeof(cdevs));
	memset(classes, 0, sizeof(classes));
	memset(nodes, 0, sizeof(nodes));
	fail_mask = 0;
	ioctl_count = 0;
	pthread_mutex_unlock(&chrdev_mutex);
}

int kstandin_held_chrdev(void)
{
	int held = 0;
	pthread_mutex_lock(&chrdev_mutex);
	for (int i = 0; i < MAX_REGIONS; i++)
		held += region_used[i];
	for (int i = 0; i < MAX_CDEVS; i++)
		held += cdevs[i] != NULL;
	for (int i = 0; i < MAX_CLASSES; i++)
		held += classes[i].in_use;
	/* Test nodes are not counted, since unloading a module does not remove them. */
	for (int i = 0; i < MAX_NODES; i++)
		held += nodes[i].in_use && !nodes[i].fops;
	pthread_mutex_unlock(&chrdev_mutex);
	return held;
}
