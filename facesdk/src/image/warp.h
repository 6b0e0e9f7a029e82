// CPU warps into NNIE blobs: the matrix that places a face patch in a blob,
// the affine warp of a picture's planes into a blob, and the perspective
// warp from blob to blob, whole or in an n × n grid of tiles. Pixel
// arithmetic is OpenCV's bilinear warp with a replicated border; the
// workspace path runs the CPU operator kit held by Daxdnn_Opr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <opencv2/core.hpp>

#include "image/alignment.h"
#include "facesdk_records.h"
#include "hi_comm_svp.h"

// T(w/2, h/2) · [F] · S(w/112, h/112) · T(−M(c)) · M: a 112-unit window of
// M's output frame around c fills the blob. The last two values are unused.
AffineMatrix getWarpMat(const hiSVP_BLOB_S &blob, const AffineMatrix &M, Point2f c, bool flip,
                        unsigned long, unsigned long);

// Warps planes 0 … planes−1 (3 or 1) of img into the blob's planes, which lie
// plane_height × stride apart. M maps picture pixels to blob pixels. With a
// rect only its (truncated) size is used: the region starts at each plane's
// first byte.
void warp_affine(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, AffineMatrix M,
                 unsigned long plane_height, unsigned long planes, const Rect *rect);

// Warps item src_item of src into dst; H maps output pixels to source pixels.
// With a workspace the operator kit runs (a need above 9999 bytes is refused
// and dst is left alone); without, OpenCV.
void warp_perspective(const hiSVP_BLOB_S &src, const hiSVP_BLOB_S &dst, PersMatrix H,
                      unsigned long plane_height, char *workspace, unsigned long channels,
                      unsigned long src_item);

// One item of src into an n × n grid of tiles of item dst_item of dst; mats
// holds n·n·9 Q12 values, tile by tile, column by column.
void pers2blobs(const hiSVP_BLOB_S &src, const hiSVP_BLOB_S &dst, const int32_t *mats,
                char *workspace, unsigned long n, unsigned long channels, unsigned long src_item,
                unsigned long dst_item);

// Further members of the family.
void pers2blobs(const hiSVP_BLOB_S &src, const hiSVP_BLOB_S &dst, unsigned long n,
                const int32_t *mats);
void warpPerspective(const hiSVP_BLOB_S &src, const hiSVP_BLOB_S &dst, const cv::Mat &H);
void warp2blobs(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, const AffineMatrix &M,
                Point2f c, unsigned long size, bool flip);
void warp2blobs(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, const AffineMatrix &M,
                Point2f c, bool flip, unsigned long n, unsigned long planes, unsigned long item,
                const Rect *rect);
void warpAffine(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, const cv::Mat &M);
// Returns a copy of the written plane (the caller owns it).
cv::Mat warpAffinegray(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, const cv::Mat &M);

enum BorderMode {
    REPLICATE = 0,
    REFLECT = 1,
    REFLECT_101 = 2,
    WRAP = 3,
    CONSTANT = 4,
    TRANSPARENT = 5,
    ISOLATED = 6,
};

// Index i mapped into [0, n) by the border mode; −1 for CONSTANT outside.
int get_real_coord(int i, int n, BorderMode mode);

// Float bilinear affine warp of N items of C planes (item n at n·C·IH·IW in
// src and n·C·OH·OW in dst); M maps output to source coordinates. Samples
// outside a CONSTANT border count as 0.
void warpaffine_naive(const float *src, const float *M, float *dst, int N, int C, int IH, int IW,
                      int OH, int OW, BorderMode mode);

// count floats of test data in [0, 10).
void init(float *values, size_t count);

// CPU operator kit: one perspective-warp operator (bilinear, replicated
// border, planar tensors), created once per process.
class Daxdnn_Opr {
public:
    enum class Format { NCHW, NHWC };
    struct Tensor {  // {1, C, H, W} bytes, rows W bytes apart
        uint8_t *data;
        size_t c, h, w;
    };
    struct WarpPerspectiveOp {
        Format format = Format::NCHW;
        // Columns actually written per output row (the rest of a row's
        // tensor width is padding left untouched).
        size_t workspace_in_bytes(const Tensor &src, const Tensor &dst) const;
        void exec(const Tensor &src, const float *H, const Tensor &dst, size_t dst_cols,
                  char *workspace) const;
    };

    static Daxdnn_Opr *instance();
    const WarpPerspectiveOp &op() const { return op_; }

    static Daxdnn_Opr *_instance;
    static std::mutex _ll_daxdnn_mutex;

private:
    Daxdnn_Opr() = default;
    WarpPerspectiveOp op_;
};

// Largest workspace the kit may use.
constexpr size_t kMaxWarpWorkspace = 9999;
