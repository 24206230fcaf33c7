/*
 * Raises vehicle-stop events for tracks that stand still inside a lane. Each frame first runs the
 * analyzer's jam pass, which keeps the lanes' jam findings current. stopPass then sends every
 * vehicle track through handleTrack, which keeps one StopRecord per track id with a stationary
 * count, a last-seen time and a mean box. A begin event needs a full count, a slow track, a record
 * older than stopDurationSec and the classifier's confirmation of a vehicle of allowed size. The
 * end event follows when the count falls to zero on a fast track, or when the record goes unseen
 * too long.
 */
#include "src/core/modules/vehicle_stop/vehicle_stop_analytic.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "benchmark/qbenchmark.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/track_analyzer/track_motion.h"
#include "src/core/nn/classifier.h"
#include "src/core/nn/network.h"

namespace an::core {

namespace {

using an::v1::AnalyticEventType;
using an::v1::EventZone;

constexpr int32_t kEventKind = 0;

EventSource stopEvents(const std::string& analyticId) {
    return EventSource{AnalyticEventType::VehicleStopEvent, kEventKind, analyticId};
}

// A record's box: the mean of this many newest history boxes.
constexpr int kRecordBoxEntries = 30;

// Where the debug overlay writes the frame time.
const cv::Point kOverlayTimeOrigin(0, 100);

// Frame time from one moment to a later one; negative when the host's clock went back.
int64_t elapsedMs(uint64_t fromMs, uint64_t toMs) { return static_cast<int64_t>(toMs - fromMs); }

}  // namespace

// The jam pass uses the shared defaults, not the block, so its findings do not depend on this
// analytic's settings.
VehicleStopAnalytic::VehicleStopAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                                         const VehicleStopParams& params, std::shared_ptr<spdlog::logger> logger,
                                         const std::string& networksFolderPath, const std::string& modelName)
    : Analytic(std::move(id), std::move(eventQueue), attachImages, std::move(logger)),
      trackAnalyzer_(std::make_unique<TrackAnalyzer>()),
      maxWidthM_(params.maxWidthM),
      maxHeightM_(params.maxHeightM),
      stopDurationSec_(params.stopDurationSec),
      classifier_(std::make_shared<Classifier>(
          makeNetworkSettings(networksFolderPath, modelName, kClassifierInputSize, kClassifierInputSize),
          kClassifierThreshold, kVehicleClassIndex)),
      jamMinSlowVehicles_(getTrafficAnalyticsDefaults().jamMinSlowVehicles),
      jamSlowSpeedKmh_(static_cast<int32_t>(getTrafficAnalyticsDefaults().jamSlowSpeedKmh)),
      ignoreInJammedLane_(params.ignoreInJammedLane) {
    if (!params.lanes.empty()) {
        trackAnalyzer_->setLanes(params.lanes);
    }
}

// Members go in reverse order: the classifier, the records, the analyzer.
VehicleStopAnalytic::~VehicleStopAnalytic() = default;

void VehicleStopAnalytic::process(std::shared_ptr<FrameCore>& framePtr) {
    if (!framePtr) {
        return;
    }
    // The scope times the jam pass, then the stop pass as its next step.
    QBenchmark::BenchmarkScope scope("process_tracks");
    // Keeps the lanes' jam findings current for the jammed-lane test.
    trackAnalyzer_->processTracksForJam(framePtr, jamMinSlowVehicles_, jamSlowSpeedKmh_, 0.0f);

    scope.nextStep("vehicle_stop");
    Events events;
    try {
        stopPass(*framePtr, events);
    } catch (...) {
        // The records already hold the ids of these events: send them, so
        // that no end event can follow a begin event the host never got.
        sendEvents(events);
        throw;
    }
    sendEvents(events);
}

void VehicleStopAnalytic::sendEvents(Events& events) {
    for (auto& event : events) {
        generateEvent(std::move(event));
    }
    events.clear();
}

