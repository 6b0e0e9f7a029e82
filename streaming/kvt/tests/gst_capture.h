// Runs a gst-launch description to its end and keeps the buffers that reach
// its appsinks; shared by the depacketiser tests and benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using GstCaptured = std::map<std::string, std::vector<std::vector<uint8_t>>>;

// Buffers of the appsinks named in sinks, by name. false and *error set
// when the pipeline cannot be made or reports an error.
bool gst_capture(const std::string &description, const std::vector<std::string> &sinks,
                 GstCaptured *out, std::string *error);
