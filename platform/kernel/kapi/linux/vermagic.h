/* Version magic of the stand-in kernel, for the 4.9 form of the drivers. */
#include <kstandin/kernel_api.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 8, 0)
#error "linux/vermagic.h is for module loaders only"
#endif
#define VERMAGIC_STRING "4.9.0-standin SMP preempt mod_unload aarch64"
