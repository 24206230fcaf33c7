/*
 * Collects per-lane traffic figures frame by frame and reports them once per period. process runs
 * the track analyzer's statistics pass first, so the per-lane pass reads this frame's lane state.
 * accumulateLanes then feeds three lane-keyed maps: speed sums, vehicle counts and jam series.
 * countedTracks_ keeps each vehicle counted once per period. When a report is due, makeReportEvent
 * reads the maps, and resetPeriod clears all four containers together.
 */
#include "src/core/modules/statistics/statistics_analytic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "benchmark/qbenchmark.h"
#include "common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/track_analyzer/analyzed_lane.h"
#include "src/core/modules/track_analyzer/track_analyzer.h"
#include "src/core/frame/track_metainfo.h"

namespace an::core {

namespace {

// History points a vehicle needs before it is counted.
constexpr std::size_t kMinHistoryToCount = 10;
// eventKind of the statistics events.
constexpr int32_t kEventKind = 2;
// Only vehicles whose box lies wholly inside a lane take part in its jam test.
constexpr float kJamMinBoxShare = 1.0f;

// Truncation toward zero, saturated to the range of int32 (a plain cast of a
// value outside it is undefined). The means reported are above 0.
int32_t truncateToInt32(double value) {
    // The negated test also sends NaN and +infinity to the maximum; 3e9 gives 2147483647, while
    // 80.9 truncates to 80.
    if (!(value < 2147483647.0)) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// LaneJamSeries

void LaneJamSeries::record(bool jammed, int32_t slowCount) {
    // Within a jammed run only the peak survives: counts 2, 5, 3 leave current_ at 5.
    if (jammed) {
        current_ = std::max(current_, slowCount);
        return;
    }
    // A run whose peak stayed 0 is dropped and does not count as a run.
    if (current_ > 0) {
        closedSum_ += current_;
        ++closedRuns_;
    }
    current_ = 0;
}

int32_t LaneJamSeries::figure() const {
    // The open run counts as one more run: closed peaks 5 and 4 plus an open 3 give (5+4+3)/3 = 4.
    const int64_t sum = closedSum_ + (current_ > 0 ? current_ : 0);
    const int64_t runs = closedRuns_ + (current_ > 0 ? 1 : 0);
    // Guards the division; a lane with no run above 0 reports 0.
    if (sum == 0 || runs == 0) {
        return 0;
    }
    return static_cast<int32_t>(sum / runs);
}

// ---------------------------------------------------------------------------
// StatisticsAnalytic

StatisticsAnalytic::StatisticsAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue,
                                       std::vector<RoadLane> lanes, std::shared_ptr<GroundCalibration>,
                                       double intervalSec, std::shared_ptr<spdlog::logger> logger)
    : Analytic(std::move(id), std::move(eventQueue), false, std::move(logger)),
      intervalSec_(intervalSec),
      trackAnalyzer_(std::make_shared<TrackAnalyzer>()) {
    speedSums_.max_load_factor(1.0f);
    carCounts_.max_load_factor(1.0f);
    jamSeries_.max_load_factor(1.0f);
    countedTracks_.max_load_factor(1.0f);
    trackAnalyzer_->setLanes(lanes);
}

StatisticsAnalytic::~StatisticsAnalytic() = default;

void StatisticsAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    if (!frame) {
        return;
    }
    // The lock covers the whole frame, report included, so the maps never change mid-report.
    std::lock_guard<std::mutex> lock(mutex_);
    QBenchmark::BenchmarkScope scope("statistics_collection");

    const TrafficAnalyticsDefaults& defaults = getTrafficAnalyticsDefaults();
    // The minimum slow-vehicle count doubles as the slow-speed limit (km/h).
    trackAnalyzer_->processTracksForStatistics(frame->metainfo_.vehicleTracks_, frame->metainfo_.calibration_,
                                               defaults.jamMinSlowVehicles, defaults.jamMinSlowVehicles,
                                               defaults.statisticsSpeedPoints, defaults.statisticsDirectionAngle,
                                               frame, kJamMinBoxShare);
    // Accumulating before forgetting finished tracks lets a track seen on its last frame still be
    // counted once.
    accumulateLanes(*frame);
    forgetFinishedTracks(*frame);

