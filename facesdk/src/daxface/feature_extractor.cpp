// The feature extractor: eight landmark patches of a face (four of the face,
// four of its mirror) warped into the alignment network's inputs, its
// perspective corrections applied into the feature network's inputs, and the
// two sessions' outputs combined into 512 float values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

#include "models/builtin_networks.h"
#include "image/crop_resize.h"
#include "chip/chip.h"
#include "pipeline/face_handle.h"
#include "support/fatal.h"
#include "chip/ive_jobs.h"
#include "models/model_holders.h"
#include "models/nnie_model.h"
#include "models/nnie_session.h"
#include "opencl/opencl_warp.h"
#include "image/warp.h"
#include "daxface/face_scratch.h"
#include "daxface/feature.h"

namespace {

// Turns faces into feature vectors, batch by batch. A run goes through feature_stn_pre,
// feature_stn_proc, feature_stn_post, feature_pre, feature_proc and feature_post; without the
// alignment network the proc and post steps of that network drop out. The member start is the
// index of the batch's first face: the run is reset when it is 0, and feature_post moves it on or
// back to 0, so the steps must repeat in this order until feature_post reports the end. Models are
// shared between objects through static pointers, while sessions and blobs belong to each object.
constexpr const char *kSource = "src/daxface/feature";
constexpr uint32_t kPatchSide = 72;
constexpr uint32_t kPatchStride = 96;

// Landmark point and mirror flag of patch k (A: 0..3, B: 4..7).
constexpr int kPatchPoint[8] = {63, 28, 24, 36, 63, 77, 65, 45};
constexpr bool kPatchFlip[8] = {false, false, false, false, true, true, true, true};

uint64_t plane_bytes(const hiSVP_BLOB_S &b) {
    // Rows are counted by stride, not width, because they are padded: a 3-channel patch of 72 rows
    // at stride 96 takes 3 * 72 * 96 = 20736 bytes.
    return static_cast<uint64_t>(b.unShape.stWhc.u32Chn) * b.unShape.stWhc.u32Height * b.u32Stride;
}

const int32_t *words(const hiSVP_BLOB_S &b, uint64_t item) {
    // The item offset is in bytes, so it is added to the integer address before the cast to 32-bit
    // words.
    return reinterpret_cast<const int32_t *>(static_cast<uintptr_t>(b.u64VirAddr + item * plane_bytes(b)));
}

// Blob k's view of item `slot` (one plane set).
hiSVP_BLOB_S item_view(const hiSVP_BLOB_S &b, uint64_t slot) {
    hiSVP_BLOB_S v = b;
    v.u32Num = 1;
    // The virtual and physical addresses name the same memory and have to move by the same offset.
    v.u64VirAddr += slot * plane_bytes(b);
    v.u64PhyAddr += slot * plane_bytes(b);
    return v;
}

std::shared_ptr<NNIEModel> load_file_model(const char *path) {
    return NNIEModel::make_from_file(path, 1, true);
}

}  // namespace

std::shared_ptr<NNIEModel> Feature::m_feat_model;
std::shared_ptr<NNIEModel> Feature::m_stn_model;
bool Feature::m_cpu_renorm = true;
int64_t Feature::m_cpu_renorm_mode = -1;
uint64_t Feature::m_feature_size = kFeatureSize;
uint64_t Feature::m_feature_byte_size = 2048;
std::map<std::string, std::string> Feature::_version_map = {{"92929c19", "v1.1.1"}, {"not found", "v1.1.2"}};

void Feature::build_outputs(NNIEModel &model, NNIESession &a, NNIESession &b, hiSVP_BLOB_S &out_a,
                            hiSVP_BLOB_S &out_b) {
    out_a = create_blob(model.model.astSeg[0].astDstNode[0], feat_batch);
    out_b = create_blob(model.model.astSeg[0].astDstNode[0], feat_batch);
    a.dst_blobs[0] = out_a;
    b.dst_blobs[0] = out_b;
}

