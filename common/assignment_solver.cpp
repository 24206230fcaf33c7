/*
 * Solves the minimum-cost assignment by Munkres' method on a column-major float copy of the costs.
 * prepare reduces the costs and stars a first set of zeros, then solveOptimal repeats Count,
 * Prime, Adjust and Augment until min(rows, cols) columns hold stars. Every step reads and writes
 * one shared Work record of reduced costs, cover flags and star and prime flags. solveBounded
 * feeds it the transpose from columnMajorCosts, and AssignmentSolver switches to the greedy pass
 * once its iterations counter passes the Adjust budget.
 */
#include "common/assignment_solver.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace an::core {
namespace assignment {

namespace {

// A working cell counts as zero below 2^-52 (compared in single precision).
constexpr float kZero = static_cast<float>(2.220446049250313e-16);

inline bool isZero(float value) { return std::fabs(value) < kZero; }

// Work data of one solve, all flags cleared at the start.
struct Work {
    // Copies the rows x cols costs, so the caller's array is only read; star, prime and newStar
    // keep one flag per cell in the same column-major layout as dist.
    Work(int32_t r, int32_t c, const float* costs)
        : rows(r),
          cols(c),
          dist(costs, costs + static_cast<size_t>(r) * c),
          coveredCols(c, 0),
          coveredRows(r, 0),
          star(static_cast<size_t>(r) * c, 0),
          prime(static_cast<size_t>(r) * c, 0),
          newStar(static_cast<size_t>(r) * c, 0) {}

    // For 3 rows, cell (1, 2) lies at 1 + 3 * 2 = 7.
    size_t at(int32_t r, int32_t c) const { return static_cast<size_t>(r) + static_cast<size_t>(rows) * c; }

