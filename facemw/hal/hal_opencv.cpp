// OpenCV codec wrappers: a JPEG, PNG, BMP, TIFF, WebP or PNM picture to NV21
// or I420 (cut to even sizes), and NV21 or I420 to JPEG. The chroma
// interleave of the decode runs over all OpenMP threads.
#include "hal_jpeg.h"
#include "hal_wrapper_yuv.h"

#include <cstring>
#include <exception>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bl_log.h"

#define HAL_ERR(fmt, ...) BL_LOG(BL_MOD_HAL, 1, fmt, ##__VA_ARGS__)

namespace {

// Decodes the whole picture even when flag is 0; that mode reports the sizes and writes no pixels,
// so a caller can size its buffer and call again with another flag. Returns 0 on success, 2 when
// the buffer is missing or too small, and -1 for other failures. The four dimensions are already
// filled in when 2 is returned.
int decode(const uint8_t *data, int length, int flag, HAL_OPENCV_DECODE_INFO *info) {
    // A one-row view of the caller's bytes, not a copy, so data must outlive it. The cast is
    // needed because cv::Mat takes a non-const pointer.
    cv::Mat wrapped(1, length, CV_8UC1, const_cast<uint8_t *>(data));
    if (wrapped.empty()) {
        HAL_ERR("buf empty \n");
        return -1;
    }
    // IMREAD_COLOR yields three BGR channels whatever the source holds, greyscale or alpha
    // included, which the I420 conversion below requires.
    cv::Mat picture = cv::imdecode(wrapped, cv::IMREAD_COLOR);
    if (picture.empty()) {
        HAL_ERR("buf empty \n");
        return -1;
    }
    // Clearing the low bit drops an odd last column or row, as 4:2:0 needs even sizes: 641x481
    // becomes 640x480. A picture one pixel wide or high becomes 0 and is refused.
    const int yw = picture.cols & ~1, yh = picture.rows & ~1;
    if (yw <= 0 || yh <= 0) {
        HAL_ERR("buf empty \n");
        return -1;
    }
    cv::Mat region = picture(cv::Rect(0, 0, yw, yh));
    if (region.empty()) {
        HAL_ERR("buf empty \n");
        return -1;
    }
    cv::Mat i420;
    cv::cvtColor(region, i420, cv::COLOR_BGR2YUV_I420);
    // The planes are copied through one pointer below, which works only if the rows follow each
    // other without gaps.
    if (i420.empty() || !i420.isContinuous()) {
        HAL_ERR("buf empty \n");
        return -1;
    }
    const uint32_t need = static_cast<uint32_t>(yw) * static_cast<uint32_t>(yh) * 3 / 2;
    // width and height keep the picture's uncut size; yuv_width and yuv_height describe the data
    // written and are the ones to use for plane offsets.
    info->width = static_cast<uint32_t>(picture.cols);
    info->height = static_cast<uint32_t>(picture.rows);
    info->yuv_width = yw;
    info->yuv_height = yh;
    if (flag == 0) {
        info->yuv_size = need;
        return 0;
    }
    if (info->yuv_data == nullptr || info->yuv_size < need) {
        HAL_ERR("yuv_size = %d\n", static_cast<int>(info->yuv_size));
        HAL_ERR("decode size = %d\n", static_cast<int>(need));
        return 2;
    }
    info->yuv_size = need;
    const uint8_t *src = i420.ptr<uint8_t>();
    const long n = static_cast<long>(yw) * yh;
    if (info->set_pixelfmt == BL_RAW_VDATA_NV21) {
        std::memcpy(info->yuv_data, src, static_cast<size_t>(n));
        // I420 holds all of U and then all of V, each a quarter of the luma size. For 640x480, n
        // is 307200, U starts there and V starts at 384000.
        const uint8_t *u = src + n, *v = src + n + n / 4;
        uint8_t *vu = info->yuv_data + n;
        // Each iteration writes only its own two bytes, V before U, so the threads need no
        // locking.
        const long pairs = n / 4;
#pragma omp parallel for schedule(static)
        for (long i = 0; i < pairs; ++i) {
            vu[2 * i] = v[i];
            vu[2 * i + 1] = u[i];
        }
    } else if (info->set_pixelfmt == BL_RAW_VDATA_YUV_420) {
        std::memcpy(info->yuv_data, src, need);
    } else {
        HAL_ERR("decode_info->set_pixelfmt = %d not support \n", static_cast<int>(info->set_pixelfmt));
        return -1;
    }
    return 0;
}

// Expects arguments already checked by opencv_encode_image. Converts to BGR first, then compresses
// at quality 90.
int encode(const uint8_t *yuv, int width, int height, uint8_t *out, int out_size, int type) {
    // OpenCV takes 4:2:0 as a one-channel image of one and a half times the height: 480 lines make
    // 720 rows. An even height keeps that division exact.
    cv::Mat view(height * 3 / 2, width, CV_8UC1, const_cast<uint8_t *>(yuv));
    if (view.empty()) {
        HAL_ERR("buf empty \n");
        return -1;
    }
    cv::Mat bgr;
    cv::cvtColor(view, bgr, type == 0 ? cv::COLOR_YUV2BGR_NV21 : cv::COLOR_YUV2BGR_I420);
    if (bgr.empty()) {
        HAL_ERR("buf empty \n");
        return -1;
    }
    std::vector<uint8_t> encoded;
    cv::imencode(".jpg", bgr, encoded, {cv::IMWRITE_JPEG_QUALITY, 90});
    if (encoded.empty()) {
        HAL_ERR("buf empty \n");
        return -1;
    }
    if (encoded.size() > static_cast<size_t>(out_size)) {
        HAL_ERR("error data_encode.size() = %ld out_size = %d\n", static_cast<long>(encoded.size()), out_size);
        return -1;
    }
    std::memcpy(out, encoded.data(), encoded.size());
    return 0;
}

}  // namespace

