// Stand-alone feature search network: one query feature in, 100000 gallery
// scores out, one NNIE pass per query on a session of its own model copy.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "chip/chip.h"
#include "support/fatal.h"
#include "models/nnie_model.h"
#include "models/nnie_session.h"
#include "facesdk_face_models.h"

namespace {

constexpr const char *kSource = "src/daxface/search";
constexpr uint32_t kQueryHalf = 600;
constexpr uint32_t kGallerySize = 100000;

struct SearchHandle {
    std::shared_ptr<NNIEModel> model;
    std::unique_ptr<NNIESession> session;
    SearchConfig config{};
    hiSVP_BLOB_S output{};
    hiSVP_BLOB_S input{};
    std::vector<std::vector<float>> results;
    std::vector<float *> table;
};

int32_t *blob_words(const hiSVP_BLOB_S &blob) {
    return reinterpret_cast<int32_t *>(static_cast<uintptr_t>(blob.u64VirAddr));
}

}  // namespace

extern "C" {

void *make_search(const SearchConfig *config) {
    if (config == nullptr || config->model_path == nullptr)
        dqf::fatal(kSource, 31, "make_search");
    auto handle = std::make_unique<SearchHandle>();
    handle->model = NNIEModel::make_from_file(config->model_path, 1, true);
    const SVP_NNIE_SEG_S &seg = handle->model->model.astSeg[0];
    if (seg.astSrcNode[0].unShape.stWhc.u32Width != kQueryHalf)
        dqf::fatal(kSource, 34, "make_search");
    if (seg.astDstNode[0].unShape.stWhc.u32Width != kGallerySize)
        dqf::fatal(kSource, 35, "make_search");
    if (handle->model->src_num != 1)
        dqf::fatal(kSource, 36, "make_search");
    if (handle->model->dst_num != 1)
        dqf::fatal(kSource, 37, "make_search");
    if (config->dev_type != 1 && config->dev_type != 2)
        dqf::fatal(kSource, 39, "make_search");
    handle->config = *config;
    handle->session.reset(new NNIESession(handle->model.get(), 1, true));
    handle->session->set_nnie_id(1, config->dev_type == 1 ? SVP_NNIE_ID_0 : SVP_NNIE_ID_1);
    handle->output = create_blob(seg.astDstNode[0], 1);
    handle->input = create_blob(seg.astSrcNode[0], 1);
    return handle.release();
}

uint64_t cal_search(void *search, const FeatureResults *queries, SearchResults *answer) {
    auto *h = static_cast<SearchHandle *>(search);
    if (h == nullptr || queries == nullptr || answer == nullptr || (queries->size > 0 && queries->items == nullptr)) {
        dqf::report_error(kSource, __LINE__, "cal_search");
        if (answer != nullptr)
            *answer = SearchResults{nullptr, 0};
        return 0;
    }
    mmz_flush_blob(h->output);
    h->session->dst_blobs[0] = h->output;
    h->session->src_blobs[0] = h->input;
    const size_t count = static_cast<size_t>(queries->size);
    h->results.resize(count);
    h->table.resize(count);
    int32_t *in = blob_words(h->input);
    const int32_t *out = blob_words(h->output);
    for (size_t q = 0; q < count; ++q) {
        const int8_t *feature = queries->items[q];
        for (uint32_t j = 0; j < kQueryHalf; ++j)
            in[j] = (static_cast<int32_t>(feature[j]) + feature[kQueryHalf + j]) * 4096;
        const auto start = std::chrono::steady_clock::now();
        mmz_flush_blob(h->input);
        h->session->execute(true, true);
        h->session->sync();
        mmz_flush_blob(h->output);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        std::printf("\033[1;31m");
        std::printf("%s: %d us\n", "search execute", static_cast<int>(us.count()));
        std::printf("\033[0m");
        std::vector<float> &scores = h->results[q];
        scores.resize(kGallerySize);
        for (uint32_t k = 0; k < kGallerySize; ++k)
            scores[k] = static_cast<float>(out[k]) / 4096.0f;
        h->table[q] = scores.data();
    }
    answer->items = count > 0 ? h->table.data() : nullptr;
    answer->size = count;
    return count;
}

void free_search(void *search) {
    auto *h = static_cast<SearchHandle *>(search);
    if (h == nullptr)
        return;
    destroy_blob(h->output);
    destroy_blob(h->input);
    h->session.reset();
    h->model.reset();
    delete h;
}

}  // extern "C"
