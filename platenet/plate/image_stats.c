/* Grey conversion, contrast stretch and the array statistics of the plate
 * engine: median, means, minimum and maximum. */
#include <stdlib.h>
#include <string.h>

#include "platenet/plate_image.h"

void iv_convert_rgb888p2gray(const uint8_t *rgb, uint8_t *gray, int w, int h)
{
    if (w <= 0 || h <= 0)
        return;
    const size_t n = (size_t)w * (size_t)h;
    const uint8_t *r = rgb, *g = rgb + n, *b = rgb + 2 * n;
    for (size_t i = 0; i < n; i++)
        gray[i] = (uint8_t)((313524 * r[i] + 615514 * g[i] + 119538 * b[i] + 0x80000) >> 20);
}

void iv_enhance_contrast(uint8_t *img, uint8_t *dst, int w, int h)
{
    if (w <= 0 || h <= 0)
        return;
    const size_t n = (size_t)w * (size_t)h;
    uint8_t *out = dst ? dst : img;
    int lo = img[0], hi = img[0];
    for (size_t i = 1; i < n; i++) {
        if (img[i] < lo)
            lo = img[i];
        if (img[i] > hi)
            hi = img[i];
    }
    for (size_t i = 0; i < n; i++)
        out[i] = hi == lo ? 0 : (uint8_t)((img[i] - lo) * 255 / (hi - lo));
}

int iv_compare_float_desc(const void *a, const void *b)
{
    const float x = *(const float *)a, y = *(const float *)b;
    return (x < y) - (x > y);
}

float iv_medianf(const float *v, int n)
{
    if (n <= 0)
        return 0.0f;
    float *copy = malloc((size_t)n * sizeof *copy);
    if (!copy)
        return 0.0f;
    memcpy(copy, v, (size_t)n * sizeof *copy);
    qsort(copy, (size_t)n, sizeof *copy, iv_compare_float_desc);
    float m = n % 2 ? copy[n / 2] : (copy[n / 2 - 1] + copy[n / 2]) * 0.5f;
    free(copy);
    return m;
}

float iv_meanf(const float *v, int n)
{
    if (n <= 0)
        return 0.0f;
    float sum = 0.0f;
    for (int i = 0; i < n; i++)
        sum += v[i];
    return sum / (float)n;
}

int32_t iv_meani(const int32_t *v, int n)
{
    if (n <= 0)
        return 0;
    /* 64-bit sum: the mean of int32 values always fits, their sum may not. */
    int64_t sum = 0;
    for (int i = 0; i < n; i++)
        sum += v[i];
    return (int32_t)((sum + n / 2) / n);
}

int32_t iv_mini(const int32_t *v, int n, int32_t *index)
{
    int32_t best = v[0], at = 0;
    for (int i = 1; i < n; i++)
        if (v[i] < best) {
            best = v[i];
            at = i;
        }
    if (index)
        *index = at;
    return best;
}

int32_t iv_maxi(const int32_t *v, int n, int32_t *index)
{
    int32_t best = v[0], at = 0;
    for (int i = 1; i < n; i++)
        if (v[i] > best) {
            best = v[i];
            at = i;
        }
    if (index)
        *index = at;
    return best;
}

float iv_maxf(const float *v, int n, int32_t *index)
{
    float best = v[0];
    int32_t at = 0;
    for (int i = 1; i < n; i++)
        if (v[i] > best) {
            best = v[i];
            at = i;
        }
    if (index)
        *index = at;
    return best;
}
