/*
 * Implements the wrong-way analytic's frame loop. Each frame it copies the watched tracks, scales
 * the lanes and grows each track's per-lane box shares, then lets its own TrackAnalyzer flag the
 * copies. It then opens begin events, follows and ends open records, and drops bookkeeping of
 * long-unseen tracks. Records, portions and reported lanes persist across frames, while
 * selectedTracks_ is refilled each frame. The order is required: portions and flags must be
 * current before begins are raised, and begins precede following, so a new record gets its first
 * trajectory point on the frame it opens.
 */
#include "src/core/modules/wrong_direction/wrong_direction_analytic.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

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
using an::v1::TrajectoryPoint;

// The same kind value goes into the source of both begin and end events.
constexpr int32_t kEventKind = 0;

// Placement of the event image's drawings.
constexpr int kLabelDrop = 8;           // the label sits this far below the box's top-left corner
// With a unit direction (1, 0), the arrow runs 120 pixels to the right of the lane's mean point.
constexpr float kArrowLength = 120.0f;  // times the lane's direction vector
// cv::arrowedLine takes the tip length as a fraction of the arrow's length, so the head is a tenth
// of it.
constexpr double kArrowTip = 0.1;
// 1 << 20 is 1048576 pixels.
constexpr double kArrowMaxReach = 1 << 20;  // pixels, far beyond any frame
// The trajectory is drawn as segments joining every fifth point, not every point.
constexpr std::size_t kTrajectoryStride = 5;
constexpr int kTrajectoryDotRadius = 6;

// A new trajectory point is kept when the box has moved off the last one.
constexpr float kTrajectoryIoU = 0.9f;

// Lane ids longer than this are shortened in the image label.
constexpr std::size_t kLabelIdMax = 8;
// For example, the 12-character id "lane-north-1" is shown as "lane-...".
constexpr std::size_t kLabelIdKept = 5;

// Integer division rounds down for non-negative sizes. The box (10, 20, 5, 5) has centre (12, 22).
cv::Point boxCenter(const cv::Rect& box) { return cv::Point(box.x + box.width / 2, box.y + box.height / 2); }

// A begin event's record has no trajectory yet, so it reads "IN_AREA". By the end event,
// followRecords has added at least one point, so it reads "OUT_AREA". For example, lanes "a" and
// "b" with class 0 give "IN_AREA (lane:a, lane:b) Car".
std::string labelText(const WrongWayRecord& record) {
    std::string text = record.trajectory.empty() ? "IN_AREA (" : "OUT_AREA (";
    for (std::size_t i = 0; i < record.lanes.size(); ++i) {
        const std::string& id = record.lanes[i].id;
        text += i == 0 ? "lane:" : ", lane:";
        text += id.size() > kLabelIdMax ? id.substr(0, kLabelIdKept) + "..." : id;
    }
    text += ") ";
    text += objectClassName(record.objectClass);
    return text;
}

// An angle in [0, 360], a portion in [0, 1]; NaN is in no range.
bool inRange(float value, float low, float high) { return value >= low && value <= high; }

}  // namespace

const char* objectClassName(int32_t classId) {
    static const char* const kNames[] = {"Car", "Bicycle", "Person", "Roadsign", "Motorcycle", "Animal", "Fire",
                                         "Smoke"};
    if (classId < 0 || classId >= static_cast<int32_t>(std::size(kNames))) {
        return "Unknown";
    }
    return kNames[classId];
}

// Only the low byte of attachImages counts, so 0x100 asks for no images. The range checks run
// after the lanes are handed over, but a throw still leaves no analytic.
WrongDirectionAnalytic::WrongDirectionAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue,
                                               int attachImages, const WrongDirectionParams& params,
                                               std::shared_ptr<spdlog::logger> logger)
    : Analytic(std::move(id), std::move(eventQueue), (attachImages & 0xFF) != 0, std::move(logger)),
      minAngle_(static_cast<double>(params.minAngle)),
      boxAreaPortion_(params.boxAreaPortionInsideLaneForEventRaise),
      params_(params) {
    // Without lanes, updatePortions returns early and no portions are stored, so raiseBegins never
    // finds an entry and no event can begin.
    if (!params_.lanes.empty()) {
        trackAnalyzer_.setLanes(params_.lanes);
    }
    if (!inRange(params.minAngle, 0.0f, 360.0f)) {
        throw std::runtime_error("minAngle should be in range (0, 360)");
    }
    if (!inRange(params.boxAreaPortionInsideLaneForEventRaise, 0.0f, 1.0f)) {
        throw std::runtime_error("boxAreaPortionInsideLaneForEventRaise should be in range [0, 1]");
    }
}

