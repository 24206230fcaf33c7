#include "src/core/modules/road_accident/road_accident_analytic.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "benchmark/qbenchmark.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/geometry.h"

namespace an::core {

namespace {

using an::v1::AnalyticEventType;
using an::v1::EventZone;

// Colours (B, G, R) of the begin event's image.
const cv::Scalar kObstacleColor(255, 0, 162);
const cv::Scalar kZoneColor(255, 239, 0);
const cv::Scalar kAccidentColor(196, 0, 193);
const cv::Scalar kLabelTextColor(255, 255, 255);
constexpr double kLabelFontScale = 0.5;

constexpr int32_t kEventKind = 0;

// How long (frame time) the car of a raised accident may go unfollowed
// before the accident ends without it: a car missing from a frame or two is
// waited for.
constexpr double kUnfollowedCarEndSec = 30.0;

std::vector<EventZone> eventZones(const std::vector<RoadLane>& zones) {
    std::vector<EventZone> result;
    result.reserve(zones.size());
    for (const auto& zone : zones) {
        EventZone eventZone;
        eventZone.zoneId = zone.id;
        result.push_back(std::move(eventZone));
    }
    return result;
}

cv::Rect roundedBox(const cv::Rect2f& box) {
    return cv::Rect(cvRound(box.x), cvRound(box.y), cvRound(box.width), cvRound(box.height));
}

}  // namespace

RoadAccidentAnalytic::RoadAccidentAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, int attachImages,
                                           const RoadAccidentParams& params, std::shared_ptr<spdlog::logger> logger)
    : Analytic(std::move(id), std::move(eventQueue), (attachImages & 0xFF) != 0, std::move(logger)),
      params_(params),
      detector_(params) {}

RoadAccidentAnalytic::~RoadAccidentAnalytic() = default;

