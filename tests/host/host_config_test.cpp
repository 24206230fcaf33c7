// The JSON configuration of an-host: every analytic kind lands in its
// parameter block field by field, defaults apply where the blocks have them,
// each field takes only its values (all of which the library takes too),
// mistakes and keys given twice are reported with their place, and the
// calibration forms agree.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/analytic_api.h"
#include "src/core/tracking/tracker_analytic.h"
#include "support/test_models.h"
#include "support/test_support.h"
#include "tools/an-host/host_config.h"

namespace {

using an::host::ConfigError;
using an::host::HostConfig;
using an::host::parseConfig;
using nlohmann::json;
using testing::HasSubstr;

// The message a reading refuses with, "(accepted)" when it takes it.
template <class Read>
std::string refusal(Read&& read) {
    try {
        read();
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "(accepted)";
}

an::v1::RoadLane lane(const std::string& id, std::vector<cv::Point2f> points, cv::Point2f direction = {0, 0}) {
    an::v1::RoadLane l;
    l.id = id;
    l.points = std::move(points);
    l.direction = direction;
    return l;
}

const json kLaneJson = {{"id", "lane-1"}, {"points", {{10, 20}, {300, 20}, {300, 200}, {10, 200}}}, {"direction", {0, 1}}};

// A JSON array of the values (a braced list of one object would copy it).
json list(std::initializer_list<json> values) {
    json array = json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
}

std::vector<an::v1::RoadLane> expectedLanes() {
    return {lane("lane-1", {{10, 20}, {300, 20}, {300, 200}, {10, 200}}, {0, 1})};
}

// Number of the analytics' blocks present.
int blocksPresent(const an::v1::AnalyticParams& p) {
    int present = 0;
    an::v1::forEachAnalytic([&](const auto& analytic) { present += p.*analytic.block ? 1 : 0; });
    return present;
}

HostConfig parseOne(const std::string& kind, const json& settings, bool attachImages = true) {
    return parseConfig({{"analytics", {{{"id", "a1"}, {"kind", kind}, {"attachImages", attachImages}, {"settings", settings}}}}});
}

struct KindCase {
    std::string kind;
    json settings;
    std::function<void(const an::v1::AnalyticParams&)> check;
};

std::vector<KindCase> kindCases() {
    std::vector<KindCase> cases;
    cases.push_back({"sterileArea",
                     {{"lanes", {kLaneJson}},
                      {"classes", {0, "Person", "Animal"}},
                      {"previewDelaySec", 5},
                      {"minConfidence", 0.4},
                      {"maxWidth", 3.5},
                      {"maxHeight", 2.5}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.sterileArea);
                         EXPECT_EQ(*p.sterileArea,
                                   an::v1::SterileAreaSettings(expectedLanes(), {0, 2, 5}, 5, 0.4f, 3.5f, 2.5f));
                     }});
    cases.push_back({"lostCargo",
                     {{"lanes", {kLaneJson}},
                      {"minConfidence", 0.6},
                      {"minCargoWidth", 0.2},
                      {"maxCargoWidth", 4},
                      {"minCargoHeight", 0.3},
                      {"maxCargoHeight", 3}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.lostCargo);
                         EXPECT_EQ(*p.lostCargo, an::v1::LostCargoSettings(expectedLanes(), 0.6f, 0.2f, 4.0f, 0.3f, 3.0f));
                     }});
    cases.push_back({"vehicleStop",
                     {{"lanes", {kLaneJson}},
                      {"maxWidthM", 3},
                      {"maxHeightM", 6},
                      {"stopDurationSec", 12.5},
                      {"ignoreInJammedLane", true}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.vehicleStop);
                         EXPECT_EQ(*p.vehicleStop, an::v1::VehicleStopSettings(expectedLanes(), 3.0f, 6.0f, 12.5f, true));
                     }});
    cases.push_back({"wrongDirection",
                     {{"lanes", {kLaneJson}},
                      {"minAngle", 120},
                      {"boxAreaPortionInsideLaneForEventRaise", 0.25},
                      {"extraSet", {"Car", 4}}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.wrongDirection);
                         EXPECT_EQ(*p.wrongDirection, an::v1::WrongDirectionSettings(expectedLanes(), 120.0f, 0.25f));
                         // Equality leaves the set out: compared here.
                         EXPECT_EQ(p.wrongDirection->extraSet, (std::unordered_set<int32_t>{0, 4}));
                     }});
    cases.push_back({"trafficJam",
                     {{"lanes", {kLaneJson}},
                      {"minSlowVehicles", 4},
                      {"slowSpeedKmh", 15},
                      {"jamDurationSec", 30},
                      {"minBoxShareInLane", 0.3}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.trafficJam);
                         EXPECT_EQ(*p.trafficJam, an::v1::TrafficJamSettings(expectedLanes(), 4, 15, 30, 0.3f));
                     }});
    cases.push_back({"averageSpeedDecrease",
                     {{"lanes", {kLaneJson}},
                      {"thresholdKmh", 30},
                      {"windowSec", 60},
                      {"minSamples", 5},
                      {"hysteresisKmh", 4}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.averageSpeedDecrease);
                         EXPECT_EQ(*p.averageSpeedDecrease,
                                   an::v1::AverageSpeedDecreaseSettings(expectedLanes(), 30, 60, 5, 4));
                     }});
    cases.push_back({"roadAccident",
                     {{"lanes", {kLaneJson}},
                      {"staticObstacles", {{{"id", "pole"}, {"points", {{1, 1}, {5, 1}, {5, 5}}}}}},
                      {"scoreThreshold", 15},
                      {"witnessDurationSec", 120},
                      {"dangerZoneWeight", 10},
                      {"stopWeight", 8},
                      {"pedestriansAroundWeight", 6},
                      {"vehiclesOverlapWeight", 4},
                      {"speedSpikeWeight", 3}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.roadAccident);
                         an::v1::StaticObstacle pole;
                         pole.id = "pole";
                         pole.points = {{1, 1}, {5, 1}, {5, 5}};
                         EXPECT_EQ(*p.roadAccident,
                                   an::v1::RoadAccidentSettings(expectedLanes(), {pole}, 15, 120, 10, 8, 6, 4, 3));
                     }});
    cases.push_back({"overspeed",
                     {{"lanes", {kLaneJson}}, {"speedLimitKmh", 60}, {"minIntervalSec", 10}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.overspeed);
                         EXPECT_EQ(*p.overspeed, an::v1::OverspeedSettings(expectedLanes(), 60, 10));
                     }});
    cases.push_back({"vehicleTransit",
                     {{"lanes", {kLaneJson}}, {"mode", 1}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.vehicleTransit);
                         EXPECT_EQ(*p.vehicleTransit, an::v1::VehicleTransitSettings(expectedLanes(), 1));
                     }});
    cases.push_back({"statistics",
                     {{"lanes", {kLaneJson}}, {"intervalSec", 300.5}},
                     [](const an::v1::AnalyticParams& p) {
                         ASSERT_TRUE(p.statistics);
                         EXPECT_EQ(*p.statistics, an::v1::StatisticsSettings(expectedLanes(), 300.5));
                     }});
    return cases;
}

TEST(HostConfig, EveryAnalyticKindFillsItsOwnBlockFieldByField) {
    const auto cases = kindCases();
    ASSERT_EQ(cases.size(), an::host::analyticKinds().size()) << "a kind without a case";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const HostConfig config = parseOne(c.kind, c.settings);
        ASSERT_EQ(config.analytics.size(), 1u);
        const auto& analytic = config.analytics[0];
        EXPECT_EQ(analytic.kind, c.kind);
        EXPECT_EQ(analytic.params.analyticId, "a1");
        EXPECT_TRUE(analytic.params.attachImages);
        EXPECT_EQ(blocksPresent(analytic.params), 1);
        c.check(analytic.params);
    }
}

TEST(HostConfig, LeftOutFieldsTakeTheBlockDefaults) {
    const json lanesOnly = {{"lanes", {kLaneJson}}};
    auto config = parseOne("lostCargo", lanesOnly, false);
    EXPECT_EQ(*config.analytics[0].params.lostCargo, an::v1::LostCargoSettings(expectedLanes()));
    EXPECT_FALSE(config.analytics[0].params.attachImages);

    config = parseOne("wrongDirection", lanesOnly);
    EXPECT_EQ(*config.analytics[0].params.wrongDirection, an::v1::WrongDirectionSettings(expectedLanes()));

    config = parseOne("roadAccident", lanesOnly);
    EXPECT_EQ(*config.analytics[0].params.roadAccident, an::v1::RoadAccidentSettings(expectedLanes(), {}));

    config = parseOne("trafficJam", {{"lanes", {kLaneJson}}, {"minSlowVehicles", 3}, {"slowSpeedKmh", 10}});
    EXPECT_EQ(*config.analytics[0].params.trafficJam, an::v1::TrafficJamSettings(expectedLanes(), 3, 10));

    // It has no effect: a vehicle raises one event at most.
    config = parseOne("overspeed", {{"lanes", {kLaneJson}}, {"speedLimitKmh", 60}});
    EXPECT_EQ(*config.analytics[0].params.overspeed, an::v1::OverspeedSettings(expectedLanes(), 60, 0));
}

// Whole-number fields take numbers without a fraction in any JSON form.
TEST(HostConfig, WholeNumbersMayBeWrittenWithAFractionOfNothing) {
    auto config = parseOne("overspeed", {{"lanes", {kLaneJson}}, {"speedLimitKmh", 60.0}, {"minIntervalSec", 1e1}});
    EXPECT_EQ(*config.analytics[0].params.overspeed, an::v1::OverspeedSettings(expectedLanes(), 60, 10));
    json settings = {{"lanes", {kLaneJson}}, {"classes", {2.0}}, {"previewDelaySec", 4.0}, {"minConfidence", 0.5},
                     {"maxWidth", 0}, {"maxHeight", 0}};
    config = parseOne("sterileArea", settings);
    EXPECT_EQ(config.analytics[0].params.sterileArea->previewDelaySec, 4);
    EXPECT_EQ(config.analytics[0].params.sterileArea->classes, (std::unordered_set<int32_t>{2}));
    settings["previewDelaySec"] = 9.3e18;  // beyond int64
    EXPECT_THAT(refusal([&] { parseOne("sterileArea", settings); }),
                HasSubstr("previewDelaySec: the value 9.3e+18 is out of range"));
    settings["previewDelaySec"] = -0.0;
    EXPECT_EQ(parseOne("sterileArea", settings).analytics[0].params.sterileArea->previewDelaySec, 0);
}

TEST(HostConfig, TopLevelSettingsAndTheirDefaults) {
    HostConfig config = parseConfig(json::object());
    EXPECT_EQ(config.streamId, "camera");
    EXPECT_EQ(config.queueCapacity, an::v1::AnalyticsApiSettings{}.queueCapacity);
    EXPECT_EQ(config.detectorQueueCapacity, an::v1::AnalyticsApiSettings{}.detectorQueueCapacity);
    EXPECT_FALSE(config.calibration);
    EXPECT_TRUE(config.analytics.empty());

    config = parseConfig({{"streamId", "gate"}, {"queueCapacity", 3}, {"detectorQueueCapacity", 1},
                          {"_comment", "keys starting with _ are ignored"}, {"calibration", nullptr}});
    EXPECT_EQ(config.streamId, "gate");
    EXPECT_EQ(config.queueCapacity, 3);
    EXPECT_EQ(config.detectorQueueCapacity, 1);
    EXPECT_FALSE(config.calibration);
}

