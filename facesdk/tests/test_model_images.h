// Test helper: network images for the host NNIE stand-in whose outputs the
// test sets (fills, constants and copies of the inputs), written as
// enciphered model files the way the library reads them; temporary folders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "models/rc4.h"
#include "hi_comm_svp.h"
#include "mpp_host_nnie_image.h"
#include "mpp_host_nnie_image_writer.h"

namespace testimg {

struct Node {
    uint32_t type;  // SVP_BLOB_TYPE_*
    uint32_t width, height, channels;
};

struct Network {
    std::vector<Node> inputs, outputs;
    std::vector<std::vector<uint32_t>> ops;  // op code then arguments
    std::vector<int32_t> constants;

    // Node references of the ops: an input's or an output's own index.
    uint32_t in(uint32_t k) const { return k; }
    uint32_t out(uint32_t k) const { return k; }

    void fill(uint32_t node, int32_t value) { ops.push_back({MPP_NNIE_OP_FILL, node, static_cast<uint32_t>(value)}); }
    // Element k of node (c, y, x order) = values[k].
    void constant(uint32_t node, const std::vector<int32_t> &values) {
        ops.push_back({MPP_NNIE_OP_CONST, node, static_cast<uint32_t>(constants.size())});
        constants.insert(constants.end(), values.begin(), values.end());
    }
    void copy(uint32_t from, uint32_t to, uint32_t in_c, uint32_t in_y, uint32_t in_x, uint32_t out_c,
              uint32_t out_y, uint32_t out_x, uint32_t width, uint32_t height, uint32_t channels, int32_t scale,
              int32_t offset) {
        ops.push_back({MPP_NNIE_OP_COPY, from, to, in_c, in_y, in_x, out_c, out_y, out_x, width, height, channels,
                       static_cast<uint32_t>(scale), static_cast<uint32_t>(offset)});
    }

    std::vector<unsigned char> image() const {
        mpp_host::NnieImageDescription d;
        uint32_t id = 0;
        for (const auto *list : {&inputs, &outputs})
            for (const Node &n : *list)
                (list == &inputs ? d.inputs : d.outputs)
                    .push_back({n.type, n.width, n.height, n.channels, "node" + std::to_string(id++)});
        d.tmp_buf_size = 64;
        d.ops = ops;
        d.constants = constants;
        return mpp_host::write_nnie_image(d);
    }

    // Writes the image enciphered with the library's model-file key.
    bool write_model_file(const std::string &path) const {
        const std::string plain = path + ".plain";
        const auto bytes = image();
        FILE *f = std::fopen(plain.c_str(), "wb");
        if (f == nullptr)
            return false;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        std::fclose(f);
        RC4 cipher;
        cipher.set_key(dqf::model_file_key(), dqf::kModelFileKeyLength);
        const bool ok = written && cipher.encryption(plain, path);
        std::remove(plain.c_str());
        return ok;
    }
};

// Fixed-point Q12 value of a float, as the networks emit it.
inline int32_t q12(double v) {
    return static_cast<int32_t>(v * 4096.0 + (v < 0 ? -0.5 : 0.5));
}

}  // namespace testimg

#include "chip/chip.h"
#include "testsupport/testsupport.h"

#include <cstdlib>
#include <stdexcept>

namespace testimg {

using TempDir = testsupport::TempDir;

// While alive, fresh TempDirs (those of death-test children too, which run
// the test again from its start and never reach their destructors) are made
// inside one directory that goes with it: TMPDIR points there meanwhile.
class DeathTestRoot {
public:
    DeathTestRoot() : root_("facesdk_death") {
        const char *old = std::getenv("TMPDIR");
        had_old_ = old != nullptr;
        if (had_old_)
            old_ = old;
        setenv("TMPDIR", root_.path().c_str(), 1);
    }
    ~DeathTestRoot() {
        if (had_old_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    DeathTestRoot(const DeathTestRoot &) = delete;
    DeathTestRoot &operator=(const DeathTestRoot &) = delete;

private:
    TempDir root_;
    bool had_old_ = false;
    std::string old_;
};

// A YUV420SP frame in chip memory (luma then interleaved chroma, stride =
// width): luma a textured gradient, chroma a mild tint. Owned by the caller
// (destroy_svp_image).
inline hiSVP_IMAGE_S make_yuv_frame(uint32_t width, uint32_t height) {
    hiSVP_MEM_INFO_S mem = mmz_alloc(static_cast<uint64_t>(width) * height * 3 / 2);
    hiSVP_IMAGE_S frame{};
    frame.enType = SVP_IMAGE_TYPE_YUV420SP;
    frame.u32Width = width;
    frame.u32Height = height;
    for (int k = 0; k < 2; ++k) {
        frame.au64PhyAddr[k] = mem.u64PhyAddr + (k ? static_cast<uint64_t>(width) * height : 0);
        frame.au64VirAddr[k] = mem.u64VirAddr + (k ? static_cast<uint64_t>(width) * height : 0);
        frame.au32Stride[k] = width;
    }
    frame.au32Stride[2] = width;
    auto *luma = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(frame.au64VirAddr[0]));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            luma[y * width + x] = static_cast<uint8_t>(60 + (x * 5 + y * 3) % 120 + ((x / 7 + y / 5) % 2) * 40);
    auto *chroma = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(frame.au64VirAddr[1]));
    for (uint32_t i = 0; i < width * height / 2; ++i)
        chroma[i] = static_cast<uint8_t>(i % 2 ? 120 : 136);
    mmz_flush(mem);
    return frame;
}

}  // namespace testimg
