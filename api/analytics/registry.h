#pragma once

// Every analytic of the library, in the order in which the factory looks for
// their blocks in AnalyticParams (the first block present decides which
// analytic is built), each with the member of AnalyticParams that holds its
// block. Hosts walk it to name the kinds and read their blocks; the library
// walks it to copy and compare the blocks and to build the analytics. An
// analytic added to the library gets its line here (the steps:
// docs/architecture.md, "Adding an analytic").

#include <memory>
#include <tuple>

#include "../analytic_params.h"

namespace an::v1 {

template <class D>
struct RegisteredAnalytic {
    using Description = D;
    using Settings = typename D::Settings;

    std::unique_ptr<Settings> AnalyticParams::*block;
};

template <class D>
RegisteredAnalytic<D> registered(std::unique_ptr<typename D::Settings> AnalyticParams::*block) {
    return {block};
}

inline auto analyticRegistry() {
    return std::make_tuple(registered<SterileAreaDescription>(&AnalyticParams::sterileArea),
                           registered<RoadAccidentDescription>(&AnalyticParams::roadAccident),
                           registered<OverspeedDescription>(&AnalyticParams::overspeed),
                           registered<AverageSpeedDecreaseDescription>(&AnalyticParams::averageSpeedDecrease),
                           registered<WrongDirectionDescription>(&AnalyticParams::wrongDirection),
                           registered<VehicleStopDescription>(&AnalyticParams::vehicleStop),
                           registered<TrafficJamDescription>(&AnalyticParams::trafficJam),
                           registered<LostCargoDescription>(&AnalyticParams::lostCargo),
                           registered<VehicleTransitDescription>(&AnalyticParams::vehicleTransit),
                           registered<StatisticsDescription>(&AnalyticParams::statistics));
}

// Calls fn(entry) for every analytic in the factory's order; entry is a
// RegisteredAnalytic.
template <class Fn>
void forEachAnalytic(Fn&& fn) {
    fields::forEach(analyticRegistry(), fn);
}

// Calls fn(row) for every row of a block's table whose field holds a list of
// polygons (lanes, obstacles), in order.
template <class Description, class Fn>
void forEachPolygonField(Fn&& fn) {
    fields::forEach(Description::table(), [&fn](const auto& row) {
        using T = typename std::decay_t<decltype(row)>::Type;
        if constexpr (fields::kIsPolygonList<T>) {
            fn(row);
        }
    });
}

}  // namespace an::v1
