// Helpers of the end-to-end test and the load program: a free loopback port
// for the server, and a stream cut into access units at its delimiters.
#pragma once

#include <cstdint>
#include <vector>

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();
// The access units of an Annex B stream, each starting at its access-unit
// delimiter (H.264 type 9, H.265 type 35), start code included.
std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t> &stream, bool h265);
