// Addresses and shapes of chip images and blobs as CPU byte planes: the
// blob rule (item n, channel c at ((n·channels + c)·height)·stride) and the
// SDK's plane rule for images (plane k at plane 0 + k·height·stride 0).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/resize.h"
#include "hi_comm_svp.h"

namespace dqf {

inline uint8_t *vaddr(uint64_t a) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a)); }

inline uint32_t blob_width(const hiSVP_BLOB_S &b) { return b.unShape.stWhc.u32Width; }
inline uint32_t blob_height(const hiSVP_BLOB_S &b) { return b.unShape.stWhc.u32Height; }
inline uint32_t blob_channels(const hiSVP_BLOB_S &b) { return b.unShape.stWhc.u32Chn; }

// Channel c of item n of a blob, counting `channels` planes per item.
inline daxcv::BytePlane blob_plane(const hiSVP_BLOB_S &b, size_t n, size_t c, size_t channels) {
    const size_t h = blob_height(b), s = b.u32Stride;
    return {vaddr(b.u64VirAddr) + ((n * channels + c) * h) * s, h, blob_width(b), s};
}

// rows × cols window of plane c of an image at (x, y), by the plane rule.
inline daxcv::BytePlane image_window(const hiSVP_IMAGE_S &img, size_t c, size_t x, size_t y,
                                     size_t rows, size_t cols) {
    const size_t s = img.au32Stride[0];
    return {vaddr(img.au64VirAddr[0]) + x + s * (y + img.u32Height * c), rows, cols, s};
}

}  // namespace dqf
