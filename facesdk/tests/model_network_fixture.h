// Test networks for the model wrappers, generated at test time: a text
// description packed by the build's nnie_pack (NNIE_PACK_PATH),
// enciphered with the model-file key, loaded like a model file.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "models/nnie_model.h"
#include "models/rc4.h"
#include "mpi_sys.h"
#include "testsupport/testsupport.h"

namespace testnet {

// Folder of the generated model files, kept for the whole program run.
inline std::string temp_dir() {
    static testsupport::TempDir dir("facesdk_models");
    return dir.path();
}

// Packs `description` and writes the enciphered model file; returns its path.
inline std::string make_model_file(const std::string &name, const std::string &description) {
    const std::string dir = temp_dir();
    const std::string desc = dir + "/" + name + ".net", plain = dir + "/" + name + ".bin",
                      enc = dir + "/" + name + ".model";
    std::ofstream(desc) << description;
    const std::string cmd = std::string(NNIE_PACK_PATH) + " " + desc + " " + plain;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    RC4 cipher;
    cipher.set_key(dqf::model_file_key(), dqf::kModelFileKeyLength);
    EXPECT_TRUE(cipher.encryption(plain, enc));
    return enc;
}

// Statement setting output element (c, y, x) of node `out` to a raw value.
inline std::string set_element(int out, int c, int y, int x, int32_t value) {
    std::ostringstream s;
    s << "op copy 0 " << out << " 0 0 0 " << c << " " << y << " " << x << " 1 1 1 0 " << value << "\n";
    return s.str();
}

// A post-filter network scoring every face 0.75 (above the fixed 0.4 of
// picture faces), with 81 landmarks spread over the face box; built once.
inline const char *scoring_postfilter() {
    static const std::string path = [] {
        std::ostringstream net;
        net << "input u8 64 64 1\noutput s32 164 1 1\nconst 0 " << 3 * 4096 / 4;
        for (int k = 0; k < 81; ++k)
            net << " " << k * 4096 << " " << (80 - k) * 2048;
        net << "\nop const 0 0\n";
        return make_model_file("scoring_postfilter", net.str());
    }();
    return path.c_str();
}

// A post-filter network scoring every face 1638/4096, just under 0.4.
inline const char *weak_postfilter() {
    static const std::string path = [] {
        std::ostringstream net;
        net << "input u8 64 64 1\noutput s32 164 1 1\nconst 0 1638";
        for (int k = 0; k < 81; ++k)
            net << " " << k * 4096 << " " << k * 4096;
        net << "\nop const 0 0\n";
        return make_model_file("weak_postfilter", net.str());
    }();
    return path.c_str();
}

// A feature network of the pipeline's extractors: four 72 x 72 patch inputs
// and one 512-value output of constants; built once.
inline const char *constant_feature() {
    static const std::string path = [] {
        std::ostringstream net;
        for (int k = 0; k < 4; ++k)
            net << "input u8 72 72 3\n";
        net << "output s32 512 1 1\nconst 0";
        for (int k = 0; k < 512; ++k)
            net << " " << (k % 7 - 3) * 1024;
        net << "\nop const 0 0\n";
        return make_model_file("constant_feature", net.str());
    }();
    return path.c_str();
}

struct MediaSystem : testing::Environment {
    void SetUp() override { ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS); }
};

}  // namespace testnet