    int32_t rows;
    int32_t cols;
    std::vector<float> dist;
    std::vector<uint8_t> coveredCols;
    std::vector<uint8_t> coveredRows;
    std::vector<uint8_t> star;
    std::vector<uint8_t> prime;
    std::vector<uint8_t> newStar;
};

void prepare(Work& w) {
    // Reduces along the shorter side, so every row (or every column) gets a zero. Stars then go to
    // the first zero of each row (or column) whose column (or row) holds none yet, which keeps at
    // most one star in any row and any column.
    if (w.rows <= w.cols) {
        for (int32_t r = 0; r < w.rows; ++r) {
            float minValue = w.dist[w.at(r, 0)];
            for (int32_t c = 1; c < w.cols; ++c) {
                minValue = std::min(minValue, w.dist[w.at(r, c)]);
            }
            for (int32_t c = 0; c < w.cols; ++c) {
                w.dist[w.at(r, c)] -= minValue;
            }
        }
        for (int32_t r = 0; r < w.rows; ++r) {
            for (int32_t c = 0; c < w.cols; ++c) {
                if (isZero(w.dist[w.at(r, c)]) && !w.coveredCols[c]) {
                    w.star[w.at(r, c)] = 1;
                    w.coveredCols[c] = 1;
                    break;
                }
            }
        }
    } else {
        for (int32_t c = 0; c < w.cols; ++c) {
            float minValue = w.dist[w.at(0, c)];
            for (int32_t r = 1; r < w.rows; ++r) {
                minValue = std::min(minValue, w.dist[w.at(r, c)]);
            }
            for (int32_t r = 0; r < w.rows; ++r) {
                w.dist[w.at(r, c)] -= minValue;
            }
        }
        for (int32_t c = 0; c < w.cols; ++c) {
            for (int32_t r = 0; r < w.rows; ++r) {
                if (isZero(w.dist[w.at(r, c)]) && !w.coveredRows[r]) {
                    w.star[w.at(r, c)] = 1;
                    w.coveredCols[c] = 1;
                    w.coveredRows[r] = 1;
                    break;
                }
            }
        }
        // The row covers only kept stars to one per row; later steps start with just the starred
        // columns covered.
        std::fill(w.coveredRows.begin(), w.coveredRows.end(), 0);
    }
}

int32_t starInRow(const Work& w, int32_t r) {
    for (int32_t c = 0; c < w.cols; ++c) {
        if (w.star[w.at(r, c)]) return c;
    }
    return -1;
}

int32_t starInColumn(const Work& w, int32_t c) {
    for (int32_t r = 0; r < w.rows; ++r) {
        if (w.star[w.at(r, c)]) return r;
    }
    return -1;
}

int32_t primeInRow(const Work& w, int32_t r) {
    for (int32_t c = 0; c < w.cols; ++c) {
        if (w.prime[w.at(r, c)]) return c;
    }
    return -1;
}

// Prime step: true with (row, col) of an uncovered zero whose row holds no
// star; false when no uncovered zero is left.
bool primeZeros(Work& w, int32_t& primeRow, int32_t& primeCol) {
    bool zerosFound = true;
    // Covering a row uncovers its star's column and makes that column's zeros eligible, so the
    // scan repeats until a full pass primes nothing.
    while (zerosFound) {
        zerosFound = false;
        for (int32_t c = 0; c < w.cols; ++c) {
            if (w.coveredCols[c]) continue;
            for (int32_t r = 0; r < w.rows; ++r) {
                if (w.coveredRows[r] || !isZero(w.dist[w.at(r, c)])) continue;
                w.prime[w.at(r, c)] = 1;
                const int32_t starCol = starInRow(w, r);
                if (starCol < 0) {
                    primeRow = r;
                    primeCol = c;
                    return true;
                }
                // The row already holds a star: the zero stays primed and the cover moves from the
                // star's column to this row.
                w.coveredRows[r] = 1;
                w.coveredCols[starCol] = 0;
                zerosFound = true;
                break;
            }
        }
    }
    return false;
}

// Walks the alternating path: star the prime, unstar the star in its column, go to the prime in
// that star's row, and repeat. The result goes into newStar so that starInColumn still reads the
// old stars. A path ending at a column without a star adds one star more than it removes.
void augment(Work& w, int32_t row, int32_t col) {
    w.newStar = w.star;
    w.newStar[w.at(row, col)] = 1;
    int32_t starCol = col;
    int32_t starRow = starInColumn(w, starCol);
    // Every step moves to a column whose star has not been visited yet, so the
    // path ends after at most min(rows, cols) steps.
    while (starRow >= 0) {
        w.newStar[w.at(starRow, starCol)] = 0;
        const int32_t primeCol = primeInRow(w, starRow);
        if (primeCol < 0) break;  // cannot happen: a covered row always holds a prime
        w.newStar[w.at(starRow, primeCol)] = 1;
        starCol = primeCol;
        starRow = starInColumn(w, starCol);
    }
    std::fill(w.prime.begin(), w.prime.end(), 0);
    w.star.swap(w.newStar);
    std::fill(w.coveredRows.begin(), w.coveredRows.end(), 0);
    for (int32_t c = 0; c < w.cols; ++c) {
        w.coveredCols[c] = starInColumn(w, c) >= 0 ? 1 : 0;
    }
}

// A cell changes by +h when both its row and its column are covered, by -h when neither is, and
// otherwise stays the same. The smallest uncovered cell therefore becomes zero, and zeros lying in
// exactly one covered line stay zero.
void adjust(Work& w, float adjustStart) {
    float h = adjustStart;
    for (int32_t r = 0; r < w.rows; ++r) {
        if (w.coveredRows[r]) continue;
        for (int32_t c = 0; c < w.cols; ++c) {
            if (!w.coveredCols[c]) h = std::min(h, w.dist[w.at(r, c)]);
        }
    }
    for (int32_t r = 0; r < w.rows; ++r) {
        if (!w.coveredRows[r]) continue;
        for (int32_t c = 0; c < w.cols; ++c) w.dist[w.at(r, c)] += h;
    }
    for (int32_t c = 0; c < w.cols; ++c) {
        if (w.coveredCols[c]) continue;
        for (int32_t r = 0; r < w.rows; ++r) w.dist[w.at(r, c)] -= h;
    }
}

}  // namespace

void solveOptimal(int32_t* assignment, float* sum, const float* costs, int32_t rows, int32_t cols,
                  int32_t& iterations, int32_t maxIterations, float adjustStart) {
    *sum = 0.0f;
    for (int32_t r = 0; r < rows; ++r) assignment[r] = -1;
    // Empty input leaves every entry -1 and the sum 0 without reading costs, which may then be
    // null.
    if (rows <= 0 || cols <= 0) return;

    Work w(rows, cols, costs);
    const int32_t minDim = std::min(rows, cols);
    prepare(w);

    for (;;) {
        // Count.
        int32_t covered = 0;
        for (int32_t c = 0; c < cols; ++c) covered += w.coveredCols[c] ? 1 : 0;
        // Here the covered columns are exactly the starred ones, so this counts the starred
        // columns.
        if (covered == minDim) break;

        // Prime, and Adjust until a prime leads to an Augment.
        int32_t primeRow = -1;
        int32_t primeCol = -1;
        while (!primeZeros(w, primeRow, primeCol)) {
            // The counter grows before the check, so with maxIterations 1000 and a counter that
            // starts at 0, at most 1000 Adjust steps run. The 1001st request abandons the solve
            // with every entry still -1.
            ++iterations;
            if (iterations > maxIterations) return;  // abandoned: the caller falls back
            adjust(w, adjustStart);
        }
        augment(w, primeRow, primeCol);
    }

    for (int32_t r = 0; r < rows; ++r) {
        assignment[r] = starInRow(w, r);
    }
    for (int32_t r = 0; r < rows; ++r) {
        // The sum uses the caller's original costs, not the reduced values.
        if (assignment[r] >= 0) *sum += costs[r + static_cast<size_t>(rows) * assignment[r]];
    }
}

float solveGreedy(const cv::Mat& costsIn, std::vector<int32_t>& assignment) {
    if (costsIn.channels() != 1) {
        throw std::invalid_argument("cost matrix should have one channel");
    }
    cv::Mat costs = costsIn;
    if (costs.depth() != CV_32F) costsIn.convertTo(costs, CV_32F);
    const int32_t rows = costs.rows;
    const int32_t cols = costs.cols;
    assignment.resize(static_cast<size_t>(rows), -1);
    std::vector<uint8_t> used(static_cast<size_t>(std::max(cols, 0)), 0);
    float sum = 0.0f;
    for (int32_t r = 0; r < rows; ++r) {
        const float* row = costs.ptr<float>(r);
        int32_t best = -1;
        for (int32_t c = 0; c < cols; ++c) {
            if (used[c]) continue;
            // Strict < keeps the lowest index on equal costs. For [[1, 2], [1, 10]], row 0 takes
            // column 0 and row 1 takes column 1, for a sum of 11, where the optimum is 3.
            if (best < 0 || row[c] < row[best]) best = c;
        }
        assignment[r] = best;
        if (best >= 0) {
            used[best] = 1;
            sum += row[best];
        }
    }
    return sum;
}

cv::Mat columnMajorCosts(const cv::Mat& costs) {
    if (costs.channels() != 1) {
        throw std::invalid_argument("cost matrix should have one channel");
    }
    cv::Mat asFloat = costs;
    if (costs.depth() != CV_32F) costs.convertTo(asFloat, CV_32F);
    cv::Mat transposed;
    // The transpose is cols x rows, so its element (c, r) lies at r + rows * c, the offset
    // Work::at uses.
    if (!asFloat.empty()) cv::transpose(asFloat, transposed);
    return transposed;
}

bool solveBounded(const cv::Mat& costs, std::vector<int32_t>& assignment, float* sum, int32_t& iterations,
                  int32_t maxIterations, float adjustStart) {
    const cv::Mat columnMajor = columnMajorCosts(costs);
    assignment.resize(static_cast<size_t>(costs.rows), -1);
    const int32_t cols = costs.rows > 0 ? costs.cols : 0;
    solveOptimal(assignment.data(), sum, columnMajor.empty() ? nullptr : columnMajor.ptr<float>(), costs.rows,
                 cols, iterations, maxIterations, adjustStart);
    // The check reads the counter as it stands, so a counter already above maxIterations on entry
    // gives false even when this solve completed.
    return iterations <= maxIterations;
}

}  // namespace assignment

float AssignmentSolver::solveAssignment(const cv::Mat& costs, std::vector<int32_t>& assignment) {
    float sum = 0.0f;
    // When this falls back, the greedy assignment replaces the abandoned optimal result.
    if (!assignment::solveBounded(costs, assignment, &sum, iterations, maxIterations, FLT_MAX)) {
        return solveGreedy(costs, assignment);
    }
    return sum;
}

void AssignmentSolver::solveOptimal(int32_t* assignment, float* sum, const float* columnMajorCosts,
                                    int32_t rows, int32_t cols) {
    // There is no fallback here: the caller compares iterations with maxIterations to learn
    // whether the solve was abandoned.
    assignment::solveOptimal(assignment, sum, columnMajorCosts, rows, cols, iterations, maxIterations,
                             FLT_MAX);
}

float AssignmentSolver::solveGreedy(const cv::Mat& costs, std::vector<int32_t>& assignment) {
    return assignment::solveGreedy(costs, assignment);
}

}  // namespace an::core
