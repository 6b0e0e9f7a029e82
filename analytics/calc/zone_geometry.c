/* Fence crossing and point-in-area tests of the zone rules. All side values
 * are formed in 32-bit two's-complement (fence) or unsigned (area) wrapping
 * arithmetic, as the deployed zone rules expect; products of two side values
 * are formed exactly in 64 bits. */
#include "zone_geometry.h"

/* 32-bit wrapping arithmetic without signed-overflow undefined behaviour. */
static inline int32_t wrap32(uint32_t value) { return (int32_t)value; }

static inline uint32_t u(int32_t value) { return (uint32_t)value; }

/* Side of point a against the line through p and q:
 * a.x * (p.y - q.y) + a.y * (q.x - p.x) + (q.y * p.x - p.y * q.x). */
static int32_t fence_side(zone_point_i32 p, zone_point_i32 q, zone_point_i32 a)
{
    uint32_t constant = u(q.y) * u(p.x) - u(p.y) * u(q.x);
    return wrap32(u(a.x) * (u(p.y) - u(q.y)) + u(a.y) * (u(q.x) - u(p.x)) + constant);
}

int32_t zone_fence_crossing(zone_point_i32 cent, zone_point_i32 old_cent,
                            const zone_point_i32 *points, size_t count,
                            int closed)
{
    if (cent.x == old_cent.x && cent.y == old_cent.y)
        return 0;
    if (count == 0)
        return 0;

    /* The move's line: (c.y - o.y) * a.x + (o.x - c.x) * a.y + move_constant. */
    const uint32_t move_dy = u(cent.y) - u(old_cent.y);
    const uint32_t move_dx = u(old_cent.x) - u(cent.x);
    const uint32_t move_constant = u(old_cent.y) * u(cent.x) - u(old_cent.x) * u(cent.y);

    size_t index = closed ? 0 : 1;
    zone_point_i32 start = closed ? points[count - 1] : points[0];
    for (; index < count; ++index) {
        const zone_point_i32 end = points[index];
        const int32_t side_cent = fence_side(start, end, cent);
        if (side_cent != 0) {
            const int32_t side_old = fence_side(start, end, old_cent);
            if ((int64_t)side_old * side_cent <= 0) {
                const int32_t move_start = wrap32(move_dy * u(start.x) + move_dx * u(start.y) + move_constant);
                const int32_t move_end = wrap32(move_dy * u(end.x) + move_dx * u(end.y) + move_constant);
                if ((int64_t)move_start * move_end <= 0)
                    return side_cent >= 1 ? 1 : -1;
            }
        }
        start = end;
    }
    return 0;
}

int32_t zone_area_contains(uint32_t x, uint32_t y,
                           const zone_point_u32 *points, size_t count)
{
    if (count == 0)
        return 0;
    uint32_t left = 0;
    size_t j = count - 1;
    for (size_t i = 0; i < count; j = i++) {
        const zone_point_u32 pi = points[i];
        const zone_point_u32 pj = points[j];
        if ((pi.y < y) == (pj.y < y))
            continue;
        uint32_t d = (x - pi.x) * (pj.y - pi.y) - (y - pi.y) * (pj.x - pi.x);
        if (pi.y > pj.y)
            d = 0u - d;
        left += d >> 31;
    }
    return (int32_t)(left % 2);
}
