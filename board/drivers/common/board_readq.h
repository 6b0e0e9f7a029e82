/* Event read queue shared by the alarm-input and key drivers: 128 32-bit
 * entries filled by the sampling work and drained by read(), whose count and
 * result are numbers of entries. An entry leaves the queue only after it
 * reached the caller. */
#ifndef BOARD_READQ_H
#define BOARD_READQ_H

#include <linux/fs.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#define BOARD_READQ_SIZE 128

struct board_readq {
	u32 ReadQ[BOARD_READQ_SIZE];
	long ReadQCount;
	unsigned int ReadQHead;
	unsigned int ReadQTail;
	spinlock_t lock;          /* count, head and tail */
	struct mutex read_mutex;  /* one reader drains at a time */
	wait_queue_head_t wait;
};

static inline void board_readq_init(struct board_readq *q)
{
	memset(q->ReadQ, 0, sizeof(q->ReadQ));
	q->ReadQCount = 0;
	q->ReadQHead = 0;
	q->ReadQTail = 0;
	spin_lock_init(&q->lock);
	mutex_init(&q->read_mutex);
	init_waitqueue_head(&q->wait);
}

static inline int board_readq_has_entry(struct board_readq *q)
{
	int has_entry;

	spin_lock(&q->lock);
	has_entry = q->ReadQCount > 0;
	spin_unlock(&q->lock);
	return has_entry;
}

/* Queues entry unless the queue is full; returns the count before adding,
 * or -1 when full. Wakes the readers. */
static inline long board_readq_push(struct board_readq *q, u32 entry)
{
	long before = -1;

	spin_lock(&q->lock);
	if (q->ReadQCount < BOARD_READQ_SIZE) {
		before = q->ReadQCount;
		q->ReadQ[q->ReadQHead] = entry;
		q->ReadQCount++;
		q->ReadQHead = (q->ReadQHead + 1) % BOARD_READQ_SIZE;
	}
	spin_unlock(&q->lock);
	if (before >= 0)
		wake_up_interruptible(&q->wait);
	return before;
}

/* read(): count is a number of u32 entries (the buffer holds count of them);
 * copies up to count queued entries in queue order and returns how many.
 * Blocks (interruptibly) on an empty queue unless the file is non-blocking. A
 * copy that fails leaves its entry queued and ends the call: -EFAULT when
 * nothing was copied yet, else the entries copied. */
static inline ssize_t board_readq_read(struct board_readq *q, struct file *filp,
				       char __user *buf, size_t count)
{
	u32 __user *out = (u32 __user *)buf;
	size_t copied = 0;

	for (;;) {
		if (!board_readq_has_entry(q)) {
			if (filp->f_flags & O_NONBLOCK)
				return -EAGAIN;
			if (wait_event_interruptible(q->wait, board_readq_has_entry(q)))
				return -ERESTARTSYS;
		}
		mutex_lock(&q->read_mutex);
		if (board_readq_has_entry(q))
			break;
		mutex_unlock(&q->read_mutex);
	}

	while (copied < count) {
		u32 entry;

		spin_lock(&q->lock);
		if (q->ReadQCount == 0) {
			spin_unlock(&q->lock);
			break;
		}
		entry = q->ReadQ[q->ReadQTail];
		spin_unlock(&q->lock);

		if (copy_to_user(out + copied, &entry, sizeof(entry))) {
			mutex_unlock(&q->read_mutex);
			return copied ? (ssize_t)copied : -EFAULT;
		}

		spin_lock(&q->lock);
		q->ReadQTail = (q->ReadQTail + 1) % BOARD_READQ_SIZE;
		q->ReadQCount--;
		spin_unlock(&q->lock);
		copied++;
	}
	mutex_unlock(&q->read_mutex);
	return (ssize_t)copied;
}

static inline unsigned int board_readq_poll_mask(struct board_readq *q)
{
	return board_readq_has_entry(q) ? (POLLIN | POLLRDNORM) : 0;
}

#endif
