#pragma once

// The statistics analytic: per-lane traffic figures (mean speed, vehicles
// counted, jam figure) collected over a period of frame time and reported in
// one StatisticsCollectionEvent at the end of each period.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/core/modules/common/analytic.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

class GroundCalibration;
class TrackAnalyzer;
struct AnalyzedLane;

// The jam runs of one lane over a period, one frame at a time: a frame on
// which the lane is not jammed closes the current run, a run of jammed frames
// keeps the largest slow-vehicle count seen in it. The figure is the mean,
// over the runs with a count above 0, of each run's largest count (integer
// division), 0 without such a run. Kept as running sums, so a period of any
// length takes constant memory.
class LaneJamSeries {
public:
    void record(bool jammed, int32_t slowCount);
    int32_t figure() const;

private:
    int64_t closedSum_ = 0;   // sum of the closed runs' counts above 0
    int64_t closedRuns_ = 0;  // number of those runs
    int32_t current_ = 0;     // largest count of the run still open (0: none)
};

// Per frame, under the analytic's mutex:
//   - the analyzer's statistics pass over the frame's own vehicle list: the
//     direction votes (lanes with a direction, every frame) write
//     FLAG_WRONG_DIRECTION into the frame's vehicle records, which the
//     analytics after this one see; on frames numbered 1 modulo 3 the jam
//     test (3 slow vehicles under 3 km/h, boxes wholly inside the lane) and
//     the speed samples (14 in-lane points) of the frame's Car tracks;
//   - for every lane, in order: the lane's mean sample speed of the last hour
//     (measured samples only) joins the period's average when above 0; the
//     vehicles with at least 10 history points whose newest box centre lies
//     strictly inside the lane are counted, each vehicle once per period, in
//     the first lane that holds it; the lane's jam state (recently jammed
//     with a slow count above 0) extends its jam series;
//   - when at least `intervalSec` of frame time has passed since the last
//     report (at construction: since time 0, so frames stamped with the time
//     of day report on the first frame), one event with one zone per lane id
//     that had a mean speed above 0 in the period, in lane order: values
//     (average speed km/h truncated, 0, 0, 0, vehicles counted, jam figure);
//     then the period starts over. A period of 0 or less reports on every
//     frame.
// Lanes that share an id share their figures. Statistics events never carry
// an image. Without a ground calibration no speed sample is measured, so no
// lane is ever reported, and no jam is found.
class StatisticsAnalytic : public Analytic {
public:
    // The calibration argument is not read: the analyzer uses the frame's
    // copy of the stream's calibration. Any period is accepted.
    StatisticsAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, std::vector<RoadLane> lanes,
                       std::shared_ptr<GroundCalibration> unusedCalibration, double intervalSec,
                       std::shared_ptr<spdlog::logger> logger);
    ~StatisticsAnalytic() override;

    // The pass above. A null frame does nothing.
    void process(std::shared_ptr<FrameCore>& frame) override;

private:
    struct SpeedSum {
        double sum = 0.0;    // per-frame lane means of the period
        uint64_t count = 0;  // frames they came from
    };

    void accumulateLanes(const FrameCore& frame);
    void accumulateLaneSpeed(AnalyzedLane& lane, double now);
    void countLaneVehicles(const FrameCore& frame, const AnalyzedLane& lane);
    void recordLaneJam(const AnalyzedLane& lane, double now);
    void forgetFinishedTracks(const FrameCore& frame);
    bool isReportDue(const FrameCore& frame) const;
    std::shared_ptr<AnalyticEvent> makeReportEvent(const FrameCore& frame) const;
    void resetPeriod();

    double lastReportTime_ = 0.0;  // frame time of the last report, seconds
    double intervalSec_;
    std::mutex mutex_;
    std::shared_ptr<TrackAnalyzer> trackAnalyzer_;
    std::unordered_map<std::string, SpeedSum> speedSums_;
    std::unordered_map<std::string, int32_t> carCounts_;
    std::unordered_map<std::string, LaneJamSeries> jamSeries_;
    // Vehicles counted in the period; a track that finishes leaves the set,
    // as it can never be counted again.
    std::unordered_set<uint64_t> countedTracks_;
};

}  // namespace an::core
