// IVE jobs of the face SDK (colour conversion, DMA crops, resizes into blobs)
// and the rules that turn a face box into a rectangle the engine accepts.
#pragma once

#include "chip/chip.h"

#include <cstdint>
#include <vector>

// Starts a conversion of rect (at least 64 x 64) of a YUV420SP source into a
// type 11 destination, not instant; the caller waits with ive_csc_query.
int ive_csc(hiSVP_IMAGE_S &src, hiSVP_IMAGE_S &dst, Rect &rect, int &handle);
// Waits for the handle, then flushes width x height x 3 bytes of dst.
void ive_csc_query(hiSVP_IMAGE_S &src, hiSVP_IMAGE_S &dst, Rect &rect, int &handle);
// Blocking query, repeated after 100 us while the engine reports its query
// time-out; returns the last answer.
int wait_ive_handle(int handle);
// Starts the luma and chroma DMA copies of rect into dst's planes 0 and 1.
int dma_yuv(hiSVP_IMAGE_S &src, hiSVP_IMAGE_S &dst, Rect &rect, int &luma_handle, int &chroma_handle);
// Converts and waits (dst becomes type 11 / type 2).
int yuv2bgr(hiSVP_IMAGE_S &src, hiSVP_IMAGE_S &dst, Rect &rect);
int bgr2yuv(hiSVP_IMAGE_S &src, hiSVP_IMAGE_S &dst);

void blob_resize_ive(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, Rect &rect, hiIVE_MEM_INFO_S &assist);
void blob_resize_ive_grey(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, Rect &rect, hiIVE_MEM_INFO_S &assist);
void ive_batch_resize_grey(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, std::vector<DenseBoxRect> &boxes,
                           unsigned long first, unsigned long last, hiIVE_MEM_INFO_S &assist, bool use_rect,
                           bool align);
void ive_batch_resize_grey(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, std::vector<DenseBoxRect> &boxes,
                           std::vector<unsigned long> indices, unsigned long first, unsigned long last,
                           hiIVE_MEM_INFO_S &assist, bool use_rect, bool align);
void ive_batch_resize_grey(hiSVP_BLOB_S &blob, std::vector<hiSVP_IMAGE_S> &images, std::vector<DenseBoxRect> &boxes,
                           hiIVE_MEM_INFO_S &assist, bool use_rect, bool align);
void batch_resize_ive_grey(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, std::vector<DenseBoxRect> &boxes,
                           unsigned long first, unsigned long last, hiIVE_MEM_INFO_S &assist, bool use_rect,
                           bool align);

Rect aligned_rect(Rect &rect, uint64_t height, uint64_t width, int alignment);
Rect aligned_rect_kuan(Rect &rect, uint64_t height, uint64_t width, int alignment);
Rect aligned_rect_for_csc(Rect &rect, uint64_t height, uint64_t width);
Rect min_rect_for_csc(Rect rect, uint64_t height, uint64_t width);

// Byte offsets of a rectangle's corner into a plane: luma (single precision,
// one fused multiply-add) and YUV420SP chroma (double precision).
uint64_t luma_offset(const Rect &rect, uint32_t stride);
uint64_t chroma_offset(const Rect &rect, uint32_t stride);
