// Box conversions, the two suppressions, and the region and yolo layers fed
// hand-set logit maps, with boxes worked out by hand (letterbox correction of
// a 640x480 picture into 416x416 included).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platenet/box.h"
#include "platenet/detection.h"

namespace {

// Rows of classes + 1 floats over one block.
struct Rows {
    Rows(int n, int classes) : data(size_t(n) * (classes + 1)), ptrs(n)
    {
        for (int i = 0; i < n; ++i)
            ptrs[i] = data.data() + size_t(i) * (classes + 1);
    }
    std::vector<float> data;
    std::vector<float *> ptrs;
};

// A network of output layers run by hand: input maps set by the test.
struct OutputNet {
    explicit OutputNet(int n) : net(network_make(n))
    {
        net->ffmt = FFMT_FLT32;
        net->gpu_index = -1;
        net->w = net->h = 2;  // the maps are 2x2
    }
    ~OutputNet() { network_release(net); }
    layer *at(int i) { return &net->layers[i]; }
    void give_output(int i) { at(i)->output = calloc(size_t(at(i)->outputs), sizeof(float)); }
    void run(int i, std::vector<float> &input)
    {
        net->input = input.data();
        at(i)->forward(at(i));
    }
    network *net;
};

float logit(float p)
{
    return std::log(p / (1 - p));
}

TEST(BoxConversion, CornerAndCentreForms)
{
    struct Case {
        box b;
        int w, h;
        int want[4];
    } cases[] = {
        {{0.5f, 0.5f, 0.2f, 0.4f}, 100, 50, {40, 15, 60, 35}},
        // Past the picture: no clamping; truncation toward zero after +0.5.
        {{0.5f, 0.5f, 1.2f, 0.1f}, 100, 100, {-9, 45, 110, 55}},
        {{0.0f, 0.0f, 0.208f, 0.208f}, 100, 100, {-9, -9, 10, 10}},
        {{0.125f, 0.375f, 0.05f, 0.05f}, 100, 100, {10, 35, 15, 40}},
    };
    for (const auto &c : cases) {
        int got[4];
        box2int(c.b, got, c.w, c.h);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(got[k], c.want[k]) << "corner " << k << " of box " << c.b.x << "," << c.b.w;
        float f[4];
        box2float(c.b, f, c.w, c.h);
        EXPECT_FLOAT_EQ(f[0], (c.b.x - c.b.w / 2) * c.w);
        EXPECT_FLOAT_EQ(f[3], (c.b.y + c.b.h / 2) * c.h);
    }
    const int corners[4] = {10, 20, 30, 60};
    box b;
    int2box(corners, &b, 100, 200);
    EXPECT_FLOAT_EQ(b.x, 0.2f);
    EXPECT_FLOAT_EQ(b.y, 0.2f);
    EXPECT_FLOAT_EQ(b.w, 0.2f);
    EXPECT_FLOAT_EQ(b.h, 0.2f);
    const float fc[4] = {10.5f, 20, 30.5f, 60};
    float2box(fc, &b, 100, 200);
    EXPECT_FLOAT_EQ(b.x, 0.205f);
    EXPECT_FLOAT_EQ(b.w, 0.2f);
}

// Two boxes whose overlap is exactly 0.5: A covers [0,2]x[0,1], B [0,1]x[0,1].
const box kWide = {1.0f, 0.5f, 2.0f, 1.0f};
const box kHalf = {0.5f, 0.5f, 1.0f, 1.0f};
const box kFar = {9.0f, 9.0f, 1.0f, 1.0f};

TEST(Suppression, OverlapAtThresholdSurvivesAboveItGoes)
{
    ASSERT_FLOAT_EQ(box_iou(kWide, kHalf), 0.5f);
    struct Case {
        float thresh;
        bool half_survives;
    } cases[] = {{0.5f, true}, {0.6f, true}, {0.49f, false}, {0.0f, false}};
    for (const auto &c : cases) {
        const box boxes[3] = {kHalf, kWide, kFar};
        Rows obj(3, 1), sort(3, 1);
        const float scores[3] = {0.6f, 0.9f, 0.7f};
        for (int i = 0; i < 3; ++i) {
            obj.ptrs[i][0] = obj.ptrs[i][1] = scores[i];
            sort.ptrs[i][0] = sort.ptrs[i][1] = scores[i];
        }
        do_nms_obj(boxes, obj.ptrs.data(), 3, 1, c.thresh);
        do_nms_sort(boxes, sort.ptrs.data(), 3, 1, c.thresh);
        SCOPED_TRACE(c.thresh);
        EXPECT_EQ(obj.ptrs[0][0] != 0, c.half_survives);
        EXPECT_EQ(obj.ptrs[0][1] != 0, c.half_survives);
        EXPECT_EQ(sort.ptrs[0][0] != 0, c.half_survives);
        // do_nms_sort only touches the class column.
        EXPECT_FLOAT_EQ(sort.ptrs[0][1], 0.6f);
        EXPECT_FLOAT_EQ(obj.ptrs[1][0], 0.9f);
        EXPECT_FLOAT_EQ(obj.ptrs[2][0], 0.7f);
    }
}

TEST(Suppression, ObjectSuppressedBoxNoLongerSuppresses)
{
    // A overlaps B, B overlaps C, A and C barely: C survives because B's row,
    // overall score included, was cleared by A.
    const box boxes[3] = {{0.0f, 0, 2, 1}, {0.8f, 0, 2, 1}, {1.6f, 0, 2, 1}};
    Rows r(3, 2);
    const float s[3] = {0.9f, 0.8f, 0.7f};
    for (int i = 0; i < 3; ++i) {
        r.ptrs[i][0] = s[i];
        r.ptrs[i][1] = 0.1f;
        r.ptrs[i][2] = s[i];
    }
    ASSERT_GT(box_iou(boxes[0], boxes[1]), 0.3f);
    ASSERT_GT(box_iou(boxes[1], boxes[2]), 0.3f);
    ASSERT_LT(box_iou(boxes[0], boxes[2]), 0.3f);
    do_nms_obj(boxes, r.ptrs.data(), 3, 2, 0.3f);
    EXPECT_FLOAT_EQ(r.ptrs[0][2], 0.9f);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(r.ptrs[1][k], 0.0f);
    EXPECT_FLOAT_EQ(r.ptrs[2][0], 0.7f);
    EXPECT_FLOAT_EQ(r.ptrs[2][1], 0.1f);
}

TEST(Suppression, PerClassOrderIsTheClassScore)
{
    // Class 0 prefers box 0, class 1 prefers box 1: each class keeps its own best.
    const box boxes[2] = {kWide, kWide};
    Rows r(2, 2);
    r.ptrs[0][0] = 0.9f, r.ptrs[0][1] = 0.2f, r.ptrs[0][2] = 0.9f;
    r.ptrs[1][0] = 0.3f, r.ptrs[1][1] = 0.8f, r.ptrs[1][2] = 0.8f;
    do_nms_sort(boxes, r.ptrs.data(), 2, 2, 0.5f);
    EXPECT_FLOAT_EQ(r.ptrs[0][0], 0.9f);
    EXPECT_EQ(r.ptrs[0][1], 0.0f);
    EXPECT_EQ(r.ptrs[1][0], 0.0f);
    EXPECT_FLOAT_EQ(r.ptrs[1][1], 0.8f);
}

// Region map of 2x2 cells, one anchor, two classes: entries x, y, w, h,
// objectness, class 0, class 1, each a plane of 4 cells.
std::vector<float> region_logits()
{
    std::vector<float> v(7 * 4, 0.0f);
    auto at = [&](int entry, int cell) -> float & { return v[entry * 4 + cell]; };
    for (int i = 0; i < 4; ++i) {
        at(4, i) = -12.0f;          // no object
        at(5, i) = at(6, i) = -3.0f;
    }
    at(2, 1) = std::log(2.0f);      // cell (column 1, row 0): width x2
    at(4, 1) = 0.0f;                // objectness 0.5
    at(5, 1) = logit(0.25f);
    at(6, 1) = logit(0.75f);
    return v;
}

TEST(RegionLayer, HandSetMapGivesHandWorkedBoxes)
{
    OutputNet n(1);
    const float anchors[2] = {1.5f, 0.5f};
    ASSERT_EQ(init_region_layer(n.at(0), n.net, 0, 2, 2, 1, 2, 4, 0, 0, 2, anchors), 0);
    EXPECT_EQ(n.at(0)->out_c, 7);
    EXPECT_EQ(n.at(0)->outputs, 28);
    n.give_output(0);
    auto in = region_logits();
    n.run(0, in);
    const float *out = static_cast<const float *>(n.at(0)->output);
    EXPECT_NEAR(out[0 * 4 + 1], 0.5f, 1e-6);
    EXPECT_NEAR(out[6 * 4 + 1], 0.75f, 1e-6);
    EXPECT_NEAR(out[2 * 4 + 1], std::log(2.0f), 1e-6);  // w and h stay raw

    // 640x480 letter-boxed into 416x416: the picture is 416x312, 52 rows down.
    Rows rows(4, 2);
    std::vector<box> boxes(4);
    int count = get_region_boxes(n.at(0), 640, 480, 416, 416, 0.3f, rows.ptrs.data(),
                                 boxes.data(), 0, 1, 1);
    ASSERT_EQ(count, 1);
    const float sy = 416.0f / 312.0f;
    EXPECT_NEAR(boxes[0].x, 0.75f, 1e-6);
    EXPECT_NEAR(boxes[0].y, (0.25f - 52.0f / 416.0f) * sy, 1e-6);
    EXPECT_NEAR(boxes[0].w, 1.5f, 1e-3);  // table exponential
    EXPECT_NEAR(boxes[0].h, 0.25f * sy, 1e-6);
    EXPECT_EQ(rows.ptrs[0][0], 0.0f);       // 0.125 is below 0.3
    EXPECT_NEAR(rows.ptrs[0][1], 0.375f, 1e-6);
    EXPECT_NEAR(rows.ptrs[0][2], 0.375f, 1e-6);

    // Pixels instead of fractions.
    count = get_region_boxes(n.at(0), 640, 480, 416, 416, 0.3f, rows.ptrs.data(), boxes.data(),
                             0, 0, 1);
    ASSERT_EQ(count, 1);
    EXPECT_NEAR(boxes[0].x, 0.75f * 640, 1e-3);
    EXPECT_NEAR(boxes[0].h, 0.25f * sy * 480, 1e-3);

    // No letterbox: the boxes stay as the map gives them.
    count = get_region_boxes(n.at(0), 640, 480, 416, 416, 0.3f, rows.ptrs.data(), boxes.data(),
                             0, 1, 0);
    ASSERT_EQ(count, 1);
    EXPECT_NEAR(boxes[0].y, 0.25f, 1e-6);

    // A largest score equal to the threshold is not kept.
    const float p = out[4 * 4 + 1] * out[6 * 4 + 1];
    EXPECT_EQ(get_region_boxes(n.at(0), 416, 416, 416, 416, p, rows.ptrs.data(), boxes.data(),
                               0, 1, 1),
              0);
    // Objectness only: every box, row starting with the objectness.
    count = get_region_boxes(n.at(0), 416, 416, 416, 416, 0.3f, rows.ptrs.data(), boxes.data(),
                             1, 1, 1);
    ASSERT_EQ(count, 4);
    EXPECT_NEAR(rows.ptrs[1][0], 0.5f, 1e-6);
    EXPECT_NEAR(boxes[2].x, 0.25f, 1e-6);  // cell (column 0, row 1)
    EXPECT_NEAR(boxes[2].y, 0.75f, 1e-6);
}

TEST(RegionLayer, SoftmaxAndBackgroundVariants)
{
    struct Case {
        int background;
        float want_first_class;  // probability of class 0 at cell 1
    } cases[] = {
        {0, 0.25f},        // softmax over the two classes: logits 0 and ln 3
        {1, 1.0f / 5.0f},  // softmax over objectness + classes: 0, 0, ln 3
    };
    for (const auto &c : cases) {
        OutputNet n(1);
        ASSERT_EQ(init_region_layer(n.at(0), n.net, 0, 2, 2, 1, 2, 4, 1, c.background, 0,
                                    nullptr),
                  0);
        n.give_output(0);
        std::vector<float> in(28, 0.0f);
        in[6 * 4 + 1] = std::log(3.0f);
        n.run(0, in);
        const float *out = static_cast<const float *>(n.at(0)->output);
        const int first = c.background ? 4 : 5;
        SCOPED_TRACE(c.background);
        EXPECT_NEAR(out[first * 4 + 1 + (c.background ? 4 : 0)], c.want_first_class, 2e-3);
        // Anchors default to 0.5 cells.
        const auto *p = static_cast<const region_params *>(n.at(0)->params);
        EXPECT_EQ(p->anchors[0], 0.5f);
        EXPECT_EQ(p->anchors[1], 0.5f);
    }
}

TEST(YoloLayer, HandSetMapsOfTwoLayersAppend)
{
    OutputNet n(2);
    const int mask[1] = {1};
    const float anchors[4] = {10, 20, 30, 40};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(init_yolo_layer(n.at(i), n.net, i, 2, 2, 1, 2, mask, 1, 4, anchors), 0);
        n.give_output(i);
    }
    EXPECT_EQ(n.at(0)->out_c, 6);
    EXPECT_EQ(yolo_detection_capacity(n.net), 8);
    // Entries x, y, w, h, objectness, class 0 over 4 cells.
    std::vector<float> in(24, -12.0f);
    for (int i = 0; i < 4; ++i)
        in[0 * 4 + i] = in[1 * 4 + i] = in[2 * 4 + i] = in[3 * 4 + i] = 0.0f;
    in[4 * 4 + 2] = logit(0.8f);  // cell (column 0, row 1)
    in[5 * 4 + 2] = logit(0.75f);
    n.run(0, in);
    n.run(1, in);