void RoadAccidentAnalytic::process(std::shared_ptr<FrameCore>& frame) {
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

RoadAccidentAnalytic::ZoneList RoadAccidentAnalytic::zoneList(const cv::Size& frameSize) const {
    ZoneList list;
    list.zones.reserve(params_.lanes.size() + params_.staticObstacles.size());
    list.zones = params_.lanes;
    list.laneCount = params_.lanes.size();
    for (const auto& obstacle : params_.staticObstacles) {
        list.zones.emplace_back(obstacle.id, obstacle.points, obstacle.normalizedPoints, obstacle.normalized,
                                cv::Point2f(0.0f, 0.0f));
    }
    resizeLanes(list.zones, frameSize);
    return list;
}

std::vector<std::shared_ptr<AnalyticEvent>> RoadAccidentAnalytic::produceEvents(const FrameCore& frame) {
    std::vector<std::shared_ptr<AnalyticEvent>> events;
    auto& accidents = detector_.accidents();
    if (accidents.empty()) return events;

    const ZoneList zones = zoneList(frame.getSize());
    for (auto it = accidents.begin(); it != accidents.end();) {
        if (handleRecord(frame, zones, it->first, it->second, events)) {
            it = accidents.erase(it);
        } else {
            ++it;
        }
    }
    return events;
}

bool RoadAccidentAnalytic::handleRecord(const FrameCore& frame, const ZoneList& zones, uint64_t trackId,
                                        RA::AccidentRecord& record,
                                        std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    if (!record.begin) return false;
    const double timeSec = frame.getTimestampSec();
    const bool endDue = timeSec - record.begin->timeSec > RA::kAccidentDurationSec;
    const auto raised = raisedAccidents_.find(trackId);
    if (raised == raisedAccidents_.end()) {
        const TrackHistoryEntry entry = record.begin->candidate.track().getHistoryBack();
        const auto containing = lanesContainingPoint(entry.anchor, zones.zones);
        if (containing.empty()) {
            // Its begin was never raised: once the end is due, the record goes without an event.
            return record.end || (endDue && detector_.findCandidate(trackId) == nullptr);
        }
        events.push_back(beginEvent(frame, *record.begin, entry, containing, zones));
        raisedAccidents_.emplace(trackId, LastSighting{entry, frame.getSize(), record.begin->timeSec});
        return false;
    }

    LastSighting& sighting = raised->second;
    if (record.end) {
        const TrackHistoryEntry entry = record.end->candidate.track().getHistoryBack();
        events.push_back(endEvent(frame, *record.begin, entry.frameNum, entry.timestampMs,
                                  lanesContainingPoint(entry.anchor, zones.zones)));
    } else if (const RA::AccidentCandidate* car = followedCar(trackId)) {
        sighting = LastSighting{car->track().getHistoryBack(), frame.getSize(), timeSec};
        return false;
    } else if (endDue && timeSec - sighting.timeSec > kUnfollowedCarEndSec) {
        // The car can no longer bring the end snapshot: the end goes on this
        // frame, where the car was last followed.
        const ZoneList zonesThen = zoneList(sighting.frameSize);
        auto event = endEvent(frame, *record.begin, frame.frameNum_, frame.timestampMs_,
                              lanesContainingPoint(sighting.entry.anchor, zonesThen.zones));
        event->box = sighting.entry.box;
        events.push_back(std::move(event));
    } else {
        return false;
    }
    spdlog::default_logger()->info("Event {}", events.back()->eventId);
    raisedAccidents_.erase(raised);
    return true;
}

const RA::AccidentCandidate* RoadAccidentAnalytic::followedCar(uint64_t trackId) const {
    // Only cars are decided: a track taken for another class gets no end snapshot.
    const RA::AccidentCandidate* candidate = detector_.findCandidate(trackId);
    return candidate != nullptr && candidate->track().classId == ObjectClass::Car ? candidate : nullptr;
}

std::shared_ptr<AnalyticEvent> RoadAccidentAnalytic::beginEvent(const FrameCore& frame, RA::AccidentSnapshot& begin,
                                                                const TrackHistoryEntry& entry,
                                                                const std::vector<RoadLane>& zones,
                                                                const ZoneList& zoneList) const {
    auto event = std::make_shared<AnalyticEvent>(AnalyticEventType::RoadAccidentEvent, an::v1::kEventStateBegin,
                                                 an::v1::generateUuid(), frame.streamId_, id_, frame.extraId_,
                                                 entry.frameNum, entry.timestampMs, kEventKind);
    if (attachImages_ && !begin.image.empty()) {
        annotate(begin.image, begin, entry, zones, zoneList);
        event->setFrame(frameFromMat(begin.image));
    }
    event->box = entry.box;
    event->zones = eventZones(zones);
    begin.eventId = event->eventId;
    begin.image.release();
    return event;
}

std::shared_ptr<AnalyticEvent> RoadAccidentAnalytic::endEvent(const FrameCore& frame,
                                                              const RA::AccidentSnapshot& begin, uint64_t frameNum,
                                                              uint64_t timestampMs,
                                                              const std::vector<RoadLane>& zones) const {
    auto event = std::make_shared<AnalyticEvent>(AnalyticEventType::RoadAccidentEvent, an::v1::kEventStateEnd,
                                                 an::v1::generateUuid(), frame.streamId_, id_, frame.extraId_,
                                                 frameNum, timestampMs, kEventKind);
    event->beginEventId = begin.eventId;
    event->zones = eventZones(zones);
    return event;
}

void RoadAccidentAnalytic::annotate(cv::Mat& image, const RA::AccidentSnapshot& begin, const TrackHistoryEntry& entry,
                                    const std::vector<RoadLane>& zones, const ZoneList& zoneList) const {
    for (std::size_t i = zoneList.laneCount; i < zoneList.zones.size(); ++i) {
        drawClosedPolygon(image, zoneList.zones[i].points, kObstacleColor, 1);
    }
    for (const auto& zone : zones) {
        drawClosedPolygon(image, zone.points, kZoneColor, 1);
    }
    const cv::Rect box = roundedBox(entry.box);
    drawRect(image, box, kAccidentColor);
    drawLabel(image, fmt::format("({:f})", begin.totalScore), kAccidentColor, box.tl(), kLabelFontScale,
              kLabelTextColor);
}

}  // namespace an::core
