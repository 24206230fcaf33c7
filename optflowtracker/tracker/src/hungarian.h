#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace OptFlowTracker {

// The tracker's assignment of detections (columns) to tracks (rows) with
// minimal summed cost. It shares its solver with an::core::AssignmentSolver;
// unlike that one, its Adjust step starts the search for the smallest uncovered
// cost from +infinity, and a fallback to the greedy assignment writes
// "Using Hungarian::solveGreedy" to standard error. Make a fresh object for
// every solve (the tracker uses Hungarian{0, 1000}).
class Hungarian {
public:
    Hungarian() = default;
    Hungarian(int32_t iterationsValue, int32_t maxIterationsValue)
        : iterations(iterationsValue), maxIterations(maxIterationsValue) {}

    // `assignment` gets one entry per row of `costs` (CV_32FC1; other depths are
    // converted): the column given to that row or -1; no column is given twice.
    // Returns the summed cost of the assignment.
    float solve(const cv::Mat& costs, std::vector<int32_t>& assignment);

    // The optimal solver on column-major costs (element (r, c) at r + rows * c).
    void solveOptimal(int32_t* assignment, float* sum, const float* columnMajorCosts, int32_t rows,
                      int32_t cols);

    // The greedy fallback; announces itself on standard error first.
    float solveGreedy(const cv::Mat& costs, std::vector<int32_t>& assignment);

    int32_t iterations = 0;
    int32_t maxIterations = 1000;
};

}  // namespace OptFlowTracker
