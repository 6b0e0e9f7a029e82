// Feature extractor class of the face SDK: the process-wide comparison
// parameters and static scoring members, and the extractor that turns a face
// into 512 float values through the alignment (STN) and feature networks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/alignment.h"
#include "facesdk_records.h"
#include "hi_comm_ive.h"
#include "hi_comm_svp.h"

class NNIEModel;
class NNIESession;
class FaceHandle;
struct warpTrans_cl;

// Float values of one face feature, the only size the feature network gives.
inline constexpr uint64_t kFeatureSize = 512;

class Feature {
public:
    // Score-curve and quantisation parameters per model variant (0, 1, 2).
    static float m_alpha[3];
    static float m_beta[3];
    static float m_vmin[3];
    static float m_vdiff[3];
    // Variant in use and the divisor of 8-bit squared distances.
    static int64_t _model_index;
    static float m_quant_level;

    // Variant chosen by a feature model's output size g.
    static int64_t variant_for_output_size(uint64_t g);
    // Puts a variant in force: _model_index and m_quant_level = (255 / vdiff)^2.
    static void use_variant(int64_t index);

    // Pair scores in 0..100. Features of different lengths stop the process.
    static float compare(const std::vector<int8_t> &left, const std::vector<int8_t> &right);
    static float compare(const std::vector<uint8_t> &left, const std::vector<uint8_t> &right);
    static float compare(const std::vector<float> &left, const std::vector<float> &right);

    // Row-major M x N scores (i over left, j over right); empty when either
    // set is empty.
    static std::vector<float> compare_MxN(const std::vector<std::vector<int8_t>> &left,
                                          const std::vector<std::vector<int8_t>> &right);
    static std::vector<float> compare_MxN(const std::vector<std::vector<uint8_t>> &left,
                                          const std::vector<std::vector<uint8_t>> &right);
    static std::vector<float> compare_MxN(const std::vector<std::vector<float>> &left,
                                          const std::vector<std::vector<float>> &right);

    // 8-bit quantisation of one value; with levels 255 the result is -128..127.
    static int quant_encode_int8(float value, float vmin, float vdiff, float levels);

    // ---- The extractor ------------------------------------------------------

    explicit Feature(FeatureConfig config);
    // A sibling over the loaded networks: CPU picture path only.
    explicit Feature(Feature *other);
    Feature(const Feature &) = delete;
    Feature &operator=(const Feature &) = delete;
    ~Feature();

    // Patches of the next batch: from a picture on the CPU, from a face
    // handle's crop with OpenCL (CPU warps when OpenCL is not usable).
    void feature_stn_pre(hiSVP_IMAGE_S image, std::vector<LANDMARKS> &landmarks);
    void feature_stn_pre(std::unique_ptr<FaceHandle> &handle, std::vector<LANDMARKS> &landmarks);
    void feature_stn_proc();
    void feature_stn_post();
    void feature_pre();
    void feature_proc();
    // (done, number of faces of the run).
    std::pair<bool, uint64_t> feature_post();

    // File-driven runs: per face exactly eight image files, read as colour
    // pictures into the eight views of the alignment inputs (stn) or of the
    // feature inputs. False when a file cannot be read (no features then).
    bool feature_stn_pre(const std::vector<std::vector<std::string>> &files);
    bool feature_pre(const std::vector<std::vector<std::string>> &files);
    bool run_feature(const std::vector<std::vector<std::string>> &files);
    bool run_feature_without_stn(const std::vector<std::vector<std::string>> &files);

    // Warps the eight patches of one face out of a three-plane image of
    // `width` columns (landmarks in its coordinates) into the alignment
    // inputs of batch slot `slot`; with use_opencl the OpenCL warp runs and
    // the CPU warp takes over when it fails. Returns true when OpenCL wrote.
    bool warp_patches(const hiSVP_IMAGE_S &face, uint32_t width, const LANDMARKS &lm, bool use_opencl,
                      uint64_t slot);
    // Starts a run over faces when none is in progress (start index 0) and
    // sets the warp mode of the next batch.
    void start_run(const std::vector<LANDMARKS> &faces, bool opencl);
    // Whether this extractor has working OpenCL warp states.
    bool opencl_usable() const { return opencl_ready_; }

    // Process-wide members.
    static std::shared_ptr<NNIEModel> m_feat_model;
    static std::shared_ptr<NNIEModel> m_stn_model;
    static bool m_cpu_renorm;
    static int64_t m_cpu_renorm_mode;
    static uint64_t m_feature_size;
    static uint64_t m_feature_byte_size;
    static std::map<std::string, std::string> _version_map;

    FeatureConfig config{};
    std::shared_ptr<NNIEModel> feat_model;
    std::shared_ptr<NNIEModel> stn_model;
    std::unique_ptr<NNIESession> stn_a, stn_b, feat_a, feat_b;
    hiSVP_BLOB_S stn_input{}, feat_input{};      // allocations of 8 x batch planes
    hiSVP_BLOB_S stn_views[8]{}, feat_views[8]{};
    hiSVP_BLOB_S stn_out_a{}, stn_out_b{}, feat_out_a{}, feat_out_b{};
    uint64_t grid = 1, per_patch = 9, channels = 3, stn_batch = 1, feat_batch = 1, start = 0;
    bool opencl_mode = false;  // warp mode of the current batch
    std::vector<LANDMARKS> landmarks;
    std::vector<std::vector<float>> results;
    std::vector<float *> table;
    hiSVP_IMAGE_S face_image{}, scratch{};
    uint32_t scratch_side = 960;  // side of the scratch image's memory
    AffineMatrix mats[8];
    std::shared_ptr<hiSVP_MEM_INFO_S> work;  // 64 bytes, shared with siblings
    hiIVE_MEM_INFO_S work_ive{};

private:
    void build_views(hiSVP_BLOB_S &alloc, hiSVP_BLOB_S *views, NNIEModel &model, NNIESession &a, NNIESession &b);
    void build_outputs(NNIEModel &model, NNIESession &a, NNIESession &b, hiSVP_BLOB_S &out_a, hiSVP_BLOB_S &out_b);
    void set_plane_counts(uint64_t count);
    void build_networks();
    bool load_patch_files(const std::vector<std::vector<std::string>> &files, hiSVP_BLOB_S *views,
                          hiSVP_BLOB_S &alloc, const char *function, int line);
    void init_opencl();
    bool use_stn() const { return config.model_type == 1; }
    // Cuts a face of a picture into face_image; out gets its landmarks in
    // face-image coordinates.
    void cut_face(const hiSVP_IMAGE_S &image, const LANDMARKS &lm, LANDMARKS &out);

    std::unique_ptr<warpTrans_cl> affine_cl_, pers_cl_;
    bool opencl_ready_ = false;
};

namespace dqf {

// Scoring kernels over raw arrays of n elements, shared by the vector members
// above and the C interface.
float score_int8(const int8_t *a, const int8_t *b, size_t n);
float score_uint8(const uint8_t *a, const uint8_t *b, size_t n);
float score_float(const float *a, const float *b, size_t n);
// out[r] = score_float(a, rows[r], n) for r < count.
void score_float_rows(const float *a, const float *const *rows, size_t count, size_t n, float *out);

// The feature cipher: out = in XOR a key stream that depends only on n (and
// the build's cipher settings). *state receives the generator word after the
// key schedule. out may equal in.
void feature_stream_cipher(const uint8_t *in, uint8_t *out, size_t n, uint32_t *state);

}  // namespace dqf
