// Alignment matrices: affine and perspective algebra and the least-squares
// similarity fits of landmarks onto the mean face shapes.
#include "image/alignment.h"

#include <cmath>

#include "image/shape_tables.h"

const Point2f kMeanShape5[5] = {
    {-0.17607f, -0.172844f}, {0.1736f, -0.17356f}, {-0.00182f, 0.0357164f},
    {-0.14617f, 0.20185f},   {0.14496f, 0.19943f},
};

AffineMatrix AffineMatrix::invert() const {
    const float g = 1.0f / (m[0] * m[4] - m[1] * m[3]);
    return {m[4] * g, -m[1] * g, (m[1] * m[5] - m[2] * m[4]) * g,
            -m[3] * g, m[0] * g, (m[2] * m[3] - m[0] * m[5]) * g};
}

AffineMatrix AffineMatrix::dot(const AffineMatrix &b) const {
    const float *n = b.m;
    return {m[0] * n[0] + m[1] * n[3], m[0] * n[1] + m[1] * n[4], m[0] * n[2] + m[1] * n[5] + m[2],
            m[3] * n[0] + m[4] * n[3], m[3] * n[1] + m[4] * n[4], m[3] * n[2] + m[4] * n[5] + m[5]};
}

Point2f AffineMatrix::dot(Point2f p) const {
    return {m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]};
}

AffineMatrix AffineMatrix::operator*(float s) const {
    return {m[0] * s, m[1] * s, m[2] * s, m[3] * s, m[4] * s, m[5] * s};
}

AffineMatrix AffineMatrix::scale(float sx, float sy) const {
    return {m[0] * sx, m[1] * sx, m[2] * sx, m[3] * sy, m[4] * sy, m[5] * sy};
}

AffineMatrix AffineMatrix::translate(float tx, float ty) const {
    return {m[0], m[1], m[2] + tx, m[3], m[4], m[5] + ty};
}

AffineMatrix AffineMatrix::flip() const {
    return AffineMatrix(-1, 0, 1, 0, 1, 0).dot(*this);
}

AffineMatrix AffineMatrix::widen(float k) const {
    const float h = 0.5f * (1.0f - 1.0f / k);
    const AffineMatrix s(k, 0, -k * h, 0, k, -k * h);
    return s.invert().dot(*this);
}

AffineMatrix AffineMatrix::crop_after_trans(Point2f c, float s) {
    const AffineMatrix t(s, 0, c.x - 0.5f * s, 0, s, c.y - 0.5f * s);
    return t.invert().dot(*this);
}

AffineMatrix AffineMatrix::crop(Point2f c, float s) {
    return crop_after_trans(dot(c), s);
}

AffineMatrix AffineMatrix::make_rotation(Point2f c, float angle, float scale) {
    const float a = scale * std::cos(angle);
    const float b = scale * std::sin(angle);
    return {a, b, (1 - a) * c.x - b * c.y, -b, a, b * c.x + (1 - a) * c.y};
}

AffineMatrix AffineMatrix::make_5p_align(LANDMARKS &lm, int /*size*/) {
    static const int kIdx[5] = {23, 68, 63, 36, 45};
    const float kappa = 0.7819873f;
    const float w = static_cast<float>((static_cast<double>(kMeanShape5[0].y * kappa) + 0.5) * 2.42);
    Point2f s[5], d[5];
    Point2f sm{0, 0}, dm{0, 0};
    for (int i = 0; i < 5; ++i) {
        s[i] = lm.points[kIdx[i]];
        d[i].x = static_cast<float>((static_cast<double>(kMeanShape5[i].x * kappa) + 0.5) * 256.0);
        d[i].y = static_cast<float>((static_cast<double>(kMeanShape5[i].y * kappa) + 0.5) * 256.0 / w);
    }
    for (int i = 0; i < 5; ++i) {
        sm.x += s[i].x;
        sm.y += s[i].y;
        dm.x += d[i].x;
        dm.y += d[i].y;
    }
    sm.x /= 5;
    sm.y /= 5;
    dm.x /= 5;
    dm.y /= 5;
    float z = 0, a_sum = 0, b_sum = 0;
    for (int i = 0; i < 5; ++i) {
        const float sx = s[i].x - sm.x, sy = s[i].y - sm.y;
        const float dx = d[i].x - dm.x, dy = d[i].y - dm.y;
        z += sx * sx + sy * sy;
        a_sum += sx * dx + sy * dy;
        b_sum += sy * dx - sx * dy;
    }
    const float a = a_sum / z, b = b_sum / z;
    const AffineMatrix mat(a, b, dm.x - a * sm.x - b * sm.y, -b, a, dm.y + b * sm.x - a * sm.y);
    return mat * 0.00390625f;
}

AffineMatrix AffineMatrix::make_81p_meanshape(LANDMARKS &lm) {
    return make_81p_meanshape(lm, dqf::kMeanShape81);
}

