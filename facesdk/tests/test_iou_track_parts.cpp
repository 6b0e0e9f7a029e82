// Building blocks of the IoU tracker checked against independent references:
// the Hungarian assignment against an exhaustive search over thousands of
// random matrices, the line fit against a double-precision least squares.
#include "iou_track/cost_generator.h"
#include "iou_track/hungarian.h"
#include "iou_track/interpolator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using iouTracker::hungarian::HungarianAlgorithm;
using iouTracker::interpolator::LinearInterpolator;

namespace {

using Matrix = std::vector<std::vector<float>>;

// Minimum total cost over all assignments of min(rows, columns) pairs, by a
// search over subsets of the larger side (bitmask dynamic programming).
double brute_force_min(const Matrix &m) {
    const int rows = static_cast<int>(m.size());
    const int columns = rows ? static_cast<int>(m[0].size()) : 0;
    if (rows == 0 || columns == 0)
        return 0.0;
    const bool transpose = rows > columns;
    const int small = transpose ? columns : rows;
    const int large = transpose ? rows : columns;
    auto at = [&](int i, int j) { return transpose ? m[j][i] : m[i][j]; };
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> best(1u << large, inf);
    best[0] = 0.0;
    for (int i = 0; i < small; ++i) {
        std::vector<double> next(1u << large, inf);
        for (unsigned mask = 0; mask < (1u << large); ++mask) {
            if (best[mask] == inf)
                continue;
            for (int j = 0; j < large; ++j)
                if (!(mask & (1u << j)))
                    next[mask | (1u << j)] = std::min(next[mask | (1u << j)], best[mask] + at(i, j));
        }
        best.swap(next);
    }
    return *std::min_element(best.begin(), best.end());
}

void expect_valid_assignment(const Matrix &m, const std::vector<int> &a, float total) {
    const int rows = static_cast<int>(m.size());
    const int columns = rows ? static_cast<int>(m[0].size()) : 0;
    ASSERT_EQ(static_cast<int>(a.size()), rows);
    std::vector<int> taken(columns, 0);
    int assigned = 0;
    double sum = 0.0;
    for (int r = 0; r < rows; ++r) {
        if (a[r] < 0) {
            EXPECT_EQ(a[r], -1);
            continue;
        }
        ASSERT_LT(a[r], columns);
        EXPECT_EQ(++taken[a[r]], 1) << "column " << a[r] << " assigned twice";
        sum += m[r][a[r]];
        ++assigned;
    }
    EXPECT_EQ(assigned, std::min(rows, columns));
    EXPECT_NEAR(total, sum, 1e-4 * (1.0 + sum));
}

TEST(Hungarian, MatchesExhaustiveSearchOnRandomMatrices) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> size(0, 8);
    std::uniform_real_distribution<float> real(0.0f, 1.0f);
    std::uniform_int_distribution<int> small_int(0, 3);  // many ties
    HungarianAlgorithm solver;
    for (int trial = 0; trial < 6000; ++trial) {
        const int rows = size(rng);
        const int columns = size(rng);
        const int kind = trial % 3;
        Matrix m(rows, std::vector<float>(columns));
        for (auto &row : m)
            for (float &v : row)
                v = kind == 0 ? real(rng) : kind == 1 ? static_cast<float>(small_int(rng)) : 1.0f;
        Matrix copy = m;
        std::vector<int> a = {7, 7, 7};
        const float total = solver.Solve(copy, a);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " " << rows << "x" << columns);
        expect_valid_assignment(m, a, total);
        const double expected = brute_force_min(m);
        EXPECT_NEAR(total, expected, 1e-4 * (1.0 + expected));
        EXPECT_EQ(copy, m) << "Solve must not change the caller's matrix";
    }
}

TEST(Hungarian, LargerMatricesAgreeWithExhaustiveSearch) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> real(0.0f, 1.0f);
    HungarianAlgorithm solver;
    for (int trial = 0; trial < 40; ++trial) {
        const int rows = 12 + trial % 3, columns = 13 - trial % 4;
        Matrix m(rows, std::vector<float>(columns));
        for (auto &row : m)
            for (float &v : row)
                v = std::round(real(rng) * 20.0f) / 20.0f;
        std::vector<int> a;
        const float total = solver.Solve(m, a);
        expect_valid_assignment(m, a, total);
        EXPECT_NEAR(total, brute_force_min(m), 1e-3);
    }
}

