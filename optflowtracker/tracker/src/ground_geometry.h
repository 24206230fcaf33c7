#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "common/timed_point.h"
#include "optflowtracker/tracker/src/ground_transform.h"

// Ground-plane geometry of the tracker: sizes, distances and speeds measured
// through the tracker's homographies (tracking-scale pixels <-> metres).
// Every operation copes with an empty transform and with points that map to
// no finite ground position: such input gives the "nothing measured" value of
// the operation, never a NaN.
namespace OptFlowTracker {

// A tracking-scale pixel position with its frame time in seconds.
using TimedPoint = an::core::TimedPoint;

// The tracker's transforms for a homography `toGround` given for full-frame
// pixels and a working scale. `fromGround` is its inverse, or empty to have it
// computed. An empty homography gives an empty transform (no ground); so does
// a degenerate one (not 3 x 3, a non-finite value, singular), in which case
// `degenerate` (when given) is set. The result holds CV_64F matrices.
GroundTransform make_ground_transforms(const cv::Mat& toGround, const cv::Mat& fromGround, float scale,
                                       bool* degenerate = nullptr);

// The point on the ground in metres; (0, 0) with `ok` false when the transform
// is empty or the point has no finite ground position.
cv::Point2d image_to_ground(const GroundTransform& ground, cv::Point2f point, bool* ok = nullptr);

// The ground point mapped into the image; (0, 0) with `ok` false when the
// transform is empty or the result is not finite.
cv::Point2f ground_to_image(const GroundTransform& ground, cv::Point2d point, bool* ok = nullptr);

// Distance in metres between the ground positions of two image points; -1 when
// it cannot be measured.
double ground_distance(const GroundTransform& ground, cv::Point2f a, cv::Point2f b);

// Ground width of the box's bottom edge and that width times the box's aspect
// ratio; (0, 0) for a box without positive width or an edge without a
// positive, finite ground length.
cv::Size2f ground_size(const GroundTransform& ground, const cv::Rect2f& box);

// The image point `distance` metres from p towards q on the ground (q itself
// when p and q lie within 1 mm on the ground). Without a measurable ground
// position, q is returned.
cv::Point2f point_along_ground(const GroundTransform& ground, cv::Point2f p, cv::Point2f q, double distance);

// Ground distance covered by one pixel diagonal step at the point, metres; -1
// when not measurable.
double ground_pixel_size(const GroundTransform& ground, cv::Point2f point);

// Speed in km/h between the first and the last usable point of the series, -1
// when not measurable. With a frame size, points outside the frame count as
// outside, points where a pixel spans more than 2 m are ignored, and the
// measure needs at least 2 valid points and 3 x valid >= outside. The speed
// is float(float(metres / seconds) x 3.6), the factor in double, as the
// stream's ground calibration measures it.
float speed_from_points(const GroundTransform& ground, const std::vector<TimedPoint>& points, cv::Size frame);

// Intersection over union; 0 when either box has no positive area or a
// non-finite value.
double box_iou(const cv::Rect2f& a, const cv::Rect2f& b);

// Width x height in double; 0 for a box without positive width and height.
double box_area(const cv::Rect2f& box);

}  // namespace OptFlowTracker
