// an-host's checks of a polygon's points: whether it encloses an area, how
// much at most, and whether some of that area lies within the frame. They
// measure what the analytics fill (the crossing rule of cv::pointPolygonTest
// and cv::fillPoly: a point is inside when a ray from it crosses an odd number
// of edges), from the points as floats; the first and the last decide
// exactly, with no rounding of their own.
#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

namespace an::host {

// Whether any point lies strictly inside the polygon: false when its points
// lie on one line, or its edges retrace each other so that every piece of
// every line they lie on is covered an even number of times.
bool enclosesArea(const std::vector<cv::Point2f>& polygon);

// A bound that the area filled by the crossing rule, in square units of the
// points, never exceeds: the smaller of the area of the polygon's bounds and
// the areas of the triangles from its first point to each of its edges,
// added up. The second is the area itself for a polygon that its first point
// sees whole from inside or from a corner (a convex one, say); it exceeds the
// area of one whose triangles overlap (one that winds, crosses itself or is
// traced twice). What rounding may lose is added, so the bound is never
// below the area; nothing is added where every step is exact in doubles (as
// for whole pixels and the binary fractions of one), so that a square of one
// pixel measures 1. Infinity when a coordinate is not finite.
double enclosedAreaBound(const std::vector<cv::Point2f>& polygon);

// Whether any point strictly inside the polygon lies strictly inside the
// frame [0, cols] x [0, rows]: false for a polygon that at most touches the
// frame's border, and for one whose hole (by the crossing rule) holds the
// whole frame.
bool enclosesAreaInFrame(const std::vector<cv::Point2f>& polygon, int cols, int rows);

}  // namespace an::host