// Every vehicle id of the frame is collected and sorted before any track is handled. handOver
// looks these ids up by binary search to tell a vanished track's record from a live one.
void VehicleStopAnalytic::stopPass(FrameCore& frame, Events& events) {
    std::vector<TrackMetainfo>& vehicles = frame.metainfo_.vehicleTracks_;
    frameVehicleIds_.clear();
    for (const TrackMetainfo& track : vehicles) {
        frameVehicleIds_.push_back(track.id);
    }
    std::sort(frameVehicleIds_.begin(), frameVehicleIds_.end());
    for (TrackMetainfo& track : vehicles) {
        handleTrack(frame, track, events);
    }
    // Runs after all tracks, so a record refreshed on this frame has an elapsed time of 0 and is
    // kept.
    dropIdleRecords(frame, events);
}

std::vector<std::size_t> VehicleStopAnalytic::findLanes(const cv::Point2f& point) const {
    // The jam pass has scaled the analyzer's lanes to this frame's size.
    const std::vector<PreparedPolygon>& lanes = trackAnalyzer_->laneSet().prepared();
    std::vector<std::size_t> hit;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].test(point) >= 0) {
            hit.push_back(i);
        }
    }
    return hit;
}

void VehicleStopAnalytic::handleTrack(FrameCore& frame, TrackMetainfo& track, Events& events) {
    const uint64_t nowMs = frame.timestampMs_;
    const double now = frame.getTimestampSec();
    if (track.history.empty()) {
        return;
    }
    const std::vector<std::size_t> hitLanes = findLanes(track.history.back().anchor);
    // Outside every lane only an open stop can move on, and only towards its end.
    if (hitLanes.empty()) {
        countDownOutside(frame, track, events);
        return;
    }
    const bool stationary = isTrackStationary(track, frame.metainfo_.calibration_, frame.getSize());
    // A stationary track in a recently jammed lane is left out entirely. Its record is not
    // updated, so its last-seen time ages and dropIdleRecords may close it.
    if (stationary && ignoreInJammedLane_) {
        const std::vector<AnalyzedLane>& lanes = trackAnalyzer_->getLanes();
        for (const std::size_t i : hitLanes) {
            if (lanes[i].isRecentlyJammed(now)) {
                return;
            }
        }
    }

    const auto found = stopRecords_.find(track.id);
    if (found != stopRecords_.end()) {
        StopRecord& record = found->second;
        updateRecord(record, track, stationary, nowMs);
        // The clamp in updateRecord caps the count at stopCountLimit_, so this test means the cap
        // has been reached; a negative or NaN speed is never ready.
        const bool ready =
            record.stationaryCount >= stopCountLimit_ && track.speed >= 0.0 && track.speed < kStopSpeedKmh;
        if (!record.begin.isOpen()) {
            // startMs is the record's first stationary frame and is kept through a hand-over. With
            // stopDurationSec 30 the stop begins on the first ready frame more than 30000 ms
            // later; a clock that went back gives a negative span, which waits.
            if (ready && elapsedMs(record.startMs, nowMs) > static_cast<double>(stopDurationSec_) * 1000.0) {
                beginStop(frame, track, record, hitLanes, events);
            }
        } else if (hasDrivenOff(record, track)) {
            endStop(frame, track, record, events);
        }
        return;
    }
    // Only a stationary track opens a record; a moving track without a record leaves no trace.
    if (!stationary) {
        return;
    }
    // A stopped vehicle that has come back under a new track id takes over its old open record, so
    // no second begin event is raised.
    StopRecord* record = handOver(track);
    if (record == nullptr) {
        StopRecord fresh;
        fresh.trackId = track.id;
        fresh.startMs = nowMs;
        record = &stopRecords_.emplace(track.id, std::move(fresh)).first->second;
    }
    // A handed-over record is updated too, so its count and box follow the new track from this
    // frame on.
    updateRecord(*record, track, stationary, nowMs);
}

void VehicleStopAnalytic::countDownOutside(FrameCore& frame, TrackMetainfo& track, Events& events) {
    const auto found = stopRecords_.find(track.id);
    // Only records with an open begin event count down here, and only while the track is measured
    // faster than kStopSpeedKmh; other records outside a lane are left to age.
    if (found == stopRecords_.end() || !found->second.begin.isOpen() || !(track.speed > kStopSpeedKmh)) {
        return;
    }
    StopRecord& record = found->second;
    updateRecord(record, track, false, frame.timestampMs_);
    if (hasDrivenOff(record, track)) {
        endStop(frame, track, record, events);
    }
}

