/*
 * Binds the shared assignment routines to this object's iteration counters and an infinite bound.
 * solve first tries the bounded optimal search and, when that reports failure, runs the greedy
 * solver on the same costs.
 */
#include "optflowtracker/tracker/src/hungarian.h"

#include <iostream>
#include <limits>

#include "common/assignment_solver.h"

namespace OptFlowTracker {

float Hungarian::solve(const cv::Mat& costs, std::vector<int32_t>& assignment) {
    float sum = 0.0f;
    // A false return discards the bounded result; the greedy solver's summed cost is returned in
    // place of `sum`.
    if (!an::core::assignment::solveBounded(costs, assignment, &sum, iterations, maxIterations,
                                            std::numeric_limits<float>::infinity())) {
        return solveGreedy(costs, assignment);
    }
    return sum;
}

void Hungarian::solveOptimal(int32_t* assignment, float* sum, const float* columnMajorCosts, int32_t rows,
                             int32_t cols) {
    an::core::assignment::solveOptimal(assignment, sum, columnMajorCosts, rows, cols, iterations,
                                       maxIterations, std::numeric_limits<float>::infinity());
}

float Hungarian::solveGreedy(const cv::Mat& costs, std::vector<int32_t>& assignment) {
    // The notice is written before the greedy solve starts, so it appears even if that solve
    // fails.
    std::cerr << "Using Hungarian::solveGreedy" << std::endl;
    return an::core::assignment::solveGreedy(costs, assignment);
}

}  // namespace OptFlowTracker
