// VGS drawing on the host. Colours 0xRRGGBB become BT.601 limited-range
// Y, Cb, Cr; a line of thickness t paints a t x t square at every step of
// its major axis; chroma takes the colour of the 2x2 block a painted pixel
// falls in. Everything is clipped to the frame.
#include "vgs_draw.h"

#include "hi_mpp_host.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

struct Yuv {
    HI_U8 y, u, v;
};

HI_U8 clamp_byte(double value) {
    return static_cast<HI_U8>(std::min(255.0, std::max(0.0, std::floor(value + 0.5))));
}

Yuv to_yuv(HI_U32 rgb) {
    double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return Yuv{clamp_byte(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
               clamp_byte(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255),
               clamp_byte(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)};
}

void put_pixel(const VgsPlanes &f, long x, long y, const Yuv &c) {
    if (x < 0 || y < 0 || x >= static_cast<long>(f.width) || y >= static_cast<long>(f.height))
        return;
    f.luma[static_cast<size_t>(y) * f.luma_stride + static_cast<size_t>(x)] = c.y;
    HI_U8 *pair = f.chroma + static_cast<size_t>(y / 2) * f.chroma_stride + static_cast<size_t>(x / 2) * 2;
    pair[0] = f.v_first ? c.v : c.u;
    pair[1] = f.v_first ? c.u : c.v;
}

void paint_square(const VgsPlanes &f, long cx, long cy, HI_U32 thick, const Yuv &c) {
    long t = std::max<long>(1, static_cast<long>(std::min<HI_U32>(thick, 64)));
    long half = t / 2;
    for (long dy = 0; dy < t; ++dy)
        for (long dx = 0; dx < t; ++dx)
            put_pixel(f, cx - half + dx, cy - half + dy, c);
}

// Clips the segment a-b to the box [lo, hi] in both axes (Liang-Barsky);
// false when nothing of it lies inside.
bool clip_segment(double &ax, double &ay, double &bx, double &by, double lo_x, double lo_y, double hi_x,
                  double hi_y) {
    double t0 = 0, t1 = 1, dx = bx - ax, dy = by - ay;
    const double p[4] = {-dx, dx, -dy, dy}, q[4] = {ax - lo_x, hi_x - ax, ay - lo_y, hi_y - ay};
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0) {
            if (q[k] < 0)
                return false;
            continue;
        }
        double r = q[k] / p[k];
        if (p[k] < 0)
            t0 = std::max(t0, r);
        else
            t1 = std::min(t1, r);
        if (t0 > t1)
            return false;
    }
    bx = ax + t1 * dx, by = ay + t1 * dy;
    ax = ax + t0 * dx, ay = ay + t0 * dy;
    return true;
}

void paint_line(const VgsPlanes &f, POINT_S a, POINT_S b, HI_U32 thick, const Yuv &c) {
    double ax = a.s32X, ay = a.s32Y, bx = b.s32X, by = b.s32Y;
    const double margin = std::min<HI_U32>(thick, 64);
    if (!clip_segment(ax, ay, bx, by, -margin, -margin, f.width + margin, f.height + margin))
        return;
    double dx = bx - ax, dy = by - ay;
    long steps = static_cast<long>(std::ceil(std::max(std::fabs(dx), std::fabs(dy))));
    for (long i = 0; i <= steps; ++i) {
        double t = steps == 0 ? 0.0 : static_cast<double>(i) / steps;
        paint_square(f, std::lround(ax + dx * t), std::lround(ay + dy * t), thick, c);
    }
}

}  // namespace

