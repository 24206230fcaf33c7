#pragma once

// What a lane analytic knows about one of its lanes (the lane itself, its
// last jam finding, the ground speeds of the vehicles that drove through it),
// the queries on those speeds, and the constants the traffic analytics share.

#include <cstdint>
#include <unordered_map>

#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

// Built-in constants of the traffic analytics. One process-wide record,
// created on first use and never changed; safe to read from any thread.
struct TrafficAnalyticsDefaults {
    // Slow vehicles a jam needs (vehicle stop); the statistics analytic also
    // reads it as its slow-speed limit in km/h.
    int32_t jamMinSlowVehicles = 3;
    // Slow-speed limit of the vehicle-stop analytic's jam test, read truncated to int.
    float jamSlowSpeedKmh = 10.0f;
    // How long after a jam finding a lane counts as recently jammed.
    double recentJamWindowSec = 20.0;
    // In-lane history points a track needs to give a statistics speed sample.
    int32_t statisticsSpeedPoints = 14;
    // Window of the speed text in the speed-decrease event image.
    double speedDecreaseTextWindowSec = 60.0;
    // Minimum angle of the statistics analytic's wrong-direction votes, degrees.
    double statisticsDirectionAngle = 120.0;
};

const TrafficAnalyticsDefaults& getTrafficAnalyticsDefaults();

// The ground speed of one track through one lane.
struct LaneSpeedSample {
    // km/h between the track's first and last history points inside the lane;
    // -1 when it is not measured: without a ground calibration, or when the
    // calibration could not measure it.
    float speed = 0.0f;
    double time = 0.0;      // frame time in seconds of the last point inside the lane
    uint64_t trackId = 0;
    int32_t firstIndex = 0;  // history index of the first point inside the lane
    int32_t lastIndex = 0;   // history index of the last point inside the lane
    // The sample may enter speed averages: the track was marked neither
    // wrong-direction nor not-a-vehicle and, with a calibration, it is
    // narrower than 6 m on the ground.
    bool valid = false;
};

// Speed samples of one lane: at most one per track, the newest.
struct LaneSpeedStats {
    std::unordered_map<uint64_t, LaneSpeedSample> samples;  // by track id; load factor 1.0
    double firstSampleTime = -1.0;  // frame time of the first collection pass over the lane; -1 before
};

// Result of laneSpeedAverage.
struct LaneSpeedSummary {
    float meanSpeed = 0.0f;  // km/h; 0 when count is 0
    double until = 0.0;      // the end of the window asked for
    int32_t count = 0;       // samples averaged
};

// One lane of a TrackAnalyzer with what the analyzer learnt about it. A plain
// value: a copy holds copies of the lane and of every sample.
struct AnalyzedLane {
    RoadLane lane;
    // Frame time in seconds of the last jam finding; -1 until the first. The
    // three jam fields are written together, only by a jam finding.
    double lastJamTime = -1.0;
    int32_t slowCount = 0;             // slow vehicles of that finding
    float meanSlowConfidence = 0.0f;   // mean detection confidence of those vehicles
    LaneSpeedStats speedStats;

    // True when a jam was found at a time above 0 and less than
    // recentJamWindowSec before now (both strict). A finding at frame time 0
    // does not count.
    bool isRecentlyJammed(double now) const;
};

// How long the analytics keep speed samples: one hour of frame time.
constexpr double kSpeedSampleMaxAgeSec = 3600.0;

// Mean speed of the valid, measured samples whose time lies in (from, to].
// Samples whose speed could not be measured (negative) are left out of both
// the mean and the count. Nothing is removed.
LaneSpeedSummary laneSpeedAverage(const LaneSpeedStats& stats, double from, double to);

// Drops the samples older than one hour at now (time + 3600 < now), then
// returns the mean speed of the remaining measured samples, -1 when there is
// none. Unmeasured samples (speed -1) are not averaged in; the valid flag is
// not consulted.
float laneMeanSpeed(LaneSpeedStats& stats, double now);

// Removes every sample whose time + maxAgeSec < now.
void pruneLaneSpeedSamples(LaneSpeedStats& stats, double now, double maxAgeSec = kSpeedSampleMaxAgeSec);

}  // namespace an::core
