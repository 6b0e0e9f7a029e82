// Shared parts of the host IVE stand-in: job handles, the query answer and
// resolving image planes through the chip memory arena.
#pragma once

#include "hi_comm_ive.h"

namespace mpp_ive {

// Bytes [phys, phys + rows*stride) (the last row only width bytes) inside one
// live MMZ block, as a host pointer; null otherwise.
HI_U8 *resolve_plane(HI_U64 phys, HI_U32 stride, HI_U32 width, HI_U32 height);

// Records a finished job and gives its handle.
HI_S32 finish_job(IVE_HANDLE *handle);

}  // namespace mpp_ive
