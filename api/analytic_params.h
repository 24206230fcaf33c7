#pragma once

// What a host gives to add one analytic to a stream: the analytic's id, the
// request for event images and one optional parameter block per analytic
// kind. The first block present (in the factory's fixed order: sterile area,
// road accident, overspeed, average speed decrease, wrong direction, vehicle
// stop, traffic jam, lost cargo, vehicle transit, statistics) decides which
// analytic is built. Nothing here checks values: the analytic does when it
// is added, and reports bad values as std::runtime_error.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <opencv2/core/types.hpp>

#include "api/an_export.h"
#include "api/polygons.h"

namespace an::v1 {

// ---------------------------------------------------------------------------
// Blocks of the analytics. Each begins with the lanes the analytic watches
// (for the sterile area and the lost cargo: its zones). A block made with the
// constructor that takes the lanes gets the defaults named there; fields
// without a default are 0 in a default-made block and are to be set by the
// host.

struct AN_API SterileAreaSettings {
    std::vector<RoadLane> lanes;        // the watched zones
    std::unordered_set<int32_t> classes;  // object classes watched (ObjectClass codes)
    int64_t previewDelaySec = 0;
    float minConfidence = 0.0f;
    float maxWidth = 0.0f;   // metres, 0: no limit
    float maxHeight = 0.0f;  // metres, 0: no limit

    SterileAreaSettings() = default;
    SterileAreaSettings(std::vector<RoadLane> lanes, std::unordered_set<int32_t> classes, int64_t previewDelaySec,
                        float minConfidence, float maxWidth, float maxHeight);
};

struct AN_API LostCargoSettings {
    std::vector<RoadLane> lanes;  // the watched zones
    float minConfidence = 0.5f;
    float minCargoWidth = 0.1f;
    float maxCargoWidth = 5.0f;
    float minCargoHeight = 0.1f;
    float maxCargoHeight = 5.0f;

    LostCargoSettings() = default;
    explicit LostCargoSettings(std::vector<RoadLane> lanes, float minConfidence = 0.5f, float minCargoWidth = 0.1f,
                               float maxCargoWidth = 5.0f, float minCargoHeight = 0.1f,
                               float maxCargoHeight = 5.0f);
};

struct AN_API VehicleStopSettings {
    std::vector<RoadLane> lanes;
    float maxWidthM = 0.0f;   // 0: no limit
    float maxHeightM = 0.0f;  // 0: no limit
    float stopDurationSec = 0.0f;
    bool ignoreInJammedLane = false;

    VehicleStopSettings() = default;
    VehicleStopSettings(std::vector<RoadLane> lanes, float maxWidthM, float maxHeightM, float stopDurationSec,
                        bool ignoreInJammedLane);
};

// Note the order: the angle comes before the portion of the box.
struct AN_API WrongDirectionSettings {
    std::vector<RoadLane> lanes;
    float minAngle = 150.0f;                              // degrees
    float boxAreaPortionInsideLaneForEventRaise = 0.05f;  // fraction of the box area
    std::unordered_set<int32_t> extraSet;                 // object classes

    WrongDirectionSettings() = default;
    explicit WrongDirectionSettings(std::vector<RoadLane> lanes, float minAngle = 150.0f,
                                    float boxAreaPortionInsideLaneForEventRaise = 0.05f,
                                    std::unordered_set<int32_t> extraSet = {});
};

struct AN_API TrafficJamSettings {
    std::vector<RoadLane> lanes;
    int32_t minSlowVehicles = 0;
    int32_t slowSpeedKmh = 0;
    int32_t jamDurationSec = 10;
    float minBoxShareInLane = 0.0f;

    TrafficJamSettings() = default;
    TrafficJamSettings(std::vector<RoadLane> lanes, int32_t minSlowVehicles, int32_t slowSpeedKmh,
                       int32_t jamDurationSec = 10, float minBoxShareInLane = 0.0f);
};

struct AN_API AverageSpeedDecreaseSettings {
    std::vector<RoadLane> lanes;
    int32_t thresholdKmh = 0;
    int32_t windowSec = 0;
    int32_t minSamples = 0;
    int32_t hysteresisKmh = 0;

