// The factory of analytics: host blocks into internal blocks, the choice of
// the block, the polygons, the type names and the analytic each block builds.

#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_models.h"
#include "support/test_support.h"
#include "src/core/modules/average_speed/average_speed_decrease_analytic.h"
#include "src/core/modules/lost_cargo/lost_cargo_analytic.h"
#include "src/core/modules/overspeed/overspeed_analytic.h"
#include "src/core/modules/road_accident/road_accident_analytic.h"
#include "src/core/modules/statistics/statistics_analytic.h"
#include "src/core/modules/sterile_area/sterile_area_analytic.h"
#include "src/core/modules/traffic_jam/traffic_jam_analytic.h"
#include "src/core/modules/vehicle_stop/vehicle_stop_analytic.h"
#include "src/core/modules/vehicle_transit/vehicle_transit_analytic.h"
#include "src/core/modules/wrong_direction/wrong_direction_analytic.h"
#include "api/analytics/registry.h"
#include "api/detail/field_rows.h"
#include "src/core/pipeline/analytic_factory.h"
#include "src/core/frame/ground_calibration.h"

namespace an::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a three-point lane whose pixel and normalised lists have the same length, three points
// each, so the conversion tests can shorten or empty either list and see how the other one is
// used; the flag chooses which list counts.
an::v1::RoadLane hostLane(const std::string& id, bool normalized = false) {
    an::v1::RoadLane lane;
    lane.id = id;
    lane.points = {{10, 20}, {110, 20}, {110, 220}};
    lane.normalizedPoints = {{0.1f, 0.2f}, {0.5f, 0.2f}, {0.5f, 0.9f}};
    lane.normalized = normalized;
    lane.direction = {0.0f, -1.0f};
    return lane;
}

// The heads of the engaged blocks of a request.
std::vector<const LaneParams*> engagedHeads(const AnalyticSpecificParams& specific) {
    // std::apply unpacks the tuple of optional internal blocks, and the fold visits each one in
    // turn. Each engaged block adds its address as a LaneParams pointer, which needs every block
    // type to derive from LaneParams. The size of the result is the number of engaged blocks: 1
    // for any request that names an analytic, 0 for the empty request.
    std::vector<const LaneParams*> heads;
    std::apply([&heads](const auto&... block) { ((block ? heads.push_back(&*block) : void()), ...); },
               specific.blocks);
    return heads;
}

// The code is the index into the name table: code 0 is "AnalyticDoesNotExist", and code 4 is
// "SterileArea", which is the type the SterileArea conversion case below expects.
TEST(AnalyticTypeNames, EveryCodeAndTheOnesOutside) {
    const std::vector<std::string> names = {
        "AnalyticDoesNotExist", "BorderCross", "TrafficLightViolation", "VehicleTransit", "SterileArea",
        "RoadAccident", "Overspeed", "ObjectCountInArea", "MotionDetector", "LostCargo", "CameraRotation",
        "Defocus", "TrafficAverageSpeedDecrease", "WrongDirection", "VehicleStop", "TrafficJam",
        "StatisticsCollection", "Crossroad", "FireDetection"};
    for (int code = 0; code < static_cast<int>(names.size()); ++code) {
        EXPECT_EQ(analyticTypeToString(code), names[static_cast<std::size_t>(code)]) << code;
    }
    // 19 is one past the last named code (0..18). Every code outside the table, including
    // negatives and INT_MIN, falls back to the same name as code 0.
    for (int code : {19, -1, 1000, std::numeric_limits<int>::min()}) {
        EXPECT_EQ(analyticTypeToString(code), "AnalyticDoesNotExist") << code;
    }
}

// Every registered analytic: its block alone engages the internal block of
// its type code, and the code is named with the description's type name.
TEST(AnalyticTypeNames, EveryRegisteredAnalyticHasItsCodeAndName) {
    // forEachAnalytic calls the generic lambda once for each registered analytic. Registered is
    // the decayed type of that entry; it supplies the Description and Settings types, and
    // analytic.block is a pointer to that analytic's member in AnalyticParams.
    an::v1::forEachAnalytic([](const auto& analytic) {
        using Registered = std::decay_t<decltype(analytic)>;
        SCOPED_TRACE(Registered::Description::kind);
        an::v1::AnalyticParams params;
        // Assigning through the pointer to member engages exactly that one host block, with
        // default settings, so no other block can take part in choosing the type.
        params.*analytic.block = std::make_unique<typename Registered::Settings>();
        const AnalyticSpecificParams specific(params);
        EXPECT_EQ(specific.type, Registered::Description::typeCode);
        EXPECT_EQ(analyticTypeToString(specific.type), Registered::Description::typeName);
        using Params = typename AnalyticBuilder<typename Registered::Description>::Params;
        EXPECT_TRUE(specific.block<Params>().has_value());
    });
}

