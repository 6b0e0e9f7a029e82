/* Local-mean adaptive threshold: box sums of (2r+1) x (2r+1) with replicated
 * borders by running sums along rows then columns; dark strokes on a lighter
 * plate become 255. Sums are 64-bit; a window wider than 2^26 pixels is
 * refused without writing. */
#include <stdlib.h>

#include "platenet/plate_image.h"

/* 255 x (2r + 1)^2 stays within 64 bits. */
#define IV_THRESHOLD_MAX_BLOCK (1 << 26)

/* Window sums of n values read with a stride, the window [i - r, i + r]
 * with the first and last values repeated outside. */
static void window_sums(const int64_t *in, int n, size_t stride, int r, int64_t *out)
{
    int64_t s = 0;
    const int head = r < n - 1 ? r : n - 1;
    for (int x = 0; x <= head; x++) {
        s = (int64_t)(r - x) * in[0];
        const int from = x - r > 0 ? x - r : 0, to = x < n - 1 - r ? x + r : n - 1;
        for (int k = from; k <= to; k++)
            s += in[k * stride];
        out[x] = s;
    }
    const int tail = r + 1 > n - r - 1 ? r + 1 : n - r - 1;
    for (int x = head + 1; x < n; x++) {
        if (x < tail)
            s += in[(size_t)(x + r) * stride] - in[(size_t)(x - r - 1) * stride];
        else
            s += in[(size_t)(n - 1) * stride] - in[(size_t)(x - r - 1) * stride];
        out[x] = s;
    }
}

void iv_adaptive_threshold(const uint8_t *src, uint8_t *dst, int w, int h, int block, int offset)
{
    if (w <= 0 || h <= 0 || block <= 0 || block > IV_THRESHOLD_MAX_BLOCK)
        return;
    const int r = block / 2;
    const size_t pixels = (size_t)w * (size_t)h;
    uint8_t *mean = malloc(pixels);
    int64_t *rows = malloc(pixels * sizeof *rows);
    int64_t *line = malloc((size_t)(w > h ? w : h) * sizeof *line);
    int64_t *col = malloc((size_t)h * sizeof *col);
    if (!mean || !rows || !line || !col) {
        free(col);
        free(line);
        free(rows);
        free(mean);
        return;
    }
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++)
            line[x] = src[(size_t)y * w + x];
        window_sums(line, w, 1, r, rows + (size_t)y * w);
    }
    const int64_t area = (int64_t)block * block;
    for (int x = 0; x < w; x++) {
        window_sums(rows + x, h, (size_t)w, r, col);
        for (int y = 0; y < h; y++) {
            const int64_t m = (col[y] + r) / area;
            mean[(size_t)y * w + x] = (uint8_t)(m > 255 ? 255 : m);
        }
    }
    for (size_t i = 0; i < pixels; i++)
        dst[i] = src[i] < (int64_t)mean[i] - offset ? 255 : 0;
    free(col);
    free(line);
    free(rows);
    free(mean);
}
