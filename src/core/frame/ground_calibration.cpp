/*
 * Turns the host's nine homography values into an image-to-ground calibration, keeping it only
 * when the matrix and its inverse are finite and invertible. For a normalised calibration, it
 * rebuilds a pixel homography each time the frame size changes. The constructor converts through
 * toMat and setHomography and keeps a clone of the normalised matrix, so that every rescale starts
 * from it and not from an earlier result. The speed, size and drawing operations project through
 * homography_ or inverseHomography_ via perspective, which throws on an empty matrix; the speed,
 * size and drawing operations check isEmpty first, but pointAtGroundDistance does not. Matrices
 * are replaced by new objects and never written in place, so copies sharing their data keep their
 * values.
 */
#include "src/core/frame/ground_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "common/rounding.h"

namespace an::core {

namespace {

// 1 m/s is 3.6 km/h.
constexpr double kMetresPerSecondToKmh = 3.6;

// Quiet mode: a NaN or infinite element makes it return false instead of throwing.
bool allFinite(const cv::Mat& matrix) { return cv::checkRange(matrix, true); }

bool allFinite(const std::vector<cv::Point2f>& points) {
    return std::all_of(points.begin(), points.end(),
                       [](const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}

// Inside test of the speed operations: the position rounded to whole pixels
// (halves to even) lies in [0, width) x [0, height). A frame of area 0 takes
// every position as inside.
bool insideFrame(const cv::Point2f& position, const cv::Size& frame) {
    // The product is taken in 64 bits so that large sizes cannot overflow int; a 0 x 1080 frame
    // counts as area 0.
    if (static_cast<int64_t>(frame.width) * frame.height == 0) {
        return true;
    }
    // Example for a 1920-wide frame: x = 1919.5 rounds to 1920 and is outside, while x = -0.5
    // rounds to -0, which passes the >= 0.0 test.
    const double x = roundHalfToEven(static_cast<double>(position.x));
    const double y = roundHalfToEven(static_cast<double>(position.y));
    return x >= 0.0 && x < frame.width && y >= 0.0 && y < frame.height;
}

// The empty-input check comes first, so an empty calibration with no points returns an empty
// result instead of throwing; operation names the caller in the message.
std::vector<cv::Point2d> perspective(const std::vector<cv::Point2d>& points, const cv::Mat& matrix,
                                     const char* operation) {
    if (points.empty()) {
        return {};
    }
    if (matrix.empty()) {
        throw std::runtime_error(std::string("GroundCalibration::") + operation +
                                 ": the ground calibration is empty");
    }
    std::vector<cv::Point2d> result;
    cv::perspectiveTransform(points, result, matrix);
    return result;
}

// Both matrices are compared as floats, so a CV_64F and a CV_32F matrix holding the same values
// are equal, and any NaN element makes them unequal; two empty matrices of equal dimensions are
// equal.
bool sameMatrix(const cv::Mat& a, const cv::Mat& b) {
    if (a.rows != b.rows || a.cols != b.cols || a.channels() != b.channels()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    cv::Mat fa;
    cv::Mat fb;
    a.convertTo(fa, CV_32F);
    b.convertTo(fb, CV_32F);
    for (int r = 0; r < fa.rows; ++r) {
        const auto* rowA = fa.ptr<float>(r);
        const auto* rowB = fb.ptr<float>(r);
        for (int c = 0; c < fa.cols * fa.channels(); ++c) {
            if (!(rowA[c] == rowB[c])) {
                return false;
            }
        }
    }
    return true;
}

// `when` is "given" for the host's matrix and "for the frame size" for a rebuilt one.
void warnUnusable(const char* when) {
    spdlog::default_logger()->warn(
        "Ground calibration: the homography {} is singular or not finite; working without ground "
        "calibration",
        when);
}

}  // namespace

// toMat throws on a null pointer before calibration is dereferenced on the next line. normalized_
// is set even when the matrix is unusable; normalizedHomography_ then stays empty, and a later
// rescale clears the matrices without warning again.
GroundCalibration::GroundCalibration(const std::shared_ptr<const an::v1::GroundCalibration>& calibration) {
    cv::Mat given = toMat(calibration);
    normalized_ = calibration->normalized;
    if (!setHomography(given)) {
        warnUnusable("given");
        return;
    }
    // A clone, because homography_ now shares data with given.
    if (normalized_) {
        normalizedHomography_ = given.clone();
    }
}

cv::Mat GroundCalibration::toMat(const std::shared_ptr<const an::v1::GroundCalibration>& calibration) {
    if (!calibration) {
        throw std::invalid_argument("GroundCalibration: the calibration is null");
    }
    cv::Mat matrix(3, 3, CV_32F);
    for (int i = 0; i < 9; ++i) {
        matrix.at<float>(i / 3, i % 3) = calibration->homography[static_cast<std::size_t>(i)];
    }
    return matrix;
}

bool GroundCalibration::setHomography(cv::Mat homography) {
    // Both matrices are new objects assigned to the members: copies of this
    // calibration that still share the old matrices keep their values.
    // (cv::invert and Mat::inv would write into an existing destination of the
    // right size and type in place.)
    cv::Mat inverse;
    // The conditions short-circuit in order, so the inverse is computed only for a finite 3 x 3
    // CV_32F matrix; LU inversion returns 0 for a singular matrix.
    if (homography.rows != 3 || homography.cols != 3 || homography.type() != CV_32F ||
        !allFinite(homography) || cv::invert(homography, inverse, cv::DECOMP_LU) == 0.0 ||
        !allFinite(inverse)) {
        // Clearing both keeps isEmpty true after any failure; any previous matrices are dropped.
        clearMatrices();
        return false;
    }
    homography_ = std::move(homography);
    inverseHomography_ = std::move(inverse);
    return true;
}

void GroundCalibration::clearMatrices() {
    homography_ = cv::Mat();
    inverseHomography_ = cv::Mat();
}

void GroundCalibration::adaptToFrameSize(const cv::Size& size) {
    // frameSize_ starts at 0 x 0, so a first call with a 0 x 0 size rebuilds nothing. frameSize_
    // is updated even when the rebuild fails, so the same size is not retried.
    if (!normalized_ || size == frameSize_) {
        return;
    }
    rescale(normalizedHomography_, size);
    frameSize_ = size;
}

void GroundCalibration::rescale(const cv::Mat& source, const cv::Size& size) {
    if (source.empty()) {
        // The given matrix was unusable; that has been reported already.
        clearMatrices();
        return;
    }
    // Restores the normalised matrices first, because groundToImage below needs the normalised
    // inverse; the clone keeps them apart from normalizedHomography_.
    if (!setHomography(source.clone())) {
        warnUnusable("given");
        return;
    }
    if (size.width <= 0 || size.height <= 0) {
        // No frame size: the matrices stay in normalised coordinates.
        return;
    }

    // A 3 m x 10 m ground rectangle, its corners located in the image through
    // the normalised inverse and scaled to pixels; the pixel homography is the
    // one that maps these four image positions back onto the corners.
    const std::vector<cv::Point2d> groundCorners{{0.0, 0.0}, {3.0, 0.0}, {3.0, 10.0}, {0.0, 10.0}};
    // Results are fractions of the frame: a corner at (0.5, 0.8) in a 1920 x 1080 frame becomes
    // pixel (960, 864).
    const std::vector<cv::Point2d> normalizedCorners = groundToImage(groundCorners);
    std::vector<cv::Point2f> pixelCorners;
    std::vector<cv::Point2f> groundCornersF;
    for (std::size_t i = 0; i < groundCorners.size(); ++i) {
        pixelCorners.emplace_back(static_cast<float>(normalizedCorners[i].x * size.width),
                                  static_cast<float>(normalizedCorners[i].y * size.height));
        groundCornersF.emplace_back(static_cast<float>(groundCorners[i].x),
                                    static_cast<float>(groundCorners[i].y));
    }

    cv::Mat estimated;
    // A corner projected near the horizon can come out infinite; estimated then stays empty and
    // setHomography below fails.
    if (allFinite(pixelCorners)) {
        try {
            // Method 0 is the plain least-squares fit over all four correspondences.
            estimated = cv::findHomography(pixelCorners, groundCornersF, 0, 3.0, cv::noArray(), 2000, 0.995);
        } catch (const cv::Exception&) {
            estimated = cv::Mat();  // degenerate corner layout
        }
    }
    cv::Mat pixelHomography;
    if (!estimated.empty()) {
        // findHomography returns CV_64F, and setHomography accepts only CV_32F.
        estimated.convertTo(pixelHomography, CV_32F);
    }
    // An empty pixelHomography fails the size check, so the matrices are cleared and the warning
    // is logged.
    if (!setHomography(pixelHomography)) {
        warnUnusable("for the frame size");
    }
}

std::vector<cv::Point2d> GroundCalibration::imageToGround(const std::vector<cv::Point2d>& points) const {
    return perspective(points, homography_, "imageToGround");
}

std::vector<cv::Point2d> GroundCalibration::groundToImage(const std::vector<cv::Point2d>& points) const {
    return perspective(points, inverseHomography_, "groundToImage");
}

float GroundCalibration::speedBetween(const cv::Point2d& a, double timeA, const cv::Point2d& b, double timeB) {
    // The absolute difference makes the order of the two times irrelevant; the negated test also
    // catches a NaN dt.
    const double dt = std::fabs(timeA - timeB);
    if (!(dt > 0.0)) {
        return -1.0f;
    }
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    const double distance = std::sqrt(dx * dx + dy * dy);
    // Example: 10 m over 0.5 s is 20 m/s, which gives 72 km/h.
    const auto metresPerSecond = static_cast<float>(distance / dt);
    const auto kmh = static_cast<float>(static_cast<double>(metresPerSecond) * kMetresPerSecondToKmh);
    return std::isfinite(kmh) ? kmh : -1.0f;
}

float GroundCalibration::getSpeed(const std::vector<TimedPoint>& points, const cv::Size& frame, int n) const {
    if (points.size() < 2 || isEmpty()) {
        return -1.0f;
    }
    const auto count = static_cast<int64_t>(points.size());
    // Example: with 10 points and n = 3, start is 6 and points 6 to 9 (n + 1 of them) are
    // examined; a large n clamps start to 0.
    const int64_t start = std::max<int64_t>(0, count - static_cast<int64_t>(n) - 1);
    int64_t first = -1;
    int64_t last = -1;
    for (int64_t i = start; i < count; ++i) {
        if (insideFrame(points[static_cast<std::size_t>(i)].position, frame)) {
            if (first < 0) {
                first = i;
            }
            last = i;
        }
    }
    // A single inside point gives first == last and no speed.
    if (first < 0 || first == last) {
        return -1.0f;
    }
    const TimedPoint& a = points[static_cast<std::size_t>(first)];
    const TimedPoint& b = points[static_cast<std::size_t>(last)];
    // Only the first and last inside points are projected; the points between them do not affect
    // the result.
    const auto ground = imageToGround({cv::Point2d(a.position), cv::Point2d(b.position)});
    return speedBetween(ground[0], a.time, ground[1], b.time);
}

std::vector<float> GroundCalibration::getStepSpeeds(const std::vector<TimedPoint>& points) const {
    if (points.size() < 2) {
        return {};
    }
    if (isEmpty()) {
        // Same length as a measured result, with every step unmeasurable.
        return std::vector<float>(points.size() - 1, -1.0f);
    }
    std::vector<cv::Point2d> positions;
    positions.reserve(points.size());
    for (const auto& point : points) {
        positions.emplace_back(point.position);
    }
    const auto ground = imageToGround(positions);
    // speeds[i - 1] is the step from point i - 1 to point i.
    std::vector<float> speeds(points.size() - 1);
    for (std::size_t i = 1; i < points.size(); ++i) {
        speeds[i - 1] = speedBetween(ground[i - 1], points[i - 1].time, ground[i], points[i].time);
    }
    return speeds;
}

std::vector<float> GroundCalibration::getSpeeds(const std::vector<TimedPoint>& points, const cv::Size& frame,
                                                bool fill) const {
    std::vector<float> speeds = getStepSpeeds(points);
    // The -1 values take part in the median: 10, -1, 12, 11, 13 gives 11 at the middle value.
    if (speeds.size() > 2) {
        // Median of the five values centred on each value, the series extended
        // by repeating its end values: medianBlur over a one-column image.
        const cv::Mat column(static_cast<int>(speeds.size()), 1, CV_32F, speeds.data());
        // The column header wraps speeds' own memory, so the result goes into a separate matrix
        // and is copied back.
        cv::Mat filtered;
        cv::medianBlur(column, filtered, 5);
        std::copy(filtered.begin<float>(), filtered.end<float>(), speeds.begin());
    }
    // speeds[i] is the step starting at points[i], which always exists because there is one more
    // point than step; the last point's position is not checked.
    if (static_cast<int64_t>(frame.width) * frame.height != 0) {
        for (std::size_t i = 0; i < speeds.size(); ++i) {
            if (!insideFrame(points[i].position, frame)) {
                speeds[i] = -1.0f;
            }
        }
    }
    if (fill) {
        // carry starts at -1, so leading -1 values stay: -1, 5, -1, -1, 7 becomes -1, 5, 5, 5, 7.
        float carry = -1.0f;
        for (float& speed : speeds) {
            if (speed < 0.0f) {
                speed = carry;
            }
            carry = speed;
        }
    }
    return speeds;
}

cv::Size2f GroundCalibration::getGroundSize(const cv::Rect2f& box) const {
    // The negated test also rejects a NaN width.
    if (!(box.width > 0.0f) || isEmpty()) {
        return {0.0f, 0.0f};
    }
    const float bottom = box.y + box.height;
    const float right = box.x + box.width;
    const auto ground = imageToGround({cv::Point2d(box.x, bottom), cv::Point2d(right, bottom)});
    const double dx = ground[0].x - ground[1].x;
    const double dy = ground[0].y - ground[1].y;
    const auto width = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    if (!(width > 0.0f)) {
        return {0.0f, 0.0f};
    }
    // Example: a 40 x 80 px box whose bottom edge spans 2 m on the ground gives (2, 4).
    return {width, width * box.height / box.width};
}

bool GroundCalibration::isEmpty() const { return homography_.empty() || inverseHomography_.empty(); }

void GroundCalibration::drawGroundGrid(cv::Mat image, const cv::Rect& grid, double cellSize, int thickness) const {
    if (isEmpty() || image.empty() || grid.width <= 0 || grid.height <= 0) {
        return;
    }
    // Image positions of all grid corners, row by row, in one transform.
    std::vector<cv::Point2d> corners;
    // One node per (column, row): node (i, j) lies at ground ((grid.x + j) * cellSize, (grid.y +
    // i) * cellSize).
    corners.reserve(static_cast<std::size_t>(grid.width) * static_cast<std::size_t>(grid.height));
    for (int i = 0; i < grid.height; ++i) {
        for (int j = 0; j < grid.width; ++j) {
            corners.emplace_back((static_cast<double>(grid.x) + j) * cellSize,
                                 (static_cast<double>(grid.y) + i) * cellSize);
        }
    }
    const auto projected = groundToImage(corners);
    // Nodes were stored row by row, so node (i, j) is at i * grid.width + j.
    auto pixel = [&](int i, int j) {
        const cv::Point2d& p = projected[static_cast<std::size_t>(i) * static_cast<std::size_t>(grid.width) +
                                         static_cast<std::size_t>(j)];
        return cv::Point(roundHalfToEvenInt(p.x), roundHalfToEvenInt(p.y));
    };
    auto inside = [&](const cv::Point& p) { return p.x >= 0 && p.x < image.cols && p.y >= 0 && p.y < image.rows; };

    for (int i = 0; i < grid.height; ++i) {
        for (int j = 0; j < grid.width; ++j) {
            const cv::Point corner = pixel(i, j);
            // In the first column left is the corner itself, and in the first row up is.
            const cv::Point left = pixel(i, std::max(j - 1, 0));
            const cv::Point up = pixel(std::max(i - 1, 0), j);
            // Green drops by 20 per column and red rises by 20 per row: node i = 2, j = 3 is (0,
            // 195, 40).
            const cv::Scalar colour(0, 255 - 20 * j, 20 * i);  // blue, green, red
            // A segment is drawn when at least one end is inside the image; cv::line clips the
            // rest.
            if (inside(left) || inside(corner)) {
                cv::line(image, left, corner, colour, thickness, cv::LINE_8);
            }
            if (inside(up) || inside(corner)) {
                cv::line(image, up, corner, colour, thickness, cv::LINE_8);
            }
        }
    }
}

cv::Point GroundCalibration::pointAtGroundDistance(const cv::Point2f& from, const cv::Point2f& towards,
                                                   float distance) const {
    // Throws std::runtime_error through perspective when the calibration is empty.
    const auto ground = imageToGround({cv::Point2d(from), cv::Point2d(towards)});
    const cv::Point2d v = ground[1] - ground[0];
    const double length = std::sqrt(v.x * v.x + v.y * v.y);
    // Example: from at ground (0, 0), towards at (0, 20) and distance 5 give target (0, 5); a
    // distance beyond the length goes past towards.
    const cv::Point2d target = length > 0.001 ? ground[0] + v * (static_cast<double>(distance) / length) : ground[1];
    const auto image = groundToImage({target});
    return {roundHalfToEvenInt(image[0].x), roundHalfToEvenInt(image[0].y)};
}

bool GroundCalibration::operator==(const GroundCalibration& other) const {
    // frameSize_ and normalized_ are not compared.
    return sameMatrix(homography_, other.homography_) &&
           sameMatrix(inverseHomography_, other.inverseHomography_);
}

}  // namespace an::core
