/* Poll flags from user space plus the kernel's poll helpers. */
#include_next <linux/poll.h>
#include <kstandin/kernel_api.h>
