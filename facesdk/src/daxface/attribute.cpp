// Face attribute model: similarity alignment onto the 81-point mean shape,
// the warp into the shared input blob, both networks' passes and decoding.
#include "daxface/attribute.h"

#include <algorithm>
#include <cmath>

#include "models/builtin_networks.h"
#include "chip/chip.h"
#include "pipeline/face_handle.h"
#include "support/fatal.h"
#include "models/model_holders.h"
#include "models/nnie_model.h"
#include "models/nnie_session.h"
#include "image/shape_tables.h"
#include "image/warp.h"

namespace {

constexpr const char *kSource = "src/daxface/attribute";

uint64_t item_bytes(const hiSVP_BLOB_S &b) {
    return static_cast<uint64_t>(b.unShape.stWhc.u32Height) * b.unShape.stWhc.u32Chn * (b.u32Stride / 4 * 4);
}

const int32_t *slot_values(const hiSVP_BLOB_S &b, uint64_t slot) {
    return reinterpret_cast<const int32_t *>(static_cast<uintptr_t>(b.u64VirAddr + slot * item_bytes(b)));
}

SVP_NNIE_ID_E core_of(uint64_t dev_type) {
    return (dev_type & 1) == 0 ? SVP_NNIE_ID_1 : SVP_NNIE_ID_0;
}

std::shared_ptr<NNIEModel> load(const char *path, dqf::BuiltinNetwork builtin) {
    return path != nullptr ? NNIEModel::make_from_file(path, 1, true) : dqf::load_builtin_network(builtin, 1);
}

}  // namespace

std::shared_ptr<NNIEModel> FaceAttribute::_faceattr_model;
std::shared_ptr<NNIEModel> FaceAttribute::_rcattr_model;

FaceAttribute::FaceAttribute(FaceAttributeConfig cfg) : config(cfg) {
    build(true);
}

FaceAttribute::FaceAttribute(FaceAttribute *other) : config(other->config) {
    if (!_faceattr_model)
        dqf::fatal(kSource, 193, "FaceAttribute");
    if (!_rcattr_model)
        dqf::fatal(kSource, 194, "FaceAttribute");
    build(false);
}

void FaceAttribute::build(bool may_load) {
    const int base = may_load ? 134 : 198;
    const char *first = config.model_path, *second = config.second_model_path;
    faceattr_model = dqf::take_model(_faceattr_model, [first] { return load(first, dqf::BuiltinNetwork::FaceAttr); });
    if (faceattr_model->src_num != 1)
        dqf::fatal(kSource, base, "FaceAttribute");
    if (faceattr_model->dst_num != 1)
        dqf::fatal(kSource, base + 1, "FaceAttribute");
    rcattr_model = dqf::take_model(_rcattr_model, [second] { return load(second, dqf::BuiltinNetwork::RcAttr); });
    if (rcattr_model->src_num != 1)
        dqf::fatal(kSource, may_load ? 149 : 200, "FaceAttribute");
    if (rcattr_model->dst_num != 1)
        dqf::fatal(kSource, may_load ? 150 : 201, "FaceAttribute");

    faceattr_session.reset(new NNIESession(faceattr_model.get(), batch, true));
    rcattr_session.reset(new NNIESession(rcattr_model.get(), batch, true));
    faceattr_session->set_nnie_id(1, core_of(config.dev_type));
    rcattr_session->set_nnie_id(1, core_of(config.dev_type));
    const SVP_NNIE_SEG_S &a = faceattr_model->model.astSeg[0], &r = rcattr_model->model.astSeg[0];
    // Both networks read the same input blob.
    inputs.push_back(create_blob(a.astSrcNode[0], batch));
    faceattr_outputs.push_back(create_blob(a.astDstNode[0], batch));
    rcattr_outputs.push_back(create_blob(r.astDstNode[0], batch));
    faceattr_session->src_blobs[0] = inputs[0];
    rcattr_session->src_blobs[0] = inputs[0];
    faceattr_session->dst_blobs[0] = faceattr_outputs[0];
    rcattr_session->dst_blobs[0] = rcattr_outputs[0];
    gen_mean_shapes();
}

