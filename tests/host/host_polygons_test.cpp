// an-host's checks of a configuration's polygons, against the analytics'
// fill (the crossing rule of cv::pointPolygonTest): the refusal of a polygon
// that encloses no area, while the configuration is read, the refusal of one
// of at most one square pixel and the warning about polygons of which
// nothing lies in the frame, before a run.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/an-host/host_config.h"
#include "tools/an-host/host_polygons.h"

namespace {

using an::host::ConfigError;
using an::host::HostConfig;
using nlohmann::json;

const char* const kOutside = "wholly outside the ";

json pointsJson(const std::vector<cv::Point2f>& points) {
    json list = json::array();
    for (const auto& p : points) list.push_back({p.x, p.y});
    return list;
}

// A calibrated overspeed analytic watching these lanes.
json document(const json& lanes) {
    return {{"calibration", {{"homography", {0.15, 0, 0, 0, 0.15, 0, 0, 0, 1}}}},
            {"analytics",
             {{{"id", "o"},
               {"kind", "overspeed"},
               {"settings", {{"lanes", lanes}, {"speedLimitKmh", 60}, {"minIntervalSec", 0}}}}}}};
}

// Whether reading takes a configuration with this one lane (a refusal must
// be the one for a polygon of no area).
bool taken(const std::vector<cv::Point2f>& points) {
    try {
        an::host::parseConfig(document(json::array({{{"id", "l"}, {"points", pointsJson(points)}}})));
        return true;
    } catch (const ConfigError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("the lane encloses no area"));
        return false;
    }
}

// The warning line about polygons outside a cols x rows frame, empty when
// there is none.
std::string outsideWarning(const json& lanes, int cols, int rows) {
    HostConfig config = an::host::parseConfig(document(lanes));
    an::host::applyFrameSize(config, cols, rows);
    std::string found;
    for (const std::string& line : an::host::analyticWarnings(config, cols, rows)) {
        if (line.rfind(kOutside, 0) == 0) found = line;
    }
    return found;
}

