// Chip image memory of the face SDK: MMZ blocks, network blobs, chip images
// and their conversions to and from OpenCV matrices, the stand-alone media
// set-up and debugging aids. Free functions without state or locks.
#pragma once

#include "facesdk_chip.h"
#include "facesdk_records.h"
#include "hi_comm_ive.h"
#include "hi_comm_svp.h"
#include "hi_nnie.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Source name of the fatal checks of the image core.
constexpr const char *kCommonSource = "src/common/common";

// ---- Memory and blobs ------------------------------------------------------

// A cached block of `size` bytes (passed to the chip as 32 bits), not
// cleared; owned by the caller until mmz_free. Failure is fatal.
hiSVP_MEM_INFO_S mmz_alloc(uint64_t size);
void mmz_free(hiSVP_MEM_INFO_S &mem);
void mmz_flush(const hiSVP_MEM_INFO_S &mem);
// stride x count x height x channels bytes from the blob's start (32-bit
// product); 0 bytes makes no chip call.
void mmz_flush_blob(const hiSVP_BLOB_S &blob);
void mmz_flush_blob(const hiSVP_BLOB_S &blob, uint64_t bytes);
// 3 x stride 0 x height bytes from plane 0.
void mmz_flush_svp_image(const hiSVP_IMAGE_S &image);

// A blob of the node's type and shape for `count` images; memory owned by the
// caller (destroy_blob). Unknown blob types are fatal.
hiSVP_BLOB_S create_blob(const hiSVP_NNIE_NODE_S &node, uint64_t count);
hiSVP_BLOB_S create_blob_any(uint32_t width, uint32_t height, uint32_t channels, uint32_t count);
void destroy_blob(hiSVP_BLOB_S &blob);
// Takes an 8-bit node's shape (count 1, stride rounded to 32); fatal for
// other node types. Type and addresses stay.
void set_node(hiSVP_BLOB_S &blob, hiSVP_NNIE_NODE_S &node);
// Views: addresses only, nothing owned.
void set_mem(hiSVP_BLOB_S &blob, hiSVP_MEM_INFO_S &mem);
hiSVP_BLOB_S image2blob(hiSVP_IMAGE_S &image, uint32_t channels);
hiSVP_BLOB_S image2blobgray(hiSVP_IMAGE_S &image);
hiSVP_MEM_INFO_S ive2svp(const hiIVE_MEM_INFO_S &mem);
hiIVE_MEM_INFO_S svp2ive(const hiSVP_MEM_INFO_S &mem);

// ---- Chip images -------------------------------------------------------------

// Type 11 image of channels x height x stride bytes, planes back to back;
// owned by the caller (destroy_svp_image).
hiSVP_IMAGE_S create_svp_image(uint32_t height, uint32_t width, uint32_t stride, uint32_t channels);
// Deep copy by IVE DMA into a new block owned by the caller.
hiSVP_IMAGE_S clone_svp(hiSVP_IMAGE_S &image);
// View of the blob's first image (no copy).
void blob2svp(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &out);
// New interleaved matrix from a packed image (stride = width, planes back to
// back): CV_8UC3 for type 11, else CV_8UC1.
cv::Mat svp2cv(hiSVP_IMAGE_S &image);
// New flushed chip image owned by the caller; alignment 1, 4, 8, 16, 32 or 64
// (else fatal).
hiSVP_IMAGE_S cv2svp(cv::Mat &mat, int alignment);
// New packed flushed image; kind "YUV" converts it to YUV420SP.
hiSVP_IMAGE_S cv2svp(cv::Mat &mat, const std::string &kind);
// Copies the matrix into the blob's first image (no flush); shapes must match.
void cv2blob(cv::Mat &mat, hiSVP_BLOB_S &blob);
// Colour picture fitted top-left into width x height (zero padding).
cv::Mat load_image(const std::string &path, int width, int height, bool force);

// ---- Media system, debugging, errors ----------------------------------------

// sysinit and destroy_svp_image are declared in facesdk_chip.h.
void sysdeinit();
void signal_handler(int signo);

void write_blob_to_file(const std::string &path, hiSVP_BLOB_S blob);
void write_blob_to_file_lmk(const std::string &path, hiSVP_BLOB_S blob, std::vector<LANDMARKS> landmarks);
void draw_rects_landmarks(cv::Mat &image, std::vector<LANDMARKS> &landmarks);
// Static string naming an NNIE error code ("unknown error " for others).
const char *errstr(uint32_t code);
void warmup();

// Rounds up to a multiple of `to` (a power of two or not).
inline uint32_t round_up(uint32_t value, uint32_t to) { return (value + to - 1) / to * to; }