// One allocation of 8 x batch planes seen as eight views; session A reads
// views 0..3, session B views 4..7.
void Feature::build_views(hiSVP_BLOB_S &alloc, hiSVP_BLOB_S *views, NNIEModel &model, NNIESession &a,
                          NNIESession &b) {
    const uint64_t batch = 1;
    // View k starts k plane sets into the block: at 20736 bytes a set, view 5 begins at byte
    // 103680. The views own nothing; the destructor releases the block through alloc alone.
    alloc = create_blob(model.model.astSeg[0].astSrcNode[0], 8 * batch);
    for (int k = 0; k < 8; ++k) {
        hiSVP_BLOB_S v = alloc;
        v.enType = SVP_BLOB_TYPE_U8;
        v.u32Num = static_cast<HI_U32>(batch);
        const uint64_t offset = k * batch * plane_bytes(alloc);
        v.u64VirAddr += offset;
        v.u64PhyAddr += offset;
        views[k] = v;
    }
    for (int k = 0; k < 4; ++k) {
        mmz_flush_blob(views[k]);
        mmz_flush_blob(views[4 + k]);
        a.src_blobs[k] = views[k];
        b.src_blobs[k] = views[4 + k];
    }
}

// Sessions A (core 0) and B (core 1) of both networks, their blobs and the
// face images; without the alignment network its inputs are the feature
// network's.
void Feature::build_networks() {
    auto open = [](NNIEModel &model, std::unique_ptr<NNIESession> &a, std::unique_ptr<NNIESession> &b) {
        a.reset(new NNIESession(&model, 1, true));
        b.reset(new NNIESession(&model, 1, true));
        a->set_nnie_id(1, SVP_NNIE_ID_0);
        b->set_nnie_id(1, SVP_NNIE_ID_1);
    };
    open(*feat_model, feat_a, feat_b);
    build_outputs(*feat_model, *feat_a, *feat_b, feat_out_a, feat_out_b);
    build_views(feat_input, feat_views, *feat_model, *feat_a, *feat_b);
    if (use_stn()) {
        open(*stn_model, stn_a, stn_b);
        build_views(stn_input, stn_views, *stn_model, *stn_a, *stn_b);
        build_outputs(*stn_model, *stn_a, *stn_b, stn_out_a, stn_out_b);
    } else {
        // Only descriptors are copied, so warp_patches then writes straight into the feature
        // network's inputs.
        stn_input = feat_input;
        std::copy(feat_views, feat_views + 8, stn_views);
    }
    face_image = create_svp_image(144, 144, 144, 3);
    scratch = create_svp_image(scratch_side, scratch_side, scratch_side, 3);
}

void Feature::init_opencl() {
    // The OpenCL states work on 8 patches of 3 x 72 x 72 at stride 96.
    auto fits = [](const hiSVP_BLOB_S &b) {
        const auto &s = b.unShape.stWhc;
        return s.u32Width == kPatchSide && s.u32Height == kPatchSide && s.u32Chn == 3 && b.u32Stride == kPatchStride;
    };
    // Any other patch layout stays on the CPU warps, since opencl_ready_ is set only after both
    // states are set up.
    if (!fits(stn_views[0]) || !fits(feat_views[0]))
        return;
    affine_cl_.reset(new warpTrans_cl);
    pers_cl_.reset(new warpTrans_cl);
    // The states are given the buffers' virtual addresses, so build_networks has to run first. The
    // affine state comes before the perspective one, which takes it as an argument.
    if (affine_cl_initialze(affine_cl_.get(), static_cast<unsigned long>(stn_input.u64VirAddr)) != CL_SUCCESS)
        return;
    if (perspective_cl_initialze(pers_cl_.get(), affine_cl_.get(), static_cast<unsigned long>(feat_input.u64VirAddr),
                                 static_cast<int>(grid)) != CL_SUCCESS)
        return;
    opencl_ready_ = true;
}

