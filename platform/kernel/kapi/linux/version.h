/* Kernel version of the stand-in (its own, not the host's headers'). */
#include <kstandin/kernel_api.h>
