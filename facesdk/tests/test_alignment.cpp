// Alignment matrices against OpenCV's transform estimators and inverses, and
// the landmark fits against known similarity transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/alignment.h"

namespace {

void expect_affine(const AffineMatrix &a, const cv::Mat &ref, double tol) {
    cv::Mat r;
    ref.convertTo(r, CV_64F);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(a.m[i], r.at<double>(i / 3, i % 3), tol) << "coefficient " << i;
}

void expect_affine(const AffineMatrix &a, const AffineMatrix &b, double tol) {
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << "coefficient " << i;
}

AffineMatrix random_similarity(std::mt19937 &rng) {
    std::uniform_real_distribution<float> ang(-1.2f, 1.2f), sc(0.5f, 3.0f), sh(-200.f, 200.f);
    float a = ang(rng), s = sc(rng);
    return {s * std::cos(a), -s * std::sin(a), sh(rng), s * std::sin(a), s * std::cos(a), sh(rng)};
}

// Destination points of the five-point fit, computed here in double.
std::vector<Point2f> five_point_targets() {
    const double kappa = 0.7819873;
    const double w = (-0.172844 * kappa + 0.5) * 2.42;
    const double ms[5][2] = {{-0.17607, -0.172844}, {0.1736, -0.17356}, {-0.00182, 0.0357164},
                             {-0.14617, 0.20185},   {0.14496, 0.19943}};
    std::vector<Point2f> d;
    for (auto &p : ms)
        d.push_back({float((p[0] * kappa + 0.5)), float((p[1] * kappa + 0.5) / w)});
    return d;  // in the unit frame (already divided by 256)
}

const int kFiveIdx[5] = {23, 68, 63, 36, 45};

LANDMARKS five_point_landmarks(const std::vector<Point2f> &pts) {
    LANDMARKS lm{};
    for (int i = 0; i < 5; ++i) lm.points[kFiveIdx[i]] = pts[i];
    return lm;
}

std::vector<Point2f> centred_shape(std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(-0.4f, 0.4f);
    std::vector<Point2f> s(81);
    float mx = 0, my = 0;
    for (auto &p : s) {
        p = {u(rng), u(rng)};
        mx += p.x;
        my += p.y;
    }
    for (auto &p : s) {
        p.x -= mx / 81;
        p.y -= my / 81;
    }
    return s;
}

}  // namespace

TEST(AffineMatrix, FivePointFitOfTheTargetsIsIdentityAndShift) {
    auto d = five_point_targets();
    LANDMARKS lm = five_point_landmarks(d);
    expect_affine(AffineMatrix::make_5p_align(lm, 112), AffineMatrix(), 1e-5);
    for (auto &p : d) {
        p.x += 7.5f;
        p.y -= 3.25f;
    }
    LANDMARKS shifted = five_point_landmarks(d);
    AffineMatrix m = AffineMatrix::make_5p_align(shifted, 0);
    expect_affine(m, AffineMatrix(1, 0, -7.5f, 0, 1, 3.25f), 1e-4);
    expect_affine(AffineMatrix::make_5p_align(shifted, 999), m, 0);  // size unused
}

TEST(AffineMatrix, FivePointFitRecoversRandomSimilarities) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> ang(-1.2f, 1.2f), sc(40.f, 400.f), sh(0.f, 1800.f);
    auto d = five_point_targets();
    for (int trial = 0; trial < 50; ++trial) {
        // Unit frame -> image: a face 40 to 400 pixels wide anywhere in a frame.
        float a = ang(rng), s = sc(rng);
        AffineMatrix t(s * std::cos(a), -s * std::sin(a), sh(rng), s * std::sin(a), s * std::cos(a),
                       sh(rng));
        std::vector<Point2f> img;
        for (auto &p : d) img.push_back(t.dot(p));
        LANDMARKS lm = five_point_landmarks(img);
        AffineMatrix fit = AffineMatrix::make_5p_align(lm, 0);
        AffineMatrix expect = t.invert();
        for (int i : {0, 1, 3, 4})
            EXPECT_NEAR(fit.m[i], expect.m[i], 1e-4 / s) << "trial " << trial << " coefficient " << i;
        for (size_t k = 0; k < d.size(); ++k) {
            Point2f back = fit.dot(img[k]);
            EXPECT_NEAR(back.x, d[k].x, 1e-4) << "trial " << trial;
            EXPECT_NEAR(back.y, d[k].y, 1e-4) << "trial " << trial;
        }
    }
}