FaceAttribute::~FaceAttribute() {
    faceattr_session.reset();
    rcattr_session.reset();
    for (auto *list : {&inputs, &faceattr_outputs, &rcattr_outputs})
        for (auto &b : *list)
            destroy_blob(b);
    dqf::drop_model(_rcattr_model, rcattr_model);
    dqf::drop_model(_faceattr_model, faceattr_model);
}

void FaceAttribute::gen_mean_shapes() {
    mean_shapes.clear();
    mean_shapes.emplace_back(dqf::kMeanShape81, dqf::kMeanShape81 + dqf::kLandmarkCount);
}

void FaceAttribute::set_landmarks(LandmarkResults *faces) {
    if (faces == nullptr || faces->size == 0 || faces->items == nullptr)
        dqf::fatal(kSource, 306, "set_landmarks");
    landmarks.assign(faces->items, faces->items + faces->size);
}

AffineMatrix FaceAttribute::get_align_mat(const std::vector<Point2f> &src, const std::vector<Point2f> &dst, float W,
                                          float H, float offset, double reg) {
    if (src.size() != dst.size() || src.empty())
        dqf::fatal(kSource, 329, "get_align_mat");
    double mx = 0, my = 0;
    for (const Point2f &p : src) {
        mx += p.x;
        my += p.y;
    }
    mx /= src.size();
    my /= src.size();
    double n = 0, a = 0, b = 0;
    for (size_t k = 0; k < src.size(); ++k) {
        const double sx = src[k].x - mx, sy = src[k].y - my;
        n += sx * sx + sy * sy;
        a += sx * dst[k].x + sy * dst[k].y;
        b += sx * dst[k].y - dst[k].x * sy;
    }
    a /= reg + n;
    b /= reg + n;
    return AffineMatrix(static_cast<float>(W * a), static_cast<float>(-W * b),
                        static_cast<float>(W * offset - W * a * mx + W * b * my), static_cast<float>(H * b),
                        static_cast<float>(H * a), static_cast<float>(H * offset - H * b * mx - H * a * my));
}

AffineMatrix FaceAttribute::get_warp_mat(const std::vector<Point2f> &src, const std::vector<Point2f> &dst,
                                         double reg) {
    if (src.size() != dst.size() || src.empty())
        dqf::fatal(kSource, 383, "get_warp_mat");
    double msx = 0, msy = 0, mdx = 0, mdy = 0;
    for (size_t k = 0; k < src.size(); ++k) {
        msx += src[k].x;
        msy += src[k].y;
        mdx += dst[k].x;
        mdy += dst[k].y;
    }
    const double count = static_cast<double>(src.size());
    msx /= count;
    msy /= count;
    mdx /= count;
    mdy /= count;
    double n = 0, a = 0, b = 0;
    for (size_t k = 0; k < src.size(); ++k) {
        const double sx = src[k].x - msx, sy = src[k].y - msy, dx = dst[k].x - mdx, dy = dst[k].y - mdy;
        n += sx * sx + sy * sy;
        a += sx * dx + sy * dy;
        b += sx * dy - dx * sy;
    }
    a /= reg + n;
    b /= reg + n;
    return AffineMatrix(static_cast<float>(a), static_cast<float>(-b), static_cast<float>(-a * msx + b * msy + mdx),
                        static_cast<float>(b), static_cast<float>(a), static_cast<float>(-b * msx - a * msy + mdy));
}

std::vector<Point2f> FaceAttribute::get_landmarks(const LANDMARKS &lm, const std::vector<size_t> &indices) {
    std::vector<Point2f> points;
    for (size_t i : indices)
        points.push_back(lm.points[i]);
    return points;
}

