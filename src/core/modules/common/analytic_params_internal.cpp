/*
 * Keeps one default-constructed settings block per analytic kind. Each is a function-local static
 * built once on the first call and returned by a const reference that stays valid for the rest of
 * the program.
 */
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

const an::v1::RoadAccidentSettings& roadAccidentDefaults() {
    static const an::v1::RoadAccidentSettings defaults;
    return defaults;
}

const an::v1::TrafficJamSettings& trafficJamDefaults() {
    static const an::v1::TrafficJamSettings defaults;
    return defaults;
}

const an::v1::AverageSpeedDecreaseSettings& averageSpeedDecreaseDefaults() {
    static const an::v1::AverageSpeedDecreaseSettings defaults;
    return defaults;
}

const an::v1::WrongDirectionSettings& wrongDirectionDefaults() {
    static const an::v1::WrongDirectionSettings defaults;
    return defaults;
}

const an::v1::LostCargoSettings& lostCargoDefaults() {
    static const an::v1::LostCargoSettings defaults;
    return defaults;
}

}  // namespace an::core