// With the count at its cap, that many non-stationary updates must pass before the vehicle counts
// as gone.
bool VehicleStopAnalytic::hasDrivenOff(const StopRecord& record, const TrackMetainfo& track) {
    return record.stationaryCount == 0 && track.speed > kStopSpeedKmh;
}

void VehicleStopAnalytic::updateRecord(StopRecord& record, const TrackMetainfo& track, bool stationary,
                                       uint64_t nowMs) const {
    // Example with a cap of 5: five stationary frames bring 0 to 5, a sixth keeps 5, and one
    // moving frame then gives 4.
    record.stationaryCount = std::clamp(record.stationaryCount + (stationary ? 1 : -1), 0, stopCountLimit_);
    record.lastSeenMs = nowMs;
    const int n = static_cast<int>(track.history.size());
    // The box is the mean of the newest 30 boxes, or of all of them when the history is shorter.
    record.box = track.meanBoxOverRange(n - std::min(n, kRecordBoxEntries), n);
}

StopRecord* VehicleStopAnalytic::handOver(const TrackMetainfo& track) {
    const cv::Rect2f& box = track.history.back().box;
    for (auto it = stopRecords_.begin(); it != stopRecords_.end(); ++it) {
        const StopRecord& candidate = it->second;
        // Only an open record is taken, and only if its track is missing from this frame and its
        // box overlaps the new box enough; a NaN overlap fails the negated test. The first match
        // in the map's order wins.
        if (!candidate.begin.isOpen() ||
            std::binary_search(frameVehicleIds_.begin(), frameVehicleIds_.end(), candidate.trackId) ||
            !(rectIoU(candidate.box, box) >= kHandOverIoU)) {
            continue;
        }
        // The record is copied and stored under the new id, keeping its begin event, start time
        // and count. Returning straight after the erase means the erased iterator is never
        // advanced.
        StopRecord moved = candidate;
        moved.trackId = track.id;
        stopRecords_.erase(it);
        return &stopRecords_.emplace(track.id, std::move(moved)).first->second;
    }
    return nullptr;
}

bool VehicleStopAnalytic::checkObject(FrameCore& frame, TrackMetainfo& track, const cv::Rect2f& clippedBox) const {
    const GroundCalibration& calibration = frame.metainfo_.calibration_;
    // Without a calibration no ground size can be judged, so no stop begins.
    if (calibration.isEmpty()) {
        return false;
    }
    const cv::Size2f ground = calibration.getGroundSize(clippedBox);
    // A limit of 0 means no limit; otherwise the ground size must lie strictly below it.
    const bool widthFits = maxWidthM_ == 0.0f || maxWidthM_ > ground.width;
    const bool heightFits = maxHeightM_ == 0.0f || maxHeightM_ > ground.height;
    if (!widthFits || !heightFits) {
        return false;
    }
    const cv::Mat bgr = frame.getBgrMat();
    const cv::Rect crop = roundRectInside(clippedBox, bgr.size());
    if (crop.empty()) {
        return false;  // nothing of the vehicle lies in the image
    }
    bool vehicle = false;
    if (!countedClassification(*classifier_, frame.metainfo_,
                               [&] { vehicle = classifier_->classify(bgr(crop), nullptr, true); })) {
        return false;  // no answer: the track stays as it was, as for an empty crop
    }
    // The classifier's answer is written to the track's flag either way, so a later answer
    // overrides an earlier one.
    if (vehicle) {
        track.analyticFlags &= ~TrackMetainfo::FLAG_NOT_VEHICLE;
    } else {
        track.analyticFlags |= TrackMetainfo::FLAG_NOT_VEHICLE;
    }
    return vehicle;
}

