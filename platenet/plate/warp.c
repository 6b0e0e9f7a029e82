/* Rotation matrix about a centre and the affine warp with 9-bit bilinear
 * weights and replicated borders. A warp from an empty source writes
 * nothing. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "platenet/plate_image.h"

void iv_get_rot_mat_2d(float m[6], float cx, float cy, float angle_deg, float scale)
{
    const float theta = angle_deg * 0.017453294f;
    const float alpha = scale * cosf(theta), beta = scale * sinf(theta);
    m[0] = alpha;
    m[1] = beta;
    m[2] = (1 - alpha) * cx - beta * cy;
    m[3] = -beta;
    m[4] = alpha;
    m[5] = beta * cx + (1 - alpha) * cy;
}

void iv_warp_affine(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh, const float m[6])
{
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0)
        return;
    float a11 = 0, a12 = 0, a21 = 0, a22 = 0, b1 = 0, b2 = 0;
    const float det = m[0] * m[4] - m[1] * m[3];
    if (det != 0) {
        const double r = 1.0 / det;
        a11 = (float)(m[4] * r);
        a12 = (float)(-m[1] * r);
        a21 = (float)(-m[3] * r);
        a22 = (float)(m[0] * r);
        b1 = -(a11 * m[2] + a12 * m[5]);
        b2 = -(a21 * m[2] + a22 * m[5]);
    }
    const float xmax = (float)(sw - 1), ymax = (float)(sh - 1);
    for (int y = 0; y < dh; y++) {
        for (int x = 0; x < dw; x++) {
            float sx = a11 * (float)x + a12 * (float)y + b1;
            float sy = a21 * (float)x + a22 * (float)y + b2;
            /* Not a number samples the first column or row. */
            sx = !(sx > 0) ? 0 : sx > xmax ? xmax : sx;
            sy = !(sy > 0) ? 0 : sy > ymax ? ymax : sy;
            /* 9-bit fixed point in 64 bits: a source may be wider than 2^22. */
            const int64_t SX = (int64_t)(sx * 512), SY = (int64_t)(sy * 512);
            int x0 = (int)(SX >> 9), fx = (int)(SX & 511), y0 = (int)(SY >> 9), fy = (int)(SY & 511);
            /* Beyond 2^24 the float limits may round past the last pixel. */
            if (x0 >= sw) {
                x0 = sw - 1;
                fx = 0;
            }
            if (y0 >= sh) {
                y0 = sh - 1;
                fy = 0;
            }
            const uint8_t *row = src + (size_t)y0 * (size_t)sw;
            const int right = x0 + 1 < sw;
            const int p00 = row[x0], p01 = right ? row[x0 + 1] : p00;
            int p10 = p00, p11 = p01;
            if (y0 + 1 < sh) {
                p10 = row[(size_t)sw + x0];
                p11 = right ? row[(size_t)sw + x0 + 1] : p10;
            }
            const int top = p00 * 512 + (p01 - p00) * fx;
            const int bottom = p10 * 512 + (p11 - p10) * fx;
            dst[(size_t)y * (size_t)dw + x] = (uint8_t)((top * 512 + (bottom - top) * fy) >> 18);
        }
    }
}
