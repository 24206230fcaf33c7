/*
 * Finds the 4-connected components of a single-channel 8-bit mask by run-length union-find and
 * returns their bounding boxes in raster order of each component's first pixel. componentBoxes
 * scans each row for runs with nextColumn, joins each run to the overlapping runs of the row above
 * with joinRuns and findRoot, then grows one box per root. filterComponentsBySize uses it for
 * 8-bit single-channel masks and OpenCV's labelling otherwise. The rest are independent helpers:
 * gradient magnitude, row or column projection profiles and their bar images, a
 * quadrilateral-to-rectangle warp, and a byte hash of a matrix's elements.
 */
#include "src/core/modules/common/image_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

namespace an::core {

namespace {

// One run of non-zero pixels of a row, [begin, end), and its union-find link.
struct Run {
    int row;
    int begin;
    int end;
    int parent;  // a run of the same component made earlier, or itself
};

// The first loop walks to the root. The second points every run on the way straight at it, so
// later finds on the same runs take one step.
int findRoot(std::vector<Run>& runs, int i) {
    int root = i;
    while (runs[static_cast<size_t>(root)].parent != root) root = runs[static_cast<size_t>(root)].parent;
    while (runs[static_cast<size_t>(i)].parent != root) {
        const int next = runs[static_cast<size_t>(i)].parent;
        runs[static_cast<size_t>(i)].parent = root;
        i = next;
    }
    return root;
}

// The earlier run stays the root, so a component's root is its first run in
// raster order.
void joinRuns(std::vector<Run>& runs, int a, int b) {
    const int rootA = findRoot(runs, a);
    const int rootB = findRoot(runs, b);
    // Equal roots mean the runs are already joined and nothing changes.
    if (rootA < rootB) {
        runs[static_cast<size_t>(rootB)].parent = rootA;
    } else if (rootB < rootA) {
        runs[static_cast<size_t>(rootA)].parent = rootB;
    }
}

// Whether a byte of the word is 0.
bool hasZeroByte(uint64_t word) {
    // Subtracting 1 from every byte sets a byte's high bit by borrowing only where the byte was 0
    // or at least 0x80, and ~word removes the latter. The result is therefore non-zero exactly
    // when some byte is 0.
    return ((word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL) != 0;
}

// The first column at or after x whose byte is non-zero (nonZero) or zero
// (!nonZero), or cols; eight bytes at a time over long stretches.
int nextColumn(const uchar* row, int x, int cols, bool nonZero) {
    // memcpy reads the eight bytes without needing alignment. The word loop stops at the first
    // word holding the wanted kind of byte, and the byte loop below finds its exact column.
    // Example: with 20 columns the words at 0 and 8 are tested whole, and 16 to 19 are tested byte
    // by byte.
    for (; x + 8 <= cols; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, sizeof(word));
        if (nonZero ? word != 0 : hasZeroByte(word)) break;
    }
    while (x < cols && (row[x] != 0) != nonZero) ++x;
    return x;
}

}  // namespace

std::vector<cv::Rect> componentBoxes(const cv::Mat& mask) {
    // Any other type makes CV_Assert throw cv::Exception.
    CV_Assert(mask.type() == CV_8UC1);
    std::vector<Run> runs;
    std::size_t previousBegin = 0;  // the previous row's runs are [previousBegin, currentBegin)
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* row = mask.ptr<uchar>(y);
        const std::size_t currentBegin = runs.size();
        // Runs of a row come in increasing columns, so the first possibly overlapping run above
        // only ever moves right.
        std::size_t above = previousBegin;
        for (int x = nextColumn(row, 0, mask.cols, true); x < mask.cols;
             x = nextColumn(row, x, mask.cols, true)) {
            const int end = nextColumn(row, x, mask.cols, false);
            const int index = static_cast<int>(runs.size());
            runs.push_back(Run{y, x, end, index});
            // 4-connected: runs of the row above that share a column.
            while (above < currentBegin && runs[above].end <= x) ++above;
            // above is not advanced past these runs, because a run above may also overlap the next
            // run of this row.
            for (std::size_t j = above; j < currentBegin && runs[j].begin < end; ++j) {
                joinRuns(runs, static_cast<int>(j), index);
            }
            // The loop continues the search for the next non-zero pixel from the end of this run.
            x = end;
        }
        previousBegin = currentBegin;
    }

