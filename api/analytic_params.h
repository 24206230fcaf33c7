#pragma once

// What a host gives to add one analytic to a stream: the analytic's id, the
// request for event images and one optional parameter block per analytic
// kind. The first block present, in the factory's fixed order (the order of
// the registry, analytics/registry.h: the sterile area first, the statistics
// last), decides which analytic is built. Nothing here checks values: the analytic does when it
// is added, and reports bad values as std::runtime_error.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <opencv2/core/types.hpp>

#include "an_export.h"
#include "polygons.h"
#include "analytics/average_speed_decrease.h"
#include "analytics/lost_cargo.h"
#include "analytics/overspeed.h"
#include "analytics/road_accident.h"
#include "analytics/statistics.h"
#include "analytics/sterile_area.h"
#include "analytics/traffic_jam.h"
#include "analytics/vehicle_stop.h"
#include "analytics/vehicle_transit.h"
#include "analytics/wrong_direction.h"

namespace an::v1 {

// The blocks of the analytics are described one per analytic in
// api/analytics/<kind>.h: each block begins with the lanes the analytic
// watches (for the sterile area and the lost cargo: its zones). A block made
// with the constructor that takes the lanes gets the defaults named there;
// fields without a default are 0 in a default-made block and are to be set
// by the host.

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
// analytics' blocks compare as their tables say (the wrong-direction block
// does not compare extraSet).

AN_API bool operator==(const PointsSettings& a, const PointsSettings& b);
AN_API bool operator==(const ClassPointsSettings& a, const ClassPointsSettings& b);
AN_API bool operator==(const BordersSettings& a, const BordersSettings& b);
AN_API bool operator==(const FlaggedPolygon& a, const FlaggedPolygon& b);
AN_API bool operator==(const CrossingSettings& a, const CrossingSettings& b);
AN_API bool operator==(const QuadSettings& a, const QuadSettings& b);
AN_API bool operator==(const PairSettings& a, const PairSettings& b);
AN_API bool operator==(const NamedValue& a, const NamedValue& b);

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
