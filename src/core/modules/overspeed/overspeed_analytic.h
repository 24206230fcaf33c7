#pragma once

// The overspeed analytic: one single-shot OverspeedEvent for a vehicle whose
// mean speed over its last five measured speeds is above the limit while the
// centre of its box lies in one of the analytic's lanes. Speeds are the
// tracker's; the analytic measures nothing itself.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "src/core/modules/common/analytic.h"
#include "src/core/modules/overspeed/overspeed_params.h"
#include "src/core/modules/common/zone_set.h"

namespace an::core {

class GroundCalibration;
struct TrackMetainfo;

// What the analytic keeps of one vehicle track from its first measured speed
// until the tracker reports the track finished.
struct TrackSpeedState {
    uint64_t lastFrameNum = 0;    // frame number of the last update (0 before the first)
    std::deque<int32_t> speeds;   // the newest speeds (km/h, truncated), at most the window
    uint64_t consecutiveFrames = 0;  // updates since the current run began
    int32_t speedSum = 0;         // sum of speeds
    bool raised = false;          // the track's one event has been raised
    int64_t lastRaiseTicks = 0;   // system clock at that event, 100 ns ticks since 1970
};

// Per frame, for each vehicle track (Car, Bicycle, Motorcycle) with a measured
// speed, in the frame's order:
//   - the speed, truncated to whole km/h, joins the track's newest five; the
//     mean is their sum divided by 5 (also while fewer are held);
//   - a track updated more than 5 frame numbers after its previous update
//     starts a new run (an unmeasured speed is no update); within a run every
//     update counts;
//   - an event is raised once the run has 5 updates, the mean is above the
//     limit (compared as unsigned 64-bit numbers: a negative limit never
//     fires) and the centre of the newest history box lies in a lane, unless
//     the track has raised before: a track raises at most one event in its
//     life. minIntervalSec is compared with the time since the same track's
//     previous event, which a track never has, so it holds nothing back.
// The event carries the mean in measuredSpeed, the newest history box and one
// zone per lane containing its centre; with images asked for, a copy of the
// frame with the box and a label such as "95km/h | max 80". Events of a
// frame are pushed after the pass, in the order raised. A track's state is
// dropped on the frame that reports the track finished; a lost track keeps
// it, so a track that comes back goes on where it was.
//
// Parameters are taken as given: the constructor checks nothing and never
// throws for them.
class OverspeedAnalytic : public Analytic {
public:
    // Number of speeds averaged, and the largest frame gap that keeps a run alive.
    static constexpr uint64_t kWindow = 5;

    OverspeedAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                      const OverspeedParams& params, std::shared_ptr<spdlog::logger> logger);
    ~OverspeedAnalytic() override;

    // Runs the pass above on the frame under the analytic's mutex. A null
    // frame does nothing. An event image that cannot be made (a frame without
    // a main-memory image) gives one warning on the analytic's logger, and the
    // event goes out without it.
    void process(std::shared_ptr<FrameCore>& frame) override;

    // Number of tracks the analytic keeps a state for.
    std::size_t trackedCount() const;

private:
    std::shared_ptr<AnalyticEvent> makeEvent(FrameCore& frame, const TrackMetainfo& track, const cv::Rect2f& box,
                                             int32_t mean, std::vector<std::string> zoneIds);

    std::shared_ptr<GroundCalibration> calibration_;  // kept with the block; the decision does not use it
    ZoneSet lanes_;
    int32_t speedLimitKmh_;
    int32_t minIntervalSec_;
    std::unordered_map<uint64_t, TrackSpeedState> trackStates_;
    const uint64_t window_ = kWindow;
    mutable std::mutex mutex_;
};

}  // namespace an::core