// Each stage reads what the one before it set: the feature model's output size gives the variant
// and grid, the models give the sessions and blobs, and the blobs give the OpenCL states their
// addresses.
Feature::Feature(FeatureConfig cfg) : config(cfg) {
    if (config.dev_type < 1 || config.dev_type > 3)
        dqf::fatal(kSource, 110, "Feature");
    if (config.feature_size != kFeatureSize)
        dqf::fatal(kSource, 111, "Feature");
    // A path is needed only while no feature model is loaded; later objects can share the one in
    // m_feat_model.
    if (!m_feat_model && config.model_path == nullptr)
        dqf::fatal(kSource, 117, "Feature");
    const char *path = config.model_path;
    feat_model = dqf::take_model(m_feat_model, [path] { return load_file_model(path); });

    const SVP_NNIE_SEG_S &seg = feat_model->model.astSeg[0];
    // The output values may lie along the width or along the channels, so the larger of the two is
    // taken as the output size.
    const uint64_t g = std::max(seg.astDstNode[0].unShape.stWhc.u32Width, seg.astDstNode[0].unShape.stWhc.u32Chn);
    const int64_t variant = variant_for_output_size(g);
    // The renormalisation members are static, so this choice is seen by feature_post of every
    // object, while grid belongs to this one.
    if (variant == 0) {
        m_cpu_renorm = false;
        grid = 1;
    } else {
        m_cpu_renorm = true;
        m_cpu_renorm_mode = variant == 2 ? 1 : 0;
        grid = 4;
    }
    // Nine values per grid cell for each patch: 9 at grid 1 and 144 at grid 4. feature_stn_post
    // uses this as the distance between patches in the alignment output.
    per_patch = 9 * grid * grid;
    // Four inputs and one output are what build_views and build_outputs wire up, each session
    // taking four of the eight patches.
    if (feat_model->src_num != 4)
        dqf::fatal(kSource, 157, "Feature");
    if (feat_model->dst_num != 1)
        dqf::fatal(kSource, 158, "Feature");
    if (seg.astSrcNode[0].unShape.stWhc.u32Width != kPatchSide) {
        std::printf("[ZOWA] ERROR: Unexpected feature input size: %u.\n", seg.astSrcNode[0].unShape.stWhc.u32Width);
        dqf::fatal(kSource, grid == 1 ? 168 : 180, "Feature");
    }
    use_variant(variant);

    if (use_stn()) {
        const char *stn_path = config.stn_path;
        stn_model = dqf::take_model(m_stn_model, [stn_path, variant] {
            if (stn_path != nullptr)
                return load_file_model(stn_path);
            // The variant indexes the three-entry table below, so its range is checked first; a
            // network loaded from stn_path needs no index.
            if (variant < 0 || variant > 2) {
                std::printf("[ZOWA] ERROR: Unexpected feature version index.");
                dqf::fatal(kSource, 249, "Feature");
            }
            const dqf::BuiltinNetwork which[3] = {dqf::BuiltinNetwork::StnFirst, dqf::BuiltinNetwork::StnSecond,
                                                  dqf::BuiltinNetwork::StnThird};
            return dqf::load_builtin_network(which[variant], 1);
        });
        if (stn_model->src_num != 4)
            dqf::fatal(kSource, 265, "Feature");
        if (stn_model->dst_num != 1)
            dqf::fatal(kSource, 266, "Feature");
    }
    build_networks();
    // The deleter frees the MMZ block before the descriptor that names it. Shared ownership lets a
    // sibling use the block after this object is gone; work_ive is only a view and relies on work
    // being held.
    work.reset(new hiSVP_MEM_INFO_S(mmz_alloc(64)), [](hiSVP_MEM_INFO_S *m) {
        mmz_free(*m);
        delete m;
    });
    work_ive = svp2ive(*work);
    init_opencl();
}

