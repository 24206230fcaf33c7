#pragma once

// Traffic-jam events per lane of one stream.
//
// Every frame goes through the analytic's TrackAnalyzer, which tests each
// lane for a jam on frames whose number leaves 1 when divided by 3 (enough
// slow vehicles well inside the lane and no fast one; never without a ground
// calibration) and records the frame time of the latest finding in the lane's
// lastJamTime. The analytic turns these findings into episodes per lane id
// (JamEpisode): a lane whose findings have gone on for more than
// jamDurationSec, without a gap of more than jamDurationSec, is jammed; the
// first jammed frame raises a begin event, the first frame after the jam is
// over raises the end event.
//
//  - begin: type TrafficJamEvent (9), state 0, the frame's metadata, one zone
//    (the lane id, six zero values); with images asked for, a copy of the
//    frame with the lane outlined and every measured vehicle in it boxed and
//    labelled with its speed ("12.5 km/h"), red up to slowSpeedKmh and blue
//    above it;
//  - end: state 1, the current frame's metadata, the begin event's zone and
//    its id in beginEventId, never an image.
//
// Lanes that share an id form one lane for the episode: its latest finding is
// the latest of theirs, it has one open begin event at most, and its image
// shows all of their polygons. The analytic keeps what an end event needs
// (the begin event's id and zones) by value and never reads an event it has
// sent. A jam still open when the analytic is destroyed gets no end event.
//
// An image that cannot be made (a frame whose pixels this build cannot read)
// is left out with a warning; the event goes all the same. process runs on
// the analytic's own thread only and locks nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/analytic_event.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/modules/traffic_jam/traffic_jam_params.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/zone_polygons.h"
#include "src/core/modules/track_analyzer/track_analyzer.h"

namespace an::core {

// The jam episode of one lane, stepped once per frame with the lane's latest
// jam finding (lastJamTime, -1 before the first) and the frame time, both in
// seconds. A finding later than the last one seen starts an episode when none
// is running; the lane is jammed while an episode runs and its latest finding
// lies more than `duration` after the finding that started it; an episode
// ends on the frame on which the latest finding lies more than `duration`
// back (that frame still counts as jammed). All comparisons are strict, so
// with a duration of 0 and rising frame times no lane is ever jammed.
struct JamEpisode {
    bool active = false;       // an episode is running
    double start = 0.0;        // the finding that started it
    double lastSeen = -1.0;    // the lane's lastJamTime on the previous step

    // Returns whether the lane is jammed on this frame.
    bool step(double lastJamTime, double now, double duration);
};

class TrafficJamAnalytic : public Analytic {
public:
    // Hands the lanes to the analyzer. std::runtime_error "all parameters
    // should be greater than 0" when minSlowVehicles, slowSpeedKmh,
    // jamDurationSec or minBoxShareInLane is below 0 or the share is not a
    // number; 0 is accepted for each. The block's calibration is not read:
    // the jam test uses each frame's calibration.
    TrafficJamAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                       const TrafficJamParams& params, std::shared_ptr<spdlog::logger> logger);
    ~TrafficJamAnalytic() override;

    // One frame: the jam test of the analyzer, then the events of the lanes
    // whose jam began or ended on this frame, in lane order. A null frame is
    // ignored.
    void process(std::shared_ptr<FrameCore>& frame) override;

    // The analyzer, for inspection between frames (not while process runs).
    const TrackAnalyzer& trackAnalyzer() const { return trackAnalyzer_; }

private:
    // The lanes of one id (indices into the analyzer's lanes, in order).
    struct LaneGroup : LaneIdGroup {
        JamEpisode episode;
        OpenEvent raised;                // open while the begin event is out and the end event not yet
    };

    std::vector<std::shared_ptr<AnalyticEvent>> updateLaneJams(FrameCore& frame);
    std::shared_ptr<AnalyticEvent> makeJamBeginEvent(FrameCore& frame, LaneGroup& group);
    std::shared_ptr<AnalyticEvent> makeJamEndEvent(const FrameCore& frame, LaneGroup& group) const;
    // The group's lanes and the measured vehicles in them, drawn on the image.
    void drawJamImage(cv::Mat& image, const FrameCore& frame, const LaneGroup& group) const;

    double jamDurationSec_;
    int32_t minSlowVehicles_;
    int32_t slowSpeedKmh_;
    float minBoxShareInLane_;
    TrackAnalyzer trackAnalyzer_;
    std::vector<LaneGroup> groups_;  // one per lane id, in the order of each id's first lane
};

}  // namespace an::core
