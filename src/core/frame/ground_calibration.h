#pragma once

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "api/polygons.h"
#include "common/timed_point.h"

namespace an::core {

// The camera's homography from image positions to the road plane in metres,
// its inverse, and the speed measurements built on them. Speeds are in km/h,
// -1 where a speed cannot be measured.
//
// A normalised calibration works on fractions of the frame size until
// adaptToFrameSize rebuilds its matrices for a frame size in pixels; a pixel
// calibration never changes.
//
// Copies share the matrix data (cv::Mat semantics). That is safe because the
// matrices are never written in place: every rebuild makes new matrices and
// assigns them, so a copy taken earlier (the one in a frame, say) keeps its
// values. Not thread-safe; each owner uses its own instance.
//
// A homography that is singular or holds a non-finite value is not used: the
// calibration is then empty (isEmpty), a warning is logged on the default
// logger, the speed operations answer -1 and the ground sizes (0, 0).
class GroundCalibration {
public:
    // An empty calibration: no matrices, frame size 0 x 0, pixel coordinates.
    GroundCalibration() = default;
    // From the host's record; std::invalid_argument when the pointer is null.
    explicit GroundCalibration(const std::shared_ptr<const an::v1::GroundCalibration>& calibration);

    // For a normalised calibration, rebuilds the matrices for the frame size
    // when it differs from the size they were made for; each rebuild starts
    // from the given normalised matrix. Nothing happens to a pixel calibration.
    void adaptToFrameSize(const cv::Size& size);

    // Perspective transforms through the homography and its inverse. An empty
    // input gives an empty result; an empty calibration throws
    // std::runtime_error.
    std::vector<cv::Point2d> imageToGround(const std::vector<cv::Point2d>& points) const;
    std::vector<cv::Point2d> groundToImage(const std::vector<cv::Point2d>& points) const;

    // Speed between the first and the last of the last n + 1 points that lie
    // inside the frame (a 0 x 0 frame takes every point as inside).
    float getSpeed(const std::vector<TimedPoint>& points, const cv::Size& frame, int n) const;
    // Speed between each point and the next (count - 1 values).
    std::vector<float> getStepSpeeds(const std::vector<TimedPoint>& points) const;
    // getStepSpeeds smoothed by a median of five when there are more than two
    // values, -1 for steps starting outside the frame, and with fill set each
    // -1 replaced by the value before it.
    std::vector<float> getSpeeds(const std::vector<TimedPoint>& points, const cv::Size& frame,
                                 bool fill) const;

    // Ground width of a box (the length of its bottom edge) and a ground
    // height following the box's aspect ratio; (0, 0) when not measurable.
    cv::Size2f getGroundSize(const cv::Rect2f& box) const;

    bool isEmpty() const;

    // Debug drawing: the ground grid of grid.width x grid.height cells of
    // cellSize metres, starting at cell (grid.x, grid.y), drawn into image
    // (whose pixels are shared with the caller's matrix). No processing path
    // calls it: it stays as the tool for checking a calibration by eye on a
    // frame while a camera is being set up.
    void drawGroundGrid(cv::Mat image, const cv::Rect& grid, double cellSize, int thickness) const;

    // The image position at the given ground distance from `from` in the
    // direction of `towards`; `towards` itself when the two are closer than
    // 1 mm on the ground.
    cv::Point pointAtGroundDistance(const cv::Point2f& from, const cv::Point2f& towards,
                                    float distance) const;

    // Speed between two ground points at two times; -1 when the times are
    // equal or the result is not finite.
    static float speedBetween(const cv::Point2d& a, double timeA, const cv::Point2d& b, double timeB);

    // The host's nine values as a 3 x 3 CV_32F matrix, row by row;
    // std::invalid_argument when the pointer is null.
    static cv::Mat toMat(const std::shared_ptr<const an::v1::GroundCalibration>& calibration);

    // Equal when both homographies and both inverses have the same dimensions
    // and equal elements as floats.
    bool operator==(const GroundCalibration& other) const;
    bool operator!=(const GroundCalibration& other) const { return !(*this == other); }

    // Read-only views of the state. The matrices share their data with this
    // object and must not be written into.
    const cv::Mat& homography() const { return homography_; }
    const cv::Mat& inverseHomography() const { return inverseHomography_; }
    const cv::Size& frameSize() const { return frameSize_; }
    bool isNormalized() const { return normalized_; }

private:
    void rescale(const cv::Mat& source, const cv::Size& size);
    // Makes the given matrix the homography with a freshly computed inverse;
    // clears both and returns false when it is singular or not finite.
    bool setHomography(cv::Mat homography);
    void clearMatrices();

    cv::Mat homography_;            // image -> ground, 3 x 3 CV_32F
    cv::Mat normalizedHomography_;  // the given matrix, when it is normalised
    cv::Mat inverseHomography_;     // ground -> image, 3 x 3 CV_32F
    cv::Size frameSize_{0, 0};      // size the matrices are adapted to
    bool normalized_ = false;
};

}  // namespace an::core
