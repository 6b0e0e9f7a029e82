// Position-keyed byte scrambling of the network images built into
// libfacesdk: the build's packer stores plain ^ key(offset), the loader
// applies the same function again.
#pragma once

#include <cstdint>

namespace dqf {

inline uint8_t network_scramble_key(uint64_t offset) {
    uint32_t x = static_cast<uint32_t>(offset) * 0x9E3779B1u;
    return static_cast<uint8_t>((x >> 24) ^ (offset >> 8) ^ 0xA5u);
}

}  // namespace dqf