AffineMatrix AffineMatrix::make_81p_meanshape(const LANDMARKS &lm, const Point2f *mean) {
    const int n = FACESDK_LANDMARK_COUNT;
    Point2f sm{0, 0};
    for (int i = 0; i < n; ++i) {
        sm.x += lm.points[i].x;
        sm.y += lm.points[i].y;
    }
    sm.x /= n;
    sm.y /= n;
    float z = 0, a_sum = 0, d_sum = 0;
    for (int i = 0; i < n; ++i) {
        const float sx = lm.points[i].x - sm.x, sy = lm.points[i].y - sm.y;
        z += sx * sx + sy * sy;
        a_sum += sx * mean[i].x + sy * mean[i].y;
        d_sum += sx * mean[i].y - mean[i].x * sy;
    }
    const float a = a_sum / z, d = d_sum / z;
    return {a, -d, -a * sm.x + d * sm.y + 0.5f, d, a, -d * sm.x - a * sm.y + 0.5f};
}

namespace {

// Inverse by the adjugate over the determinant expanded along the first row,
// computed in T. Returns the determinant; `out` is left alone when it is 0
// and `check` is set.
template <typename T>
T adjugate_inverse(const T *a, T *out, bool check) {
    const T c0 = a[4] * a[8] - a[5] * a[7];
    const T c1 = a[5] * a[6] - a[3] * a[8];
    const T c2 = a[3] * a[7] - a[4] * a[6];
    const T det = a[0] * c0 + a[1] * c1 + a[2] * c2;
    if (check && det == 0)
        return det;
    const T g = T(1) / det;
    const T r[9] = {c0 * g, (a[2] * a[7] - a[1] * a[8]) * g, (a[1] * a[5] - a[2] * a[4]) * g,
                    c1 * g, (a[0] * a[8] - a[2] * a[6]) * g, (a[2] * a[3] - a[0] * a[5]) * g,
                    c2 * g, (a[1] * a[6] - a[0] * a[7]) * g, (a[0] * a[4] - a[1] * a[3]) * g};
    for (int i = 0; i < 9; ++i) out[i] = r[i];
    return det;
}

}  // namespace

PersMatrix PersMatrix::invert() const {
    PersMatrix r;
    adjugate_inverse(m, r.m, false);
    return r;
}

PersMatrix PersMatrix::dot(const PersMatrix &b) const {
    float r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = m[3 * i] * b.m[j] + m[3 * i + 1] * b.m[3 + j] + m[3 * i + 2] * b.m[6 + j];
    return PersMatrix(r);
}

Point2f PersMatrix::dot(Point2f p) const {
    const float w = m[6] * p.x + m[7] * p.y + m[8];
    return {(m[0] * p.x + m[1] * p.y + m[2]) / w, (m[3] * p.x + m[4] * p.y + m[5]) / w};
}

PersMatrix PersMatrix::operator*(float s) const {
    float r[9];
    for (int i = 0; i < 9; ++i) r[i] = m[i] * s;
    return PersMatrix(r);
}

PersMatrix PersMatrix::operator+(const PersMatrix &b) const {
    float r[9];
    for (int i = 0; i < 9; ++i) r[i] = m[i] + b.m[i];
    return PersMatrix(r);
}

PersMatrix PersMatrix::get_mat33(PersMatrix d, unsigned long n) {
    const float nf = static_cast<float>(n);
    const float up[9] = {nf, 0, 0, 0, nf, 0, 0, 0, 1};
    const float down[9] = {1 / nf, 0, 0, 0, 1 / nf, 0, 0, 0, 1};
    const PersMatrix corr = PersMatrix() + d * 0.01f;
    return PersMatrix(up).dot(corr).dot(PersMatrix(down));
}

namespace {

template <typename T>
int invert_affine_in_place(T *m) {
    T d = m[0] * m[4] - m[1] * m[3];
    d = d != 0 ? T(1) / d : T(0);
    const T a11 = m[4] * d, a22 = m[0] * d, b12 = -m[1] * d, b21 = -m[3] * d;
    const T m2 = m[2], m5 = m[5];
    m[0] = a11;
    m[1] = b12;
    m[2] = -a11 * m2 - b12 * m5;
    m[3] = b21;
    m[4] = a22;
    m[5] = -b21 * m2 - a22 * m5;
    return 0;
}

template <typename T>
int invert_3x3_in_place(T *m) {
    double a[9], r[9];
    for (int i = 0; i < 9; ++i) a[i] = static_cast<double>(m[i]);
    if (adjugate_inverse(a, r, true) != 0)
        for (int i = 0; i < 9; ++i) m[i] = static_cast<T>(r[i]);
    return 0;
}

}  // namespace

int retransformationM_f32(float *m) { return invert_affine_in_place(m); }
int retransformationM(double *m) { return invert_affine_in_place(m); }
int retransPerspectiveM3x3(double *m) { return invert_3x3_in_place(m); }
int retransPerspectiveM3x3_f32(float *m) { return invert_3x3_in_place(m); }
