#pragma once

// Where an object is: zone and lane membership of points and boxes, the share
// of a box inside a polygon, box arithmetic, the rescaling of normalised zones
// and lanes, and a few 2-D segment primitives.
//
// Points and boxes are in frame pixels. A polygon is a list of points taken in
// order, the last joined to the first. No function here throws on a polygon or
// a box the host gave, however degenerate (empty, one or two points, repeated
// points, non-finite coordinates).

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "api/detail/core_aliases.h"
#include "common/rect_inside.h"  // isRectInside, shared with the tracker
#include "src/core/modules/common/zone_polygons.h"

namespace an::core {

using Polygon = std::vector<cv::Point2f>;

// ---------------------------------------------------------------------------
// Zone and lane membership. Results follow the lane order; lanes that share an
// id appear once each.
// ---------------------------------------------------------------------------

// True when the point lies strictly inside the polygon (cv::pointPolygonTest
// above 0): a point on an edge is outside. An empty polygon logs "Empty polygon
// given to isPointInsidePolygon" at error level on the default logger and
// gives false. A non-finite point or vertex gives false.
bool isPointInsidePolygon(const cv::Point2f& point, const Polygon& polygon);

// The ids of the lanes whose pixel polygon contains the point, edges included
// (cv::pointPolygonTest 0 or more). A lane with an empty pixel polygon, or with
// a non-finite vertex, contains nothing.
std::vector<std::string> zoneIdsContainingPoint(const cv::Point2f& point, const std::vector<RoadLane>& lanes);

// Copies of the lanes zoneIdsContainingPoint selects.
std::vector<RoadLane> lanesContainingPoint(const cv::Point2f& point, const std::vector<RoadLane>& lanes);

// getUUIDPoly() of every lane whose pixel polygon contains the box's bottom
// centre (rectBottomCenter of the box in floats), edges included.
std::vector<CustomPolygonIdPoints> zonePolygonsContainingBoxBottom(const cv::Rect& box,
                                                                   const std::vector<RoadLane>& lanes);

// True unless both direction components are 0 (a NaN counts as a direction).
bool laneHasDirection(const RoadLane& lane);

// ---------------------------------------------------------------------------
// Rescaling of normalised polygons to a frame size. For every polygon whose
// normalised flag is set, the pixel polygon becomes the given polygon scaled:
// points[i] = (width * normalizedPoints[i].x, height * normalizedPoints[i].y),
// with as many pixel points as given points (an empty given polygon leaves an
// empty pixel polygon, which contains nothing). Polygons without the flag are
// left alone. Cheap enough to call on every frame.
// ---------------------------------------------------------------------------
void resizeLanes(std::vector<RoadLane>& lanes, const cv::Size& frameSize);
void resizePolygons(std::vector<CustomPolygonEntity>& polygons, const cv::Size& frameSize);
void resizePolygons(std::vector<StaticObstacle>& polygons, const cv::Size& frameSize);

// ---------------------------------------------------------------------------
// Boxes.
// ---------------------------------------------------------------------------

// (x + width / 2, y + height / 2).
cv::Point2f rectCenter(const cv::Rect2f& box);

// The middle of the bottom edge: (x + width / 2, y + height).
cv::Point2f rectBottomCenter(const cv::Rect2f& box);

// The box grown by margins given as (left, top, right, bottom) in a Rect2f's
// x, y, width and height. Relative margins are fractions of the box's width
// (left, right) and height (top, bottom); absolute ones are pixels. Negative
// margins shrink the box.
cv::Rect2f padRect(const cv::Rect2f& box, const cv::Rect2f& margins, bool relative);

// padRect applied to the box itself; returns the new box.
cv::Rect2f padRectInPlace(cv::Rect2f& box, const cv::Rect2f& margins, bool relative);

// Overlap of the two boxes over their union: 0 to 1. OpenCV's intersection
// (empty when a box has no width or height or they do not overlap); two
// empty boxes, and boxes with non-finite values, give 0.
float rectIoU(const cv::Rect2f& a, const cv::Rect2f& b);

// True when the boxes share an area: their OpenCV intersection has a width
// and a height above 0 (boxes that only touch do not).
bool rectsOverlap(const cv::Rect2f& a, const cv::Rect2f& b);

// All four values multiplied by the factor.
cv::Rect2f scaleRect(const cv::Rect2f& box, float factor);

// The box with each of its four values rounded to the nearest integer (halves
// to even, as cvRound); a non-finite value gives 0, and values are kept
// within half the int range.
cv::Rect roundRect(const cv::Rect2f& box);

// The pixels of an image of the given size that the box covers: its four
// values rounded as roundRect does (a non-finite value counts as 0, however
// large the others are), then the box cut to (0, 0, size); empty (all zero)
// when nothing of it is inside. Rounding after cutting could reach one pixel
// past the edge of an image of odd size; this never does, so the result can
// always index the image.
cv::Rect roundRectInside(const cv::Rect2f& box, const cv::Size& size);

// True when the point lies in the box, edges included.
bool isPointInRect(const cv::Point2f& point, const cv::Rect2f& box);

// The box grown by size around its centre: (x - s.width / 2, y - s.height / 2,
// width + s.width, height + s.height), halves truncated.
cv::Rect expandRectAroundCenter(const cv::Rect& box, const cv::Size& size);

// expandRectAroundCenter clipped to the image (0, 0, columns, rows).
cv::Rect expandRectClipped(const cv::Rect& box, const cv::Size& size, const cv::Mat& image);

// (1 - t) * a + t * b, value by value.
cv::Rect2f blendRects(const cv::Rect2f& a, const cv::Rect2f& b, float t);

// Mean x and mean y of the points; (0, 0) for no points.
cv::Point2f meanPoint(const std::vector<cv::Point2f>& points);

// Where a detection stands: the bottom centre of a person's box, the point at
// three quarters of the height on the vertical centre line for anything else.
cv::Point2f detectionAnchorPoint(const Detection& detection);

// ---------------------------------------------------------------------------
// Share of a box inside a polygon.
// ---------------------------------------------------------------------------

// The outer rings of the intersection of the box with the polygon, each a
// closed ring (last point equal to the first). Empty for a polygon of fewer
// than three points, a box or polygon with non-finite values, no overlap, or a
// polygon the overlay cannot handle.
std::vector<Polygon> intersectRectWithPolygon(const cv::Rect2f& box, const Polygon& polygon);

// The fraction of the box's area that lies inside the polygon, 0 to 1, either
// orientation of the polygon. 0 for a box of no area, a polygon of fewer than
// three points, non-finite values or a polygon the overlay cannot handle.
// Called per track and lane on every frame: boxes clear of the polygon's
// bounds and every box against a convex polygon are answered without the
// general polygon overlay, which only concave polygons need.
float boxAreaPortionInsidePolygon(const cv::Rect2f& box, const Polygon& polygon);

// ---------------------------------------------------------------------------
// 2-D primitives on vectors, lines and segments.
// ---------------------------------------------------------------------------

using Segment = std::pair<cv::Point2f, cv::Point2f>;

// a.x * b.y - a.y * b.x.
float cross2d(const cv::Point2f& a, const cv::Point2f& b);

// Cosine of the angle between the vectors (lengths in double); NaN when a
// vector has length 0.
float cosAngle(const cv::Point2f& a, const cv::Point2f& b);

// x * x + y * y.
double squaredLength(const cv::Point2f& v);

// (slope, intercept) of the line through p and q; a vertical line gives an
// infinite or NaN slope.
std::pair<float, float> lineThroughPoints(const cv::Point2f& p, const cv::Point2f& q);
std::pair<float, float> lineThroughPoints(const Segment& segment);

// True when segments a-b and c-d meet (both parameters in [0, 1]); the meeting
// point goes to point. Parallel segments give false and leave point alone.
bool segmentIntersection(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c, const cv::Point2f& d,
                         cv::Point2f& point);

// True when p2 and p3 lie strictly on opposite sides of line p0-p1 and p0 and
// p1 strictly on opposite sides of line p2-p3.
bool segmentsCross(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& p2, const cv::Point2f& p3);

// False when p2 - p0 and the direction lie strictly on the same side of
// p1 - p0, else true.
bool isOnDirectionSide(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& direction,
                       const cv::Point2f& p2);

// Whether segment p2-p3 crosses segment p0-p1 as asked. side is set to 2;
// false unless segmentsCross(p0, p1, p2, p3); then, for a non-zero direction,
// side = isOnDirectionSide(p0, p1, direction, p3) (0 or 1). The result is true
// when any is set or side is 0.
bool segmentCrossesInDirection(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& p2,
                               const cv::Point2f& p3, const cv::Point2f& direction, bool any, int& side);

// How many segments of the open polyline (point i to point i + 1) meet the
// vertical segment from (p.x, 0) to p; 0 for fewer than two points.
int countSegmentCrossings(const cv::Point2f& p, const std::vector<cv::Point2f>& polyline);

}  // namespace an::core
