// Faces for the search manager's tests: random 512-byte signed features and
// info records whose tokens name the face.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "iva_search.h"

namespace search_faces {

constexpr int kFeature = 512;

inline IVA_SEARCH_FACE_INFO_ST info_of(uint64_t face, void *user = nullptr)
{
    IVA_SEARCH_FACE_INFO_ST info{};
    info.face_id = face;
    snprintf(info.face_token, sizeof(info.face_token), "face%llu", static_cast<unsigned long long>(face));
    snprintf(info.image_token, sizeof(info.image_token), "image%llu", static_cast<unsigned long long>(face));
    info.user_ptr = user;
    return info;
}

// count features of kFeature bytes, end to end.
inline std::vector<int8_t> random_features(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-60, 60);
    std::vector<int8_t> out(count * kFeature);
    for (auto &v : out)
        v = static_cast<int8_t>(dist(rng));
    return out;
}

} // namespace search_faces
