/* Fuzz target: the I/P scans of access units handed to the bridge, at every
 * alignment of the buffer. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "rtsvctl_internal.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    for (size_t shift = 0; shift < 4; shift++) {
        uint8_t *copy = malloc(size + shift + 1);
        if (copy == NULL)
            return 0;
        if (size)
            memcpy(copy + shift, data, size);
        rtsvctl_h264_is_idr(copy + shift, (uint32_t)size);
        rtsvctl_h265_is_idr(copy + shift, (uint32_t)size);
        free(copy);
    }
    return 0;
}