// Makes a sibling on the models already loaded. It shares the other object's work block but opens
// its own sessions and blobs, and it does not set up the OpenCL states.
Feature::Feature(Feature *other) : config(other->config) {
    if (!m_feat_model)
        dqf::fatal(kSource, 391, "Feature");
    feat_model = m_feat_model;
    grid = 1;
    per_patch = 9;
    // The sibling scores with variant 0: index and quant level go together.
    use_variant(0);
    const SVP_NNIE_SEG_S &seg = feat_model->model.astSeg[0];
    if (feat_model->src_num != 4)
        dqf::fatal(kSource, 395, "Feature");
    if (feat_model->dst_num != 1)
        dqf::fatal(kSource, 396, "Feature");
    if (config.feature_size != kFeatureSize)
        dqf::fatal(kSource, 397, "Feature");
    if (seg.astSrcNode[0].unShape.stWhc.u32Width != kPatchSide) {
        std::printf("[ZOWK] ERROR: Unexpected feature output dimension.");
        dqf::fatal(kSource, 405, "Feature");
    }
    if (use_stn()) {
        if (!m_stn_model)
            dqf::fatal(kSource, 439, "Feature");
        stn_model = m_stn_model;
        if (stn_model->src_num != 4)
            dqf::fatal(kSource, 449, "Feature");
        if (stn_model->dst_num != 1)
            dqf::fatal(kSource, 450, "Feature");
        // Four patches of nine values make 36, which is what feature_stn_post reads from each
        // session at grid 1.
        if (stn_model->model.astSeg[0].astDstNode[0].unShape.stWhc.u32Width != 36)
            dqf::fatal(kSource, 451, "Feature");
    }
    build_networks();
    work = other->work;
    work_ive = other->work_ive;
}

Feature::~Feature() {
    if (affine_cl_)
        affine_cl_release(affine_cl_.get());
    if (pers_cl_)
        perspective_cl_release(pers_cl_.get());
    // The sessions refer to the blobs and were opened on the models, so they go first, then the
    // blobs, and the models last.
    stn_a.reset();
    stn_b.reset();
    feat_a.reset();
    feat_b.reset();
    // Without the alignment network stn_input is the memory of feat_input, and freeing both would
    // release it twice.
    if (use_stn()) {
        destroy_blob(stn_input);
        destroy_blob(stn_out_a);
        destroy_blob(stn_out_b);
    }
    destroy_blob(feat_input);
    destroy_blob(feat_out_a);
    destroy_blob(feat_out_b);
    destroy_svp_image(&face_image);
    destroy_svp_image(&scratch);
    work.reset();
    if (stn_model)
        dqf::drop_model(m_stn_model, stn_model);
    dqf::drop_model(m_feat_model, feat_model);
}

void Feature::start_run(const std::vector<LANDMARKS> &faces, bool opencl) {
    opencl_mode = opencl;
    // Only the first batch resets the run. Later batches go on with the copy in landmarks and the
    // results so far, so faces is read only when start is 0.
    if (start == 0) {
        results.assign(faces.size(), {});
        table.assign(faces.size(), nullptr);
        landmarks = faces;
    }
}

void Feature::set_plane_counts(uint64_t count) {
    for (auto &v : stn_views)
        v.u32Num = static_cast<HI_U32>(count);
    stn_out_a.u32Num = stn_out_b.u32Num = static_cast<HI_U32>(count);
}

bool Feature::warp_patches(const hiSVP_IMAGE_S &face, uint32_t width, const LANDMARKS &lm, bool use_opencl,
                           uint64_t slot) {
    LANDMARKS aligned = lm;
    const AffineMatrix M = AffineMatrix::make_5p_align(aligned, 0) * 256.0f;
    // The matrices are computed before either path is chosen, so the CPU warp can take over from a
    // failed OpenCL run with the same ones.
    for (int k = 0; k < 8; ++k)
        mats[k] = getWarpMat(stn_views[k], M, lm.points[kPatchPoint[k]], kPatchFlip[k], 1, 3);
    // The OpenCL state was given the start of stn_input, which is where slot 0 lies; other slots
    // take the CPU warp.
    if (use_opencl && opencl_ready_ && slot == 0) {
        const int rc = affine_cl_process(affine_cl_.get(), reinterpret_cast<unsigned char *>(face.au64VirAddr[0]),
                                         static_cast<int>(face.u32Height), static_cast<int>(width),
                                         static_cast<int>(face.au32Stride[0]), mats);
        if (rc == CL_SUCCESS)
            return true;
        // The patches are unreliable after a failed run: warp them again.
        std::fprintf(stderr, "feature: opencl affine warp failed (%d), using the cpu warp\n", rc);
    }
    hiSVP_IMAGE_S source = face;
    // A crop can be narrower than the image that holds it, so the copy gets the crop's width and
    // keeps the image's stride.
    source.u32Width = width;
    for (int k = 0; k < 8; ++k) {
        const hiSVP_BLOB_S view = item_view(stn_views[k], slot);
        warp_affine(source, view, mats[k], view.unShape.stWhc.u32Height, 3, nullptr);
    }
    return false;
}

