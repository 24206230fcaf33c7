/*
 * These tests cover the polygon records of the analytic API: turning normalised points into pixels
 * for a frame size, resizePoly over vectors of each polygon kind, hasDirection, id-point
 * extraction and the equality operators. makePolygon builds a normalised polygon of any kind, so
 * each test starts from the state that normalizedPolyToPixel fills. The equality tests copy a base
 * record and change one field at a time, which shows which fields the operators compare and which
 * they ignore.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "api/analytic_api.h"

namespace {

using an::v1::CustomPolygonEntity;
using an::v1::GroundCalibration;
using an::v1::RoadBorder;
using an::v1::RoadLane;
using an::v1::Size;
using an::v1::StaticObstacle;

// NaN compares unequal to everything. The cases below use it to show that hasDirection counts a
// NaN component as a direction, and that a record holding NaN is unequal even to itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Polygon needs id, normalized, normalizedPoints and points members. The pixel list gets one
// value-initialised (0,0) slot per normalised point.
template <typename Polygon>
Polygon makePolygon(const std::string& id, std::vector<cv::Point2f> normalizedPoints) {
    Polygon polygon;
    polygon.id = id;
    polygon.normalized = true;
    polygon.normalizedPoints = std::move(normalizedPoints);
    polygon.points.resize(polygon.normalizedPoints.size());
    return polygon;
}

TEST(PolygonToPixel, ScalesEveryNormalisedPoint) {
    auto lane = makePolygon<RoadLane>("lane", {{0.5f, 0.25f}, {0.0f, 1.0f}, {1.0f, 0.0f}});
    lane.direction = {0, -1};
    // Each point is multiplied by width and height: 0.5 * 1920 = 960 and 0.25 * 1080 = 270.
    lane.normalizedPolyToPixel({1920.0f, 1080.0f});
    EXPECT_EQ(lane.points, (std::vector<cv::Point2f>{{960, 270}, {0, 1080}, {1920, 0}}));
    // Other fields untouched.
    EXPECT_EQ(lane.id, "lane");
    EXPECT_TRUE(lane.normalized);
    EXPECT_EQ(lane.direction, cv::Point2f(0, -1));

    // A new size recomputes from the normalised points.
    lane.normalizedPolyToPixel({100.0f, 10.0f});
    // The result comes from the normalised points, not from the earlier pixels: 0.5 * 100 = 50 and
    // 0.25 * 10 = 2.5.
    EXPECT_EQ(lane.points[0], cv::Point2f(50, 2.5f));
}

TEST(PolygonToPixel, PixelListFollowsNormalisedList) {
    struct Case {
        const char* name;
        std::vector<cv::Point2f> pixels;
        std::vector<cv::Point2f> normalized;
        std::vector<cv::Point2f> expected;
    };
    const std::vector<Case> cases = {
        // Entered in pixels: no normalised points, the pixel polygon stays.
        {"pixel polygon", {{10, 20}, {30, 40}, {50, 60}}, {}, {{10, 20}, {30, 40}, {50, 60}}},
        // The pixel list was never filled: it is sized, not left empty.
        {"pixel list empty", {}, {{0.1f, 0.1f}, {0.2f, 0.5f}}, {{10, 20}, {20, 100}}},
        // More pixel points than normalised ones: no reading past the normalised list.
        {"pixel list longer", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {{1, 1}}, {{100, 200}}},
    };
    for (const auto& c : cases) {
        CustomPolygonEntity polygon;
        polygon.points = c.pixels;
        polygon.normalizedPoints = c.normalized;
        // With size 100 x 200, the normalised point (0.2, 0.5) becomes (20, 100). In the "longer"
        // case the pixel list shrinks to the single point (100, 200).
        polygon.normalizedPolyToPixel({100.0f, 200.0f});
        EXPECT_EQ(polygon.points, c.expected) << c.name;
        // The conversion writes only the pixel list and never changes the normalised points.
        EXPECT_EQ(polygon.normalizedPoints, c.normalized) << c.name;
    }
}

// resizePoly converts every element of the vector with the same size. An empty vector stays empty.
TEST(PolygonToPixel, ResizePolyOverEveryKind) {
    const Size<float> size{200.0f, 100.0f};

    std::vector<RoadLane> lanes{makePolygon<RoadLane>("a", {{0.5f, 0.5f}}), makePolygon<RoadLane>("b", {{1, 1}})};
    an::v1::resizePoly(lanes, size);
    EXPECT_EQ(lanes[0].points[0], cv::Point2f(100, 50));
    EXPECT_EQ(lanes[1].points[0], cv::Point2f(200, 100));

    std::vector<RoadBorder> borders{makePolygon<RoadBorder>("c", {{0.25f, 0.5f}})};
    an::v1::resizePoly(borders, size);
    // 0.25 * 200 = 50 and 0.5 * 100 = 50.
    EXPECT_EQ(borders[0].points[0], cv::Point2f(50, 50));

    std::vector<StaticObstacle> obstacles{makePolygon<StaticObstacle>("d", {{0, 0.1f}, {0.1f, 0}})};
    an::v1::resizePoly(obstacles, size);
    EXPECT_EQ(obstacles[0].points, (std::vector<cv::Point2f>{{0, 10}, {20, 0}}));

    std::vector<RoadLane> none;
    an::v1::resizePoly(none, size);
    EXPECT_TRUE(none.empty());
}

// A direction counts when either component compares unequal to zero. -0.0 equals 0 and so gives
// false, while 1e-30 and NaN give true.
TEST(PolygonDirection, HasDirection) {
    const struct {
        cv::Point2f direction;
        bool expected;
    } cases[] = {
        {{0.0f, 0.0f}, false}, {{-0.0f, 0.0f}, false}, {{0.0f, -1.0f}, true},
        {{1e-30f, 0.0f}, true}, {{kNaN, 0.0f}, true},
    };
    for (const auto& c : cases) {
        RoadLane lane;
        lane.direction = c.direction;
        RoadBorder border;
        border.direction = c.direction;
        EXPECT_EQ(lane.hasDirection(), c.expected) << c.direction;
        EXPECT_EQ(border.hasDirection(), c.expected) << c.direction;
    }
}

TEST(PolygonIdPoints, CarriesNormalisedPoints) {
    auto lane = makePolygon<RoadLane>("z1", {{0.1f, 0.2f}, {0.3f, 0.4f}});
    lane.normalizedPolyToPixel({10.0f, 10.0f});
    // getUUIDPoly carries the normalised points, not the pixel points computed just before.
    const auto idPoints = lane.getUUIDPoly();
    EXPECT_EQ(idPoints.id, "z1");
    EXPECT_EQ(idPoints.points, lane.normalizedPoints);

    CustomPolygonEntity pixels;
    pixels.id = "p";
    pixels.points = {{1, 2}, {3, 4}};
    const auto pixelIdPoints = pixels.getUUIDPoly();
    EXPECT_EQ(pixelIdPoints.id, "p");
    // A polygon given only in pixels therefore yields an id with no points.
    EXPECT_TRUE(pixelIdPoints.points.empty());
}

TEST(PolygonEquality, Polygons) {
    auto base = makePolygon<CustomPolygonEntity>("x", {{0.1f, 0.2f}, {0.3f, 0.4f}});
    base.normalizedPolyToPixel({100.0f, 100.0f});

    auto flagOnly = base;
    flagOnly.normalized = false;
    // The normalized flag takes no part in equality; id, pixel points and normalised points do.
    EXPECT_TRUE(base == flagOnly);

    auto otherId = base;
    otherId.id = "y";
    auto otherPixel = base;
    otherPixel.points[1].x += 0.5f;
    auto otherNormalized = base;
    otherNormalized.normalizedPoints.pop_back();
    auto withNaN = base;
    withNaN.points[0].y = kNaN;
    for (const auto* different : {&otherId, &otherPixel, &otherNormalized, &withNaN}) {
        EXPECT_FALSE(base == *different);
        // != is the negation of == for each differing copy.
        EXPECT_TRUE(base != *different);
    }
    // The NaN pixel coordinate makes the record unequal to itself.
    EXPECT_FALSE(withNaN == withNaN);

    StaticObstacle a;
    a.id = "o";
    StaticObstacle b = a;
    // Two default obstacles with the same id and empty point lists compare equal.
    EXPECT_TRUE(a == b);
    b.points.push_back({1, 1});
    EXPECT_FALSE(a == b);
}

TEST(PolygonEquality, LanesAndBorders) {
    auto lane = makePolygon<RoadLane>("l", {{0.5f, 0.5f}});
    lane.direction = {1, 0};
    auto sameLane = lane;
    EXPECT_TRUE(lane == sameLane);
    sameLane.direction = {0, 1};
    // Lane equality also compares direction.
    EXPECT_FALSE(lane == sameLane);

    auto border = makePolygon<RoadBorder>("b", {{0.5f, 0.5f}});
    border.direction = {1, 1};
    border.borderValue = 3;
    border.classes = {0, 2, 4};
    auto textsDiffer = border;
    textsDiffer.borderText1 = "one";
    textsDiffer.borderText2 = "two";
    textsDiffer.classes = {4, 2, 0};  // a set: order does not matter
    // Border equality ignores borderText1 and borderText2.
    EXPECT_TRUE(border == textsDiffer);

    auto valueDiffers = border;
    valueDiffers.borderValue = 4;
    auto classesDiffer = border;
    classesDiffer.classes.erase(2);
    auto directionDiffers = border;
    directionDiffers.direction = {1, 0};
    // borderValue, the set of classes and direction each take part in border equality.
    for (const auto* different : {&valueDiffers, &classesDiffer, &directionDiffers}) {
        EXPECT_FALSE(border == *different);
    }
}

TEST(PolygonEquality, Calibrations) {
    GroundCalibration a;
    a.homography = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    GroundCalibration b = a;
    EXPECT_TRUE(a == b);
    b.normalized = true;
    // Unlike polygons, a calibration compares its normalized flag as well as all nine matrix
    // elements.
    EXPECT_FALSE(a == b);  // same matrix, different flag
    b = a;
    b.homography[8] = 9.5f;
    EXPECT_FALSE(a == b);
    b = a;
    b.homography[4] = kNaN;
    // A NaN element makes the calibration unequal to itself.
    EXPECT_FALSE(b == b);
}

}  // namespace