WrongDirectionAnalytic::~WrongDirectionAnalytic() = default;

void WrongDirectionAnalytic::process(std::shared_ptr<FrameCore>& framePtr) {
    // A null frame changes no state, not even the forgetting of unseen tracks.
    if (!framePtr) {
        return;
    }
    FrameCore& frame = *framePtr;
    QBenchmark::BenchmarkScope scope("fillBoxAreaPortionInfo");
    selectTracks(frame);
    scaleLanes(frame.getSize());
    // Portions are grown before the vote and the begins, so a begin can use the share measured on
    // this very frame.
    updatePortions(frame);

    scope.nextStep("processTracksForWrongDirection");
    // The votes write FLAG_WRONG_DIRECTION into this analytic's own copies.
    trackAnalyzer_.processTracksForWrongDirection(selectedTracks_, selectedTracks_, frame.metainfo_.calibration_,
                                                  framePtr, minAngle_);

    scope.nextStep("produceEvents");
    // Events are gathered first and queued together, with begins ahead of ends.
    std::vector<std::shared_ptr<AnalyticEvent>> events = produceEvents(frame);

    scope.nextStep("generateEvent");
    for (auto& event : events) {
        generateEvent(std::move(event));
    }

    scope.nextStep("removeBoxAreaPortionInfo");
    // Runs last, with this frame's number, so entries refreshed on this frame have a difference of
    // 0 and are kept.
    forgetUnseenTracks(frame.frameNum_);
}

void WrongDirectionAnalytic::selectTracks(const FrameCore& frame) {
    // The vector holds its own track values, replaced each frame, so the flags the vote writes
    // stay with the analytic's copies.
    selectedTracks_ = frame.getTracks(FrameCore::trackFilterFlags(params_.objectClasses));
    // A track without a position cannot be placed in a lane.
    selectedTracks_.erase(std::remove_if(selectedTracks_.begin(), selectedTracks_.end(),
                                         [](const TrackMetainfo& track) { return track.historyEmpty(); }),
                          selectedTracks_.end());
}

void WrongDirectionAnalytic::scaleLanes(const cv::Size& size) {
    // The analyzer would scale its lanes itself in the direction pass; doing
    // it first lets the portions of this frame be measured on this frame's
    // lanes. The pass then finds the size unchanged.
    trackAnalyzer_.rescaleLanes(size);
}

const std::vector<RoadLane>& WrongDirectionAnalytic::scaledLanes() const { return trackAnalyzer_.laneSet().zones(); }

void WrongDirectionAnalytic::updatePortions(const FrameCore& frame) {
    const std::vector<RoadLane>& scaled = scaledLanes();
    if (scaled.empty()) {
        return;
    }
    // Each watched track gets an entry for every lane on every frame it is seen, even when its
    // share is 0. This keeps every lane's lastFrameNum in step.
    for (const TrackMetainfo& track : selectedTracks_) {
        // Safe because selectTracks dropped tracks with empty histories.
        const cv::Rect2f& box = track.history.back().box;
        auto& lanes = portionInfo_[track.id];
        for (const RoadLane& lane : scaled) {
            const float portion = boxAreaPortionInsidePolygon(box, lane.points);
            BoxPortionInfo& info = lanes[lane.id];
            info.lastFrameNum = frame.frameNum_;
            // The share only grows. Shares of 0.3, 0.6 and 0.2 on successive frames leave 0.6,
            // even after the box leaves the lane.
            info.maxPortion = std::max(info.maxPortion, portion);
        }
    }
}

std::vector<std::shared_ptr<AnalyticEvent>> WrongDirectionAnalytic::produceEvents(FrameCore& frame) {
    std::vector<std::shared_ptr<AnalyticEvent>> events;
    // A track whose record ends in followRecords on this frame still had that record during
    // raiseBegins. It can get a new begin from the next frame on.
    raiseBegins(frame, frame.timestampMs_, events);
    followRecords(frame, frame.timestampMs_, events);
    return events;
}

std::vector<RoadLane> WrongDirectionAnalytic::lanesOfRecentAnchor(const TrackMetainfo& track) const {
    const std::size_t n = track.history.size();
    // With 20 history entries, oldest is 9, and indices 19 down to 9 are checked: 11 entries,
    // newest first.
    const std::size_t oldest = n > kLaneSearchEntries ? n - kLaneSearchEntries : 0;
    for (std::size_t i = n; i > oldest; --i) {
        std::vector<RoadLane> lanes = lanesContainingPoint(track.history[i - 1].anchor, scaledLanes());
        if (!lanes.empty()) {
            return lanes;
        }
    }
    return {};
}

