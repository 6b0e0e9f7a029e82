// The network images built into libfacesdk (packed from tools/networks at
// build time, stored scrambled) and their loading.
#pragma once

#include "models/nnie_model.h"

#include <memory>

namespace dqf {

enum class BuiltinNetwork {
    DetectorLandscape,  // 932,448 bytes
    DetectorPortrait,   // 993,232 bytes
    PoseBlur,           // 818,208 bytes
    PostFilter,         // 547,168 bytes
    FineLandmark,       // 1,112,496 bytes
    FaceAttr,           // 4,827,216 bytes
    RcAttr,             // 387,616 bytes
    Liveness,           // 6,875,936 bytes
    StnFirst,           // 1,359,232 bytes
    StnSecond,          // 1,537,440 bytes
    StnThird,           // 1,540,000 bytes
    ReidH,              // 2,186,240 bytes
    ReidV,              // 2,242,224 bytes
};

struct BuiltinImage {
    const unsigned char *data;  // scrambled bytes inside the library
    unsigned long size;
};

BuiltinImage builtin_network(BuiltinNetwork which);

// NNIEModel::make_from_binary_stream of the built-in image.
std::shared_ptr<NNIEModel> load_builtin_network(BuiltinNetwork which, unsigned long batch);

}  // namespace dqf