// The kind in the form of a file name: averageSpeedDecrease ->
// average_speed_decrease.
std::string fileNameOf(const std::string& kind) {
    // Each capital becomes an underscore followed by its lower-case letter, and every other
    // character is copied as it is. For example "averageSpeedDecrease" gives
    // "average_speed_decrease". A kind that starts with a capital would give a leading underscore.
    std::string name;
    for (char ch : kind) {
        // The cast to unsigned char is needed because passing a negative char value to isupper or
        // tolower is undefined behaviour.
        if (std::isupper(static_cast<unsigned char>(ch))) {
            name += '_';
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else {
            name += ch;
        }
    }
    return name;
}

// Each analytic is registered once, and each registration is an analytic:
// the registry held against the descriptions in api/analytics/ and against
// the analytics' folders (as the layer table has them), each with its
// internal block and its builder. The build itself stops on a registered
// analytic without a builder in the factory (analytic_builder.h), on a block
// of AnalyticParams that is neither registered nor unread and on a member of
// a block's Fields without its table row (analytic_params.cpp).
TEST(AnalyticRegistry, HoldsEveryAnalyticOnceAgainstTheDescriptionsAndTheFolders) {
    namespace fs = std::filesystem;
    // Each set catches duplicates, because insert(...).second is false when the value is already
    // present.
    std::set<std::string> kinds;
    std::set<std::string> typeNames;
    std::set<int> typeCodes;
    std::set<std::string> describedHeaders;
    std::size_t registered = 0;
    an::v1::forEachAnalytic([&](const auto& analytic) {
        using Description = typename std::decay_t<decltype(analytic)>::Description;
        ++registered;
        EXPECT_TRUE(kinds.insert(Description::kind).second) << Description::kind << " registered twice";
        EXPECT_TRUE(typeNames.insert(Description::typeName).second) << Description::typeName;
        EXPECT_TRUE(typeCodes.insert(Description::typeCode).second) << Description::typeCode;
        // The code must be above 0, because code 0 is "AnalyticDoesNotExist", the result for a
        // request with no analytic block.
        EXPECT_GT(Description::typeCode, 0) << Description::kind;
        describedHeaders.insert(fileNameOf(Description::kind) + ".h");
    });

    std::set<std::string> headers;
    // fields.h and registry.h sit in the same folder but are not descriptions, so they are left
    // out of the comparison.
    for (const auto& entry : fs::directory_iterator(an::test::sourceDir() + "/api/analytics")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".h" && name != "fields.h" && name != "registry.h") headers.insert(name);
    }
    // Set equality ignores order, so a header without a registration and a registration without a
    // header both fail this one check.
    EXPECT_EQ(headers, describedHeaders) << "a description in api/analytics/ that the registry lacks, or the reverse";

    std::vector<std::string> folders;
    // AN_ANALYTIC_FOLDERS is a single comma-separated string. getline with ',' splits it, and a
    // trailing comma gives no empty last item because the final read fails at end of input.
    std::stringstream list(AN_ANALYTIC_FOLDERS);
    for (std::string folder; std::getline(list, folder, ',');) folders.push_back(folder);
    // Folders are matched to the registry by count only. The loop below then requires each folder
    // to hold a builder header and a params header.
    EXPECT_EQ(folders.size(), registered) << "an analytic folder that the registry lacks, or the reverse";
    for (const auto& folder : folders) {
        // The path pattern is src/core/modules/<folder>/<folder>; for the folder traffic_jam it
        // checks .../traffic_jam/traffic_jam_builder.h and .../traffic_jam/traffic_jam_params.h.
        const std::string path = an::test::sourceDir() + "/src/core/modules/" + folder + "/" + folder;
        EXPECT_TRUE(fs::is_regular_file(path + "_builder.h")) << path << "_builder.h";
        EXPECT_TRUE(fs::is_regular_file(path + "_params.h")) << path << "_params.h";
    }
}

namespace v1 = an::v1;
namespace fields = an::v1::fields;

