#pragma once

// Road-accident events of one stream.
//
// Every frame goes through the accident detector; then each accident record
// is turned into events:
//  - a record whose begin event is not out yet gets it as soon as the anchor
//    of its car (the newest history entry of the begin snapshot) lies in one
//    of the lanes or static obstacles (border included): type 11, state 0,
//    frame number and time of that history entry, the car's box and every
//    containing zone, lanes first; with images asked for, the snapshot's own
//    copy of the frame annotated with the obstacles, the zones, the box and
//    the witness total as "(21.000000)". The snapshot's image is released
//    once the event is built;
//  - a record whose begin event is out and whose end snapshot is set (more
//    than 120 s of frame time after the begin) gets its end event: state 1,
//    beginEventId, the zones of the car's anchor then, no box, no image; the
//    line "Event <end event id>" goes to the default logger at info level and
//    the record is erased;
//  - a record whose begin event is out but whose car is no longer followed
//    (its track ended, it left the zones, the tracker started afresh on a new
//    frame size) ends on the first frame on which its end is due and the car
//    has not been followed for more than 30 s of frame time: state 1, the
//    number and time of that frame, the car's box and the zones of its anchor
//    where it was last followed, no image; logged and erased as above;
//  - records whose begin event was never raised (their anchor lay in no
//    zone) are erased without an event once their end is due.
// Zones given in normalised coordinates are scaled to each frame's size.
//
// process holds the analytic's mutex throughout. Errors of the detector or
// the image library leave process (the events of that frame with them); the
// pipeline member that runs the analytic logs them and goes on.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/modules/common/analytic.h"
#include "src/core/modules/road_accident/road_accident_params.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/zone_set.h"
#include "src/core/modules/road_accident/accident_detector.h"

namespace an::core {

class RoadAccidentAnalytic : public Analytic {
public:
    // attachImages: the low byte is the host's request for event images.
    // Validates nothing and throws nothing of its own.
    RoadAccidentAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, int attachImages,
                         const RoadAccidentParams& params, std::shared_ptr<spdlog::logger> logger);
    ~RoadAccidentAnalytic() override;

    void process(std::shared_ptr<FrameCore>& frame) override;

    // The detector, for inspection between frames (not while process runs).
    const RA::AccidentDetector& detector() const { return detector_; }

private:
    // A raised accident: its begin event, and where and when its car was last followed.
    struct LastSighting {
        TrackHistoryEntry entry;     // the car's newest history entry then
        std::vector<RoadLane> zones;  // the zones holding its anchor on that frame
        double timeSec = 0.0;        // frame time
        OpenEvent begin;
    };

    std::vector<std::shared_ptr<AnalyticEvent>> produceEvents(const FrameCore& frame);
    // The events of one record on this frame; true when the record is done.
    bool handleRecord(const FrameCore& frame, uint64_t trackId, RA::AccidentRecord& record,
                      std::vector<std::shared_ptr<AnalyticEvent>>& events);
    // The detector's candidate of the track when it is a car, else null.
    const RA::AccidentCandidate* followedCar(uint64_t trackId) const;
    std::shared_ptr<AnalyticEvent> beginEvent(const FrameCore& frame, RA::AccidentSnapshot& begin,
                                              const TrackHistoryEntry& entry,
                                              const std::vector<RoadLane>& zones) const;
    std::shared_ptr<AnalyticEvent> endEvent(const FrameCore& frame, const OpenEvent& begin, const EventTime& time,
                                            const std::vector<RoadLane>& zones) const;
    void annotate(cv::Mat& image, const RA::AccidentSnapshot& begin, const TrackHistoryEntry& entry,
                  const std::vector<RoadLane>& zones) const;

    std::mutex mutex_;
    // Lanes, then static obstacles (as lanes without direction), for the current frame size.
    ZoneSet zones_;
    std::size_t laneCount_ = 0;
    // Tracks whose begin event is out and whose end event is not yet.
    std::map<uint64_t, LastSighting> raisedAccidents_;
    RA::AccidentDetector detector_;
};

}  // namespace an::core
