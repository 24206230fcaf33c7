#include "api/analytic_params.h"

#include <utility>

namespace an::v1 {

namespace {

// A new block of its own holding a copy of the source's, or null.
template <class T>
std::unique_ptr<T> deepCopy(const std::unique_ptr<T>& source) {
    return source ? std::make_unique<T>(*source) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Block constructors

SterileAreaSettings::SterileAreaSettings(std::vector<RoadLane> lanes, std::unordered_set<int32_t> classes,
                                         int64_t previewDelaySec, float minConfidence, float maxWidth,
                                         float maxHeight)
    : lanes(std::move(lanes)),
      classes(std::move(classes)),
      previewDelaySec(previewDelaySec),
      minConfidence(minConfidence),
      maxWidth(maxWidth),
      maxHeight(maxHeight) {}

LostCargoSettings::LostCargoSettings(std::vector<RoadLane> lanes, float minConfidence, float minCargoWidth,
                                     float maxCargoWidth, float minCargoHeight, float maxCargoHeight)
    : lanes(std::move(lanes)),
      minConfidence(minConfidence),
      minCargoWidth(minCargoWidth),
      maxCargoWidth(maxCargoWidth),
      minCargoHeight(minCargoHeight),
      maxCargoHeight(maxCargoHeight) {}

VehicleStopSettings::VehicleStopSettings(std::vector<RoadLane> lanes, float maxWidthM, float maxHeightM,
                                         float stopDurationSec, bool ignoreInJammedLane)
    : lanes(std::move(lanes)),
      maxWidthM(maxWidthM),
      maxHeightM(maxHeightM),
      stopDurationSec(stopDurationSec),
      ignoreInJammedLane(ignoreInJammedLane) {}

WrongDirectionSettings::WrongDirectionSettings(std::vector<RoadLane> lanes, float minAngle,
                                               float boxAreaPortionInsideLaneForEventRaise,
                                               std::unordered_set<int32_t> extraSet)
    : lanes(std::move(lanes)),
      minAngle(minAngle),
      boxAreaPortionInsideLaneForEventRaise(boxAreaPortionInsideLaneForEventRaise),
      extraSet(std::move(extraSet)) {}

TrafficJamSettings::TrafficJamSettings(std::vector<RoadLane> lanes, int32_t minSlowVehicles, int32_t slowSpeedKmh,
                                       int32_t jamDurationSec, float minBoxShareInLane)
    : lanes(std::move(lanes)),
      minSlowVehicles(minSlowVehicles),
      slowSpeedKmh(slowSpeedKmh),
      jamDurationSec(jamDurationSec),
      minBoxShareInLane(minBoxShareInLane) {}

AverageSpeedDecreaseSettings::AverageSpeedDecreaseSettings(std::vector<RoadLane> lanes, int32_t thresholdKmh,
                                                           int32_t windowSec, int32_t minSamples,
                                                           int32_t hysteresisKmh)
    : lanes(std::move(lanes)),
      thresholdKmh(thresholdKmh),
      windowSec(windowSec),
      minSamples(minSamples),
      hysteresisKmh(hysteresisKmh) {}

RoadAccidentSettings::RoadAccidentSettings(std::vector<RoadLane> lanes, std::vector<StaticObstacle> staticObstacles,
                                           int32_t scoreThreshold, int32_t witnessDurationSec,
                                           int32_t dangerZoneWeight, int32_t stopWeight,
                                           int32_t pedestriansAroundWeight, int32_t vehiclesOverlapWeight,
                                           int32_t speedSpikeWeight)
    : lanes(std::move(lanes)),
      staticObstacles(std::move(staticObstacles)),
      scoreThreshold(scoreThreshold),
      witnessDurationSec(witnessDurationSec),
      dangerZoneWeight(dangerZoneWeight),
      stopWeight(stopWeight),
      pedestriansAroundWeight(pedestriansAroundWeight),
      vehiclesOverlapWeight(vehiclesOverlapWeight),
      speedSpikeWeight(speedSpikeWeight) {}

OverspeedSettings::OverspeedSettings(std::vector<RoadLane> lanes, int32_t speedLimitKmh, int32_t minIntervalSec)
    : lanes(std::move(lanes)), speedLimitKmh(speedLimitKmh), minIntervalSec(minIntervalSec) {}

VehicleTransitSettings::VehicleTransitSettings(std::vector<RoadLane> lanes, int32_t mode)
    : lanes(std::move(lanes)), mode(mode) {}

StatisticsSettings::StatisticsSettings(std::vector<RoadLane> lanes, double intervalSec)
    : lanes(std::move(lanes)), intervalSec(intervalSec) {}

// ---------------------------------------------------------------------------
// Equality. Floats compare with ==, so a NaN never compares equal; the lists
// compare with the polygons' own equality; unordered sets compare as sets.

bool operator==(const SterileAreaSettings& a, const SterileAreaSettings& b) {
    return a.lanes == b.lanes && a.classes == b.classes && a.previewDelaySec == b.previewDelaySec &&
           a.minConfidence == b.minConfidence && a.maxWidth == b.maxWidth && a.maxHeight == b.maxHeight;
}

bool operator==(const LostCargoSettings& a, const LostCargoSettings& b) {
    return a.lanes == b.lanes && a.minConfidence == b.minConfidence && a.minCargoWidth == b.minCargoWidth &&
           a.maxCargoWidth == b.maxCargoWidth && a.minCargoHeight == b.minCargoHeight &&
           a.maxCargoHeight == b.maxCargoHeight;
}

bool operator==(const VehicleStopSettings& a, const VehicleStopSettings& b) {
    return a.lanes == b.lanes && a.maxWidthM == b.maxWidthM && a.maxHeightM == b.maxHeightM &&
           a.stopDurationSec == b.stopDurationSec && a.ignoreInJammedLane == b.ignoreInJammedLane;
}

bool operator==(const WrongDirectionSettings& a, const WrongDirectionSettings& b) {
    return a.lanes == b.lanes && a.minAngle == b.minAngle &&
           a.boxAreaPortionInsideLaneForEventRaise == b.boxAreaPortionInsideLaneForEventRaise;
}

bool operator==(const TrafficJamSettings& a, const TrafficJamSettings& b) {
    return a.lanes == b.lanes && a.minSlowVehicles == b.minSlowVehicles && a.slowSpeedKmh == b.slowSpeedKmh &&
           a.jamDurationSec == b.jamDurationSec && a.minBoxShareInLane == b.minBoxShareInLane;
}

bool operator==(const AverageSpeedDecreaseSettings& a, const AverageSpeedDecreaseSettings& b) {
    return a.lanes == b.lanes && a.thresholdKmh == b.thresholdKmh && a.windowSec == b.windowSec &&
           a.minSamples == b.minSamples && a.hysteresisKmh == b.hysteresisKmh;
}

bool operator==(const RoadAccidentSettings& a, const RoadAccidentSettings& b) {
    return a.lanes == b.lanes && a.staticObstacles == b.staticObstacles && a.scoreThreshold == b.scoreThreshold &&
           a.witnessDurationSec == b.witnessDurationSec && a.dangerZoneWeight == b.dangerZoneWeight &&
           a.stopWeight == b.stopWeight && a.pedestriansAroundWeight == b.pedestriansAroundWeight &&
           a.vehiclesOverlapWeight == b.vehiclesOverlapWeight && a.speedSpikeWeight == b.speedSpikeWeight;
}

bool operator==(const OverspeedSettings& a, const OverspeedSettings& b) {
    return a.lanes == b.lanes && a.speedLimitKmh == b.speedLimitKmh && a.minIntervalSec == b.minIntervalSec;
}

bool operator==(const VehicleTransitSettings& a, const VehicleTransitSettings& b) {
    return a.lanes == b.lanes && a.mode == b.mode;
}

bool operator==(const StatisticsSettings& a, const StatisticsSettings& b) {
    return a.lanes == b.lanes && a.intervalSec == b.intervalSec;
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
    : analyticId(other.analyticId),
      reservedName(other.reservedName),
      attachImages(other.attachImages),
      pointsBlock(deepCopy(other.pointsBlock)),
      classPointsBlock(deepCopy(other.classPointsBlock)),
      bordersBlock(deepCopy(other.bordersBlock)),
      crossingBlock(deepCopy(other.crossingBlock)),
      sterileArea(deepCopy(other.sterileArea)),
      quadBlock(deepCopy(other.quadBlock)),
      levelBlock(deepCopy(other.levelBlock)),
      lostCargo(deepCopy(other.lostCargo)),
      vehicleStop(deepCopy(other.vehicleStop)),
      wrongDirection(deepCopy(other.wrongDirection)),
      trafficJam(deepCopy(other.trafficJam)),
      averageSpeedDecrease(deepCopy(other.averageSpeedDecrease)),
      roadAccident(deepCopy(other.roadAccident)),
      overspeed(deepCopy(other.overspeed)),
      vehicleTransit(deepCopy(other.vehicleTransit)),
      pairBlock(deepCopy(other.pairBlock)),
      doubleBlock(deepCopy(other.doubleBlock)),
      statistics(deepCopy(other.statistics)),
      namedValuesBlock(deepCopy(other.namedValuesBlock)) {}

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
