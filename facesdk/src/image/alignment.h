// Face alignment matrices: the 2×3 affine AffineMatrix and the 3×3
// perspective PersMatrix (value types; A.dot(B) applies B first), the
// landmark fits onto the mean shapes, and in-place inverses on raw arrays.
#pragma once

#include <cstddef>

#include "facesdk_records.h"

class AffineMatrix {
public:
    float m[6];  // m00 m01 m02 m10 m11 m12

    AffineMatrix() : m{1, 0, 0, 0, 1, 0} {}
    AffineMatrix(float m00, float m01, float m02, float m10, float m11, float m12)
        : m{m00, m01, m02, m10, m11, m12} {}

    AffineMatrix invert() const;  // assumes a non-zero determinant
    AffineMatrix dot(const AffineMatrix &b) const;
    Point2f dot(Point2f p) const;
    AffineMatrix operator*(float s) const;
    AffineMatrix scale(float sx, float sy) const;
    AffineMatrix translate(float tx, float ty) const;
    AffineMatrix flip() const;         // x -> 1 - x after this
    AffineMatrix widen(float k) const; // shrink by k about (0.5, 0.5) after this
    AffineMatrix crop_after_trans(Point2f c, float s);
    AffineMatrix crop(Point2f c, float s);
    operator float *() { return m; }  // row-major 2×3 for OpenCV

    static AffineMatrix make_rotation(Point2f c, float angle, float scale);
    // Similarity from lm.points 23, 68, 63, 36, 45 onto the five-point mean
    // shape in a unit frame. `size` is not used.
    static AffineMatrix make_5p_align(LANDMARKS &lm, int size);
    // Similarity from all 81 points onto the 81-point mean shape centred at
    // (0.5, 0.5) of a unit frame.
    static AffineMatrix make_81p_meanshape(LANDMARKS &lm);
    // The same against an explicit centred mean shape of 81 points.
    static AffineMatrix make_81p_meanshape(const LANDMARKS &lm, const Point2f *mean_shape);
};

class PersMatrix {
public:
    float m[9];

    PersMatrix() : m{1, 0, 0, 0, 1, 0, 0, 0, 1} {}
    explicit PersMatrix(const float *v) {
        for (int i = 0; i < 9; ++i) m[i] = v[i];
    }

    PersMatrix invert() const;  // assumes a non-zero determinant
    PersMatrix dot(const PersMatrix &b) const;
    Point2f dot(Point2f p) const;
    PersMatrix operator*(float s) const;
    PersMatrix operator+(const PersMatrix &b) const;
    operator float *() { return m; }

    // diag(n, n, 1) · (I + 0.01·d) · diag(1/n, 1/n, 1): a unit-frame
    // correction expressed in an n × n pixel frame.
    static PersMatrix get_mat33(PersMatrix d, unsigned long n);
};

// Five-point mean shape: left eye, right eye, nose tip, mouth corners.
extern const Point2f kMeanShape5[5];

// In-place inverses of raw coefficient arrays; each returns 0.
int retransformationM_f32(float *m);      // singular -> all zeros
int retransformationM(double *m);         // singular -> all zeros
int retransPerspectiveM3x3(double *m);    // singular -> unchanged
int retransPerspectiveM3x3_f32(float *m); // singular -> unchanged