// A block's Fields struct with a member that its table lacks: the check the
// library holds every registered analytic to at compile time
// (analytic_params.cpp) finds it, and passes the complete table.
struct PlantedFields {
    // memberCount must see exactly these three members. "planted" is the one MissingRowDescription
    // leaves without a row.
    int32_t counted = 0;
    std::unordered_set<int32_t> classes;
    bool planted = false;
};

// LaneHead supplies lanes, which is why the tables can name &S::lanes. The Fields alias tells the
// check which members need rows, so the head's members are not counted.
struct PlantedSettings : v1::LaneHead, PlantedFields {
    using Fields = PlantedFields;
};

struct CompleteDescription {
    using Settings = PlantedSettings;
    // Each row pairs a name with a pointer to a member of S. This table covers all three Fields
    // members, plus the head's lanes.
    static auto table() {
        using S = Settings;
        return std::make_tuple(fields::field<S>("lanes", &S::lanes), fields::field<S>("counted", &S::counted),
                               fields::field<S>("classes", &S::classes), fields::field<S>("planted", &S::planted));
    }
};

struct MissingRowDescription {
    using Settings = PlantedSettings;
    // This table is the same minus "planted", so one member of the Fields has no row and the check
    // has to report it.
    static auto table() {
        using S = Settings;
        return std::make_tuple(fields::field<S>("lanes", &S::lanes), fields::field<S>("counted", &S::counted),
                               fields::field<S>("classes", &S::classes));
    }
};

TEST(AnalyticDescriptions, AMemberOfTheFieldsWithoutItsRowIsFound) {
    // The counts for the real Fields, 7 for road accident and 3 for wrong direction, match the
    // seven integers and the three values that their conversion cases below carry.
    EXPECT_EQ(fields::memberCount<PlantedFields>(), 3u);
    EXPECT_EQ(fields::memberCount<v1::RoadAccidentFields>(), 7u);
    EXPECT_EQ(fields::memberCount<v1::WrongDirectionFields>(), 3u);
    EXPECT_TRUE(fields::everyFieldHasARow<CompleteDescription>());
    EXPECT_FALSE(fields::everyFieldHasARow<MissingRowDescription>());
    // The head's rows (lanes, the accident's obstacles) are not the Fields'.
    EXPECT_TRUE(fields::everyFieldHasARow<v1::RoadAccidentDescription>());
}

TEST(CorePolygons, LaneConversionCopiesEveryField) {
    // The lane is marked normalised, so the id query below is expected to return the normalised
    // list.
    const RoadLane lane = toCoreRoadLane(hostLane("L1", true));
    EXPECT_EQ(lane.id, "L1");
    EXPECT_THAT(lane.points, ElementsAre(cv::Point2f(10, 20), cv::Point2f(110, 20), cv::Point2f(110, 220)));
    EXPECT_THAT(lane.normalizedPoints,
                ElementsAre(cv::Point2f(0.1f, 0.2f), cv::Point2f(0.5f, 0.2f), cv::Point2f(0.5f, 0.9f)));
    EXPECT_TRUE(lane.normalized);
    EXPECT_EQ(lane.direction, cv::Point2f(0.0f, -1.0f));

    // The polymorphic id query answers the polygon as the host gave it.
    const CustomPolygonEntity& entity = lane;
    // The call goes through the base reference, so this checks the virtual override rather than a
    // call on RoadLane itself.
    const auto idPoints = entity.getUUIDPoly();
    EXPECT_EQ(idPoints.id, "L1");
    EXPECT_EQ(idPoints.points, lane.normalizedPoints);
}

TEST(CorePolygons, NormalisedPolygonGetsAPixelListOfItsLength) {
    // Entered with normalised points only, or with a pixel list of another
    // length: the pixel list is sized so the analytics can scale it.
    auto onlyNormalised = hostLane("N", true);
    // With no pixel points left, the converted lane still gets 3 pixel points, one for each
    // normalised point.
    onlyNormalised.points.clear();
    EXPECT_EQ(toCoreRoadLane(onlyNormalised).points.size(), 3u);

    // A pixel list of 4 is cut to the normalised length of 3, and the first pixel point (10, 20)
    // is kept.
    auto longer = hostLane("N", true);
    longer.points.push_back({1, 1});
    const auto converted = toCoreRoadLane(longer);
    ASSERT_EQ(converted.points.size(), 3u);
    EXPECT_EQ(converted.points[0], cv::Point2f(10, 20));

    // A pixel polygon keeps its points whatever its normalised list holds.
    auto pixels = hostLane("P", false);
    // For a pixel lane, an empty normalised list does not change the three pixel points.
    pixels.normalizedPoints.clear();
    EXPECT_EQ(toCoreRoadLane(pixels).points.size(), 3u);

    // The obstacle is marked normalised but holds pixel points only. Conversion must throw
    // std::runtime_error, and the message must quote the id as "O".
    an::v1::StaticObstacle obstacle;
    obstacle.id = "O";
    obstacle.normalized = true;
    obstacle.points = {{1, 1}, {2, 2}, {3, 1}};
    try {
        toCoreStaticObstacle(obstacle);
        FAIL() << "a normalised polygon without normalised points was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("\"O\""));
    }
}

