/* Float direct convolution at stride 1 for layers whose patch is short (few
 * input channels): no column matrix, the same sums in the same order as
 * unfolding followed by the matrix multiply, so the results are that path's
 * bits. (In fix16 the multiply's pair products beat it.) */
#ifndef PLATENET_CONV_DIRECT_H
#define PLATENET_CONV_DIRECT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when conv_direct_rows takes this shape: stride 1, a kernel of 2 or
 * more, rows wide enough to vectorise and a patch short enough that the
 * column matrix would cost more than the sums. */
int conv_direct_suits(int channels, int k, int s, int out_w);
/* Scratch floats of the direct form: the zero-padded input planes, then
 * the row sums of a block of filters. */
size_t conv_direct_scratch(int channels, int h, int w, int p, int k);
/* Copies the input planes with p zeros around each to the start of
 * scratch; ffmt is FFMT_FLT32 (other formats: no effect, as for
 * conv_direct_rows). */
void conv_direct_pad(int ffmt, const void *in, int channels, int h, int w, int in_stride, int p,
                     void *scratch);
/* Output rows y0 .. y1 - 1 of every filter from the padded planes in
 * scratch (the rest of scratch holds the row sums):
 * out(f, oy, ox) for f < filters = the sum over patch index t < k_pad of
 * weights[f * k_pad + t] times the unfolded input (zero beyond the patch and
 * outside the plane), in ascending t: float with one fused multiply-add per
 * step from +0. Planes are out_plane apart, rows out_w = w + 2p - k + 1
 * long. */
void conv_direct_rows(int ffmt, void *scratch, int channels, int h, int w, int p, int k,
                      const void *weights, int k_pad, int filters, int y0, int y1, void *out,
                      int out_plane);

#ifdef __cplusplus
}
#endif
#endif