TEST(AffineMatrix, EightyOnePointFitRecoversSimilarityAndMatchesOpenCV) {
    std::mt19937 rng(81);
    std::normal_distribution<float> noise(0.f, 1.5f);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<Point2f> mean = centred_shape(rng);
        AffineMatrix t = random_similarity(rng);
        LANDMARKS lm{};
        for (int i = 0; i < 81; ++i) lm.points[i] = t.dot(mean[i]);
        AffineMatrix fit = AffineMatrix::make_81p_meanshape(lm, mean.data());
        AffineMatrix expect = t.invert().translate(0.5f, 0.5f);
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(fit.m[i], expect.m[i], 1e-4 * std::max(1.0f, std::fabs(expect.m[i])));

        // With noisy landmarks: the least-squares similarity [a -b tx; b a ty]
        // solved in double by OpenCV's SVD over all 162 equations.
        cv::Mat A(162, 4, CV_64F), y(162, 1, CV_64F);
        for (int i = 0; i < 81; ++i) {
            lm.points[i].x += noise(rng);
            lm.points[i].y += noise(rng);
            double px = lm.points[i].x, py = lm.points[i].y;
            double row0[4] = {px, -py, 1, 0}, row1[4] = {py, px, 0, 1};
            for (int k = 0; k < 4; ++k) {
                A.at<double>(2 * i, k) = row0[k];
                A.at<double>(2 * i + 1, k) = row1[k];
            }
            y.at<double>(2 * i) = mean[i].x + 0.5;
            y.at<double>(2 * i + 1) = mean[i].y + 0.5;
        }
        cv::Mat sol;
        ASSERT_TRUE(cv::solve(A, y, sol, cv::DECOMP_SVD));
        double a = sol.at<double>(0), b = sol.at<double>(1);
        cv::Mat ref = (cv::Mat_<double>(2, 3) << a, -b, sol.at<double>(2), b, a, sol.at<double>(3));
        expect_affine(AffineMatrix::make_81p_meanshape(lm, mean.data()), ref, 1e-4);
    }
}

TEST(AffineMatrix, AlgebraAgreesWithOpenCV) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    for (int trial = 0; trial < 20; ++trial) {
        AffineMatrix a(u(rng), u(rng), 10 * u(rng), u(rng), u(rng), 10 * u(rng));
        AffineMatrix b(u(rng), u(rng), 10 * u(rng), u(rng), u(rng), 10 * u(rng));
        cv::Mat am(2, 3, CV_32F, a.m), inv;
        cv::invertAffineTransform(am, inv);
        expect_affine(a.invert(), inv, 2e-3 * std::max(1.0, cv::norm(inv, cv::NORM_INF)));
        Point2f p{u(rng) * 50, u(rng) * 50};
        Point2f ab = a.dot(b).dot(p), seq = a.dot(b.dot(p));
        EXPECT_NEAR(ab.x, seq.x, 1e-3);
        EXPECT_NEAR(ab.y, seq.y, 1e-3);
        // scale and translate act after the matrix
        Point2f q = a.scale(2, 3).translate(5, -1).dot(p), r = a.dot(p);
        EXPECT_NEAR(q.x, 2 * r.x + 5, 1e-3);
        EXPECT_NEAR(q.y, 3 * r.y - 1, 1e-3);
        // widen: (this(p) - 0.5)/k + 0.5
        Point2f w = a.widen(1.3f).dot(p);
        EXPECT_NEAR(w.x, (r.x - 0.5f) / 1.3f + 0.5f, 1e-3);
        EXPECT_NEAR(w.y, (r.y - 0.5f) / 1.3f + 0.5f, 1e-3);
        // crop_after_trans: (this(p) - c)/s + 0.5
        Point2f c{u(rng), u(rng)};
        Point2f k = a.crop_after_trans(c, 0.7f).dot(p);
        EXPECT_NEAR(k.x, (r.x - c.x) / 0.7f + 0.5f, 1e-2);
        EXPECT_NEAR(k.y, (r.y - c.y) / 0.7f + 0.5f, 1e-2);
        expect_affine(a.flip().flip(), a, 1e-5);
        Point2f f = a.flip().dot(p);
        EXPECT_NEAR(f.x, 1 - r.x, 1e-3);
        expect_affine(a * 2.0f, AffineMatrix(2 * a.m[0], 2 * a.m[1], 2 * a.m[2], 2 * a.m[3],
                                             2 * a.m[4], 2 * a.m[5]), 0);
    }
}

