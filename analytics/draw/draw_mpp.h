/* C layer of the draw module: object boxes, trajectory segments, mosaics
 * and labels drawn into chip video frames, zone lines, ARGB overlays blended
 * onto frames, and object snapshots written as JPEG files. Frames are
 * semi-planar 4:2:0 records (VIDEO_FRAME_INFO_S) passed by address; none of
 * these entries touches Python. */
#ifndef DRAW_MPP_H
#define DRAW_MPP_H

#include <stdint.h>

#include "hi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DRAW_MPP_EXPORT __attribute__((visibility("default")))

/* Float products truncated toward zero into 32 bits (NaN gives 0, values
 * past the range the nearest bound); module-internal. */
int32_t draw_truncate(float value);

/* Records one call draws at the most. */
#define DRAW_MAX_OBJECTS 100
#define DRAW_MAX_LINES 100

typedef struct {
    int32_t s32X0, s32Y0, s32X1, s32Y1;
    int32_t s32CentX0, s32CentY0;
    int32_t s32CentX1, s32CentY1;
    int32_t s32CentX2, s32CentY2;
    int32_t s32TrackId;
    const char *class_name; /* borrowed for the call */
    int32_t s32Score;
    int32_t s32FgScore;
    int32_t u32Thick;
    uint32_t u32Color;
    int32_t cover;
    char result_text[100];
} META_OBJECT_S;

typedef struct {
    int32_t s32X0, s32Y0;
    int32_t s32X1, s32Y1;
    int32_t u32Thick;
    uint32_t u32Color;
} LINE_S;

/* One chip-memory buffer; an overlay's pixels are ARGB8888, w x 4 bytes a row. */
typedef struct {
    uint64_t u64PhyAddr;
    uint64_t u64VirAddr;
    uint32_t u32Size;
    uint32_t w;
    uint32_t h;
} MPP_RUNTIME_MEM_S;

DRAW_MPP_EXPORT void mpp_draw_metaobj(const META_OBJECT_S *mobjs, int32_t numobj, uint64_t frame_addr,
                                      int32_t draw_class, int32_t draw_debug, int32_t draw_traj,
                                      int32_t draw_cover);
DRAW_MPP_EXPORT void mpp_draw_endjob(int32_t VgsHandle);
DRAW_MPP_EXPORT void mpp_draw_lines(const LINE_S *lines, int32_t numline, uint64_t frame_addr);

/* Allocates u32Size bytes (cached when bCached), filling both addresses;
 * the platform's result (negative on failure). */
DRAW_MPP_EXPORT int32_t MPP_AllocMem(MPP_RUNTIME_MEM_S *pstMemInfo, int32_t bCached);
DRAW_MPP_EXPORT int32_t MPP_FlushCache(MPP_RUNTIME_MEM_S *pstMemInfo);
DRAW_MPP_EXPORT int32_t MPP_FreeMem(MPP_RUNTIME_MEM_S *pstMemInfo);

DRAW_MPP_EXPORT void mpp_draw_overlay(const MPP_RUNTIME_MEM_S *overlay_mem, uint64_t frame_addr);
/* Crops the box out of the frame, scales it into the overlay rectangle and
 * writes that rectangle to "/tmp/<frame_addr>_<tid>.jpg". 0, -1 (nothing to
 * crop, a rectangle outside the overlay, no temporary memory) or the error
 * of releasing the temporary memory. */
DRAW_MPP_EXPORT int32_t mpp_roi_copy_to_overlay(const MPP_RUNTIME_MEM_S *overlay_mem, uint64_t frame_addr,
                                                int32_t tid, float src_fx0, float src_fy0, float src_fx1,
                                                float src_fy1, int32_t src_offset, int32_t dst_x0,
                                                int32_t dst_y0, int32_t dst_x1, int32_t dst_y1);

/* The label font: 256 glyphs of 10 rows, 6 columns in each row's high bits. */
DRAW_MPP_EXPORT extern const unsigned char fontdata_6x10[256 * 10];

#ifdef __cplusplus
}
#endif

#endif
