/* Minimum-area enclosing rectangle by rotating calipers over the clockwise
 * convex hull; the angle is that of the width side, in degrees. */
#include <math.h>
#include <stdlib.h>

#include "platenet/plate_image.h"

/* Finds the smallest rectangle, at any angle, around an integer point set. iv_min_area_rect gets
   the hull, copies it to floats and answers one- and two-point hulls itself; larger ones go to
   calipers. There four indices into the hull mark where the sides of a turning box touch it, and
   each pass turns the box onto the next edge and keeps the smallest area seen. calipers needs
   neighbouring points to differ, since it divides by edge lengths, and returns radians, which its
   caller converts. */
static iv_rotated_rect_t calipers(const float *p, int n)
{
    iv_rotated_rect_t r = {0, 0, 0, 0, 0};
    float *v = malloc((size_t)n * 2 * sizeof *v);
    float *inv = malloc((size_t)n * sizeof *inv);
    if (!v || !inv)
        goto done;
    int left = 0, right = 0, top = 0, bottom = 0;
    for (int i = 0; i < n; i++) {
        const float dx = p[2 * ((i + 1) % n)] - p[2 * i], dy = p[2 * ((i + 1) % n) + 1] - p[2 * i + 1];
        v[2 * i] = dx;
        v[2 * i + 1] = dy;
        inv[i] = (float)(1.0 / sqrt((double)dx * dx + (double)dy * dy));
        if (p[2 * i] < p[2 * left])
            left = i;
        if (p[2 * i] > p[2 * right])
            right = i;
        if (p[2 * i + 1] > p[2 * top + 1])
            top = i;
        if (p[2 * i + 1] < p[2 * bottom + 1])
            bottom = i;
    }
    int orientation = 0;
    {
        float ax = v[2 * (n - 1)], ay = v[2 * (n - 1) + 1];
        for (int i = 0; i < n; i++) {
            const float bx = v[2 * i], by = v[2 * i + 1];
            /* Collinear edges give zero and are skipped; the first real turn tells which way the
               hull runs, and its sign starts the base direction at +x or -x. */
            const double cross = (double)ax * by - (double)ay * bx;
            if (cross != 0) {
                orientation = cross > 0 ? 1 : -1;
                break;
            }
            ax = bx;
            ay = by;
        }
    }
    float ba = (float)orientation, bb = 0;
    int s[4] = {bottom, right, top, left};
    float best_area = 3.4028235e38f, best[4] = {0};
    int best_s3 = 0, best_s0 = 0; /* kept as ints: a float holds 24 bits */
    /* A quarter turn of four sides meets each hull edge once, so n passes are enough. */
    for (int k = 0; k < n; k++) {
        /* Cosine between each contact's next edge and the direction of its own side; the largest
           cosine is the smallest turn. */
        const float c[4] = {
            (ba * v[2 * s[0]] + bb * v[2 * s[0] + 1]) * inv[s[0]],
            (-bb * v[2 * s[1]] + ba * v[2 * s[1] + 1]) * inv[s[1]],
            (-ba * v[2 * s[2]] - bb * v[2 * s[2] + 1]) * inv[s[2]],
            (bb * v[2 * s[3]] - ba * v[2 * s[3] + 1]) * inv[s[3]],
        };
        int lead = 0;
        for (int i = 1; i < 4; i++)
            if (c[i] > c[lead])
                lead = i;
        const float lx = v[2 * s[lead]] * inv[s[lead]], ly = v[2 * s[lead] + 1] * inv[s[lead]];
        /* Rotates the leading edge back by its side's quarter turns to get the new base: an edge
           (0, 1) on side 1 gives base (1, 0). */
        switch (lead) {
        case 0: ba = lx; bb = ly; break;
        case 1: ba = ly; bb = -lx; break;
        case 2: ba = -lx; bb = -ly; break;
        default: ba = -ly; bb = lx; break;
        }
        s[lead] = s[lead] + 1 == n ? 0 : s[lead] + 1;
        const float width = (p[2 * s[1]] - p[2 * s[3]]) * ba + (p[2 * s[1] + 1] - p[2 * s[3] + 1]) * bb;
        const float height = (p[2 * s[2]] - p[2 * s[0]]) * -bb + (p[2 * s[2] + 1] - p[2 * s[0] + 1]) * ba;
        const float area = width * height;
        /* Ties go to the later pass. For p = (0,0), (4,0), (4,2), (0,2) all four passes give area
           8, and the last wins with base (0, 1), width 2 and height 4, so the angle is 90 degrees. */
        if (area <= best_area) {
            best_area = area;
            best[0] = ba;
            best[1] = bb;
            best[2] = width;
            best[3] = height;
            best_s3 = s[3];
            best_s0 = s[0];
        }
    }
    {
        const float a1 = best[0], b1 = best[1];
        const int i3 = best_s3, i0 = best_s0;
        /* Intersects the side through the left contact with the side through the bottom contact to
           get one corner; half of both side vectors leads to the centre. In the 4 by 2 case the
           corner is (4,0) and the centre (2,1). */
        const float c1 = a1 * p[2 * i3] + b1 * p[2 * i3 + 1];
        const float a2 = -b1, b2 = a1, c2 = a2 * p[2 * i0] + b2 * p[2 * i0 + 1];
        const float idet = 1.f / (a1 * b2 - a2 * b1);
        const float px = (c1 * b2 - c2 * b1) * idet, py = (a1 * c2 - a2 * c1) * idet;
        const float wx = a1 * best[2], wy = b1 * best[2];
        const float hx = a2 * best[3], hy = b2 * best[3];
        r.cx = px + (wx + hx) * 0.5f;
        r.cy = py + (wy + hy) * 0.5f;
        r.width = (float)sqrt((double)wx * wx + (double)wy * wy);
        r.height = (float)sqrt((double)hx * hx + (double)hy * hy);
        r.angle = (float)atan2((double)wy, (double)wx);
    }
done:
    free(v);
    free(inv);
    return r;
}

iv_rotated_rect_t iv_min_area_rect(const int32_t *points, int n)
{
    iv_rotated_rect_t r = {0, 0, 0, 0, 0};
    if (n < 1)
        return r;
    int32_t *hull = malloc((size_t)n * 2 * sizeof *hull);
    float *p = malloc((size_t)n * 2 * sizeof *p);
    if (!hull || !p)
        goto done;
    const int m = iv_convex_hull(points, n, hull, 1, 1);
    for (int i = 0; i < 2 * m; i++)
        p[i] = (float)hull[i];
    /* A single point keeps zero size and angle; a two-point hull becomes a rectangle of zero
       height along the segment. */
    if (m == 1) {
        r.cx = p[0];
        r.cy = p[1];
    } else if (m == 2) {
        const double dx = (double)p[2] - p[0], dy = (double)p[3] - p[1];
        r.cx = (p[0] + p[2]) * 0.5f;
        r.cy = (p[1] + p[3]) * 0.5f;
        r.width = (float)sqrt(dx * dx + dy * dy);
        r.angle = (float)atan2(dy, dx);
    } else if (m > 2) {
        r = calipers(p, m);
    }
    r.angle = (float)(r.angle * 57.29577951308232);
done:
    free(hull);
    free(p);
    return r;
}
