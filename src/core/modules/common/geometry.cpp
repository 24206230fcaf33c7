/*
 * Answers where points and boxes fall relative to zone and lane polygons, scales normalised
 * polygons to pixels, and provides box arithmetic and segment tests. Every polygon query first
 * guards against empty, short or non-finite input before OpenCV or Boost.Geometry sees it.
 * polygonTest wraps cv::pointPolygonTest for the membership functions, and overlay wraps
 * Boost.Geometry's intersection. boxAreaPortionInsidePolygon first rejects boxes clear of the
 * polygon's bounds, then answers convex polygons with isConvex, boxInsideConvex and
 * convexAreaInBox, and uses overlay only for the rest. The functions keep no state between calls.
 */
#include "src/core/modules/common/geometry.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

// Boost 1.74's overlay trips GCC's maybe-uninitialized analysis in its own
// rescaling policy; the warning is about Boost's code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#pragma GCC diagnostic pop
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

namespace an::core {

namespace bg = boost::geometry;

namespace {

using BgPoint = bg::model::d2::point_xy<float>;
using BgPolygon = bg::model::polygon<BgPoint, /*ClockWise=*/true, /*Closed=*/true>;

bool isFinite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

bool isFinite(const cv::Rect2f& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// std::all_of is true for an empty polygon, so callers that need points check the size separately.
bool allFinite(const Polygon& polygon) {
    return std::all_of(polygon.begin(), polygon.end(), [](const cv::Point2f& p) { return isFinite(p); });
}

// cv::pointPolygonTest without distance: 1 inside, 0 on an edge, -1 outside.
// An empty polygon, or a non-finite point or vertex, gives -1 without asking
// OpenCV (which refuses an empty contour).
int polygonTest(const cv::Point2f& point, const Polygon& polygon) {
    if (polygon.empty() || !isFinite(point) || !allFinite(polygon)) {
        return -1;
    }
    try {
        const double result = cv::pointPolygonTest(polygon, point, false);
        // With measureDist false OpenCV already answers 1, 0 or -1; the mapping turns its double
        // into an int.
        return result > 0 ? 1 : (result < 0 ? -1 : 0);
    } catch (const cv::Exception&) {
        return -1;
    }
}

// Each element is bound as a CustomPolygonEntity reference, so only entity types usable as one
// compile here. Example: on a 1920 by 1080 frame, the normalised point (0.5, 0.25) becomes (960,
// 270).
template <typename Entity>
void scaleNormalized(std::vector<Entity>& polygons, const cv::Size& frameSize) {
    const auto width = static_cast<float>(frameSize.width);
    const auto height = static_cast<float>(frameSize.height);
    for (CustomPolygonEntity& polygon : polygons) {
        if (!polygon.normalized) {
            continue;
        }
        // The pixel list is resized first, so it has exactly as many points as the normalised list
        // and no stale points remain from an earlier size.
        polygon.points.resize(polygon.normalizedPoints.size());
        for (size_t i = 0; i < polygon.normalizedPoints.size(); ++i) {
            polygon.points[i] = {width * polygon.normalizedPoints[i].x, height * polygon.normalizedPoints[i].y};
        }
    }
}

// The box with non-negative width and height.
cv::Rect2f normalizedBox(const cv::Rect2f& box) {
    // Example: x = 10 and width = -4 give x0 = 6 and width 4, the same span of columns.
    const float x0 = std::min(box.x, box.x + box.width);
    const float y0 = std::min(box.y, box.y + box.height);
    return {x0, y0, std::abs(box.width), std::abs(box.height)};
}

// True when the polygon is convex and winds once (repeated points and
// collinear runs allowed, no turn back); orientation is then the sign of
// cross2d between consecutive edges. A polygon whose points are all on one
// line is not convex here.
bool isConvex(const Polygon& polygon, int& orientation) {
    const size_t n = polygon.size();
    orientation = 0;
    int xFlips = 0;
    int yFlips = 0;
    int lastDx = 0;
    int lastDy = 0;
    int firstDx = 0;
    int firstDy = 0;
    cv::Point2f previousEdge(0.0f, 0.0f);
    cv::Point2f firstEdge(0.0f, 0.0f);
    const auto signOf = [](float v) { return v > 0.0f ? 1 : (v < 0.0f ? -1 : 0); };
    // The first turn that is not straight fixes the orientation, and every later turn must match
    // it. Two collinear edges pass only when they point the same way.
    const auto turn = [&](const cv::Point2f& a, const cv::Point2f& b) {
        const float c = cross2d(a, b);
        if (c == 0.0f) {
            return a.dot(b) > 0.0f;  // straight on is fine, turning back is not
        }
        const int s = c > 0.0f ? 1 : -1;
        if (orientation == 0) {
            orientation = s;
        }
        return s == orientation;
    };
    // Counts the sign changes of one edge component, skipping zero components. The first non-zero
    // sign is kept so that the change from the last edge back to the first can be counted after
    // the loop. A convex polygon that winds once changes its x and y signs at most twice each; a
    // star that turns one way throughout but winds twice changes them more often.
    const auto countFlip = [](int sign, int& last, int& first, int& flips) {
        if (sign == 0) {
            return;
        }
        if (first == 0) {
            first = sign;
        } else if (sign != last) {
            ++flips;
        }
        last = sign;
    };
    for (size_t i = 0; i < n; ++i) {
        const cv::Point2f edge = polygon[(i + 1) % n] - polygon[i];
        // Repeated points give zero-length edges, which have no direction and are skipped.
        if (edge.x == 0.0f && edge.y == 0.0f) {
            continue;
        }
        // firstEdge stays zero until the first real edge; its turn from the last edge is checked
        // after the loop.
        if (firstEdge == cv::Point2f(0.0f, 0.0f)) {
            firstEdge = edge;
        } else if (!turn(previousEdge, edge)) {
            return false;
        }
        previousEdge = edge;
        countFlip(signOf(edge.x), lastDx, firstDx, xFlips);
        countFlip(signOf(edge.y), lastDy, firstDy, yFlips);
    }
    // All points equal leaves firstEdge zero and gives false; otherwise the turn from the last
    // edge to the first is checked.
    if (firstEdge == cv::Point2f(0.0f, 0.0f) || !turn(previousEdge, firstEdge)) {
        return false;
    }
    // Closing the cycle: a change between the last and the first direction.
    xFlips += (lastDx != 0 && firstDx != 0 && lastDx != firstDx) ? 1 : 0;
    yFlips += (lastDy != 0 && firstDy != 0 && lastDy != firstDy) ? 1 : 0;
    // Orientation 0 means every turn was straight, so all points are on one line. Example: the
    // square (0,0), (1,0), (1,1), (0,1) has edges (1,0), (0,1), (-1,0), (0,-1). It gives
    // orientation 1, one x flip inside the loop and one on closing, so 2 flips in all.
    return orientation != 0 && xFlips <= 2 && yFlips <= 2;
}

// True when every corner of the box lies inside or on the convex polygon.
bool boxInsideConvex(const cv::Rect2f& box, const Polygon& polygon, int orientation) {
    const cv::Point2f corners[4] = {{box.x, box.y},
                                    {box.x + box.width, box.y},
                                    {box.x + box.width, box.y + box.height},
                                    {box.x, box.y + box.height}};
    const size_t n = polygon.size();
    for (size_t i = 0; i < n; ++i) {
        const cv::Point2f& from = polygon[i];
        const cv::Point2f edge = polygon[(i + 1) % n] - from;
        for (const cv::Point2f& corner : corners) {
            // A corner passes when the cross product has the polygon's orientation sign or is 0,
            // so a corner on an edge counts as inside. A zero-length edge gives 0 for every corner
            // and rejects nothing.
            if (static_cast<float>(orientation) * cross2d(edge, corner - from) < 0.0f) {
                return false;
            }
        }
    }
    return true;
}

// Area of the convex polygon clipped to the box (both with finite values; the
// box with non-negative width and height), by cutting the polygon with the
// box's four sides in turn; exact for a convex polygon, in double.
double convexAreaInBox(const cv::Rect2f& box, const Polygon& polygon) {
    // Cutting with each side in turn clips the polygon to the box. If a cut leaves nothing, the
    // later cuts and the area loop do not run, so the modulo by zero is never reached.
    std::vector<cv::Point2d> current(polygon.begin(), polygon.end());
    std::vector<cv::Point2d> next;
    next.reserve(current.size() + 4);
    const double left = box.x;
    const double top = box.y;
    const double right = static_cast<double>(box.x) + box.width;
    const double bottom = static_cast<double>(box.y) + box.height;
    // Keeps the part where inside(p) >= 0; inside is linear along an edge.
    const auto cut = [&](auto inside) {
        next.clear();
        for (size_t i = 0; i < current.size(); ++i) {
            const cv::Point2d& a = current[i];
            const cv::Point2d& b = current[(i + 1) % current.size()];
            const double da = inside(a);
            const double db = inside(b);
            // A vertex exactly on the side (da == 0) is kept and adds no crossing point, so no
            // point is added twice.
            if (da >= 0.0) {
                next.push_back(a);
            }
            if ((da < 0.0 && db > 0.0) || (da > 0.0 && db < 0.0)) {
                // Example: da = 2 and db = -1 put the crossing at two thirds of the way from a to
                // b.
                next.push_back(a + (b - a) * (da / (da - db)));
            }
        }
        // The swap hands the old buffer to next, which is cleared on the following cut, so both
        // buffers are reused.
        current.swap(next);
    };
    cut([&](const cv::Point2d& p) { return p.x - left; });
    cut([&](const cv::Point2d& p) { return right - p.x; });
    cut([&](const cv::Point2d& p) { return p.y - top; });
    cut([&](const cv::Point2d& p) { return bottom - p.y; });
    // This is the shoelace sum. The absolute value makes the area independent of the polygon's
    // winding.
    double twiceArea = 0.0;
    for (size_t i = 0; i < current.size(); ++i) {
        twiceArea += current[i].cross(current[(i + 1) % current.size()]);
    }
    return std::abs(twiceArea) * 0.5;
}

// The overlay of the box with the polygon; both must be finite and the
// polygon have at least three points. Empty when the overlay refuses them.
std::vector<BgPolygon> overlay(const cv::Rect2f& box, const Polygon& polygon) {
    BgPolygon boxPolygon;
    auto& boxRing = boxPolygon.outer();
    boxRing.reserve(5);
    boxRing.emplace_back(box.x, box.y);
    boxRing.emplace_back(box.x + box.width, box.y);
    boxRing.emplace_back(box.x + box.width, box.y + box.height);
    boxRing.emplace_back(box.x, box.y + box.height);
    // bg::correct closes the ring and orders it as the clockwise polygon type needs. A box with
    // negative width or height therefore also works.
    bg::correct(boxPolygon);

    BgPolygon zone;
    auto& zoneRing = zone.outer();
    zoneRing.reserve(polygon.size() + 1);
    for (const cv::Point2f& p : polygon) {
        // Repeated neighbours add nothing and only trouble the overlay.
        if (zoneRing.empty() || zoneRing.back().x() != p.x || zoneRing.back().y() != p.y) {
            zoneRing.emplace_back(p.x, p.y);
        }
    }
    // A ring given already closed would keep its closing point twice after correct re-closes it,
    // so that point is dropped here.
    if (zoneRing.size() > 1 && bg::equals(zoneRing.front(), zoneRing.back())) {
        zoneRing.pop_back();
    }
    // Fewer than three distinct neighbouring points enclose no area.
    if (zoneRing.size() < 3) {
        return {};
    }
    bg::correct(zone);  // closes the ring and turns it clockwise

    std::vector<BgPolygon> result;
    try {
        // Boost.Geometry can throw on input it cannot overlay. That gives an empty result, which
        // the callers read as no overlap.
        bg::intersection(boxPolygon, zone, result);
    } catch (const std::exception&) {
        return {};
    }
    return result;
}

}  // namespace

bool isPointInsidePolygon(const cv::Point2f& point, const Polygon& polygon) {
    // This duplicates polygonTest's empty check only so that the empty case is logged.
    if (polygon.empty()) {
        spdlog::default_logger()->error("Empty polygon given to isPointInsidePolygon");
        return false;
    }
    return polygonTest(point, polygon) > 0;
}

std::vector<std::string> zoneIdsContainingPoint(const cv::Point2f& point, const std::vector<RoadLane>& lanes) {
    std::vector<std::string> ids;
    for (const RoadLane& lane : lanes) {
        // The test is >= 0, so a point on a lane edge belongs to the lane, unlike
        // isPointInsidePolygon.
        if (polygonTest(point, lane.points) >= 0) {
            ids.push_back(lane.id);
        }
    }
    return ids;
}

std::vector<RoadLane> lanesContainingPoint(const cv::Point2f& point, const std::vector<RoadLane>& lanes) {
    std::vector<RoadLane> found;
    for (const RoadLane& lane : lanes) {
        if (polygonTest(point, lane.points) >= 0) {
            found.push_back(lane);
        }
    }
    return found;
}

std::vector<CustomPolygonIdPoints> zonePolygonsContainingBoxBottom(const cv::Rect& box,
                                                                   const std::vector<RoadLane>& lanes) {
    // Example: the box (10, 20, 30, 40) gives the bottom centre (25, 60).
    const cv::Point2f bottom = rectBottomCenter(cv::Rect2f(box));
    std::vector<CustomPolygonIdPoints> found;
    for (const RoadLane& lane : lanes) {
        if (polygonTest(bottom, lane.points) >= 0) {
            found.push_back(lane.getUUIDPoly());
        }
    }
    return found;
}

bool laneHasDirection(const RoadLane& lane) { return !(lane.direction.x == 0.0f && lane.direction.y == 0.0f); }

void resizeLanes(std::vector<RoadLane>& lanes, const cv::Size& frameSize) { scaleNormalized(lanes, frameSize); }

void resizePolygons(std::vector<CustomPolygonEntity>& polygons, const cv::Size& frameSize) {
    scaleNormalized(polygons, frameSize);
}

void resizePolygons(std::vector<StaticObstacle>& polygons, const cv::Size& frameSize) {
    scaleNormalized(polygons, frameSize);
}

cv::Point2f rectCenter(const cv::Rect2f& box) { return {box.x + box.width * 0.5f, box.y + box.height * 0.5f}; }

cv::Point2f rectBottomCenter(const cv::Rect2f& box) { return {(box.x + box.width + box.x) * 0.5f, box.y + box.height}; }

cv::Rect2f padRect(const cv::Rect2f& box, const cv::Rect2f& margins, bool relative) {
    const float left = margins.x;
    const float top = margins.y;
    const float right = margins.width;
    const float bottom = margins.height;
    if (relative) {
        // Example: the box (100, 50, 200, 100) with relative margins (0.1, 0.2, 0.1, 0.2) becomes
        // (80, 30, 240, 140).
        return {box.x - box.width * left, box.y - box.height * top, box.width * (left + right) + box.width,
                box.height * (top + bottom) + box.height};
    }
    return {box.x - left, box.y - top, left + right + box.width, top + bottom + box.height};
}

cv::Rect2f padRectInPlace(cv::Rect2f& box, const cv::Rect2f& margins, bool relative) {
    box = padRect(box, margins, relative);
    return box;
}

float rectIoU(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float overlap = (a & b).area();
    // Example: (0,0,2,2) and (1,1,2,2) overlap by 1 over a union of 4 + 4 - 1 = 7, giving 1/7.
    // Non-finite input makes the ratio NaN, which also gives 0.
    const float iou = overlap / (a.area() + b.area() - overlap);
    return std::isfinite(iou) ? iou : 0.0f;  // two empty boxes: 0 / 0
}

bool rectsOverlap(const cv::Rect2f& a, const cv::Rect2f& b) {
    const cv::Rect2f overlap = a & b;
    return overlap.width > 0.0f && overlap.height > 0.0f;
}

cv::Rect2f scaleRect(const cv::Rect2f& box, float factor) {
    return {box.x * factor, box.y * factor, box.width * factor, box.height * factor};
}

namespace {

// cvRound within half the int range, so that sums of two results never
// overflow; a non-finite value gives 0.
int roundBounded(float value) {
    constexpr float kLimit = static_cast<float>(std::numeric_limits<int>::max() / 2);
    // This check comes before the clamp, because every comparison with NaN is false and clamping
    // would not replace it.
    if (!std::isfinite(value)) return 0;
    return cvRound(std::clamp(value, -kLimit, kLimit));
}

}  // namespace

cv::Rect roundRect(const cv::Rect2f& box) {
    return {roundBounded(box.x), roundBounded(box.y), roundBounded(box.width), roundBounded(box.height)};
}

cv::Rect roundRectInside(const cv::Rect2f& box, const cv::Size& size) {
    // In double, so that no value is too large: the rounded edges cut to the image.
    const auto rounded = [](float value) {
        // std::nearbyint uses the current rounding mode, which by default rounds halves to even as
        // cvRound does.
        return std::isfinite(value) ? std::nearbyint(static_cast<double>(value)) : 0.0;
    };
    const double x = rounded(box.x);
    const double y = rounded(box.y);
    const double left = std::max(x, 0.0);
    const double top = std::max(y, 0.0);
    const double right = std::min(x + rounded(box.width), static_cast<double>(size.width));
    const double bottom = std::min(y + rounded(box.height), static_cast<double>(size.height));
    // Example: x = -3.4 and width 10 round to -3 and 10, so the box spans 0 to 7. On an image 5
    // wide it is cut to 0 to 5. A span of zero or less gives an empty rect.
    if (!(right > left && bottom > top)) return cv::Rect();
    // left and top are at least 0 and right and bottom are at most the size, so each cast fits an
    // int.
    return cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                    static_cast<int>(bottom - top));
}

bool isPointInRect(const cv::Point2f& point, const cv::Rect2f& box) {
    return point.x >= box.x && point.x <= box.x + box.width && point.y >= box.y && point.y <= box.y + box.height;
}

cv::Rect expandRectAroundCenter(const cv::Rect& box, const cv::Size& size) {
    // Integer division truncates. Example: a size width of 5 moves x left by 2 but adds 5 to the
    // width, so the extra column goes on the right.
    return {box.x - size.width / 2, box.y - size.height / 2, box.width + size.width, box.height + size.height};
}

cv::Rect expandRectClipped(const cv::Rect& box, const cv::Size& size, const cv::Mat& image) {
    // A box wholly outside the image gives OpenCV's empty intersection.
    return expandRectAroundCenter(box, size) & cv::Rect(0, 0, image.cols, image.rows);
}

cv::Rect2f blendRects(const cv::Rect2f& a, const cv::Rect2f& b, float t) {
    const float s = 1.0f - t;
    // t = 0 gives a and t = 1 gives b. A t outside 0 to 1 extrapolates.
    return {s * a.x + t * b.x, s * a.y + t * b.y, s * a.width + t * b.width, s * a.height + t * b.height};
}

cv::Point2f meanPoint(const std::vector<cv::Point2f>& points) {
    if (points.empty()) {
        return {0.0f, 0.0f};
    }
    // Sums are kept in double so that many float points do not lose precision before dividing.
    double x = 0.0;
    double y = 0.0;
    for (const cv::Point2f& p : points) {
        x += p.x;
        y += p.y;
    }
    const auto n = static_cast<double>(points.size());
    return {static_cast<float>(x / n), static_cast<float>(y / n)};
}

cv::Point2f detectionAnchorPoint(const Detection& detection) {
    const cv::Rect2f& box = detection.box;
    const float fraction = detection.classId == ObjectClass::Person ? 1.0f : 0.75f;
    // Example: a non-person box (0, 0, 40, 80) gives (20, 60); a person box gives (20, 80).
    return {box.x + box.width * 0.5f, box.y + box.height * fraction};
}

std::vector<Polygon> intersectRectWithPolygon(const cv::Rect2f& box, const Polygon& polygon) {
    // These guards meet overlay's preconditions (finite values, at least three points).
    if (polygon.size() < 3 || !isFinite(box) || !allFinite(polygon)) {
        return {};
    }
    std::vector<Polygon> rings;
    // Only each part's outer ring is copied, in the order and closure Boost gives.
    for (const BgPolygon& part : overlay(box, polygon)) {
        Polygon ring;
        ring.reserve(part.outer().size());
        for (const BgPoint& p : part.outer()) {
            ring.emplace_back(p.x(), p.y());
        }
        rings.push_back(std::move(ring));
    }
    return rings;
}

float boxAreaPortionInsidePolygon(const cv::Rect2f& box, const Polygon& polygon) {
    const float area = box.width * box.height;
    // area is signed, so a box with negative width or height still gets a share. Only zero or
    // non-finite areas stop here.
    if (area == 0.0f || !std::isfinite(area) || !isFinite(box) || polygon.size() < 3 || !allFinite(polygon)) {
        return 0.0f;
    }
    float minX = polygon[0].x;
    float maxX = minX;
    float minY = polygon[0].y;
    float maxY = minY;
    for (const cv::Point2f& p : polygon) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const cv::Rect2f b = normalizedBox(box);
    // A box that only touches the bounds shares no area and gives 0 without further work.
    if (b.x >= maxX || b.x + b.width <= minX || b.y >= maxY || b.y + b.height <= minY) {
        return 0.0f;  // clear of the polygon's bounds
    }
    int orientation = 0;
    // The convex path uses the normalised box, because the clipping and corner tests need left
    // below right and top below bottom.
    if (isConvex(polygon, orientation)) {
        if (boxInsideConvex(b, polygon, orientation)) {
            return 1.0f;
        }
        // Example: for the square (0,0) to (10,10) and the box (5, 5, 10, 10), the clipped part is
        // 5 by 5, so 25 / 100 = 0.25. The min absorbs rounding above 1.
        return std::min(1.0f, static_cast<float>(convexAreaInBox(b, polygon) / std::abs(static_cast<double>(area))));
    }
    float inside = 0.0f;
    // Here the original box is passed, since overlay's bg::correct handles either orientation of
    // it.
    for (const BgPolygon& part : overlay(box, polygon)) {
        inside += static_cast<float>(std::abs(bg::area(part.outer())));
    }
    // The abs undoes a negative box area.
    return std::min(1.0f, std::abs(inside / area));
}

float cross2d(const cv::Point2f& a, const cv::Point2f& b) { return a.x * b.y - a.y * b.x; }

float cosAngle(const cv::Point2f& a, const cv::Point2f& b) {
    const double lengths = std::sqrt(squaredLength(a)) * std::sqrt(squaredLength(b));
    // The dot product is taken in double, like the lengths.
    return static_cast<float>((static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y) / lengths);
}

double squaredLength(const cv::Point2f& v) {
    return static_cast<double>(v.x) * v.x + static_cast<double>(v.y) * v.y;
}

std::pair<float, float> lineThroughPoints(const cv::Point2f& p, const cv::Point2f& q) {
    // Example: p = (0, 1) and q = (2, 5) give slope 2 and intercept 1.
    const float slope = (p.y - q.y) / (p.x - q.x);
    return {slope, p.y - slope * p.x};
}

std::pair<float, float> lineThroughPoints(const Segment& segment) {
    return lineThroughPoints(segment.first, segment.second);
}

bool segmentIntersection(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c, const cv::Point2f& d,
                         cv::Point2f& point) {
    const cv::Point2d r(b - a);
    const cv::Point2d q(d - c);
    const cv::Point2d ac(c - a);
    // This solves a + s * r = c + t * q. A zero cross product means parallel or collinear
    // segments, which never meet here, even when they overlap.
    const double denominator = r.cross(q);
    if (denominator == 0.0) {
        return false;
    }
    const double s = ac.cross(q) / denominator;
    const double t = ac.cross(r) / denominator;
    // Parameters exactly 0 or 1 are accepted, so segments touching at an end count as meeting.
    // Example: a = (0,0), b = (2,0), c = (1,-1), d = (1,1) give s = t = 0.5 and the point (1, 0).
    if (s < 0.0 || s > 1.0 || t < 0.0 || t > 1.0) {
        return false;
    }
    point = cv::Point2f(static_cast<float>(a.x + s * r.x), static_cast<float>(a.y + s * r.y));
    return true;
}

bool segmentsCross(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& p2, const cv::Point2f& p3) {
    const cv::Point2f first = p1 - p0;
    const cv::Point2f second = p3 - p2;
    // Each product is negative only when the two ends lie strictly on opposite sides. An end on
    // the other line gives 0 and false.
    return cross2d(first, p2 - p0) * cross2d(first, p3 - p0) < 0.0f &&
           cross2d(second, p0 - p2) * cross2d(second, p1 - p2) < 0.0f;
}

bool isOnDirectionSide(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& direction,
                       const cv::Point2f& p2) {
    const cv::Point2f line = p1 - p0;
    const float side = cross2d(line, p2 - p0);
    // Only the signs count. A direction may have any length a float holds:
    // its cross product is taken in double, where the products of floats
    // are exact and cannot overflow (an infinite or NaN component keeps the
    // float one), and the signs are compared rather than multiplied, which
    // could overflow or fall to 0.
    double facing = static_cast<double>(line.x) * direction.y - static_cast<double>(line.y) * direction.x;
    if (!std::isfinite(facing)) {
        facing = cross2d(line, direction);
    }
    // A p2 on the line, or a direction along it, gives true.
    return !((side > 0.0f && facing > 0.0) || (side < 0.0f && facing < 0.0));
}

bool segmentCrossesInDirection(const cv::Point2f& p0, const cv::Point2f& p1, const cv::Point2f& p2,
                               const cv::Point2f& p3, const cv::Point2f& direction, bool any, int& side) {
    // side stays 2 when the segments do not cross or the direction is zero.
    side = 2;
    if (!segmentsCross(p0, p1, p2, p3)) {
        return false;
    }
    if (!(direction.x == 0.0f && direction.y == 0.0f)) {
        // side 0 means p3, where the segment ends, lies strictly on the side the direction points
        // to.
        side = isOnDirectionSide(p0, p1, direction, p3) ? 1 : 0;
    }
    // With a zero direction, side is 2, so the result is true only when any is set.
    return any || side == 0;
}

int countSegmentCrossings(const cv::Point2f& p, const std::vector<cv::Point2f>& polyline) {
    int crossings = 0;
    const cv::Point2f top(p.x, 0.0f);
    cv::Point2f meeting;
    for (size_t i = 0; i + 1 < polyline.size(); ++i) {
        // Ends count, so a polyline vertex exactly on the vertical segment is met by both segments
        // sharing it. A polyline segment collinear with the vertical one is parallel and not
        // counted. Example: the polyline (0,5) to (10,5) and p = (3, 8) meet once at (3, 5).
        if (segmentIntersection(polyline[i], polyline[i + 1], top, p, meeting)) {
            ++crossings;
        }
    }
    return crossings;
}

}  // namespace an::core
