// Header probe of encoded pictures on arbitrary bytes: it must answer, never
// read past the input, and give positive sides when it accepts.
#include "dqvl1_image_probe.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);  // exact-size heap block for ASan
    int type = 0;
    uint32_t w = 0, h = 0;
    if (dqvl1_probe_picture(copy.data(), copy.size(), &type, &w, &h) == 0 && (w == 0 || h == 0))
        std::abort();
    return 0;
}
