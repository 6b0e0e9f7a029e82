// Shared network holders (one load across users, unload after the last), the
// built-in network images with the node shapes their models expect, and the
// mean-shape tables.
#include "models/builtin_networks.h"
#include "models/model_holders.h"
#include "image/shape_tables.h"
#include "hi_mpp_host_engines.h"
#include "test_nnie_images.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Checks how models are shared and what the built-in ones contain. The first test takes and drops
// users of this holder while watching the host's load counters. The parameterised test loads
// built-in networks and compares image size and node shapes with a table of expected values. The
// last one checks the mean-shape points and the index groups that refer to them, by value and by
// their layout on the face.
std::shared_ptr<NNIEModel> g_holder;  // as a model class's static holder

TEST(ModelHolders, TwoUsersShareOneLoadAndTheLastUnloadsIt) {
    // The host counters may already be above zero from earlier tests in the process, so later
    // checks use differences from these starting values.
    const uint64_t loads = mpp_host_nnie_total_loads();
    const uint32_t live = mpp_host_nnie_live_models();
    int load_calls = 0;
    auto loader = [&] {
        ++load_calls;
        return load_test_network(tiny_network(), 1);
    };
    auto first = dqf::take_model(g_holder, loader);
    auto second = dqf::take_model(g_holder, loader);
    EXPECT_EQ(load_calls, 1);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(mpp_host_nnie_total_loads(), loads + 1);
    EXPECT_EQ(mpp_host_nnie_live_models(), live + 1);
    dqf::drop_model(g_holder, first);
    EXPECT_TRUE(g_holder) << "still used by the second";
    EXPECT_EQ(mpp_host_nnie_live_models(), live + 1);
    // Both locals are still in scope at this point, so the unload must come from drop_model itself
    // and can't wait for their destructors.
    dqf::drop_model(g_holder, second);
    EXPECT_FALSE(g_holder);
    EXPECT_EQ(mpp_host_nnie_live_models(), live);
    // The next user loads again.
    auto third = dqf::take_model(g_holder, loader);
    EXPECT_EQ(load_calls, 2);
    EXPECT_EQ(mpp_host_nnie_total_loads(), loads + 2);
    dqf::drop_model(g_holder, third);
    EXPECT_EQ(mpp_host_nnie_live_models(), live);
}

struct Shape {
    SVP_BLOB_TYPE_E type;
    uint32_t width, height, channels;
};

struct BuiltinCase {
    const char *name;
    dqf::BuiltinNetwork which;
    unsigned long size;
    std::vector<Shape> inputs, outputs;
};

// Lists three outputs for each of five strides, coarsest first. The order matters because the test
// compares nodes by index. Grid sizes round up: 576 at stride 128 gives (576 + 127) / 128 = 5
// cells, while 1024 gives 8.
std::vector<Shape> detector_outputs(uint32_t w, uint32_t h) {
    std::vector<Shape> out;
    for (uint32_t s : {128u, 64u, 32u, 16u, 8u}) {
        const uint32_t gw = (w + s - 1) / s, gh = (h + s - 1) / s;
        out.push_back({SVP_BLOB_TYPE_S32, gw, gh, 6});
        out.push_back({SVP_BLOB_TYPE_S32, gw, gh, 24});
        out.push_back({SVP_BLOB_TYPE_S32, gw, gh, 24});
    }
    return out;
}

class BuiltinNetworks : public ::testing::TestWithParam<BuiltinCase> {};

TEST_P(BuiltinNetworks, LoadWithTheirSizesAndNodeShapes) {
    const BuiltinCase &c = GetParam();
    dqf::BuiltinImage image = dqf::builtin_network(c.which);
    EXPECT_EQ(image.size, c.size);
    auto model = dqf::load_builtin_network(c.which, 1);
    const SVP_NNIE_SEG_S &seg = model->model.astSeg[0];
    // The counts are asserted before the loops below, which would otherwise index nodes that the
    // segment doesn't have.
    ASSERT_EQ(model->src_num, c.inputs.size());
    ASSERT_EQ(model->dst_num, c.outputs.size());
    auto check = [](const SVP_NNIE_NODE_S &node, const Shape &s) {
        EXPECT_EQ(node.enType, s.type);
        EXPECT_EQ(node.unShape.stWhc.u32Width, s.width);
        EXPECT_EQ(node.unShape.stWhc.u32Height, s.height);
        EXPECT_EQ(node.unShape.stWhc.u32Chn, s.channels);
    };
    for (size_t k = 0; k < c.inputs.size(); ++k)
        check(seg.astSrcNode[k], c.inputs[k]);
    for (size_t k = 0; k < c.outputs.size(); ++k)
        check(seg.astDstNode[k], c.outputs[k]);
    EXPECT_GE(model->query_used_time(1), 1000u);
}

