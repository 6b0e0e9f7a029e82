/* Local-mean adaptive threshold: box sums of (2r+1) x (2r+1) with replicated
 * borders by running sums along rows then columns; dark strokes on a lighter
 * plate become 255. */
#include <stdlib.h>

#include "platenet/plate_image.h"

/* Window sums of n values read with a stride, the window [i - r, i + r]
 * with the first and last values repeated outside. */
static void window_sums(const int32_t *in, int n, int stride, int r, int32_t *out, int out_stride)
{
    int32_t s = 0;
    const int head = r < n - 1 ? r : n - 1;
    for (int x = 0; x <= head; x++) {
        s = (r - x) * in[0];
        const int from = x - r > 0 ? x - r : 0, to = x + r < n - 1 ? x + r : n - 1;
        for (int k = from; k <= to; k++)
            s += in[k * stride];
        out[x * out_stride] = s;
    }
    const int tail = r + 1 > n - r - 1 ? r + 1 : n - r - 1;
    for (int x = head + 1; x < n; x++) {
        if (x < tail)
            s += in[(x + r) * stride] - in[(x - r - 1) * stride];
        else
            s += in[(n - 1) * stride] - in[(x - r - 1) * stride];
        out[x * out_stride] = s;
    }
}

void iv_adaptive_threshold(const uint8_t *src, uint8_t *dst, int w, int h, int block, int offset)
{
    if (w <= 0 || h <= 0 || block <= 0)
        return;
    const int r = block / 2;
    uint8_t *mean = malloc((size_t)w * h);
    int32_t *rows = malloc((size_t)w * h * sizeof *rows);
    int32_t *line = malloc((size_t)(w > h ? w : h) * sizeof *line);
    if (!mean || !rows || !line) {
        free(mean);
        free(rows);
        free(line);
        return;
    }
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++)
            line[x] = src[y * w + x];
        window_sums(line, w, 1, r, rows + y * w, 1);
    }
    const int32_t area = block * block;
    int32_t *col = malloc((size_t)h * sizeof *col);
    if (!col) {
        free(mean);
        free(rows);
        free(line);
        return;
    }
    for (int x = 0; x < w; x++) {
        window_sums(rows + x, h, w, r, col, 1);
        for (int y = 0; y < h; y++) {
            const int32_t m = (col[y] + r) / area;
            mean[y * w + x] = (uint8_t)(m > 255 ? 255 : m);
        }
    }
    for (int i = 0; i < w * h; i++)
        dst[i] = (int)src[i] < (int)mean[i] - offset ? 255 : 0;
    free(col);
    free(mean);
    free(rows);
    free(line);
}
