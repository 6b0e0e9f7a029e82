// Fuzz target: wake datagrams of the UI command socket, parsed as the
// response worker parses what it receives.
#include <cstddef>
#include <cstdint>

#include "ml_uicp_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t index = 0, generation = 0;
    if (uicp_wake_pkt_parse(data, static_cast<int>(size > 4096 ? 4096 : size), &index, &generation) == 0 &&
        index >= UICP_RESP_ELEM_COUNT && index != 0xFFFFFFFFu)
        __builtin_trap();
    return 0;
}
