/* Unfolding of the output rows oy0 .. oy1 - 1 only: the column matrix of
 * those rows, (oy1 - oy0) * out_w columns, rows col_stride apart. */
#ifndef PLATENET_IM2COL_ROWS_H
#define PLATENET_IM2COL_ROWS_H

#ifdef __cplusplus
extern "C" {
#endif

void im2col_rows_cpu(const void *in, int channels, int h, int w, int in_stride, int k, int s,
                     int p, int oy0, int oy1, void *col, int col_stride, int ffmt);

#ifdef __cplusplus
}
#endif
#endif
