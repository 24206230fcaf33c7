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
    const double timeSec = frame.getTimestampSec();
    for (auto it = accidents.begin(); it != accidents.end();) {
        const uint64_t trackId = it->first;
        RA::AccidentRecord& record = it->second;
        const bool raised = raisedAccidentTracks_.count(trackId) != 0;
        if (!raised && record.begin) {
            const TrackHistoryEntry entry = record.begin->candidate.track().getHistoryBack();
            const auto containing = lanesContainingPoint(entry.anchor, zones.zones);
            if (!containing.empty()) {
                events.push_back(beginEvent(frame, *record.begin, entry, containing, zones));
                raisedAccidentTracks_.insert(trackId);
                ++it;
                continue;
            }
            if (record.end) {
                // Its end is due and its begin could never be raised.
                it = accidents.erase(it);
                continue;
            }
        } else if (raised && record.end) {
            events.push_back(endEvent(frame, record, zones));
            spdlog::default_logger()->info("Event {}", events.back()->eventId);
            raisedAccidentTracks_.erase(trackId);
            it = accidents.erase(it);
            continue;
        }
        // A car no longer followed never gets its end snapshot.
        if (record.begin && detector_.findCandidate(trackId) == nullptr &&
            timeSec - record.begin->timeSec > RA::kAccidentDurationSec) {
            raisedAccidentTracks_.erase(trackId);
            it = accidents.erase(it);
            continue;
        }
        ++it;
    }
    return events;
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

std::shared_ptr<AnalyticEvent> RoadAccidentAnalytic::endEvent(const FrameCore& frame, const RA::AccidentRecord& record,
                                                              const ZoneList& zoneList) const {
    const TrackHistoryEntry entry = record.end->candidate.track().getHistoryBack();
    const auto zones = lanesContainingPoint(entry.anchor, zoneList.zones);
    auto event = std::make_shared<AnalyticEvent>(AnalyticEventType::RoadAccidentEvent, an::v1::kEventStateEnd,
                                                 an::v1::generateUuid(), frame.streamId_, id_, frame.extraId_,
                                                 entry.frameNum, entry.timestampMs, kEventKind);
    event->beginEventId = record.begin ? record.begin->eventId : std::string();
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