    // Runs are visited in raster order, and joinRuns keeps the lower index as root. So a
    // component's root is met first, and the boxes come out in the order of the components' first
    // runs.
    std::vector<int> slot(runs.size(), -1);  // box index of each root run
    std::vector<cv::Rect> boxes;
    std::vector<cv::Point> corners;  // bottom-right (exclusive) of each box
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        const auto root = static_cast<std::size_t>(findRoot(runs, static_cast<int>(i)));
        if (slot[root] < 0) {
            slot[root] = static_cast<int>(boxes.size());
            boxes.emplace_back(run.begin, run.row, 0, 0);
            corners.emplace_back(run.end, run.row + 1);
            continue;
        }
        cv::Rect& box = boxes[static_cast<std::size_t>(slot[root])];
        cv::Point& corner = corners[static_cast<std::size_t>(slot[root])];
        box.x = std::min(box.x, run.begin);
        corner.x = std::max(corner.x, run.end);
        // Rows only grow along the runs, so the latest run's row gives the bottom edge.
        corner.y = run.row + 1;
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        // Example: runs [2, 5) on row 0 and [1, 3) on row 1 give the box (1, 0, 4, 2).
        boxes[i].width = corners[i].x - boxes[i].x;
        boxes[i].height = corners[i].y - boxes[i].y;
    }
    return boxes;
}

std::vector<cv::Rect> filterComponentsBySize(const cv::Mat& mask, const cv::Size& minSize) {
    std::vector<cv::Rect> boxes;
    if (mask.empty()) {
        return boxes;
    }
    if (mask.type() == CV_8UC1) {
        for (const cv::Rect& box : componentBoxes(mask)) {
            if (box.width >= minSize.width && box.height >= minSize.height) boxes.push_back(box);
        }
        return boxes;
    }
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    // Other types are passed to OpenCV's labelling with the same 4-connectivity. Label 0 is the
    // background and is skipped.
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 4, CV_32S);
    for (int label = 1; label < count; ++label) {
        const int width = stats.at<int>(label, cv::CC_STAT_WIDTH);
        const int height = stats.at<int>(label, cv::CC_STAT_HEIGHT);
        if (width >= minSize.width && height >= minSize.height) {
            boxes.emplace_back(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP), width,
                               height);
        }
    }
    return boxes;
}