// The issue's own lanes and their relatives: a lane is warned about exactly
// when no point of the frame lies inside it, however its edges cross the
// frame's sides.
TEST(HostPolygons, PolygonsAreWarnedAboutOnlyWhenNothingOfThemLiesInTheFrame) {
    const struct {
        const char* name;
        int cols, rows;
        std::vector<cv::Point2f> points;
        bool warned;
    } cases[] = {
        // 2 339 px² inside, its width in the frame bending where its edge
        // crosses the frame's right side.
        {"lane leaning into the right side", 640, 480, {{900, -120}, {940, -120}, {690, 540}, {560, 540}}, false},
        {"the same lane 100 px further right", 640, 480, {{1000, -120}, {1040, -120}, {790, 540}, {660, 540}}, true},
        // 133 px² inside.
        {"corner cut off by the right side", 1920, 1080, {{1900, 300}, {2600, 300}, {2600, 700}, {2500, 700}}, false},
        {"the same 21 px further right", 1920, 1080, {{1921, 300}, {2621, 300}, {2621, 700}, {2521, 700}}, true},
        {"a sliver across the frame", 640, 480, {{-100, 100}, {740, 100}, {-100, 100.01f}}, false},
        // As thin as a float's step at (1, 1), between far ends.
        {"a needle from far away through the frame",
         640,
         480,
         {{-1e30f, -1e30f}, {1e30f, 1e30f}, {1, std::nextafter(1.0f, 2.0f)}},
         false},
        {"a needle from far away beside the frame",
         640,
         480,
         {{-1e30f, -1e30f + 1e24f}, {1e30f, 1e30f + 1e24f}, {1, std::nextafter(1e24f, 2e24f)}},
         true},
        {"touching a corner only", 640, 480, {{640, 480}, {700, 500}, {660, 540}}, true},
        {"along the bottom side only", 640, 480, {{-10, 480}, {650, 480}, {300, 600}}, true},
        // A ring drawn as one polygon: the outer square, a bridge there and
        // back, the inner square; the frame lies in its hole.
        {"the frame in a ring's hole",
         640,
         480,
         {{-20, -20}, {660, -20}, {660, 500}, {-20, 500}, {-20, -20}, {-10, -10}, {-10, 490}, {650, 490}, {650, -10},
          {-10, -10}},
         true},
        {"the frame covered by a ring, its hole beside the frame",
         640,
         480,
         {{-100, -100}, {740, -100}, {740, 580}, {-100, 580}, {-100, -100}, {-90, -90}, {-90, -50}, {-50, -50},
          {-50, -90}, {-90, -90}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string warning =
            outsideWarning(json::array({{{"id", "l"}, {"points", pointsJson(c.points)}}}), c.cols, c.rows);
        EXPECT_EQ(!warning.empty(), c.warned) << warning;
    }
}

// An exact reference for the checks on points in quarter pixels (integers
// here, of at most 512 in size), as the analytics' crossing rule fills
// them. Cut into slabs at every height where an edge ends, two edges' lines
// cross or an edge crosses a side of the frame, nothing changes order within
// a slab, so the widths at mid-height between the crossings of an even and
// the next edge tell whether the slab holds any inside point, and, times
// the slab's height, its share of the area. Rationals of 128-bit integers
// hold every value exactly (the area is added up in doubles).
using Int = __int128;

struct Fraction {
    Int num, den;  // den > 0
};

Fraction fraction(Int num, Int den) { return den < 0 ? Fraction{-num, -den} : Fraction{num, den}; }
bool operator<(const Fraction& a, const Fraction& b) { return a.num * b.den < b.num * a.den; }
bool operator==(const Fraction& a, const Fraction& b) { return a.num * b.den == b.num * a.den; }
double toDouble(const Fraction& f) { return static_cast<double>(f.num) / static_cast<double>(f.den); }

struct QuarterPoint {
    std::int64_t x, y;
};

// Calls piece(left, right, low, high, mid) for every piece of the inside
// (within the frame, when one is given): at mid-height of the slab from low
// to high, from left to right; until it returns true.
template <class Piece>
void forEachInsidePiece(const std::vector<QuarterPoint>& points, const std::optional<QuarterPoint>& frame,
                        Piece&& piece) {
    struct Line {
        QuarterPoint a, b;
    };
    std::vector<Line> edges;
    std::vector<Fraction> heights;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const QuarterPoint a = points[i];
        const QuarterPoint b = points[(i + 1) % points.size()];
        heights.push_back(fraction(a.y, 1));
        if (a.y != b.y) edges.push_back({a, b});
    }
    for (const Line& e : edges) {
        const Int dx = e.b.x - e.a.x;
        const Int dy = e.b.y - e.a.y;
        if (frame && dx != 0) {
            for (const Int side : {Int{0}, Int{frame->x}}) {
                heights.push_back(fraction(e.a.y * dx + (side - e.a.x) * dy, dx));
            }
        }
        for (const Line& f : edges) {
            const Int fx = f.b.x - f.a.x;
            const Int fy = f.b.y - f.a.y;
            const Int cross = dx * fy - dy * fx;
            if (cross == 0) continue;
            const Int t = (f.a.x - e.a.x) * fy - (f.a.y - e.a.y) * fx;
            heights.push_back(fraction(e.a.y * cross + t * dy, cross));
        }
    }
    if (frame) heights.insert(heights.end(), {fraction(0, 1), fraction(frame->y, 1)});
    std::sort(heights.begin(), heights.end());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    for (std::size_t k = 0; k + 1 < heights.size(); ++k) {
        const Fraction low = heights[k];
        const Fraction high = heights[k + 1];
        if (frame && (!(fraction(0, 1) < high) || !(low < fraction(frame->y, 1)))) continue;
        const Fraction mid = fraction(low.num * high.den + high.num * low.den, 2 * low.den * high.den);
        std::vector<Fraction> xs;
        for (const Line& e : edges) {
            const Int dy = e.b.y - e.a.y;
            const Fraction bottom = fraction(std::min(e.a.y, e.b.y), 1);
            const Fraction top = fraction(std::max(e.a.y, e.b.y), 1);
            if (!(bottom < mid) || !(mid < top)) continue;
            xs.push_back(
                fraction(e.a.x * dy * mid.den + (mid.num - e.a.y * mid.den) * (e.b.x - e.a.x), dy * mid.den));
        }
        std::sort(xs.begin(), xs.end());
        for (std::size_t j = 0; j + 1 < xs.size(); j += 2) {
            Fraction left = xs[j];
            Fraction right = xs[j + 1];
            if (frame) {
                left = std::max(left, fraction(0, 1));
                right = std::min(right, fraction(frame->x, 1));
            }
            if (left < right && piece(left, right, low, high, mid)) return;
        }
    }
}

// A point strictly inside the polygon (within the frame, when one is given)
// if there is one.
std::optional<cv::Point2d> insidePoint(const std::vector<QuarterPoint>& points,
                                       const std::optional<QuarterPoint>& frame) {
    std::optional<cv::Point2d> found;
    forEachInsidePiece(points, frame,
                       [&](const Fraction& left, const Fraction& right, const Fraction&, const Fraction&,
                           const Fraction& mid) {
                           found = cv::Point2d((toDouble(left) + toDouble(right)) / 8.0, toDouble(mid) / 4.0);
                           return true;
                       });
    return found;
}

// The area inside the polygon, in square pixels.
double filledArea(const std::vector<QuarterPoint>& points) {
    double area = 0.0;
    forEachInsidePiece(points, std::nullopt,
                       [&](const Fraction& left, const Fraction& right, const Fraction& low, const Fraction& high,
                           const Fraction&) {
                           area += (toDouble(right) - toDouble(left)) * (toDouble(high) - toDouble(low)) / 16.0;
                           return false;
                       });
    return area;
}

// Random polygons of 3 to 9 points (twice that when traced twice) around a
// 64x48 frame, in quarter pixels: free ones near each side of the frame
// (crossing it partly) and anywhere, ones on one line in shuffled order,
// paths there and back again, boxes on and beside the frame's sides, some
// with a point moved by a quarter pixel.
std::vector<std::vector<QuarterPoint>> randomPolygons(int count) {
    std::mt19937 rng(46);
    const auto uniform = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(rng);
    };
    constexpr std::int64_t kCols = 4 * 64;
    constexpr std::int64_t kRows = 4 * 48;
    // Near one of the sides, or anywhere around the frame.
    const auto centre = [&] {
        switch (uniform(0, 4)) {
            case 0: return QuarterPoint{uniform(-16, 16), uniform(-32, kRows + 32)};
            case 1: return QuarterPoint{kCols + uniform(-16, 16), uniform(-32, kRows + 32)};
            case 2: return QuarterPoint{uniform(-32, kCols + 32), uniform(-16, 16)};
            case 3: return QuarterPoint{uniform(-32, kCols + 32), kRows + uniform(-16, 16)};
            default: return QuarterPoint{uniform(-64, kCols + 64), uniform(-64, kRows + 64)};
        }
    };
    std::vector<std::vector<QuarterPoint>> polygons;
    while (static_cast<int>(polygons.size()) < count) {
        std::vector<QuarterPoint> points;
        const QuarterPoint c = centre();
        const int n = static_cast<int>(uniform(3, 9));
        switch (uniform(0, 4)) {
            case 0: {
                const std::int64_t spread = std::vector<std::int64_t>{2, 8, 32, 96, 200}[uniform(0, 4)];
                for (int i = 0; i < n; ++i) {
                    points.push_back({c.x + uniform(-spread, spread), c.y + uniform(-spread, spread)});
                }
                break;
            }
            case 1: {
                const QuarterPoint d{uniform(-4, 4), uniform(-4, 4)};
                for (int i = 0; i < n; ++i) {
                    const std::int64_t t = uniform(-30, 30);
                    points.push_back({c.x + t * d.x, c.y + t * d.y});
                }
                std::shuffle(points.begin(), points.end(), rng);
                break;
            }
            case 2: {
                for (int i = 0; i < (n + 1) / 2 + 1; ++i) {
                    points.push_back({c.x + uniform(-64, 64), c.y + uniform(-64, 64)});
                }
                for (int i = static_cast<int>(points.size()) - 2; i > 0; --i) points.push_back(points[i]);
                break;
            }
            case 3: {
                const auto edge = [&](std::int64_t size) {
                    const std::int64_t at[] = {-8, -1, 0, 1, size / 2, size - 1, size, size + 1, size + 8};
                    return at[uniform(0, 8)];
                };
                std::int64_t x0 = edge(kCols), x1 = edge(kCols), y0 = edge(kRows), y1 = edge(kRows);
                if (uniform(0, 1) == 0) {
                    x0 = uniform(-64, -1);
                    x1 = kCols + uniform(1, 64);
                }
                points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
                if (uniform(0, 1) == 0) points.push_back({(x0 + x1) / 2, uniform(-64, kRows + 64)});
                break;
            }
            default: {
                // Repeated points and edges traced twice.
                for (int i = 0; i < n; ++i) points.push_back({c.x + uniform(-24, 24), c.y + uniform(-24, 24)});
                const std::vector<QuarterPoint> once = points;
                points.insert(points.end(), once.begin(), once.end());
                break;
            }
        }
        if (uniform(0, 3) == 0) {
            QuarterPoint& moved = points[uniform(0, static_cast<std::int64_t>(points.size()) - 1)];
            (uniform(0, 1) == 0 ? moved.x : moved.y) += uniform(0, 1) == 0 ? -1 : 1;
        }
        polygons.push_back(std::move(points));
    }
    return polygons;
}

