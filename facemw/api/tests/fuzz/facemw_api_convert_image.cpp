// Picture conversion on arbitrary bytes: it must answer without reading
// past the input or writing past its buffer, and an accepted picture (also
// one turned by its EXIF orientation) gives an NV21 frame of even sides
// within the limits.
#include "dqvl1_convert.h"

#include "bl_memory.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    std::vector<uint8_t> copy(data, data + size);  // exact-size heap block for ASan
    DQVL1_FRAME_ST frame{};
    if (dqvl1_convert_image_to_nv21(copy.data(), static_cast<int32_t>(copy.size()), &frame) != 0)
        return 0;
    if (frame.width < DQVL1_CONVERT_MIN_SIDE || frame.width > DQVL1_CONVERT_MAX_SIDE ||
        frame.height < DQVL1_CONVERT_MIN_SIDE || frame.height > DQVL1_CONVERT_MAX_SIDE || frame.width % 2 != 0 ||
        frame.height % 2 != 0)
        std::abort();
    bl_free(reinterpret_cast<void *>(frame.u.data));
    return 0;
}
