/*
 * Turns the detector's accident records into begin and end events. process runs the detector and
 * then produceEvents under one mutex, so the records cannot change in between. handleRecord raises
 * a begin only when the car's newest anchor lies in a lane or obstacle. It keeps a LastSighting in
 * raisedAccidents_ until the end goes out, either from the end snapshot or after the car has gone
 * unfollowed. A record is erased from the detector exactly when handleRecord returns true.
 */
#include "src/core/modules/road_accident/road_accident_analytic.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "benchmark/qbenchmark.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/geometry.h"

namespace an::core {

namespace {

using an::v1::AnalyticEventType;
using an::v1::EventZone;

// Every accident event of this analytic carries this one kind.
constexpr int32_t kEventKind = 0;

// How long (frame time) the car of a raised accident may go unfollowed
// before the accident ends without it: a car missing from a frame or two is
// waited for.
constexpr double kUnfollowedCarEndSec = 30.0;

EventSource accidentEvents(const std::string& analyticId) {
    return EventSource{AnalyticEventType::RoadAccidentEvent, kEventKind, analyticId};
}

// Zones are reported by id only; the second member stays empty.
std::vector<EventZone> laneZones(const std::vector<RoadLane>& zones) {
    std::vector<EventZone> result;
    result.reserve(zones.size());
    for (const auto& zone : zones) {
        result.push_back(EventZone{zone.id, {}});
    }
    return result;
}

// The lanes, then the static obstacles as lanes without direction.
std::vector<RoadLane> accidentZones(const RoadAccidentParams& params) {
    // Lanes come first, so the entries from laneCount_ on are the obstacles; annotate relies on
    // this order.
    std::vector<RoadLane> zones;
    zones.reserve(params.lanes.size() + params.staticObstacles.size());
    zones = params.lanes;
    for (const auto& obstacle : params.staticObstacles) {
        // An obstacle becomes a lane with a zero direction.
        zones.emplace_back(obstacle.id, obstacle.points, obstacle.normalizedPoints, obstacle.normalized,
                           cv::Point2f(0.0f, 0.0f));
    }
    return zones;
}

}  // namespace

RoadAccidentAnalytic::RoadAccidentAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, int attachImages,
                                           const RoadAccidentParams& params, std::shared_ptr<spdlog::logger> logger)
    : Analytic(std::move(id), std::move(eventQueue), (attachImages & 0xFF) != 0, std::move(logger)),
      zones_(accidentZones(params)),
      laneCount_(params.lanes.size()),
      detector_(params) {}

RoadAccidentAnalytic::~RoadAccidentAnalytic() = default;

void RoadAccidentAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    // A null frame returns before the lock, and the detector does not see it.
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mutex_);
    QBenchmark::BenchmarkScope scope("accident_detector");
    scope.nextStep("process_frame");
    detector_.process(frame);
    scope.nextStep("produce_events");
    auto events = produceEvents(*frame);
    for (auto& event : events) {
        generateEvent(std::move(event));
    }
}

std::vector<std::shared_ptr<AnalyticEvent>> RoadAccidentAnalytic::produceEvents(const FrameCore& frame) {
    std::vector<std::shared_ptr<AnalyticEvent>> events;
    auto& accidents = detector_.accidents();
    if (accidents.empty()) return events;

    // Zones are refitted to this frame's size before any point test.
    zones_.fitTo(frame.getSize());
    for (auto it = accidents.begin(); it != accidents.end();) {
        // erase returns the next iterator, so no record is skipped.
        if (handleRecord(frame, it->first, it->second, events)) {
            it = accidents.erase(it);
        } else {
            ++it;
        }
    }
    return events;
}

