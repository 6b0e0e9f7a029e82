// Face detector: batch split by orientation, one batch-1 pass per image on
// one core per orientation group, outputs decoded per slot and level.
#include "daxface/detect_hi3559a.h"

#include <algorithm>

#include "image/boxes.h"
#include "models/builtin_networks.h"
#include "chip/chip.h"
#include "support/fatal.h"
#include "models/model_holders.h"
#include "models/nnie_session.h"
#include "daxface/detector_decode.h"

namespace {

constexpr const char *kSource = "src/daxface/detect_hi3559a";

hiSVP_NNIE_ID_E core_for(uint64_t dev_type) {
    return dev_type == 2 ? SVP_NNIE_ID_1 : SVP_NNIE_ID_0;
}

const hiSVP_NNIE_NODE_S &output_node(NNIEModel &m, size_t k) { return m.model.astSeg[0].astDstNode[k]; }

}  // namespace

std::shared_ptr<NNIEModel> DQFDetector::_det_model;
std::shared_ptr<NNIEModel> DQFDetector::_det_model_vertical;

DQFDetector::DQFDetector(DetectorConfig cfg) : config(cfg) {
    const char *path = config.det_path;
    det_model = dqf::take_model(_det_model, [path] {
        return path ? NNIEModel::make_from_file(path, 1, true)
                    : dqf::load_builtin_network(dqf::BuiltinNetwork::DetectorLandscape, 1);
    });
    det_model_vertical = dqf::take_model(_det_model_vertical, [] {
        return dqf::load_builtin_network(dqf::BuiltinNetwork::DetectorPortrait, 1);
    });
    setup(51, 89);
}

DQFDetector::DQFDetector(DQFDetector *other) : config(other->config) {
    if (!_det_model)
        dqf::fatal(kSource, 205, "DQFDetector");
    if (!_det_model_vertical)
        dqf::fatal(kSource, 206, "DQFDetector");
    det_model = _det_model;
    det_model_vertical = _det_model_vertical;
    setup(212, 229);
}

void DQFDetector::setup(int dev_line, int check_line) {
    if (config.dev_type < 1 || config.dev_type > 3)
        dqf::fatal(kSource, dev_line, "DQFDetector");
    const hiSVP_NNIE_ID_E core = core_for(config.dev_type);
    for (uint64_t k = 0; k < max_images; ++k) {
        sessions.emplace_back(new NNIESession(det_model.get(), session_batch, true));
        sessions.back()->set_nnie_id(1, core);
        vertical_sessions.emplace_back(new NNIESession(det_model_vertical.get(), session_batch, true));
        vertical_sessions.back()->set_nnie_id(1, core);
    }
    if (det_model->src_num != 1)
        dqf::fatal(kSource, check_line, "DQFDetector");
    if (det_model->dst_num != dqf::kDetOutputs)
        dqf::fatal(kSource, check_line + 1, "DQFDetector");
    if (det_model_vertical->src_num != 1)
        dqf::fatal(kSource, check_line + 2, "DQFDetector");
    if (det_model_vertical->dst_num != dqf::kDetOutputs)
        dqf::fatal(kSource, check_line + 3, "DQFDetector");

    landscape_inputs.assign(max_images, hiSVP_BLOB_S{});
    portrait_inputs.assign(max_images, hiSVP_BLOB_S{});
    landscape_outputs.assign(max_images * dqf::kDetOutputs, hiSVP_BLOB_S{});
    portrait_outputs.assign(max_images * dqf::kDetOutputs, hiSVP_BLOB_S{});
    // One buffer per level holds every slot's three maps: score at 9u·k,
    // box A at +u, box B at +5u, u being a portrait score map's size.
    for (int l = 0; l < dqf::kDetLevels; ++l) {
        const hiSVP_NNIE_NODE_S &score = output_node(*det_model_vertical, 3 * l);
        level_buffers.push_back(create_blob(score, 9 * max_images));
        const uint64_t stride = 4 * dqf::output_row_elems(score.unShape.stWhc.u32Width);
        level_bytes.push_back(stride * score.unShape.stWhc.u32Height * dqf::kDetAnchors);
    }
    for (bool portrait : {false, true}) {
        NNIEModel &m = portrait ? *det_model_vertical : *det_model;
        std::vector<hiSVP_BLOB_S> &outs = portrait ? portrait_outputs : landscape_outputs;
        for (uint64_t k = 0; k < max_images; ++k)
            for (int l = 0; l < dqf::kDetLevels; ++l)
                for (int part = 0; part < 3; ++part) {
                    const hiSVP_NNIE_NODE_S &node = output_node(m, 3 * l + part);
                    const uint64_t u = level_bytes[l];
                    const uint64_t off = 9 * u * k + (part == 0 ? 0 : part == 1 ? u : 5 * u);
                    hiSVP_BLOB_S b{};
                    b.enType = SVP_BLOB_TYPE_S32;
                    b.u32Stride = static_cast<uint32_t>(4 * dqf::output_row_elems(node.unShape.stWhc.u32Width));
                    b.u64VirAddr = level_buffers[l].u64VirAddr + off;
                    b.u64PhyAddr = level_buffers[l].u64PhyAddr + off;
                    b.u32Num = 1;
                    b.unShape.stWhc = {node.unShape.stWhc.u32Width, node.unShape.stWhc.u32Height,
                                       node.unShape.stWhc.u32Chn};
                    outs[k * dqf::kDetOutputs + 3 * l + part] = b;
                }
    }
}

