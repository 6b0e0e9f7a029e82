// Test networks for the face SDK's NNIE tests: images written with the
// stand-in's writer and loaded through the built-in (scrambled) path.
#pragma once

#include "models/network_scramble.h"
#include "models/nnie_model.h"
#include "mpp_host_nnie_image_writer.h"

#include <memory>
#include <vector>

inline std::vector<unsigned char> scrambled(const mpp_host::NnieImageDescription &d) {
    std::vector<unsigned char> bytes = mpp_host::write_nnie_image(d);
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] ^= dqf::network_scramble_key(k);
    return bytes;
}

inline std::shared_ptr<NNIEModel> load_test_network(const mpp_host::NnieImageDescription &d, unsigned long batch) {
    std::vector<unsigned char> bytes = scrambled(d);
    return NNIEModel::make_from_binary_stream(bytes.data(), bytes.size(), batch);
}

inline hiSVP_NNIE_NODE_S make_node(SVP_BLOB_TYPE_E type, uint32_t w, uint32_t h, uint32_t c) {
    hiSVP_NNIE_NODE_S n{};
    n.enType = type;
    n.unShape.stWhc.u32Width = w;
    n.unShape.stWhc.u32Height = h;
    n.unShape.stWhc.u32Chn = c;
    return n;
}

// One grey input pixel, one output value that copies it.
inline mpp_host::NnieImageDescription tiny_network() {
    mpp_host::NnieImageDescription d;
    d.inputs = {{SVP_BLOB_TYPE_U8, 1, 1, 1, "data"}};
    d.outputs = {{SVP_BLOB_TYPE_S32, 1, 1, 1, "out"}};
    d.op({MPP_NNIE_OP_COPY, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 4096, 0});
    return d;
}
