/*
 * Declares geometry and drawing helpers on OpenCV types: scaling lane and obstacle polygons to a
 * frame size, measuring how much of a box lies in a polygon, picking the lanes that hold a point,
 * and drawing rectangles, labels and closed polygons onto an image.
 */
#pragma once
// SCRATCH: declarations of the shared analytics helpers until they land on
// main; deleted after the merge.
#include <string>
#include <vector>
#include <opencv2/core.hpp>
#include "src/core/modules/analytic_params_internal.h"
namespace an::core {
// The lanes and polygons are taken by non-const reference, so these calls can rewrite the caller's
// vectors in place.
void resizeLanes(std::vector<RoadLane>& lanes, const cv::Size& size);
void resizePolygons(std::vector<StaticObstacle>& polygons, const cv::Size& size);
float boxAreaPortionInsidePolygon(const cv::Rect2f& box, const std::vector<cv::Point2f>& polygon);
std::vector<RoadLane> lanesContainingPoint(const cv::Point2f& point, const std::vector<RoadLane>& lanes);
void drawRect(cv::Mat& image, const cv::Rect& box, const cv::Scalar& color);
void drawLabel(cv::Mat& image, const std::string& text, const cv::Scalar& background, const cv::Point& origin,
               double fontScale, const cv::Scalar& textColor);
void drawClosedPolygon(cv::Mat& image, const std::vector<cv::Point2f>& polygon, const cv::Scalar& color,
                       int thickness);
}  // namespace an::core
