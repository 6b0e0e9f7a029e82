// Fuzz target of the enrolment picture path: JPEG header checks, decoding,
// padding to the even size and the NV21 conversion, on outside bytes.
#include "dqvl1_group.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The still-picture limits of the deployed mode, without starting the service.
    g_dqvl1_image_config.static_max_width = 1024;
    g_dqvl1_image_config.static_max_height = 576;
    static std::vector<uint8_t> nv21(1024 * 576 * 3);
    DQVL1_NV21_IMAGE_ST image{nv21.data(), static_cast<uint32_t>(nv21.size()), 0, 0, 0, 0};
    if (local3559a_daxface_convert_jpg_for_add_face(data, static_cast<uint32_t>(size), &image) == 0) {
        if (image.width <= 0 || image.height <= 0 || image.width % 2 != 0 ||
            static_cast<uint64_t>(image.size) > nv21.size())
            __builtin_trap();
    }
    return 0;
}
