#include "api/analytic_params.h"

#include <tuple>
#include <utility>

#include "api/analytics/registry.h"

namespace an::v1 {

namespace {

// A new block of its own holding a copy of the source's, or null.
template <class T>
std::unique_ptr<T> deepCopy(const std::unique_ptr<T>& source) {
    return source ? std::make_unique<T>(*source) : nullptr;
}

// The blocks that no analytic reads (the analytics' blocks are those of the
// registry).
auto unreadBlocks() {
    return std::make_tuple(&AnalyticParams::pointsBlock, &AnalyticParams::classPointsBlock,
                           &AnalyticParams::bordersBlock, &AnalyticParams::crossingBlock,
                           &AnalyticParams::quadBlock, &AnalyticParams::levelBlock, &AnalyticParams::pairBlock,
                           &AnalyticParams::doubleBlock, &AnalyticParams::namedValuesBlock);
}

}  // namespace

// ---------------------------------------------------------------------------
// Block constructors: the lanes, then the fields in their order.

SterileAreaSettings::SterileAreaSettings(std::vector<RoadLane> lanes, std::unordered_set<int32_t> classes,
                                         int64_t previewDelaySec, float minConfidence, float maxWidth,
                                         float maxHeight)
    : LaneHead{std::move(lanes)},
      SterileAreaFields{std::move(classes), previewDelaySec, minConfidence, maxWidth, maxHeight} {}

LostCargoSettings::LostCargoSettings(std::vector<RoadLane> lanes, float minConfidence, float minCargoWidth,
                                     float maxCargoWidth, float minCargoHeight, float maxCargoHeight)
    : LaneHead{std::move(lanes)},
      LostCargoFields{minConfidence, minCargoWidth, maxCargoWidth, minCargoHeight, maxCargoHeight} {}

VehicleStopSettings::VehicleStopSettings(std::vector<RoadLane> lanes, float maxWidthM, float maxHeightM,
                                         float stopDurationSec, bool ignoreInJammedLane)
    : LaneHead{std::move(lanes)}, VehicleStopFields{maxWidthM, maxHeightM, stopDurationSec, ignoreInJammedLane} {}

WrongDirectionSettings::WrongDirectionSettings(std::vector<RoadLane> lanes, float minAngle,
                                               float boxAreaPortionInsideLaneForEventRaise,
                                               std::unordered_set<int32_t> extraSet)
    : LaneHead{std::move(lanes)},
      WrongDirectionFields{minAngle, boxAreaPortionInsideLaneForEventRaise, std::move(extraSet)} {}

TrafficJamSettings::TrafficJamSettings(std::vector<RoadLane> lanes, int32_t minSlowVehicles, int32_t slowSpeedKmh,
                                       int32_t jamDurationSec, float minBoxShareInLane)
    : LaneHead{std::move(lanes)},
      TrafficJamFields{minSlowVehicles, slowSpeedKmh, jamDurationSec, minBoxShareInLane} {}

AverageSpeedDecreaseSettings::AverageSpeedDecreaseSettings(std::vector<RoadLane> lanes, int32_t thresholdKmh,
                                                           int32_t windowSec, int32_t minSamples,
                                                           int32_t hysteresisKmh)
    : LaneHead{std::move(lanes)}, AverageSpeedDecreaseFields{thresholdKmh, windowSec, minSamples, hysteresisKmh} {}

RoadAccidentSettings::RoadAccidentSettings(std::vector<RoadLane> lanes, std::vector<StaticObstacle> staticObstacles,
                                           int32_t scoreThreshold, int32_t witnessDurationSec,
                                           int32_t dangerZoneWeight, int32_t stopWeight,
                                           int32_t pedestriansAroundWeight, int32_t vehiclesOverlapWeight,
                                           int32_t speedSpikeWeight)
    : RoadAccidentHead{{std::move(lanes)}, std::move(staticObstacles)},
      RoadAccidentFields{scoreThreshold,          witnessDurationSec,    dangerZoneWeight, stopWeight,
                         pedestriansAroundWeight, vehiclesOverlapWeight, speedSpikeWeight} {}

OverspeedSettings::OverspeedSettings(std::vector<RoadLane> lanes, int32_t speedLimitKmh, int32_t minIntervalSec)
    : LaneHead{std::move(lanes)}, OverspeedFields{speedLimitKmh, minIntervalSec} {}

VehicleTransitSettings::VehicleTransitSettings(std::vector<RoadLane> lanes, int32_t mode)
    : LaneHead{std::move(lanes)}, VehicleTransitFields{mode} {}

StatisticsSettings::StatisticsSettings(std::vector<RoadLane> lanes, double intervalSec)
    : LaneHead{std::move(lanes)}, StatisticsFields{intervalSec} {}

// ---------------------------------------------------------------------------
// Equality. The analytics' blocks compare as their tables say. Floats
// compare with ==, so a NaN never compares equal; the lists compare with the
// polygons' own equality; unordered sets compare as sets.

bool operator==(const SterileAreaSettings& a, const SterileAreaSettings& b) {
    return fields::equal(a, b, SterileAreaDescription::table());
}

bool operator==(const LostCargoSettings& a, const LostCargoSettings& b) {
    return fields::equal(a, b, LostCargoDescription::table());
}

bool operator==(const VehicleStopSettings& a, const VehicleStopSettings& b) {
    return fields::equal(a, b, VehicleStopDescription::table());
}

bool operator==(const WrongDirectionSettings& a, const WrongDirectionSettings& b) {
    return fields::equal(a, b, WrongDirectionDescription::table());
}

bool operator==(const TrafficJamSettings& a, const TrafficJamSettings& b) {
    return fields::equal(a, b, TrafficJamDescription::table());
}

bool operator==(const AverageSpeedDecreaseSettings& a, const AverageSpeedDecreaseSettings& b) {
    return fields::equal(a, b, AverageSpeedDecreaseDescription::table());
}

bool operator==(const RoadAccidentSettings& a, const RoadAccidentSettings& b) {
    return fields::equal(a, b, RoadAccidentDescription::table());
}

bool operator==(const OverspeedSettings& a, const OverspeedSettings& b) {
    return fields::equal(a, b, OverspeedDescription::table());
}

bool operator==(const VehicleTransitSettings& a, const VehicleTransitSettings& b) {
    return fields::equal(a, b, VehicleTransitDescription::table());
}

bool operator==(const StatisticsSettings& a, const StatisticsSettings& b) {
    return fields::equal(a, b, StatisticsDescription::table());
}

bool operator==(const PointsSettings& a, const PointsSettings& b) {
    return a.value == b.value && a.points == b.points && a.extraValue == b.extraValue;
}

bool operator==(const ClassPointsSettings& a, const ClassPointsSettings& b) {
    return a.classes == b.classes && a.points == b.points && a.extraValue == b.extraValue;
}

bool operator==(const BordersSettings& a, const BordersSettings& b) { return a.borders == b.borders; }

bool operator==(const FlaggedPolygon& a, const FlaggedPolygon& b) {
    return static_cast<const CustomPolygonEntity&>(a) == static_cast<const CustomPolygonEntity&>(b) &&
           a.firstFlag == b.firstFlag && a.secondFlag == b.secondFlag;
}

bool operator==(const CrossingSettings& a, const CrossingSettings& b) {
    return a.borders == b.borders && a.polygons == b.polygons;
}

bool operator==(const QuadSettings& a, const QuadSettings& b) {
    return a.value1 == b.value1 && a.value2 == b.value2 && a.value3 == b.value3 && a.value4 == b.value4;
}

bool operator==(const PairSettings& a, const PairSettings& b) { return a.first == b.first && a.second == b.second; }

bool operator==(const NamedValue& a, const NamedValue& b) { return a.name == b.name && a.value == b.value; }

// ---------------------------------------------------------------------------
// AnalyticParams

AnalyticParams::AnalyticParams() = default;

AnalyticParams::AnalyticParams(const AnalyticParams& other)
    : analyticId(other.analyticId), reservedName(other.reservedName), attachImages(other.attachImages) {
    forEachAnalytic([&](const auto& analytic) { this->*analytic.block = deepCopy(other.*analytic.block); });
    fields::forEach(unreadBlocks(), [&](auto block) { this->*block = deepCopy(other.*block); });
}

AnalyticParams& AnalyticParams::operator=(const AnalyticParams& other) {
    if (this != &other) {
        AnalyticParams copy(other);
        *this = std::move(copy);
    }
    return *this;
}

AnalyticParams::AnalyticParams(AnalyticParams&& other) noexcept = default;
AnalyticParams& AnalyticParams::operator=(AnalyticParams&& other) noexcept = default;
AnalyticParams::~AnalyticParams() = default;

}  // namespace an::v1
