/* Convex hull of integer points by Sklansky's scan over the points sorted by
 * x then y: two chains up to the highest point, two down to the lowest. */
#include <stdlib.h>

#include "platenet/plate_image.h"

static int compare_points_xy(const void *a, const void *b)
{
    const int32_t *p = *(const int32_t *const *)a, *q = *(const int32_t *const *)b;
    return p[0] != q[0] ? (p[0] > q[0]) - (p[0] < q[0]) : (p[1] > q[1]) - (p[1] < q[1]);
}

static int sign_of(int64_t v)
{
    return (v > 0) - (v < 0);
}

/* a - b in 32-bit two's complement, as the turn's products. */
static int32_t diff_wrap(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a - (uint32_t)b);
}

static int same_point(const int32_t *p, const int32_t *q)
{
    return p[0] == q[0] && p[1] == q[1];
}

/* One chain from sorted position start to end; returns its length. */
static int sklansky(const int32_t **pts, int start, int end, int *stack, int nsign, int sign2)
{
    const int step = end > start ? 1 : -1;
    if (start == end || same_point(pts[start], pts[end])) {
        stack[0] = start;
        return 1;
    }
    int prev = start, cur = start + step, next = cur + step, size = 3;
    stack[0] = prev;
    stack[1] = cur;
    stack[2] = next;
    const int stop = end + step;
    while (next != stop) {
        const int32_t by = diff_wrap(pts[next][1], pts[cur][1]);
        if (sign_of(by) != nsign) {
            const int32_t ax = diff_wrap(pts[cur][0], pts[prev][0]), ay = diff_wrap(pts[cur][1], pts[prev][1]);
            const int32_t bx = diff_wrap(pts[next][0], pts[cur][0]);
            const int32_t turn = (int32_t)((uint32_t)ay * (uint32_t)bx - (uint32_t)ax * (uint32_t)by);
            if (sign_of(turn) == sign2 && (ax != 0 || ay != 0)) {
                prev = cur;
                cur = next;
                next += step;
                stack[size++] = next;
            } else if (prev == start) {
                cur = next;
                stack[1] = cur;
                next += step;
                stack[2] = next;
            } else {
                stack[size - 2] = next;
                cur = prev;
                prev = stack[size - 4];
                size--;
            }
        } else {
            next += step;
            stack[size - 1] = next;
        }
    }
    return size - 1;
}

int iv_convex_hull(const int32_t *points, int n, void *out, int clockwise, int return_points)
{
    if (n < 1)
        return 0;
    const int32_t **pts = malloc((size_t)n * sizeof *pts);
    int *stack = malloc((size_t)(2 * n + 8) * sizeof *stack);
    int *hull = malloc((size_t)(n + 2) * sizeof *hull);
    int count = 0;
    if (!pts || !stack || !hull)
        goto done;
    for (int i = 0; i < n; i++)
        pts[i] = points + 2 * i;
    qsort(pts, (size_t)n, sizeof *pts, compare_points_xy);

    int miny = 0, maxy = 0;
    for (int i = 1; i < n; i++) {
        if (pts[i][1] < pts[miny][1])
            miny = i;
        if (pts[i][1] > pts[maxy][1])
            maxy = i;
    }
    if (same_point(pts[0], pts[n - 1])) {
        hull[count++] = -1; /* input point 0 */
    } else {
        int *a = stack, na = sklansky(pts, 0, maxy, a, -1, 1);
        int *b = stack + na, nb = sklansky(pts, n - 1, maxy, b, -1, -1);
        if (!clockwise) {
            int *t = a;
            a = b;
            b = t;
            int tn = na;
            na = nb;
            nb = tn;
        }
        const int stop = nb > 2 ? b[1] : na > 2 ? a[na - 2] : -1;
        for (int i = 0; i < na - 1; i++)
            hull[count++] = a[i];
        for (int i = nb - 1; i > 0; i--)
            hull[count++] = b[i];

        int *c = stack, nc = sklansky(pts, 0, miny, c, 1, -1);
        int *d = stack + nc, nd = sklansky(pts, n - 1, miny, d, 1, 1);
        if (clockwise) {
            int *t = c;
            c = d;
            d = t;
            int tn = nc;
            nc = nd;
            nd = tn;
        }
        if (stop >= 0) {
            const int check = nc > 2 ? c[1] : nc + nd > 2 ? d[2 - nc] : -1;
            if (check == stop || (check >= 0 && same_point(pts[check], pts[stop]))) {
                if (nc > 2)
                    nc = 2;
                if (nd > 2)
                    nd = 2;
            }
        }
        for (int i = 0; i < nc - 1; i++)
            hull[count++] = c[i];
        for (int i = nd - 1; i > 0; i--)
            hull[count++] = d[i];
    }
    for (int i = 0; i < count; i++) {
        const int index = hull[i] < 0 ? 0 : (int)((pts[hull[i]] - points) / 2);
        if (return_points) {
            ((int32_t *)out)[2 * i] = points[2 * index];
            ((int32_t *)out)[2 * i + 1] = points[2 * index + 1];
        } else {
            ((int32_t *)out)[i] = index;
        }
    }
done:
    free(pts);
    free(stack);
    free(hull);
    return count;
}
