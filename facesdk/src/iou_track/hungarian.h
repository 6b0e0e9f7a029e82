// Optimal one-to-one assignment of rows (tracks) to columns (detections)
// that minimises the total cost: Munkres' method, rectangular form, floats.
#pragma once

#include <vector>

namespace iouTracker {
namespace hungarian {

class HungarianAlgorithm {
public:
    // assignment receives one column (or -1) per row; returns the total of the
    // given matrix's entries over the assigned pairs. All rows must have the
    // length of the first; negative entries are reported and used as they are.
    float Solve(std::vector<std::vector<float>> &matrix, std::vector<int> &assignment);

    // The method over a column-major copy (element (r, c) at r + rows * c).
    void assignmentoptimal(int *assignment, float *cost, float *matrix, int rows, int columns);

    // Step state shared by the step functions of one run.
    struct Work {
        int *assignment;
        float *dist;            // reduced column-major matrix
        bool *star;             // rows * columns
        bool *new_star;         // rows * columns
        bool *prime;            // rows * columns
        bool *covered_columns;  // columns
        bool *covered_rows;     // rows
        int rows;
        int columns;
        int min_dim;
        int prime_row;          // the uncovered primed zero that step4 starts from
        int prime_column;
    };
    enum class Next { Step2a, Step2b, Step3, Step4, Step5, Done };

    void buildassignmentvector(Work &w);
    void computeassignmentcost(const int *assignment, float *cost, const float *matrix, int rows);
    Next step2a(Work &w);
    Next step2b(Work &w);
    Next step3(Work &w);
    Next step4(Work &w);
    Next step5(Work &w);
};

}  // namespace hungarian
}  // namespace iouTracker
