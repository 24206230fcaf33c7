/*
 * Implements the shared traffic-analytics defaults, the lane's recent-jam test and the
 * speed-sample queries: a windowed average that leaves samples in place, and a running mean that
 * prunes old samples first.
 */
#include "src/core/modules/track_analyzer/analyzed_lane.h"

namespace an::core {

const TrafficAnalyticsDefaults& getTrafficAnalyticsDefaults() {
    // A function-local static, built once on the first call (thread-safe since C++11) and handed
    // out by reference after that.
    static const TrafficAnalyticsDefaults defaults;
    return defaults;
}

bool AnalyzedLane::isRecentlyJammed(double now) const {
    return lastJamTime > 0.0 && now < lastJamTime + getTrafficAnalyticsDefaults().recentJamWindowSec;
}

LaneSpeedSummary laneSpeedAverage(const LaneSpeedStats& stats, double from, double to) {
    LaneSpeedSummary summary;
    summary.until = to;
    float sum = 0.0f;
    for (const auto& [id, sample] : stats.samples) {
        // Example with from 10 and to 20: a sample at time 10 is left out and one at 20 is
        // counted; invalid samples and unmeasured (speed -1) samples are skipped.
        if (sample.valid && sample.speed >= 0.0f && from < sample.time && sample.time <= to) {
            sum += sample.speed;
            ++summary.count;
        }
    }
    if (summary.count > 0) {
        summary.meanSpeed = sum / static_cast<float>(summary.count);
    }
    return summary;
}

float laneMeanSpeed(LaneSpeedStats& stats, double now) {
    pruneLaneSpeedSamples(stats, now);
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& [id, sample] : stats.samples) {
        if (sample.speed >= 0.0f) {
            sum += sample.speed;
            ++count;
        }
    }
    return count == 0 ? -1.0f : static_cast<float>(sum / static_cast<double>(count));
}

void pruneLaneSpeedSamples(LaneSpeedStats& stats, double now, double maxAgeSec) {
    for (auto it = stats.samples.begin(); it != stats.samples.end();) {
        // With the default age 3600, a sample at time 100 stays at now 3700 and is erased at any
        // now above it.
        if (it->second.time + maxAgeSec < now) {
            it = stats.samples.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace an::core
