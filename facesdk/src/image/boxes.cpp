// Box lists of the face SDK: IoU, suppression, ratio mapping and rounding.
#include "image/boxes.h"

#include <algorithm>
#include <cmath>

namespace {

template <class Box> float iou_of(const Box &a, const Box &b) {
    float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (!(w > 0))
        w = 0;
    if (!(h > 0))
        h = 0;
    const float inter = w * h;
    const float uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
    return inter / uni;
}

const Rect &box_of(const Rect &r) { return r; }
const Rect_b &box_of(const Rect_b &r) { return r; }
const Rect &box_of(const DenseBoxRect &r) { return r.rect; }

template <class T> void nms_of(std::vector<T> &boxes) {
    if (boxes.empty())
        return;
    std::sort(boxes.begin(), boxes.end(), [](const T &a, const T &b) { return box_of(a).score > box_of(b).score; });
    std::vector<bool> kept(boxes.size(), true);
    std::vector<T> out;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (!kept[i])
            continue;
        for (size_t j = i + 1; j < boxes.size(); ++j)
            if (kept[j] && static_cast<double>(get_iou(box_of(boxes[i]), box_of(boxes[j]))) > 0.3)
                kept[j] = false;
        out.push_back(boxes[i]);
    }
    boxes.swap(out);
}

// Clamp to [0, limit], otherwise round halves away from zero.
float integral(float v, float limit) {
    if (v > limit)
        return limit;
    if (v < 0)
        return 0;
    return std::round(v);
}

bool make_integral(Rect &r, float height, float width) {
    r.x1 = integral(r.x1, width);
    r.x2 = integral(r.x2, width);
    r.y1 = integral(r.y1, height);
    r.y2 = integral(r.y2, height);
    return r.x2 - r.x1 > 1 && r.y2 - r.y1 > 1;
}

Rect &rect_of(Rect &r) { return r; }
Rect &rect_of(DenseBoxRect &r) { return r.rect; }

template <class T> void make_integer_of(std::vector<T> &boxes, unsigned long height, unsigned long width) {
    size_t kept = 0;
    for (size_t k = 0; k < boxes.size(); ++k) {
        if (make_integral(rect_of(boxes[k]), static_cast<float>(height), static_cast<float>(width)))
            boxes[kept++] = boxes[k];
    }
    boxes.resize(kept);
}

}  // namespace

float get_iou(const Rect &a, const Rect &b) { return iou_of(a, b); }
float get_iou(const Rect_b &a, const Rect_b &b) { return iou_of(a, b); }

void nms(std::vector<Rect> &boxes) { nms_of(boxes); }
void nms(std::vector<DenseBoxRect> &boxes) { nms_of(boxes); }
void nms(std::vector<Rect_b> &boxes) { nms_of(boxes); }

void apply_ratio(std::vector<DenseBoxRect> &boxes, float ratio, unsigned long height, unsigned long width) {
    const float h = static_cast<float>(height), w = static_cast<float>(width);
    for (DenseBoxRect &b : boxes)
        for (Rect *r : {&b.rect, &b.head_rect}) {
            r->x1 *= ratio, r->y1 *= ratio, r->x2 *= ratio, r->y2 *= ratio;
            r->x2 = std::min(r->x2, w);
            r->y2 = std::min(r->y2, h);
        }
    make_integer(boxes, height, width);
}

void make_integer(std::vector<DenseBoxRect> &boxes, unsigned long height, unsigned long width) {
    make_integer_of(boxes, height, width);
}

void make_integer(std::vector<Rect> &boxes, unsigned long height, unsigned long width) {
    make_integer_of(boxes, height, width);
}

int clip(int value, int low, int high) {
    if (value < low)
        return low;
    if (value >= high)
        return high - 1;
    return value;
}
