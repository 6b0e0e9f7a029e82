// Lookup of the built-in network images embedded by the build
// (tools/facesdk_networks.cmake defines the start and end symbols).
#include "models/builtin_networks.h"

// Turns a BuiltinNetwork value into a model built from bytes linked into the library. Each network
// name declares a start and an end symbol, the switch in builtin_network picks the pair, and
// image() reduces it to a pointer and a size. load_builtin_network hands both to
// NNIEModel::make_from_binary_stream, which unscrambles the bytes while copying them into chip
// memory.
#define DQF_BUILTIN(name)                                  \
    extern "C" const unsigned char dqf_builtin_##name[];   \
    extern "C" const unsigned char dqf_builtin_##name##_end[];
DQF_BUILTIN(det_landscape)
DQF_BUILTIN(det_portrait)
DQF_BUILTIN(poseblur)
DQF_BUILTIN(postfilter)
DQF_BUILTIN(fine_landmark)
DQF_BUILTIN(faceattr)
DQF_BUILTIN(rcattr)
DQF_BUILTIN(liveness)
DQF_BUILTIN(stn_first)
DQF_BUILTIN(stn_second)
DQF_BUILTIN(stn_third)
DQF_BUILTIN(reid_h)
DQF_BUILTIN(reid_v)
#undef DQF_BUILTIN

namespace dqf {

namespace {
BuiltinImage image(const unsigned char *start, const unsigned char *end) {
    // The size is the distance between the two symbols, so the end symbol must lie one past the
    // last byte of the same image.
    return {start, static_cast<unsigned long>(end - start)};
}
}  // namespace

#define DQF_IMAGE(name) image(dqf_builtin_##name, dqf_builtin_##name##_end)

BuiltinImage builtin_network(BuiltinNetwork which) {
    switch (which) {
    case BuiltinNetwork::DetectorLandscape: return DQF_IMAGE(det_landscape);
    case BuiltinNetwork::DetectorPortrait: return DQF_IMAGE(det_portrait);
    case BuiltinNetwork::PoseBlur: return DQF_IMAGE(poseblur);
    case BuiltinNetwork::PostFilter: return DQF_IMAGE(postfilter);
    case BuiltinNetwork::FineLandmark: return DQF_IMAGE(fine_landmark);
    case BuiltinNetwork::FaceAttr: return DQF_IMAGE(faceattr);
    case BuiltinNetwork::RcAttr: return DQF_IMAGE(rcattr);
    case BuiltinNetwork::Liveness: return DQF_IMAGE(liveness);
    case BuiltinNetwork::StnFirst: return DQF_IMAGE(stn_first);
    case BuiltinNetwork::StnSecond: return DQF_IMAGE(stn_second);
    case BuiltinNetwork::StnThird: return DQF_IMAGE(stn_third);
    case BuiltinNetwork::ReidH: return DQF_IMAGE(reid_h);
    case BuiltinNetwork::ReidV: return DQF_IMAGE(reid_v);
    }
    // Reached only for a value outside the enumeration, because every enumerator has its own case;
    // the result is then a null pointer with size 0.
    return {nullptr, 0};
}

std::shared_ptr<NNIEModel> load_builtin_network(BuiltinNetwork which, unsigned long batch) {
    BuiltinImage img = builtin_network(which);
    return NNIEModel::make_from_binary_stream(img.data, img.size, batch);
}

}  // namespace dqf