bool RoadAccidentAnalytic::handleRecord(const FrameCore& frame, uint64_t trackId,
                                        RA::AccidentRecord& record,
                                        std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    // A record without a begin snapshot is kept untouched.
    if (!record.begin) return false;
    const double timeSec = frame.getTimestampSec();
    // Example: with a begin at 1000 s, the end is due on frames after 1120 s.
    const bool endDue = timeSec - record.begin->timeSec > RA::kAccidentDurationSec;
    const auto raised = raisedAccidents_.find(trackId);
    if (raised == raisedAccidents_.end()) {
        const TrackHistoryEntry entry = record.begin->candidate.track().getHistoryBack();
        auto containing = lanesContainingPoint(entry.anchor, zones_.zones());
        // When no zone contains the anchor, a record that is kept is tested again on later frames
        // against the refitted zones.
        if (containing.empty()) {
            // Its begin was never raised: once the end is due, the record goes without an event.
            return record.end || (endDue && detector_.findCandidate(trackId) == nullptr);
        }
        events.push_back(beginEvent(frame, *record.begin, entry, containing));
        // The OpenEvent of the begin is kept so the end event can be paired with it.
        raisedAccidents_.emplace(trackId, LastSighting{entry, std::move(containing), record.begin->timeSec,
                                                       OpenEvent::of(*events.back())});
        // Keeping the record lets its end snapshot arrive later.
        return false;
    }

    LastSighting& sighting = raised->second;
    // An end snapshot wins. Its event is timed at that snapshot's newest history entry.
    if (record.end) {
        const TrackHistoryEntry entry = record.end->candidate.track().getHistoryBack();
        events.push_back(endEvent(frame, sighting.begin, EventTime{entry.frameNum, entry.timestampMs},
                                  lanesContainingPoint(entry.anchor, zones_.zones())));
    } else if (const RA::AccidentCandidate* car = followedCar(trackId)) {
        sighting.entry = car->track().getHistoryBack();
        sighting.zones = lanesContainingPoint(sighting.entry.anchor, zones_.zones());
        sighting.timeSec = timeSec;
        return false;
    } else if (endDue && timeSec - sighting.timeSec > kUnfollowedCarEndSec) {
        // The car can no longer bring the end snapshot: the end goes on this
        // frame, where the car was last followed.
        auto event = endEvent(frame, sighting.begin, frameEventTime(frame), sighting.zones);
        // The box is where the car was last followed, not where this frame has it.
        event->box = sighting.entry.box;
        events.push_back(std::move(event));
    } else {
        return false;
    }
    spdlog::default_logger()->info("Event {}", events.back()->eventId);
    // The sighting is dropped together with the record, so a later record of the same track id
    // starts a fresh begin.
    raisedAccidents_.erase(raised);
    return true;
}

const RA::AccidentCandidate* RoadAccidentAnalytic::followedCar(uint64_t trackId) const {
    // Only cars are decided: a track taken for another class gets no end snapshot.
    const RA::AccidentCandidate* candidate = detector_.findCandidate(trackId);
    // A candidate of another class counts as unfollowed, so its accident ends through the timeout.
    return candidate != nullptr && candidate->track().classId == ObjectClass::Car ? candidate : nullptr;
}

std::shared_ptr<AnalyticEvent> RoadAccidentAnalytic::beginEvent(const FrameCore& frame, RA::AccidentSnapshot& begin,
                                                                const TrackHistoryEntry& entry,
                                                                const std::vector<RoadLane>& zones) const {
    // The begin reports the car's newest history entry; its image is the
    // detector's snapshot of the frame the accident was found on.
    auto event = createEvent(accidentEvents(id_), an::v1::kEventStateBegin, frame,
                             EventTime{entry.frameNum, entry.timestampMs});
    // The image is released below even when it is not attached, so the deep copy is freed either
    // way.
    if (attachImages_ && !begin.image.empty()) {
        attachEventImage(
            *event,
            [&]() {
                // Drawing goes onto the snapshot's own image, which is released right after.
                annotate(begin.image, begin, entry, zones);
                return frameFromMat(begin.image);
            },
            *logger_, fmt::format("Road accident of track {}", begin.candidate.track().id));
    }
    event->box = entry.box;
    event->zones = laneZones(zones);
    begin.image.release();
    return event;
}

std::shared_ptr<AnalyticEvent> RoadAccidentAnalytic::endEvent(const FrameCore& frame, const OpenEvent& begin,
                                                              const EventTime& time,
                                                              const std::vector<RoadLane>& zones) const {
    auto event = createEndEvent(accidentEvents(id_), begin, frame, time);
    // The zones of where the car is at the end, not those of the begin.
    event->zones = laneZones(zones);
    return event;
}

void RoadAccidentAnalytic::annotate(cv::Mat& image, const RA::AccidentSnapshot& begin, const TrackHistoryEntry& entry,
                                    const std::vector<RoadLane>& zones) const {
    // Obstacles are outlined in their own colour; the zones holding the anchor are then drawn over
    // them in the lane colour, obstacles among them.
    for (std::size_t i = laneCount_; i < zones_.size(); ++i) {
        drawClosedPolygon(image, zones_.zones()[i].points, palette::kObstacle, 1);
    }
    for (const auto& zone : zones) {
        drawClosedPolygon(image, zone.points, palette::kLane, 1);
    }
    const cv::Rect box = roundRect(entry.box);
    drawRect(image, box, palette::kAccident);
    // The total is printed with {:f}, so a total of 5 shows as "(5.000000)".
    drawLabel(image, fmt::format("({:f})", begin.totalScore), palette::kAccident, box.tl(), kLabelFontScale,
              kLabelTextColor);
}

}  // namespace an::core
