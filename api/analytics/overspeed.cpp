#include "api/analytics/overspeed.h"

#include <utility>

namespace an::v1 {

OverspeedSettings::OverspeedSettings(std::vector<RoadLane> lanes, int32_t speedLimitKmh, int32_t minIntervalSec)
    : LaneHead{std::move(lanes)}, OverspeedFields{speedLimitKmh, minIntervalSec} {}

// Field by field, as the table says.
bool operator==(const OverspeedSettings& a, const OverspeedSettings& b) {
    return fields::equal(a, b, OverspeedDescription::table());
}

}  // namespace an::v1
