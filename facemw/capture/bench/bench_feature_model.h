// Benchmark helper: a feature network with the extractor's node shapes,
// packed and enciphered by the build's tools (NNIE_PACK, MODEL_CIPHER).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A feature network with the extractor's node shapes (four 72 x 72 patches,
// 512 outputs), packed and enciphered by the build's tools. Its path, or ""
// when that fails.
inline std::string make_feature_model() {
    char tmpl[] = "/tmp/capture_bench_XXXXXX";
    const char *tmp = mkdtemp(tmpl);
    if (tmp == nullptr)
        return "";
    const std::string desc = std::string(tmp) + "/feature.net", plain = std::string(tmp) + "/feature.bin",
                      model = std::string(tmp) + "/feature.model";
    std::ostringstream net;
    for (int k = 0; k < 4; ++k)
        net << "input u8 72 72 3\n";
    net << "output s32 512 1 1\nconst 0";
    for (int k = 0; k < 512; ++k)
        net << " " << (k % 7 - 3) * 1024;
    net << "\nop const 0 0\n";
    std::ofstream(desc) << net.str();
    if (std::system((std::string(NNIE_PACK) + " " + desc + " " + plain).c_str()) != 0 ||
        std::system((std::string(MODEL_CIPHER) + " " + plain + " " + model).c_str()) != 0)
        return "";
    return model;
}


}  // namespace
