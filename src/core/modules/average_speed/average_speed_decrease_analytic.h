#pragma once

// Average-speed-decrease events per lane of one stream.
//
// Only frames the detector stage picked for inference count; every other
// frame leaves the analytic as it was. On a picked frame the analytic's
// TrackAnalyzer samples the ground speed of every Car track in every lane
// (one sample per track and lane, the newest), then each lane is judged on
// the valid samples of the last windowSec seconds of frame time, (now -
// windowSec, now]:
//  - a lane is judged only once a whole window has passed since the
//    analyzer's first sampling pass (its firstSampleTime);
//  - a lane not in decrease begins one when the window mean is below
//    thresholdKmh, and a lane in decrease ends it when the mean is above
//    thresholdKmh + hysteresisKmh; both need at least minSamples samples in
//    the window (judgeLaneSpeed). No parameter is checked: zero and negative
//    values take part in the comparisons as they are;
//  - a frame without a ground calibration judges no lane: its speeds are not
//    measured (their samples hold -1 and stay out of the means).
//
//  - begin: type SpeedDecreaseEvent (10), state 0, the frame's metadata, one
//    zone with the lane id and the values (mean, mean, count, count, 0, 0),
//    the mean in km/h truncated toward zero; with images asked for, a copy
//    of the frame with every lane outlined and numbered (red in decrease,
//    cyan otherwise, teal while within its first window), the vehicles in
//    the lanes boxed in white with the speed of their newest sample, and one
//    text line per lane with its mean over the last 60 s;
//  - end: state 1, the values of this frame's window, the begin event's id
//    in beginEventId, never an image.
//
// Lanes that share an id are judged as one lane: their window samples are
// pooled and they have one open begin event at most.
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
#include "src/core/modules/average_speed/average_speed_params.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/zone_polygons.h"
#include "src/core/modules/track_analyzer/track_analyzer.h"

namespace an::core {

// What a lane's window asks of it.
enum class SpeedDecreaseStep { None, Begin, End };

// A lane in decrease ends it when the window mean exceeds thresholdKmh +
// hysteresisKmh (summed without overflow, compared as float); a lane not in
// decrease begins one when the mean is below thresholdKmh. Either needs at
// least minSamples samples in the window; otherwise, and at the limits
// themselves, nothing changes.
SpeedDecreaseStep judgeLaneSpeed(bool inDecrease, const LaneSpeedSummary& window,
                                 const TrafficAverageSpeedDecreaseParams& params);

class TrafficAverageSpeedDecreaseAnalytic : public Analytic {
public:
    // attachImages: the low byte is the host's request for event images.
    // Hands the lanes to the analyzer and asks it to keep the samples of the
    // window. Checks no parameter and throws nothing of its own.
    TrafficAverageSpeedDecreaseAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, int attachImages,
                                        const TrafficAverageSpeedDecreaseParams& params,
                                        std::shared_ptr<spdlog::logger> logger);
    ~TrafficAverageSpeedDecreaseAnalytic() override;

    // One frame (see above); a null frame and a frame that was not picked are
    // ignored.
    void process(std::shared_ptr<FrameCore>& frame) override;

    // The analyzer, for inspection between frames (not while process runs).
    const TrackAnalyzer& trackAnalyzer() const { return trackAnalyzer_; }

private:
    // The lanes of one id (indices into the analyzer's lanes, in order).
    struct LaneGroup : LaneIdGroup {
        OpenEvent decrease;  // open while the lane is in decrease
    };

    std::vector<std::shared_ptr<AnalyticEvent>> judgeLanes(FrameCore& frame);
    // A lane is judged only once a whole window has passed since its first sampling pass.
    bool isWithinFirstWindow(const AnalyzedLane& lane, double now) const;
    // The pooled window of the group's lanes over (from, to].
    LaneSpeedSummary windowSummary(const LaneGroup& group, double from, double to) const;
    std::shared_ptr<AnalyticEvent> makeEvent(const FrameCore& frame, int32_t state, const LaneGroup& group,
                                             const LaneSpeedSummary& window) const;
    // The lanes, the vehicles in them and the lanes' 60 s means, drawn on the image.
    void drawImage(cv::Mat& image, const FrameCore& frame, double now) const;

    TrafficAverageSpeedDecreaseParams params_;
    TrackAnalyzer trackAnalyzer_;
    std::vector<LaneGroup> groups_;        // one per lane id, in the order of each id's first lane
    std::vector<std::size_t> groupOfLane_;  // the group of each lane of the analyzer
};

}  // namespace an::core
