// AnalyticParams as a host fills and copies it: block defaults, deep copies,
// block equality.

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "api/analytic_api.h"

namespace an::v1 {
namespace {

// Sets every lane field to a non-default value, so that equality and copy checks see differences
// in any field; the normalized points are the pixel points divided by 200.
RoadLane lane(const std::string& id) {
    RoadLane result;
    result.id = id;
    result.points = {{0, 0}, {100, 0}, {100, 50}};
    result.normalizedPoints = {{0, 0}, {0.5f, 0}, {0.5f, 0.25f}};
    result.normalized = true;
    result.direction = {1, 0};
    return result;
}

TEST(ParamBlocks, DefaultsOfTheBlockConstructors) {
    // Only the lanes, the minimum of slow vehicles and the speed are given, so the jam duration
    // and box share checked below are the constructor's defaults.
    const TrafficJamSettings jam({lane("a")}, 3, 15);
    EXPECT_EQ(jam.minSlowVehicles, 3);
    EXPECT_EQ(jam.slowSpeedKmh, 15);
    EXPECT_EQ(jam.jamDurationSec, 10);
    EXPECT_EQ(jam.minBoxShareInLane, 0.0f);

    StaticObstacle obstacle;
    obstacle.id = "o";
    const RoadAccidentSettings accident({lane("a")}, {obstacle});
    // Gathering the seven integer defaults into one vector lets a single comparison report all of
    // them when any one differs.
    EXPECT_EQ(std::vector<int32_t>({accident.scoreThreshold, accident.witnessDurationSec, accident.dangerZoneWeight,
                                    accident.stopWeight, accident.pedestriansAroundWeight,
                                    accident.vehiclesOverlapWeight, accident.speedSpikeWeight}),
              std::vector<int32_t>({20, 180, 16, 7, 7, 5, 7}));
    ASSERT_EQ(accident.staticObstacles.size(), 1u);

    const LostCargoSettings cargo({lane("a")});
    EXPECT_EQ(std::vector<float>({cargo.minConfidence, cargo.minCargoWidth, cargo.maxCargoWidth,
                                  cargo.minCargoHeight, cargo.maxCargoHeight}),
              std::vector<float>({0.5f, 0.1f, 5.0f, 0.1f, 5.0f}));

    const WrongDirectionSettings wrong({lane("a")});
    EXPECT_EQ(wrong.minAngle, 150.0f);
    EXPECT_EQ(wrong.boxAreaPortionInsideLaneForEventRaise, 0.05f);
    EXPECT_TRUE(wrong.extraSet.empty());

    // No arguments at all: both members checked below come from the default constructor.
    const PairSettings pair;
    EXPECT_EQ(pair.first, 25);
    EXPECT_EQ(pair.second, 300);
}

TEST(AnalyticParamsCopy, EveryBlockIsCopiedAndOwnedByTheCopy) {
    AnalyticParams source;
    source.analyticId = "jam-1";
    source.reservedName = "north";
    source.attachImages = true;
    // Every argument is given here, so minBoxShareInLane is 0.3 rather than the default 0; the
    // check on the copy's value relies on that difference.
    source.trafficJam = std::make_unique<TrafficJamSettings>(std::vector<RoadLane>{lane("L1")}, 2, 20, 30, 0.3f);
    source.statistics = std::make_unique<StatisticsSettings>(std::vector<RoadLane>{lane("S")}, 60.0);
    // One NamedValue with the key "k" whose value begins 1, 2, 3.
    source.namedValuesBlock = std::make_unique<std::vector<NamedValue>>(std::vector<NamedValue>{{"k", {{1, 2, 3}}}});
    source.levelBlock = std::make_unique<float>(0.75f);
    source.crossingBlock = std::make_unique<CrossingSettings>();
    FlaggedPolygon flagged;
    flagged.id = "f";
    flagged.secondFlag = 1;
    source.crossingBlock->polygons.push_back(flagged);

    const AnalyticParams copy(source);
    EXPECT_EQ(copy.analyticId, "jam-1");
    EXPECT_EQ(copy.reservedName, "north");
    EXPECT_TRUE(copy.attachImages);
    ASSERT_TRUE(copy.trafficJam && copy.statistics && copy.namedValuesBlock && copy.levelBlock && copy.crossingBlock);
    // Different addresses show the block was cloned into a new object, not shared with the source.
    EXPECT_NE(copy.trafficJam.get(), source.trafficJam.get());
    EXPECT_EQ(copy.trafficJam->minBoxShareInLane, 0.3f);
    EXPECT_EQ(*copy.trafficJam, *source.trafficJam);
    EXPECT_EQ(*copy.statistics, *source.statistics);
    EXPECT_EQ(*copy.namedValuesBlock, *source.namedValuesBlock);
    EXPECT_EQ(*copy.levelBlock, 0.75f);
    EXPECT_EQ(*copy.crossingBlock, *source.crossingBlock);
    // Absent blocks stay absent.
    EXPECT_FALSE(copy.overspeed);
    EXPECT_FALSE(copy.sterileArea);
    EXPECT_FALSE(copy.doubleBlock);

    // Nothing is shared: changing the copy's lane leaves the source's alone.
    AnalyticParams changed(source);
    // If the copy shared its lane storage with the source, these writes would show through source
    // below.
    changed.trafficJam->lanes[0].points[0] = {5, 5};
    changed.trafficJam->lanes[0].id = "other";
    EXPECT_EQ(source.trafficJam->lanes[0].points[0], cv::Point2f(0, 0));
    EXPECT_EQ(source.trafficJam->lanes[0].id, "L1");

    // Assignment copies deeply as well, and replaces what was there.
    AnalyticParams assigned;
    // The target starts with an overspeed block that the source lacks; it must be gone afterwards,
    // so assignment replaces all blocks rather than merging them.
    assigned.overspeed = std::make_unique<OverspeedSettings>();
    assigned = source;
    EXPECT_FALSE(assigned.overspeed);
    ASSERT_TRUE(assigned.trafficJam);
    EXPECT_NE(assigned.trafficJam.get(), source.trafficJam.get());
    EXPECT_EQ(*assigned.trafficJam, *source.trafficJam);
}

TEST(ParamBlocks, Equality) {
    // The last argument is the class set, which differs between a and b while every other field
    // matches.
    WrongDirectionSettings a({lane("w")}, 120.0f, 0.1f, {0});
    WrongDirectionSettings b({lane("w")}, 120.0f, 0.1f, {2, 4});
    EXPECT_TRUE(a == b);  // the class set is not compared
    b.minAngle = 121.0f;
    EXPECT_TRUE(a != b);

    // The same three classes given in another order.
    SterileAreaSettings s1({lane("z")}, {0, 2, 5}, 3, 0.5f, 0, 0);
    SterileAreaSettings s2({lane("z")}, {5, 0, 2}, 3, 0.5f, 0, 0);
    EXPECT_TRUE(s1 == s2);  // sets compare as sets
    s2.classes.insert(1);
    EXPECT_FALSE(s1 == s2);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN is the box share; since it is unequal to itself, the block is unequal to itself.
    TrafficJamSettings j1({}, 1, 2, 3, nan);
    EXPECT_FALSE(j1 == j1);  // a NaN never compares equal
    StatisticsSettings st1({lane("x")}, 1.0);
    StatisticsSettings st2({lane("x")}, 1.0);
    st2.lanes[0].direction = {0, 1};
    EXPECT_FALSE(st1 == st2);  // lanes compare with their direction

    NamedValue n1{"n", {}};
    NamedValue n2{"n", {}};
    // A change in one element of the value alone must make the two unequal.
    n2.value[15] = 1;
    EXPECT_FALSE(n1 == n2);
}

// A value of the field's type that differs from the one given.
template <class T>
T changed(const T& value) {
    // bool is tested before the arithmetic branch because it is arithmetic too: true + 1.5 is 2.5,
    // which casts back to true and would change nothing.
    if constexpr (std::is_same_v<T, bool>) {
        return !value;
    } else if constexpr (std::is_arithmetic_v<T>) {
        // For example an int 3 becomes 4.5 and truncates to 4; a float 0.5 becomes 2.0.
        return static_cast<T>(value + 1.5);
    } else if constexpr (std::is_same_v<T, std::unordered_set<int32_t>>) {
        // Class sets get class 7 added.
        T more = value;
        more.insert(7);
        return more;
    } else {
        // Any other field is treated as a vector of elements with an id, such as the lanes; one
        // default element with the id "added" is appended.
        T more = value;
        more.emplace_back();
        more.back().id = "added";
        return more;
    }
}

// Every field in every analytic's table: a block that differs in it alone
// compares unequal (equal where the table says the field is not compared),
// and a copy of the record carries the changed value.
TEST(AnalyticDescriptions, EveryFieldTakesPartInEqualityAndTheDeepCopy) {
    // The lambda runs once per registered analytic, with Settings and the description table taken
    // from that analytic's type.
    forEachAnalytic([](const auto& analytic) {
        using Registered = std::decay_t<decltype(analytic)>;
        using Settings = typename Registered::Settings;
        // Collects each row's key, so that a key listed twice fails the insert below.
        std::set<std::string> keys;
        fields::forEach(Registered::Description::table(), [&](const auto& row) {
            SCOPED_TRACE(std::string(Registered::Description::kind) + "." + row.key);
            EXPECT_TRUE(keys.insert(row.key).second) << "a key given twice";
            Settings base;
            base.lanes = {lane("l")};
            Settings other = base;
            EXPECT_TRUE(other == base);
            // row.member points at the one field of this row, so other differs from base in that
            // field alone.
            other.*row.member = changed(base.*row.member);
            // Unequal is expected for every row except those whose table entry marks the field as
            // not compared.
            EXPECT_EQ(other == base, row.equality == fields::Equality::Ignored);

            AnalyticParams record;
            // analytic.block selects the AnalyticParams member that holds this analytic's settings
            // block.
            record.*analytic.block = std::make_unique<Settings>(other);
            const AnalyticParams copy(record);
            ASSERT_TRUE(copy.*analytic.block);
            EXPECT_NE((copy.*analytic.block).get(), (record.*analytic.block).get());
            // The changed field must survive the deep copy of the record, including fields that
            // equality ignores.
            EXPECT_TRUE((*(copy.*analytic.block)).*row.member == other.*row.member);
        });
        // Every analytic's table must list its lanes.
        EXPECT_TRUE(keys.count("lanes")) << Registered::Description::kind;
    });
}

}  // namespace
}  // namespace an::v1
