/* Direct convolution at stride 1 over zero-padded copies of the input
 * planes: each output row of a few filters stays in L1 while every patch
 * position adds one shifted input row to it. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "kernels/conv_direct.h"
#include "kernels/simd.h"
#include "platenet/cfg.h"

/* Filters whose output rows are summed together. */
#define FILTER_BLOCK 4
/* Longest patch taken: beyond it the multiply's register tiles win. */
#define DIRECT_MAX_PATCH 80
/* Narrowest output row taken: narrower rows leave vector lanes idle; the
 * widest is bounded by the row sums kept on the stack. */
#define DIRECT_MIN_WIDTH 32
/* The static row of zeros in conv_direct_rows has this many floats, so a wider output row would
   read past its end. */
#define DIRECT_MAX_WIDTH 2048

/* The patch holds channels * k * k weights: k = 3 admits up to 80 / 9 = 8 channels, k = 5 up to 3,
   and k = 9 none, since the quotient is 0. Testing k first also keeps the division away from zero. */
int conv_direct_suits(int channels, int k, int s, int out_w)
{
    return s == 1 && k >= 2 && out_w >= DIRECT_MIN_WIDTH && out_w <= DIRECT_MAX_WIDTH &&
           channels > 0 &&
           channels <= DIRECT_MAX_PATCH / (k * k);
}

/* Row sums live in acc, ACC_STRIDE(out_w) apart, and go to the output planes
 * once complete: output planes lie a multiple of 4 KiB apart, and summing in
 * place there would make every load wait on the previous plane's store. */
#define ACC_STRIDE(out_w) ((size_t)(out_w) + 16)

static size_t padded_elements(int channels, int h, int w, int p)
{
    return (size_t)channels * (size_t)(h + 2 * p) * (size_t)(w + 2 * p);
}

/* Must match the layout conv_direct_rows assumes, with the sums right behind the padded planes.
   For 3 planes of 32 x 32 with p = 1 and k = 3 that is 3 * 34 * 34 + 4 * (32 + 16) = 3660 floats. */
size_t conv_direct_scratch(int channels, int h, int w, int p, int k)
{
    return padded_elements(channels, h, w, p) + FILTER_BLOCK * ACC_STRIDE(w + 2 * p - k + 1);
}

/* Works on the names of the enclosing function (in, scratch, h, w and so on). Clearing everything
   first makes the borders zero, so only the inner rows are copied; source planes lie in_stride
   elements apart, with their rows packed. */
#define PAD_PLANES(T)                                                                        \
    do {                                                                                     \
        int ph = h + 2 * p, pw = w + 2 * p;                                                  \
        const T *src = in;                                                                   \
        T *dst = scratch;                                                                    \
        memset(dst, 0, padded_elements(channels, h, w, p) * sizeof(T));                  \
        for (int c = 0; c < channels; ++c)                                                   \
            for (int y = 0; y < h; ++y)                                                      \
                memcpy(dst + ((size_t)c * ph + y + p) * pw + p,                              \
                       src + (size_t)c * in_stride + (size_t)y * w, (size_t)w * sizeof(T));  \
    } while (0)

/* Patch index t = (c * k + ky) * k + kx reads padded row (c, oy + ky) from
 * column kx; indices past the patch meet zero rows. */
PN_INLINE const void *patch_row(const char *padded, int t, int patch, int k, int oy, int ph,
                                int pw, const char *zeros, size_t es)
{
    if (t >= patch)
        return zeros;
    /* With k = 3, t = 14 gives channel 1, kernel row 1 and column 2. */
    int c = t / (k * k), ky = t / k % k, kx = t % k;
    return padded + (((size_t)c * ph + oy + ky) * pw + kx) * es;
}

/* Takes the filters in blocks of four and, for each output row, adds one weighted input row per
   patch index. Every output element has its own chain of additions in ascending t, so grouping
   filters or vectorising over x does not change its rounding; reordering the t loop would. */