void Feature::cut_face(const hiSVP_IMAGE_S &image, const LANDMARKS &lm, LANDMARKS &out) {
    // The cut describes its own region in the scratch descriptor it gets.
    hiSVP_IMAGE_S frame = image, work_area = scratch;
    LANDMARKS in = lm;
    yuv2face160(frame, in, work_area, face_image, out, work_ive);
}

void Feature::feature_stn_pre(hiSVP_IMAGE_S image, std::vector<LANDMARKS> &faces) {
    start_run(faces, false);
    const uint64_t end = std::min<uint64_t>(start + stn_batch, landmarks.size());
    set_plane_counts(end - start);
    for (uint64_t i = start; i < end; ++i) {
        dqf::fit_scratch_to_face(scratch, scratch_side, landmarks[i].det_box.rect, image);
        LANDMARKS face_lm{};
        cut_face(image, landmarks[i], face_lm);
        // Slots count from the start of the batch: with start = 4, face 6 goes to slot 2.
        warp_patches(face_image, face_image.u32Width, face_lm, false, i - start);
    }
    // The patches were written by the CPU, so the cache is flushed over all eight views before the
    // network reads them.
    mmz_flush_blob(stn_input, plane_bytes(stn_input) * 8);
}

void Feature::feature_stn_pre(std::unique_ptr<FaceHandle> &handle, std::vector<LANDMARKS> &faces) {
    start_run(faces, true);
    const uint64_t end = std::min<uint64_t>(start + stn_batch, landmarks.size());
    set_plane_counts(end - start);
    if (handle && start < end) {
        // The order matters: the copy has to finish before the conversion is started, and rgb_blob
        // may be read only once the conversion has ended.
        handle->wait_copy();
        handle->start_csc_if_ready();
        handle->wait_csc();
        hiSVP_IMAGE_S crop{};
        blob2svp(handle->rgb_blob, crop);
        const uint32_t width = static_cast<uint32_t>(handle->crop_rect.x2 - handle->crop_rect.x1);
        warp_patches(crop, width, landmarks[start], true, 0);
    }
    mmz_flush_blob(stn_input, plane_bytes(stn_input) * 8);
}

bool Feature::load_patch_files(const std::vector<std::vector<std::string>> &files, hiSVP_BLOB_S *views,
                               hiSVP_BLOB_S &alloc, const char *function, int line) {
    if (start == 0) {
        results.assign(files.size(), {});
        table.assign(files.size(), nullptr);
        landmarks.assign(files.size(), LANDMARKS{});
    }
    const uint64_t end = std::min<uint64_t>(start + feat_batch, files.size());
    for (int k = 0; k < 8; ++k)
        views[k].u32Num = static_cast<HI_U32>(end - start);
    bool all_read = true;
    for (uint64_t i = start; i < end; ++i) {
        // Each face needs exactly eight files in patch order, first the four of the face, then the
        // four of its mirror.
        if (files[i].size() != 8)
            dqf::fatal(kSource, line, function);
        for (int k = 0; k < 8; ++k) {
            cv::Mat picture = cv::imread(files[i][k], cv::IMREAD_COLOR);
            // An unreadable file does not stop the batch. The view keeps what it held, and the
            // false result makes run_feature and run_feature_without_stn clear table.
            if (picture.empty()) {
                std::fprintf(stderr, "%s: can not read %s\n", function, files[i][k].c_str());
                all_read = false;
                continue;
            }
            hiSVP_IMAGE_S image = cv2svp(picture, 32);
            // Row by row: the picture's stride and the view's need not agree.
            const hiSVP_BLOB_S view = item_view(views[k], i - start);
            const auto &shape = view.unShape.stWhc;
            // The smaller size wins on each axis, so the copy stays inside both buffers. A picture
            // 100 wide and 60 high gives 60 rows of 72 bytes in a 72 x 72 view; at stride 96, row
            // 2 of channel 1 is written at (72 + 2) * 96 = 7104.
            const uint32_t rows = std::min(image.u32Height, shape.u32Height);
            const uint32_t cols = std::min(image.u32Width, shape.u32Width);
            for (uint32_t c = 0; c < 3 && c < shape.u32Chn; ++c)
                for (uint32_t y = 0; y < rows; ++y)
                    std::memcpy(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(view.u64VirAddr)) +
                                    (static_cast<uint64_t>(c) * shape.u32Height + y) * view.u32Stride,
                                reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(image.au64VirAddr[c])) +
                                    static_cast<uint64_t>(y) * image.au32Stride[c],
                                cols);
            destroy_svp_image(&image);
        }
    }
    mmz_flush_blob(alloc, plane_bytes(alloc) * 8);
    return all_read;
}

