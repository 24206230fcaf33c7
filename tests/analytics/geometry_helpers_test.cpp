/*
 * Tests the shared geometry helpers that analytics apply to zones, lanes and detection boxes. Zone
 * lookups test a point, or a box's bottom centre, against each lane's pixel polygon and return
 * ids, lane copies or polygons in lane order. Lanes marked as normalised get pixel points rebuilt
 * from their normalised points for a frame size. Box helpers cover centres, padding, rounding into
 * an image, IoU and the share of a box inside a polygon, which is cross-checked against the summed
 * area of the intersection rings. The 2-D primitives cover segment crossings and which side of a
 * line a direction points to.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/log_capture.h"
#include "src/core/modules/common/geometry.h"

namespace {

using an::core::CustomPolygonEntity;
using an::core::Polygon;
using an::core::RoadLane;
using an::core::StaticObstacle;
using ::testing::ElementsAre;

// NaN and infinity check that non-finite input neither throws nor lands inside any zone.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const Polygon kSquare{{0, 0}, {100, 0}, {100, 100}, {0, 100}};
// The same square with its vertices in the opposite order, so each result is checked in both
// windings.
const Polygon kSquareReversed{{0, 100}, {100, 100}, {100, 0}, {0, 0}};

// A lane with no normalised points and the flag false, which resizeLanes leaves exactly as given.
RoadLane pixelLane(const std::string& id, Polygon points) { return RoadLane(id, std::move(points), {}, false, {}); }

RoadLane normalizedLane(const std::string& id, Polygon pixels, Polygon normalized) {
    // Normalised lanes carry direction (0, 1); the lookup tests compare it to confirm that whole
    // lanes are copied.
    return RoadLane(id, std::move(pixels), std::move(normalized), true, {0.0f, 1.0f});
}

std::vector<std::string> idsOf(const std::vector<RoadLane>& lanes) {
    std::vector<std::string> ids;
    for (const auto& lane : lanes) ids.push_back(lane.id);
    return ids;
}

// --- membership -------------------------------------------------------------

TEST(ZoneMembership, EdgePointsAreInsideZonesAndOutsideForThePolygonTest) {
    const std::vector<RoadLane> lanes{pixelLane("square", kSquare)};
    struct Case {
        const char* name;
        cv::Point2f point;
        bool strictlyInside;
        bool inZone;
    };
    // isPointInsidePolygon is strict, so edges and vertices are outside. The zone lookups count
    // them as inside, and 100.5 shows the margin is not widened.
    for (const Case& c : {Case{"inside", {50, 50}, true, true}, Case{"edge", {100, 50}, false, true},
                          Case{"vertex", {0, 0}, false, true}, Case{"bottom edge", {50, 100}, false, true},
                          Case{"outside", {150, 50}, false, false}, Case{"just outside", {50, 100.5f}, false, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(an::core::isPointInsidePolygon(c.point, kSquare), c.strictlyInside);
        EXPECT_EQ(an::core::isPointInsidePolygon(c.point, kSquareReversed), c.strictlyInside);
        EXPECT_EQ(an::core::zoneIdsContainingPoint(c.point, lanes).size(), c.inZone ? 1u : 0u);
        EXPECT_EQ(an::core::lanesContainingPoint(c.point, lanes).size(), c.inZone ? 1u : 0u);
    }
    // A box standing on the bottom edge: its bottom centre (50, 100) is on the edge.
    const auto polygons = an::core::zonePolygonsContainingBoxBottom(cv::Rect(40, 80, 20, 20), lanes);
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_EQ(polygons[0].id, "square");
    EXPECT_TRUE(an::core::zonePolygonsContainingBoxBottom(cv::Rect(40, 81, 20, 20), lanes).empty());
}

TEST(ZoneMembership, KeepsLaneOrderAndDuplicateIdsAndReturnsTheGivenPolygons) {
    const Polygon right{{100, 0}, {200, 0}, {200, 100}, {100, 100}};
    RoadLane normalized = normalizedLane("n", kSquare, {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0, 0.5f}});
    const std::vector<RoadLane> lanes{pixelLane("b", right), pixelLane("a", kSquare), pixelLane("b", kSquare),
                                      normalized};
    // (100, 50) lies on the shared edge of both squares.
    EXPECT_THAT(an::core::zoneIdsContainingPoint({100, 50}, lanes), ElementsAre("b", "a", "b", "n"));
    EXPECT_THAT(idsOf(an::core::lanesContainingPoint({150, 50}, lanes)), ElementsAre("b"));
    // (10, 10) is in a, in the second b and in n, whose pixel points are kSquare, so the third
    // match is the normalised lane.
    const auto lanesFound = an::core::lanesContainingPoint({10, 10}, lanes);
    ASSERT_EQ(lanesFound.size(), 3u);
    EXPECT_EQ(lanesFound[2].direction, cv::Point2f(0, 1));  // full copies
    // The bottom-centre lookup hands back each lane's id with its given points.
    const auto polygons = an::core::zonePolygonsContainingBoxBottom(cv::Rect(0, 0, 20, 20), lanes);
    ASSERT_EQ(polygons.size(), 3u);
    EXPECT_EQ(polygons[2].id, "n");
    EXPECT_EQ(polygons[2].points, normalized.normalizedPoints);
}

TEST(ZoneMembership, EmptyPolygonIsOutsideAndLoggedOncePerCall) {
    an::test::LogCapture log;
    EXPECT_FALSE(an::core::isPointInsidePolygon({0, 0}, {}));
    EXPECT_FALSE(an::core::isPointInsidePolygon({1, 1}, {}));
    // Each call with an empty polygon logs one error, so two calls log two.
    EXPECT_EQ(log.find(spdlog::level::err, {"Empty polygon given to isPointInsidePolygon"}).size(), 2u);
    // A lane without pixel points contains nothing, silently.
    const std::vector<RoadLane> lanes{pixelLane("empty", {})};
    EXPECT_TRUE(an::core::zoneIdsContainingPoint({0, 0}, lanes).empty());
    EXPECT_TRUE(an::core::lanesContainingPoint({0, 0}, lanes).empty());
    EXPECT_TRUE(an::core::zonePolygonsContainingBoxBottom(cv::Rect(0, 0, 0, 0), lanes).empty());
    // Still two lines: the lane lookups skip a lane with no pixel points without calling the
    // logging check.
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(ZoneMembership, DegeneratePolygonsAndPointsNeverThrow) {
    const std::vector<Polygon> polygons{
        {{5, 5}},                                      // one point
        {{0, 0}, {10, 10}},                            // two points
        {{0, 0}, {0, 0}, {0, 0}},                      // one point repeated
        {{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 0}},  // repeated and closed
        {{0, 0}, {10, 0}, {kNaN, 5}, {0, 10}},         // NaN vertex
        {{0, 0}, {kInf, 0}, {10, 10}},                 // infinite vertex
        {{0, 0}, {10, 10}, {10, 0}, {0, 10}},          // bow tie
    };
    const std::vector<cv::Point2f> points{{5, 5}, {0, 0}, {kNaN, 5}, {5, kInf}, {-1e30f, 1e30f}};
    for (size_t i = 0; i < polygons.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<RoadLane> lanes{pixelLane("z", polygons[i])};
        for (const auto& p : points) {
            EXPECT_NO_THROW(an::core::isPointInsidePolygon(p, polygons[i]));
            EXPECT_NO_THROW(an::core::zoneIdsContainingPoint(p, lanes));
            EXPECT_NO_THROW(an::core::lanesContainingPoint(p, lanes));
        }
        for (const cv::Rect2f& box : {cv::Rect2f(2, 2, 4, 4), cv::Rect2f(kNaN, 0, 5, 5), cv::Rect2f(0, 0, kInf, 5)}) {
            // Starting below zero makes the range checks fail if the call throws and leaves share
            // unset.
            float share = -1.0f;
            EXPECT_NO_THROW(share = an::core::boxAreaPortionInsidePolygon(box, polygons[i]));
            EXPECT_GE(share, 0.0f);
            EXPECT_LE(share, 1.0f);
            EXPECT_NO_THROW(an::core::intersectRectWithPolygon(box, polygons[i]));
        }
    }
    // Non-finite values are in no zone and in no polygon.
    const Polygon withNaN{{0, 0}, {100, 0}, {kNaN, 50}, {100, 100}, {0, 100}};
    // One NaN vertex empties the whole polygon, even for a point clearly inside the square.
    EXPECT_FALSE(an::core::isPointInsidePolygon({10, 10}, withNaN));
    EXPECT_TRUE(an::core::zoneIdsContainingPoint({10, 10}, {pixelLane("z", withNaN)}).empty());
    EXPECT_TRUE(an::core::zoneIdsContainingPoint({kNaN, 10}, {pixelLane("z", kSquare)}).empty());
}

TEST(ZoneMembership, LaneDirection) {
    struct Case {
        cv::Point2f direction;
        bool has;
    };
    // Zero and negative zero mean no direction. Any other vector, even one holding NaN, counts as
    // a direction.
    for (const Case& c : {Case{{0, 0}, false}, Case{{-0.0f, 0}, false}, Case{{1, 0}, true}, Case{{0, -2}, true},
                          Case{{kNaN, 0}, true}}) {
        RoadLane lane = pixelLane("l", kSquare);
        lane.direction = c.direction;
        EXPECT_EQ(an::core::laneHasDirection(lane), c.has) << c.direction;
    }
}

// --- rescaling --------------------------------------------------------------

TEST(ResizeLanes, ScalesNormalisedLanesAndLeavesPixelLanesAlone) {
    std::vector<RoadLane> lanes{normalizedLane("n", {{0, 0}}, {{0.5f, 0.25f}}), pixelLane("p", {{0.5f, 0.25f}})};
    an::core::resizeLanes(lanes, cv::Size(640, 480));
    // Normalised points scale by the frame size: (0.5 x 640, 0.25 x 480) = (320, 120).
    EXPECT_THAT(lanes[0].points, ElementsAre(cv::Point2f(320, 120)));
    EXPECT_THAT(lanes[0].normalizedPoints, ElementsAre(cv::Point2f(0.5f, 0.25f)));
    // The pixel lane keeps (0.5, 0.25) even though it looks normalised, because its flag is false.
    EXPECT_THAT(lanes[1].points, ElementsAre(cv::Point2f(0.5f, 0.25f)));
    // A new frame size rescales from the given points again.
    an::core::resizeLanes(lanes, cv::Size(100, 200));
    // (0.5 x 100, 0.25 x 200) = (50, 50), rebuilt from the normalised points rather than from
    // (320, 120).
    EXPECT_THAT(lanes[0].points, ElementsAre(cv::Point2f(50, 50)));
}

TEST(ResizeLanes, PixelListTakesTheLengthOfTheGivenList) {
    const Polygon unitSquare{{0.25f, 0.25f}, {0.75f, 0.25f}, {0.75f, 0.75f}, {0.25f, 0.75f}};
    std::vector<RoadLane> lanes{
        normalizedLane("no pixels yet", {}, unitSquare),
        normalizedLane("more pixels", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}, unitSquare),
        normalizedLane("fewer pixels", {{1, 1}}, unitSquare),
        normalizedLane("nothing given", {{1, 1}, {2, 2}, {3, 3}}, {}),
    };
    // For 200x100, the corners 0.25 and 0.75 become x 50 and 150 and y 25 and 75. The old pixel
    // lists of length 0, 6 and 1 all end with the four points.
    an::core::resizeLanes(lanes, cv::Size(200, 100));
    const Polygon expected{{50, 25}, {150, 25}, {150, 75}, {50, 75}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lanes[i].points, expected) << lanes[i].id;
    }
    // A normalised lane with no normalised points ends with no pixel points.
    EXPECT_TRUE(lanes[3].points.empty());
    // The lane that came without pixel points now holds positions.
    EXPECT_THAT(an::core::zoneIdsContainingPoint({100, 50}, lanes),
                ElementsAre("no pixels yet", "more pixels", "fewer pixels"));
    // The box spans exactly the rescaled square, so its share is 1.
    EXPECT_FLOAT_EQ(an::core::boxAreaPortionInsidePolygon({50, 25, 100, 50}, lanes[0].points), 1.0f);
}

TEST(ResizePolygons, ScalesZonesAndObstaclesByTheSameRule) {
    std::vector<CustomPolygonEntity> zones{CustomPolygonEntity("z", {}, {{1.0f, 0.5f}, {0, 0}}, true),
                                           CustomPolygonEntity("p", {{7, 7}}, {{1.0f, 1.0f}}, false)};
    std::vector<StaticObstacle> obstacles{StaticObstacle("o", {{9, 9}, {9, 9}, {9, 9}}, {{0.1f, 0.1f}}, true)};
    an::core::resizePolygons(zones, cv::Size(10, 20));
    an::core::resizePolygons(obstacles, cv::Size(10, 20));
    // The flagged zone scales (1.0, 0.5) to (10, 10) for 10x20; the unflagged zone keeps (7, 7).
    EXPECT_THAT(zones[0].points, ElementsAre(cv::Point2f(10, 10), cv::Point2f(0, 0)));
    EXPECT_THAT(zones[1].points, ElementsAre(cv::Point2f(7, 7)));
    // Obstacles follow the same rule: the three old pixel points become one, (0.1 x 10, 0.1 x 20)
    // = (1, 2).
    ASSERT_EQ(obstacles[0].points.size(), 1u);
    EXPECT_FLOAT_EQ(obstacles[0].points[0].x, 1.0f);
    EXPECT_FLOAT_EQ(obstacles[0].points[0].y, 2.0f);
}

// --- boxes ------------------------------------------------------------------

TEST(BoxHelpers, CentresPaddingScalingAndBlending) {
    const cv::Rect2f box(10, 20, 30, 40);
    // Centre (10 + 30/2, 20 + 40/2) = (25, 40); the bottom centre takes y + height = 60.
    EXPECT_EQ(an::core::rectCenter(box), cv::Point2f(25, 40));
    EXPECT_EQ(an::core::rectBottomCenter(box), cv::Point2f(25, 60));
    const cv::Rect2f margins(0.1f, 0.25f, 0.5f, 0.5f);  // left, top, right, bottom
    // With true the margins are fractions of the box. Left 0.1 x 30 = 3 gives x 7, top 0.25 x 40 =
    // 10 gives y 10, width 30 + 3 + 15 = 48 and height 40 + 10 + 20 = 70.
    const cv::Rect2f relative = an::core::padRect(box, margins, true);
    EXPECT_FLOAT_EQ(relative.x, 7.0f);
    EXPECT_FLOAT_EQ(relative.y, 10.0f);
    EXPECT_FLOAT_EQ(relative.width, 48.0f);
    EXPECT_FLOAT_EQ(relative.height, 70.0f);
    // With false the margins are pixels: x 10 - 1, y 20 - 2, width 30 + 1 + 3, height 40 + 2 + 4.
    EXPECT_EQ(an::core::padRect(box, {1, 2, 3, 4}, false), cv::Rect2f(9, 18, 34, 46));
    cv::Rect2f changed = box;
    EXPECT_EQ(an::core::padRectInPlace(changed, {1, 2, 3, 4}, false), cv::Rect2f(9, 18, 34, 46));
    EXPECT_EQ(changed, cv::Rect2f(9, 18, 34, 46));
    EXPECT_EQ(an::core::scaleRect(box, 0.5f), cv::Rect2f(5, 10, 15, 20));
    // Weight 0.25 on the second box: x 0.75 x 10 + 0.25 x 20 = 12.5, y 15, width 22.5 + 2.5 = 25,
    // height 30.
    EXPECT_EQ(an::core::blendRects(box, {20, 0, 10, 0}, 0.25f), cv::Rect2f(12.5f, 15, 25, 30));
}

TEST(BoxHelpers, PointInRectIncludesEdges) {
    const cv::Rect2f box(0, 0, 10, 5);
    EXPECT_TRUE(an::core::isPointInRect({0, 0}, box));
    // The far corner (x + width, y + height) counts as inside.
    EXPECT_TRUE(an::core::isPointInRect({10, 5}, box));
    EXPECT_FALSE(an::core::isPointInRect({10.01f, 5}, box));
    EXPECT_FALSE(an::core::isPointInRect({5, -0.01f}, box));
    EXPECT_FALSE(an::core::isPointInRect({kNaN, 1}, box));
    EXPECT_TRUE(an::core::isRectInside(box, box));
}

TEST(BoxHelpers, ExpandAroundCentreTruncatesHalvesAndClips) {
    // The growth is split with integer halves. x = 10 - 5/2 = 8 and y = 10 - 3/2 = 9, while width
    // 4 + 5 = 9 and height 4 + 3 = 7 keep the full growth.
    EXPECT_EQ(an::core::expandRectAroundCenter({10, 10, 4, 4}, {5, 3}), cv::Rect(8, 9, 9, 7));
    const cv::Mat image(20, 30, CV_8UC1);
    // Unclipped this is x -2 to 8 and y 10 to 24; cut to the 30x20 image it becomes (0, 10, 8,
    // 10).
    EXPECT_EQ(an::core::expandRectClipped({1, 15, 4, 4}, {6, 10}, image), cv::Rect(0, 10, 8, 10));
    EXPECT_TRUE(an::core::expandRectClipped({100, 100, 4, 4}, {2, 2}, image).empty());
}

TEST(BoxHelpers, MeanPointAndAnchors) {
    EXPECT_EQ(an::core::meanPoint({{0, 0}, {4, 2}, {2, 4}}), cv::Point2f(2, 2));
    // An empty list gives the origin rather than a division by zero.
    EXPECT_EQ(an::core::meanPoint({}), cv::Point2f(0, 0));
    const cv::Rect2f box(10, 20, 30, 40);
    EXPECT_EQ(an::core::detectionAnchorPoint({box, an::core::toInt(an::core::ObjectClass::Person), 1.0f, 0}),
              cv::Point2f(25, 60));
    // A car's anchor is three quarters down the box, 20 + 0.75 x 40 = 50; a person's is the bottom
    // centre.
    EXPECT_EQ(an::core::detectionAnchorPoint({box, an::core::toInt(an::core::ObjectClass::Car), 1.0f, 0}),
              cv::Point2f(25, 50));
}

TEST(BoxHelpers, IntersectionOverUnion) {
    struct Case {
        const char* name;
        cv::Rect2f a;
        cv::Rect2f b;
        float iou;
    };
    for (const Case& c : {
             Case{"itself", {0, 0, 10, 10}, {0, 0, 10, 10}, 1.0f},
             Case{"touching", {0, 0, 10, 10}, {10, 0, 10, 10}, 0.0f},
             Case{"half shifted", {0, 0, 10, 10}, {5, 0, 10, 10}, 1.0f / 3.0f},
             Case{"inside", {0, 0, 10, 10}, {0, 0, 5, 10}, 0.5f},
             Case{"two empty", {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f},
             Case{"one empty", {0, 0, 0, 0}, {0, 0, 10, 10}, 0.0f},
             Case{"NaN", {kNaN, 0, 10, 10}, {0, 0, 10, 10}, 0.0f},
             Case{"infinite", {0, 0, kInf, 10}, {0, 0, kInf, 10}, 0.0f},
         }) {
        const float iou = an::core::rectIoU(c.a, c.b);
        // Empty, NaN and infinite boxes must give 0, never NaN.
        EXPECT_FALSE(std::isnan(iou)) << c.name;
        EXPECT_NEAR(iou, c.iou, 1e-6f) << c.name;
    }
}

TEST(BoxHelpers, OverlapNeedsASharedArea) {
    // An overlap of 0.5 x 0.5 is enough; touching edges or a zero width share no area.
    EXPECT_TRUE(an::core::rectsOverlap({0, 0, 10, 10}, {9.5f, 9.5f, 10, 10}));
    EXPECT_FALSE(an::core::rectsOverlap({0, 0, 10, 10}, {10, 0, 10, 10}));  // touching
    EXPECT_FALSE(an::core::rectsOverlap({0, 0, 10, 10}, {2, 2, 0, 5}));     // no width
    EXPECT_FALSE(an::core::rectsOverlap({kNaN, 0, 10, 10}, {0, 0, 10, 10}));
}

// Rounding comes before cutting: a box cut to a 427-pixel-wide image first
// (x + width = 427.5 after cutting 1.5 px off) would round to one pixel past
// the edge.
TEST(BoxHelpers, RoundedBoxesInsideAnImage) {
    // Each field is rounded on its own, halves to even: 1.5 to 2, 2.5 to 2, 3.49 to 3 and 4.51 to
    // 5.
    EXPECT_EQ(an::core::roundRect({1.5f, 2.5f, 3.49f, 4.51f}), cv::Rect(2, 2, 3, 5));  // halves to even
    // Non-finite fields become 0, and a huge one becomes the bounded value shown.
    EXPECT_EQ(an::core::roundRect({kNaN, kInf, -kInf, 1e20f}), cv::Rect(0, 0, 0, 1073741824));
    const cv::Size size(427, 240);
    struct Case {
        const char* name;
        cv::Rect2f box;
        cv::Rect inside;
    };
    for (const Case& c : {
             // 30.5 rounds to 30 by the half-to-even rule.
             Case{"inside", {10.4f, 20.6f, 30.5f, 40.2f}, {10, 21, 30, 40}},
             Case{"over the right edge", {1.5f, 50, 425.5f, 50}, {2, 50, 425, 50}},
             Case{"over the top-left corner", {-5.4f, -3, 10, 10}, {0, 0, 5, 7}},
             Case{"outside", {500, 10, 20, 20}, {0, 0, 0, 0}},
             Case{"not finite", {kNaN, 10, 20, 20}, {0, 10, 20, 20}},
             Case{"huge", {-1e20f, -1e20f, 1e30f, 1e30f}, {0, 0, 427, 240}},
         }) {
        const cv::Rect inside = an::core::roundRectInside(c.box, size);
        EXPECT_EQ(inside, c.inside) << c.name;
        // Whatever the input, the result lies within the image.
        EXPECT_EQ(inside & cv::Rect(cv::Point(0, 0), size), inside) << c.name;
    }
}

// --- share of a box inside a polygon ----------------------------------------

TEST(BoxShareInPolygon, WholeNoneAndHalfInBothOrientations) {
    struct Case {
        const char* name;
        cv::Rect2f box;
        float share;
    };
    const std::vector<Case> cases{
        {"inside", {10, 10, 20, 20}, 1.0f},
        {"the zone itself", {0, 0, 100, 100}, 1.0f},
        {"outside", {200, 10, 20, 20}, 0.0f},
        {"touching from outside", {100, 10, 20, 20}, 0.0f},
        {"zero width", {10, 10, 0, 20}, 0.0f},
        {"half across the right edge", {90, 10, 20, 20}, 0.5f},
        {"half across the top edge", {10, -10, 20, 20}, 0.5f},
        {"quarter over a corner", {90, 90, 20, 20}, 0.25f},
        {"covering the zone", {-100, -100, 400, 400}, 1.0f / 16.0f},
        {"negative width", {30, 10, -20, 20}, 1.0f},
    };
    Polygon closed = kSquare;
    closed.push_back(kSquare.front());
    // A copy closed by repeating its first vertex must give the same shares.
    for (const Polygon& zone : {kSquare, kSquareReversed, closed}) {
        for (const Case& c : cases) {
            EXPECT_NEAR(an::core::boxAreaPortionInsidePolygon(c.box, zone), c.share, 1e-5f) << c.name;
        }
    }
}

TEST(BoxShareInPolygon, ConcaveZonesAndTriangles) {
    // An L: the square without its top-right quarter.
    const Polygon ell{{0, 0}, {50, 0}, {50, 50}, {100, 50}, {100, 100}, {0, 100}};
    Polygon ellReversed(ell.rbegin(), ell.rend());
    const Polygon triangle{{0, 0}, {100, 0}, {0, 100}};
    struct Case {
        const char* name;
        const Polygon* zone;
        cv::Rect2f box;
        float share;
    };
    for (const Case& c : {
             Case{"in the notch", &ell, {60, 10, 20, 20}, 0.0f},
             Case{"notch reversed", &ellReversed, {60, 10, 20, 20}, 0.0f},
             Case{"across the notch", &ell, {40, 40, 20, 20}, 0.75f},
             Case{"across reversed", &ellReversed, {40, 40, 20, 20}, 0.75f},
             Case{"in the foot", &ell, {10, 60, 80, 30}, 1.0f},
             Case{"over the hypotenuse", &triangle, {0, 0, 100, 100}, 0.5f},
             Case{"under the hypotenuse", &triangle, {10, 10, 20, 20}, 1.0f},
         }) {
        EXPECT_NEAR(an::core::boxAreaPortionInsidePolygon(c.box, *c.zone), c.share, 1e-5f) << c.name;
    }
}

// Whatever shortcut the share takes must agree with the overlay's own area.
TEST(BoxShareInPolygon, AgreesWithTheIntersectionRings) {
    const std::vector<Polygon> zones{
        kSquare,
        kSquareReversed,
        {{10, 0}, {90, 10}, {100, 90}, {0, 80}},                     // convex quadrilateral
        {{0, 0}, {50, 0}, {50, 50}, {100, 50}, {100, 100}, {0, 100}},  // concave
        {{50, 0}, {60, 40}, {100, 50}, {60, 60}, {50, 100}, {40, 60}, {0, 50}, {40, 40}},  // star
    };
    // The fixed seed repeats the same boxes each run. Widths and heights of at least 1 keep the
    // area positive for the division.
    cv::RNG rng(17);
    for (size_t z = 0; z < zones.size(); ++z) {
        for (int i = 0; i < 300; ++i) {
            const cv::Rect2f box(rng.uniform(-20.0f, 110.0f), rng.uniform(-20.0f, 110.0f), rng.uniform(1.0f, 60.0f),
                                 rng.uniform(1.0f, 60.0f));
            double inside = 0.0;
            for (const Polygon& ring : an::core::intersectRectWithPolygon(box, zones[z])) {
                inside += cv::contourArea(ring);
            }
            // Capped at 1, as the share is, so the ring areas and the share can be compared.
            const double expected = std::min(1.0, inside / box.area());
            EXPECT_NEAR(an::core::boxAreaPortionInsidePolygon(box, zones[z]), expected, 1e-4)
                << "zone " << z << " box " << box;
        }
    }
}

TEST(BoxShareInPolygon, IntersectionRingsAreClosedAndEmptyForTooFewPoints) {
    const auto rings = an::core::intersectRectWithPolygon({90, 10, 20, 20}, kSquareReversed);
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].front(), rings[0].back());
    // The box overlaps the square on x 90 to 100 and y 10 to 30, which is 10 x 20 = 200.
    EXPECT_NEAR(cv::contourArea(rings[0]), 200.0, 1e-3);
    // A polygon with two points has no area, so there are no rings and the share is 0.
    EXPECT_TRUE(an::core::intersectRectWithPolygon({0, 0, 10, 10}, {{0, 0}, {10, 10}}).empty());
    EXPECT_TRUE(an::core::intersectRectWithPolygon({200, 0, 10, 10}, kSquare).empty());
    EXPECT_EQ(an::core::boxAreaPortionInsidePolygon({0, 0, 10, 10}, {{0, 0}, {10, 10}}), 0.0f);
}

// --- 2-D primitives ---------------------------------------------------------

TEST(Primitives, VectorsAndLines) {
    // The sign gives the turn: x1 y2 - y1 x2 is 1 one way and -1 the other.
    EXPECT_FLOAT_EQ(an::core::cross2d({1, 0}, {0, 1}), 1.0f);
    EXPECT_FLOAT_EQ(an::core::cross2d({0, 1}, {1, 0}), -1.0f);
    // The cosine ignores length: (2, 2) and (1, 1) give 1.
    EXPECT_NEAR(an::core::cosAngle({1, 0}, {0, 3}), 0.0f, 1e-7f);
    EXPECT_NEAR(an::core::cosAngle({2, 2}, {1, 1}), 1.0f, 1e-6f);
    EXPECT_NEAR(an::core::cosAngle({1, 0}, {-1, 0}), -1.0f, 1e-6f);
    EXPECT_DOUBLE_EQ(an::core::squaredLength({3, 4}), 25.0);
    // The slope is (7 - 3) / (3 - 1) = 2 and the intercept is 3 - 2 x 1 = 1, returned as first and
    // second.
    const auto line = an::core::lineThroughPoints({1, 3}, {3, 7});
    EXPECT_FLOAT_EQ(line.first, 2.0f);
    EXPECT_FLOAT_EQ(line.second, 1.0f);
    EXPECT_EQ(an::core::lineThroughPoints(an::core::Segment{{1, 3}, {3, 7}}), line);
}

TEST(Primitives, SegmentIntersection) {
    struct Case {
        const char* name;
        cv::Point2f a, b, c, d;
        bool meet;
        cv::Point2f at;
    };
    for (const Case& c : {
             Case{"cross", {0, 0}, {10, 10}, {0, 10}, {10, 0}, true, {5, 5}},
             Case{"end on segment", {0, 0}, {10, 0}, {5, 0}, {5, 5}, true, {5, 0}},
             Case{"short of it", {0, 0}, {10, 0}, {5, 1}, {5, 5}, false, {}},
             Case{"parallel", {0, 0}, {10, 0}, {0, 1}, {10, 1}, false, {}},
             Case{"collinear", {0, 0}, {10, 0}, {5, 0}, {15, 0}, false, {}},
         }) {
        cv::Point2f point(-1, -1);
        // The out point is written only when the segments meet. Parallel and collinear segments
        // both report no meeting and leave (-1, -1) in place.
        EXPECT_EQ(an::core::segmentIntersection(c.a, c.b, c.c, c.d, point), c.meet) << c.name;
        if (c.meet) {
            EXPECT_NEAR(point.x, c.at.x, 1e-5f) << c.name;
            EXPECT_NEAR(point.y, c.at.y, 1e-5f) << c.name;
        } else {
            EXPECT_EQ(point, cv::Point2f(-1, -1)) << c.name;
        }
    }
}

TEST(Primitives, StrictCrossingsAndDirection) {
    // A horizontal line from (0, 5) to (10, 5), crossed downwards and upwards.
    const cv::Point2f p0(0, 5), p1(10, 5);
    const cv::Point2f above(5, 0), below(5, 10);
    EXPECT_TRUE(an::core::segmentsCross(p0, p1, above, below));
    // A segment that only ends on the line does not count as crossing.
    EXPECT_FALSE(an::core::segmentsCross(p0, p1, above, {5, 5}));  // only touching
    EXPECT_FALSE(an::core::segmentsCross(p0, p1, {20, 0}, {20, 10}));

    // The direction (0, 1) points down: a crossing that ends below goes with
    // it (side 0), one that ends above goes against it (side 1).
    const cv::Point2f down(0, 1);
    // The result is false only when the point lies strictly on the side the direction points to; a
    // point on the line gives true.
    EXPECT_FALSE(an::core::isOnDirectionSide(p0, p1, down, below));
    EXPECT_TRUE(an::core::isOnDirectionSide(p0, p1, down, above));
    EXPECT_TRUE(an::core::isOnDirectionSide(p0, p1, down, {3, 5}));  // on the line
    EXPECT_TRUE(an::core::isOnDirectionSide(p0, p1, {0, -1}, below));

    struct Case {
        const char* name;
        cv::Point2f from, to, direction;
        bool any;
        bool result;
        int side;
    };
    for (const Case& c : {
             Case{"with the direction", above, below, down, false, true, 0},
             Case{"against it", below, above, down, false, false, 1},
             Case{"against it, any", below, above, down, true, true, 1},
             Case{"no direction", above, below, {0, 0}, false, false, 2},
             Case{"no direction, any", above, below, {0, 0}, true, true, 2},
             Case{"no crossing", {20, 0}, {20, 10}, down, true, false, 2},
         }) {
        int side = -1;
        // side is 0 with the direction, 1 against it and 2 when there is no direction or no
        // crossing. With any set, crossings against the direction or with no direction also return
        // true.
        EXPECT_EQ(an::core::segmentCrossesInDirection(p0, p1, c.from, c.to, c.direction, c.any, side), c.result)
            << c.name;
        EXPECT_EQ(side, c.side) << c.name;
    }
}

TEST(Primitives, TheSideOfADirectionDoesNotDependOnItsLength) {
    // The line from (0, 5) to (10, 10), and the direction (1, 1) on the side
    // of (0, 15); every multiple of it, from the smallest float to the
    // largest, lies on that side as well, and its opposite on the other.
    const cv::Point2f p0(0, 5), p1(10, 10);
    const float largest = std::numeric_limits<float>::max();
    struct Case {
        cv::Point2f point;
        bool result;
    };
    const std::vector<Case> points = {
        {{0, 15}, false},      // the direction's side
        {{0, 5.001f}, false},  // just on it
        {{10, 0}, true},       // the other side
        {{0, -5}, true},
    };
    // At these extremes a float product of coordinates would overflow or round to zero, yet every
    // direction must give the same sides.
    for (const cv::Point2f direction : {cv::Point2f(1, 1), cv::Point2f(3e38f, 3e38f), cv::Point2f(largest, largest),
                                        cv::Point2f(1e30f, 1e30f), cv::Point2f(1e-44f, 1e-44f)}) {
        for (const Case& c : points) {
            EXPECT_EQ(an::core::isOnDirectionSide(p0, p1, direction, c.point), c.result)
                << "direction " << direction << ", point " << c.point;
            EXPECT_EQ(an::core::isOnDirectionSide(p0, p1, -direction, c.point), !c.result)
                << "direction " << -direction << ", point " << c.point;
        }
        // The line rises 0.5 per unit of x, so at x 20 it is at y 15 and this point lies on it.
        EXPECT_TRUE(an::core::isOnDirectionSide(p0, p1, direction, {20, 15})) << "on the line, " << direction;
    }
}

TEST(Primitives, CountSegmentCrossingsAbovePoint) {
    const std::vector<cv::Point2f> polyline{{0, 10}, {20, 10}, {20, 30}, {40, 30}};
    // Only segments above the point (smaller y) that span its x are counted. The first segment, at
    // y 10, is above (10, 15).
    EXPECT_EQ(an::core::countSegmentCrossings({10, 15}, polyline), 1);  // below the first segment
    EXPECT_EQ(an::core::countSegmentCrossings({10, 5}, polyline), 0);   // above it
    // The third segment, y 30 from x 20 to 40, is above (30, 40).
    EXPECT_EQ(an::core::countSegmentCrossings({30, 40}, polyline), 1);
    // The last point is not joined back to the first.
    EXPECT_EQ(an::core::countSegmentCrossings({10, 100}, {{0, 10}, {20, 10}, {20, 50}}), 1);
    EXPECT_EQ(an::core::countSegmentCrossings({10, 15}, {{0, 10}}), 0);
    EXPECT_EQ(an::core::countSegmentCrossings({10, 15}, {}), 0);
}

}  // namespace
