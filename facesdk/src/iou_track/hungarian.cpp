// Munkres' assignment: reduce, star independent zeros, then cover, prime and
// augment until min(rows, columns) columns hold a star. Steps run in a loop,
// so large matrices cannot exhaust the stack.
#include "iou_track/hungarian.h"

#include "support/fatal.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace iouTracker {
namespace hungarian {

namespace {

constexpr double kZero = 2.220446049250313e-16;  // 2^-52

inline bool is_zero(float v) { return std::fabs(v) < kZero; }

}  // namespace

float HungarianAlgorithm::Solve(std::vector<std::vector<float>> &matrix, std::vector<int> &assignment) {
    const int rows = static_cast<int>(matrix.size());
    const int columns = rows > 0 ? static_cast<int>(matrix[0].size()) : 0;
    assignment.assign(rows, -1);
    if (rows == 0 || columns == 0)
        return 0.0f;
    for (const std::vector<float> &row : matrix)
        if (static_cast<int>(row.size()) != columns) {
            dqf::report_error("src/iou_track/hungarian", __LINE__, __func__);
            return 0.0f;
        }
    std::vector<float> column_major(static_cast<size_t>(rows) * columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            column_major[r + static_cast<size_t>(rows) * c] = matrix[r][c];
    float cost = 0.0f;
    assignmentoptimal(assignment.data(), &cost, column_major.data(), rows, columns);
    return cost;
}

void HungarianAlgorithm::assignmentoptimal(int *assignment, float *cost, float *matrix, int rows,
                                           int columns) {
    *cost = 0.0f;
    for (int r = 0; r < rows; ++r)
        assignment[r] = -1;
    if (rows <= 0 || columns <= 0)
        return;

    const size_t elements = static_cast<size_t>(rows) * columns;
    std::unique_ptr<float[]> dist(new float[elements]);
    for (size_t i = 0; i < elements; ++i) {
        if (matrix[i] < 0.0f)
            std::fprintf(stderr, "All matrix elements have to be non-negative.\n");
        dist[i] = matrix[i];
    }
    std::unique_ptr<bool[]> star(new bool[elements]());
    std::unique_ptr<bool[]> new_star(new bool[elements]());
    std::unique_ptr<bool[]> prime(new bool[elements]());
    std::unique_ptr<bool[]> covered_columns(new bool[columns]());
    std::unique_ptr<bool[]> covered_rows(new bool[rows]());

    Work w{assignment, dist.get(), star.get(), new_star.get(), prime.get(), covered_columns.get(),
           covered_rows.get(), rows, columns, 0, -1, -1};

    if (rows <= columns) {
        w.min_dim = rows;
        for (int r = 0; r < rows; ++r) {
            float smallest = dist[r];
            for (int c = 1; c < columns; ++c)
                if (dist[r + rows * c] < smallest)
                    smallest = dist[r + rows * c];
            for (int c = 0; c < columns; ++c)
                dist[r + rows * c] -= smallest;
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                if (is_zero(dist[r + rows * c]) && !covered_columns[c]) {
                    star[r + rows * c] = true;
                    covered_columns[c] = true;
                    break;
                }
    } else {
        w.min_dim = columns;
        for (int c = 0; c < columns; ++c) {
            float *column = &dist[static_cast<size_t>(rows) * c];
            float smallest = column[0];
            for (int r = 1; r < rows; ++r)
                if (column[r] < smallest)
                    smallest = column[r];
            for (int r = 0; r < rows; ++r)
                column[r] -= smallest;
        }
        for (int c = 0; c < columns; ++c)
            for (int r = 0; r < rows; ++r)
                if (is_zero(dist[r + rows * c]) && !covered_rows[r]) {
                    star[r + rows * c] = true;
                    covered_columns[c] = true;
                    covered_rows[r] = true;
                    break;
                }
        for (int r = 0; r < rows; ++r)
            covered_rows[r] = false;
    }

    Next next = Next::Step2b;
    while (next != Next::Done) {
        switch (next) {
        case Next::Step2a: next = step2a(w); break;
        case Next::Step2b: next = step2b(w); break;
        case Next::Step3: next = step3(w); break;
        case Next::Step4: next = step4(w); break;
        case Next::Step5: next = step5(w); break;
        case Next::Done: break;
        }
    }
    buildassignmentvector(w);
    computeassignmentcost(assignment, cost, matrix, rows);
}

void HungarianAlgorithm::buildassignmentvector(Work &w) {
    for (int r = 0; r < w.rows; ++r) {
        w.assignment[r] = -1;
        for (int c = 0; c < w.columns; ++c)
            if (w.star[r + w.rows * c]) {
                w.assignment[r] = c;
                break;
            }
    }
}

void HungarianAlgorithm::computeassignmentcost(const int *assignment, float *cost, const float *matrix,
                                               int rows) {
    for (int r = 0; r < rows; ++r)
        if (assignment[r] >= 0)
            *cost += matrix[r + rows * assignment[r]];
}

HungarianAlgorithm::Next HungarianAlgorithm::step2a(Work &w) {
    for (int c = 0; c < w.columns; ++c)
        for (int r = 0; r < w.rows; ++r)
            if (w.star[r + w.rows * c]) {
                w.covered_columns[c] = true;
                break;
            }
    return Next::Step2b;
}

HungarianAlgorithm::Next HungarianAlgorithm::step2b(Work &w) {
    int covered = 0;
    for (int c = 0; c < w.columns; ++c)
        if (w.covered_columns[c])
            ++covered;
    return covered == w.min_dim ? Next::Done : Next::Step3;
}

HungarianAlgorithm::Next HungarianAlgorithm::step3(Work &w) {
    bool found = true;
    while (found) {
        found = false;
        for (int c = 0; c < w.columns; ++c) {
            if (w.covered_columns[c])
                continue;
            for (int r = 0; r < w.rows; ++r) {
                if (w.covered_rows[r] || !is_zero(w.dist[r + w.rows * c]))
                    continue;
                w.prime[r + w.rows * c] = true;
                int star_column = 0;
                while (star_column < w.columns && !w.star[r + w.rows * star_column])
                    ++star_column;
                if (star_column == w.columns) {
                    w.prime_row = r;
                    w.prime_column = c;
                    return Next::Step4;
                }
                w.covered_rows[r] = true;
                w.covered_columns[star_column] = false;
                found = true;
                break;
            }
        }
    }
    return Next::Step5;
}

HungarianAlgorithm::Next HungarianAlgorithm::step4(Work &w) {
    const size_t elements = static_cast<size_t>(w.rows) * w.columns;
    for (size_t i = 0; i < elements; ++i)
        w.new_star[i] = w.star[i];
    // Alternate primes and stars from the starting prime: primes become
    // stars, the stars on the way become plain zeros.
    int row = w.prime_row;
    int column = w.prime_column;
    w.new_star[row + w.rows * column] = true;
    for (;;) {
        int star_row = 0;
        while (star_row < w.rows && !w.star[star_row + w.rows * column])
            ++star_row;
        if (star_row == w.rows)
            break;
        w.new_star[star_row + w.rows * column] = false;
        int prime_column = 0;
        while (prime_column < w.columns && !w.prime[star_row + w.rows * prime_column])
            ++prime_column;
        w.new_star[star_row + w.rows * prime_column] = true;
        column = prime_column;
    }
    for (size_t i = 0; i < elements; ++i) {
        w.prime[i] = false;
        w.star[i] = w.new_star[i];
    }
    for (int r = 0; r < w.rows; ++r)
        w.covered_rows[r] = false;
    return Next::Step2a;
}

HungarianAlgorithm::Next HungarianAlgorithm::step5(Work &w) {
    float smallest = std::numeric_limits<float>::max();
    for (int r = 0; r < w.rows; ++r) {
        if (w.covered_rows[r])
            continue;
        for (int c = 0; c < w.columns; ++c)
            if (!w.covered_columns[c] && w.dist[r + w.rows * c] < smallest)
                smallest = w.dist[r + w.rows * c];
    }
    for (int r = 0; r < w.rows; ++r)
        if (w.covered_rows[r])
            for (int c = 0; c < w.columns; ++c)
                w.dist[r + w.rows * c] += smallest;
    for (int c = 0; c < w.columns; ++c)
        if (!w.covered_columns[c])
            for (int r = 0; r < w.rows; ++r)
                w.dist[r + w.rows * c] -= smallest;
    return Next::Step3;
}

}  // namespace hungarian
}  // namespace iouTracker