    if (isReportDue(*frame)) {
        generateEvent(makeReportEvent(*frame));
        // The next period starts at this frame's time rather than at the due time. With a 60 s
        // interval, a report on the frame at 61.5 makes the next one due at 121.5.
        lastReportTime_ = frame->getTimestampSec();
        resetPeriod();
    }
}

void StatisticsAnalytic::accumulateLanes(const FrameCore& frame) {
    const double now = frame.getTimestampSec();
    for (AnalyzedLane& lane : trackAnalyzer_->getLanes()) {
        accumulateLaneSpeed(lane, now);
        countLaneVehicles(frame, lane);
        recordLaneJam(lane, now);
    }
}

void StatisticsAnalytic::accumulateLaneSpeed(AnalyzedLane& lane, double now) {
    // The mean of the lane's measured samples of the last hour (older ones
    // are dropped; they would never count again).
    const double mean = laneMeanSpeed(lane.speedStats, now);
    // A mean of 0 adds no entry. A lane without any speed entry in the period is left out of the
    // report.
    if (mean > 0.0) {
        SpeedSum& sum = speedSums_[lane.lane.id];
        sum.sum += mean;
        sum.count += 1;
    }
}

void StatisticsAnalytic::countLaneVehicles(const FrameCore& frame, const AnalyzedLane& lane) {
    // operator[] creates the lane's 0 entry even for a lane whose polygon is empty.
    int32_t& count = carCounts_[lane.lane.id];
    const std::vector<cv::Point2f>& polygon = lane.lane.points;
    if (polygon.empty()) {
        return;  // holds nothing
    }
    for (const TrackMetainfo& track : frame.metainfo_.vehicleTracks_) {
        // Lanes are visited in order, so a vehicle counted in an earlier lane is skipped in every
        // later lane of the same period.
        if (track.historySize() < kMinHistoryToCount || countedTracks_.count(track.id) != 0) {
            continue;
        }
        if (isPointInsidePolygon(rectCenter(track.history.back().box), polygon)) {
            countedTracks_.insert(track.id);
            ++count;
        }
    }
}

void StatisticsAnalytic::recordLaneJam(const AnalyzedLane& lane, double now) {
    // A recently jammed lane whose slow count is 0 counts as unjammed and closes its run.
    jamSeries_[lane.lane.id].record(lane.isRecentlyJammed(now) && lane.slowCount > 0, lane.slowCount);
}

void StatisticsAnalytic::forgetFinishedTracks(const FrameCore& frame) {
    // Finished tracks are taken from the full track list, not only from the vehicle list.
    for (const TrackMetainfo& track : frame.metainfo_.allTracks_) {
        if (track.finished) {
            countedTracks_.erase(track.id);
        }
    }
}

bool StatisticsAnalytic::isReportDue(const FrameCore& frame) const {
    return intervalSec_ <= frame.getTimestampSec() - lastReportTime_;
}

std::shared_ptr<AnalyticEvent> StatisticsAnalytic::makeReportEvent(const FrameCore& frame) const {
    auto event = createEvent(EventSource{an::v1::AnalyticEventType::StatisticsCollectionEvent, kEventKind, id_},
                             an::v1::kEventStateBegin, frame);
    // One zone per lane id with a mean speed, in the order of the lanes.
    std::unordered_set<std::string> reported;
    for (const AnalyzedLane& lane : trackAnalyzer_->getLanes()) {
        const std::string& laneId = lane.lane.id;
        const auto speed = speedSums_.find(laneId);
        if (speed == speedSums_.end() || !reported.insert(laneId).second) {
            continue;
        }
        an::v1::EventZone zone{laneId, {}};
        // count is at least 1 here, since an entry exists only after a mean was added; sums of 150
        // over 3 frames give 50.
        zone.values[an::v1::kZoneAverageSpeed] = truncateToInt32(speed->second.sum / speed->second.count);
        const auto count = carCounts_.find(laneId);
        zone.values[an::v1::kZoneVehicleCount] = count == carCounts_.end() ? 0 : count->second;
        const auto jams = jamSeries_.find(laneId);
        zone.values[an::v1::kZoneJam] = jams == jamSeries_.end() ? 0 : jams->second.figure();
        event->zones.push_back(std::move(zone));
    }
    for (const an::v1::EventZone& zone : event->zones) {
        logger_->debug("On Time {} on Lane {} Car Count {}, Average Speed {}", frame.getTimestampSec(),
                       logShown(zone.zoneId), zone.values[an::v1::kZoneVehicleCount],
                       zone.values[an::v1::kZoneAverageSpeed]);
    }
    return event;
}

void StatisticsAnalytic::resetPeriod() {
    // Clearing countedTracks_ lets a vehicle still in view be counted again in the next period.
    carCounts_.clear();
    speedSums_.clear();
    jamSeries_.clear();
    countedTracks_.clear();
}

}  // namespace an::core