DQFDetector::~DQFDetector() {
    for (hiSVP_BLOB_S &b : level_buffers)
        destroy_blob(b);
    sessions.clear();
    vertical_sessions.clear();
    // The last detector unloads the networks.
    dqf::drop_model(_det_model, det_model);
    dqf::drop_model(_det_model_vertical, det_model_vertical);
}

void DQFDetector::detect_pre(std::vector<hiSVP_IMAGE_S> &images) {
    if (images.size() > max_images)
        dqf::fatal(kSource, 393, "detect_pre");
    image_num = images.size();
    landscape_idx.clear();
    portrait_idx.clear();
    for (uint64_t k = 0; k < image_num; ++k) {
        hiSVP_BLOB_S in = image2blob(images[k], 1);
        if (images[k].u32Height < images[k].u32Width) {
            landscape_idx.push_back(k);
            landscape_inputs[k] = in;
        } else {
            portrait_idx.push_back(k);
            portrait_inputs[k] = in;
        }
    }
}

void DQFDetector::detect_pre(hiSVP_IMAGE_S &image) {
    std::vector<hiSVP_IMAGE_S> one{image};
    detect_pre(one);
}

void DQFDetector::run_group(std::vector<std::unique_ptr<NNIESession>> &group,
                            const std::vector<uint64_t> &idx, std::vector<hiSVP_BLOB_S> &inputs,
                            std::vector<hiSVP_BLOB_S> &outputs) {
    for (size_t m = 0; m < idx.size(); ++m) {
        NNIESession &s = *group[m];
        const uint64_t k = idx[m];
        s.set_nnie_id(1, m == 0 ? SVP_NNIE_ID_0 : group[0]->nnie_id);
        s.src_blobs[0] = inputs[k];
        for (int o = 0; o < dqf::kDetOutputs; ++o)
            s.dst_blobs[o] = outputs[k * dqf::kDetOutputs + o];
        s.execute(m + 1 == idx.size(), m == 0);
    }
}

void DQFDetector::detect_proc() {
    if (image_num != landscape_idx.size() + portrait_idx.size())
        dqf::fatal(kSource, 418, "detect_proc");
    run_group(sessions, landscape_idx, landscape_inputs, landscape_outputs);
    run_group(vertical_sessions, portrait_idx, portrait_inputs, portrait_outputs);
    for (size_t m = landscape_idx.size(); m-- > 0;)
        sessions[m]->sync();
    for (size_t m = portrait_idx.size(); m-- > 0;)
        vertical_sessions[m]->sync();
}