    AverageSpeedDecreaseSettings() = default;
    AverageSpeedDecreaseSettings(std::vector<RoadLane> lanes, int32_t thresholdKmh, int32_t windowSec,
                                 int32_t minSamples, int32_t hysteresisKmh);
};

struct AN_API RoadAccidentSettings {
    std::vector<RoadLane> lanes;
    std::vector<StaticObstacle> staticObstacles;  // the danger zones
    int32_t scoreThreshold = 20;
    int32_t witnessDurationSec = 180;
    int32_t dangerZoneWeight = 16;
    int32_t stopWeight = 7;
    int32_t pedestriansAroundWeight = 7;
    int32_t vehiclesOverlapWeight = 5;
    int32_t speedSpikeWeight = 7;

    RoadAccidentSettings() = default;
    RoadAccidentSettings(std::vector<RoadLane> lanes, std::vector<StaticObstacle> staticObstacles,
                         int32_t scoreThreshold = 20, int32_t witnessDurationSec = 180,
                         int32_t dangerZoneWeight = 16, int32_t stopWeight = 7,
                         int32_t pedestriansAroundWeight = 7, int32_t vehiclesOverlapWeight = 5,
                         int32_t speedSpikeWeight = 7);
};

struct AN_API OverspeedSettings {
    std::vector<RoadLane> lanes;
    int32_t speedLimitKmh = 0;
    int32_t minIntervalSec = 0;

    OverspeedSettings() = default;
    OverspeedSettings(std::vector<RoadLane> lanes, int32_t speedLimitKmh, int32_t minIntervalSec);
};

struct AN_API VehicleTransitSettings {
    std::vector<RoadLane> lanes;
    int32_t mode = 0;  // 1 asks for number-plate reading

    VehicleTransitSettings() = default;
    VehicleTransitSettings(std::vector<RoadLane> lanes, int32_t mode);
};

struct AN_API StatisticsSettings {
    std::vector<RoadLane> lanes;
    double intervalSec = 0.0;  // collection interval in seconds

