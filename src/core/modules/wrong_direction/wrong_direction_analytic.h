#pragma once

// Wrong-way driving events of one stream.
//
// Every frame, the tracks of the watched classes (FrameCore::getTracks with
// the filter of the class set; an empty set watches every class) are copied
// and run through the analytic's own TrackAnalyzer, which flags the copies
// that move against their lane's direction (FLAG_WRONG_DIRECTION). Then:
//  - portion bookkeeping: for every watched track and lane, the largest share
//    of the track's box seen inside the lane so far;
//  - begin: a flagged track without an open event gets one for the first lane
//    that holds the newest of its last 11 anchors found in any lane, has not
//    yet been reported for the track, and has held at least
//    boxAreaPortionInsideLaneForEventRaise of its box: type 8, state 0,
//    beginEventId = its own eventId, the angle against the lane in
//    objectValue, the lanes of that anchor in zones, no trajectory;
//  - while the event is open its record follows the track (newest box, a
//    trajectory point whenever the box moved off the last point, IoU < 0.9);
//  - end: on the first frame more than 2.5 s of frame time after the track
//    last showed wrong-way movement or went missing: state 1, beginEventId =
//    the begin's id, the trajectory (at least one point, frame numbers);
//  - a track unseen for 26 frame numbers loses its portion and reported-lane
//    bookkeeping: if its id comes back it starts afresh.
// With images asked for, begin and end events carry an annotated copy of the
// frame: the lanes with their direction arrows, the trajectory, the box and
// a label "IN_AREA (lane:...) Car" (begin) or "OUT_AREA (...) ..." (end).
//
// Tracks with an empty history are not watched. Normalised lanes are scaled
// to each frame's size before anything is measured against them.
// process runs on the analytic's thread only; nothing is locked. An image
// that cannot be made is left out with a warning; the event goes all the same.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "src/core/modules/common/analytic.h"
#include "src/core/modules/wrong_direction/wrong_direction_params.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/track_analyzer/track_analyzer.h"
#include "src/core/frame/track_metainfo.h"

namespace an::core {

// The largest share of one track's box seen inside one lane.
struct BoxPortionInfo {
    float maxPortion = 0.0f;    // 0 to 1
    uint64_t lastFrameNum = 0;  // frame number of the last update
};

// One open wrong-way event.
struct WrongWayRecord {
    uint64_t trackId = 0;
    int32_t objectClass = 0;  // ObjectClass of the track at the begin event
    uint64_t stateSinceMs = 0;  // frame time (ms) when wrongWay last changed
    bool wrongWay = true;     // the track is watched and flagged on its latest frame
    float angle = 0.0f;       // degrees against the lane, at the begin event
    TrackHistoryEntry lastEntry;
    std::vector<RoadLane> lanes;  // the lanes of the begin event
    std::vector<std::pair<uint64_t, cv::Rect>> trajectory;  // frame number, rounded box
    OpenEvent begin;              // the begin event's id and zones
};

// The name of an ObjectClass code in event images: "Car", ..., "Smoke";
// "Unknown" for any other value.
const char* objectClassName(int32_t classId);

class WrongDirectionAnalytic : public Analytic {
public:
    // Frame time (ms) without wrong-way movement after which an open event
    // ends (strictly more). Kept in whole milliseconds so that exactly 2.5 s
    // never ends an event, whatever the timestamps.
    static constexpr int64_t kEndAfterMs = 2500;
    // Frame numbers after which an unseen track's bookkeeping is forgotten.
    static constexpr uint64_t kForgetAfterFrames = 26;
    // History entries searched (newest first) for the anchor that names the lanes.
    static constexpr std::size_t kLaneSearchEntries = 11;

    // attachImages: the low byte is the host's request for event images.
    // Throws std::runtime_error "minAngle should be in range (0, 360)" for a
    // minAngle outside [0, 360] (or not a number), then
    // "boxAreaPortionInsideLaneForEventRaise should be in range [0, 1]" for a
    // portion outside [0, 1] (or not a number).
    WrongDirectionAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, int attachImages,
                           const WrongDirectionParams& params, std::shared_ptr<spdlog::logger> logger);
    ~WrongDirectionAnalytic() override;

    void process(std::shared_ptr<FrameCore>& frame) override;

    // State, for inspection between frames (not while process runs).
    const TrackAnalyzer& trackAnalyzer() const { return trackAnalyzer_; }
    const std::unordered_map<uint64_t, WrongWayRecord>& wrongWayRecords() const { return wrongWayRecords_; }
    const std::unordered_map<uint64_t, std::unordered_map<std::string, BoxPortionInfo>>& portionInfo() const {
        return portionInfo_;
    }
    const std::unordered_map<uint64_t, std::set<std::string>>& reportedLanes() const { return reportedLanes_; }

private:
    void selectTracks(const FrameCore& frame);
    // Scales normalised lanes when the frame size changed (always on the first frame).
    void scaleLanes(const cv::Size& size);
    // The analyzer's lanes scaled to the size of the latest frame.
    const std::vector<RoadLane>& scaledLanes() const;
    void updatePortions(const FrameCore& frame);
    std::vector<std::shared_ptr<AnalyticEvent>> produceEvents(FrameCore& frame);
    void raiseBegins(FrameCore& frame, uint64_t nowMs, std::vector<std::shared_ptr<AnalyticEvent>>& events);
    void followRecords(FrameCore& frame, uint64_t nowMs, std::vector<std::shared_ptr<AnalyticEvent>>& events);
    void forgetUnseenTracks(uint64_t frameNum);
    // The lanes holding the newest of the track's last 11 anchors that lies in any lane.
    std::vector<RoadLane> lanesOfRecentAnchor(const TrackMetainfo& track) const;
    // The begin event of a new record (its beginEventId its own id), or the
    // end event of an open one.
    std::shared_ptr<AnalyticEvent> makeEvent(FrameCore& frame, const WrongWayRecord& record, int32_t state) const;
    void annotate(cv::Mat& image, const WrongWayRecord& record) const;

    TrackAnalyzer trackAnalyzer_;
    std::unordered_map<uint64_t, WrongWayRecord> wrongWayRecords_;
    std::unordered_map<uint64_t, std::unordered_map<std::string, BoxPortionInfo>> portionInfo_;
    std::unordered_map<uint64_t, std::set<std::string>> reportedLanes_;
    double minAngle_;
    float boxAreaPortion_;
    WrongDirectionParams params_;
    std::vector<TrackMetainfo> selectedTracks_;
};

}  // namespace an::core
