/* Grouped softmax and the table-driven exponential it uses. */
#include <float.h>
#include <stddef.h>
#include <stdint.h>

#include "kernels/fixed_point.h"
#include "platenet/kernels.h"

/* exp(+-i * 16^d / 4096) to six significant digits: P0..P4, then N0..N4. */
const float fast_exp_tables[160] = {
    /* P0 */ 1.0f, 1.00024f, 1.00049f, 1.00073f, 1.00098f, 1.00122f, 1.00147f, 1.00171f, 1.00196f, 1.0022f, 1.00244f, 1.00269f, 1.00293f, 1.00318f, 1.00342f, 1.00367f,
    /* P1 */ 1.0f, 1.00391f, 1.00784f, 1.01179f, 1.01575f, 1.01972f, 1.02371f, 1.02772f, 1.03174f, 1.03578f, 1.03984f, 1.04391f, 1.04799f, 1.05209f, 1.05621f, 1.06034f,
    /* P2 */ 1.0f, 1.06449f, 1.13315f, 1.20623f, 1.28403f, 1.36684f, 1.45499f, 1.54883f, 1.64872f, 1.75505f, 1.86825f, 1.98874f, 2.117f, 2.25353f, 2.39888f, 2.55359f,
    /* P3 */ 1.0f, 2.71828f, 7.38906f, 20.0855f, 54.5981f, 148.413f, 403.429f, 1096.63f, 2980.96f, 8103.08f, 22026.5f, 59874.1f, 162755.0f, 442413.0f, 1.2026e+06f, 3.26902e+06f,
    /* P4 */ 1.0f, 8.88611e+06f, 7.8963e+13f, 7.01674e+20f, 6.23515e+27f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f, 5.54062e+34f,
    /* N0 */ 1.0f, 0.999756f, 0.999512f, 0.999268f, 0.999024f, 0.99878f, 0.998536f, 0.998292f, 0.998049f, 0.997805f, 0.997562f, 0.997318f, 0.997075f, 0.996831f, 0.996588f, 0.996345f,
    /* N1 */ 1.0f, 0.996101f, 0.992218f, 0.98835f, 0.984496f, 0.980658f, 0.976835f, 0.973027f, 0.969233f, 0.965455f, 0.961691f, 0.957941f, 0.954207f, 0.950487f, 0.946781f, 0.94309f,
    /* N2 */ 1.0f, 0.939413f, 0.882497f, 0.829029f, 0.778801f, 0.731616f, 0.687289f, 0.645649f, 0.606531f, 0.569783f, 0.535261f, 0.502832f, 0.472367f, 0.443747f, 0.416862f, 0.391606f,
    /* N3 */ 1.0f, 0.367879f, 0.135335f, 0.0497871f, 0.0183156f, 0.00673795f, 0.00247875f, 0.000911882f, 0.000335463f, 0.00012341f, 4.53999e-05f, 1.67017e-05f, 6.14421e-06f, 2.26033e-06f, 8.31529e-07f, 3.05902e-07f,
    /* N4 */ 1.0f, 1.12535e-07f, 1.26642e-14f, 1.42516e-21f, 1.60381e-28f, 1.80485e-35f, 2.03048e-42f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
};

/* Splits m, a count of 1/4096 steps, into five 4-bit digits and multiplies one table factor for
   each, since exp(a + b) = exp(a) * exp(b). For 1.5, m is 6144 = 0x1800: digit 1 gives 2.71828,
   digit 8 gives 1.64872, the rest give 1, and the product is about 4.4817. Only the low 20 bits
   are read, so the argument's magnitude must stay below 256. */
static float exp_from_digits(uint32_t m, const float *t)
{
    const float *t0 = t, *t1 = t + 16, *t2 = t + 32, *t3 = t + 48, *t4 = t + 64;
    float a = t1[(m >> 4) & 15] * t2[(m >> 8) & 15];
    float b = t3[(m >> 12) & 15] * t4[(m >> 16) & 15];
    return (a * b) * t0[m & 15];
}

float fast_expf(float x)
{
    int32_t a = trunc_i32(x * 4096.0f);
    if (a >= 0)
        return exp_from_digits((uint32_t)a, fast_exp_tables);
    /* The negative rows start 80 entries in, after five rows of 16. Negating in unsigned
       arithmetic is defined even for the lowest int32_t. */
    return exp_from_digits(0u - (uint32_t)a, fast_exp_tables + 80);
}

/* For arguments of zero or less only: the count is negated without testing its sign. For -0.5 it
   is 2048 = 0x800, which selects 0.606531. */
float fast_expnf(float x)
{
    int32_t a = trunc_i32(x * 4096.0f);
    return exp_from_digits(0u - (uint32_t)a, fast_exp_tables + 80);
}

void softmax_cpu(const float *in, int n, int batch, int batch_offset, int groups,
                 int group_offset, int stride, float *out)
{
    if (n <= 0 || batch <= 0 || groups <= 0)
        return;
    for (int b = 0; b < batch; ++b)
        for (int g = 0; g < groups; ++g) {
            /* Input and output share one layout, and each element is read before its place is
               written, so out may be the same array as in. */
            size_t base = (size_t)b * batch_offset + (size_t)g * group_offset;
            const float *x = in + base;
            float *y = out + base;
            /* Subtracting the largest value keeps every exponent at or below zero. For finite
               inputs the largest element contributes exactly 1, so the sum is at least 1 and its
               reciprocal is finite. */
            float largest = -FLT_MAX;
            for (int i = 0; i < n; ++i)
                if (x[(size_t)i * stride] > largest)
                    largest = x[(size_t)i * stride];
            float sum = 0.0f;
            int i = 0;
            /* Blocks of four need adjacent elements. They group the sum differently from the loop
               below, so low bits may depend on stride. */
            if (stride == 1 && n >= 4) {
                for (; i + 4 <= n; i += 4) {
                    float e0 = fast_expnf(x[i] - largest);
                    float e1 = fast_expnf(x[i + 1] - largest);
                    float e2 = fast_expnf(x[i + 2] - largest);
                    float e3 = fast_expnf(x[i + 3] - largest);
                    y[i] = e0;
                    y[i + 1] = e1;
                    y[i + 2] = e2;
                    y[i + 3] = e3;
                    sum += (e0 + e1) + (e2 + e3);
                }
            }
            for (; i < n; ++i) {
                float e = fast_expnf(x[(size_t)i * stride] - largest);
                y[(size_t)i * stride] = e;
                sum += e;
            }
            float inv = 1.0f / sum;
            /* A second pass is needed because the sum is complete only after every exponential has
               been stored. */
            for (int j = 0; j < n; ++j)
                y[(size_t)j * stride] *= inv;
        }
}
