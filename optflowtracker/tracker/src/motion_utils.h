#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

// Pure helpers of the tracker library that turn point flows into a track's
// motion and size change and compare boxes. Points and boxes are in
// tracking-scale pixels, angles in radians.
namespace OptFlowTracker {

// (x - margin, y - margin, width + 2 margin, height + 2 margin).
inline cv::Rect2f rectExpand(const cv::Rect2f& box, float margin) {
    return cv::Rect2f(box.x - margin, box.y - margin, box.width + 2.0f * margin, box.height + 2.0f * margin);
}

// Mean of the vectors, accumulated in double; (0, 0) for an empty vector.
cv::Point2f flowMean(const std::vector<cv::Point2f>& vectors);

// Mean of the values, accumulated in double; 0 for an empty vector.
float floatMean(const std::vector<float>& values);

// The element of rank trunc(n * q) in ascending order (q in [0, 1); the rank is
// clamped to n - 1); 0 for an empty vector. With q = 0.5 and an even size this
// is the upper of the two middle values.
float flowQuantile(std::vector<float> values, float q);

// flowQuantile of the x values and of the y values, each axis on its own.
cv::Point2f flowPointQuantile(const std::vector<cv::Point2f>& points, float q);

// a * (1 - t) + b * t for x, y, width and height, in double, rounded to float.
cv::Rect2f lerpRect(const cv::Rect2f& a, const cv::Rect2f& b, double t);

// True when a lies within b (edges may touch).
bool rectInsideRect(const cv::Rect2f& a, const cv::Rect2f& b);

// The larger of the two areas divided by the smaller; 1 when both are empty,
// +infinity when only one is.
double areaRatio(const cv::Rect2f& a, const cv::Rect2f& b);

// The angle brought into [0, 2 pi].
float wrapAngle2Pi(float angle);

// The dominant motion of a set of flow vectors: their mean for fewer than 4;
// the per-axis median when fewer than half move by at least 0.1 pixel;
// otherwise the median direction of the moving vectors with their 0.65 length
// quantile. (0, 0) for no vectors.
cv::Point2f robustFlowVector(const std::vector<cv::Point2f>& flows);

// New (width, height) of a box whose centre moved from c0 to c1 while its
// points moved from `previous` to `next` (index for index): half of the median
// relative stretch per axis, counting only points more than 2 pixels from the
// centre on that axis; factor 1 for an axis without such points.
cv::Point2f scaleFromFlow(cv::Point2f c0, cv::Point2f c1, const std::vector<cv::Point2f>& previous,
                          const std::vector<cv::Point2f>& next, cv::Point2f size);

}  // namespace OptFlowTracker
