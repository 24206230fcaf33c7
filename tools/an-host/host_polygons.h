// an-host's checks of a polygon's points: whether it encloses an area, and
// whether some of that area lies within the frame. Both decide exactly as the
// analytics fill a polygon (the crossing rule of cv::pointPolygonTest and
// cv::fillPoly: a point is inside when a ray from it crosses an odd number of
// edges), from the points as floats, with no rounding of their own.
#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

namespace an::host {

// Whether any point lies strictly inside the polygon: false when its points
// lie on one line, or its edges retrace each other so that every piece of
// every line they lie on is covered an even number of times.
bool enclosesArea(const std::vector<cv::Point2f>& polygon);

// Whether any point strictly inside the polygon lies strictly inside the
// frame [0, cols] x [0, rows]: false for a polygon that at most touches the
// frame's border, and for one whose hole (by the crossing rule) holds the
// whole frame.
bool enclosesAreaInFrame(const std::vector<cv::Point2f>& polygon, int cols, int rows);

}  // namespace an::host
