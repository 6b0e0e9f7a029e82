// Failures injected per entry point (see hi_mpp_host_draw.h).
#pragma once

#include "hi_type.h"

// The injected code for this call of the entry point, or HI_SUCCESS.
HI_S32 mpp_host_take_fault(const char *entry);