    StatisticsSettings() = default;
    StatisticsSettings(std::vector<RoadLane> lanes, double intervalSec);
};

// ---------------------------------------------------------------------------
// Blocks that no analytic of this library reads. The host may fill them; they
// are carried, copied and destroyed with the record.

struct AN_API PointsSettings {
    float value = 0.0f;
    std::vector<cv::Point> points;
    int64_t extraValue = 0;
};

struct AN_API ClassPointsSettings {
    std::unordered_set<int32_t> classes;
    std::vector<cv::Point> points;
    int64_t extraValue = 0;
};

struct AN_API BordersSettings {
    std::vector<RoadBorder> borders;
};

// A polygon with two one-byte flags of the host's.
struct AN_API FlaggedPolygon : CustomPolygonEntity {
    uint8_t firstFlag = 0;
    uint8_t secondFlag = 0;
};

struct AN_API CrossingSettings {
    std::vector<RoadBorder> borders;
    std::vector<FlaggedPolygon> polygons;
};

struct AN_API QuadSettings {
    int32_t value1 = 0;
    int32_t value2 = 0;
    float value3 = 0.0f;
    int32_t value4 = 0;
};

struct AN_API PairSettings {
    int32_t first = 25;
    int32_t second = 300;
};

// A name with 16 bytes of the host's.
struct AN_API NamedValue {
    std::string name;
    std::array<uint8_t, 16> value{};
};

// ---------------------------------------------------------------------------
// Equality of the blocks: field by field, lists element by element in order,
// sets as sets, floats as numbers (a NaN never compares equal). The
// wrong-direction block does not compare extraSet.

AN_API bool operator==(const SterileAreaSettings& a, const SterileAreaSettings& b);
AN_API bool operator==(const LostCargoSettings& a, const LostCargoSettings& b);
AN_API bool operator==(const VehicleStopSettings& a, const VehicleStopSettings& b);
AN_API bool operator==(const WrongDirectionSettings& a, const WrongDirectionSettings& b);
AN_API bool operator==(const TrafficJamSettings& a, const TrafficJamSettings& b);
AN_API bool operator==(const AverageSpeedDecreaseSettings& a, const AverageSpeedDecreaseSettings& b);
AN_API bool operator==(const RoadAccidentSettings& a, const RoadAccidentSettings& b);
AN_API bool operator==(const OverspeedSettings& a, const OverspeedSettings& b);
AN_API bool operator==(const VehicleTransitSettings& a, const VehicleTransitSettings& b);
AN_API bool operator==(const StatisticsSettings& a, const StatisticsSettings& b);
AN_API bool operator==(const PointsSettings& a, const PointsSettings& b);
AN_API bool operator==(const ClassPointsSettings& a, const ClassPointsSettings& b);
AN_API bool operator==(const BordersSettings& a, const BordersSettings& b);
AN_API bool operator==(const FlaggedPolygon& a, const FlaggedPolygon& b);
AN_API bool operator==(const CrossingSettings& a, const CrossingSettings& b);
AN_API bool operator==(const QuadSettings& a, const QuadSettings& b);
AN_API bool operator==(const PairSettings& a, const PairSettings& b);
AN_API bool operator==(const NamedValue& a, const NamedValue& b);

inline bool operator!=(const SterileAreaSettings& a, const SterileAreaSettings& b) { return !(a == b); }
inline bool operator!=(const LostCargoSettings& a, const LostCargoSettings& b) { return !(a == b); }
inline bool operator!=(const VehicleStopSettings& a, const VehicleStopSettings& b) { return !(a == b); }
inline bool operator!=(const WrongDirectionSettings& a, const WrongDirectionSettings& b) { return !(a == b); }
inline bool operator!=(const TrafficJamSettings& a, const TrafficJamSettings& b) { return !(a == b); }
inline bool operator!=(const AverageSpeedDecreaseSettings& a, const AverageSpeedDecreaseSettings& b) {
    return !(a == b);
}
inline bool operator!=(const RoadAccidentSettings& a, const RoadAccidentSettings& b) { return !(a == b); }
inline bool operator!=(const OverspeedSettings& a, const OverspeedSettings& b) { return !(a == b); }
inline bool operator!=(const VehicleTransitSettings& a, const VehicleTransitSettings& b) { return !(a == b); }
inline bool operator!=(const StatisticsSettings& a, const StatisticsSettings& b) { return !(a == b); }
inline bool operator!=(const PointsSettings& a, const PointsSettings& b) { return !(a == b); }
inline bool operator!=(const ClassPointsSettings& a, const ClassPointsSettings& b) { return !(a == b); }
inline bool operator!=(const BordersSettings& a, const BordersSettings& b) { return !(a == b); }
inline bool operator!=(const FlaggedPolygon& a, const FlaggedPolygon& b) { return !(a == b); }
inline bool operator!=(const CrossingSettings& a, const CrossingSettings& b) { return !(a == b); }
inline bool operator!=(const QuadSettings& a, const QuadSettings& b) { return !(a == b); }
inline bool operator!=(const PairSettings& a, const PairSettings& b) { return !(a == b); }
inline bool operator!=(const NamedValue& a, const NamedValue& b) { return !(a == b); }

// ---------------------------------------------------------------------------

// One analytic to add to a stream. Every block is owned by the record alone
// (null: absent); a new record has none. Copies are deep: the copy gets
// blocks of its own and shares nothing with the source.
struct AN_API AnalyticParams {
    std::string analyticId;    // id of the analytic within its stream; copied into its events
    std::string reservedName;  // not read by the library
    bool attachImages = false;  // events carry an annotated frame copy where the analytic supports it

    std::unique_ptr<PointsSettings> pointsBlock;
    std::unique_ptr<ClassPointsSettings> classPointsBlock;
    std::unique_ptr<BordersSettings> bordersBlock;
    std::unique_ptr<CrossingSettings> crossingBlock;
    std::unique_ptr<SterileAreaSettings> sterileArea;
    std::unique_ptr<QuadSettings> quadBlock;
    std::unique_ptr<float> levelBlock;
    std::unique_ptr<LostCargoSettings> lostCargo;
    std::unique_ptr<VehicleStopSettings> vehicleStop;
    std::unique_ptr<WrongDirectionSettings> wrongDirection;
    std::unique_ptr<TrafficJamSettings> trafficJam;
    std::unique_ptr<AverageSpeedDecreaseSettings> averageSpeedDecrease;
    std::unique_ptr<RoadAccidentSettings> roadAccident;
    std::unique_ptr<OverspeedSettings> overspeed;
    std::unique_ptr<VehicleTransitSettings> vehicleTransit;
    std::unique_ptr<PairSettings> pairBlock;
    std::unique_ptr<double> doubleBlock;
    std::unique_ptr<StatisticsSettings> statistics;
    std::unique_ptr<std::vector<NamedValue>> namedValuesBlock;

    AnalyticParams();
    AnalyticParams(const AnalyticParams& other);
    AnalyticParams& operator=(const AnalyticParams& other);
    AnalyticParams(AnalyticParams&& other) noexcept;
    AnalyticParams& operator=(AnalyticParams&& other) noexcept;
    ~AnalyticParams();
};

}  // namespace an::v1
