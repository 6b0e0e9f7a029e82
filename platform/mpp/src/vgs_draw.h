// Drawing tasks of the VGS stand-in: covers, lines and OSD blends painted
// onto a semi-planar 4:2:0 frame in software.
#pragma once

#include "hi_comm_vgs.h"

#include <vector>

struct VgsPlanes {
    HI_U8 *luma;
    HI_U8 *chroma;
    HI_U32 width, height, luma_stride, chroma_stride;
    bool v_first; // NV21: V before U in each chroma pair
};

void vgs_paint_covers(const VgsPlanes &frame, const std::vector<VGS_ADD_COVER_S> &covers);
void vgs_paint_lines(const VgsPlanes &frame, const std::vector<VGS_DRAW_LINE_S> &lines);
// HI_SUCCESS, or an error when the overlay's memory cannot be resolved.
HI_S32 vgs_blend_osd(const VgsPlanes &frame, const VGS_ADD_OSD_S &osd);