PN_INLINE void conv_rows_f32(const float *padded, int patch, int k, int ph, int pw,
                             const float *weights, int k_pad, int filters, int out_w,
                             int y0, int y1, float *out, int out_plane, const float *zeros,
                             float *acc)
{
    size_t as = ACC_STRIDE(out_w);
    for (int f0 = 0; f0 < filters; f0 += FILTER_BLOCK) {
        int fb = filters - f0 < FILTER_BLOCK ? filters - f0 : FILTER_BLOCK;
        for (int oy = y0; oy < y1; ++oy) {
            memset(acc, 0, (size_t)FILTER_BLOCK * as * sizeof(float));
            for (int t = 0; t < k_pad; ++t) {
                /* The row starts at column kx, at most k - 1, and out_w = pw - k + 1 elements from
                   there still end inside the padded row. */
                const float *restrict r =
                    patch_row((const char *)padded, t, patch, k, oy, ph, pw,
                              (const char *)zeros, sizeof(float));
                /* A full block reads each input value once for all four filters. */
                if (fb == FILTER_BLOCK) {
                    float w0 = weights[(size_t)f0 * k_pad + t];
                    float w1 = weights[(size_t)(f0 + 1) * k_pad + t];
                    float w2 = weights[(size_t)(f0 + 2) * k_pad + t];
                    float w3 = weights[(size_t)(f0 + 3) * k_pad + t];
                    float *restrict o0 = acc, *restrict o1 = acc + as;
                    float *restrict o2 = acc + 2 * as, *restrict o3 = acc + 3 * as;
                    for (int x = 0; x < out_w; ++x) {
                        float v = r[x];
                        o0[x] = fmaf(w0, v, o0[x]);
                        o1[x] = fmaf(w1, v, o1[x]);
                        o2[x] = fmaf(w2, v, o2[x]);
                        o3[x] = fmaf(w3, v, o3[x]);
                    }
                } else {
                    /* The last filters, when the count is no multiple of four, take the same steps
                       one by one: 6 filters make a block of 4 and one of 2. */
                    for (int b = 0; b < fb; ++b) {
                        float wv = weights[(size_t)(f0 + b) * k_pad + t];
                        float *restrict ob = acc + b * as;
                        for (int x = 0; x < out_w; ++x)
                            ob[x] = fmaf(wv, r[x], ob[x]);
                    }
                }
            }
            /* oy counts from the top of the plane, not from y0, so calls for separate row ranges
               fill separate parts of the same output. */
            for (int b = 0; b < fb; ++b)
                memcpy(out + (size_t)(f0 + b) * out_plane + (size_t)oy * out_w, acc + b * as,
                       (size_t)out_w * sizeof(float));
        }
    }
}

/* Wraps one shared body in three functions that differ only in their target attribute, so the
   arithmetic is written once. It needs a macro called name_call that passes on the parameters
   under the names in the argument list. */
#define CONV_ROWS_FORMS(name, ...)                                                          \
    static void name##_generic(__VA_ARGS__) { name##_call; }                                    \
    PN_TARGET_AVX2 static void name##_avx2(__VA_ARGS__) { name##_call; }                        \
    PN_TARGET_AVX512 static void name##_avx512(__VA_ARGS__) { name##_call; }

#define F32_ARGS const float *padded, int patch, int k, int ph, int pw, const float *weights,   \
                 int k_pad, int filters, int out_w, int y0, int y1, float *out, int out_plane,    \
                 const float *zeros, float *acc
/* Must list the parameters of F32_ARGS in the order conv_rows_f32 takes them; a new parameter has
   to be added in all three places. */
#define conv_rows_f32_call                                                                     \
    conv_rows_f32(padded, patch, k, ph, pw, weights, k_pad, filters, out_w, y0, y1, out,       \
                  out_plane, zeros, acc)

#if PN_HAVE_X86_CLONES
CONV_ROWS_FORMS(conv_rows_f32, F32_ARGS)
#define PICK_FORM(name, ...)                                                                   \
    do {                                                                                       \
        int level = platenet_simd_enabled();                                                   \
        if (level >= 2)                                                                        \
            name##_avx512(__VA_ARGS__);                                                        \
        else if (level == 1)                                                                   \
            name##_avx2(__VA_ARGS__);                                                          \
        else                                                                                   \
            name##_generic(__VA_ARGS__);                                                       \
    } while (0)
#else
static void conv_rows_f32_generic(F32_ARGS) { conv_rows_f32_call; }
/* Keeps the call in conv_direct_rows the same when only the generic form is built. */
#define PICK_FORM(name, ...) name##_generic(__VA_ARGS__)
#endif

/* Has to run before conv_direct_rows, with the same shape and scratch, because the rows are read
   from the padded copy and not from in. */
void conv_direct_pad(int ffmt, const void *in, int channels, int h, int w, int in_stride, int p,
                     void *scratch)
{
    if (ffmt == FFMT_FLT32)
        PAD_PLANES(float);
}

/* The row sums sit in scratch as well, at a place that does not depend on y0, so two calls sharing
   one scratch must not run at the same time. */
void conv_direct_rows(int ffmt, void *scratch, int channels, int h, int w, int p, int k,
                      const void *weights, int k_pad, int filters, int y0, int y1, void *out,
                      int out_plane)
{
    int ph = h + 2 * p, pw = w + 2 * p;
    int out_w = pw - k + 1, patch = channels * k * k;
    /* Unsuitable shapes return with out untouched. The bound on y1 keeps the kernel's last row
       inside the padded plane: h = 32, p = 1 and k = 3 allow 32 rows. A patch longer than k_pad
       would leave some inputs without weights. */
    if (y0 < 0 || y1 > ph - k + 1 || y0 >= y1 || out_w < 1 || out_w > DIRECT_MAX_WIDTH ||
        patch > k_pad)
        return;
    if (ffmt == FFMT_FLT32) {
        /* Stands in for the input at patch indices from patch to k_pad - 1; being constant, it can
           be shared by all calls. */
        static const float zeros[DIRECT_MAX_WIDTH];
        const float *padded = scratch;
        float *acc = (float *)scratch + padded_elements(channels, h, w, p);
        PICK_FORM(conv_rows_f32, padded, patch, k, ph, pw, weights, k_pad, filters, out_w, y0,
                  y1, out, out_plane, zeros, acc);
    }
}
