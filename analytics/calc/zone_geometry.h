/* Zone geometry on integer pixel coordinates: fence crossing with its side
 * and point-in-area by the crossing-number rule. Pure functions with the
 * fixed 32-bit arithmetic of the zone rules; no state, no allocation. */
#ifndef ZONE_GEOMETRY_H
#define ZONE_GEOMETRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t x;
    int32_t y;
} zone_point_i32;

typedef struct {
    uint32_t x;
    uint32_t y;
} zone_point_u32;

/* Did the move from `old_cent` to `cent` cross a segment of the fence
 * `points[0..count)`? A closed fence is tested from its closing segment
 * (last point to point 0) on, an open one from points 0-1 on; the first
 * crossed segment decides. Returns 1 when `cent` ends on the right-hand side
 * of that segment (image axes, walking from its start to its end), -1 on the
 * left-hand side, 0 when nothing was crossed. Side values wrap at 32 bits.
 * `points` stays the caller's; nothing is kept. */
int32_t zone_fence_crossing(zone_point_i32 cent, zone_point_i32 old_cent,
                            const zone_point_i32 *points, size_t count,
                            int closed);

/* Is (x, y) inside the polygon `points[0..count)`? Crossing-number rule with
 * a ray toward growing x, in 32-bit unsigned wrapping arithmetic. Returns 1
 * inside, 0 outside (and for an empty polygon). `points` stays the caller's. */
int32_t zone_area_contains(uint32_t x, uint32_t y,
                           const zone_point_u32 *points, size_t count);

#ifdef __cplusplus
}
#endif

#endif
