/*
 * Follows each moving vehicle track through the lanes and reports one transit event per track and
 * lane. On each frame the lanes are refitted to the frame size. Every vehicle track that was
 * updated on that frame and is moving then gets a lane; tracks already reported in that lane are
 * skipped. A track with a record adds a point while it stays in the record's lane, and a track
 * without one starts a record, and isReadyToRaise decides when a record is reported. After that,
 * records idle for too long are reported if long enough and then dropped, and the memory of
 * reported tracks expires after kRaisedMemoryMs.
 */
#include "src/core/modules/vehicle_transit/vehicle_transit_analytic.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "benchmark/qbenchmark.h"
#include "common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/track_analyzer/track_motion.h"
#include "src/core/modules/vehicle_transit/vehicle_type_text.h"

namespace an::core {

namespace {

using an::v1::AnalyticEventType;
using an::v1::EventObject;
using an::v1::EventZone;

constexpr int32_t kEventKind = 1;

// The event image's label: larger than other analytics' labels, above the box.
constexpr double kTransitLabelScale = 0.75;
constexpr int kLabelOffset = 20;  // pixels above the box

// Start value of the lane choice: above every angle.
constexpr float kNoAngle = 361.0f;

// The tracker limits vehicle speeds to 450 km/h; the bound only keeps a wild
// value from overflowing the int.
constexpr double kMaxSpeedKmh = 1.0e6;

// Logged only at construction, when plate recognition is requested; the analytic still runs, and
// addTransitPoint reads whatever plate records the frame holds.
constexpr const char* kPlateReadingMissing =
    "License plate recognition is requested, however current version was built without USE_PLATE_NUMBERS flag "
    "and  doesn't support LPR";

// Keys of the timing scope, in the order process steps through them.
const std::string kResizeKey = "Resize normalized lanes";
const std::string kCurrentTracksKey = "Process current tracks";
const std::string kHistoryBackKey = "getHistoryBack";
const std::string kMovingKey = "isCarMoving";
const std::string kLaneKey = "getTransitLane";
const std::string kCheckKey = "Check track";
const std::string kAddCarKey = "Add new car";
const std::string kRaiseCurrentKey = "Raise event on current tracks";
const std::string kAddTrackKey = "Add new track";
const std::string kRaiseLongKey = "Raise event on long tracks";
const std::string kClearKey = "Clear old tracks";
const std::string kRaiseEventKey = "raiseEvent";

}  // namespace

// Only plateRecognition value 1 counts as a request for plate reading.
VehicleTransitAnalytic::VehicleTransitAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue,
                                               std::string /*reservedText1*/, std::string /*reservedText2*/,
                                               VehicleTransitParams params, std::shared_ptr<spdlog::logger> logger)
    : Analytic(std::move(id), std::move(eventQueue), false, std::move(logger)),
      lanes_(std::move(params.lanes)),
      mode_(params.plateRecognition),
      plateRecognitionRequested_(mode_ == 1) {
    if (plateRecognitionRequested_) {
        logger_->error(kPlateReadingMissing);
    } else {
        logger_->info("Vehicle transit analytic {} follows the vehicles of the stream's object detector",
                      logShown(id_));
    }
}

VehicleTransitAnalytic::~VehicleTransitAnalytic() = default;

// Strictly above: a track at exactly kMovingSpeedKmh is not moving.
bool VehicleTransitAnalytic::isCarMoving(const TrackMetainfo& track) { return track.speed > kMovingSpeedKmh; }

void VehicleTransitAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    // A null frame or an empty size leaves every record and memory untouched; records age only on
    // frames that pass these checks.
    if (!frame) {
        return;
    }
    const cv::Size size = frame->getSize();
    if (size.width <= 0 || size.height <= 0) {
        return;
    }
    QBenchmark::BenchmarkScope scope(kResizeKey);
    // Rescales the lanes to this frame's size; after a size change the polygons differ, so isLane
    // no longer matches the records begun before it.
    lanes_.fitTo(size);
    const auto now = static_cast<int64_t>(frame->timestampMs_);
    const uint64_t frameNum = frame->frameNum_;

    scope.nextStep(kCurrentTracksKey);
    for (const TrackMetainfo& track : frame->metainfo_.vehicleTracks_) {
        scope.nextStep(kHistoryBackKey);
        if (track.historyEmpty()) {
            continue;
        }
        const TrackHistoryEntry& last = track.history.back();
        // A track that was not updated on this frame adds no point and leaves timeMs unchanged, so
        // its record ages towards the idle drop.
        if (last.frameNum != frameNum) {
            continue;  // not updated on this frame
        }
        scope.nextStep(kMovingKey);
        // A slow or stopped track neither adds a point nor refreshes its record.
        if (!isCarMoving(track)) {
            continue;
        }
        scope.nextStep(kLaneKey);
        const int lane = transitLane(track, last);
        // A track already reported in this lane is skipped entirely until raisedTracks_ forgets it
        // after kRaisedMemoryMs.
        if (lane >= 0 && wasRaised(lanes_.zones()[static_cast<std::size_t>(lane)].id, track.id)) {
            continue;
        }
        scope.nextStep(kCheckKey);
        const auto found = records_.find(track.id);
        if (found != records_.end()) {
            TransitRecord& record = found->second;
            // Both the lane's place in the list and its pixel polygon must match the ones the
            // record began with.
            const bool inRecordLane = lane >= 0 && record.isLane(static_cast<std::size_t>(lane),
                                                                 lanes_.zones()[static_cast<std::size_t>(lane)]);
            // Outside its lane the record gets no point; with inRecordLane false, isReadyToRaise
            // reports it on point count and travel alone.
            if (inRecordLane) {
                scope.nextStep(kAddCarKey);
                record.timeMs = now;
                addTransitPoint(frame, track, last, record);
                record.typeText = objectTypeText(track.classId, track.category, track.vehicleClass);
            }
            scope.nextStep(kRaiseCurrentKey);
            if (isReadyToRaise(record, inRecordLane, size)) {
                report(record, now);
                // Once erased, the track cannot start a new record in the same lane, because
                // wasRaised now holds it.
                records_.erase(found);
            }
        } else if (lane >= 0) {
            scope.nextStep(kAddTrackKey);
            const auto index = static_cast<std::size_t>(lane);
            TransitRecord record(now, track.id, objectTypeText(track.classId, track.category, track.vehicleClass),
                                 index, lanes_.zones()[index]);
            addTransitPoint(frame, track, last, record);
            records_.emplace(track.id, std::move(record));
        }
    }

    scope.nextStep(kRaiseLongKey);
    for (auto it = records_.begin(); it != records_.end();) {
        const TransitRecord& record = it->second;
        // Uses the same length and travel tests as isReadyToRaise but skips the lane rule. now is
        // signed, so a timestamp that goes backwards gives a negative gap and keeps the record.
        if (now - record.timeMs > kIdleRecordMs) {
            if (record.pointCount > kMinTransitPoints && hasTravelled(record, size)) {
                report(record, now);
            }
            it = records_.erase(it);
        } else {
            ++it;
        }
    }

    scope.nextStep(kClearKey);
    // Expired track ids are erased, but a lane's emptied map stays in raisedTracks_.
    for (auto& lane : raisedTracks_) {
        auto& tracks = lane.second;
        for (auto it = tracks.begin(); it != tracks.end();) {
            it = now - it->second > kRaisedMemoryMs ? tracks.erase(it) : std::next(it);
        }
    }
}

