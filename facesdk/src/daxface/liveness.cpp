// Liveness model: face crops into the network input, one pass per face, and
// the score from the two-class output map.
#include "daxface/liveness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "models/builtin_networks.h"
#include "chip/chip.h"
#include "image/crop_resize.h"
#include "pipeline/face_handle.h"
#include "support/fatal.h"
#include "models/model_holders.h"
#include "models/nnie_model.h"
#include "models/nnie_session.h"
#include "daxface/face_scratch.h"

namespace {

constexpr const char *kSource = "src/daxface/liveness";
constexpr uint32_t kFaceSide = 144;
constexpr int kCells = 7;

}  // namespace

std::shared_ptr<NNIEModel> Liveness::_liveness_models;

Liveness::Liveness(LivenessConfig cfg) : config(cfg) {
    const char *path = config.model_path;
    model = dqf::take_model(_liveness_models, [path] {
        return path != nullptr ? NNIEModel::make_from_file(path, 1, true)
                               : dqf::load_builtin_network(dqf::BuiltinNetwork::Liveness, 1);
    });
    if (model->src_num != 1)
        dqf::fatal(kSource, 35, "Liveness");
    if (model->dst_num != 1)
        dqf::fatal(kSource, 36, "Liveness");
    const SVP_NNIE_SEG_S &seg = model->model.astSeg[0];
    if (seg.astDstNode[0].unShape.stWhc.u32Width != kCells)
        dqf::fatal(kSource, 37, "Liveness");
    session.reset(new NNIESession(model.get(), 1, true));
    session->set_nnie_id(1, config.dev_type == 1 ? SVP_NNIE_ID_1 : SVP_NNIE_ID_0);
    output = create_blob(seg.astDstNode[0], 1);
    input = create_blob(seg.astSrcNode[0], 1);
    resize_buffer = create_blob_any(kFaceSide, kFaceSide, 3, 1);
    resize_buffer.u32Stride = kFaceSide;  // 62,208 bytes: planes back to back at stride 144
    face_image = create_svp_image(kFaceSide, kFaceSide, kFaceSide, 3);
    scratch = create_svp_image(960, 960, 960, 3);
    work = mmz_alloc(64);
    work_ive = svp2ive(work);
}

Liveness::~Liveness() {
    session.reset();
    destroy_blob(output);
    destroy_blob(input);
    destroy_blob(resize_buffer);
    destroy_svp_image(&face_image);
    destroy_svp_image(&scratch);
    mmz_free(work);
    dqf::drop_model(_liveness_models, model);
}

void Liveness::set_landmarks(std::vector<LANDMARKS> faces) {
    landmarks = std::move(faces);
    crops.assign(landmarks.size(), Rect{});
}

void Liveness::begin(std::vector<LANDMARKS> &faces) {
    if (cursor == 0) {
        scores.assign(faces.size(), 0.0f);
        set_landmarks(faces);
    }
}

Rect Liveness::crop_square(const Rect &box, float scale, float aspect, float min_growth, int min_area) {
    const float w = box.x2 - box.x1, h = box.y2 - box.y1;
    const float area = std::max(1.0f, std::fabs(w) * std::fabs(h));
    float k = scale;
    if (area <= static_cast<float>(min_area)) {
        const float g = std::max(min_growth, static_cast<float>(min_area) / area);
        k = scale * std::sqrt(g);
    }
    const float half = (w + h) / 2 * k * aspect / 2;
    const float cx = (box.x1 + box.x2) / 2, cy = (box.y1 + box.y2) / 2;
    return Rect{cx - half, cy - half, cx + half, cy + half, box.score};
}

float Liveness::score_of(const int32_t *logits, uint64_t row_bytes) {
    const auto *base = reinterpret_cast<const uint8_t *>(logits);
    double sum = 0;
    for (int y = 0; y < kCells; ++y) {
        const auto *c0 = reinterpret_cast<const int32_t *>(base + y * row_bytes);
        const auto *c1 = reinterpret_cast<const int32_t *>(base + (kCells + y) * row_bytes);
        for (int x = 0; x < kCells; ++x) {
            // e0 / (e0 + e1), in a form that no logit can overflow.
            const double l0 = c0[x] / 4096.0, l1 = c1[x] / 4096.0;
            sum += 1.0 / (1.0 + std::exp(l1 - l0));
        }
    }
    return static_cast<float>(sum / (kCells * kCells));
}

void Liveness::finish_input(hiSVP_IMAGE_S &image, const Rect &box, float scale, float aspect, float min_growth,
                            int min_area) {
    Rect crop = crop_square(box, scale, aspect, min_growth, min_area);
    crops[cursor] = crop;
    blob_resize(input, image, crop, 3);
    mmz_flush_blob(input);
    session->src_blobs[0] = input;
    session->dst_blobs[0] = output;
}