struct AssignmentCase {
    const char *name;
    Matrix matrix;
    std::vector<int> expected;
    float total;
};

TEST(Hungarian, KnownAssignments) {
    const std::vector<AssignmentCase> cases = {
        {"diagonal", {{0.1f, 0.9f}, {0.2f, 0.3f}}, {0, 1}, 0.4f},
        {"crossed", {{0.5f, 0.1f}, {0.1f, 0.5f}}, {1, 0}, 0.2f},
        {"equal row beside unique minimum", {{0.5f, 0.5f}, {0.2f, 0.9f}}, {1, 0}, 0.7f},
        {"single", {{0.25f}}, {0}, 0.25f},
        {"no columns", {{}, {}, {}}, {-1, -1, -1}, 0.0f},
        {"no rows", {}, {}, 0.0f},
        {"one column picks cheapest row", {{0.9f}, {0.1f}, {0.5f}}, {-1, 0, -1}, 0.1f},
        {"one row picks cheapest column", {{0.9f, 0.1f, 0.5f}}, {1}, 0.1f},
    };
    HungarianAlgorithm solver;
    for (const auto &c : cases) {
        Matrix m = c.matrix;
        std::vector<int> a;
        const float total = solver.Solve(m, a);
        EXPECT_EQ(a, c.expected) << c.name;
        EXPECT_FLOAT_EQ(total, c.total) << c.name;
    }
}

TEST(Hungarian, RaggedMatrixIsRefused) {
    Matrix m = {{0.1f, 0.2f}, {0.3f}};
    std::vector<int> a;
    testing::internal::CaptureStderr();
    EXPECT_EQ(HungarianAlgorithm().Solve(m, a), 0.0f);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error at src/iou_track/hungarian"), std::string::npos);
    EXPECT_EQ(a, (std::vector<int>{-1, -1}));
}

TEST(Hungarian, NegativeEntriesAreReportedAndUsed) {
    Matrix m = {{-1.0f, 0.0f}, {0.0f, 0.5f}};
    std::vector<int> a;
    testing::internal::CaptureStderr();
    const float total = HungarianAlgorithm().Solve(m, a);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("All matrix elements have to be non-negative."),
              std::string::npos);
    EXPECT_EQ(a, (std::vector<int>{0, 1}));
    EXPECT_FLOAT_EQ(total, -0.5f);
}

// Independent least squares in double: slope = cov(x, y) / var(x).
void reference_fit(const std::vector<float> &x, const std::vector<float> &y, double &slope, double &intercept) {
    const double n = static_cast<double>(x.size());
    double mx = 0, my = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        mx += x[k];
        my += y[k];
    }
    mx /= n;
    my /= n;
    double sxy = 0, sxx = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        sxy += (x[k] - mx) * (y[k] - my);
        sxx += (x[k] - mx) * (x[k] - mx);
    }
    slope = sxx == 0 ? 0 : sxy / sxx;
    intercept = my - slope * mx;
}

TEST(LinearInterpolator, AgreesWithDoublePrecisionLeastSquares) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(0.0f, 1920.0f);
    std::uniform_real_distribution<float> velocity(-20.0f, 20.0f);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    for (int trial = 0; trial < 2000; ++trial) {
        const int n = 2 + trial % 9;
        std::vector<float> x, y;
        // Distinct step offsets from the oldest, as the tracker gives them.
        uint64_t t = 0;
        const float start = coord(rng), v = velocity(rng);
        for (int k = 0; k < n; ++k) {
            x.push_back(static_cast<float>(t));
            y.push_back(start + v * static_cast<float>(t) + noise(rng));
            t += 1 + rng() % 3;
        }
        LinearInterpolator line;
        line.update(x, y);
        double slope, intercept;
        reference_fit(x, y, slope, intercept);
        const double scale = 1.0 + std::fabs(intercept);
        EXPECT_NEAR(line.slope, slope, 2e-3 * (1.0 + std::fabs(slope))) << "trial " << trial;
        EXPECT_NEAR(line.intercept, intercept, 2e-3 * scale) << "trial " << trial;
        const float at = static_cast<float>(t);
        EXPECT_NEAR(line.predict(at), slope * at + intercept, 5e-3 * scale) << "trial " << trial;
    }
}