bool Feature::feature_stn_pre(const std::vector<std::vector<std::string>> &files) {
    // Both ends are capped at the number of files, so the unsigned difference cannot wrap; a start
    // past the end gives 0.
    stn_out_a.u32Num = stn_out_b.u32Num =
        static_cast<HI_U32>(std::min<uint64_t>(start + stn_batch, files.size()) - std::min<uint64_t>(start, files.size()));
    return load_patch_files(files, stn_views, stn_input, "feature_stn_pre", 799);
}

bool Feature::feature_pre(const std::vector<std::vector<std::string>> &files) {
    return load_patch_files(files, feat_views, feat_input, "feature_pre", 946);
}

bool Feature::run_feature(const std::vector<std::vector<std::string>> &files) {
    if (files.empty())
        return true;
    start = 0;
    // These patches are copied in by the CPU, so feature_stn_post has to take the CPU perspective
    // warp as well.
    opencl_mode = false;
    bool all_read = true;
    bool done = false;
    while (!done) {
        // The call stands left of && so that it still runs after an earlier batch had an
        // unreadable file; the other way round it would be skipped.
        all_read = feature_stn_pre(files) && all_read;
        if (use_stn()) {
            feature_stn_proc();
            feature_stn_post();
        }
        feature_pre();
        feature_proc();
        done = feature_post().first;
    }
    // One unreadable patch voids the whole run: table loses its pointers, although results keeps
    // its vectors.
    if (!all_read)
        table.clear();
    return all_read;
}

// Loads the files straight into the feature network's inputs, for patches that need no perspective
// correction. The loop ends when feature_post has handled the last face.
bool Feature::run_feature_without_stn(const std::vector<std::vector<std::string>> &files) {
    if (files.empty())
        return true;
    start = 0;
    bool all_read = true;
    bool done = false;
    while (!done) {
        all_read = feature_pre(files) && all_read;
        feature_proc();
        done = feature_post().first;
    }
    if (!all_read)
        table.clear();
    return all_read;
}

void Feature::feature_stn_proc() {
    // This replaces the core ids chosen in build_networks, so both sessions run on core 0.
    stn_a->set_nnie_id(1, SVP_NNIE_ID_0);
    stn_b->set_nnie_id(1, SVP_NNIE_ID_0);
    // Both sessions are started before either sync, and both syncs have to return before
    // feature_stn_post reads the outputs.
    stn_a->execute(true, true);
    stn_b->execute(true, true);
    stn_a->sync();
    stn_b->sync();
}

void Feature::feature_stn_post() {
    const uint64_t end = std::min<uint64_t>(start + feat_batch, landmarks.size());
    mmz_flush_blob(stn_out_a);
    mmz_flush_blob(stn_out_b);
    for (uint64_t i = start; i < end; ++i) {
        const uint64_t slot = i - start;
        int32_t *blocks[8];
        for (int k = 0; k < 4; ++k) {
            // Each session's output holds the corrections of its four patches one after another.
            // At grid 4 the block of patch 2 starts at word 288 of A, and that of patch 6 at word
            // 288 of B.
            blocks[k] = const_cast<int32_t *>(words(stn_out_a, slot)) + k * per_patch;
            blocks[4 + k] = const_cast<int32_t *>(words(stn_out_b, slot)) + k * per_patch;
        }
        if (opencl_mode && opencl_ready_ && slot == 0) {
            const int rc = perspective_cl_process(pers_cl_.get(), blocks);
            // A successful run has handled all eight patches of this slot; after a failure the CPU
            // warp below does them again from the same blocks.
            if (rc == CL_SUCCESS)
                continue;
            std::fprintf(stderr, "feature: opencl perspective warp failed (%d), using the cpu warp\n", rc);
        }
        for (int k = 0; k < 8; ++k)
            pers2blobs(stn_views[k], feat_views[k], blocks[k], nullptr, grid, 3, slot, slot);
    }
}

