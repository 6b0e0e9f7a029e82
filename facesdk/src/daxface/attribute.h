// Face attribute model: two networks read one face aligned by a
// least-squares similarity from its 81 landmarks onto the mean face shape;
// their outputs become the 36 values of a FaceAttrResult.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/alignment.h"
#include "facesdk_face_models.h"
#include "facesdk_records.h"
#include "hi_comm_svp.h"

class NNIEModel;
class NNIESession;
class FaceHandle;

class FaceAttribute {
public:
    explicit FaceAttribute(FaceAttributeConfig config);
    // Over the loaded networks (both holders must be filled).
    explicit FaceAttribute(FaceAttribute *other);
    FaceAttribute(const FaceAttribute &) = delete;
    FaceAttribute &operator=(const FaceAttribute &) = delete;
    ~FaceAttribute();

    void faceattr_pre(hiSVP_IMAGE_S &image, std::vector<LANDMARKS> &faces);
    // The handle's crop (landmarks in crop coordinates).
    void faceattr_pre(std::unique_ptr<FaceHandle> &handle, std::vector<LANDMARKS> &faces);
    // Face i from handle i.
    void faceattr_pre(std::vector<std::unique_ptr<FaceHandle>> &handles, std::vector<LANDMARKS> &faces);
    void faceattr_proc();
    // True when the last face of the run has been decoded.
    bool faceattr_post();
    void set_landmarks(LandmarkResults *faces);

    // src onto dst (dst already centred): the similarity into a W x H frame
    // shifted by (W, H) x offset.
    static AffineMatrix get_align_mat(const std::vector<Point2f> &src, const std::vector<Point2f> &dst, float W,
                                      float H, float offset, double reg);
    // Both centred on their means.
    static AffineMatrix get_warp_mat(const std::vector<Point2f> &src, const std::vector<Point2f> &dst, double reg);
    static std::vector<Point2f> get_landmarks(const LANDMARKS &lm, const std::vector<size_t> &indices);
    static std::vector<Point2f> gen_mean_shape(const std::vector<size_t> &indices, float w, float h, float scale);
    void gen_mean_shapes();
    static LANDMARKS align_landmarks(const LANDMARKS &lm, AffineMatrix &M);
    // height, width, left, top.
    static std::vector<float> get_rect_from_landmarks(const LANDMARKS &lm, const std::vector<size_t> &indices,
                                                      bool keep_ratio, float ratio, float scale);
    // Planes 0 .. planes-1 (1 or 3) of image into item slot of blob.
    static void warp_affine(const hiSVP_IMAGE_S &image, const hiSVP_BLOB_S &blob, const AffineMatrix &M,
                            unsigned long planes, unsigned long slot);
    static void warp_affine_grey(const hiSVP_IMAGE_S &image, const hiSVP_BLOB_S &blob, const AffineMatrix &M,
                                 unsigned long slot);

    static std::shared_ptr<NNIEModel> _faceattr_model;
    static std::shared_ptr<NNIEModel> _rcattr_model;

    std::shared_ptr<NNIEModel> faceattr_model, rcattr_model;
    std::unique_ptr<NNIESession> faceattr_session, rcattr_session;
    std::vector<FaceAttrResult> results;
    FaceAttributeConfig config{};
    uint64_t start = 0;
    uint64_t planes = 1;
    uint64_t batch = 1;
    std::vector<hiSVP_BLOB_S> inputs, faceattr_outputs, rcattr_outputs;
    std::vector<std::vector<Point2f>> mean_shapes;
    std::vector<LANDMARKS> landmarks;

private:
    void build(bool load);
    void begin_batch(std::vector<LANDMARKS> &faces, uint64_t &end);
    void align_into_input(const hiSVP_IMAGE_S &image, uint64_t face);
};
