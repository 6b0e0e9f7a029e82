// OpenCL warps of the feature model: eight affine patches of a face crop into
// the alignment network's input, then their perspective correction (whole or
// per tile) into the feature network's input. Fixed-point bilinear arithmetic
// with a replicated border; CPU reference routines compute the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/alignment.h"
#include "opencl/opencl.h"

// The kernel text compiled by build_program_cl.
extern const char warp_cl[];

// State of one OpenCL warp, owned by the model that creates it together with
// the output memory it writes into.
struct warpTrans_cl {
    int src_rows = 0, src_cols = 0, src_step = 0;
    int OH = 0, OW = 0;
    int C = 0;
    int N = 0;
    int line = 0;
    int dStep = 0;
    int grid = 0;
    short *wtab_cpu = nullptr;     // 32 x 32 x 4 Q15 weights (8192 bytes)
    float *mat_cpu = nullptr;      // N x 6 (affine) or N x grid² x 9 floats
    int32_t *pDelta = nullptr;     // N x 2 x OW (affine only)
    unsigned char *dst_cpu = nullptr;  // N x C x OH x dStep bytes, the creator's
    unsigned char *src_cpu = nullptr;  // perspective: the affine state's dst_cpu
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    cl_mem dst = nullptr, wtab = nullptr, mat = nullptr, delta = nullptr;
    cl_mem src = nullptr;  // perspective: the affine state's dst buffer
    cl_kernel kernel = nullptr;
    // Set once set-up succeeded; process routines refuse a state without it.
    bool ready = false;
    bool owns_context = false;  // affine state: device, context, queue, program
};

// The device to use: the first GPU device of the last platform that has one;
// without any GPU the same rule over devices of any type (a CPU runtime).
// Null when there is no device at all.
cl_device_id create_device_cl();
// The same choice, naming itself in its messages.
cl_device_id create_device();

// The program built from warp_cl for the device, or null (with the build log
// on stderr) when it does not build.
cl_program build_program_cl(cl_context context, cl_device_id device);
// The program built from the kernel text in the file at path (uchar
// samples), or null when the file cannot be read or does not build.
cl_program build_program(cl_context context, cl_device_id device, const char *path);
// The program built from a device binary, or null.
cl_program create_program_from_binary(cl_context context, cl_device_id device,
                                      const std::vector<unsigned char> &binary);

// Affine state over output memory of N x C x OH x dStep bytes (8 x 3 x 72 x
// 96). Returns 0, or an OpenCL error (the state then refuses to process).
int affine_cl_initialze(warpTrans_cl *st, unsigned long dst_mem);
// Warps N patches of one three-plane source (planes rows x step bytes, back
// to back) into dst_cpu; mats map source to output pixels. Returns 0 when
// dst_cpu holds the new patches, else the OpenCL error (dst_cpu unreliable).
int affine_cl_process(warpTrans_cl *st, unsigned char *src, int rows, int cols, int step,
                      const AffineMatrix *mats);
void affine_cl_release(warpTrans_cl *st);

// Perspective state reading the affine state's output, writing N x C x OH x
// dStep bytes at dst_mem; grid 1 or 4. Returns 0 or an OpenCL error.
int perspective_cl_initialze(warpTrans_cl *st, warpTrans_cl *affine, unsigned long dst_mem, int grid);
// mats[n]: 9·grid² Q12 corrections of patch n, tile by tile, column by
// column. Returns 0 when dst_cpu holds the result, else the OpenCL error.
int perspective_cl_process(warpTrans_cl *st, int32_t *const *mats);
void perspective_cl_release(warpTrans_cl *st);

// Tables. Each returns 0; the malloc'd blocks belong to the caller.
int interTab_creatAndInitialize(short **table);
int AdeltaAndBdelta_n_initialize(const float *mats, int N, int OW, int32_t *deltas);
int AdeltaAndBdelta_initialize(const float *m, int OW, int32_t **out);

// CPU references of the remap kernels (same arguments, same arithmetic).
void remapBilinear_8U_NC_cl(const unsigned char *src, int batchSize, int src_channels, int src_rows,
                            int src_cols, int src_step, unsigned char *dst, int dst_rows, int dst_cols,
                            int dst_step, const int32_t *delta, const float *M, const short *wtab);
void remapBilinear_8U_cl(const unsigned char *src, int batchSize, int src_channels, int src_rows,
                         int src_cols, unsigned char *dst, int dst_rows, int dst_cols,
                         const int32_t *delta, const float *M, const short *wtab);
// One plane of one patch, rows src_cols·src_channels (source) and
// dst_cols·src_channels (output) bytes apart; only in-range samples written.
void remapBilinear_spective_8U_cl(const unsigned char *src, int src_channels, int src_rows, int src_cols,
                                  unsigned char *dst, int dst_rows, int dst_cols, const double *M,
                                  const short *wtab);
void remapBilinear_spective_8U_f32_cl(const unsigned char *src, int src_channels, int src_rows,
                                      int src_cols, unsigned char *dst, int dst_rows, int dst_cols,
                                      const float *M, const short *wtab);
// Kernel remapBilinear_perspective_8U_NC_cl, writing only in-range samples.
void remapBilinear_spective_8U_NC_f32_cl(const unsigned char *src, int batchSize, int src_channels,
                                         int src_rows, int src_cols, int src_step, unsigned char *dst,
                                         int dst_rows, int dst_cols, int dst_step, const float *M,
                                         const short *wtab);
// Kernel remapBilinear_perspective_8U_NC_grid_cl.
void remapBilinear_perspective_8U_NC_grid_f32_cl(const unsigned char *src, int batchSize,
                                                 int src_channels, int src_rows, int src_cols,
                                                 int src_step, unsigned char *dst, int dst_rows,
                                                 int dst_cols, int dst_step, const float *M,
                                                 const short *wtab, int grid);

namespace dqf {
// The grid-corrected tile matrices of one patch as perspective_cl_process
// builds them (9·grid² floats, output -> source), for the CPU references.
void perspective_tile_mats(const int32_t *q, int grid, int OW, int OH, float *out);
}  // namespace dqf