    Rows rows(8, 1);
    std::vector<box> boxes(8);
    int count = get_yolo_detections(n.net, 640, 480, 416, 416, 0.5f, rows.ptrs.data(),
                                    boxes.data(), 1, 1);
    ASSERT_EQ(count, 2);
    const float sy = 416.0f / 312.0f;
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(boxes[k].x, 0.25f, 1e-6);
        EXPECT_NEAR(boxes[k].y, (0.75f - 0.125f) * sy, 1e-6);
        EXPECT_NEAR(boxes[k].w, 30.0f / 416.0f, 1e-6);  // anchor 1 of the mask
        EXPECT_NEAR(boxes[k].h, 40.0f / 416.0f * sy, 1e-6);
        EXPECT_NEAR(rows.ptrs[k][0], 0.6f, 1e-6);
        EXPECT_NEAR(rows.ptrs[k][1], 0.6f, 1e-6);
    }
    // Width and height go through the runtime's table exponential, as the
    // region decoder's do (0.7 is scaled down to 2867 / 4096 first).
    float *out0 = static_cast<float *>(n.at(0)->output);
    out0[2 * 4 + 2] = 0.7f;
    out0[3 * 4 + 2] = -0.3f;
    ASSERT_EQ(get_yolo_boxes(n.at(0), 416, 416, 416, 416, 0.5f, rows.ptrs.data(), boxes.data(),
                             1, 1),
              1);
    EXPECT_EQ(boxes[0].w, fast_expf(0.7f) * 30.0f / 416.0f);
    EXPECT_EQ(boxes[0].h, fast_expf(-0.3f) * 40.0f / 416.0f);
    EXPECT_NE(fast_expf(0.7f), std::exp(0.7f));
    // Objectness equal to the threshold is skipped.
    const float obj = static_cast<const float *>(n.at(0)->output)[4 * 4 + 2];
    EXPECT_EQ(get_yolo_boxes(n.at(0), 416, 416, 416, 416, obj, rows.ptrs.data(), boxes.data(),
                             1, 1),
              0);
}

TEST(YoloLayer, MaskOutsideTheAnchorsIsRefused)
{
    OutputNet n(1);
    const int mask[2] = {0, 3};
    EXPECT_EQ(init_yolo_layer(n.at(0), n.net, 0, 2, 2, 2, 3, mask, 1, 0, nullptr), -1);
    EXPECT_EQ(n.at(0)->params, nullptr);
    // No mask: no channels, no boxes.
    ASSERT_EQ(init_yolo_layer(n.at(0), n.net, 0, 2, 2, 0, 3, nullptr, 1, 0, nullptr), 0);
    EXPECT_EQ(n.at(0)->outputs, 0);
    EXPECT_EQ(yolo_detection_capacity(n.net), 0);
}

}  // namespace