// One row per analytic kind: how to put its block into the host's record,
// the type code expected, and a check of the converted block.
struct BlockCase {
    // name is the expected type name and also the test name, so it must be a valid gtest
    // identifier. type is the expected code, fill engages one host block, and check reads the
    // converted block.
    const char* name;
    int type;
    std::function<void(an::v1::AnalyticParams&)> fill;
    std::function<void(const AnalyticSpecificParams&)> check;
};

class BlockConversion : public ::testing::TestWithParam<BlockCase> {};

// Every case sets the id and attachImages to values other than the defaults before filling, so
// this test catches them being lost in any conversion.
TEST_P(BlockConversion, CopiesTheBlockAndEngagesItAlone) {
    const BlockCase& c = GetParam();
    an::v1::AnalyticParams params;
    params.analyticId = "a1";
    params.attachImages = true;
    c.fill(params);

    const AnalyticSpecificParams specific(params);
    EXPECT_EQ(specific.analyticId, "a1");
    EXPECT_TRUE(specific.attachImages);
    EXPECT_EQ(specific.type, c.type);
    EXPECT_EQ(analyticTypeToString(specific.type), c.name);
    // Exactly one engaged block: the kind's block is converted and no other block is engaged by
    // accident.
    EXPECT_EQ(engagedHeads(specific).size(), 1u);
    c.check(specific);
}

// The calibration stays null here because conversion alone gives none. Only createAnalytic sets it
// from the build context, as EveryKind checks. L2 is the normalised lane of kLanes.
void expectHead(const LaneParams& head) {
    EXPECT_EQ(head.calibration, nullptr);
    ASSERT_EQ(head.lanes.size(), 2u);
    EXPECT_EQ(head.lanes[0].id, "L1");
    EXPECT_EQ(head.lanes[1].id, "L2");
    EXPECT_TRUE(head.lanes[1].normalized);
}

// One pixel lane and one normalised lane, so expectHead can check that order and the per-lane flag
// both survive conversion.
const std::vector<an::v1::RoadLane> kLanes = {hostLane("L1"), hostLane("L2", true)};