void gradientMagnitude(const cv::Mat& source, cv::Mat& destination, bool useScharr) {
    if (source.empty()) {
        destination.release();
        return;
    }
    const auto derivative = [&](int dx, int dy) {
        cv::Mat gradient;
        if (useScharr) {
            // The derivatives go to 16-bit signed so that negative slopes survive; convertScaleAbs
            // then takes absolute values and saturates them to 8 bits.
            cv::Scharr(source, gradient, CV_16S, dx, dy, 1.0, 0.0, cv::BORDER_DEFAULT);
        } else {
            cv::Sobel(source, gradient, CV_16S, dx, dy, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
        }
        cv::Mat magnitude;
        cv::convertScaleAbs(gradient, magnitude);
        return magnitude;
    };
    const cv::Mat gx = derivative(1, 0);
    const cv::Mat gy = derivative(0, 1);
    // The result is the mean of the two absolute derivatives, not their Euclidean length.
    cv::addWeighted(gx, 0.5, gy, 0.5, 0.0, destination);
}

int showDebugImage(const std::string& /*windowName*/, const cv::Mat& /*image*/) { return 0; }

cv::Mat projectionProfile(const cv::Mat& matrix, bool byColumns) {
    const int n = byColumns ? matrix.cols : matrix.rows;
    cv::Mat profile = cv::Mat::zeros(1, n, CV_32F);
    for (int i = 0; i < n; ++i) {
        const cv::Mat line = byColumns ? matrix.col(i) : matrix.row(i);
        // cv::sum's first element is used, so a multi-channel matrix contributes only its first
        // channel.
        profile.at<float>(0, i) = static_cast<float>(cv::sum(line)[0]);
    }
    double largest = 0.0;
    if (n > 0) {
        cv::minMaxLoc(profile, nullptr, &largest);
    }
    // Dividing by the largest sum makes that entry 1. Example: sums 2 and 4 become 0.5 and 1. An
    // all-zero profile, or one whose largest sum is negative, is left unscaled.
    if (largest > 0.0) {
        profile /= largest;
    }
    return profile;
}

cv::Mat profileBarImage(const cv::Mat& profile, bool vertical, int length, uint8_t value) {
    const int bars = profile.cols;
    const int l = std::max(length, 0);
    cv::Mat image = vertical ? cv::Mat::zeros(l, bars, CV_8U) : cv::Mat::zeros(bars, l, CV_8U);
    if (profile.empty()) {
        return image;
    }
    cv::Mat values;
    // Converting to float lets a profile of any depth be read with at<float>.
    profile.row(0).convertTo(values, CV_32F);
    for (int i = 0; i < bars; ++i) {
        const double scaled = std::round(static_cast<double>(values.at<float>(0, i)) * l);
        if (!(scaled > 0.0)) {
            continue;  // also NaN
        }
        // Example: a value of 0.5 with length 10 gives a bar of 5 pixels. Values above 1 are
        // capped at the full length. Vertical bars fill column i from row 0 down, and horizontal
        // bars fill row i from column 0.
        const int count = static_cast<int>(std::min(scaled, static_cast<double>(l)));
        if (vertical) {
            image(cv::Rect(i, 0, 1, count)).setTo(value);
        } else {
            image(cv::Rect(0, i, count, 1)).setTo(value);
        }
    }
    return image;
}

cv::Mat warpQuadToRect(const cv::Mat& image, const std::array<cv::Point2f, 4>& corners, const cv::Size& size,
                       bool linear) {
    const auto w = static_cast<float>(size.width);
    const auto h = static_cast<float>(size.height);
    // The corners map in order to top-left, top-right, bottom-right and bottom-left of the output.
    // Pixels from outside the source are 0.
    const cv::Point2f target[4] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
    const cv::Mat transform = cv::getPerspectiveTransform(corners.data(), target, cv::DECOMP_LU);
    cv::Mat warped;
    cv::warpPerspective(image, warped, transform, size, linear ? cv::INTER_LINEAR : cv::INTER_CUBIC,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return warped;
}

uint64_t matrixHash(const cv::Mat& matrix) {
    uint64_t hash = 14695981039346656037ull;
    if (matrix.empty()) {
        // An empty matrix of any type gives the starting value. Type and shape are not hashed,
        // only element bytes, so matrices with equal bytes in the same order hash alike.
        return hash;
    }
    // Row by row: a view into a larger matrix has gaps between its rows. A
    // matrix of more than two dimensions is continuous only when created so;
    // cloning makes it continuous and keeps the element order.
    const cv::Mat m = (matrix.dims <= 2 || matrix.isContinuous()) ? matrix : matrix.clone();
    // A 2-D matrix is read one row of cols * elemSize bytes at a time, which skips any padding
    // after a row. A continuous matrix of more dimensions is read as one row of all its bytes.
    const size_t rowBytes = m.dims <= 2 ? static_cast<size_t>(m.cols) * m.elemSize() : m.total() * m.elemSize();
    const int rows = m.dims <= 2 ? m.rows : 1;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* bytes = m.dims <= 2 ? m.ptr<uint8_t>(r) : m.data;
        for (size_t i = 0; i < rowBytes; ++i) {
            hash ^= bytes[i];
            // Each byte is xored in and the hash multiplied by the fixed constant, wrapping modulo
            // 2^64.
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

}  // namespace an::core
