/* Kernel error numbers: the user-space set plus the kernel-only restart codes. */
#include_next <linux/errno.h>
#ifndef KSTANDIN_LINUX_ERRNO_H
#define KSTANDIN_LINUX_ERRNO_H
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#endif