// The checks agree with the exact reference on thousands of random
// polygons: the refusal of those without area while the configuration is
// read, the refusal of those of at most one square pixel once the frame size
// is known (their area's bound is never below the area, and is the area of a
// convex one), and the warning about those wholly outside the frame, among
// the others; the reference's inside points agree with cv::pointPolygonTest.
TEST(HostPolygons, TheChecksAgreeWithTheFillOnRandomPolygons) {
    const int cols = 64;
    const int rows = 48;
    const std::vector<std::vector<QuarterPoint>> polygons = randomPolygons(4000);
    json lanes = json::array();
    std::vector<std::string> outside;
    int withArea = 0;
    int tooSmall = 0;
    int convex = 0;
    int inFrame = 0;
    std::array<bool, 4> across{};   // left, right, top, bottom
    std::array<int, 4> acrossSide{};
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        std::vector<cv::Point2f> points;
        for (const QuarterPoint& p : polygons[i]) points.emplace_back(p.x / 4.0f, p.y / 4.0f);
        SCOPED_TRACE(testing::PrintToString(points));
        const std::optional<cv::Point2d> inside = insidePoint(polygons[i], std::nullopt);
        ASSERT_EQ(taken(points), inside.has_value());
        if (!inside) continue;
        ++withArea;
        const double area = filledArea(polygons[i]);
        const double bound = an::host::enclosedAreaBound(points);
        EXPECT_GE(bound, area * (1.0 - 1e-12));
        // Convex, every point a corner, and traced once: the polygon goes
        // round its hull, whose area its signed one then is.
        std::vector<cv::Point2f> hull;
        cv::convexHull(points, hull);
        if (hull.size() == points.size() && std::fabs(cv::contourArea(points, true)) == cv::contourArea(hull)) {
            ++convex;
            EXPECT_NEAR(bound, area, 1e-12 * area);
        }
        const std::string id = "p" + std::to_string(i);
        const json lane = {{"id", id}, {"points", pointsJson(points)}};
        HostConfig one = an::host::parseConfig(document(json::array({lane})));
        bool refused = false;
        try {
            an::host::applyFrameSize(one, cols, rows);
        } catch (const ConfigError& e) {
            refused = true;
            EXPECT_THAT(e.what(), testing::HasSubstr("encloses at most"));
        }
        ASSERT_EQ(refused, bound <= 1.0);
        if (refused) {
            ++tooSmall;
            continue;
        }
        const std::optional<cv::Point2d> inFramePoint = insidePoint(polygons[i], QuarterPoint{4 * cols, 4 * rows});
        for (const auto& p : {inside, inFramePoint}) {
            // Far enough from every edge for floats, it is inside by OpenCV's
            // rule too.
            if (p && std::abs(cv::pointPolygonTest(points, cv::Point2f(*p), true)) > 0.01) {
                EXPECT_GT(cv::pointPolygonTest(points, cv::Point2f(*p), false), 0);
            }
        }
        lanes.push_back(lane);
        if (inFramePoint) {
            ++inFrame;
            // Partly in the frame, partly beyond a side of it.
            for (const QuarterPoint& p : polygons[i]) {
                across[0] = across[0] || p.x < 0;
                across[1] = across[1] || p.x > 4 * cols;
                across[2] = across[2] || p.y < 0;
                across[3] = across[3] || p.y > 4 * rows;
            }
            for (int side = 0; side < 4; ++side) acrossSide[side] += across[side] ? 1 : 0;
            across = {};
        } else {
            outside.push_back("lane \"" + id + "\" of \"o\"");
        }
    }
    // Every kind of case comes up often.
    EXPECT_GT(withArea, 1000);
    EXPECT_GT(static_cast<int>(polygons.size()) - withArea, 1000);
    EXPECT_GT(tooSmall, 100);
    EXPECT_GT(convex, 300);
    EXPECT_GT(inFrame, 500);
    for (const int count : acrossSide) EXPECT_GT(count, 200);
    EXPECT_GT(static_cast<int>(outside.size()), 300);
    std::string expected = std::string(kOutside) + "64x48 frame, so nothing is ever found in them: ";
    for (std::size_t i = 0; i < outside.size(); ++i) expected += (i == 0 ? "" : "; ") + outside[i];
    EXPECT_EQ(outsideWarning(lanes, cols, rows), expected);
}

}  // namespace
