/*
 * Judges groups of lanes for a drop in average ground speed and emits begin and end events. The
 * constructor pools lanes that share an id into groups and maps each analyzer lane to its group.
 * On each frame, process has the track analyzer sample speeds and judges every group on its pooled
 * window. The collected events are passed to generateEvent only after the benchmark scope closes.
 * A group holds an open begin event while in decrease, so each end carries the id of exactly one
 * earlier begin.
 */
#include "src/core/modules/average_speed/average_speed_decrease_analytic.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "benchmark/qbenchmark.h"
#include "common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/common/prepared_polygon.h"

namespace an::core {

namespace {

using an::v1::AnalyticEventType;
using an::v1::EventZone;

constexpr int32_t kEventKind = 0;

// Sizes of the begin event's drawings.
constexpr int kLaneThickness = 2;
constexpr double kLaneNumberScale = 1.7;
constexpr int kLaneNumberThickness = 3;
const cv::Point kTextOrigin(0, 100);

// A speed in whole km/h, truncated toward zero.
int32_t truncatedKmh(float kmh) {
    // NaN and infinities give 0. The clamp keeps the cast defined, because converting a float
    // outside the int32 range is undefined, and 2147483520 is the largest float below 2^31. For
    // example, 57.9 gives 57 and -3.7 gives -3.
    if (!std::isfinite(kmh)) return 0;
    const float clamped = std::clamp(kmh, -2147483520.0f, 2147483520.0f);  // largest floats inside int32
    return static_cast<int32_t>(clamped);
}

}  // namespace

SpeedDecreaseStep judgeLaneSpeed(bool inDecrease, const LaneSpeedSummary& window,
                                 const TrafficAverageSpeedDecreaseParams& params) {
    // With too few samples the state stays as it is in both directions, so a sparse window neither
    // begins nor ends a decrease.
    if (window.count < params.minSamples) {
        return SpeedDecreaseStep::None;
    }
    if (inDecrease) {
        // The sum is done in int64 so it cannot overflow. With threshold 30 and hysteresis 5, a
        // mean of 29.9 begins a decrease but 30 does not; 35.1 ends it but exactly 35 does not.
        const auto endLimit = static_cast<float>(static_cast<int64_t>(params.thresholdKmh) + params.hysteresisKmh);
        return window.meanSpeed > endLimit ? SpeedDecreaseStep::End : SpeedDecreaseStep::None;
    }
    return window.meanSpeed < static_cast<float>(params.thresholdKmh) ? SpeedDecreaseStep::Begin
                                                                       : SpeedDecreaseStep::None;
}

TrafficAverageSpeedDecreaseAnalytic::TrafficAverageSpeedDecreaseAnalytic(
    std::string id, std::shared_ptr<EventQueue> eventQueue, int attachImages,
    const TrafficAverageSpeedDecreaseParams& params, std::shared_ptr<spdlog::logger> logger)
    : Analytic(std::move(id), std::move(eventQueue), (attachImages & 0xFF) != 0, std::move(logger)),
      params_(params) {
    trackAnalyzer_.setSpeedSampleWindow(static_cast<double>(params_.windowSec));
    if (!params_.lanes.empty()) {
        trackAnalyzer_.setLanes(params_.lanes);
    }
    // The current groups_.size() is the index the next pushed group will get. Lanes with ids A, B,
    // A thus give group 0 (lanes 0 and 2), group 1 (lane 1) and groupOfLane_ = [0, 1, 0].
    groupOfLane_.resize(params_.lanes.size());
    for (LaneIdGroup& lanes : groupLanesById(params_.lanes)) {
        for (const std::size_t i : lanes.lanes) {
            groupOfLane_[i] = groups_.size();
        }
        groups_.push_back(LaneGroup{std::move(lanes), {}});
    }
}

TrafficAverageSpeedDecreaseAnalytic::~TrafficAverageSpeedDecreaseAnalytic() = default;

void TrafficAverageSpeedDecreaseAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    if (!frame || !frame->labeled_) return;
    std::vector<std::shared_ptr<AnalyticEvent>> events;
    {
        QBenchmark::BenchmarkScope scope("process_tracks");
        trackAnalyzer_.processTracksForSpeed(frame);
        scope.nextStep("avg_speed_decrease");
        // Events are only collected here and emitted after the scope ends, so the benchmark times
        // sampling and judging but not event delivery.
        events = judgeLanes(*frame);
    }
    for (auto& event : events) {
        generateEvent(std::move(event));
    }
}

