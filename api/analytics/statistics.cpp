#include "api/analytics/statistics.h"

#include <utility>

namespace an::v1 {

StatisticsSettings::StatisticsSettings(std::vector<RoadLane> lanes, double intervalSec)
    : LaneHead{std::move(lanes)}, StatisticsFields{intervalSec} {}

// Field by field, as the table says.
bool operator==(const StatisticsSettings& a, const StatisticsSettings& b) {
    return fields::equal(a, b, StatisticsDescription::table());
}

}  // namespace an::v1
