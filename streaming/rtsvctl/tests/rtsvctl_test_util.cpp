// Helpers of the bridge tests.
#include "rtsvctl_test_util.h"

// Builds small access units with proper NAL headers and filler payload, and picks log lines by
// prefix in their original order.
std::vector<uint8_t> h264_unit(const std::vector<int> &types)
{
    std::vector<uint8_t> unit;
    for (int type : types) {
        // Type 5 gives the header byte 0x65.
        unit.insert(unit.end(), {0, 0, 0, 1, static_cast<uint8_t>(0x60 | type), 0x88, 0x84, 0x21});
    }
    return unit;
}

std::vector<uint8_t> h265_unit(const std::vector<int> &types)
{
    std::vector<uint8_t> unit;
    // The type sits one bit up: 19 gives 0x26.
    for (int type : types)
        unit.insert(unit.end(), {0, 0, 1, static_cast<uint8_t>(type << 1), 0x01, 0xAF, 0x09});
    return unit;
}

std::vector<std::string> lines_with(const std::vector<std::string> &log, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &line : log)
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}