INSTANTIATE_TEST_SUITE_P(
    AllKinds, BlockConversion,
    ::testing::Values(
        BlockCase{"SterileArea", 4,
                  [](auto& p) {
                      // The arguments after the lanes are the classes {0, 2}, then 7, 0.6, 3.0 and
                      // 2.0. The check reads them back as previewDelaySec, minConfidence, maxWidth
                      // and maxHeight.
                      p.sterileArea = std::make_unique<an::v1::SterileAreaSettings>(
                          kLanes, std::unordered_set<int32_t>{0, 2}, 7, 0.6f, 3.0f, 2.0f);
                  },
                  [](const AnalyticSpecificParams& s) {
                      expectHead(*s.block<SterileAreaParams>());
                      EXPECT_EQ(s.block<SterileAreaParams>()->classes, (std::unordered_set<int32_t>{0, 2}));
                      EXPECT_EQ(s.block<SterileAreaParams>()->previewDelaySec, 7);
                      EXPECT_EQ(s.block<SterileAreaParams>()->minConfidence, 0.6f);
                      EXPECT_EQ(s.block<SterileAreaParams>()->maxWidth, 3.0f);
                      EXPECT_EQ(s.block<SterileAreaParams>()->maxHeight, 2.0f);
                  }},
        BlockCase{"RoadAccident", 5,
                  [](auto& p) {
                      an::v1::StaticObstacle obstacle;
                      obstacle.id = "danger";
                      obstacle.points = {{0, 0}, {5, 0}, {5, 5}};
                      p.roadAccident = std::make_unique<an::v1::RoadAccidentSettings>(
                          kLanes, std::vector<an::v1::StaticObstacle>{obstacle}, 1, 2, 3, 4, 5, 6, 7);
                  },
                  [](const AnalyticSpecificParams& s) {
                      const auto& b = *s.block<RoadAccidentParams>();
                      expectHead(b);
                      ASSERT_EQ(b.staticObstacles.size(), 1u);
                      EXPECT_EQ(b.staticObstacles[0].id, "danger");
                      EXPECT_EQ(b.staticObstacles[0].points.size(), 3u);
                      // The seven values are compared as one vector, so a swapped or dropped
                      // weight shows every position in a single failure.
                      EXPECT_EQ(std::vector<int32_t>({b.scoreThreshold, b.witnessDurationSec, b.dangerZoneWeight,
                                                      b.stopWeight, b.pedestriansAroundWeight,
                                                      b.vehiclesOverlapWeight, b.speedSpikeWeight}),
                                std::vector<int32_t>({1, 2, 3, 4, 5, 6, 7}));
                  }},
        BlockCase{"Overspeed", 6,
                  [](auto& p) { p.overspeed = std::make_unique<an::v1::OverspeedSettings>(kLanes, 90, 30); },
                  [](const AnalyticSpecificParams& s) {
                      expectHead(*s.block<OverspeedParams>());
                      EXPECT_EQ(s.block<OverspeedParams>()->speedLimitKmh, 90);
                      EXPECT_EQ(s.block<OverspeedParams>()->minIntervalSec, 30);
                  }},
        BlockCase{"TrafficAverageSpeedDecrease", 12,
                  [](auto& p) {
                      p.averageSpeedDecrease =
                          std::make_unique<an::v1::AverageSpeedDecreaseSettings>(kLanes, 20, 60, 5, 3);
                  },
                  [](const AnalyticSpecificParams& s) {
                      const auto& b = *s.block<TrafficAverageSpeedDecreaseParams>();
                      expectHead(b);
                      EXPECT_EQ(std::vector<int32_t>({b.thresholdKmh, b.windowSec, b.minSamples, b.hysteresisKmh}),
                                std::vector<int32_t>({20, 60, 5, 3}));
                  }},
        BlockCase{"WrongDirection", 13,
                  [](auto& p) {
                      p.wrongDirection = std::make_unique<an::v1::WrongDirectionSettings>(
                          kLanes, 120.0f, 0.25f, std::unordered_set<int32_t>{0, 4});
                  },
                  [](const AnalyticSpecificParams& s) {
                      // The two floats are carried by meaning, not by position.
                      expectHead(*s.block<WrongDirectionParams>());
                      // 120 and 0.25 are far apart, so swapping the two float parameters would
                      // fail both checks.
                      EXPECT_EQ(s.block<WrongDirectionParams>()->minAngle, 120.0f);
                      EXPECT_EQ(s.block<WrongDirectionParams>()->boxAreaPortionInsideLaneForEventRaise, 0.25f);
                      EXPECT_EQ(s.block<WrongDirectionParams>()->objectClasses, (std::unordered_set<int32_t>{0, 4}));
                  }},
        BlockCase{"VehicleStop", 14,
                  [](auto& p) {
                      p.vehicleStop = std::make_unique<an::v1::VehicleStopSettings>(kLanes, 4.0f, 3.0f, 30.0f, true);
                  },
                  [](const AnalyticSpecificParams& s) {
                      expectHead(*s.block<VehicleStopParams>());
                      EXPECT_EQ(s.block<VehicleStopParams>()->maxWidthM, 4.0f);
                      EXPECT_EQ(s.block<VehicleStopParams>()->maxHeightM, 3.0f);
                      EXPECT_EQ(s.block<VehicleStopParams>()->stopDurationSec, 30.0f);
                      EXPECT_TRUE(s.block<VehicleStopParams>()->ignoreInJammedLane);
                  }},
        BlockCase{"TrafficJam", 15,
                  [](auto& p) { p.trafficJam = std::make_unique<an::v1::TrafficJamSettings>(kLanes, 5, 10, 20, 0.3f); },
                  [](const AnalyticSpecificParams& s) {
                      const auto& b = *s.block<TrafficJamParams>();
                      expectHead(b);
                      EXPECT_EQ(b.minSlowVehicles, 5);
                      EXPECT_EQ(b.slowSpeedKmh, 10);
                      EXPECT_EQ(b.jamDurationSec, 20);
                      EXPECT_EQ(b.minBoxShareInLane, 0.3f);
                  }},
        BlockCase{"LostCargo", 9,
                  [](auto& p) {
                      p.lostCargo = std::make_unique<an::v1::LostCargoSettings>(kLanes, 0.7f, 0.2f, 4.0f, 0.3f, 3.0f);
                  },
                  [](const AnalyticSpecificParams& s) {
                      const auto& b = *s.block<LostCargoParams>();
                      expectHead(b);
                      EXPECT_EQ(std::vector<float>({b.minConfidence, b.minCargoWidth, b.maxCargoWidth,
                                                    b.minCargoHeight, b.maxCargoHeight}),
                                std::vector<float>({0.7f, 0.2f, 4.0f, 0.3f, 3.0f}));
                  }},
        BlockCase{"VehicleTransit", 3,
                  [](auto& p) { p.vehicleTransit = std::make_unique<an::v1::VehicleTransitSettings>(kLanes, 1); },
                  [](const AnalyticSpecificParams& s) {
                      expectHead(*s.block<VehicleTransitParams>());
                      EXPECT_EQ(s.block<VehicleTransitParams>()->plateRecognition, 1);
                  }},
        BlockCase{"StatisticsCollection", 16,
                  [](auto& p) { p.statistics = std::make_unique<an::v1::StatisticsSettings>(kLanes, 2.5); },
                  [](const AnalyticSpecificParams& s) {
                      expectHead(*s.block<StatisticsParams>());
                      EXPECT_EQ(s.block<StatisticsParams>()->intervalSec, 2.5);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The mode is reduced to 0 or 1: only 1 stays 1, and 0, 2 and -1 all become 0.
TEST(BlockChoice, PlateReadingOnlyForModeOne) {
    for (int32_t mode : {0, 1, 2, -1}) {
        an::v1::AnalyticParams params;
        params.vehicleTransit = std::make_unique<an::v1::VehicleTransitSettings>(kLanes, mode);
        const AnalyticSpecificParams specific(params);
        EXPECT_EQ(specific.block<VehicleTransitParams>()->plateRecognition, mode == 1 ? 1 : 0) << mode;
    }
}

// Three blocks are engaged, and overspeed (code 6) is chosen. The two losing blocks are left
// disengaged, not converted as well.
TEST(BlockChoice, TheFirstBlockInTheFixedOrderWins) {
    an::v1::AnalyticParams params;
    params.trafficJam = std::make_unique<an::v1::TrafficJamSettings>(kLanes, 1, 2);
    params.overspeed = std::make_unique<an::v1::OverspeedSettings>(kLanes, 60, 5);
    params.statistics = std::make_unique<an::v1::StatisticsSettings>(kLanes, 1.0);
    AnalyticSpecificParams specific(params);
    EXPECT_EQ(specific.type, 6);
    EXPECT_TRUE(specific.block<OverspeedParams>().has_value());
    EXPECT_FALSE(specific.block<TrafficJamParams>().has_value());
    EXPECT_FALSE(specific.block<StatisticsParams>().has_value());

    // The sterile area comes before everything else.
    params.sterileArea = std::make_unique<an::v1::SterileAreaSettings>();
    // The other three blocks are still engaged; adding the sterile area alone changes the type to
    // 4.
    EXPECT_EQ(AnalyticSpecificParams(params).type, 4);
}

// None of these three blocks is read by any analytic, so the type stays 0 while the id is still
// copied.
TEST(BlockChoice, BlocksNoAnalyticReadsNameNothing) {
    an::test::LogCapture capture;
    an::v1::AnalyticParams params;
    params.analyticId = "x";
    params.pairBlock = std::make_unique<an::v1::PairSettings>();
    params.bordersBlock = std::make_unique<an::v1::BordersSettings>();
    params.levelBlock = std::make_unique<float>(1.0f);
    const AnalyticSpecificParams specific(params);
    EXPECT_EQ(specific.type, 0);
    EXPECT_EQ(specific.analyticId, "x");
    // The error must be logged exactly once for one conversion.
    EXPECT_EQ(capture.find(spdlog::level::err, {"AnalyticSpecificParams: no analytics with given parameters exists"})
                  .size(),
              1u);

    AnalyticBuildContext context;
    // createAnalytic takes a non-const reference (the sterile-area block is moved out during a
    // build), so the const request is copied. For type 0 it returns null rather than throwing.
    AnalyticSpecificParams copy = specific;
    EXPECT_EQ(createAnalytic(copy, context), nullptr);
}

// A context with a calibration, an event queue and the generated networks.
AnalyticBuildContext calibratedContext() {
    // With an identity homography a ground point equals its pixel point. The context's
    // GroundCalibration wraps this host calibration.
    auto ground = std::make_shared<an::v1::GroundCalibration>();
    ground->homography = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    AnalyticBuildContext context;
    context.eventQueue = std::make_shared<EventQueue>(1, "events");
    context.calibration = std::make_shared<GroundCalibration>(ground);
    // The generated test networks let analytics that load a network build. The last test in this
    // file swaps this folder for a path that does not exist.
    context.networksFolderPath = an::test::TestModels::get().networksFolder();
    return context;
}

// dynamic_pointer_cast returns null when the object is not a T, and also when the pointer itself
// is null.
template <typename T>
bool isA(const std::shared_ptr<Analytic>& analytic) {
    return std::dynamic_pointer_cast<T>(analytic) != nullptr;
}

struct BuildCase {
    std::string name;
    std::function<void(an::v1::AnalyticParams&)> fill;
    std::function<bool(const std::shared_ptr<Analytic>&)> isRightKind;
    // The build always passes true, so this field is what the built analytic reports back.
    bool attachImages;  // what the analytic keeps of the host's "true"
};

// Without PrintTo, gtest would print a failing parameter as raw bytes; this prints the case name
// instead.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class EveryKind : public ::testing::TestWithParam<BuildCase> {};

// Each block builds its own analytic with the host's id and image flag and
// the stream's calibration (the statistics analytic takes the calibration as
// an argument of its own and vehicle stop measures with each frame's: their
// blocks keep none; vehicle transit always attaches images and statistics
// never, whatever the flag).
TEST_P(EveryKind, IsBuiltFromItsBlock) {
    const BuildCase& c = GetParam();
    const AnalyticBuildContext context = calibratedContext();
    an::v1::AnalyticParams params;
    params.analyticId = c.name;
    params.attachImages = true;
    c.fill(params);
    AnalyticSpecificParams specific(params);
    // The build is passed the non-const request, so the head read below is the block as it is
    // after the build.
    const auto analytic = createAnalytic(specific, context);
    ASSERT_NE(analytic, nullptr);
    EXPECT_TRUE(c.isRightKind(analytic));
    EXPECT_EQ(analytic->getId(), c.name);
    EXPECT_EQ(analytic->attachImages(), c.attachImages);
    const auto heads = engagedHeads(specific);
    ASSERT_EQ(heads.size(), 1u);
    const LaneParams* head = heads[0];
    // The sterile-area block is moved into its analytic.
    if (!specific.block<SterileAreaParams>()) {
        // The check compares pointers. Every head except statistics and vehicle stop must hold the
        // very calibration object from the context, not a copy of it.
        EXPECT_EQ(head->calibration,
                  specific.block<StatisticsParams>() || specific.block<VehicleStopParams>() ? nullptr
                                                                                             : context.calibration);
    }
}

const std::vector<an::v1::RoadLane> kOneLane = {hostLane("l")};

INSTANTIATE_TEST_SUITE_P(
    BlockChoice, EveryKind,
    ::testing::Values(
        BuildCase{"sterile",
                  [](auto& p) {
                      // ObjectClass::Person is the single watched class, cast to the int32_t
                      // element type of the set.
                      p.sterileArea = std::make_unique<an::v1::SterileAreaSettings>(
                          kOneLane, std::unordered_set<int32_t>{static_cast<int32_t>(ObjectClass::Person)}, 1, 0.3f, 1.5f, 2.5f);
                  },
                  isA<SterileAreaAnalytic>, true},
        BuildCase{"accident", [](auto& p) { p.roadAccident = std::make_unique<an::v1::RoadAccidentSettings>(); },
                  isA<RoadAccidentAnalytic>, true},
        BuildCase{"speed",
                  [](auto& p) { p.overspeed = std::make_unique<an::v1::OverspeedSettings>(kOneLane, 60, 5); },
                  isA<OverspeedAnalytic>, true},
        BuildCase{"slowdown",
                  [](auto& p) {
                      p.averageSpeedDecrease =
                          std::make_unique<an::v1::AverageSpeedDecreaseSettings>(kOneLane, 20, 60, 3, 2);
                  },
                  isA<TrafficAverageSpeedDecreaseAnalytic>, true},
        BuildCase{"wrong-way",
                  [](auto& p) { p.wrongDirection = std::make_unique<an::v1::WrongDirectionSettings>(kOneLane); },
                  isA<WrongDirectionAnalytic>, true},
        BuildCase{"stop",
                  [](auto& p) {
                      // Width and height limits of 0 are given here, with a stop duration of 20
                      // seconds.
                      p.vehicleStop = std::make_unique<an::v1::VehicleStopSettings>(kOneLane, 0.0f, 0.0f, 20.0f, true);
                  },
                  isA<VehicleStopAnalytic>, true},
        BuildCase{"jam",
                  [](auto& p) { p.trafficJam = std::make_unique<an::v1::TrafficJamSettings>(kOneLane, 3, 10); },
                  isA<TrafficJamAnalytic>, true},
        BuildCase{"cargo", [](auto& p) { p.lostCargo = std::make_unique<an::v1::LostCargoSettings>(kOneLane); },
                  isA<LostCargoAnalytic>, true},
        BuildCase{"transit",
                  [](auto& p) { p.vehicleTransit = std::make_unique<an::v1::VehicleTransitSettings>(kLanes, 0); },
                  isA<VehicleTransitAnalytic>, false},
        BuildCase{"stats",
                  [](auto& p) { p.statistics = std::make_unique<an::v1::StatisticsSettings>(kOneLane, 60.0); },
                  isA<StatisticsAnalytic>, false}),
    [](const ::testing::TestParamInfo<BuildCase>& info) {
        // gtest test names allow only letters, digits and underscores, so "wrong-way" becomes
        // "wrong_way".
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

// The host blocks' defaults reach the analytics, and a block made inside the
// library starts from the same ones.
TEST(BlockChoice, InternalBlocksStartFromTheHostDefaults) {
    an::v1::AnalyticParams params;
    params.roadAccident = std::make_unique<an::v1::RoadAccidentSettings>();
    // The seven values in a fixed order, so a default from the host and an internal default can be
    // compared in a single check.
    auto accidentValues = [](const RoadAccidentParams& b) {
        return std::vector<int32_t>({b.scoreThreshold, b.witnessDurationSec, b.dangerZoneWeight, b.stopWeight,
                                     b.pedestriansAroundWeight, b.vehiclesOverlapWeight, b.speedSpikeWeight});
    };
    // The host's default settings give {20, 180, 16, 7, 7, 5, 7} after conversion. The internal
    // default constructor below must give the same values.
    EXPECT_EQ(accidentValues(*AnalyticSpecificParams(params).block<RoadAccidentParams>()),
              std::vector<int32_t>({20, 180, 16, 7, 7, 5, 7}));
    EXPECT_EQ(accidentValues(RoadAccidentParams()), std::vector<int32_t>({20, 180, 16, 7, 7, 5, 7}));

    // Resetting road accident leaves lost cargo as the only engaged block, so the conversion below
    // picks it whatever the fixed order is.
    params.roadAccident.reset();
    params.lostCargo = std::make_unique<an::v1::LostCargoSettings>();
    auto cargoValues = [](const LostCargoParams& b) {
        return std::vector<float>({b.minConfidence, b.minCargoWidth, b.maxCargoWidth, b.minCargoHeight,
                                   b.maxCargoHeight});
    };
    // The lost cargo defaults are {0.5, 0.1, 5.0, 0.1, 5.0}, both through conversion and from
    // LostCargoParams().
    EXPECT_EQ(cargoValues(*AnalyticSpecificParams(params).block<LostCargoParams>()),
              std::vector<float>({0.5f, 0.1f, 5.0f, 0.1f, 5.0f}));
    EXPECT_EQ(cargoValues(LostCargoParams()), std::vector<float>({0.5f, 0.1f, 5.0f, 0.1f, 5.0f}));
}

// An analytic whose network is missing is refused by its constructor, and
// the error reaches the caller.
TEST(BlockChoice, AMissingNetworkRefusesTheAnalytic) {
    AnalyticBuildContext context = calibratedContext();
    // Only the networks folder changes; the calibration and the event queue stay valid, so a throw
    // can only come from the missing network.
    context.networksFolderPath = "/nonexistent";
    an::v1::AnalyticParams params;
    params.analyticId = "cargo";
    params.lostCargo = std::make_unique<an::v1::LostCargoSettings>();
    AnalyticSpecificParams specific(params);
    // The exception must reach the caller. EXPECT_ANY_THROW accepts any exception type, so the
    // exact error type is left open.
    EXPECT_ANY_THROW(createAnalytic(specific, context));
}

}  // namespace
}  // namespace an::core