namespace {

struct Box {
    float x1, y1, x2, y2;
};

Box bounds(const std::vector<Point2f> &points) {
    Box b{points[0].x, points[0].y, points[0].x, points[0].y};
    for (const Point2f &p : points) {
        b.x1 = std::min(b.x1, p.x);
        b.y1 = std::min(b.y1, p.y);
        b.x2 = std::max(b.x2, p.x);
        b.y2 = std::max(b.y2, p.y);
    }
    return b;
}

}  // namespace

std::vector<Point2f> FaceAttribute::gen_mean_shape(const std::vector<size_t> &indices, float w, float h,
                                                   float scale) {
    std::vector<Point2f> points;
    for (size_t i : indices)
        points.push_back(dqf::kMeanShape81[i]);
    if (points.empty())
        return points;
    const Box b = bounds(points);
    const float side = scale * std::max(b.x2 - b.x1, b.y2 - b.y1);
    const float ox = (b.x1 + b.x2) / 2 - side / 2, oy = (b.y1 + b.y2) / 2 - side / 2;
    for (Point2f &p : points)
        p = {(p.x - ox) / side * w, (p.y - oy) / side * h};
    return points;
}

LANDMARKS FaceAttribute::align_landmarks(const LANDMARKS &lm, AffineMatrix &M) {
    LANDMARKS out = lm;
    for (Point2f &p : out.points)
        p = M.dot(p);
    return out;
}

std::vector<float> FaceAttribute::get_rect_from_landmarks(const LANDMARKS &lm, const std::vector<size_t> &indices,
                                                          bool keep_ratio, float ratio, float scale) {
    const std::vector<Point2f> points = get_landmarks(lm, indices);
    if (points.empty())
        return {0, 0, 0, 0};
    const Box b = bounds(points);
    const float cx = (b.x1 + b.x2) / 2, cy = (b.y1 + b.y2) / 2;
    float w = (b.x2 - b.x1) * scale, h = (b.y2 - b.y1) * scale;
    if (!keep_ratio) {
        w = h = std::max(w, h);
    } else if (w / h > ratio) {
        h = w / ratio;
    } else {
        w = h * ratio;
    }
    return {h, w, cx - w / 2, cy - h / 2};
}

void FaceAttribute::warp_affine(const hiSVP_IMAGE_S &image, const hiSVP_BLOB_S &blob, const AffineMatrix &M,
                                unsigned long planes, unsigned long slot) {
    const uint32_t channels = blob.unShape.stWhc.u32Chn;
    if (!((planes == 3 && channels >= 3) || (planes == 1 && channels >= 1)))
        dqf::fatal(kSource, 498, "warp_affine");
    hiSVP_BLOB_S item = blob;
    item.u32Num = 1;
    item.u64VirAddr += slot * static_cast<uint64_t>(blob.unShape.stWhc.u32Height) * channels * blob.u32Stride;
    ::warp_affine(image, item, M, blob.unShape.stWhc.u32Height, planes, nullptr);
}

void FaceAttribute::warp_affine_grey(const hiSVP_IMAGE_S &image, const hiSVP_BLOB_S &blob, const AffineMatrix &M,
                                     unsigned long slot) {
    warp_affine(image, blob, M, 1, slot);
}

void FaceAttribute::begin_batch(std::vector<LANDMARKS> &faces, uint64_t &end) {
    if (start == 0) {
        results.assign(faces.size(), FaceAttrResult{});
        landmarks = faces;
    }
    end = std::min<uint64_t>(start + batch, landmarks.size());
    for (auto *list : {&inputs, &faceattr_outputs, &rcattr_outputs})
        for (auto &b : *list)
            b.u32Num = static_cast<HI_U32>(end - start);
}

void FaceAttribute::align_into_input(const hiSVP_IMAGE_S &image, uint64_t face) {
    const std::vector<Point2f> points = get_landmarks(landmarks[face], dqf::all_indices);
    const AffineMatrix M = get_align_mat(points, mean_shapes[0], 128, 128, 0.5f, 1e-12);
    warp_affine(image, inputs[0], M, planes, face - start);
}