struct ErrorCase {
    const char* name;
    json document;
    const char* message;
};

TEST(HostConfig, MistakesNameTheirPlace) {
    const json overspeed = {{"lanes", {kLaneJson}}, {"speedLimitKmh", 60}, {"minIntervalSec", 10}};
    auto analytic = [](json settings, const std::string& kind = "overspeed") {
        return json{{"analytics", {{{"id", "s"}, {"kind", kind}, {"settings", std::move(settings)}}}}};
    };
    auto with = [&](const std::string& key, json value) {
        json s = overspeed;
        s[key] = std::move(value);
        return analytic(s);
    };
    auto without = [&](const std::string& key) {
        json s = overspeed;
        s.erase(key);
        return analytic(s);
    };
    auto lanePoints = [&](json points) {
        json s = overspeed;
        s["lanes"][0]["points"] = std::move(points);
        return analytic(s);
    };
    const std::vector<ErrorCase> cases = {
        // The document itself is named as every message names it.
        {"top-level array", json::array(), "(top level): expected an object, got an array"},
        {"top-level null", nullptr, "(top level): expected an object, got a null"},
        {"top-level number", 42, "(top level): expected an object, got an integer"},
        {"unknown top-level key", {{"stream", "x"}}, "(top level): unknown key \"stream\""},
        {"analytics not a list", {{"analytics", {{"id", "x"}}}}, "analytics: expected an array"},
        {"unknown kind", analytic(overspeed, "teleport"), "analytics[0].kind: unknown analytic kind \"teleport\""},
        {"missing required field", without("speedLimitKmh"),
         "analytics[0].settings: the key \"speedLimitKmh\" is missing"},
        {"misspelt field", with("speedLimit", 50), "analytics[0].settings: unknown key \"speedLimit\""},
        {"text for a number", with("speedLimitKmh", "60"),
         "analytics[0].settings.speedLimitKmh: expected a whole number, got a string"},
        {"fraction for a whole number", with("speedLimitKmh", 60.5),
         "analytics[0].settings.speedLimitKmh: expected a whole number, got 60.5"},
        {"integer out of range", with("speedLimitKmh", 3000000000LL), "speedLimitKmh: the value 3000000000 is out of range"},
        {"whole number out of range", with("speedLimitKmh", 3e9),
         "speedLimitKmh: the value 3000000000.0 is out of range"},
        {"huge number for a whole number", with("minIntervalSec", 1e300), "minIntervalSec: the value 1e+300 is out of range"},
        {"missing settings", {{"analytics", {{{"id", "s"}, {"kind", "overspeed"}}}}}, "the key \"settings\" is missing"},
        {"empty id", {{"analytics", {{{"id", ""}, {"kind", "overspeed"}, {"settings", overspeed}}}}},
         "analytics[0].id: the analytic id is empty"},
        {"two points", lanePoints({{0, 0}, {1, 1}}), "lanes[0].points: a polygon needs at least 3 points"},
        {"point of three numbers", lanePoints({{0, 0, 0}, {1, 1}, {2, 2}}),
         "lanes[0].points[0]: expected a point [x, y]"},
        {"lane without id", [&] {
             json s = overspeed;
             s["lanes"][0].erase("id");
             return analytic(s);
         }(),
         "lanes[0]: the key \"id\" is missing"},
        {"normalised point outside the frame", [&] {
             json s = overspeed;
             s["lanes"][0]["normalized"] = true;
             s["lanes"][0]["points"] = {{0.1, 0.1}, {1.5, 0.1}, {0.5, 0.9}};
             return analytic(s);
         }(),
         "lanes[0].points[1]: a normalised point holds fractions"},
        {"unknown class name",
         analytic({{"lanes", {kLaneJson}}, {"classes", {"Truck"}}, {"previewDelaySec", 0}, {"minConfidence", 0.5},
                   {"maxWidth", 0}, {"maxHeight", 0}},
                  "sterileArea"),
         "classes[0]: unknown object class \"Truck\""},
        {"same id twice",
         {{"analytics",
           {{{"id", "s"}, {"kind", "overspeed"}, {"settings", overspeed}},
            {{"id", "s"}, {"kind", "overspeed"}, {"settings", overspeed}}}}},
         "analytics[1].id: the id \"s\" is used twice"},
        {"queue capacity 0", {{"queueCapacity", 0}}, "queueCapacity: should be at least 1"},
        {"eight matrix values", {{"calibration", {{"homography", {1, 0, 0, 0, 1, 0, 0, 0}}}}},
         "calibration.homography: expected nine numbers"},
        {"both calibration forms",
         {{"calibration",
           {{"homography", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
            {"imagePoints", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
            {"groundPoints", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}}}},
         "calibration: give either"},
        {"three points on a line",
         {{"calibration",
           {{"imagePoints", {{0, 0}, {10, 10}, {20, 20}, {0, 30}}}, {"groundPoints", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}}}},
         "calibration: the four point pairs give no homography"},
        {"infinite value", {{"calibration", {{"homography", {1, 0, 0, 0, 1, 0, 0, 0, 1e300}}}}},
         "out of range"},
        // Matrices the library would refuse.
        {"all-zero matrix", {{"calibration", {{"homography", {0, 0, 0, 0, 0, 0, 0, 0, 0}}}}},
         "calibration.homography: the matrix is all zeros"},
        {"singular matrix", {{"calibration", {{"homography", {1, 2, 3, 2, 4, 6, 0, 0, 1}}}}},
         "calibration.homography: the matrix is singular"},
        {"normalised image point outside the frame",
         {{"calibration",
           {{"normalized", true},
            {"imagePoints", {{0.1, 0.1}, {0.9, 0.1}, {0.9, 1.2}, {0.1, 0.9}}},
            {"groundPoints", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}}}},
         "calibration.imagePoints[2]: a normalised point holds fractions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(refusal([&] { parseConfig(c.document); }), HasSubstr(c.message));
    }
}

// The base settings of a kind: those of its case in kindCases().
json baseSettings(const std::string& kind) {
    for (const auto& c : kindCases()) {
        if (c.kind == kind) return c.settings;
    }
    ADD_FAILURE() << "no case for " << kind;
    return json::object();
}

// One field of a block, on the base settings of its kind: values it takes
// (among them the ends of its range) and values it refuses, with the
// message's text after "analytics[0].settings.<field>: " (after
// "...<field>" for an element of a set, "[1]: ...").
struct ValueCase {
    std::string kind;
    std::string field;
    std::vector<json> accepted;
    std::vector<std::pair<json, std::string>> refused;
};

std::vector<ValueCase> valueCases() {
    const int64_t int32Max = std::numeric_limits<int32_t>::max();
    const int64_t int32Min = std::numeric_limits<int32_t>::min();
    const json huge = 1e30;
    std::vector<ValueCase> cases = {
        // Roadsign, Fire and Smoke are never tracked: a set of them alone
        // would never raise an event.
        // A code that names no class counts for nothing, as the classes the
        // tracker does not follow; a name must be one.
        {"sterileArea", "classes", {{"Car"}, {0, 1, 2, 3, 4, 5, 6, 7}, {"Fire", "Animal"}, {"Car", -1}, {4, 100}},
         {{json::array(), "[] is out of range: it takes 1 or more object classes"},
          {{"Fire", 8}, "[\"Fire\",8] holds no class the tracker follows"},
          {{"Car", "Truck"}, "[1]: unknown object class \"Truck\" (known: Car, "},
          {{"Car", 2.5}, "[1]: expected a whole number, got 2.5"},
          {{"Fire"},
           "[\"Fire\"] holds no class the tracker follows (Car, Bicycle, Person, Motorcycle, Animal): no object "
           "of these classes is ever tracked, so the analytic would never raise an event"},
          {{"Roadsign", "Smoke", 6}, "[\"Roadsign\",\"Smoke\",6] holds no class the tracker follows"}}},
        {"sterileArea", "previewDelaySec", {0, int64_t{1} << 40}, {{-1, "-1 is out of range: it takes 0 or more"}}},
        // The value as it is given, though a float rounds it.
        {"sterileArea", "minConfidence", {0, 1},
         {{-0.01, "-0.01 is out of range: it takes 0 to 1"}, {1.01, "1.01 is"},
          {1.0000001, "1.0000001 is out of range: it takes 0 to 1"}}},
        {"sterileArea", "maxWidth", {0, huge}, {{-0.5, "-0.5 is out of range: it takes 0 or more"}}},
        {"sterileArea", "maxHeight", {0, 2.5}, {{-1, "-1 is out of range"}}},
        // The score must exceed the confidence and is at most 1.
        // 0.99999999 is 1 as a float.
        {"lostCargo", "minConfidence", {0, 0.99, 0.9999999},
         {{-0.1, "-0.1 is out of range: it takes 0 or more, less than 1"},
          {1, "1 is out of range: it takes 0 or more, less than 1"},
          {0.99999999, "0.99999999 is out of range: it takes 0 or more, less than 1 (0.99999999 rounds to 1 in the "
                       "field's single precision)"}}},
        {"lostCargo", "minCargoWidth", {0, 4}, {{-0.1, "-0.1 is out of range: it takes 0 or more"}}},
        // Rounded to floats, 0.19999999 and 0.2 differ.
        {"lostCargo", "maxCargoWidth", {0.2, huge},
         {{0.1, "0.1 is out of range: it takes at least minCargoWidth (minCargoWidth is 0.2)"},
          {0.19999999, "0.19999999 is out of range: it takes at least minCargoWidth (minCargoWidth is 0.2)"}}},
        {"lostCargo", "minCargoHeight", {0, 3}, {{-2, "-2 is out of range: it takes 0 or more"}}},
        {"lostCargo", "maxCargoHeight", {0.3, 50},
         {{0.29, "0.29 is out of range: it takes at least minCargoHeight (minCargoHeight is 0.3)"}}},
        {"vehicleStop", "maxWidthM", {0, 2.5}, {{-0.5, "-0.5 is out of range: it takes 0 or more"}}},
        {"vehicleStop", "maxHeightM", {0, huge}, {{-1, "-1 is out of range"}}},
        // Below 0: as 0 (the stop still needs its stationary frames).
        {"vehicleStop", "stopDurationSec", {0, 3600, -5, -1e30}, {}},
        // Motion is at most 180 degrees off; votes take less than 8 below
        // minAngle too (185: motion more than 177 degrees off).
        {"wrongDirection", "minAngle", {0, 0.5, 180, 185, 187.9, 188, 360},
         {{-10, "-10 is out of range: it takes 0 to 360"}, {-0.001, "-0.001 is"}, {360.5, "360.5 is"}}},
        {"wrongDirection", "boxAreaPortionInsideLaneForEventRaise", {0, 1},
         {{-0.1, "-0.1 is out of range: it takes 0 to 1"}, {1.5, "1.5 is"}}},
        // Empty: every class. A set without a tracked class adds no filter
        // to the library's track selection either, so it too would watch
        // every class.
        // (The library takes it as [] then: a warning says so.)
        {"wrongDirection", "extraSet", {json::array(), {"Smoke", 0}, {"Bicycle"}, {"Fire"}, {"Smoke", 3}, {9}, {-1, 0}},
         {{{"bike"}, "[0]: unknown object class \"bike\""}}},
        // 0: a lane without vehicles is jammed (a warning says so).
        {"trafficJam", "minSlowVehicles", {0, 1, int32Max}, {{-1, "-1 is out of range: it takes 0 or more"}}},
        // No vehicle is slower than 0: with minSlowVehicles 1 or more (4
        // here) no lane is ever jammed.
        {"trafficJam", "slowSpeedKmh", {1, int32Max},
         {{-5, "-5 is out of range: it takes 0 or more"},
          {0, "0 never raises an event with minSlowVehicles 4: no vehicle is slower than 0 km/h, so no lane ever "
              "holds the slow vehicles of a jam"}}},
        {"trafficJam", "jamDurationSec", {0, int32Max}, {{-1, "-1 is out of range: it takes 0 or more"}}},
        // Above 1 no vehicle counts: with minSlowVehicles 1 or more (4 here)
        // no lane is ever jammed.
        {"trafficJam", "minBoxShareInLane", {0, 1},
         {{-0.1, "-0.1 is out of range: it takes 0 or more"},
          {1.5, "1.5 never raises an event with minSlowVehicles 4: no vehicle has more than its whole box in a lane, "
                "so none ever counts for a jam"}}},
        {"averageSpeedDecrease", "thresholdKmh", {1, int32Max},
         {{0, "0 is out of range: it takes 1 or more"}, {-10, "-10 is"}}},
        // A window of 0 or less holds no speed: with minSamples 1 or more (5
        // here) it never raises.
        {"averageSpeedDecrease", "windowSec", {1, int32Max},
         {{0, "0 never raises an event with minSamples 5: a window of 0 seconds or less holds no speed"},
          {int32Min, "-2147483648 never raises"}}},
        // 0 or less: a lane without speeds raises (a warning says so).
        {"averageSpeedDecrease", "minSamples", {1, int32Max, 0, -1, int32Min}, {}},
        // Below 0: a decrease may end while the mean is still below the
        // threshold.
        {"averageSpeedDecrease", "hysteresisKmh", {0, int32Max, -1, int32Min}, {}},
        // 0 or less: every watched car is an accident (a warning says so).
        // The base settings' weights add up to 31.
        {"roadAccident", "scoreThreshold", {1, 31, 0, -20, int32Min},
         {{32, "32 is out of reach: the witnesses' weights add up to at most 31"}, {int32Max, "2147483647 is"}}},
        {"roadAccident", "witnessDurationSec", {0, int32Max, -1, int32Min}, {}},
        {"overspeed", "speedLimitKmh", {0, int32Max}, {{-1, "-1 is out of range: it takes 0 or more"}}},
        // It has no effect.
        {"overspeed", "minIntervalSec", {0, int32Max, -10, int32Min}, {}},
        {"vehicleStop", "ignoreInJammedLane", {true, false}, {{1, "expected true or false, got an integer"}}},
        // Every value but 1 is the normal mode.
        {"vehicleTransit", "mode", {0, 1, 2, -1, int32Max, int32Min}, {}},
        // 0 or less: a report on every frame.
        {"statistics", "intervalSec", {0, 1e9, -1, -0.5, -1e300}, {}},
    };
    // Whole int32 weights; one below 0 takes from the score.
    for (const char* weight :
         {"dangerZoneWeight", "stopWeight", "pedestriansAroundWeight", "vehiclesOverlapWeight", "speedSpikeWeight"}) {
        cases.push_back({"roadAccident", weight, {0, 1000000, 1000001, int32Max, -1, int32Min},
                         {{int32Max + 1, "the value 2147483648 is out of range"}}});
    }

    // Lanes (the zones of the sterile area and the lost cargo): an analytic
    // with none, or with one that holds nothing or has no id, could never
    // raise an event that names it. Lanes that share an id are one lane to
    // the analytics (they keep their records by id). A statistics analytic
    // without lanes still reports, every period, on no lane.
    const auto changed = [](json polygon, const json& change) {
        for (const auto& [key, value] : change.items()) {
            if (value.is_null()) {
                polygon.erase(key);
            } else {
                polygon[key] = value;
            }
        }
        return polygon;
    };
    const json second = {{"id", "lane-2"}, {"points", {{0, 0}, {50, 0}, {50, 50}}}, {"direction", {1, 0}}};
    // A rectangle's corners in the wrong order: two triangles, both inside.
    const json crossed = changed(kLaneJson, {{"points", {{0, 0}, {100, 0}, {0, 100}, {100, 100}}}});
    const json onALine = changed(kLaneJson, {{"points", {{0, 0}, {10, 10}, {20, 20}}}});
    for (const auto& kind : an::host::analyticKinds()) {
        const bool zones = kind == "sterileArea" || kind == "lostCargo";
        const std::string noun = zones ? "zone" : "lane";
        ValueCase lanes{kind,
                        "lanes",
                        {list({kLaneJson}), list({kLaneJson, second}), list({crossed}),
                         list({kLaneJson, second, changed(second, {{"id", "lane-1"}})})},
                        {{list({onALine}), "[0].points: the " + noun + " encloses no area"},
                         {list({changed(kLaneJson, {{"id", ""}})}), "[0].id: the " + noun + " id is empty"}}};
        const json withoutDirection = changed(kLaneJson, {{"direction", nullptr}});
        const json noDirection = changed(kLaneJson, {{"direction", {0, 0}}});
        if (kind == "wrongDirection") {
            lanes.refused.push_back({list({withoutDirection}),
                                     "[0]: the key \"direction\" is missing: a wrong-direction lane needs the "
                                     "direction [dx, dy] of its traffic"});
            lanes.refused.push_back({list({noDirection}), "[0].direction: [0, 0] is no direction"});
        } else {
            lanes.accepted.push_back(list({withoutDirection}));
            lanes.accepted.push_back(list({noDirection}));
        }
        if (kind == "roadAccident" || kind == "statistics") {
            lanes.accepted.push_back(json::array());  // its obstacle is watched; the reports list no lane
        } else {
            lanes.refused.push_back(
                {json::array(), "no " + noun + " given: the analytic would watch nothing and never raise an event"});
        }
        cases.push_back(lanes);
    }
    const json pole = {{"id", "pole"}, {"points", {{1, 1}, {5, 1}, {5, 5}}}};
    // A lane and an obstacle of one id are two zones apart.
    cases.push_back(
        {"roadAccident", "staticObstacles",
         {json::array(), json::array({pole}), json::array({pole, changed(pole, {{"id", "post"}})}),
          json::array({changed(pole, {{"id", "lane-1"}})}), json::array({pole, changed(pole, {{"points", {{7, 7}, {9, 7}, {9, 9}}}})})},
         {{json::array({changed(pole, {{"points", {{1, 1}, {5, 5}, {3, 3}}}})}), "[0].points: the obstacle encloses no area"},
          {json::array({changed(pole, {{"id", ""}})}), "[0].id: the obstacle id is empty"}}});
    return cases;
}

HostConfig parseWith(const ValueCase& c, const json& value) {
    json settings = baseSettings(c.kind);
    settings[c.field] = value;
    return parseOne(c.kind, settings);
}

TEST(HostConfig, EveryFieldTakesItsValuesAndNoOther) {
    const auto cases = valueCases();
    for (const auto& c : cases) {
        for (const json& value : c.accepted) {
            SCOPED_TRACE(c.kind + "." + c.field + " = " + value.dump());
            EXPECT_NO_THROW(parseWith(c, value));
        }
        for (const auto& [value, message] : c.refused) {
            SCOPED_TRACE(c.kind + "." + c.field + " = " + value.dump());
            const bool element = message.size() > 1 && message[0] == '[' && std::isdigit(message[1]) != 0;
            const std::string place = "analytics[0].settings." + c.field + (element ? "" : ": ");
            EXPECT_THAT(refusal([&] { parseWith(c, value); }), testing::StartsWith(place + message));
        }
    }
    // Every field with limited values has its case.
    for (const auto& field : an::host::analyticFieldValues()) {
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                                [&](const ValueCase& c) { return c.kind == field.kind && c.field == field.field; }))
            << field.kind << "." << field.field;
    }
}

// A largest cargo size is held against the smallest one, also when it keeps
// its default; a misspelt key is named before the value it left at its
// default. A largest size of 0 fits no region's ground size, which is
// measured only with a calibration.
TEST(HostConfig, CargoSizesAreHeldAgainstEachOther) {
    const json lanes = {kLaneJson};
    const json calibration = {{"homography", {0.15, 0, 0, 0, 0.15, 0, 0, 0, 1}}};
    const struct {
        json settings;
        bool calibrated;
        const char* message;  // empty: accepted
    } cases[] = {
        {{{"lanes", lanes}, {"minCargoWidth", 6}}, false,
         "analytics[0].settings.maxCargoWidth: 5 is out of range: it takes at least minCargoWidth (minCargoWidth is "
         "6)"},
        {{{"lanes", lanes}, {"minCargoWidth", 6}, {"maxCargoWidht", 8}}, false,
         "analytics[0].settings: unknown key \"maxCargoWidht\""},
        {{{"lanes", lanes}, {"minCargoWidth", 6}, {"maxCargoWidth", 6}}, true, ""},
        {{{"lanes", lanes}, {"minCargoHeight", 0}, {"maxCargoHeight", 0}}, false, ""},
        {{{"lanes", lanes}, {"minCargoHeight", 0}, {"maxCargoHeight", 0}}, true,
         "analytics[0].settings.maxCargoHeight: 0 never raises an event with a calibration: the ground size of every "
         "region is more than 0 (the sizes are checked only with a calibration)"},
        {{{"lanes", lanes}, {"minCargoWidth", 0}, {"maxCargoWidth", 0.0}}, true,
         "analytics[0].settings.maxCargoWidth: 0.0 never raises an event with a calibration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump() + (c.calibrated ? " calibrated" : ""));
        json document = {{"analytics", list({{{"id", "a"}, {"kind", "lostCargo"}, {"settings", c.settings}}})}};
        if (c.calibrated) document["calibration"] = calibration;
        const std::string message = c.message;
        if (message.empty()) {
            EXPECT_NO_THROW(parseConfig(document));
        } else {
            EXPECT_THAT(refusal([&] { parseConfig(document); }), testing::StartsWith(message));
        }
    }
}

// Settings the library takes that make an analytic raise events whatever the
// traffic does, or never, or that it takes for others, run with a warning
// line for each of these reasons.
TEST(HostConfig, SettingsThatRaiseWhateverTheTrafficOrNeverAreWarnedAbout) {
    const json calibration = {{"homography", {0.15, 0, 0, 0, 0.15, 0, 0, 0, 1}}};
    const auto analytic = [](const std::string& id, const std::string& kind, const json& changes) {
        json settings = baseSettings(kind);
        settings.update(changes);
        return json{{"id", id}, {"kind", kind}, {"settings", settings}};
    };
    const std::string always = "settings with which an analytic raises events whatever the traffic does: ";
    const std::string never = "settings with which an analytic never raises an event: ";
    const struct {
        const char* name;
        json analytics;
        std::vector<std::string> warnings;  // whole lines
    } cases[] = {
        {"ordinary settings",
         list({analytic("w", "wrongDirection", {{"minAngle", 8}}),
               analytic("x", "wrongDirection", {{"minAngle", 187.9}}),
               analytic("a", "roadAccident", {{"scoreThreshold", 1}}),
               analytic("j", "trafficJam", {{"minSlowVehicles", 1}}),
               analytic("d", "averageSpeedDecrease", {{"minSamples", 1}})}),
         {}},
        {"every motion is the wrong way", list({analytic("w", "wrongDirection", {{"minAngle", 7.5}})}),
         {always + "\"w\" (wrongDirection) minAngle 7.5: every motion in a lane votes for the wrong way, at any "
                   "angle to its direction"}},
        {"no motion is the wrong way", list({analytic("w", "wrongDirection", {{"minAngle", 188}})}),
         {never + "\"w\" (wrongDirection) minAngle 188: no motion votes for the wrong way, since two directions "
                  "differ by at most 180 degrees and a vote takes angles less than 8 degrees below minAngle"}},
        {"a class set of no followed class", list({analytic("w", "wrongDirection", {{"extraSet", {"Fire"}}})}),
         {"settings the analytic takes for others: \"w\" (wrongDirection) extraSet holds no class the tracker "
          "follows (Car, Bicycle, Person, Motorcycle, Animal): the analytic takes it as [] and watches every class"}},
        {"all at once",
         list({analytic("w", "wrongDirection", {{"minAngle", 0}}), analytic("v", "wrongDirection", {{"minAngle", 360}}),
               analytic("a", "roadAccident", {{"scoreThreshold", 0}}),
               analytic("j", "trafficJam", {{"minSlowVehicles", 0}, {"slowSpeedKmh", 0}, {"minBoxShareInLane", 2}}),
               analytic("d", "averageSpeedDecrease", {{"minSamples", -3}, {"windowSec", 0}})}),
         {always + "\"w\" (wrongDirection) minAngle 0: every motion in a lane votes for the wrong way, at any angle "
                   "to its direction; \"a\" (roadAccident) scoreThreshold 0: every watched car is recorded as an "
                   "accident on its first decided frame; \"j\" (trafficJam) minSlowVehicles 0: a lane without any "
                   "vehicle is jammed, so every lane raises a jam while no vehicle in it drives faster than twice "
                   "slowSpeedKmh; \"d\" (averageSpeedDecrease) minSamples -3: a lane without any speed in its window "
                   "has the mean speed 0, below thresholdKmh, so every lane raises a decrease once a window has passed",
          never + "\"v\" (wrongDirection) minAngle 360: no motion votes for the wrong way, since two directions "
                  "differ by at most 180 degrees and a vote takes angles less than 8 degrees below minAngle"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostConfig config = parseConfig({{"analytics", c.analytics}, {"calibration", calibration}});
        an::host::applyFrameSize(config, 320, 176);
        EXPECT_THAT(an::host::analyticWarnings(config, 320, 176), testing::ElementsAreArray(c.warnings));
    }
}

// A road accident is recorded when its witnesses' weights add up to
// scoreThreshold; all five can hold their score at once, but the danger zone
// only inside a static obstacle. A threshold no sum can reach is refused.
TEST(HostConfig, AnAccidentScoreThresholdOutOfReachIsRefused) {
    const json lanes = {kLaneJson};
    const json obstacles = {{{"id", "pole"}, {"points", {{1, 1}, {5, 1}, {5, 5}}}}};
    const auto weights = [](int danger, int stop, int pedestrians, int overlap, int spike) {
        return json{{"dangerZoneWeight", danger},       {"stopWeight", stop},
                    {"pedestriansAroundWeight", pedestrians}, {"vehiclesOverlapWeight", overlap},
                    {"speedSpikeWeight", spike}};
    };
    const struct {
        const char* name;
        json settings;
        const char* message;  // empty: accepted
    } cases[] = {
        {"all weights 0", {{"scoreThreshold", 1}, {"staticObstacles", obstacles}},
         "analytics[0].settings.scoreThreshold: 1 is out of reach: the witnesses' weights add up to at most 0, so no "
         "car's score ever reaches it"},
        {"all weights 1, threshold 100", {{"scoreThreshold", 100}, {"staticObstacles", obstacles}},
         "analytics[0].settings.scoreThreshold: 100 is out of reach: the witnesses' weights add up to at most 5, so no "
         "car's score ever reaches it"},
        {"the sum itself", {{"scoreThreshold", 5}, {"staticObstacles", obstacles}}, ""},
        {"the danger zone without an obstacle", {{"scoreThreshold", 5}},
         "analytics[0].settings.scoreThreshold: 5 is out of reach: the witnesses' weights add up to at most 4, so no "
         "car's score ever reaches it (dangerZoneWeight counts only inside a static obstacle, and none is given)"},
        {"the others without an obstacle", {{"scoreThreshold", 4}}, ""},
        {"the largest", {{"scoreThreshold", std::numeric_limits<int32_t>::max()}, {"staticObstacles", obstacles}}, ""},
        // A weight below 0 takes from the score: the most leaves it out.
        {"weights below 0", {{"scoreThreshold", 4}, {"stopWeight", -100}, {"staticObstacles", obstacles}}, ""},
        {"weights below 0, out of reach",
         {{"scoreThreshold", 5}, {"stopWeight", std::numeric_limits<int32_t>::min()}, {"staticObstacles", obstacles}},
         "analytics[0].settings.scoreThreshold: 5 is out of reach: the witnesses' weights add up to at most 4, so no "
         "car's score ever reaches it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json settings = {{"lanes", lanes}};
        settings.update(c.name == std::string("all weights 0") ? weights(0, 0, 0, 0, 0)
                        : c.name == std::string("the largest")
                            ? weights(1, 1, 1, 1, std::numeric_limits<int32_t>::max() - 1)
                                                                : weights(1, 1, 1, 1, 1));
        settings.update(c.settings);
        const std::string message = c.message;
        if (message.empty()) {
            EXPECT_NO_THROW(parseOne("roadAccident", settings));
        } else {
            EXPECT_EQ(refusal([&] { parseOne("roadAccident", settings); }), message);
        }
    }
    // The defaults (threshold 20; 7, 7, 5, 7 without the danger zone) are in reach.
    EXPECT_NO_THROW(parseOne("roadAccident", {{"lanes", lanes}}));
}

// The classes a class set must hold one of are those the tracker follows:
// a detection of any other class never becomes a track. The wrong direction
// takes a set without one as [] (every class): it is warned about.
TEST(HostConfig, ClassSetsNeedAClassTheTrackerFollows) {
    an::core::TrackerAnalytic tracker(nullptr, nullptr, nullptr);
    tracker.initTracker(cv::Size(320, 176));
    const auto& followed = tracker.trackedClasses();
    ASSERT_FALSE(followed.empty());
    for (int32_t code = 0; code <= 7; ++code) {
        SCOPED_TRACE(code);
        json settings = baseSettings("sterileArea");
        settings["classes"] = {code};
        const bool refused = refusal([&] { parseOne("sterileArea", settings); }) != "(accepted)";
        EXPECT_EQ(refused, followed.count(code) == 0);
        settings = baseSettings("wrongDirection");
        settings["extraSet"] = {code};
        HostConfig config = parseOne("wrongDirection", settings);
        an::host::applyFrameSize(config, 320, 176);
        const auto warnings = an::host::analyticWarnings(config, 320, 176);
        const auto warned = [](const std::string& line) {
            return line.find("extraSet holds no class") != std::string::npos;
        };
        EXPECT_EQ(std::any_of(warnings.begin(), warnings.end(), warned), refused);
    }
}

// What the host takes, the library takes too: every accepted value of the
// table builds its analytic on a stream (no exit 1 for a configuration that
// passed the host's checks).
TEST(HostConfig, EveryValueTheHostTakesTheLibraryTakesToo) {
    an::v1::AnalyticsApiSettings settings;
    settings.networksFolderPath = an::test::TestModels::get().networksFolder();
    an::v1::AnalyticApi api(settings);
    const std::string stream = an::test::uniqueStreamId("host-values");
    api.addStream(stream, an::v1::StreamSettings{});
    for (const auto& c : valueCases()) {
        for (const json& value : c.accepted) {
            SCOPED_TRACE(c.kind + "." + c.field + " = " + value.dump());
            HostConfig config = parseWith(c, value);
            an::host::applyFrameSize(config, 320, 176);
            bool added = false;
            EXPECT_NO_THROW(added = api.addAnalytic(stream, config.analytics[0].params));
            EXPECT_TRUE(added);
        }
    }
}

// The README's table of values gives every field of every kind, whether it
// is required (or else its default) and its values as the host checks them,
// and nothing else.
TEST(HostConfig, TheReadmeListsTheValuesTheHostTakes) {
    const std::string readme = an::test::readFileBytes(an::test::sourceDir() + "/README.md");
    const std::regex row(R"(^\| `(\w+)` \| `(\w+)` \| ([^|]+) \| ([^|]+) \|$)");
    std::vector<std::string> documented;
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, row)) {
            documented.push_back(match[1].str() + "." + match[2].str() + " (" + match[3].str() + "): " + match[4].str());
        }
    }
    std::vector<std::string> checked;
    std::size_t fields = 0;
    for (const auto& field : an::host::analyticFieldValues()) {
        const std::string leftOut = field.required ? "**required**" : field.defaultValue;
        checked.push_back(field.kind + "." + field.field + " (" + leftOut + "): " + field.values);
    }
    an::v1::forEachAnalytic([&](const auto& registered) {
        using Description = typename std::decay_t<decltype(registered)>::Description;
        an::v1::fields::forEach(Description::table(), [&](const auto& row) {
            ++fields;
            // A default is the value a default-made block holds.
            const auto found = std::find_if(checked.begin(), checked.end(), [&](const std::string& line) {
                return line.rfind(std::string(Description::kind) + "." + row.key + " (", 0) == 0;
            });
            ASSERT_NE(found, checked.end()) << Description::kind << "." << row.key;
            EXPECT_EQ(found->find("(**required**)") != std::string::npos, row.required()) << *found;
        });
    });
    EXPECT_EQ(checked.size(), fields) << "every field once";
    EXPECT_THAT(documented, testing::ElementsAreArray(checked));
}

// JSON lets the last of two equal keys win silently: a key given twice in
// one object, at any depth, is a mistake named with its place.
TEST(HostConfig, KeysGivenTwiceAreRefused) {
    const std::string lane = R"({"id": "l", "points": [[0, 0], [9, 0], [9, 9]]})";
    const struct {
        const char* name;
        std::string text;
        const char* message;  // empty: accepted
    } cases[] = {
        {"top level", R"({"streamId": "a", "streamId": "b"})", "(top level): the key \"streamId\" is given twice"},
        {"analytics entry",
         R"({"analytics": [{"id": "x", "kind": "overspeed", "settings": {"lanes": [], "speedLimitKmh": 60,
             "minIntervalSec": 1}}, {"id": "y", "id": "z", "kind": "overspeed", "settings": {}}]})",
         "analytics[1]: the key \"id\" is given twice"},
        {"settings",
         R"({"analytics": [{"id": "x", "kind": "wrongDirection", "settings": {"lanes": [], "minAngle": 120,
             "minAngle": 30}}]})",
         "analytics[0].settings: the key \"minAngle\" is given twice"},
        {"lane",
         R"({"analytics": [{"id": "x", "kind": "statistics", "settings": {"intervalSec": 5, "lanes": [)" + lane +
             R"(, {"id": "m", "points": [[0, 0], [9, 0], [9, 9]], "id": "n"}]}}]})",
         "analytics[0].settings.lanes[1]: the key \"id\" is given twice"},
        {"calibration",
         R"({"calibration": {"normalized": true, "normalized": false, "homography": [1, 0, 0, 0, 1, 0, 0, 0, 1]}})",
         "calibration: the key \"normalized\" is given twice"},
        {"same key in two objects", R"({"analytics": [{"id": "x", "kind": "statistics", "settings": {"intervalSec": 5,
             "lanes": [)" + lane + R"(, {"id": "m", "points": [[0, 0], [9, 0], [9, 9]]}]}}]})",
         ""},
        {"comments", R"({"_note": "one", "_note": "two", "streamId": "a"})", ""},
    };
    an::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        an::test::writeFileBytes(dir.file("c.json"), c.text);
        if (std::string(c.message).empty()) {
            EXPECT_NO_THROW(an::host::loadConfigFile(dir.file("c.json")));
            continue;
        }
        EXPECT_EQ(refusal([&] { an::host::loadConfigFile(dir.file("c.json")); }), c.message);
    }
}

