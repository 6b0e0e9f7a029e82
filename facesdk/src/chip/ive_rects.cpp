// Rectangle rules of the IVE jobs: boxes snapped outward to an alignment and
// fitted into the image, square crops, and the 64 x 64 minimum of the colour
// conversion. All arithmetic in single precision.
#include "chip/ive_jobs.h"

#include "support/fatal.h"

#include <algorithm>
#include <cmath>

namespace {

// Steps 2-4 of the alignment rule: fit the far corner into the image, then
// widen to at least 32 x 16 by moving the near corner.
void fit_and_widen(Rect &r, float height, float width, float a) {
    while (r.x2 > width)
        r.x2 -= a;
    while (r.y2 > height)
        r.y2 -= a;
    while (r.x2 - r.x1 < 32)
        r.x1 -= a;
    while (r.y2 - r.y1 < 16)
        r.y1 -= a;
}

void snap_near_corner(Rect &r, float a) {
    r.x1 = std::max(0.0f, a * std::floor(r.x1 / a));
    r.y1 = std::max(0.0f, a * std::floor(r.y1 / a));
}

}  // namespace

Rect aligned_rect(Rect &rect, uint64_t height, uint64_t width, int alignment) {
    const float a = static_cast<float>(alignment);
    Rect r = rect;
    snap_near_corner(r, a);
    r.x2 = a * std::ceil(rect.x2 / a);
    r.y2 = a * std::ceil(rect.y2 / a);
    fit_and_widen(r, static_cast<float>(height), static_cast<float>(width), a);
    return r;
}

Rect aligned_rect_kuan(Rect &rect, uint64_t height, uint64_t width, int alignment) {
    const float a = static_cast<float>(alignment);
    Rect r = rect;
    snap_near_corner(r, a);
    const float side = std::trunc(std::max(a * std::ceil(rect.x2 / a) - r.x1, a * std::ceil(rect.y2 / a) - r.y1));
    r.x2 = r.x1 + side;
    r.y2 = r.y1 + side;
    fit_and_widen(r, static_cast<float>(height), static_cast<float>(width), a);
    return r;
}

Rect aligned_rect_for_csc(Rect &rect, uint64_t height, uint64_t width) {
    Rect r = rect;
    const float h = static_cast<float>(height), w = static_cast<float>(width);
    while (r.x2 - r.x1 < 64)
        r.x2 += 16;
    while (r.y2 - r.y1 < 64)
        r.y2 += 16;
    while (r.x2 > w)
        r.x2 -= 16;
    while (r.y2 > h)
        r.y2 -= 16;
    while (r.x2 - r.x1 < 64)
        r.x1 -= 16;
    while (r.y2 - r.y1 < 64)
        r.y1 -= 16;
    return r;
}

Rect min_rect_for_csc(Rect rect, uint64_t height, uint64_t width) {
    if (rect.x2 > static_cast<float>(width) || rect.y2 > static_cast<float>(height))
        dqf::fatal(kCommonSource, 760, "min_rect_for_csc");
    rect.x2 = std::ceil(rect.x2);
    rect.y2 = std::ceil(rect.y2);
    while (rect.x2 < 64)
        rect.x2 += 16;
    while (rect.y2 < 64)
        rect.y2 += 16;
    return rect;
}