void Feature::feature_pre() {
    // The corrected patches may have been written by the CPU, so they are flushed before
    // feature_proc lets the network read them.
    mmz_flush_blob(feat_input, plane_bytes(feat_input) * 8);
}

void Feature::feature_proc() {
    feat_a->set_nnie_id(1, SVP_NNIE_ID_0);
    feat_b->set_nnie_id(1, SVP_NNIE_ID_0);
    feat_a->execute(true, true);
    feat_b->execute(true, true);
    feat_a->sync();
    feat_b->sync();
}

std::pair<bool, uint64_t> Feature::feature_post() {
    mmz_flush_blob(feat_out_a);
    mmz_flush_blob(feat_out_b);
    const uint64_t n = landmarks.size();
    const uint64_t first = start;
    const uint64_t end = std::min<uint64_t>(first + feat_batch, n);
    // Advances to the next batch, or back to 0 after the last so that the next run starts afresh.
    // With feat_batch 1 and three faces, start goes 0, 1, 2, 0.
    start = first + feat_batch < n ? first + feat_batch : 0;
    const auto &shape = feat_out_a.unShape.stWhc;
    // f is the distance in 32-bit words between neighbouring values. Values along the channels lie
    // a whole plane apart: stride 16 and height 1 give f = 4, so value 3 is at word 12. Values
    // along the width are adjacent and f is 1.
    const uint64_t f = shape.u32Width < shape.u32Chn ? static_cast<uint64_t>(feat_out_a.u32Stride / 4) * shape.u32Height : 1;
    for (uint64_t i = first; i < end; ++i) {
        const int32_t *A = words(feat_out_a, i - first);
        const int32_t *B = words(feat_out_b, i - first);
        std::vector<float> &v = results[i];
        v.assign(config.feature_size, 0.0f);
        // The pointer is taken after assign, which may reallocate, and stays valid until this
        // face's vector is assigned again or results is reset.
        table[i] = v.data();
        if (!m_cpu_renorm) {
            // Outputs carry 12 fractional bits, so a raw 6144 means 1.5. The feature is the plain
            // sum of the face's and the mirror's values.
            for (uint64_t m = 0; m < m_feature_size; ++m)
                v[m] = A[m * f] / 4096.0f + B[m * f] / 4096.0f;
            continue;
        }
        // The values from index 1024 on serve only to measure a length, so each output must hold
        // 1024 + T values: 5120 in mode 0, 3072 otherwise.
        const uint64_t T = m_cpu_renorm_mode == 0 ? 4096 : 2048;
        double q = 0, r = 0;
        for (uint64_t k = 0; k < T; ++k) {
            const double a = A[(1024 + k) * f] / 4096.0, b = B[(1024 + k) * f] / 4096.0;
            q += a * a + b * b;
        }
        for (uint64_t m = 0; m < m_feature_size; ++m) {
            // The two halves sit at different places: the face's 512 values start at index 0 of A,
            // the mirror's at index 512 of B.
            v[m] = A[m * f] / 4096.0f + B[(512 + m) * f] / 4096.0f;
            r += static_cast<double>(v[m]) * v[m];
        }
        // The summed vector keeps its direction but takes the length Q measured above: with R = 2
        // and Q = 3 each value is multiplied by 1.5.
        const double Q = std::sqrt(q), R = std::sqrt(r);
        // An all-zero sum has no direction: it stays zero.
        for (uint64_t m = 0; m < m_feature_size && R > 0; ++m)
            v[m] = static_cast<float>(v[m] / R * Q);
    }
    // The first member is true once the last face is done, also for an empty list; callers loop on
    // it.
    return {end == n, n};
}
