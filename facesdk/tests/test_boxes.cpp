// Box helpers: IoU, suppression, ratio mapping, integer rounding and clip,
// on the worked examples of the detector's post-processing.
#include "image/boxes.h"

#include <gtest/gtest.h>

namespace {

Rect R(float x1, float y1, float x2, float y2, float score = 1) { return {x1, y1, x2, y2, score}; }
DenseBoxRect D(Rect r, Rect head = R(0, 0, 0, 0)) { return {r, head}; }

TEST(Iou, ContinuousCoordinatesWithoutAddedPixel) {
    struct Case { Rect a, b; float iou; };
    const Case cases[] = {
        {R(0, 0, 10, 10), R(0, 0, 10, 10), 1.0f},
        {R(0, 0, 10, 10), R(5, 0, 15, 10), 50.0f / 150.0f},
        {R(0, 0, 10, 10), R(10, 0, 20, 10), 0.0f},  // touching edges
        {R(0, 0, 10, 10), R(20, 20, 30, 30), 0.0f},
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(get_iou(c.a, c.b), c.iou);
    Rect_b a{0, 0, 10, 10, 1, 7}, b{5, 0, 15, 10, 1, 9};
    EXPECT_FLOAT_EQ(get_iou(a, b), 50.0f / 150.0f);
}

TEST(Nms, ThresholdIsStrictlyAboveThreePointZero) {
    // IoU = overlap / (200 - overlap): 0.3 at overlap 600/13, just above with more.
    struct Case { float shift; size_t survivors; };
    // Boxes 10 x 10; shifting along x by s gives IoU (10 - s) / (10 + s).
    const Case cases[] = {{70.0f / 13.0f, 2}, {5.2f, 1}};  // exactly 0.3; about 0.316
    for (const Case &c : cases) {
        std::vector<Rect> boxes{R(0, 0, 10, 10, 0.9f), R(c.shift, 0, 10 + c.shift, 10, 0.8f)};
        const float iou = get_iou(boxes[0], boxes[1]);
        nms(boxes);
        EXPECT_EQ(boxes.size(), c.survivors) << "iou " << iou;
        EXPECT_FLOAT_EQ(boxes[0].score, 0.9f);
    }
}

TEST(Nms, SuppressedEntriesNeverSuppressAndOutputIsSortedWithAllFields) {
    // B overlaps A by more than 0.3; C overlaps B but not A.
    std::vector<DenseBoxRect> boxes{D(R(8, 0, 18, 10, 0.7f), R(1, 2, 3, 4, 0.7f)), D(R(0, 0, 10, 10, 0.9f)),
                                    D(R(4, 0, 14, 10, 0.8f))};
    nms(boxes);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FLOAT_EQ(boxes[0].rect.score, 0.9f);
    EXPECT_FLOAT_EQ(boxes[1].rect.score, 0.7f);
    EXPECT_FLOAT_EQ(boxes[1].head_rect.x2, 3.0f);
    std::vector<Rect_b> tagged{{0, 0, 10, 10, 0.5f, 11}, {1, 0, 11, 10, 0.6f, 22}};
    nms(tagged);
    ASSERT_EQ(tagged.size(), 1u);
    EXPECT_EQ(tagged[0].extra, 22u);
}

TEST(Boxes, EmptyListsPassThrough) {
    std::vector<DenseBoxRect> none;
    nms(none);
    apply_ratio(none, 2.0f, 720, 1280);
    make_integer(none, 100, 100);
    EXPECT_TRUE(none.empty());
}

TEST(MakeInteger, ClampsRoundsAndDropsThinBoxesKeepingOrder) {
    struct Case { Rect in, out; bool kept; };
    const Case cases[] = {
        {R(-3.2f, 10.5f, 50.5f, 11.4f), R(0, 11, 51, 11), false},
        {R(10.4f, 10.4f, 12.6f, 12.6f), R(10, 10, 13, 13), true},
        {R(98.7f, 5, 140, 60), R(99, 5, 100, 60), false},
    };
    for (const Case &c : cases) {
        std::vector<Rect> one{c.in};
        make_integer(one, 100, 100);
        ASSERT_EQ(one.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(one[0].x1, c.out.x1);
            EXPECT_EQ(one[0].y1, c.out.y1);
            EXPECT_EQ(one[0].x2, c.out.x2);
            EXPECT_EQ(one[0].y2, c.out.y2);
        }
    }
    std::vector<DenseBoxRect> list{D(R(10, 10, 20, 20, 0.1f)), D(R(10.4f, 10, 11.2f, 20, 0.2f)),
                                   D(R(30, 30, 50, 50, 0.3f), R(-7.5f, 1.25f, 900, 2, 0.3f))};
    make_integer(list, 100, 100);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FLOAT_EQ(list[1].rect.score, 0.3f);
    EXPECT_FLOAT_EQ(list[1].head_rect.x1, -7.5f) << "head boxes are neither clamped nor rounded";
    EXPECT_FLOAT_EQ(list[1].head_rect.x2, 900.0f);
}

TEST(ApplyRatio, ScalesBothBoxesAndClampsTheFarCorner) {
    std::vector<DenseBoxRect> boxes{D(R(100, 50, 700, 400, 0.5f), R(90, 40, 710, 410, 0.5f))};
    apply_ratio(boxes, 2.0f, 720, 1280);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rect.x1, 200);
    EXPECT_EQ(boxes[0].rect.y1, 100);
    EXPECT_EQ(boxes[0].rect.x2, 1280);
    EXPECT_EQ(boxes[0].rect.y2, 720);
    EXPECT_EQ(boxes[0].head_rect.x1, 180);
    EXPECT_EQ(boxes[0].head_rect.x2, 1280);
    EXPECT_FLOAT_EQ(boxes[0].rect.score, 0.5f);
}

TEST(Clip, HighIsExclusive) {
    struct Case { int v, lo, hi, out; };
    for (Case c : {Case{5, 0, 5, 4}, Case{-1, 0, 5, 0}, Case{3, 0, 5, 3}, Case{0, 0, 5, 0}})
        EXPECT_EQ(clip(c.v, c.lo, c.hi), c.out);
}

}  // namespace
