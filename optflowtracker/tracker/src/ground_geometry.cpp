/*
 * Maps image pixels to ground coordinates through a 3 x 3 homography and its inverse, and builds
 * distances, box sizes, speeds and box overlaps on that mapping. make_ground_transforms checks the
 * matrices and folds the working scale in once. Every other function takes the resulting
 * GroundTransform and reports failure through an ok flag or a negative or zero result rather than
 * by throwing. image_to_ground underlies ground_distance, which in turn feeds ground_size,
 * ground_pixel_size and speed_from_points.
 */
#include "optflowtracker/tracker/src/ground_geometry.h"

#include <algorithm>
#include <cmath>

namespace OptFlowTracker {

namespace {

constexpr double kMetresPerSecondToKmh = 3.6;

bool finite(const cv::Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// In quiet mode checkRange returns false on NaN, infinities or values beyond ±1e300 instead of
// throwing.
bool allFinite(const cv::Mat& m) { return cv::checkRange(m, true, nullptr, -1e300, 1e300); }

// The 3 x 3 matrix in double, or empty when it is not a usable homography.
cv::Mat usableHomography(const cv::Mat& h) {
    if (h.empty() || h.rows != 3 || h.cols != 3 || h.channels() != 1) return cv::Mat();
    cv::Mat d;
    h.convertTo(d, CV_64F);
    if (!allFinite(d)) return cv::Mat();
    return d;
}

// Inverse of a usable homography, or empty when it is singular.
cv::Mat inverseOf(const cv::Mat& h) {
    cv::Mat inverse;
    // With DECOMP_LU, invert returns 0 for a singular matrix.
    if (cv::invert(h, inverse, cv::DECOMP_LU) == 0.0 || !allFinite(inverse)) return cv::Mat();
    return inverse;
}

}  // namespace

GroundTransform make_ground_transforms(const cv::Mat& toGround, const cv::Mat& fromGround, float scale,
                                       bool* degenerate) {
    if (degenerate) *degenerate = false;
    // An empty toGround means no calibration rather than a fault, so degenerate stays false.
    if (toGround.empty()) return GroundTransform();

    auto fail = [degenerate] {
        if (degenerate) *degenerate = true;
        return GroundTransform();
    };
    cv::Mat h = usableHomography(toGround);
    if (h.empty()) return fail();
    cv::Mat inverse = fromGround.empty() ? inverseOf(h) : usableHomography(fromGround);
    if (inverse.empty()) return fail();

    if (scale != 1.0f) {
        if (!(scale > 0.0f) || !std::isfinite(scale)) return fail();
        // A working-frame pixel p is the full-frame pixel p / scale, so the
        // homography for working pixels is H * diag(1 / s, 1 / s, 1): exactly
        // the homography that maps the ground unit square, seen in the image
        // and scaled by s, back onto itself.
        const double s = scale;
        const cv::Mat unscale = (cv::Mat_<double>(3, 3) << 1.0 / s, 0.0, 0.0, 0.0, 1.0 / s, 0.0, 0.0, 0.0, 1.0);
        // For example, at scale 0.5 the working pixel (100, 50) becomes the full-frame pixel (200,
        // 100) before H applies.
        h = h * unscale;
        // The inverse is recomputed from the scaled matrix, so a supplied fromGround is not used
        // on this path.
        inverse = inverseOf(h);
        if (inverse.empty() || !allFinite(h)) return fail();
    }
    return GroundTransform(h, inverse);
}

cv::Point2d image_to_ground(const GroundTransform& ground, cv::Point2f point, bool* ok) {
    if (ok) *ok = false;
    if (ground.isEmpty() || !std::isfinite(point.x) || !std::isfinite(point.y)) return cv::Point2d();
    const auto mapped = ground.toGround({cv::Point2d(point.x, point.y)});
    if (mapped.empty() || !finite(mapped[0])) return cv::Point2d();
    if (ok) *ok = true;
    return mapped[0];
}

cv::Point2f ground_to_image(const GroundTransform& ground, cv::Point2d point, bool* ok) {
    if (ok) *ok = false;
    if (ground.isEmpty() || !finite(point)) return cv::Point2f();
    const auto mapped = ground.toImage({point});
    // Coordinates beyond 1e9 in magnitude count as a failure, just like non-finite ones.
    if (mapped.empty() || !finite(mapped[0]) || std::fabs(mapped[0].x) > 1e9 || std::fabs(mapped[0].y) > 1e9) {
        return cv::Point2f();
    }
    if (ok) *ok = true;
    return cv::Point2f(static_cast<float>(mapped[0].x), static_cast<float>(mapped[0].y));
}

double ground_distance(const GroundTransform& ground, cv::Point2f a, cv::Point2f b) {
    bool okA = false;
    bool okB = false;
    const cv::Point2d ga = image_to_ground(ground, a, &okA);
    const cv::Point2d gb = image_to_ground(ground, b, &okB);
    if (!okA || !okB) return -1.0;
    const double d = cv::norm(ga - gb);
    return std::isfinite(d) ? d : -1.0;
}

cv::Size2f ground_size(const GroundTransform& ground, const cv::Rect2f& box) {
    // The width must be positive because it divides below; the height only has to be finite.
    if (!(box.width > 0.0f) || !std::isfinite(box.height)) return cv::Size2f(0.0f, 0.0f);
    const float bottom = box.y + box.height;
    // Only the bottom edge is measured on the ground, and the height is that length times the
    // box's height-to-width ratio; for example, a 2 m edge of a 40 x 20 box gives 1 m.
    const double e = ground_distance(ground, cv::Point2f(box.x, bottom), cv::Point2f(box.x + box.width, bottom));
    if (!(e > 0.0)) return cv::Size2f(0.0f, 0.0f);
    const double h = e * box.height / box.width;
    if (!std::isfinite(h)) return cv::Size2f(0.0f, 0.0f);
    return cv::Size2f(static_cast<float>(e), static_cast<float>(h));
}

cv::Point2f point_along_ground(const GroundTransform& ground, cv::Point2f p, cv::Point2f q, double distance) {
    bool okP = false;
    bool okQ = false;
    const cv::Point2d gp = image_to_ground(ground, p, &okP);
    const cv::Point2d gq = image_to_ground(ground, q, &okQ);
    if (!okP || !okQ) return q;
    const double b = cv::norm(gq - gp);
    // Moves from p toward q by `distance` on the ground; when p and q are within 0.001 ground
    // units of each other, q itself is the target, which avoids dividing by a near-zero length.
    const cv::Point2d target = b > 0.001 ? gp + (gq - gp) * (distance / b) : gq;
    bool ok = false;
    const cv::Point2f image = ground_to_image(ground, target, &ok);
    return ok ? image : q;
}

double ground_pixel_size(const GroundTransform& ground, cv::Point2f point) {
    // The ground length of the one-pixel diagonal up and to the left of the point, or -1 when it
    // cannot be measured.
    return ground_distance(ground, point, cv::Point2f(point.x - 1.0f, point.y - 1.0f));
}

float speed_from_points(const GroundTransform& ground, const std::vector<TimedPoint>& points, cv::Size frame) {
    if (points.size() < 2) return -1.0f;
    const TimedPoint* first = nullptr;
    const TimedPoint* last = nullptr;
    // With a zero-area frame no point is filtered, and the first and last points are used.
    if (frame.area() == 0) {
        first = &points.front();
        last = &points.back();
    } else {
        int valid = 0;
        int outside = 0;
        for (const TimedPoint& p : points) {
            if (!std::isfinite(p.position.x) || !std::isfinite(p.position.y)) {
                ++outside;
                continue;
            }
            const double x = std::nearbyint(p.position.x);
            const double y = std::nearbyint(p.position.y);
            // Rounded positions must lie inside the frame; for example, x = 639.6 in a 640-wide
            // frame rounds to 640 and counts as outside.
            if (x < 0.0 || y < 0.0 || x >= frame.width || y >= frame.height) {
                ++outside;
                continue;
            }
            const double pixel = ground_pixel_size(ground, p.position);
            // Not measurable, or farther away than the camera resolves: ignored.
            if (pixel < 0.0 || static_cast<float>(pixel) > 2.0f) continue;
            ++valid;
            if (!first) first = &p;
            last = &p;
        }
        // Fails when the outside points exceed three times the valid ones (2 valid and 7 outside
        // fails) or when fewer than two points are valid.
        if (3 * valid < outside || valid < 2) return -1.0f;
    }
    // Only the first and last valid points count, not the path between them; fabs accepts either
    // time order.
    const double dt = std::fabs(first->time - last->time);
    if (!(dt > 0.0)) return -1.0f;
    const double d = ground_distance(ground, first->position, last->position);
    if (d < 0.0) return -1.0f;
    // The quotient is rounded to float first, the factor applied in double.
    const float kmh = static_cast<float>(static_cast<double>(static_cast<float>(d / dt)) * kMetresPerSecondToKmh);
    // For example, 10 m in 0.5 s gives 20 m/s, which times 3.6 is 72 km/h.
    return std::isfinite(kmh) ? kmh : -1.0f;
}

double box_area(const cv::Rect2f& box) {
    if (!(box.width > 0.0f) || !(box.height > 0.0f)) return 0.0;
    const double a = static_cast<double>(box.width) * box.height;
    return std::isfinite(a) ? a : 0.0;
}

double box_iou(const cv::Rect2f& a, const cv::Rect2f& b) {
    const double areaA = box_area(a);
    const double areaB = box_area(b);
    if (areaA <= 0.0 || areaB <= 0.0 || !std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) ||
        !std::isfinite(b.y)) {
        return 0.0;
    }
    // a & b is OpenCV's intersection rectangle, which is empty when the boxes do not overlap, so
    // inter is then 0.
    const double inter = box_area(a & b);
    const double denominator = areaA + areaB - inter;
    return denominator > 0.0 ? inter / denominator : 0.0;
}

}  // namespace OptFlowTracker