bool TrafficAverageSpeedDecreaseAnalytic::isWithinFirstWindow(const AnalyzedLane& lane, double now) const {
    // True while less than windowSec has passed since the lane's first sample. With windowSec 60
    // and a first sample at 100 s, 159.9 s is still within the window and 160 s is not.
    return static_cast<double>(params_.windowSec) > now - lane.speedStats.firstSampleTime;
}

LaneSpeedSummary TrafficAverageSpeedDecreaseAnalytic::windowSummary(const LaneGroup& group, double from,
                                                                    double to) const {
    // The mean of each lane weighted by its count: for a single lane exactly
    // its own mean (float times int is exact in double).
    const std::vector<AnalyzedLane>& lanes = trackAnalyzer_.getLanes();
    double sum = 0.0;
    LaneSpeedSummary pooled;
    pooled.until = to;
    for (const std::size_t i : group.lanes) {
        const LaneSpeedSummary lane = laneSpeedAverage(lanes[i].speedStats, from, to);
        // Each lane's mean is weighted by its count: 10 samples at 40 km/h and 30 samples at 20
        // km/h pool to (400 + 600) / 40 = 25 km/h.
        sum += static_cast<double>(lane.meanSpeed) * lane.count;
        pooled.count += lane.count;
    }
    if (pooled.count > 0) {
        pooled.meanSpeed = static_cast<float>(sum / pooled.count);
    }
    return pooled;
}

std::vector<std::shared_ptr<AnalyticEvent>> TrafficAverageSpeedDecreaseAnalytic::judgeLanes(FrameCore& frame) {
    std::vector<std::shared_ptr<AnalyticEvent>> events;
    if (frame.metainfo_.calibration_.isEmpty()) {
        // No speed is measured: an empty window must not pass for a mean of 0.
        return events;
    }
    const double now = frame.getTimestampSec();
    const std::vector<AnalyzedLane>& lanes = trackAnalyzer_.getLanes();
    for (LaneGroup& group : groups_) {
        // A group is judged only when none of its lanes is still within its first window, so one
        // young lane holds back every lane that shares its id.
        const bool judged = std::none_of(group.lanes.begin(), group.lanes.end(),
                                         [&](std::size_t i) { return isWithinFirstWindow(lanes[i], now); });
        if (!judged) {
            continue;
        }
        const LaneSpeedSummary window = windowSummary(group, now - static_cast<double>(params_.windowSec), now);
        switch (judgeLaneSpeed(group.decrease.isOpen(), window, params_)) {
            case SpeedDecreaseStep::Begin: {
                auto event = makeEvent(frame, an::v1::kEventStateBegin, group, window);
                // The open event is recorded from the new begin event before that event is moved
                // into events, so the later end can carry its id.
                group.decrease = OpenEvent::of(*event);
                if (attachImages_) {
                    attachEventImage(
                        *event, frame, [&](cv::Mat& image) { drawImage(image, frame, now); }, *logger_,
                        fmt::format("Speed decrease on lane {}", logShown(group.id)));
                }
                events.push_back(std::move(event));
                break;
            }
            case SpeedDecreaseStep::End: {
                // The end reports the window now, not the begin's figures.
                auto event = makeEvent(frame, an::v1::kEventStateEnd, group, window);
                // The begin id is moved out before the open event is reset, which pairs this end
                // with the begin of the same group.
                event->beginEventId = std::move(group.decrease.beginEventId);
                group.decrease = OpenEvent();
                events.push_back(std::move(event));
                break;
            }
            case SpeedDecreaseStep::None:
                break;
        }
    }
    return events;
}

