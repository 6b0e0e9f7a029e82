/* Leads to the kernel stand-in. */
#include <kstandin/kernel_api.h>
