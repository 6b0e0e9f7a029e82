// Parsed network image of the host NNIE stand-in (format in
// mpp_host_nnie_image.h) and the CPU program that stands in for a forward pass.
#pragma once

#include "hi_nnie.h"

#include <cstdint>
#include <vector>

namespace mpp_nnie {

struct Op {
    uint32_t code;
    uint32_t arg[15];
};

struct Program {
    std::vector<SVP_NNIE_NODE_S> inputs, outputs;
    uint32_t tmp_buf_size = 0;
    std::vector<Op> ops;
    std::vector<int32_t> constants;
};

// Parses and checks an image of `size` bytes; false for anything malformed.
bool parse_image(const uint8_t *data, uint64_t size, Program &out);

// One image's nodes as host memory: element (c, y, x) at
// base + (c * height + y) * stride + x * element size.
struct NodeView {
    uint8_t *base;
    uint32_t stride;
};

// Runs the program for one image: zeroes the outputs, then runs the ops.
void run_program(const Program &program, const NodeView *inputs, const NodeView *outputs);

}  // namespace mpp_nnie
