/* CPU tensor kernels of the plate network runtime: activations, bias and
 * batch normalisation, pooling, softmax with the table exponential,
 * up-sampling, reorg, conversions, matrix multiply, unfolding and depthwise
 * convolution. Tensors are channel-planar; formats are ffmt codes. */
#ifndef PLATENET_KERNELS_H
#define PLATENET_KERNELS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LOGISTIC = 0, RELU, RELIE, LINEAR, RAMP, TANH, PLSE, LEAKY, ELU, LOGGY,
    STAIR, HARDTAN, LHTAN
};

/* Static text. */
const char *get_activation_string(int a);
int get_activation(const char *s);

void activate_array_cpu(void *x, int n, int a, int ffmt);
void activate_array_f32_cpu(float *x, int n, int a);
void activate_array_i16_cpu(int16_t *x, int n, int a);

void add_bias_cpu(void *out, const void *bias, int n, int size, int stride, int ffmt);
void add_bias_a_cpu(void *out, const void *bias, int n, int size, int stride, int a, int ffmt);
void batchnorm_cpu(void *x, const void *mean, const void *variance, const void *scale,
                   const void *bias, int n, int size, int stride, int ffmt);
void batchnorm_a_cpu(void *x, const void *mean, const void *variance, const void *scale,
                     const void *bias, int n, int size, int stride, int a, int ffmt);

void avgpool_cpu(const void *in, int w, int h, int c, int in_stride, void *out, int batch,
                 int ffmt);
void maxpool_cpu(const void *in, int w, int h, int c, int in_plane, void *out, int out_w,
                 int out_h, int out_plane, int size, int stride, int pad, int enable, int ffmt);
/* add and out are float* for format 4 and int16_t* for 0x102. */
void shortcut_cpu(int w1, int h1, int c1, int add_stride, const void *add, int w2, int h2,
                  int c2, float alpha, float beta, int out_stride, void *out, int ffmt);
void softmax_cpu(const float *in, int n, int batch, int batch_offset, int groups,
                 int group_offset, int stride, float *out);
float fast_expf(float x);
float fast_expnf(float x);
/* The 160 table values: P0..P4 then N0..N4, 16 each. */
extern const float fast_exp_tables[160];
void upsample_cpu(void *in, int w, int h, int c, int in_stride, int out_stride, int stride,
                  int forward, float scale, void *out, int ffmt);
void reorg_cpu(const void *in, int w, int h, int c, int in_stride, int stride, void *out,
               int ffmt);
void flatten_cpu(const void *in, int size, int c, int in_stride, void *out, int ffmt);
void copy_cpu(const void *src, void *dst, int n);
void fill_cpu(float *x, int n, float value);
void float2fixed_cpu(int16_t *dst, const float *src, int n, int bits);
void fixed2float_cpu(float *dst, const int16_t *src, int n, int bits);
void float2half_cpu(void *dst, const float *src, int n);
void half2float_cpu(float *dst, const void *src, int n);

void gemm_cpu(void *ctx, int ffmt, int TA, int TB, int M, int N, int K, float ALPHA,
              float BETA, const void *A, int lda, const void *B, int ldb, void *C, int ldc);
void naive_sgemm_cpu(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda,
                     const float *B, int ldb, float BETA, float *C, int ldc);
void naive_igemm_cpu(int TA, int TB, int M, int N, int K, int ALPHA, const int16_t *A, int lda,
                     const int16_t *B, int ldb, int16_t BETA, int16_t *C, int ldc);
void im2col_cpu(const void *in, int channels, int h, int w, int in_stride, int k, int s, int p,
                void *col, int col_stride, int ffmt);
void im2row_cpu(const void *in, int channels, int h, int w, int in_stride, int k, int s, int p,
                void *rows, int unused, int ffmt);
void dwconv_cpu(void *ctx, int ffmt, const void *in, int w, int h, int c, int in_stride,
                const void *weights, int k, int s, int p, void *out, int out_w, int out_h,
                int out_stride, const void *bias, int activation);
void dwconv_f32_cpu(const float *in, int w, int h, int c, int in_stride, const float *weights,
                    int k, int s, int p, float *out, int out_w, int out_h, int out_stride,
                    const float *bias, int activation);
void dwconv_i16_cpu(const int16_t *in, int w, int h, int c, int in_stride,
                    const int16_t *weights, int k, int s, int p, int16_t *out, int out_w,
                    int out_h, int out_stride, const int16_t *bias, int activation);

#ifdef __cplusplus
}
#endif
#endif