void vgs_paint_covers(const VgsPlanes &frame, const std::vector<VGS_ADD_COVER_S> &covers) {
    for (const VGS_ADD_COVER_S &cover : covers) {
        Yuv colour = to_yuv(cover.u32Color);
        if (cover.enCoverType == COVER_RECT) {
            const RECT_S &r = cover.stDstRect;
            for (HI_U32 y = 0; y < r.u32Height && y < frame.height; ++y)
                for (HI_U32 x = 0; x < r.u32Width && x < frame.width; ++x)
                    put_pixel(frame, static_cast<long>(r.s32X) + x, static_cast<long>(r.s32Y) + y, colour);
            continue;
        }
        const VGS_QUADRANGLE_COVER_S &quad = cover.stQuadRangle;
        if (quad.bSolid) {
            long x0 = frame.width, y0 = frame.height, x1 = -1, y1 = -1;
            for (const POINT_S &p : quad.stPoint) {
                x0 = std::min<long>(x0, p.s32X), y0 = std::min<long>(y0, p.s32Y);
                x1 = std::max<long>(x1, p.s32X), y1 = std::max<long>(y1, p.s32Y);
            }
            for (long y = std::max(0L, y0); y <= y1 && y < static_cast<long>(frame.height); ++y)
                for (long x = std::max(0L, x0); x <= x1 && x < static_cast<long>(frame.width); ++x)
                    put_pixel(frame, x, y, colour);
            continue;
        }
        for (int k = 0; k < 4; ++k)
            paint_line(frame, quad.stPoint[k], quad.stPoint[(k + 1) % 4], quad.u32Thick, colour);
    }
}

void vgs_paint_lines(const VgsPlanes &frame, const std::vector<VGS_DRAW_LINE_S> &lines) {
    for (const VGS_DRAW_LINE_S &line : lines)
        paint_line(frame, line.stStartPoint, line.stEndPoint, line.u32Thick, to_yuv(line.u32Color));
}

HI_S32 vgs_blend_osd(const VgsPlanes &frame, const VGS_ADD_OSD_S &osd) {
    if (osd.enPixelFmt != PIXEL_FORMAT_ARGB_8888 || osd.u32Stride < osd.stRect.u32Width * 4 ||
        osd.stRect.u32Width == 0 || osd.stRect.u32Height == 0)
        return HI_ERR_VGS_ILLEGAL_PARAM;
    HI_U64 span = static_cast<HI_U64>(osd.stRect.u32Height - 1) * osd.u32Stride + osd.stRect.u32Width * 4ull;
    if (span > 0xFFFFFFFFull)
        return HI_ERR_VGS_ILLEGAL_PARAM;
    const HI_U8 *pixels =
        static_cast<const HI_U8 *>(mpp_host_mmz_phys_to_virt(osd.u64PhyAddr, static_cast<HI_U32>(span)));
    if (pixels == nullptr)
        return HI_ERR_VGS_BADADDR;
    const double fg = std::min<HI_U32>(osd.u32FgAlpha, 255) / 255.0;
    for (HI_U32 y = 0; y < osd.stRect.u32Height; ++y) {
        long fy = static_cast<long>(osd.stRect.s32Y) + y;
        if (fy < 0 || fy >= static_cast<long>(frame.height))
            continue;
        for (HI_U32 x = 0; x < osd.stRect.u32Width; ++x) {
            long fx = static_cast<long>(osd.stRect.s32X) + x;
            if (fx < 0 || fx >= static_cast<long>(frame.width))
                continue;
            const HI_U8 *p = pixels + static_cast<size_t>(y) * osd.u32Stride + static_cast<size_t>(x) * 4;
            double alpha = p[3] / 255.0 * fg;
            if (alpha <= 0)
                continue;
            Yuv c = to_yuv((static_cast<HI_U32>(p[2]) << 16) | (static_cast<HI_U32>(p[1]) << 8) | p[0]);
            HI_U8 &luma = frame.luma[static_cast<size_t>(fy) * frame.luma_stride + static_cast<size_t>(fx)];
            luma = clamp_byte(luma * (1 - alpha) + c.y * alpha);
            if (fx % 2 == 0 && fy % 2 == 0) {
                HI_U8 *pair = frame.chroma + static_cast<size_t>(fy / 2) * frame.chroma_stride +
                              static_cast<size_t>(fx / 2) * 2;
                HI_U8 first = frame.v_first ? c.v : c.u, second = frame.v_first ? c.u : c.v;
                pair[0] = clamp_byte(pair[0] * (1 - alpha) + first * alpha);
                pair[1] = clamp_byte(pair[1] * (1 - alpha) + second * alpha);
            }
        }
    }
    return HI_SUCCESS;
}
