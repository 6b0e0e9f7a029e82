// Kalman filter: agreement with OpenCV's cv::KalmanFilter given the same
// matrices over noisy constant-velocity runs, the allocation layout, the
// shared-model rules and the closed-form single step.
#include <gtest/gtest.h>

#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "iv_kalman.h"
#include "iv_matrix.h"

namespace {

const int kF32 = IV_MAKETYPE(IV_DEPTH_F32, 1);

struct OwnedMat {
    iv_mat_t *m;
    OwnedMat(int rows, int cols) : m(iv_mat_create(rows, cols, kF32)) { iv_mat_setzero(m); }
    ~OwnedMat() { iv_mat_release(m); }
    OwnedMat(const OwnedMat &) = delete;
    OwnedMat &operator=(const OwnedMat &) = delete;
    float &at(int r, int c) { return m->data.f[r * m->cols + c]; }
};

void copy_to_cv(const iv_mat_t *src, cv::Mat &dst) {
    dst = cv::Mat(src->rows, src->cols, CV_32F);
    for (int r = 0; r < src->rows; ++r)
        for (int c = 0; c < src->cols; ++c)
            dst.at<float>(r, c) = src->data.f[r * src->cols + c];
}

void expect_close(const iv_mat_t *got, const cv::Mat &want, double rel, const char *what,
                  int step) {
    ASSERT_EQ(got->rows, want.rows);
    ASSERT_EQ(got->cols, want.cols);
    for (int r = 0; r < want.rows; ++r)
        for (int c = 0; c < want.cols; ++c) {
            const double w = want.at<float>(r, c), g = got->data.f[r * got->cols + c];
            ASSERT_NEAR(g, w, rel * std::max(1.0, std::fabs(w)))
                << what << "(" << r << "," << c << ") at step " << step;
        }
}

// A constant-velocity model: ns = 2 * dims (positions then velocities, or the
// tracker's [x, y, x_prev, y_prev, w, h, w_prev, h_prev] layout).
struct Model {
    const char *name;
    int ns, nm;
    std::vector<float> A, H;
    float q, r;
};

void PrintTo(const Model &m, std::ostream *os) { *os << m.name; }

Model position_velocity() {
    // [x, y, vx, vy], measuring x and y.
    return {"position-velocity", 4, 2,
            {1, 0, 1, 0, /**/ 0, 1, 0, 1, /**/ 0, 0, 1, 0, /**/ 0, 0, 0, 1},
            {1, 0, 0, 0, /**/ 0, 1, 0, 0}, 1e-2f, 0.5f};
}

Model tracker_layout() {
    return {"tracker-layout", 8, 4,
            {2, 0, -1, 0, 0, 0, 0, 0, /**/ 0, 2, 0, -1, 0, 0, 0, 0,
             1, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 1, 0, 0, 0, 0, 0, 0,
             0, 0, 0, 0, 2, 0, -1, 0, /**/ 0, 0, 0, 0, 0, 2, 0, -1,
             0, 0, 0, 0, 1, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 1, 0, 0},
            {1, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 1, 0, 0, 0, 0, 0, 0,
             0, 0, 0, 0, 1, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 1, 0, 0},
            0.1f, 1.0f};
}

class AgainstOpenCv : public ::testing::TestWithParam<Model> {};

TEST_P(AgainstOpenCv, TwoHundredNoisySteps) {
    const Model md = GetParam();
    OwnedMat A(md.ns, md.ns), H(md.nm, md.ns), Q(md.ns, md.ns), R(md.nm, md.nm);
    for (int k = 0; k < md.ns * md.ns; ++k)
        A.m->data.f[k] = md.A[k];
    for (int k = 0; k < md.nm * md.ns; ++k)
        H.m->data.f[k] = md.H[k];
    for (int k = 0; k < md.ns; ++k)
        Q.at(k, k) = md.q;
    for (int k = 0; k < md.nm; ++k)
        R.at(k, k) = md.r;

    iv_kalman_t *kf = iv_kalman_create(md.ns, md.nm, 1, A.m, H.m, Q.m, R.m);
    ASSERT_NE(kf, nullptr);
    iv_mat_setidentity(kf->P_post);
    cv::KalmanFilter ref(md.ns, md.nm, 0, CV_32F);
    copy_to_cv(A.m, ref.transitionMatrix);
    copy_to_cv(H.m, ref.measurementMatrix);
    copy_to_cv(Q.m, ref.processNoiseCov);
    copy_to_cv(R.m, ref.measurementNoiseCov);
    copy_to_cv(kf->P_post, ref.errorCovPost);
    ref.statePost = cv::Mat::zeros(md.ns, 1, CV_32F);

    std::mt19937 gen(2024);
    std::normal_distribution<float> noise(0.0f, 0.7f);
    OwnedMat z(md.nm, 1);
    cv::Mat zc(md.nm, 1, CV_32F);
    for (int step = 0; step < 200; ++step) {
        iv_kalman_predict(kf);
        ref.predict();
        expect_close(kf->x_pre, ref.statePre, 1e-4, "x_pre", step);
        expect_close(kf->P_pre, ref.errorCovPre, 1e-4, "P_pre", step);
        for (int k = 0; k < md.nm; ++k) {
            // Each measured value moves at its own constant speed.
            const float truth = 10.0f * k + (0.5f + 0.75f * k) * step;
            z.at(k, 0) = zc.at<float>(k, 0) = truth + noise(gen);
        }
        iv_kalman_correct(kf, z.m);
        ref.correct(zc);
        expect_close(kf->K, ref.gain, 1e-4, "K", step);
        expect_close(kf->x_post, ref.statePost, 1e-4, "x_post", step);
        expect_close(kf->P_post, ref.errorCovPost, 1e-4, "P_post", step);
    }
    iv_kalman_release(kf);
}

INSTANTIATE_TEST_SUITE_P(Models, AgainstOpenCv,
                         ::testing::Values(position_velocity(), tracker_layout()),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

bool all_zero(const iv_mat_t *m) {
    for (int k = 0; k < m->rows * m->cols; ++k)
        if (m->data.f[k] != 0.0f)
            return false;
    return true;
}

TEST(Kalman, OwnModelIsZeroedAndPackedBehindTheRecord) {
    iv_kalman_t *kf = iv_kalman_create(5, 3, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(kf, nullptr);
    EXPECT_EQ(kf->mbuf, static_cast<void *>(kf + 1));
    iv_mat_t *mats[] = {kf->x_pre, kf->x_post, kf->P_pre, kf->P_post, kf->K,
                        kf->temp1, kf->temp2,  kf->temp3, kf->temp4,  kf->temp5,
                        kf->A,     kf->H,      kf->Q,     kf->R};
    const int shapes[][2] = {{5, 1}, {5, 1}, {5, 5}, {5, 5}, {5, 3}, {5, 5}, {5, 3},
                             {3, 3}, {3, 3}, {3, 1}, {5, 5}, {3, 5}, {5, 5}, {3, 3}};
    const u08_t *previous_end = static_cast<const u08_t *>(kf->mbuf);
    for (int k = 0; k < 14; ++k) {
        const iv_mat_t *m = mats[k];
        EXPECT_EQ(m->type, kF32);
        EXPECT_EQ(m->rows, shapes[k][0]) << k;
        EXPECT_EQ(m->cols, shapes[k][1]) << k;
        EXPECT_EQ(m->data.p, reinterpret_cast<const u08_t *>(m + 1)) << k;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 8, 0u) << k;
        // In table order, each right after the previous one (padded to 8 bytes).
        EXPECT_GE(reinterpret_cast<const u08_t *>(m), previous_end) << k;
        EXPECT_LT(reinterpret_cast<const u08_t *>(m), previous_end + 8) << k;
        previous_end = m->data.p + m->rows * m->step;
        EXPECT_TRUE(all_zero(m)) << k;
    }
    iv_kalman_release(kf);
}

TEST(Kalman, SharedModelIsReferencedAndOutlivesFilters) {
    OwnedMat A(2, 2), H(1, 2), Q(2, 2), R(1, 1);
    iv_mat_setidentity(A.m);
    H.at(0, 0) = 1;
    iv_mat_setidentity(Q.m);
    iv_mat_setidentity(R.m);
    iv_kalman_t *first = iv_kalman_create(2, 1, 1, A.m, H.m, Q.m, R.m);
    iv_kalman_t *second = iv_kalman_create(2, 1, 1, A.m, H.m, Q.m, R.m);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->A, A.m);
    EXPECT_EQ(first->H, H.m);
    EXPECT_EQ(first->Q, Q.m);
    EXPECT_EQ(first->R, R.m);
    iv_kalman_release(first);
    EXPECT_EQ(A.at(1, 1), 1.0f);
    iv_kalman_predict(second);
    EXPECT_EQ(second->P_pre->data.f[0], 1.0f);
    iv_kalman_release(second);
    iv_kalman_release(nullptr);
}

TEST(Kalman, PredictFromFreshFilterGivesZeroStateAndQ) {
    OwnedMat A(3, 3), H(2, 3), Q(3, 3), R(2, 2);
    for (int k = 0; k < 9; ++k) {
        A.m->data.f[k] = float(k + 1);
        Q.m->data.f[k] = 0.25f * float(k % 4);
    }
    iv_kalman_t *kf = iv_kalman_create(3, 2, 1, A.m, H.m, Q.m, R.m);
    ASSERT_NE(kf, nullptr);
    iv_kalman_predict(kf);
    EXPECT_TRUE(all_zero(kf->x_pre));
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(kf->P_pre->data.f[k], Q.m->data.f[k]);
    // A second predict without a correct starts from the same corrected state.
    kf->x_post->data.f[0] = 2.0f;
    iv_kalman_predict(kf);
    std::vector<float> x1(kf->x_pre->data.f, kf->x_pre->data.f + 3);
    std::vector<float> p1(kf->P_pre->data.f, kf->P_pre->data.f + 9);
    iv_kalman_predict(kf);
    EXPECT_EQ(x1, std::vector<float>(kf->x_pre->data.f, kf->x_pre->data.f + 3));
    EXPECT_EQ(p1, std::vector<float>(kf->P_pre->data.f, kf->P_pre->data.f + 9));
    iv_kalman_release(kf);
}

TEST(Kalman, OneStepWithIdentityModelMovesHalfway) {
    OwnedMat A(8, 8), H(4, 8), Q(8, 8), R(4, 4);
    iv_mat_setidentity(A.m);
    iv_mat_setidentity(R.m);
    const int picked[4] = {0, 1, 4, 5};
    for (int k = 0; k < 4; ++k)
        H.at(k, picked[k]) = 1.0f;
    iv_kalman_t *kf = iv_kalman_create(8, 4, 1, A.m, H.m, Q.m, R.m);
    ASSERT_NE(kf, nullptr);
    iv_mat_setidentity(kf->P_post);
    for (int k = 0; k < 8; ++k)
        kf->x_post->data.f[k] = float(k);
    OwnedMat z(4, 1);
    for (int k = 0; k < 4; ++k)
        z.at(k, 0) = float(picked[k]) + 10.0f;
    iv_kalman_predict(kf);
    iv_kalman_correct(kf, z.m);
    for (int k = 0; k < 8; ++k) {
        const bool selected = k == 0 || k == 1 || k == 4 || k == 5;
        EXPECT_FLOAT_EQ(kf->x_post->data.f[k], selected ? float(k) + 5.0f : float(k)) << k;
        for (int j = 0; j < 8; ++j) {
            const float want = j != k ? 0.0f : (selected ? 0.5f : 1.0f);
            EXPECT_FLOAT_EQ(kf->P_post->data.f[k * 8 + j], want) << k << "," << j;
        }
    }
    iv_kalman_release(kf);
}

TEST(Kalman, RefusesSizesItCannotRun) {
    OwnedMat m(2, 2);
    EXPECT_EQ(iv_kalman_create(0, 1, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(iv_kalman_create(2, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(iv_kalman_create(-3, 2, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    // Beyond the inverse's order limit a correction could never run.
    EXPECT_EQ(iv_kalman_create(2, 41, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(iv_kalman_create(2, 2, 1, m.m, nullptr, m.m, m.m), nullptr);
    iv_kalman_t *kf = iv_kalman_create(2, 40, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(kf, nullptr);
    iv_kalman_release(kf);
}

} // namespace
