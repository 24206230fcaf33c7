#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace an::core {

// The one implementation of the optimal assignment (Hungarian method in
// Munkres' formulation with starred and primed zeros) and of its greedy
// fallback. AssignmentSolver below and the tracker library's Hungarian are thin
// wrappers around these functions.
namespace assignment {

// Solves the assignment of `rows` rows to `cols` columns on single-precision
// costs stored column-major (element (r, c) at r + rows * c). Every entry of
// `assignment` (rows ints) is set to -1 first and `*sum` to 0. Each time the
// Prime step runs out of uncovered zeros `iterations` grows by one; when it then
// exceeds `maxIterations` the solve is abandoned (all entries -1, sum 0).
// `adjustStart` is the value the search for the smallest uncovered cost starts
// from in the Adjust step.
void solveOptimal(int32_t* assignment, float* sum, const float* columnMajorCosts, int32_t rows,
                  int32_t cols, int32_t& iterations, int32_t maxIterations, float adjustStart);

// Row-by-row greedy assignment: each row takes the cheapest column not taken by
// an earlier row (lowest index on equal costs), -1 when none is left. `costs` is
// a single-channel matrix, rows x columns, of any depth. Returns the summed cost.
float solveGreedy(const cv::Mat& costs, std::vector<int32_t>& assignment);

// The entry step of both solvers: sizes `assignment` to the rows of `costs`
// (new entries -1) and runs solveOptimal on the column-major copy. Returns
// false when the solve exceeded `maxIterations` Adjust steps and the caller has
// to fall back to the greedy assignment; otherwise `*sum` is the optimal sum.
bool solveBounded(const cv::Mat& costs, std::vector<int32_t>& assignment, float* sum, int32_t& iterations,
                  int32_t maxIterations, float adjustStart);

// Brings a cost matrix to CV_32F and returns its transpose, whose row-major
// data is the column-major copy solveOptimal reads. Throws
// std::invalid_argument for a matrix with more than one channel.
cv::Mat columnMajorCosts(const cv::Mat& costs);

}  // namespace assignment

// Optimal assignment with a bounded number of Adjust steps and a greedy
// fallback. Make a fresh solver for every solve: `iterations` is never reset.
class AssignmentSolver {
public:
    AssignmentSolver() = default;
    AssignmentSolver(int32_t iterationsValue, int32_t maxIterationsValue)
        : iterations(iterationsValue), maxIterations(maxIterationsValue) {}

    // Assigns the rows of `costs` (CV_32FC1 preferred, other depths are
    // converted; rows = items, columns = candidates) to distinct columns with
    // minimal summed cost. `assignment` gets one entry per row: the column, or
    // -1. Falls back to solveGreedy when the optimal solve needs more than
    // `maxIterations` Adjust steps. Returns the summed cost of the result.
    float solveAssignment(const cv::Mat& costs, std::vector<int32_t>& assignment);

    // The optimal solver on column-major costs (see assignment::solveOptimal).
    void solveOptimal(int32_t* assignment, float* sum, const float* columnMajorCosts, int32_t rows,
                      int32_t cols);

    // The greedy assignment (see assignment::solveGreedy).
    float solveGreedy(const cv::Mat& costs, std::vector<int32_t>& assignment);

    // Times the Prime step asked for an Adjust step in the current solve.
    int32_t iterations = 0;
    // Largest number of Adjust steps allowed per solve.
    int32_t maxIterations = 1000;
};

}  // namespace an::core
