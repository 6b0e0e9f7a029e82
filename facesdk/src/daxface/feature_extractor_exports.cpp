// C interface of the feature extractor: make/cal/free, the meta record of the
// variant in use and the version of the loaded feature model's file.
#include <cstdio>
#include <vector>

#include "support/fatal.h"
#include "models/nnie_session.h"
#include "models/rc4.h"
#include "daxface/feature.h"
#include "facesdk_face_models.h"

namespace {

constexpr const char *kSource = "src/daxface/feature";

void run_both(NNIESession &a, NNIESession &b) {
    a.execute(true, false);
    b.execute(true, false);
    a.sync();
    b.sync();
}

}  // namespace

extern "C" {

void *make_feature(const FeatureConfig *config) {
    if (config == nullptr)
        dqf::fatal(kSource, __LINE__, "make_feature");
    return new Feature(*config);
}

void free_feature(void *feature) {
    delete static_cast<Feature *>(feature);
}

void cal_feature(void *handle, const LandmarkResults *faces, hiSVP_IMAGE_S image, bool, FeatureResultsFloat *out) {
    auto *f = static_cast<Feature *>(handle);
    if (faces == nullptr || faces->size == 0 || faces->items == nullptr) {
        if (out != nullptr)
            *out = FeatureResultsFloat{nullptr, 0};
        return;
    }
    if (out == nullptr)
        dqf::fatal(kSource, 1403, "cal_feature");
    if (f == nullptr)
        dqf::fatal(kSource, 1404, "cal_feature");
    const bool stn = f->config.model_type == 1;
    if (stn) {
        f->stn_a->set_nnie_id(1, SVP_NNIE_ID_0);
        f->stn_b->set_nnie_id(1, SVP_NNIE_ID_1);
    }
    f->feat_a->set_nnie_id(1, SVP_NNIE_ID_0);
    f->feat_b->set_nnie_id(1, SVP_NNIE_ID_1);
    std::vector<LANDMARKS> records(faces->items, faces->items + faces->size);
    f->start = 0;
    bool done = false;
    while (!done) {
        f->feature_stn_pre(image, records);
        if (stn) {
            run_both(*f->stn_a, *f->stn_b);
            f->feature_stn_post();
        }
        f->feature_pre();
        run_both(*f->feat_a, *f->feat_b);
        done = f->feature_post().first;
    }
    *out = FeatureResultsFloat{f->table.data(), f->table.size()};
}

void get_feature_meta_info(FeatureMetaInfo *meta) {
    if (meta == nullptr)
        return;
    const int64_t v = Feature::_model_index;
    meta->alpha = Feature::m_alpha[v];
    meta->beta = Feature::m_beta[v];
    meta->vmin = Feature::m_vmin[v];
    meta->vdiff = Feature::m_vdiff[v];
    meta->quant_level = Feature::m_quant_level;
    meta->feature_byte_size = Feature::m_feature_byte_size;
}

const char *get_feature_version(FeatureConfig config) {
    if (!Feature::m_feat_model)
        dqf::fatal(kSource, 1329, "get_feature_version");
    if (config.model_path == nullptr)
        dqf::fatal(kSource, 1330, "get_feature_version");
    FILE *file = std::fopen(config.model_path, "rb");
    long length = 0;
    if (file != nullptr && std::fseek(file, 0, SEEK_END) == 0)
        length = std::ftell(file);
    if (file != nullptr && length <= 0) {
        std::fclose(file);
        dqf::fatal(kSource, 1338, "get_feature_version");
    }
    if (file == nullptr)
        dqf::fatal(kSource, 1339, "get_feature_version");
    std::vector<unsigned char> content(static_cast<size_t>(length));
    std::fseek(file, 0, SEEK_SET);
    const size_t got = std::fread(content.data(), 1, content.size(), file);
    std::fclose(file);
    if (got != content.size())
        dqf::fatal(kSource, 1342, "get_feature_version");
    const auto md5 = RC4::md5sum(content.data(), content.size());
    char key[9];
    std::snprintf(key, sizeof key, "%2.2x%2.2x%2.2x%2.2x", md5[0], md5[1], md5[2], md5[3]);
    auto it = Feature::_version_map.find(key);
    if (it == Feature::_version_map.end())
        it = Feature::_version_map.emplace("not found", "").first;
    return it->second.c_str();
}

}  // extern "C"
