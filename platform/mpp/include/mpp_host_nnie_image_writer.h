// C++ writer of host NNIE network images (format in mpp_host_nnie_image.h),
// shared by the packer in tools/ and the tests that build their own networks.
#ifndef MPP_HOST_NNIE_IMAGE_WRITER_H
#define MPP_HOST_NNIE_IMAGE_WRITER_H

#include "mpp_host_nnie_image.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace mpp_host {

struct NnieImageNode {
    uint32_t type;  // SVP_BLOB_TYPE_E value
    uint32_t width, height, channels;
    std::string name;
};

struct NnieImageDescription {
    std::vector<NnieImageNode> inputs, outputs;
    uint32_t tmp_buf_size = 4096;
    uint64_t total_size = 0;  // 0: no padding
    std::vector<std::vector<uint32_t>> ops;  // op code, then its arguments
    std::vector<int32_t> constants;

    void op(std::initializer_list<int64_t> words) {
        std::vector<uint32_t> w;
        for (int64_t v : words)
            w.push_back(static_cast<uint32_t>(v));
        ops.push_back(w);
    }
};

inline void nnie_image_put(std::vector<uint8_t> &out, uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// The image bytes; node ids count from 0 in each list. Names are cut to 31
// characters. Returns an empty vector when total_size is below the content.
inline std::vector<uint8_t> write_nnie_image(const NnieImageDescription &d) {
    std::vector<uint8_t> out(MPP_NNIE_IMAGE_MAGIC, MPP_NNIE_IMAGE_MAGIC + MPP_NNIE_IMAGE_MAGIC_LEN);
    nnie_image_put(out, 0);  // total size, filled below
    nnie_image_put(out, static_cast<uint32_t>(d.inputs.size()));
    nnie_image_put(out, static_cast<uint32_t>(d.outputs.size()));
    nnie_image_put(out, d.tmp_buf_size);
    nnie_image_put(out, static_cast<uint32_t>(d.ops.size()));
    nnie_image_put(out, static_cast<uint32_t>(d.constants.size()));
    for (const auto *list : {&d.inputs, &d.outputs}) {
        uint32_t id = 0;
        for (const NnieImageNode &n : *list) {
            for (uint32_t v : {n.type, n.width, n.height, n.channels, id++})
                nnie_image_put(out, v);
            char name[MPP_NNIE_IMAGE_NAME_LEN] = {};
            std::memcpy(name, n.name.data(), n.name.size() < sizeof name ? n.name.size() : sizeof name - 1);
            out.insert(out.end(), name, name + sizeof name);
        }
    }
    for (const auto &op : d.ops)
        for (size_t k = 0; k < 1 + MPP_NNIE_IMAGE_OP_ARGS; ++k)
            nnie_image_put(out, k < op.size() ? op[k] : 0);
    for (int32_t c : d.constants)
        nnie_image_put(out, static_cast<uint32_t>(c));
    if (d.total_size != 0) {
        if (d.total_size < out.size())
            return {};
        out.resize(d.total_size, 0);
    }
    const uint32_t total = static_cast<uint32_t>(out.size());
    std::memcpy(out.data() + 8, &total, 4);
    return out;
}

}  // namespace mpp_host

#endif /* MPP_HOST_NNIE_IMAGE_WRITER_H */
