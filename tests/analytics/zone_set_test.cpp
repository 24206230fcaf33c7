// The zone set: normalised zones scaled to the frame size and prepared for
// point tests, made again only when the size changes. Lanes grouped by id.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/core/modules/common/zone_polygons.h"
#include "src/core/modules/common/zone_set.h"

namespace {

using an::core::RoadLane;
using an::core::ZoneSet;

// The normalised square runs from 0.25 to 0.5 of each side and has no pixel points. At 400x400 it
// covers 100..200 on both axes. At 800x400 it covers 200..400 in x and 100..200 in y.
RoadLane normalisedSquare() {
    return RoadLane("norm", {}, {{0.25f, 0.25f}, {0.5f, 0.25f}, {0.5f, 0.5f}, {0.25f, 0.5f}}, true, {1.0f, 0.0f});
}

// The pixel square covers 10..30 on both axes and has no normalised points, so no frame size
// changes it.
RoadLane pixelSquare() {
    return RoadLane("pixels", {{10, 10}, {30, 10}, {30, 30}, {10, 30}}, {}, false, {0.0f, 1.0f});
}

TEST(ZoneSet, NormalisedZonesFollowTheFrameSizeAndArePreparedAgainOnlyWhenItChanges) {
    ZoneSet set({normalisedSquare(), pixelSquare()});
    ASSERT_EQ(set.size(), 2u);
    // Before the first fitTo, the normalised zone has no pixel polygon, so even a point that will
    // later be inside is rejected.
    EXPECT_FALSE(set.prepared()[0].containsStrictly({150, 100})) << "no pixels before the first frame";
    EXPECT_EQ(set.frameSize(), cv::Size(-1, -1)) << "no frame yet";

    struct Step {
        cv::Size size;
        bool remade;
        cv::Point2f inside;   // of the normalised zone at this size
        cv::Point2f outside;
    };
    // The first 400x400 call builds the polygons. The repeated size returns false. 800x400 builds
    // them again. At that size (150,150) falls left of x=200, so the former inside point is now
    // outside.
    const std::vector<Step> steps = {
        {{400, 400}, true, {150, 150}, {250, 150}},
        {{400, 400}, false, {150, 150}, {250, 150}},
        {{800, 400}, true, {300, 150}, {150, 150}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.size.width << "x" << step.size.height);
        EXPECT_EQ(set.fitTo(step.size), step.remade);
        EXPECT_EQ(set.frameSize(), step.size);
        EXPECT_TRUE(set.prepared()[0].containsStrictly(step.inside));
        EXPECT_FALSE(set.prepared()[0].containsStrictly(step.outside));
        // The prepared polygon holds exactly the scaled points the zone stores.
        EXPECT_EQ(set.prepared()[0].points(), set.zones()[0].points);
        // The pixel zone keeps its polygon at every size.
        EXPECT_TRUE(set.prepared()[1].containsStrictly({20, 20}));
        EXPECT_EQ(set.zones()[1].points.size(), 4u);
    }
    // The corner (0.5, 0.5) on 800x400 scales to (0.5*800, 0.5*400) = (400, 200).
    EXPECT_EQ(set.zones()[0].points[2], cv::Point2f(400, 200));
}

TEST(LaneGroups, OneGroupPerIdInTheOrderOfItsFirstLaneWithItsLanesInOrder) {
    // Every lane has the same triangle, so only the id tells the groups apart.
    const auto lane = [](const std::string& id) { return RoadLane(id, {{0, 0}, {1, 0}, {1, 1}}, {}, false, {}); };
    const auto groups =
        an::core::groupLanesById({lane("b"), lane("a"), lane("b"), lane(""), lane("c"), lane("a"), lane("b")});
    // There are four distinct ids: b, a, the empty string and c. The empty id forms a group of its
    // own. Groups follow the order in which each id first appears, and the lane numbers are
    // positions in the input list.
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].id, "b");
    EXPECT_EQ(groups[0].lanes, (std::vector<std::size_t>{0, 2, 6}));
    EXPECT_EQ(groups[1].id, "a");
    EXPECT_EQ(groups[1].lanes, (std::vector<std::size_t>{1, 5}));
    EXPECT_EQ(groups[2].id, "");
    EXPECT_EQ(groups[2].lanes, (std::vector<std::size_t>{3}));
    EXPECT_EQ(groups[3].id, "c");
    EXPECT_EQ(groups[3].lanes, (std::vector<std::size_t>{4}));
    // An empty lane list gives no groups.
    EXPECT_TRUE(an::core::groupLanesById({}).empty());
}

}  // namespace