void VehicleStopAnalytic::beginStop(FrameCore& frame, TrackMetainfo& track, StopRecord& record,
                                    const std::vector<std::size_t>& hitLanes, Events& events) {
    const TrackHistoryEntry& last = track.history.back();
    const cv::Size size = frame.getSize();
    // The box is clipped to the frame, so the size test, the crop and the event box all use its
    // visible part.
    const cv::Rect2f clipped =
        last.box & cv::Rect2f(0.0f, 0.0f, static_cast<float>(size.width), static_cast<float>(size.height));
    if (!checkObject(frame, track, clipped)) {
        // A vehicle that stays starts a new record on its next stationary frame.
        stopRecords_.erase(track.id);
        return;
    }
    const std::vector<AnalyzedLane>& analyzed = trackAnalyzer_->getLanes();
    auto event = createEvent(stopEvents(id_), an::v1::kEventStateBegin, frame);
    event->box = clipped;
    event->zones.reserve(hitLanes.size());
    // One zone for each lane that holds the anchor, in lane order.
    for (const std::size_t i : hitLanes) {
        event->zones.push_back(EventZone{analyzed[i].lane.id, {}});
    }
    if (attachImages_) {
        attachEventImage(
            *event, frame,
            [&](cv::Mat& image) {
                for (const std::size_t i : hitLanes) {
                    drawClosedPolygon(image, analyzed[i].lane.points, palette::kLane, 1);
                }
                drawRect(image, roundRect(last.box), palette::kVehicle);
            },
            *logger_, fmt::format("Vehicle stop of track {}", track.id));
    }
    track.analyticFlags |= TrackMetainfo::FLAG_STOPPED;
    record.begin = OpenEvent::of(*event);
    record.box = clipped;
    events.push_back(std::move(event));
}

void VehicleStopAnalytic::endStop(FrameCore& frame, TrackMetainfo& track, StopRecord& record, Events& events) {
    auto event = makeEndEvent(frame, record, track.history.back().box);
    track.analyticFlags &= ~TrackMetainfo::FLAG_STOPPED;
    events.push_back(std::move(event));
    const uint64_t key = record.trackId;  // not a reference into the entry being erased
    stopRecords_.erase(key);
}

void VehicleStopAnalytic::dropIdleRecords(FrameCore& frame, Events& events) {
    // erase returns the next iterator, which keeps the walk valid while records are removed.
    for (auto it = stopRecords_.begin(); it != stopRecords_.end();) {
        const StopRecord& record = it->second;
        // A record unseen for more than kRecordMaxIdleMs is dropped; a negative span from a clock
        // that went back keeps it.
        if (!(elapsedMs(record.lastSeenMs, frame.timestampMs_) > kRecordMaxIdleMs)) {
            ++it;
            continue;
        }
        if (record.begin.isOpen()) {
            // An open stop ends with the box the record held last, and no track flag is touched
            // here.
            events.push_back(makeEndEvent(frame, record, record.box));
        }
        it = stopRecords_.erase(it);
    }
}

std::shared_ptr<AnalyticEvent> VehicleStopAnalytic::makeEndEvent(const FrameCore& frame, const StopRecord& record,
                                                                 const cv::Rect2f& box) const {
    auto event = createEndEvent(stopEvents(id_), record.begin, frame);
    event->box = box;
    return event;
}

void VehicleStopAnalytic::drawDebugOverlay(FrameCore& frame, const std::vector<AnalyzedLane>& lanes) const {
    cv::Mat& canvas = frame.getCanvas();
    for (const AnalyzedLane& lane : lanes) {
        drawClosedPolygon(canvas, lane.lane.points, palette::kLane, 1);
    }
    for (const TrackMetainfo& track : frame.metainfo_.vehicleTracks_) {
        if (track.history.empty()) {
            continue;
        }
        // Each label gives id, speed and mean score; a watched track adds its stationary count and
        // last-seen time in seconds.
        std::string label = fmt::format("{} {:.1f} km/h ({:.2f})", track.id, track.speed, track.meanScore);
        cv::Scalar color = palette::kVehicle;
        const auto record = stopRecords_.find(track.id);
        if (record != stopRecords_.end()) {
            label += fmt::format(" {}/{}", record->second.stationaryCount, msToSeconds(record->second.lastSeenMs));
            color = palette::kWatched;
        }
        const cv::Rect box = roundRect(track.history.back().box);
        drawRect(canvas, box, color);
        drawLabel(canvas, label, color, box.tl(), kLabelFontScale, kLabelTextColor);
    }
    drawMultilineText(canvas, fmt::format("Time: {}\n", frame.getTimestampSec()), palette::kBlack, kOverlayTimeOrigin,
                      kLabelFontScale);
}

}  // namespace an::core