// Returns -1 when no lane holds the newest anchor, the lane's index when exactly one does, and
// otherwise the lane whose direction best fits the motion.
int VehicleTransitAnalytic::transitLane(const TrackMetainfo& track, const TrackHistoryEntry& last) const {
    int first = -1;
    bool several = false;
    const std::vector<PreparedPolygon>& shapes = lanes_.prepared();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (shapes[i].test(last.anchor) >= 0) {
            if (first >= 0) {
                several = true;
                break;
            }
            first = static_cast<int>(i);
        }
    }
    if (!several) {
        return first;
    }
    // Several lanes: the one whose direction (either way) deviates least
    // from the motion over the last steps. Angles that are not numbers (a
    // direction that is not one) win nothing; when no angle is a number the
    // first lane holds.
    const std::size_t count = track.history.size();
    // Measures the motion from kDirectionLookBack entries back, or from the first entry when the
    // history is shorter; process has checked that the history is not empty.
    const cv::Point2f motion = last.anchor - track.history[count - std::min(count, kDirectionLookBack)].anchor;
    int chosen = first;
    float bestAngle = kNoAngle;
    // The search starts at first, because no earlier lane held the anchor.
    for (std::size_t i = static_cast<std::size_t>(first); i < shapes.size(); ++i) {
        if (shapes[i].test(last.anchor) < 0) {
            continue;
        }
        float angle = angleBetween(lanes_.zones()[i].direction, motion);
        // Folds the angle so that a lane works either way. For example, 120 degrees counts as 60.
        if (angle > 90.0f) {
            angle = 180.0f - angle;
        }
        // The strict < keeps the earlier lane on a tie, and a comparison with NaN is false.
        if (angle < bestAngle) {
            bestAngle = angle;
            chosen = static_cast<int>(i);
        }
    }
    return chosen;
}

bool VehicleTransitAnalytic::wasRaised(const std::string& laneId, uint64_t trackId) const {
    const auto lane = raisedTracks_.find(laneId);
    return lane != raisedTracks_.end() && lane->second.count(trackId) != 0;
}

void VehicleTransitAnalytic::addTransitPoint(const std::shared_ptr<FrameCore>& frame, const TrackMetainfo& track,
                                             const TrackHistoryEntry& last, TransitRecord& record) {
    TransitPoint point;
    // Only the upper end is clamped; the cast then truncates towards zero.
    point.speed = static_cast<int32_t>(std::min(track.speed, kMaxSpeedKmh));
    const auto& plates = frame->metainfo_.plates_;
    const auto plate = plates.find(track.id);
    if (plate != plates.end()) {
        point.hasPlateInfo = true;
        point.plateInfo = plate->second;
    }
    point.entry = last;
    record.addPoint(std::move(point), frame);
}

void VehicleTransitAnalytic::report(const TransitRecord& record, int64_t now) {
    QBenchmark::BenchmarkScope scope(kRaiseEventKey);
    generateEvent(makeEvent(record));
    // Keyed by the lane's id rather than its index, with the report time that process uses for the
    // expiry.
    raisedTracks_[record.lane.id][record.trackId] = now;
}

std::shared_ptr<AnalyticEvent> VehicleTransitAnalytic::makeEvent(const TransitRecord& record) const {
    const TransitPoint& point = record.best;
    // The record keeps bestFrame alive, so the event image can come from the best frame however
    // many frames later the event is reported.
    FrameCore& source = *record.bestFrame;
    const cv::Rect2f& box = point.entry.box;
    // The event reports the best frame: its number, time and image.
    auto event = createEvent(EventSource{AnalyticEventType::VehicleTransitEvent, kEventKind, id_},
                             an::v1::kEventStateBegin, source);
    attachEventImage(
        *event, source,
        [&](cv::Mat& image) {
            drawClosedPolygon(image, record.lane.points, palette::kLane, 1);
            drawRect(image, roundRect(box), palette::kVehicle);
            const std::string label = record.typeText + " | " + std::to_string(point.speed) + " km/h";
            // The label starts 20 pixels above the box, clamped to 0 at the image's top and left
            // edges.
            const cv::Point origin(std::max(0, static_cast<int>(box.x)),
                                   std::max(0, static_cast<int>(box.y) - kLabelOffset));
            drawLabel(image, label, palette::kVehicle, origin, kTransitLabelScale, kLabelTextColor);
        },
        *logger_, fmt::format("Vehicle transit of track {} in lane {}", record.trackId, logShown(record.lane.id)));
    EventObject object;
    object.box = box;
    // The value is the score of the best point's history entry.
    object.value = static_cast<double>(point.entry.score);
    object.typeText = record.typeText;
    object.speed = point.speed;
    event->objects.push_back(std::move(object));
    event->zones.push_back(EventZone{record.lane.id, {}});
    return event;
}

}  // namespace an::core