void Liveness::liveness_pre(hiSVP_IMAGE_S &frame, std::vector<LANDMARKS> &faces, int, int, float scale, float aspect,
                            float min_growth, int min_area) {
    begin(faces);
    if (cursor >= landmarks.size())
        return;
    LANDMARKS &lm = landmarks[cursor];
    dqf::fit_scratch_to_face(scratch, scratch_side, lm.det_box.rect, frame);
    // The cut describes its own region in the scratch descriptor it gets.
    hiSVP_IMAGE_S work_area = scratch;
    LANDMARKS in_face{};
    yuv2face160(frame, lm, work_area, face_image, in_face, work_ive);
    finish_input(face_image, in_face.det_box.rect, scale, aspect, min_growth, min_area);
}

void Liveness::from_handle(FaceHandle &handle, float scale, float aspect, float min_growth, int min_area) {
    handle.start_csc_if_ready();
    handle.wait_csc();
    hiSVP_IMAGE_S crop{};
    blob2svp(handle.rgb_blob, crop);
    const LANDMARKS &lm = landmarks[cursor];
    float x1 = static_cast<float>(crop.u32Width), y1 = static_cast<float>(crop.u32Height), x2 = 0, y2 = 0;
    for (const Point2f &p : lm.points) {
        x1 = std::min(x1, p.x);
        y1 = std::min(y1, p.y);
        x2 = std::max(x2, p.x);
        y2 = std::max(y2, p.y);
    }
    Rect region = lm.det_box.head_rect;
    blob_resize(resize_buffer, crop, region, 3);
    hiSVP_IMAGE_S resized{};
    blob2svp(resize_buffer, resized);
    const float W = kFaceSide, H = kFaceSide;
    const float rx = (x2 - x1) / (region.x2 - region.x1), ry = (y2 - y1) / (region.y2 - region.y1);
    const Rect box{W * (1 - rx) / 2, H * (1 - ry) / 2, W * (1 + rx) / 2, H * (1 + ry) / 2, lm.score};
    finish_input(resized, box, scale, aspect, min_growth, min_area);
}

void Liveness::liveness_pre(std::unique_ptr<FaceHandle> &handle, std::vector<LANDMARKS> &faces, int, int,
                            float scale, float aspect, float min_growth, int min_area) {
    begin(faces);
    if (handle && cursor < landmarks.size())
        from_handle(*handle, scale, aspect, min_growth, min_area);
}

void Liveness::liveness_pre(std::vector<std::unique_ptr<FaceHandle>> &handles, std::vector<LANDMARKS> &faces, int,
                            int, float scale, float aspect, float min_growth, int min_area) {
    begin(faces);
    if (cursor < handles.size() && handles[cursor] && cursor < landmarks.size())
        from_handle(*handles[cursor], scale, aspect, min_growth, min_area);
}

void Liveness::liveness_proc() {
    session->execute(true, true);
    session->sync();
}

bool Liveness::liveness_post() {
    const uint64_t face = cursor;
    cursor = cursor + 1 < landmarks.size() ? cursor + 1 : 0;
    mmz_flush_blob(output);
    if (face < scores.size())
        scores[face] = score_of(reinterpret_cast<const int32_t *>(static_cast<uintptr_t>(output.u64VirAddr)),
                                output.u32Stride);
    return cursor == 0;
}

namespace {

void print_phase(const char *name, std::chrono::steady_clock::time_point since) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since);
    std::printf("\33[1;31m");
    std::printf("%s: %d us\n", name, static_cast<int>(us.count()));
    std::printf("\33[0m");
}

}  // namespace

extern "C" {

void *make_liveness(LivenessConfig config) {
    return new Liveness(config);
}

void cal_liveness(void *handle, const LandmarkResults *faces, hiSVP_IMAGE_S *frame, unsigned dev,
                  LivenessResults *out) {
    if (out == nullptr)
        dqf::fatal(kSource, 439, "cal_liveness");
    auto *l = static_cast<Liveness *>(handle);
    if (faces == nullptr || faces->size == 0 || faces->items == nullptr || l == nullptr || frame == nullptr) {
        *out = LivenessResults{nullptr, 0};
        return;
    }
    if (dev == 0 || dev == 1)
        l->session->set_nnie_id(1, dev == 0 ? SVP_NNIE_ID_1 : SVP_NNIE_ID_0);
    std::vector<LANDMARKS> records(faces->items, faces->items + faces->size);
    l->cursor = 0;
    bool done = false;
    while (!done) {
        auto t = std::chrono::steady_clock::now();
        l->liveness_pre_default(*frame, records);
        print_phase("liveness pre ", t);
        t = std::chrono::steady_clock::now();
        l->session->execute(true, false);
        l->session->sync();
        print_phase("liveness exe ", t);
        t = std::chrono::steady_clock::now();
        done = l->liveness_post();
        print_phase("liveness post ", t);
    }
    *out = LivenessResults{l->scores.data(), l->scores.size()};
}

void free_liveness(void *liveness) {
    delete static_cast<Liveness *>(liveness);
}

}  // extern "C"