TEST(LinearInterpolator, ExactLinesAndEdgeInputs) {
    LinearInterpolator line;
    line.update({0, 1, 2}, {10, 12, 14});
    EXPECT_FLOAT_EQ(line.slope, 2.0f);
    EXPECT_FLOAT_EQ(line.intercept, 10.0f);
    EXPECT_FLOAT_EQ(line.predict(3), 16.0f);

    line.update({4}, {33.5f});
    EXPECT_EQ(line.slope, 0.0f);
    EXPECT_EQ(line.predict(100.0f), 33.5f);

    testing::internal::CaptureStdout();
    line.update({0, 1}, {1});
    line.update({}, {});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LinearInterpolator input size mismatch (2 v.s. 1)\n"), std::string::npos);
    EXPECT_NE(out.find("Empty input for LinearInterpolator, no update\n"), std::string::npos);
    EXPECT_EQ(line.slope, 0.0f);
    EXPECT_EQ(line.intercept, 33.5f);
}

struct IouCase {
    std::vector<float> a, b;
    float iou;
};

TEST(Iou, TableOfBoxes) {
    const std::vector<IouCase> cases = {
        {{0, 0, 9, 9}, {0, 0, 9, 9}, 1.0f},
        {{0, 0, 9, 9}, {10, 0, 19, 9}, 0.0f},
        {{0, 0, 9, 9}, {5, 0, 14, 9}, 50.0f / 150.0f},
        {{0, 0, 9, 9}, {0, 5, 9, 14}, 50.0f / 150.0f},
        {{0, 0, 9, 9}, {2, 2, 7, 7}, 36.0f / 100.0f},
        // Degenerate boxes: the union is taken as at least 1.
        {{0, 0, -0.5f, -0.5f}, {0, 0, -0.5f, -0.5f}, 0.25f},
    };
    for (const auto &c : cases) {
        EXPECT_FLOAT_EQ(iouTracker::get_iou(c.a, c.b), c.iou);
        EXPECT_FLOAT_EQ(iouTracker::get_iou(c.b, c.a), c.iou);
    }
    EXPECT_EQ(iouTracker::get_iou({0, 0, 9}, {0, 0, 9, 9}), 0.0f) << "short boxes are refused";
}

TEST(CostGenerator, CostIsOneMinusIouAgainstThePrediction) {
    iouTracker::costGenerator::CostGenerator gen;
    DetectionResult d{};
    std::list<DetectionResult> history;
    std::list<uint64_t> times = {3, 4};
    d.rect = {0, 0, 9, 9, 0.9f};
    history.push_back(d);
    d.rect = {10, 0, 19, 9, 0.9f};
    history.push_back(d);
    gen.update(times, history);
    // Moving 10 px per step: at t = 2 the prediction is (20, 0, 29, 9).
    const std::vector<float> p = gen._predict(2.0f);
    EXPECT_EQ(p, (std::vector<float>{20, 0, 29, 9}));
    d.rect = {20, 0, 29, 9, 0.5f};
    EXPECT_FLOAT_EQ(gen.get_cost(2.0f, d), 0.0f);
    d.rect = {25, 0, 34, 9, 0.5f};
    EXPECT_FLOAT_EQ(gen.get_cost(2.0f, d), 1.0f - 50.0f / 150.0f);
    d.rect = {100, 100, 109, 109, 0.5f};
    EXPECT_EQ(gen.get_cost(2.0f, d), 1.0f);

    // The tracker's once-per-track prediction gives exactly get_cost, and
    // get_cost exactly 1 - get_iou against _predict.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> pos(0.0f, 60.0f);
    for (int i = 0; i < 500; ++i) {
        const float x = pos(rng), y = pos(rng), t = static_cast<float>(i % 4);
        d.rect = {x, y, x + pos(rng), y + pos(rng), 0.5f};
        float box[4];
        gen.predict_box(t, box);
        const float cost = gen.get_cost(t, d);
        EXPECT_EQ(iouTracker::costGenerator::CostGenerator::cost_against(box, d), cost);
        const float iou = iouTracker::get_iou({d.rect.x1, d.rect.y1, d.rect.x2, d.rect.y2}, gen._predict(t));
        EXPECT_EQ(cost, iou > 0.0f ? 1.0f - iou : 1.0f);
        EXPECT_GE(cost, 0.0f);
        EXPECT_LE(cost, 1.0f);
    }
}

}  // namespace