void WrongDirectionAnalytic::raiseBegins(FrameCore& frame, uint64_t nowMs,
                                         std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    for (const TrackMetainfo& track : selectedTracks_) {
        if ((track.analyticFlags & TrackMetainfo::FLAG_WRONG_DIRECTION) == 0 ||
            wrongWayRecords_.count(track.id) != 0) {
            continue;
        }
        std::vector<RoadLane> lanes = lanesOfRecentAnchor(track);
        if (lanes.empty()) {
            continue;
        }
        const auto portions = portionInfo_.find(track.id);
        if (portions == portionInfo_.end()) {
            continue;
        }
        // operator[] creates the entry when it is missing. The check after the loop removes it
        // again if nothing was reported.
        std::set<std::string>& reported = reportedLanes_[track.id];
        for (const RoadLane& lane : lanes) {
            if (reported.count(lane.id) != 0) {
                continue;
            }
            const auto info = portions->second.find(lane.id);
            // Compares the largest share ever seen, not the current one. With a threshold of 0.5,
            // a track that once held 0.6 qualifies even at 0.1 now, and one that peaked at 0.4
            // never does.
            if (info == portions->second.end() || !(info->second.maxPortion >= boxAreaPortion_)) {
                continue;
            }
            WrongWayRecord record;
            record.trackId = track.id;
            record.objectClass = track.classId;
            record.stateSinceMs = nowMs;
            record.wrongWay = true;
            record.angle = trackAnalyzer_.getWrongDirectionAngle(track.id);
            record.lastEntry = track.history.back();
            record.lanes = std::move(lanes);
            // The begin event is made before the record is stored. Its id and zones are kept in
            // record.begin for the matching end event.
            auto event = makeEvent(frame, record, an::v1::kEventStateBegin);
            record.begin = OpenEvent::of(*event);
            events.push_back(std::move(event));
            // That lane never begins again for this track until forgetUnseenTracks drops the
            // track's bookkeeping. Other lanes still can.
            reported.insert(lane.id);
            wrongWayRecords_.emplace(track.id, std::move(record));
            // At most one begin per track per frame: the first qualifying lane wins.
            break;
        }
        if (reported.empty()) {
            reportedLanes_.erase(track.id);  // nothing reported: keep no empty entry
        }
    }
}

void WrongDirectionAnalytic::followRecords(FrameCore& frame, uint64_t nowMs,
                                           std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    for (auto it = wrongWayRecords_.begin(); it != wrongWayRecords_.end();) {
        WrongWayRecord& record = it->second;
        // Records are matched to this frame's tracks by a linear search over the selected tracks.
        const auto track = std::find_if(selectedTracks_.begin(), selectedTracks_.end(),
                                        [&record](const TrackMetainfo& t) { return t.id == record.trackId; });
        if (track != selectedTracks_.end()) {
            record.lastEntry = track->history.back();
            const cv::Rect2f& box = record.lastEntry.box;
            if (record.trajectory.empty() ||
                rectIoU(cv::Rect2f(record.trajectory.back().second), box) < kTrajectoryIoU) {
                record.trajectory.emplace_back(record.lastEntry.frameNum, roundRect(box));
            }
            const bool flagged = (track->analyticFlags & TrackMetainfo::FLAG_WRONG_DIRECTION) != 0;
            // Any change of the flag restarts the wait, so a track flagged again within 2.5 s
            // keeps its event open without a second begin.
            if (record.wrongWay != flagged) {
                record.wrongWay = flagged;
                record.stateSinceMs = nowMs;
            }
        } else if (record.wrongWay) {
            record.wrongWay = false;
            record.stateSinceMs = nowMs;
        }
        if (nowMs < record.stateSinceMs) {
            record.stateSinceMs = nowMs;  // the host's clock went back: the wait starts again
        }
        // The guard above makes the difference non-negative. With stateSinceMs 1000, now 3501
        // gives 2501 and ends the event; now 3500 does not.
        if (!record.wrongWay && static_cast<int64_t>(nowMs - record.stateSinceMs) > kEndAfterMs) {
            events.push_back(makeEvent(frame, record, an::v1::kEventStateEnd));
            it = wrongWayRecords_.erase(it);
        } else {
            ++it;
        }
    }
}

