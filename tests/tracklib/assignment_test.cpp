/*
 * Checks the Hungarian class and AssignmentSolver against the same expectations by running every
 * parameterised test once per solver, and also tests the shared greedy fallback and a checked map
 * lookup. Each solve builds a fresh solver through solveWith, which copies the assignment, summed
 * cost and iteration count into a Solve. costsOf turns nested float vectors into a one-channel
 * float matrix. Fixed examples pin exact assignments and sums, and random small matrices are
 * compared against an exhaustive search over column permutations. The fallback tests set the
 * iteration bound to zero and check both the greedy result and what each solver writes to stderr.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "optflowtracker/tracker/src/hungarian.h"
#include "common/assignment_solver.h"
#include "common/checked_lookup.h"

namespace {

using an::core::AssignmentSolver;
using OptFlowTracker::Hungarian;

// The column count comes from the first row, so every row must be at least as long; an empty
// vector gives a 0 x 0 matrix.
cv::Mat costsOf(const std::vector<std::vector<float>>& rows) {
    const int cols = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    cv::Mat m(static_cast<int>(rows.size()), cols, CV_32FC1);
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < cols; ++c) m.at<float>(r, c) = rows[r][c];
    return m;
}

// Runs either solver the way its callers do: a fresh object per solve.
struct Solve {
    // Column chosen for each row, or -1 where the row gets none, as the examples expect.
    std::vector<int32_t> assignment;
    float sum = 0.0f;
    // Adjust steps the solver took; the 2 x 3 matrix {{1,2,3},{1,2,3}} is expected to need exactly
    // one.
    int32_t iterations = 0;
};

// maxIterations bounds the adjust steps, and a bound of 0 forces the greedy fallback in the tests
// below.
Solve solveWith(bool hungarian, const cv::Mat& costs, int32_t maxIterations = 1000) {
    Solve s;
    if (hungarian) {
        Hungarian h(0, maxIterations);
        s.sum = h.solve(costs, s.assignment);
        s.iterations = h.iterations;
    } else {
        AssignmentSolver a(0, maxIterations);
        s.sum = a.solveAssignment(costs, s.assignment);
        s.iterations = a.iterations;
    }
    return s;
}

struct Example {
    const char* name;
    std::vector<std::vector<float>> costs;
    std::vector<int32_t> expected;
    float sum;
};

class AssignmentExamples : public ::testing::TestWithParam<bool> {};

// Trace of "one adjust step": both rows prefer column 0 at cost 1, so the optimum gives row 0
// column 1 (2) and row 1 column 0 (1), for a sum of 3. With equal costs the identity assignment is
// expected. In "more rows than columns", row 2 gets -1.
TEST_P(AssignmentExamples, DocumentedAssignments) {
    const std::vector<Example> examples = {
        {"one by one", {{7.5f}}, {0}, 7.5f},
        {"equal costs", {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}, {0, 1, 2}, 6.0f},
        {"equal costs, more columns", {{1, 1, 1, 1}, {1, 1, 1, 1}}, {0, 1}, 2.0f},
        {"one adjust step", {{1, 2, 3}, {1, 2, 3}}, {1, 0}, 3.0f},
        {"more rows than columns", {{1, 1}, {2, 2}, {3, 3}}, {1, 0, -1}, 3.0f},
        {"anti-diagonal", {{9, 1, 9}, {9, 9, 1}, {1, 9, 9}}, {1, 2, 0}, 3.0f},
        {"negative costs", {{-1, -5}, {-3, -2}}, {1, 0}, -8.0f},
    };
    for (const auto& e : examples) {
        // All examples run in one test, so the trace names the failing one.
        SCOPED_TRACE(e.name);
        const Solve s = solveWith(GetParam(), costsOf(e.costs));
        EXPECT_EQ(s.assignment, e.expected);
        EXPECT_FLOAT_EQ(s.sum, e.sum);
    }
}

TEST_P(AssignmentExamples, EmptyMatricesGiveNoAssignment) {
    // With no rows the assignment is empty; with no columns each row gets -1. Both cases have a
    // sum of 0.
    Solve noRows = solveWith(GetParam(), cv::Mat(0, 3, CV_32FC1));
    EXPECT_TRUE(noRows.assignment.empty());
    EXPECT_EQ(noRows.sum, 0.0f);

    Solve noColumns = solveWith(GetParam(), cv::Mat(2, 0, CV_32FC1));
    EXPECT_EQ(noColumns.assignment, (std::vector<int32_t>{-1, -1}));
    EXPECT_EQ(noColumns.sum, 0.0f);
}

TEST_P(AssignmentExamples, OneAdjustStepIsCounted) {
    // The diagonal of {{1,2},{2,1}} is already optimal, so no adjust step is counted.
    EXPECT_EQ(solveWith(GetParam(), costsOf({{1, 2, 3}, {1, 2, 3}})).iterations, 1);
    EXPECT_EQ(solveWith(GetParam(), costsOf({{1, 2}, {2, 1}})).iterations, 0);
}

TEST_P(AssignmentExamples, OtherDepthsAreConverted) {
    cv::Mat costs64;
    // A CV_64F matrix must give the same result as its float form.
    costsOf({{1, 2, 3}, {1, 2, 3}}).convertTo(costs64, CV_64F);
    const Solve s = solveWith(GetParam(), costs64);
    EXPECT_EQ(s.assignment, (std::vector<int32_t>{1, 0}));
    EXPECT_FLOAT_EQ(s.sum, 3.0f);
}

// Smallest summed cost over all assignments that give min(R, N) rows a
// distinct column.
float bruteForceOptimum(const cv::Mat& costs) {
    const int rows = costs.rows;
    const int cols = costs.cols;
    // Permuting max(R, N) indices covers both shapes. With 3 rows and 2 columns, the order {2,0,1}
    // leaves row 0 unassigned because 2 >= cols, and it costs row 1 column 0 plus row 2 column 1.
    std::vector<int> columns(static_cast<size_t>(std::max(rows, cols)));
    std::iota(columns.begin(), columns.end(), 0);
    // Starting at the float maximum lets the first permutation always replace it.
    float best = std::numeric_limits<float>::max();
    do {
        float sum = 0.0f;
        for (int r = 0; r < rows; ++r) {
            if (columns[r] < cols) sum += costs.at<float>(r, columns[r]);
        }
        best = std::min(best, sum);
    } while (std::next_permutation(columns.begin(), columns.end()));
    return best;
}

TEST_P(AssignmentExamples, RandomMatricesReachTheOptimum) {
    // A fixed seed keeps the 60 trials reproducible.
    cv::RNG rng(20240611);
    for (int trial = 0; trial < 60; ++trial) {
        // The upper bound is exclusive, so sizes run from 1 to 5, and the brute force needs at
        // most 5! = 120 permutations.
        const int rows = rng.uniform(1, 6);
        const int cols = rng.uniform(1, 6);
        cv::Mat costs(rows, cols, CV_32FC1);
        // Integer-valued costs make ties frequent, which exercises the Prime and
        // Augment steps; the sums stay exact.
        rng.fill(costs, cv::RNG::UNIFORM, 0, 10);
        costs.convertTo(costs, CV_32S);
        costs.convertTo(costs, CV_32F);
        SCOPED_TRACE(::testing::Message() << "costs " << costs);

        const Solve s = solveWith(GetParam(), costs);
        // The checks are that each row has an entry, no column is used twice, exactly min(rows,
        // cols) rows are assigned, and the reported sum equals both the recomputed sum and the
        // brute-force optimum.
        ASSERT_EQ(s.assignment.size(), static_cast<size_t>(rows));
        std::vector<int> used(static_cast<size_t>(cols), 0);
        int assigned = 0;
        float sum = 0.0f;
        for (int r = 0; r < rows; ++r) {
            const int c = s.assignment[r];
            if (c < 0) continue;
            ASSERT_LT(c, cols);
            EXPECT_EQ(used[c]++, 0) << "column given twice";
            ++assigned;
            sum += costs.at<float>(r, c);
        }
        EXPECT_EQ(assigned, std::min(rows, cols));
        EXPECT_FLOAT_EQ(s.sum, sum);
        EXPECT_FLOAT_EQ(s.sum, bruteForceOptimum(costs));
    }
}

// false runs AssignmentSolver and true runs Hungarian; the lambda names each instance.
INSTANTIATE_TEST_SUITE_P(BothSolvers, AssignmentExamples, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Hungarian" : "AssignmentSolver";
                         });

TEST(AssignmentFallback, HungarianAnnouncesTheGreedyFallbackOnce) {
    ::testing::internal::CaptureStderr();
    // With a bound of 0 on {{1,2},{1,3}}, row 0 greedily takes column 0 (1) and row 1 is left with
    // column 1 (3), for 4, although 2 + 1 = 3 is optimal.
    const Solve s = solveWith(true, costsOf({{1, 2}, {1, 3}}), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Using Hungarian::solveGreedy\n");
    EXPECT_EQ(s.assignment, (std::vector<int32_t>{0, 1}));
    EXPECT_FLOAT_EQ(s.sum, 4.0f);
}

TEST(AssignmentFallback, AssignmentSolverFallsBackSilently) {
    ::testing::internal::CaptureStderr();
    // The same matrix and bound give the same greedy result, but nothing is written.
    const Solve s = solveWith(false, costsOf({{1, 2}, {1, 3}}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.assignment, (std::vector<int32_t>{0, 1}));
    EXPECT_FLOAT_EQ(s.sum, 4.0f);
}

TEST(AssignmentFallback, SolveWithinTheBoundWritesNothing) {
    ::testing::internal::CaptureStderr();
    // A bound of 1 covers the single adjust step this matrix needs, so the optimal {1,0} comes
    // back without the fallback.
    const Solve s = solveWith(true, costsOf({{1, 2, 3}, {1, 2, 3}}), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.assignment, (std::vector<int32_t>{1, 0}));
}

TEST(AssignmentFallback, GreedyTakesCheapestFreeColumnLowestIndexOnTies) {
    std::vector<int32_t> assignment;
    // Trace: row 0 takes column 1 (the lower index of its two costs of 1), row 1 takes column 0
    // (1), row 2 is left with column 2 (7), and row 3 finds no free column and gets -1.
    const float sum = an::core::assignment::solveGreedy(costsOf({{5, 1, 1}, {1, 9, 9}, {2, 3, 7}, {0, 0, 0}}),
                                                        assignment);
    EXPECT_EQ(assignment, (std::vector<int32_t>{1, 0, 2, -1}));
    EXPECT_FLOAT_EQ(sum, 1.0f + 1.0f + 7.0f);
}

TEST(AssignmentFallback, MultiChannelCostsAreRejected) {
    std::vector<int32_t> assignment;
    // Two-channel costs are rejected with invalid_argument rather than converted.
    AssignmentSolver solver;
    EXPECT_THROW(solver.solveAssignment(cv::Mat(2, 2, CV_32FC2, cv::Scalar::all(1)), assignment),
                 std::invalid_argument);
}

TEST(CheckedLookup, MissingKeyThrowsTheSystemText) {
    // checkedAt returns the mapped value for a present key and throws out_of_range with exactly
    // this text for a missing one.
    std::unordered_map<int, int> map{{1, 10}};
    EXPECT_EQ(an::core::checkedAt(map, 1), 10);
    try {
        an::core::checkedAt(map, 2);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
}

}  // namespace
