/*
 * Turns the analyzer's per-lane jam findings into begin and end events, one episode per lane id.
 * process runs the analyzer's jam test on the frame, then updateLaneJams folds each group's lanes
 * into one latest finding, steps the group's JamEpisode and compares the result with the group's
 * OpenEvent. A jammed group without an open event gets a begin event; a group no longer jammed but
 * with an open event gets the end event. Events are collected first and handed to generateEvent
 * only after the benchmarked block has closed.
 */
#include "src/core/modules/traffic_jam/traffic_jam_analytic.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "benchmark/qbenchmark.h"
#include "common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/prepared_polygon.h"

namespace an::core {

namespace {

using an::v1::AnalyticEventType;
using an::v1::EventZone;

constexpr int32_t kEventKind = 0;

EventSource jamEvents(const std::string& analyticId) {
    return EventSource{AnalyticEventType::TrafficJamEvent, kEventKind, analyticId};
}

// Each test lets 0 through; only negative values are rejected, along with a share for which the
// comparison with 0 is false.
void checkParams(const TrafficJamParams& params) {
    // A share that is not a number would let every vehicle count.
    if (params.minSlowVehicles < 0 || params.slowSpeedKmh < 0 || params.jamDurationSec < 0 ||
        !(params.minBoxShareInLane >= 0.0f)) {
        throw std::runtime_error("all parameters should be greater than 0");
    }
}

}  // namespace

// Example with duration 10: a first finding at 5 starts the episode (5 > -1), and a finding at 16
// gives 16 - 5 = 11 > 10, so the lane is jammed. If findings stop there, the frame at 27 still
// returns true but ends the episode (27 - 16 > 10). The next frame sees 16, which is not later
// than lastSeen, so nothing restarts and it returns false.
bool JamEpisode::step(double lastJamTime, double now, double duration) {
    if (!active && lastJamTime > lastSeen) {
        active = true;
        start = lastJamTime;
    }
    lastSeen = lastJamTime;
    const bool jam = active && lastSeen - start > duration;
    if (now - lastSeen > duration) {
        active = false;
    }
    return jam;
}

TrafficJamAnalytic::TrafficJamAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                                       const TrafficJamParams& params, std::shared_ptr<spdlog::logger> logger)
    : Analytic(std::move(id), std::move(eventQueue), attachImages, std::move(logger)),
      jamDurationSec_(static_cast<double>(params.jamDurationSec)),
      minSlowVehicles_(params.minSlowVehicles),
      slowSpeedKmh_(params.slowSpeedKmh),
      minBoxShareInLane_(params.minBoxShareInLane) {
    if (!params.lanes.empty()) {
        trackAnalyzer_.setLanes(params.lanes);
    }
    checkParams(params);
    // Each group starts with no episode running and no open begin event.
    for (LaneIdGroup& lanes : groupLanesById(params.lanes)) {
        groups_.push_back(LaneGroup{std::move(lanes), {}, {}});
    }
}

TrafficJamAnalytic::~TrafficJamAnalytic() = default;

void TrafficJamAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    if (!frame) return;
    std::vector<std::shared_ptr<AnalyticEvent>> events;
    {
        QBenchmark::BenchmarkScope scope("process_tracks");
        trackAnalyzer_.processTracksForJam(frame, minSlowVehicles_, slowSpeedKmh_, minBoxShareInLane_);
        scope.nextStep("traffic_jam");
        events = updateLaneJams(*frame);
    }
    for (auto& event : events) {
        generateEvent(std::move(event));
    }
}

std::vector<std::shared_ptr<AnalyticEvent>> TrafficJamAnalytic::updateLaneJams(FrameCore& frame) {
    std::vector<std::shared_ptr<AnalyticEvent>> events;
    const double now = frame.getTimestampSec();
    const std::vector<AnalyzedLane>& lanes = trackAnalyzer_.getLanes();
    for (LaneGroup& group : groups_) {
        // -1 matches JamEpisode's initial lastSeen, so a group none of whose lanes has a finding
        // never starts an episode.
        double lastJamTime = -1.0;
        for (const std::size_t i : group.lanes) {
            lastJamTime = std::max(lastJamTime, lanes[i].lastJamTime);
        }
        const bool jam = group.episode.step(lastJamTime, now, jamDurationSec_);
        // Only a change of state raises an event; frames that stay jammed or stay clear raise
        // none.
        if (jam && !group.raised.isOpen()) {
            events.push_back(makeJamBeginEvent(frame, group));
        } else if (!jam && group.raised.isOpen()) {
            events.push_back(makeJamEndEvent(frame, group));
        }
    }
    return events;
}

std::shared_ptr<AnalyticEvent> TrafficJamAnalytic::makeJamBeginEvent(FrameCore& frame, LaneGroup& group) {
    auto event = createEvent(jamEvents(id_), an::v1::kEventStateBegin, frame);
    if (attachImages_) {
        attachEventImage(
            *event, frame, [&](cv::Mat& image) { drawJamImage(image, frame, group); }, *logger_,
            fmt::format("Traffic jam on lane {}", logShown(group.id)));
    }
    event->zones.push_back(EventZone{group.id, {}});
    // Opening it here keeps the following jammed frames from raising a second begin event until
    // the end event closes it.
    group.raised = OpenEvent::of(*event);
    return event;
}

std::shared_ptr<AnalyticEvent> TrafficJamAnalytic::makeJamEndEvent(const FrameCore& frame, LaneGroup& group) const {
    auto event = createEndEvent(jamEvents(id_), group.raised, frame);
    // Closing it lets a later jam of the same group raise a new begin event.
    group.raised = OpenEvent();
    return event;
}

void TrafficJamAnalytic::drawJamImage(cv::Mat& image, const FrameCore& frame, const LaneGroup& group) const {
    const std::vector<AnalyzedLane>& lanes = trackAnalyzer_.getLanes();
    std::vector<PreparedPolygon> shapes;
    shapes.reserve(group.lanes.size());
    for (const std::size_t i : group.lanes) {
        drawClosedPolygon(image, lanes[i].lane.points, palette::kLane, 1);
        shapes.emplace_back(lanes[i].lane.points);
    }
    for (const TrackMetainfo& track : frame.metainfo_.vehicleTracks_) {
        // The negated test skips unmeasured vehicles, negative and NaN speeds alike.
        if (!(track.speed >= 0.0) || track.history.empty()) {
            continue;
        }
        const TrackHistoryEntry& last = track.history.back();
        // A vehicle is drawn once even when its newest anchor lies in several of the group's
        // lanes.
        const bool inLane = std::any_of(shapes.begin(), shapes.end(),
                                        [&](const PreparedPolygon& shape) { return shape.test(last.anchor) >= 0; });
        if (!inLane) {
            continue;
        }
        // A speed equal to slowSpeedKmh is drawn as slow.
        const cv::Scalar& color = track.speed > static_cast<double>(slowSpeedKmh_) ? palette::kVehicle : palette::kSlowVehicle;
        const cv::Rect box(last.box);  // rounded to whole pixels
        drawRect(image, box, color);
        drawLabel(image, fmt::format("{:.1f} km/h", track.speed), color, box.tl(), kLabelFontScale, kLabelTextColor);
    }
}

}  // namespace an::core
