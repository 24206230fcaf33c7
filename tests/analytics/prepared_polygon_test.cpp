// The prepared polygon answers as cv::pointPolygonTest and isPointInsidePolygon do.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "src/core/modules/common/geometry.h"
#include "src/core/modules/common/prepared_polygon.h"

namespace {

using an::core::PreparedPolygon;

// Maps OpenCV's answer onto the convention that PreparedPolygon::test is compared against: 1
// inside, 0 on an edge or vertex, -1 outside. With measureDist false, pointPolygonTest returns
// only +1, 0 or -1, so this only turns the double into an int.
int openCvTest(const std::vector<cv::Point2f>& polygon, const cv::Point2f& point) {
    const double r = cv::pointPolygonTest(polygon, point, false);
    return r > 0 ? 1 : (r < 0 ? -1 : 0);
}

TEST(PreparedPolygon, KnownAnswers) {
    const PreparedPolygon square({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    struct Case {
        cv::Point2f point;
        int result;
    };
    // (0,5) on an edge and (10,10) at a corner give 0, while (5,-0.001) lies just below the bottom
    // edge and already counts as outside.
    for (const Case c : {Case{{5, 5}, 1}, Case{{0, 5}, 0}, Case{{10, 10}, 0}, Case{{5, 0}, 0}, Case{{-1, 5}, -1},
                         Case{{11, 5}, -1}, Case{{5, -0.001f}, -1}, Case{{5, 10.5f}, -1}}) {
        EXPECT_EQ(square.test(c.point), c.result) << c.point;
        // containsStrictly holds only where test gives 1, so border points are not contained.
        EXPECT_EQ(square.containsStrictly(c.point), c.result > 0) << c.point;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(square.test({nan, 5}), -1);
    // A default-built polygon and an empty vertex list hold no point, so every test answers
    // outside.
    EXPECT_EQ(PreparedPolygon().test({5, 5}), -1);
    EXPECT_EQ(PreparedPolygon(std::vector<cv::Point2f>{}).test({0, 0}), -1);
    // One NaN vertex makes this polygon answer outside at the tested point.
    EXPECT_EQ(PreparedPolygon({{0, 0}, {nan, 0}, {10, 10}}).test({5, 2}), -1);
    // Two vertices form a segment with no interior, so nothing lies strictly inside.
    EXPECT_FALSE(PreparedPolygon({{0, 0}, {10, 10}}).containsStrictly({5, 5}));
}

TEST(PreparedPolygon, BoundsOfPointSetsRuleOutWholeSets) {
    const PreparedPolygon square({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    // Takes the vector by value so a brace list can be passed, and folds each point into
    // PointBounds.
    auto bounds = [](std::vector<cv::Point2f> points) {
        an::core::PointBounds b;
        for (const auto& p : points) b.add(p);
        return b;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // mayContainStrictly only rules sets out by their bounds: these bounds span the square though
    // no listed point lies in it.
    EXPECT_TRUE(square.mayContainStrictly(bounds({{-5, -5}, {-1, 20}, {3, -2}})));  // spans it
    EXPECT_TRUE(square.mayContainStrictly(bounds({{10, 10}, {12, 12}})));           // touches a corner
    EXPECT_FALSE(square.mayContainStrictly(bounds({{10.5f, 0}, {30, 5}})));
    EXPECT_FALSE(square.mayContainStrictly(bounds({})));
    // A set whose only point is NaN is ruled out, but a NaN point beside (5,5) does not stop (5,5)
    // from keeping its set in play.
    EXPECT_FALSE(square.mayContainStrictly(bounds({{nan, nan}})));
    EXPECT_TRUE(square.mayContainStrictly(bounds({{nan, 5}, {5, 5}})));
    EXPECT_FALSE(square.mayContainStrictly(bounds({{inf, 5}})));
    EXPECT_FALSE(PreparedPolygon().mayContainStrictly(bounds({{5, 5}})));
}

// Random polygons (convex and not, either orientation, repeated and collinear
// points, coordinates on a coarse grid so that points fall on edges and
// vertices) against random points, vertices and edge points.
TEST(PreparedPolygon, AnswersAsOpenCvDoes) {
    // The fixed seed gives the same polygons on every run, so a failing case can be reproduced.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> vertexCount(1, 9);
    std::uniform_int_distribution<int> grid(-4, 24);
    std::uniform_real_distribution<float> fine(-6.0f, 26.0f);
    std::uniform_int_distribution<int> coin(0, 3);
    int inside = 0;
    int onEdge = 0;
    for (int polygonIndex = 0; polygonIndex < 3000; ++polygonIndex) {
        std::vector<cv::Point2f> polygon;
        // n runs from 1 to 9, so one- and two-vertex polygons with no interior are included.
        const int n = vertexCount(rng);
        // In one case in four, coordinates are scaled by 37.3, so grid points come out of float
        // arithmetic rather than being small integers.
        const float scale = coin(rng) == 0 ? 37.3f : 1.0f;
        for (int i = 0; i < n; ++i) {
            const bool onGrid = coin(rng) != 0;
            polygon.emplace_back((onGrid ? static_cast<float>(grid(rng)) : fine(rng)) * scale,
                                 (onGrid ? static_cast<float>(grid(rng)) : fine(rng)) * scale);
        }
        const PreparedPolygon prepared(polygon);
        std::vector<cv::Point2f> points;
        for (int i = 0; i < 60; ++i) {
            points.emplace_back(static_cast<float>(grid(rng)) * scale, static_cast<float>(grid(rng)) * scale);
            points.emplace_back(fine(rng) * scale, fine(rng) * scale);
        }
        // For each edge a to b, adds the vertex, the midpoint, the corner (a.x, b.y), and the
        // vertex moved one float step left or up, so points land on and just beside the border.
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            const cv::Point2f& a = polygon[i];
            const cv::Point2f& b = polygon[(i + 1) % polygon.size()];
            points.push_back(a);
            points.emplace_back((a.x + b.x) / 2, (a.y + b.y) / 2);
            points.emplace_back(a.x, b.y);
            points.emplace_back(std::nextafter(a.x, -1e9f), a.y);
            points.emplace_back(a.x, std::nextafter(a.y, 1e9f));
        }
        for (const cv::Point2f& p : points) {
            const int expected = openCvTest(polygon, p);
            // The first mismatch stops the test and prints the polygon as an n-by-2 matrix.
            ASSERT_EQ(prepared.test(p), expected) << "point " << p << " polygon " << cv::Mat(polygon).reshape(1);
            ASSERT_EQ(prepared.containsStrictly(p), an::core::isPointInsidePolygon(p, polygon)) << p;
            inside += expected > 0 ? 1 : 0;
            onEdge += expected == 0 ? 1 : 0;
        }
    }
    // The cases cover all three answers in numbers.
    EXPECT_GT(inside, 10000);
    // With at least 120 points for each of 3000 polygons, these floors check that the generator
    // really reaches the inside and border answers, not only outside.
    EXPECT_GT(onEdge, 5000);
}

}  // namespace
