// Helpers of the bridge tests: H.264/H.265 access units built from NAL
// types, and a bridge started against the recording server fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtsvctl.h"

// Annex B access unit of NAL units with the given H.264 types (4-byte start
// codes, a few payload bytes each).
std::vector<uint8_t> h264_unit(const std::vector<int> &types);
// Same for H.265 NAL types (two-byte headers).
std::vector<uint8_t> h265_unit(const std::vector<int> &types);
std::vector<std::string> lines_with(const std::vector<std::string> &log, const std::string &prefix);
