// Shared construction, pass and teardown of the grading-model wrappers.
#include "daxface/grading_models.h"

#include "models/builtin_networks.h"
#include "chip/chip.h"
#include "support/fatal.h"
#include "models/model_holders.h"
#include "models/nnie_session.h"

GradingModel::GradingModel(std::shared_ptr<NNIEModel> &holder, const Setup &s)
    : batch(s.batch), holder_(&holder), source_(s.source) {
    if (!holder && s.copy)
        dqf::fatal(s.source, s.holder_line, s.name);
    model = dqf::take_model(holder, [&s] {
        return s.model_path ? NNIEModel::make_from_file(s.model_path, s.batch, true)
                            : dqf::load_builtin_network(static_cast<dqf::BuiltinNetwork>(s.builtin), s.batch);
    });
    if (s.dev_type < 1 || s.dev_type > 3)
        dqf::fatal(s.source, s.dev_line, s.name);
    session.reset(new NNIESession(model.get(), batch, true));
    session->set_nnie_id(batch, s.dev_type == 2 ? SVP_NNIE_ID_1 : SVP_NNIE_ID_0);
    if (model->src_num != 1)
        dqf::fatal(s.source, s.inputs_line, s.name);
    if (model->dst_num != 1)
        dqf::fatal(s.source, s.inputs_line + 1, s.name);
    const SVP_NNIE_SEG_S &seg = model->model.astSeg[0];
    if (seg.astDstNode[0].unShape.stWhc.u32Width != s.output_width)
        dqf::fatal(s.source, s.inputs_line + 2, s.name);
    input = create_blob(seg.astSrcNode[0], batch);
    output = create_blob(seg.astDstNode[0], batch);
    session->src_blobs[0] = input;
    session->dst_blobs[0] = output;
}

GradingModel::~GradingModel() {
    session.reset();
    destroy_blob(input);
    destroy_blob(output);
    // The last wrapper of a kind unloads its network.
    dqf::drop_model(*holder_, model);
}

void GradingModel::set_rects(std::vector<IouTrackerResult> &tracks) {
    faces.clear();
    for (const IouTrackerResult &t : tracks)
        faces.push_back({t.face_rect, t.head_rect});
}

void GradingModel::attach(uint32_t images) {
    input.u32Num = images;
    output.u32Num = images;
    mmz_flush_blob(input);
    session->src_blobs[0] = input;
    session->dst_blobs[0] = output;
}

void GradingModel::run_pass() {
    session->set_nnie_id(cur_batch, SVP_NNIE_ID_0);
    session->execute(true, true);
    session->sync();
}

bool GradingModel::advance() {
    start += batch;
    if (start >= faces.size()) {
        start = 0;
        return true;
    }
    return false;
}

// Output item rows lie height × channels × stride apart (the stride rounded
// down to whole 32-bit values).
const int32_t *GradingModel::output_row(uint64_t item) const {
    const auto &s = output.unShape.stWhc;
    const uint64_t row_bytes = static_cast<uint64_t>(output.u32Stride) / 4 * 4;
    const uint64_t item_bytes = static_cast<uint64_t>(s.u32Height) * s.u32Chn * row_bytes;
    return reinterpret_cast<const int32_t *>(static_cast<uintptr_t>(output.u64VirAddr + item * item_bytes));
}