TEST(AffineMatrix, CropAroundMappedCentreGivesMatrixBack) {
    AffineMatrix m(0.01f, 0.002f, 0.1f, -0.002f, 0.01f, 0.2f);
    Point2f c = m.invert().dot({0.5f, 0.5f});
    expect_affine(m.crop(c, 1.0f), m, 1e-5);
}

TEST(AffineMatrix, RotationMatchesGetRotationMatrix2D) {
    const float angles[] = {0.f, 0.3f, -1.1f, 3.0f};
    for (float ang : angles) {
        Point2f c{31.5f, -12.f};
        cv::Mat ref = cv::getRotationMatrix2D(cv::Point2f(c.x, c.y), ang * 180.0 / M_PI, 1.7);
        expect_affine(AffineMatrix::make_rotation(c, ang, 1.7f), ref, 1e-4);
    }
}

TEST(PersMatrix, InverseAndProjectionAgreeWithOpenCV) {
    std::vector<cv::Point2f> from{{0, 0}, {100, 0}, {100, 80}, {0, 80}};
    std::vector<cv::Point2f> to{{3, 5}, {97, -2}, {110, 90}, {-6, 70}};
    cv::Mat h = cv::getPerspectiveTransform(from, to), h32;
    h.convertTo(h32, CV_32F);
    PersMatrix p(h32.ptr<float>());
    for (size_t i = 0; i < 4; ++i) {
        Point2f q = p.dot(Point2f{from[i].x, from[i].y});
        EXPECT_NEAR(q.x, to[i].x, 1e-3);
        EXPECT_NEAR(q.y, to[i].y, 1e-3);
        Point2f back = p.invert().dot(Point2f{to[i].x, to[i].y});
        EXPECT_NEAR(back.x, from[i].x, 1e-2);
        EXPECT_NEAR(back.y, from[i].y, 1e-2);
    }
    PersMatrix id = p.dot(p.invert());
    PersMatrix eye;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(id.m[i] / id.m[8], eye.m[i], 1e-4);

    double d[9];
    for (int i = 0; i < 9; ++i) d[i] = h.at<double>(i / 3, i % 3);
    retransPerspectiveM3x3(d);
    cv::Mat hinv = h.inv();
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(d[i], hinv.at<double>(i / 3, i % 3), 1e-9);
    float f[9];
    for (int i = 0; i < 9; ++i) f[i] = h32.ptr<float>()[i];
    retransPerspectiveM3x3_f32(f);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(f[i], hinv.at<double>(i / 3, i % 3), 1e-4);
}

TEST(PersMatrix, CorrectionInPixelFrame) {
    for (unsigned long n : {1ul, 72ul, 112ul}) {
        PersMatrix zero(std::vector<float>(9, 0.f).data());
        PersMatrix h = PersMatrix::get_mat33(zero, n);
        for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(h.m[i], PersMatrix().m[i]) << "n " << n;
    }
    const float dv[9] = {1, -2, 3, 0.5f, 4, -1, 0.2f, 0.1f, -3};
    PersMatrix d(dv);
    PersMatrix h = PersMatrix::get_mat33(d, 72);
    PersMatrix unit = PersMatrix() + d * 0.01f;
    Point2f p{10, 60};
    Point2f q = h.dot(p), u = unit.dot(Point2f{p.x / 72, p.y / 72});
    EXPECT_NEAR(q.x, u.x * 72, 1e-3);
    EXPECT_NEAR(q.y, u.y * 72, 1e-3);
}

TEST(RawInverses, AffineAgainstOpenCVAndSingularCases) {
    float m[6] = {2, 1, 5, -1, 3, 7};
    cv::Mat am(2, 3, CV_32F, m), inv;
    cv::invertAffineTransform(am.clone(), inv);
    double md[6];
    for (int i = 0; i < 6; ++i) md[i] = m[i];
    EXPECT_EQ(retransformationM_f32(m), 0);
    EXPECT_EQ(retransformationM(md), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(m[i], inv.at<float>(i / 3, i % 3), 1e-5);
        EXPECT_NEAR(md[i], inv.at<float>(i / 3, i % 3), 1e-5);
    }
    float s[6] = {1, 2, 3, 2, 4, 6};
    retransformationM_f32(s);
    for (float v : s) EXPECT_EQ(v, 0.f);
    double sp[9] = {1, 2, 3, 2, 4, 6, 1, 1, 1};
    double keep[9];
    std::copy(sp, sp + 9, keep);
    EXPECT_EQ(retransPerspectiveM3x3(sp), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(sp[i], keep[i]);
}