// A polygon is refused exactly when no point lies strictly inside it by the
// analytics' rule (cv::pointPolygonTest): its points on one line, or its
// edges retracing each other. A polygon whose signed areas cancel (its edges
// cross) still holds points, and so does a sliver that its points, rounded
// to float, make off a line.
TEST(HostConfig, PolygonsThatEncloseNoAreaAreRefused) {
    // Sliver: an area too thin for the grid of points below.
    enum class Area { None, Sliver, Some };
    // A spine `spine` pixels high along y = 0 to 2000, with 4000 needles 5000
    // pixels long hanging from it (each drawn down and up again: no area).
    const auto needles = [](float spine) {
        std::vector<cv::Point2f> points = {{0, 0}, {2000, 0}, {2000, spine}};
        for (int i = 3999; i >= 0; --i) {
            const float x = 0.5f * static_cast<float>(i);
            points.insert(points.end(), {{x, spine}, {x, spine + 5000}, {x, spine}});
        }
        return points;
    };
    // Points on a line in shuffled order; one moved off the line by a
    // quarter pixel.
    const auto shuffledOnALine = [](int count) {
        std::vector<cv::Point2f> points;
        for (int i = 0; i < count; ++i) points.emplace_back(3.0f * i - 700.0f, 2.0f * i + 0.5f);
        std::shuffle(points.begin(), points.end(), std::mt19937(46));
        return points;
    };
    const auto offTheLine = [](std::vector<cv::Point2f> points) {
        points[points.size() / 2].y += 0.25f;
        return points;
    };
    const struct {
        const char* name;
        std::vector<cv::Point2f> points;
        bool normalized;
        Area area;
    } cases[] = {
        {"three on a line", {{0, 0}, {10, 10}, {20, 20}}, false, Area::None},
        {"three equal", {{5, 5}, {5, 5}, {5, 5}}, false, Area::None},
        {"on a level line, out of order", {{0, 0}, {30, 0}, {10, 0}, {20, 0}}, false, Area::None},
        {"on a slanted line, out of order", {{0, 0}, {30, 15}, {10, 5}, {20, 10}, {40, 20}}, false, Area::None},
        {"a path there and back", {{0, 0}, {10, 0}, {10, 10}, {10, 0}}, false, Area::None},
        {"a triangle traced twice", {{0, 0}, {100, 0}, {0, 100}, {0, 0}, {100, 0}, {0, 100}}, false, Area::None},
        // On one line as written; as floats (as the analytics get them) a
        // sliver off it, too thin for the grid below.
        {"fractions on a line", {{0.1f, 0.3f}, {0.2f, 0.6f}, {0.3f, 0.9f}}, true, Area::Sliver},
        {"far from the origin, on a line",
         {{100000.1f, 200000.3f}, {100000.2f, 200000.6f}, {100000.3f, 200000.9f}}, false, Area::Sliver},
        {"far from the origin, on a line as floats too",
         {{100000.125f, 200000.25f}, {100000.25f, 200000.5f}, {100000.5f, 200001}}, false, Area::None},
        // Differences of these in doubles round the third point onto the
        // line through the first two; it lies off it by a float's step.
        {"far ends, a middle point a step off their line",
         {{-1e30f, -1e30f}, {1e30f, 1e30f}, {1, std::nextafter(1.0f, 2.0f)}}, false, Area::Sliver},
        {"far ends, a middle point on their line", {{-1e30f, -1e30f}, {1e30f, 1e30f}, {1, 1}}, false, Area::None},
        {"500 on a line, shuffled", shuffledOnALine(500), false, Area::None},
        {"500 on a line, shuffled, one of them off it", offTheLine(shuffledOnALine(500)), false, Area::Sliver},
        // Its edges cross the frame's sides at heights where the lines of
        // other edges cross.
        {"edges crossing at the zone's corners' heights",
         {{0, 0}, {0, 1080}, {2622.768798828125f, 1080}, {-702.768798828125f, 0}, {2622.768798828125f, 0},
          {-702.768798828125f, 1080}, {1920, 1080}, {1920, 0}},
         false,
         Area::Some},
        {"corners in the wrong order", {{0, 0}, {100, 0}, {0, 100}, {100, 100}}, false, Area::Some},
        {"two triangles of opposite turn", {{0, 0}, {-10, 10}, {-10, -10}, {0, 0}, {10, 10}, {10, -10}}, false,
         Area::Some},
        {"a thin triangle", {{0, 0}, {1000, 0}, {0, 0.01f}}, false, Area::Some},
        {"a small normalised triangle", {{0.5f, 0.5f}, {0.501f, 0.5f}, {0.5f, 0.501f}}, true, Area::Some},
        {"needles along a line", needles(0), false, Area::None},
        // The needles, which add nothing, add no rounding either.
        {"a spine with needles", needles(25), false, Area::Some},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json points = json::array();
        for (const auto& p : c.points) points.push_back({p.x, p.y});
        const json lane = {{"id", "l"}, {"points", points}, {"normalized", c.normalized}};
        bool refused = false;
        try {
            parseOne("overspeed", {{"lanes", {lane}}, {"speedLimitKmh", 60}, {"minIntervalSec", 0}});
        } catch (const ConfigError& e) {
            refused = true;
            EXPECT_EQ(std::string(e.what()),
                      "analytics[0].settings.lanes[0].points: the lane encloses no area (its points lie on one line or "
                      "its edges retrace each other): nothing is ever inside it");
        }
        EXPECT_EQ(refused, c.area == Area::None);
        if (c.area == Area::Sliver) continue;
        // The analytics' rule agrees: a point strictly inside, on a grid
        // over the polygon's bounds, exactly when it is taken. (The grid
        // keeps off the diagonal of the bounds, where the lines of these
        // cases run.)
        cv::Point2f low = c.points[0];
        cv::Point2f high = c.points[0];
        for (const auto& p : c.points) {
            low = {std::min(low.x, p.x), std::min(low.y, p.y)};
            high = {std::max(high.x, p.x), std::max(high.y, p.y)};
        }
        bool inside = false;
        for (int i = 0; i < 64 && !inside; ++i) {
            for (int j = 0; j < 64 && !inside; ++j) {
                const cv::Point2f p(low.x + (high.x - low.x) * (i + 0.5f) / 64,
                                    low.y + (high.y - low.y) * (j + 0.25f) / 64);
                inside = cv::pointPolygonTest(c.points, p, false) > 0;
            }
        }
        EXPECT_EQ(inside, c.area == Area::Some);
    }
    // The road accident watches its obstacles too: it needs one of either.
    EXPECT_EQ(refusal([] { parseOne("roadAccident", {{"lanes", json::array()}, {"staticObstacles", json::array()}}); }),
              "analytics[0].settings.lanes: no lane and no static obstacle given: the analytic would watch nothing "
              "and never raise an event");
}