using B = dqf::BuiltinNetwork;
const Shape kGrey64{SVP_BLOB_TYPE_U8, 64, 64, 1}, kGrey128{SVP_BLOB_TYPE_U8, 128, 128, 1};
const Shape kPatch{SVP_BLOB_TYPE_U8, 72, 72, 3};
// The sizes are exact byte counts, so replacing a built-in image means updating its row. The names
// become test name suffixes and must stay unique, using only letters, digits and underscores. The
// two reid rows differ in where the 512 values lie: along the height for reid_h, along the
// channels for reid_v.
INSTANTIATE_TEST_SUITE_P(
    All, BuiltinNetworks,
    ::testing::Values(
        BuiltinCase{"landscape", B::DetectorLandscape, 932448, {{SVP_BLOB_TYPE_U8, 1024, 576, 1}}, detector_outputs(1024, 576)},
        BuiltinCase{"portrait", B::DetectorPortrait, 993232, {{SVP_BLOB_TYPE_U8, 576, 1024, 1}}, detector_outputs(576, 1024)},
        BuiltinCase{"poseblur", B::PoseBlur, 818208, {kGrey64}, {{SVP_BLOB_TYPE_S32, 3, 1, 1}}},
        BuiltinCase{"postfilter", B::PostFilter, 547168, {kGrey64}, {{SVP_BLOB_TYPE_S32, 164, 1, 1}}},
        BuiltinCase{"fine", B::FineLandmark, 1112496, {kGrey128}, {{SVP_BLOB_TYPE_S32, 162, 1, 1}}},
        BuiltinCase{"faceattr", B::FaceAttr, 4827216, {kGrey128}, {{SVP_BLOB_TYPE_S32, 3, 1, 1}}},
        BuiltinCase{"rcattr", B::RcAttr, 387616, {kGrey128}, {{SVP_BLOB_TYPE_S32, 33, 1, 1}}},
        BuiltinCase{"liveness", B::Liveness, 6875936, {{SVP_BLOB_TYPE_U8, 112, 112, 3}}, {{SVP_BLOB_TYPE_S32, 7, 7, 2}}},
        BuiltinCase{"stn1", B::StnFirst, 1359232, {kPatch, kPatch, kPatch, kPatch}, {{SVP_BLOB_TYPE_S32, 36, 1, 1}}},
        BuiltinCase{"stn2", B::StnSecond, 1537440, {kPatch, kPatch, kPatch, kPatch}, {{SVP_BLOB_TYPE_S32, 576, 1, 1}}},
        BuiltinCase{"stn3", B::StnThird, 1540000, {kPatch, kPatch, kPatch, kPatch}, {{SVP_BLOB_TYPE_S32, 576, 1, 1}}},
        BuiltinCase{"reid_h", B::ReidH, 2186240, {{SVP_BLOB_TYPE_U8, 224, 224, 3}}, {{SVP_BLOB_TYPE_S32, 1, 512, 1}}},
        BuiltinCase{"reid_v", B::ReidV, 2242224, {{SVP_BLOB_TYPE_U8, 192, 192, 3}}, {{SVP_BLOB_TYPE_S32, 1, 1, 512}}}),
    [](const testing::TestParamInfo<BuiltinCase> &info) { return std::string(info.param.name); });

TEST(ShapeTables, MeanShapeIsCentredAndGroupsFollowTheLayout) {
    // Summed in double so that rounding over 81 float values doesn't eat into the 1e-6 tolerance.
    double sx = 0, sy = 0;
    for (const Point2f &p : dqf::kMeanShape81)
        sx += p.x, sy += p.y;
    EXPECT_NEAR(sx / 81, 0.0, 1e-6);
    EXPECT_NEAR(sy / 81, 0.0, 1e-6);
    EXPECT_FLOAT_EQ(dqf::kMeanShape81[0].x, 0.003335515f);
    EXPECT_FLOAT_EQ(dqf::kMeanShape81[63].y, 0.035716444f);
    EXPECT_FLOAT_EQ(dqf::kMeanShape81[80].x, 0.26305747f);
    // Eye centres level, image-left eye on the left, chin lowest.
    EXPECT_LT(dqf::kMeanShape81[23].x, dqf::kMeanShape81[68].x);
    // 23 and 68 are the middle indices of the eye groups 19 to 27 and 64 to 72 checked below.
    EXPECT_NEAR(dqf::kMeanShape81[23].y, dqf::kMeanShape81[68].y, 0.002);
    // y grows downwards, so no point may have a larger y than point 0, the chin.
    for (const Point2f &p : dqf::kMeanShape81)
        EXPECT_LE(p.y, dqf::kMeanShape81[0].y);
    // Each group is a consecutive run, so last must equal first + size - 1; for the mouth, 36 + 18
    // - 1 = 53.
    struct Group { const std::vector<size_t> *indices; size_t size, first, last; };
    for (Group g : {Group{&dqf::all_indices, 81, 0, 80}, Group{&dqf::left_eye_indices, 9, 19, 27},
                    Group{&dqf::mouth_indices, 18, 36, 53}, Group{&dqf::nose_indices, 10, 54, 63},
                    Group{&dqf::right_eye_indices, 9, 64, 72}}) {
        ASSERT_EQ(g.indices->size(), g.size);
        for (size_t k = 0; k < g.size; ++k)
            EXPECT_EQ((*g.indices)[k], g.first + k);
        EXPECT_EQ(g.indices->back(), g.last);
    }
    // The chin, index 0, sits at position 7 of the 15. That is why the checks below split at k =
    // 8: y must strictly increase up to the chin and strictly decrease after it, so reordering the
    // list or repeating a point fails.
    const std::vector<size_t> contour{3, 4, 5, 6, 7, 8, 9, 0, 18, 17, 16, 15, 14, 13, 12};
    EXPECT_EQ(dqf::lower_contour_indices, contour);
    // Down the image-left side to the chin, then up the image-right side.
    for (size_t k = 1; k < 8; ++k)
        EXPECT_GT(dqf::kMeanShape81[contour[k]].y, dqf::kMeanShape81[contour[k - 1]].y);
    for (size_t k = 8; k < contour.size(); ++k)
        EXPECT_LT(dqf::kMeanShape81[contour[k]].y, dqf::kMeanShape81[contour[k - 1]].y);
}

}  // namespace
