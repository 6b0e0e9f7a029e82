// Fuzz target: the H.264 and H.265 parameter-set readers and the H.264
// slice-type reader, each on exactly the input bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvt_sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const int len = static_cast<int>(size);
    // Each reader gets a copy of its own: none may write into its input.
    std::vector<unsigned char> copy(data, data + size);
    int w = -7, h = -7;
    if (h264_get_resolution(copy.data(), len, &w, &h) == 0) {
        if (w <= 0 || h <= 0)
            __builtin_trap();
    } else if (w != -7 || h != -7) {
        __builtin_trap();  // failure writes nothing
    }
    int slice = -7;
    int r = h264_get_slice_type(copy.data(), len, &slice);
    if (r >= 0 && r != slice)
        __builtin_trap();
    unsigned int uw = 7, uh = 7;
    if (h265_get_resolution(copy.data(), len, &uw, &uh) != 0 && (uw != 7 || uh != 7))
        __builtin_trap();
    if (copy != std::vector<unsigned char>(data, data + size))
        __builtin_trap();
    return 0;
}