void FaceAttribute::faceattr_pre(hiSVP_IMAGE_S &image, std::vector<LANDMARKS> &faces) {
    uint64_t end = 0;
    begin_batch(faces, end);
    for (uint64_t i = start; i < end; ++i)
        align_into_input(image, i);
    for (auto &b : inputs)
        mmz_flush_blob(b);
}

void FaceAttribute::faceattr_pre(std::unique_ptr<FaceHandle> &handle, std::vector<LANDMARKS> &faces) {
    uint64_t end = 0;
    begin_batch(faces, end);
    handle->start_csc_if_ready();
    hiSVP_IMAGE_S crop{};
    blob2svp(handle->crop_blob, crop);
    for (uint64_t i = start; i < end; ++i)
        align_into_input(crop, i);
    for (auto &b : inputs)
        mmz_flush_blob(b);
}

void FaceAttribute::faceattr_pre(std::vector<std::unique_ptr<FaceHandle>> &handles, std::vector<LANDMARKS> &faces) {
    uint64_t end = 0;
    begin_batch(faces, end);
    for (uint64_t i = start; i < end && i < handles.size(); ++i) {
        handles[i]->start_csc_if_ready();
        hiSVP_IMAGE_S crop{};
        blob2svp(handles[i]->crop_blob, crop);
        align_into_input(crop, i);
    }
    for (auto &b : inputs)
        mmz_flush_blob(b);
}

void FaceAttribute::faceattr_proc() {
    faceattr_session->execute(true, true);
    rcattr_session->execute(true, true);
    faceattr_session->sync();
    rcattr_session->sync();
}

bool FaceAttribute::faceattr_post() {
    const uint64_t first = start, next = start + batch, n = landmarks.size();
    start = next < n ? next : 0;
    const uint64_t end = std::min(next, n);
    for (auto *list : {&faceattr_outputs, &rcattr_outputs})
        for (auto &b : *list)
            mmz_flush_blob(b);
    for (uint64_t i = first; i < end; ++i) {
        const int32_t *a = slot_values(faceattr_outputs[0], i - first);
        const int32_t *r = slot_values(rcattr_outputs[0], i - first);
        FaceAttrResult &out = results[i];
        out._age = std::round(a[0] / 4096.0f);
        out.values[0] = a[1] / 4096.0f;
        out.values[1] = a[2] / 4096.0f;
        for (int k = 0; k < 33; ++k)
            out.values[2 + k] = r[k] / 4096.0f;
    }
    return end == n;
}

extern "C" {

void *make_faceattr(const FaceAttributeConfig *config) {
    if (config == nullptr)
        dqf::fatal(kSource, __LINE__, "make_faceattr");
    return new FaceAttribute(*config);
}

void cal_faceattr(void *handle, hiSVP_IMAGE_S *image, unsigned dev, const LandmarkResults *faces,
                  FaceAttrResults *out) {
    if (faces == nullptr || faces->size == 0 || faces->items == nullptr) {
        if (out != nullptr)
            *out = FaceAttrResults{nullptr, 0};
        return;
    }
    if (out == nullptr)
        dqf::fatal(kSource, 845, "cal_faceattr");
    auto *attr = static_cast<FaceAttribute *>(handle);
    if (attr == nullptr || image == nullptr)
        dqf::fatal(kSource, 846, "cal_faceattr");
    if (dev == 0 || dev == 1) {
        const SVP_NNIE_ID_E core = dev == 0 ? SVP_NNIE_ID_1 : SVP_NNIE_ID_0;
        attr->faceattr_session->set_nnie_id(1, core);
        attr->rcattr_session->set_nnie_id(1, core);
    }
    std::vector<LANDMARKS> records(faces->items, faces->items + faces->size);
    attr->start = 0;
    do {
        attr->faceattr_pre(*image, records);
        attr->faceattr_proc();
    } while (!attr->faceattr_post());
    *out = FaceAttrResults{attr->results.data(), attr->results.size()};
}

void free_faceattr(void *attr) {
    delete static_cast<FaceAttribute *>(attr);
}

}  // extern "C"
