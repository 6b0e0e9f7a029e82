// CPU crops and resizes into NNIE blobs: batches of face boxes, an
// aspect-preserving centred fit, a stretch, a resized patch in new chip
// memory, and the OpenCV crop-and-pad of the re-identification path.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "facesdk_records.h"
#include "hi_comm_ive.h"
#include "hi_comm_svp.h"

// Boxes first … last−1 (rect or head_rect) of one image into blob items
// 0 … last−first−1. Each box is clamped to the image and written back.
void batch_resize(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, std::vector<DenseBoxRect> &boxes,
                  size_t first, size_t last, bool use_rect, size_t channels);
// The same with box k taken from images[k].
void batch_resize(hiSVP_BLOB_S &blob, std::vector<hiSVP_IMAGE_S> &images,
                  std::vector<DenseBoxRect> &boxes, size_t first, size_t last, bool use_rect,
                  size_t channels);

// Fits the box into blob item 0 keeping its proportions, centred, the rest
// zero. Returns the rect as given.
Rect blob_resize(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, Rect &rect, size_t channels);

// Stretches the box over the whole of blob item 0.
void blob_resize_any(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, Rect &rect, size_t channels);

// A square of 1.5 times the larger side of lm_in.det_box.rect, converted to
// planar colour by the IVE into `scratch` and stretched over `output` (a
// square colour image); lm_out is lm_in in the output's pixels. The IVE
// memory argument is not used.
void yuv2face160(hiSVP_IMAGE_S &frame, LANDMARKS &lm_in, hiSVP_IMAGE_S &scratch,
                 hiSVP_IMAGE_S &output, LANDMARKS &lm_out, hiIVE_MEM_INFO_S &unused);
// The same square around `rect` into a colour blob (through `scratch`) and,
// while the engine converts, its luma straight into a grey blob. Returns the
// square.
Rect yuv2face160(hiSVP_IMAGE_S &frame, hiSVP_IMAGE_S &scratch, hiSVP_BLOB_S &colour,
                 hiSVP_BLOB_S &grey, Rect &rect, hiIVE_MEM_INFO_S &unused);

// The box resized to width × height × channels in new, flushed chip memory.
// The caller owns the returned image's block (free it with HI_MPI_SYS_MmzFree
// on plane 0's addresses).
hiSVP_IMAGE_S extract_patch_svp(hiSVP_IMAGE_S &image, Rect &rect, size_t width, size_t height,
                                size_t channels);

// Crops roi out of source (clipped to it), fits it into height × width
// (shrinking or enlarging with its proportions kept) and pads with zeros at
// the bottom and right.
void extract_patch_v2(cv::Rect_<int> roi, cv::Mat &source, cv::Mat &destination, int height,
                      int width, bool crop, bool resize);