// A key the reader does not know is named before what it may explain (a
// required key missing, another form of calibration), with the known key it
// resembles.
TEST(HostConfig, UnknownKeysAreNamedFirstWithTheKeyTheyResemble) {
    const json lanes = {kLaneJson};
    const auto overspeed = [&](json settings) {
        return json{{"analytics", {{{"id", "s"}, {"kind", "overspeed"}, {"settings", std::move(settings)}}}}};
    };
    const struct {
        const char* name;
        json document;
        const char* message;
    } cases[] = {
        {"misspelt required field", overspeed({{"lanes", lanes}, {"speedLimtKmh", 60}, {"minIntervalSec", 0}}),
         "analytics[0].settings: unknown key \"speedLimtKmh\" (did you mean \"speedLimitKmh\"?)"},
        {"required field cut short", overspeed({{"lanes", lanes}, {"speedLimit", 60}}),
         "analytics[0].settings: unknown key \"speedLimit\" (did you mean \"speedLimitKmh\"?)"},
        {"other case", overspeed({{"lanes", lanes}, {"speedlimitkmh", 60}}),
         "analytics[0].settings: unknown key \"speedlimitkmh\" (did you mean \"speedLimitKmh\"?)"},
        {"two letters swapped, field with a default",
         {{"analytics",
           {{{"id", "w"}, {"kind", "wrongDirection"}, {"settings", {{"lanes", lanes}, {"minAngel", 90}}}}}}},
         "analytics[0].settings: unknown key \"minAngel\" (did you mean \"minAngle\"?)"},
        {"nothing like it", overspeed({{"lanes", lanes}, {"colour", "red"}}),
         "analytics[0].settings: unknown key \"colour\" (known here: lanes, minIntervalSec, speedLimitKmh)"},
        {"misspelt lane key",
         overspeed({{"lanes", {{{"id", "l"}, {"pionts", {{0, 0}, {9, 0}, {9, 9}}}}}}, {"speedLimitKmh", 60}}),
         "analytics[0].settings.lanes[0]: unknown key \"pionts\" (did you mean \"points\"?)"},
        {"misspelt kind", {{"analytics", {{{"id", "s"}, {"knd", "overspeed"}, {"settings", json::object()}}}}},
         "analytics[0]: unknown key \"knd\" (did you mean \"kind\"?)"},
        {"misspelt settings", {{"analytics", {{{"id", "s"}, {"kind", "overspeed"}, {"setings", json::object()}}}}},
         "analytics[0]: unknown key \"setings\" (did you mean \"settings\"?)"},
        {"misspelt matrix", {{"calibration", {{"homograpy", {1, 0, 0, 0, 1, 0, 0, 0, 1}}}}},
         "calibration: unknown key \"homograpy\" (did you mean \"homography\"?)"},
        {"misspelt ground points",
         {{"calibration",
           {{"imagePoints", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, {"groundPoint", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}}}},
         "calibration: unknown key \"groundPoint\" (did you mean \"groundPoints\"?)"},
        {"top level", {{"stream", "x"}}, "(top level): unknown key \"stream\" (did you mean \"streamId\"?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { parseConfig(c.document); }), c.message);
    }
}

// Arrays and objects nest at most kMaxConfigNesting deep: deeper is refused
// with its place, however deep, before the document is built.
TEST(HostConfig, NestingDeeperThanTheLimitIsRefusedWithItsPlace) {
    const std::size_t limit = an::host::kMaxConfigNesting;
    ASSERT_EQ(limit, 64u) << "the README names the limit";
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string tooDeep = ": arrays and objects nested more than 64 deep (no configuration needs more than a few)";
    const struct {
        const char* name;
        std::string text;
        const char* message;  // empty: accepted
    } cases[] = {
        // The comment's arrays and the top-level object: 64 levels.
        {"at the limit, in a comment", "{\"_deep\": " + nested(limit - 1) + "}", ""},
        {"at the limit, read", "{\"analytics\": " + nested(limit - 1) + "}",
         "analytics[0]: expected an object, got an array"},
        // The bracket that opens level 65 is column 10 + 64.
        {"past the limit", "{\"_deep\": " + nested(limit) + "}", "line 1, column 74"},
        {"far past the limit", "{\"analytics\": " + nested(200000) + "}", "line 1, column 78"},
        {"on a later line", "{\n  \"_a\": \"[[[[\",\n  \"_deep\": " + nested(limit) + "\n}", "line 3, column 75"},
        {"brackets in strings", "{\"_a\": \"" + std::string(100, '[') + "\", \"_b\": " + nested(limit - 1) + "}", ""},
    };
    an::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        an::test::writeFileBytes(dir.file("c.json"), c.text);
        const std::string expected = c.message;
        try {
            an::host::loadConfigFile(dir.file("c.json"));
            EXPECT_EQ(expected, "") << "accepted";
        } catch (const ConfigError& e) {
            if (expected.rfind("line ", 0) == 0) {
                EXPECT_EQ(std::string(e.what()), expected + tooDeep);
            } else {
                EXPECT_EQ(std::string(e.what()), expected);
            }
        }
    }
}

// Analytics set up validly that cannot raise events on this video are named
// in one warning line per reason.
TEST(HostConfig, AnalyticsThatCannotRaiseOnThisVideoAreWarnedAbout) {
    const json calibration = {{"homography", {0.15, 0, 0, 0, 0.15, 0, 0, 0, 1}}};
    const auto lane = [](const std::string& id, std::vector<std::pair<float, float>> points, bool normalized = false) {
        json list = json::array();
        for (const auto& [x, y] : points) list.push_back({x, y});
        return json{{"id", id}, {"points", list}, {"normalized", normalized}, {"direction", {1, 0}}};
    };
    const json inside = lane("in", {{0, 0}, {100, 0}, {100, 100}});
    const json right = lane("right", {{330, 0}, {400, 0}, {400, 100}});
    // Touching the frame's right edge only.
    const json edge = lane("edge", {{320, 0}, {400, 0}, {400, 100}, {320, 100}});
    const json across = lane("across", {{300, -50}, {400, -50}, {300, 50}});
    const json whole = lane("whole", {{0, 0}, {1, 0}, {1, 1}}, true);
    // An analytic of the kind on its base settings with these lanes and
    // changes.
    const auto analytic = [](const std::string& id, const std::string& kind, json lanes, json changes = json::object()) {
        json settings = baseSettings(kind);
        settings["lanes"] = std::move(lanes);
        settings.update(changes);
        return json{{"id", id}, {"kind", kind}, {"settings", settings}};
    };
    const json outsidePole = {{"id", "pole"}, {"points", {{0, 200}, {9, 200}, {9, 209}}}};
    const struct {
        const char* name;
        bool calibrated;
        json analytics;
        std::vector<std::string> warnings;  // substrings, one line each
    } cases[] = {
        {"calibrated, every lane in the frame", true, list({analytic("o", "overspeed", list({inside, across, whole}))}),
         {}},
        {"needing no ground",
         false,
         list({analytic("w", "wrongDirection", list({inside})), analytic("s", "sterileArea", list({inside})),
               analytic("c", "lostCargo", list({inside})),
               analytic("a", "roadAccident", list({inside}), {{"vehiclesOverlapWeight", 20}, {"scoreThreshold", 20}})}),
         {}},
        {"needing ground speeds or sizes",
         false,
         list({analytic("o", "overspeed", list({inside})), analytic("d", "averageSpeedDecrease", list({inside})),
               analytic("j", "trafficJam", list({inside})), analytic("v", "vehicleStop", list({inside})),
               analytic("t", "vehicleTransit", list({inside})),
               analytic("a", "roadAccident", list({inside}), {{"vehiclesOverlapWeight", 19}, {"scoreThreshold", 20}}),
               analytic("x", "statistics", list({inside})), analytic("w", "wrongDirection", list({inside}))}),
         {"without a calibration there are no ground speeds or sizes: \"o\" (overspeed) never raises an event; \"d\" "
          "(averageSpeedDecrease) never raises an event; \"j\" (trafficJam) never raises an event; \"v\" (vehicleStop) "
          "never raises an event; \"t\" (vehicleTransit) never raises an event; \"a\" (roadAccident) never raises an "
          "event (vehiclesOverlapWeight alone stays below scoreThreshold); \"x\" (statistics) reports no lane (give "
          "\"calibration\" in the configuration)"}},
        {"lanes, zones and obstacles outside the frame",
         true,
         list({analytic("o", "overspeed", list({inside, right, edge})), analytic("s", "sterileArea", list({right})),
               analytic("a", "roadAccident", list({inside}), {{"staticObstacles", list({outsidePole})}})}),
         {"wholly outside the 320x176 frame, so nothing is ever found in them: lane \"right\" of \"o\"; lane \"edge\" of "
          "\"o\"; zone \"right\" of \"s\"; obstacle \"pole\" of \"a\""}},
        {"both",
         false,
         list({analytic("o", "overspeed", list({right}))}),
         {"\"o\" (overspeed) never raises an event", "lane \"right\" of \"o\""}},
        // Coordinates far beyond the frame's: what lies in the frame is
        // measured as it lies there, whatever the size of the points.
        {"covering the frame from far away",
         true,
         list({analytic("o", "overspeed",
                        list({lane("vast", {{-3e9f, -3e9f}, {3e9f, -3e9f}, {3e9f, 3e9f}, {-3e9f, 3e9f}}),
                              lane("cosmic", {{-1e30f, -1e30f}, {1e30f, -1e30f}, {1e30f, 1e30f}, {-1e30f, 1e30f}}),
                              lane("wedge", {{-3e38f, -3e38f}, {3e38f, -3e38f}, {0, 3e38f}}),
                              lane("band", {{-3e9f, 10}, {3e9f, 10}, {3e9f, 12.5f}, {-3e9f, 12.5f}}),
                              lane("beyond", {{1e30f, 1e30f}, {2e30f, 1e30f}, {2e30f, 2e30f}})}))}),
         {"wholly outside the 320x176 frame, so nothing is ever found in them: lane \"beyond\" of \"o\""}},
        {"statistics without lanes",
         true,
         list({analytic("x", "statistics", json::array()), analytic("y", "statistics", list({inside})),
               analytic("z", "statistics", json::array())}),
         {"no lanes given, so their reports list no lane: \"x\" (statistics); \"z\" (statistics)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json document = {{"analytics", c.analytics}};
        if (c.calibrated) document["calibration"] = calibration;
        HostConfig config = parseConfig(document);
        an::host::applyFrameSize(config, 320, 176);
        const std::vector<std::string> warnings = an::host::analyticWarnings(config, 320, 176);
        ASSERT_EQ(warnings.size(), c.warnings.size()) << testing::PrintToString(warnings);
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_THAT(warnings[i], HasSubstr(c.warnings[i]));
            EXPECT_EQ(warnings[i].find('\n'), std::string::npos);
        }
    }
}

// The warning names a polygon exactly when no part of it lies in the frame:
// convex polygons of random points around a 320x176 frame, against their
// overlap with the frame as OpenCV measures it.
TEST(HostConfig, PolygonsAreWarnedAboutExactlyWhenNoneOfThemLiesInTheFrame) {
    cv::RNG rng(42);
    json lanes = json::array();
    std::vector<std::string> outside;
    const std::vector<cv::Point2f> frame = {{0, 0}, {320, 0}, {320, 176}, {0, 176}};
    while (lanes.size() < 300) {
        std::vector<cv::Point2f> points;
        const int count = rng.uniform(3, 9);
        const cv::Point2f centre(static_cast<float>(rng.uniform(-250, 570)), static_cast<float>(rng.uniform(-250, 426)));
        for (int i = 0; i < count; ++i) {
            points.emplace_back(centre.x + static_cast<float>(rng.uniform(-120, 121)),
                                centre.y + static_cast<float>(rng.uniform(-120, 121)));
        }
        std::vector<cv::Point2f> hull;
        cv::convexHull(points, hull);
        if (hull.size() < 3 || cv::contourArea(hull) < 1.0) continue;
        std::vector<cv::Point2f> common;
        const float overlap = cv::intersectConvexConvex(hull, frame, common);
        // Overlaps of less than a pixel, or only along an edge, are left to
        // the cases above.
        if (overlap > 0.0f && overlap < 1.0f) continue;
        if (overlap == 0.0f && !common.empty()) continue;
        const std::string id = "p" + std::to_string(lanes.size());
        json list = json::array();
        for (const auto& p : hull) list.push_back({p.x, p.y});
        lanes.push_back({{"id", id}, {"points", list}});
        if (overlap == 0.0f) outside.push_back("lane \"" + id + "\" of \"o\"");
    }
    ASSERT_FALSE(outside.empty());
    ASSERT_LT(outside.size(), lanes.size());
    json settings = baseSettings("overspeed");
    settings["lanes"] = lanes;
    HostConfig config = parseConfig({{"calibration", {{"homography", {0.15, 0, 0, 0, 0.15, 0, 0, 0, 1}}}},
                                     {"analytics", {{{"id", "o"}, {"kind", "overspeed"}, {"settings", settings}}}}});
    an::host::applyFrameSize(config, 320, 176);
    std::string expected = "wholly outside the 320x176 frame, so nothing is ever found in them: ";
    for (std::size_t i = 0; i < outside.size(); ++i) expected += (i == 0 ? "" : "; ") + outside[i];
    EXPECT_THAT(an::host::analyticWarnings(config, 320, 176), testing::ElementsAre(expected));
}

TEST(HostConfig, CalibrationFromFourPointPairsMapsThemOntoTheGround) {
    const std::vector<cv::Point2f> image = {{364, 44}, {672, 47}, {522, 167}, {325, 167}};
    const std::vector<cv::Point2f> ground = {{0, 0}, {8, 0}, {3.9f, 4.1f}, {-0.1f, 4.1f}};
    json imageJson = json::array();
    json groundJson = json::array();
    for (std::size_t i = 0; i < 4; ++i) {
        imageJson.push_back({image[i].x, image[i].y});
        groundJson.push_back({ground[i].x, ground[i].y});
    }
    const HostConfig config = parseConfig({{"calibration", {{"imagePoints", imageJson}, {"groundPoints", groundJson}}}});
    ASSERT_TRUE(config.calibration);
    EXPECT_FALSE(config.calibration->normalized);
    const auto& h = config.calibration->homography;
    for (std::size_t i = 0; i < 4; ++i) {
        const double w = h[6] * image[i].x + h[7] * image[i].y + h[8];
        EXPECT_NEAR((h[0] * image[i].x + h[1] * image[i].y + h[2]) / w, ground[i].x, 1e-3) << i;
        EXPECT_NEAR((h[3] * image[i].x + h[4] * image[i].y + h[5]) / w, ground[i].y, 1e-3) << i;
    }

    // The matrix form, flat or by rows, with the flag.
    const HostConfig flat = parseConfig(
        {{"calibration", {{"homography", {0.5, 0, 1, 0, 0.25, 2, 0, 0, 1}}, {"normalized", true}}}});
    const HostConfig rows = parseConfig(
        {{"calibration", {{"homography", {{0.5, 0, 1}, {0, 0.25, 2}, {0, 0, 1}}}, {"normalized", true}}}});
    ASSERT_TRUE(flat.calibration && rows.calibration);
    EXPECT_EQ(*flat.calibration, *rows.calibration);
    EXPECT_TRUE(flat.calibration->normalized);
    EXPECT_FLOAT_EQ(flat.calibration->homography[5], 2.0f);
}

TEST(HostConfig, NormalisedPolygonsGetPixelsForTheFrameSize) {
    json settings = {{"lanes",
                      {{{"id", "n"}, {"normalized", true}, {"points", {{0.5, 0.25}, {1, 0.25}, {1, 1}}}}, kLaneJson}},
                     {"staticObstacles", {{{"id", "o"}, {"normalized", true}, {"points", {{0, 0}, {0.5, 0}, {0, 0.5}}}}}}};
    HostConfig config = parseOne("roadAccident", settings);
    an::host::applyFrameSize(config, 768, 432);
    const auto& block = *config.analytics[0].params.roadAccident;
    ASSERT_EQ(block.lanes.size(), 2u);
    EXPECT_TRUE(block.lanes[0].normalized);
    EXPECT_EQ(block.lanes[0].normalizedPoints, (std::vector<cv::Point2f>{{0.5f, 0.25f}, {1, 0.25f}, {1, 1}}));
    EXPECT_EQ(block.lanes[0].points, (std::vector<cv::Point2f>{{384, 108}, {768, 108}, {768, 432}}));
    // A lane in pixels keeps its points.
    EXPECT_FALSE(block.lanes[1].normalized);
    EXPECT_EQ(block.lanes[1].points, expectedLanes()[0].points);
    EXPECT_EQ(block.staticObstacles[0].points, (std::vector<cv::Point2f>{{0, 0}, {384, 0}, {0, 216}}));
}

// The demo's zones, drawn on the 768x432 video, on the same video upscaled to
// 1920x1080: every polygon and the ground under a pixel follow the picture.
TEST(HostConfig, RescaledFrameSizeKeepsZonesAndGroundOnThePicture) {
    json settings = {{"lanes",
                      {{{"id", "px"}, {"direction", {3, -1}}, {"points", {{100, 40}, {300, 40}, {300, 200}}}},
                       {{"id", "n"}, {"normalized", true}, {"points", {{0.5, 0.25}, {1, 0.25}, {1, 1}}}}}},
                     {"staticObstacles", {{{"id", "o"}, {"points", {{0, 0}, {384, 0}, {0, 216}}}}}}};
    json document = {{"calibration",
                      {{"imagePoints", {{364, 44}, {672, 47}, {522, 167}, {325, 167}}},
                       {"groundPoints", {{0, 0}, {8, 0}, {3.9, 4.1}, {-0.1, 4.1}}}}},
                     {"analytics", {{{"id", "a"}, {"kind", "roadAccident"}, {"settings", settings}}}}};
    const HostConfig original = parseConfig(document);
    HostConfig config = parseConfig(document);
    an::host::rescaleFrameSize(config, 768, 432, 1920, 1080);

    const auto expectPoints = [](const std::vector<cv::Point2f>& points, const std::vector<cv::Point2f>& expected) {
        ASSERT_EQ(points.size(), expected.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_NEAR(points[i].x, expected[i].x, 1e-3) << i;
            EXPECT_NEAR(points[i].y, expected[i].y, 1e-3) << i;
        }
    };
    const auto& block = *config.analytics[0].params.roadAccident;
    expectPoints(block.lanes[0].points, {{250, 100}, {750, 100}, {750, 500}});
    EXPECT_EQ(block.lanes[0].direction, cv::Point2f(7.5f, -2.5f));
    expectPoints(block.lanes[1].points, {{960, 270}, {1920, 270}, {1920, 1080}});
    expectPoints(block.staticObstacles[0].points, {{0, 0}, {960, 0}, {0, 540}});

    ASSERT_TRUE(config.calibration && original.calibration);
    EXPECT_TRUE(config.calibration->normalized);
    const auto ground = [](const an::v1::GroundCalibration& c, double x, double y) {
        const auto& h = c.homography;
        const double w = h[6] * x + h[7] * y + h[8];
        return cv::Point2d((h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w);
    };
    for (const cv::Point2d pixel : {cv::Point2d(364, 44), cv::Point2d(522, 167), cv::Point2d(100, 400)}) {
        const cv::Point2d before = ground(*original.calibration, pixel.x, pixel.y);
        const cv::Point2d after = ground(*config.calibration, pixel.x / 768.0, pixel.y / 432.0);
        EXPECT_NEAR(after.x, before.x, 1e-3);
        EXPECT_NEAR(after.y, before.y, 1e-3);
    }
    EXPECT_THROW(an::host::rescaleFrameSize(config, 0, 432, 1920, 1080), std::invalid_argument);
}

// Once the frame size is known, a lane, zone or obstacle that encloses at
// most one square pixel of it (its points in pixels, a normalised one's
// placed on the frame) is refused with its place, its analytic and its area:
// nothing is ever found in so little. Fractions of the frame given in pixels
// make one. The area counts by the crossing rule, from the polygon's bounds
// or its triangles from the first point, whichever is smaller: exact for
// these, so that a polygon of one square pixel is refused and one of a little
// more is taken.
TEST(HostConfig, PolygonsOfAtMostOneSquarePixelAreRefusedOnTheFrame) {
    const auto polygon = [](std::vector<std::pair<float, float>> points, bool normalized = false) {
        json list = json::array();
        for (const auto& [x, y] : points) list.push_back({x, y});
        return json{{"id", "p"}, {"points", list}, {"normalized", normalized}};
    };
    const json fractions = polygon({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    json normalisedFractions = fractions;
    normalisedFractions["normalized"] = true;
    // Slanted across 512 pixels, 1/512 of a pixel high: one square pixel.
    const float step = 1.0f / 512;
    const json sliver = polygon({{0, 0}, {512, 256}, {512, 256 + step}, {0, step}});
    const json twiceAsHigh = polygon({{0, 0}, {512, 256}, {512, 256 + 2 * step}, {0, 2 * step}});
    const json spot = polygon({{0.5f, 0.5f}, {0.51f, 0.5f}, {0.51f, 0.51f}, {0.5f, 0.51f}}, true);
    const std::string pixels = "; points given in fractions of the frame size need \"normalized\": true";
    const struct {
        const char* name;
        std::string kind;
        std::string field;  // of the block: "lanes" or "staticObstacles"
        json polygon;
        int cols, rows;
        std::string refusal;  // after "analytics[0].settings.<field>[0].points: "
    } cases[] = {
        {"the issue's sterile area: fractions in pixels", "sterileArea", "lanes", fractions, 768, 432,
         "the zone \"p\" of \"a1\" (sterileArea) encloses at most 1 square pixel of the 768x432 frame, so nothing is "
         "ever found in it" + pixels},
        {"the same fractions normalised", "sterileArea", "lanes", normalisedFractions, 768, 432, ""},
        {"a little more than a pixel", "sterileArea", "lanes", polygon({{0, 0}, {1.0625f, 0}, {1.0625f, 1}, {0, 1}}),
         768, 432, ""},
        {"a slanted sliver of one square pixel", "lostCargo", "lanes", sliver, 768, 432,
         "the zone \"p\" of \"a1\" (lostCargo) encloses at most 1 square pixel of the 768x432 frame, so nothing is "
         "ever found in it" + pixels},
        {"a slanted sliver of two", "lostCargo", "lanes", twiceAsHigh, 768, 432, ""},
        {"a lane of fractions in pixels", "overspeed", "lanes", polygon({{0, 0.4f}, {1, 0.4f}, {1, 1}, {0, 1}}), 768,
         432,
         "the lane \"p\" of \"a1\" (overspeed) encloses at most 0.6 square pixels of the 768x432 frame, so nothing is "
         "ever found in it" + pixels},
        {"a normalised spot on a small frame", "wrongDirection", "lanes", [&] {
             json lane = spot;
             lane["direction"] = {1, 0};
             return lane;
         }(),
         64, 48,
         "the lane \"p\" of \"a1\" (wrongDirection) encloses at most 0.307 square pixels of the 64x48 frame, so "
         "nothing is ever found in it (its points are fractions of the frame size)"},
        {"the spot on the demo's frame", "statistics", "lanes", spot, 768, 432, ""},
        {"an obstacle of fractions in pixels", "roadAccident", "staticObstacles",
         polygon({{0, 0}, {1, 0}, {0, 1}}), 768, 432,
         "the obstacle \"p\" of \"a1\" (roadAccident) encloses at most 0.5 square pixels of the 768x432 frame, so "
         "nothing is ever found in it" + pixels},
        // Its signed areas cancel; the crossing rule fills both triangles,
        // two square pixels.
        {"corners in the wrong order", "vehicleStop", "lanes", polygon({{0, 0}, {2, 2}, {2, 0}, {0, 2}}), 768, 432,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json settings = baseSettings(c.kind);
        settings[c.field] = list({c.polygon});
        HostConfig config = parseOne(c.kind, settings);
        EXPECT_EQ(refusal([&] { an::host::applyFrameSize(config, c.cols, c.rows); }),
                  c.refusal.empty() ? "(accepted)" : "analytics[0].settings." + c.field + "[0].points: " + c.refusal);
    }

    // The place, among several analytics and polygons.
    json second = baseSettings("overspeed");
    second["lanes"] = list({kLaneJson, fractions});
    HostConfig config = parseConfig(
        {{"analytics", list({{{"id", "a1"}, {"kind", "overspeed"}, {"settings", baseSettings("overspeed")}},
                             {{"id", "a2"}, {"kind", "overspeed"}, {"settings", second}}})}});
    EXPECT_THAT(refusal([&] { an::host::applyFrameSize(config, 768, 432); }),
                testing::StartsWith("analytics[1].settings.lanes[1].points: the lane \"p\" of \"a2\" (overspeed)"));
    // A configuration moved onto another frame size is checked on it: the
    // 290x180-pixel lane of 768x432 covers 1.26 square pixels of 4x2 and
    // 0.944 of 3x2.
    const json one = {{"analytics", list({{{"id", "a1"}, {"kind", "overspeed"}, {"settings", baseSettings("overspeed")}}})}};
    HostConfig moved = parseConfig(one);
    EXPECT_EQ(refusal([&] { an::host::rescaleFrameSize(moved, 768, 432, 4, 2); }), "(accepted)");
    moved = parseConfig(one);
    EXPECT_THAT(refusal([&] { an::host::rescaleFrameSize(moved, 768, 432, 3, 2); }),
                testing::StartsWith("analytics[0].settings.lanes[0].points: the lane \"lane-1\" of \"a1\" (overspeed) "
                                    "encloses at most 0.944 square pixels of the 3x2 frame"));
}

TEST(HostConfig, FilesThatCannotBeUsed) {
    an::test::TempDir dir;
    an::test::writeFileBytes(dir.file("broken.json"), "{\n  \"streamId\": \"x\",\n  \"analytics\": [\n}\n");
    EXPECT_THAT(refusal([&] { an::host::loadConfigFile(dir.file("broken.json")); }),
                HasSubstr("not valid JSON: parse error at line 4"));
    EXPECT_THROW(an::host::loadConfigFile(dir.file("missing.json")), ConfigError);

    // A number beyond double range is a mistake of the file, not a failure,
    // named with its place like any other fault of the text.
    const struct {
        const char* text;
        const char* message;
    } huge[] = {
        {"{\"queueCapacity\": 1e400}", "not valid JSON: number overflow parsing '1e400' at line 1, column 19"},
        // Not the text in the string, nor a number too small for a double
        // (taken as 0).
        {"{\n  \"_a\": \"1e400\", \"_b\": 1e-400,\n  \"queueCapacity\": -2.5e999\n}",
         "not valid JSON: number overflow parsing '-2.5e999' at line 3, column 20"},
        {"[1, 2, 100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000]",
         "at line 1, column 8"},
    };
    for (const auto& c : huge) {
        SCOPED_TRACE(c.text);
        an::test::writeFileBytes(dir.file("huge.json"), c.text);
        EXPECT_THAT(refusal([&] { an::host::loadConfigFile(dir.file("huge.json")); }), testing::EndsWith(c.message));
    }
}

// A file's numbers are named as it writes them, not as a double prints them
// (1.2345678901234568e+29, 1e+308), wherever they stand.
TEST(HostConfig, MessagesShowNumbersAsTheFileWritesThem) {
    const auto document = [](const std::string& settings) {
        return "{\"analytics\": [{\"id\": \"a\", \"kind\": \"wrongDirection\", \"settings\": {\"lanes\": [{\"id\": "
               "\"l\", \"points\": [[0, 0], [100, 0], [100, 100]], \"direction\": [1, 0]}]" +
               settings + "}}]}";
    };
    const auto cargo = [](const std::string& settings) {
        return "{\"analytics\": [{\"id\": \"c\", \"kind\": \"lostCargo\", \"settings\": {\"lanes\": [{\"id\": "
               "\"l\", \"points\": [[0, 0], [100, 0], [100, 100]]}], " +
               settings + "}}]}";
    };
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {document(", \"minAngle\": 123456789012345678901234567890"),
         "analytics[0].settings.minAngle: 123456789012345678901234567890 is out of range: it takes 0 to 360"},
        {document(", \"minAngle\": 1e308"), "analytics[0].settings.minAngle: the value 1e308 is out of range"},
        {document(", \"minAngle\": 3.6E+2, \"boxAreaPortionInsideLaneForEventRaise\": 1.50"),
         "analytics[0].settings.boxAreaPortionInsideLaneForEventRaise: 1.50 is out of range: it takes 0 to 1"},
        {"{\"queueCapacity\": 123456789012345678901234567890}",
         "queueCapacity: the value 123456789012345678901234567890 is out of range"},
        {"{\"queueCapacity\": 60.50}", "queueCapacity: expected a whole number, got 60.50"},
        {"{\"calibration\": {\"homography\": [1, 0, 0, 0, 1, 0, 0, 0, -1e39]}}",
         "calibration.homography[8]: the value -1e39 is out of range"},
        {cargo("\"minCargoWidth\": 2E-1, \"maxCargoWidth\": 0.10"),
         "analytics[0].settings.maxCargoWidth: 0.10 is out of range: it takes at least minCargoWidth (minCargoWidth "
         "is 2E-1)"},
        {cargo("\"minConfidence\": 0.999999999999"),
         "analytics[0].settings.minConfidence: 0.999999999999 is out of range: it takes 0 or more, less than 1 "
         "(0.999999999999 rounds to 1 in the field's single precision)"},
    };
    an::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        an::test::writeFileBytes(dir.file("c.json"), c.text);
        EXPECT_THAT(refusal([&] { an::host::loadConfigFile(dir.file("c.json")); }), testing::StartsWith(c.message));
    }
}

// One warning when the calibration maps the frame's bottom edge onto an
// implausible ground width, saying what it measured.
TEST(HostConfig, ImplausibleCalibrationsAreWarnedAbout) {
    const struct {
        const char* name;
        std::vector<float> homography;
        bool normalized;
        const char* warning;  // empty: none
    } cases[] = {
        {"0.15 m per pixel", {0.15f, 0, 0, 0, 0.15f, 0, 0, 0, 1}, false, ""},
        {"1 mm per pixel", {0.001f, 0, 0, 0, 0.001f, 0, 0, 0, 1}, false, "onto 0.32 m of ground"},
        {"100 m per pixel", {100, 0, 0, 0, 100, 0, 0, 0, 1}, false, "onto 3.2e+04 m of ground"},
        {"normalised, 40 m wide", {40, 0, 0, 0, 20, 0, 0, 0, 1}, true, ""},
        {"normalised, 0.5 m wide", {0.5f, 0, 0, 0, 20, 0, 0, 0, 1}, true, "onto 0.5 m of ground"},
        // The bottom edge on the horizon: w = y - 176 vanishes there.
        {"bottom edge on the horizon", {1, 0, 0, 0, 1, 0, 0, 1, -176}, false, "onto no ground position"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json calibration = {{"homography", c.homography}, {"normalized", c.normalized}};
        const HostConfig config = parseConfig({{"calibration", calibration}});
        const std::string warning = an::host::calibrationWarning(config, 320, 176);
        if (std::string(c.warning).empty()) {
            EXPECT_EQ(warning, "");
        } else {
            EXPECT_THAT(warning, HasSubstr(c.warning));
            EXPECT_THAT(warning, HasSubstr("bottom edge (320 pixels wide)"));
            EXPECT_THAT(warning, HasSubstr("tracks may never start"));
        }
    }
    EXPECT_EQ(an::host::calibrationWarning(HostConfig{}, 320, 176), "") << "no calibration";
}

// The shipped configurations are taken, on the frame of the demo's video
// (768x432) too.
TEST(HostConfig, ShippedConfigurationsParseAndTheExampleCoversEveryKind) {
    const std::string folder = an::test::sourceDir() + "/tools/an-host/";
    HostConfig demo = an::host::loadConfigFile(folder + "demo-config.json");
    EXPECT_TRUE(demo.calibration);
    EXPECT_NO_THROW(an::host::applyFrameSize(demo, 768, 432));

    HostConfig example = an::host::loadConfigFile(folder + "example-config.json");
    EXPECT_NO_THROW(an::host::applyFrameSize(example, 768, 432));
    std::vector<std::string> kinds;
    for (const auto& analytic : example.analytics) kinds.push_back(analytic.kind);
    EXPECT_THAT(kinds, testing::UnorderedElementsAreArray(an::host::analyticKinds()));
}

// The configurations the scenario generator writes (tools/scenarios/
// scenarios.py, host_config: the demo's stream settings and calibration with
// each clip's analytics) and those in the README are taken as they stand,
// on the frame of the demo's video (768x432), which is the clips' too.
TEST(HostConfig, ScenarioAndReadmeConfigurationsParse) {
    const std::string source = an::test::sourceDir();
    const json demo = json::parse(an::test::readFileBytes(source + "/tools/an-host/demo-config.json"));
    an::test::TempDir dir;
    std::size_t clips = 0;
    for (const auto& entry : std::filesystem::directory_iterator(source + "/tools/scenarios/clips")) {
        if (entry.path().extension() != ".json") continue;
        ++clips;
        SCOPED_TRACE(entry.path().filename().string());
        const json clip = json::parse(an::test::readFileBytes(entry.path().string()));
        const json config = {{"_about", clip.value("_about", "")},
                             {"streamId", entry.path().stem().string()},
                             {"queueCapacity", demo.at("queueCapacity")},
                             {"detectorQueueCapacity", demo.at("detectorQueueCapacity")},
                             {"calibration", demo.at("calibration")},
                             {"analytics", clip.at("analytics")}};
        an::test::writeFileBytes(dir.file("config.json"), config.dump(1));
        EXPECT_NO_THROW({
            HostConfig loaded = an::host::loadConfigFile(dir.file("config.json"));
            an::host::applyFrameSize(loaded, 768, 432);
        });
    }
    EXPECT_GE(clips, 5u);

    const std::string readme = an::test::readFileBytes(source + "/README.md");
    std::size_t blocks = 0;
    for (std::size_t at = readme.find("```json\n"); at != std::string::npos; at = readme.find("```json\n", at)) {
        at += 8;
        const std::size_t end = readme.find("```", at);
        ASSERT_NE(end, std::string::npos);
        ++blocks;
        SCOPED_TRACE(readme.substr(at, end - at));
        an::test::writeFileBytes(dir.file("readme.json"), readme.substr(at, end - at));
        EXPECT_NO_THROW({
            HostConfig loaded = an::host::loadConfigFile(dir.file("readme.json"));
            an::host::applyFrameSize(loaded, 768, 432);
        });
        at = end + 3;
    }
    EXPECT_GE(blocks, 1u);
}

// The example gives every field of every kind's block, as the analytics'
// descriptions list them (a field added to a block is added to the example).
TEST(HostConfig, TheExampleGivesEveryFieldOfItsKind) {
    const json example =
        json::parse(an::test::readFileBytes(an::test::sourceDir() + "/tools/an-host/example-config.json"));
    std::vector<std::string> given;
    for (const auto& analytic : example.at("analytics")) {
        std::string keys = analytic.at("kind").get<std::string>() + ":";
        for (const auto& [key, value] : analytic.at("settings").items()) keys += " " + key;
        given.push_back(keys);
    }
    std::vector<std::string> described;
    an::v1::forEachAnalytic([&](const auto& registered) {
        using Description = typename std::decay_t<decltype(registered)>::Description;
        std::string keys = std::string(Description::kind) + ":";
        std::vector<std::string> sorted;
        an::v1::fields::forEach(Description::table(), [&](const auto& row) { sorted.push_back(row.key); });
        std::sort(sorted.begin(), sorted.end());  // as the JSON object lists them
        for (const auto& key : sorted) keys += " " + key;
        described.push_back(keys);
    });
    EXPECT_THAT(given, testing::UnorderedElementsAreArray(described));
}

}  // namespace
