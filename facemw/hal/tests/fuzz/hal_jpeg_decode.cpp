// Fuzz target: outside pictures through the TurboJPEG header read and decode
// and the OpenCV size query.
#include "hal_jpeg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The 1 MiB cap keeps size in range for the uint32_t and int casts below.
    if (size == 0 || size > (1u << 20))
        return 0;
    HAL_JPEG_HEADER_INFO header{};
    // The product is taken in 64 bits so two large sides cannot overflow; at most 4194304 pixels
    // go on to a full decode.
    if (hal_jpeg_decode_header(data, static_cast<uint32_t>(size), &header) == 0 && header.width > 0 &&
        header.height > 0 && static_cast<int64_t>(header.width) * header.height <= (1 << 22)) {
        std::vector<uint8_t> out(static_cast<size_t>(header.width) * header.height * 3 + 4096);
        HAL_DECODE_INFO info{};
        info.data = out.data();
        info.size = static_cast<uint32_t>(out.size());
        hal_wrapper_decode_jpeg(data, static_cast<int>(size), &info);
    }
    // yuv_data stays null with flag 0, which asks only for sizes.
    HAL_OPENCV_DECODE_INFO cv{};
    cv.set_pixelfmt = 6;
    opencv_decode_image(data, static_cast<int>(size), 0, &cv);
    return 0;
}