void WrongDirectionAnalytic::forgetUnseenTracks(uint64_t frameNum) {
    for (auto it = portionInfo_.begin(); it != portionInfo_.end();) {
        const bool unseen = std::all_of(it->second.begin(), it->second.end(), [frameNum](const auto& lane) {
            // The difference is unsigned. Last seen at 100, frame 126 gives 26 and forgets the
            // track, while 125 keeps it. A frame number below the stored one wraps to a huge
            // difference and also forgets it.
            return frameNum - lane.second.lastFrameNum >= kForgetAfterFrames;
        });
        if (unseen) {
            // Open records are left alone here. They end only through followRecords.
            reportedLanes_.erase(it->first);
            it = portionInfo_.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<AnalyticEvent> WrongDirectionAnalytic::makeEvent(FrameCore& frame, const WrongWayRecord& record,
                                                                 int32_t state) const {
    const EventSource source{AnalyticEventType::WrongDirectionEvent, kEventKind, id_};
    std::shared_ptr<AnalyticEvent> event;
    if (state == an::v1::kEventStateEnd) {
        // The end event takes its begin id and zones from the stored begin rather than from the
        // record's lanes.
        event = createEndEvent(source, record.begin, frame);
    } else {
        event = createEvent(source, state, frame);
        event->beginEventId = event->eventId;
        event->zones.reserve(record.lanes.size());
        for (const RoadLane& lane : record.lanes) {
            // Each lane becomes a zone by id only, with its second field left empty.
            event->zones.push_back(EventZone{lane.id, {}});
        }
    }
    if (attachImages_) {
        attachEventImage(
            *event, frame, [&](cv::Mat& image) { annotate(image, record); }, *logger_,
            fmt::format("Wrong direction of track {}", record.trackId));
    }
    event->box = record.lastEntry.box;
    // The float-to-int cast truncates toward zero: 179.9 degrees gives 179.
    event->objectValue = static_cast<int32_t>(record.angle);
    event->trajectory.reserve(record.trajectory.size());
    for (const auto& point : record.trajectory) {
        event->trajectory.push_back(TrajectoryPoint{point.first, cv::Rect2f(point.second)});
    }
    return event;
}

void WrongDirectionAnalytic::annotate(cv::Mat& image, const WrongWayRecord& record) const {
    for (const RoadLane& lane : record.lanes) {
        drawClosedPolygon(image, lane.points, palette::kLane, 1);
        // A lane without points is still passed to drawClosedPolygon, but it gets no arrow, since
        // it has no mean point.
        if (lane.points.empty()) {
            continue;
        }
        const cv::Point2f from = meanPoint(lane.points);
        // A direction so long that its arrow would leave the range of pixel
        // coordinates (or of a float) is shortened along its own way: the
        // arrow runs out of the image as the longer one would.
        cv::Point2f direction = lane.direction;
        // For example, the direction (20000, 0) has a reach of 2400000. It is scaled by about
        // 0.437 to (8738, 0), so the arrow is 1048576 pixels long.
        const double reach = kArrowLength * std::max(std::fabs(static_cast<double>(direction.x)),
                                                     std::fabs(static_cast<double>(direction.y)));
        if (reach > kArrowMaxReach) {
            const double shorten = kArrowMaxReach / reach;
            direction.x = static_cast<float>(direction.x * shorten);
            direction.y = static_cast<float>(direction.y * shorten);
        }
        const cv::Point2f to = from + kArrowLength * direction;
        // A NaN or infinite direction gives a non-finite end, and no arrow is drawn.
        if (std::isfinite(to.x) && std::isfinite(to.y)) {
            cv::arrowedLine(image, cv::Point(from), cv::Point(to), palette::kLane, 2, cv::LINE_8, 0, kArrowTip);
        }
    }
    const std::size_t count = record.trajectory.size();
    // With 12 points, the segments join 0–5, 5–10 and 10–11. With a single point, both ends
    // coincide and only a dot is drawn.
    for (std::size_t i = 0; i < count; i += kTrajectoryStride) {
        const cv::Point a = boxCenter(record.trajectory[i].second);
        const cv::Point b = boxCenter(record.trajectory[std::min(i + kTrajectoryStride, count - 1)].second);
        cv::line(image, a, b, palette::kVehicle, 2);
        cv::circle(image, a, kTrajectoryDotRadius, palette::kVehicle, cv::FILLED);
        cv::circle(image, b, kTrajectoryDotRadius, palette::kVehicle, cv::FILLED);
    }
    const cv::Rect box = roundRect(record.lastEntry.box);
    drawRect(image, box, palette::kWrongWay);
    // The label is drawn starting 8 pixels below the box's top-left corner.
    drawLabel(image, labelText(record), palette::kWrongWay, cv::Point(box.x, box.y + kLabelDrop), kLabelFontScale,
              kLabelTextColor);
}

}  // namespace an::core