extern "C" int opencv_decode_image(const uint8_t *data, int length, int flag, HAL_OPENCV_DECODE_INFO *info) {
    if (data == nullptr || length <= 0 || info == nullptr) {
        HAL_ERR("input param error \n");
        return -1;
    }
    // Anything else would reach further readers of the library, some of
    // which abort the process on malformed input.
    if (!hal_picture_known(data, static_cast<size_t>(length))) {
        HAL_ERR("picture format not supported \n");
        return -1;
    }
    // The callers may be C code, which an exception must not reach. OpenCV's errors and failed
    // allocations both derive from std::exception and become -1 here.
    try {
        return decode(data, length, flag, info);
    } catch (const std::exception &e) {
        HAL_ERR("opencv error: %s\n", e.what());
        return -1;
    }
}

extern "C" int opencv_encode_image(const uint8_t *yuv, int width, int height, uint8_t *out, int out_size, int type) {
    if (yuv == nullptr || width <= 0 || height <= 0 || out == nullptr || out_size <= 0) {
        HAL_ERR("input param error \n");
        return -1;
    }
    if (width % 2 != 0 || height % 2 != 0) {
        HAL_ERR("error need 2 multiple width = %d height= %d \n", width, height);
        return -1;
    }
    if (type != 0 && type != 1) {
        HAL_ERR("input type = %d error \n", type);
        return -1;
    }
    try {
        return encode(yuv, width, height, out, out_size, type);
    } catch (const std::exception &e) {
        HAL_ERR("opencv error: %s\n", e.what());
        return -1;
    }
}

extern "C" int hal_wrapper_opencv_decode_image(const uint8_t *data, int length, int flag,
                                               HAL_OPENCV_DECODE_INFO *info) {
    if (data == nullptr || length <= 0 || info == nullptr) {
        HAL_ERR("input param error \n");
        return -1;
    }
    // The code 2 for a small buffer is folded into -1 here; callers who need to tell it apart must
    // use opencv_decode_image.
    if (opencv_decode_image(data, length, flag, info) != 0) {
        HAL_ERR("hal_wrapper_opencv_decode_image fail \n");
        return -1;
    }
    return 0;
}