std::shared_ptr<AnalyticEvent> TrafficAverageSpeedDecreaseAnalytic::makeEvent(const FrameCore& frame, int32_t state,
                                                                              const LaneGroup& group,
                                                                              const LaneSpeedSummary& window) const {
    auto event = createEvent(EventSource{AnalyticEventType::SpeedDecreaseEvent, kEventKind, id_}, state, frame);
    EventZone zone;
    zone.zoneId = group.id;
    const int32_t mean = truncatedKmh(window.meanSpeed);
    zone.values = {mean, mean, window.count, window.count, 0, 0};
    event->zones.push_back(std::move(zone));
    return event;
}

void TrafficAverageSpeedDecreaseAnalytic::drawImage(cv::Mat& image, const FrameCore& frame, double now) const {
    const std::vector<AnalyzedLane>& lanes = trackAnalyzer_.getLanes();
    // The per-lane text uses this default span, not windowSec, so the means shown need not match
    // the mean that was judged.
    const double textWindow = getTrafficAnalyticsDefaults().speedDecreaseTextWindowSec;

    std::string text;
    std::vector<PreparedPolygon> shapes;
    shapes.reserve(lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const AnalyzedLane& lane = lanes[i];
        const std::size_t number = i + 1;
        const LaneSpeedSummary recent = laneSpeedAverage(lane.speedStats, now - textWindow, now);
        // kFirstWindow takes precedence over kSpeedDecrease, which takes precedence over kLane;
        // groupOfLane_ finds the group whose open state colours this lane.
        const cv::Scalar& color = isWithinFirstWindow(lane, now)               ? palette::kFirstWindow
                                  : groups_[groupOfLane_[i]].decrease.isOpen() ? palette::kSpeedDecrease
                                                                          : palette::kLane;
        drawClosedPolygon(image, lane.lane.points, color, kLaneThickness);
        if (!lane.lane.points.empty()) {
            const cv::Point centre(meanPoint(lane.lane.points));  // rounded to whole pixels
            cv::putText(image, std::to_string(number), centre, cv::FONT_HERSHEY_SIMPLEX, kLaneNumberScale, color,
                        kLaneNumberThickness, cv::LINE_AA);
        }
        text += fmt::format(" {} | {:.2f} km/h\n", number, recent.meanSpeed);
        shapes.emplace_back(lane.lane.points);
    }

    for (const TrackMetainfo& track : frame.metainfo_.vehicleTracks_) {
        if (track.history.empty()) {
            continue;
        }
        const TrackHistoryEntry& last = track.history.back();
        const cv::Rect box(last.box);  // rounded to whole pixels
        for (const PreparedPolygon& shape : shapes) {
            // A vehicle whose anchor lies strictly inside several lanes is boxed once per lane, in
            // the same colour each time.
            if (shape.containsStrictly(last.anchor)) {
                drawRect(image, box, palette::kWhite);
            }
        }
        const auto newestIndex = static_cast<int32_t>(track.history.size() - 1);
        for (const AnalyzedLane& lane : lanes) {
            const auto sample = lane.speedStats.samples.find(track.id);
            // Only a sample whose lastIndex is the track's newest history entry gets a label, so a
            // speed measured on an earlier entry is not shown; the first matching lane wins.
            if (sample == lane.speedStats.samples.end() || sample->second.lastIndex != newestIndex) {
                continue;
            }
            // The label scale follows the box: a 300 by 120 box gives 1.5, and boxes of 100 px or
            // less on their longer side stay at the floor of 0.5.
            const double scale = std::max(0.5, std::max(last.box.width, last.box.height) / 200.0);
            drawLabel(image, std::to_string(sample->second.speed) + " km/h", palette::kWhite, box.tl(), scale, palette::kBlack);
            break;
        }
    }

    // The text scale grows with image width: 1920 px gives 0.75, and widths of 1280 px or less
    // stay at 0.5.
    drawMultilineText(image, text, palette::kBlack, kTextOrigin, std::max(0.5, image.cols / 1280.0 * 0.5));
}

}  // namespace an::core