void DQFDetector::detect_post(hiSVP_IMAGE_S &) {
    results.assign(image_num, {});
    const int32_t T = dqf::detection_threshold(config.detect_threshold);
    for (int l = 0; l < dqf::kDetLevels; ++l)
        mmz_flush_blob(level_buffers[l], image_num * 9 * level_bytes[l]);
    for (bool portrait : {false, true}) {
        const std::vector<uint64_t> &idx = portrait ? portrait_idx : landscape_idx;
        const std::vector<hiSVP_BLOB_S> &outs = portrait ? portrait_outputs : landscape_outputs;
        for (uint64_t k : idx) {
            std::vector<DenseBoxRect> &found = results[k];
            for (int l = 0; l < dqf::kDetLevels; ++l) {
                const hiSVP_BLOB_S *o = &outs[k * dqf::kDetOutputs + 3 * l];
                const auto ptr = [](const hiSVP_BLOB_S &b) {
                    return reinterpret_cast<const int32_t *>(static_cast<uintptr_t>(b.u64VirAddr));
                };
                dqf::decode_level(ptr(o[0]), ptr(o[1]), ptr(o[2]), o[0].u32Stride / 4,
                                  dqf::detector_levels(portrait)[l],
                                  dqf::anchor_table(portrait, l).data(), T, found);
            }
            nms(found);
        }
    }
}

void DQFDetector::get_rects(int slot, std::vector<DenseBoxRect> &out) {
    if (slot < 0 || static_cast<size_t>(slot) >= results.size())
        return;
    out = results[slot];
}

void DQFDetector::set_rects(int slot, std::vector<DenseBoxRect> &in) {
    if (slot < 0 || static_cast<size_t>(slot) >= results.size())
        return;
    results[slot] = in;
}

void DQFDetector::apply_ratio(std::vector<DenseBoxRect> &rects, float r, unsigned long height,
                              unsigned long width) {
    ::apply_ratio(rects, r, height, width);
}

void face_head_rect_detect(DQFDetector *detector, hiSVP_IMAGE_S &image,
                           std::vector<DenseBoxRect> &out) {
    if (!detector)
        dqf::fatal(kSource, 651, "face_head_rect_detect");
    out.clear();
    detector->detect_pre(image);
    detector->detect_proc();
    detector->detect_post(image);
    detector->get_rects(0, out);
}

DQFDetector *make_detector_single(DetectorConfig config) { return new DQFDetector(config); }

extern "C" {

void free_detector_single(DQFDetector *detector) { delete detector; }

void detect_single(DQFDetector *detector, hiSVP_IMAGE_S *image, bool nnie_flag) {
    if (!detector)
        dqf::fatal(kSource, 666, "detect_single");
    if (image->u32Height % 32 != 0)
        dqf::fatal(kSource, 667, "detect_single");
    if (image->u32Width % 32 != 0)
        dqf::fatal(kSource, 668, "detect_single");
    detector->landscape_session(0).set_nnie_id(1, nnie_flag ? SVP_NNIE_ID_0 : SVP_NNIE_ID_1);
    if (detector->get_config().use_face_head) {
        std::vector<DenseBoxRect> local;
        face_head_rect_detect(detector, *image, local);
    }
}

void detect_single_v2(DQFDetector *detector, hiSVP_IMAGE_S *full_image, hiSVP_IMAGE_S *image,
                      bool nnie_flag) {
    if (!detector)
        dqf::fatal(kSource, 686, "detect_single_v2");
    if (image->u32Height % 32 != 0)
        dqf::fatal(kSource, 687, "detect_single_v2");
    if (image->u32Width % 32 != 0)
        dqf::fatal(kSource, 688, "detect_single_v2");
    detector->landscape_session(0).set_nnie_id(1, nnie_flag ? SVP_NNIE_ID_0 : SVP_NNIE_ID_1);
    if (detector->get_config().use_face_head) {
        std::vector<DenseBoxRect> local;
        face_head_rect_detect(detector, *image, local);
        const float r = std::max(static_cast<float>(full_image->u32Width) / image->u32Width,
                                 static_cast<float>(full_image->u32Height) / image->u32Height);
        DQFDetector::apply_ratio(local, r, full_image->u32Height, full_image->u32Width);
        detector->set_rects(0, local);
    }
}

}  // extern "C"
