#include "src/core/modules/sterile_area/sterile_area_analytic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/nn/classifier.h"
#include "src/core/nn/network.h"
#include "src/core/frame/ground_calibration.h"

namespace an::core {

namespace {

using an::v1::AnalyticEvent;
using an::v1::AnalyticEventType;

constexpr int kLineThickness = 2;
constexpr int kPathMarkRadius = 6;
// The drawn path joins every fifth point.
constexpr std::size_t kPathDrawStep = 5;

// previewDelaySec in milliseconds; a delay that does not fit is the largest
// value (an unlimited window).
uint64_t previewDelayMs(int64_t seconds) {
    if (seconds <= 0) return 0;
    const auto unsignedSeconds = static_cast<uint64_t>(seconds);
    constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
    return unsignedSeconds > kLargest / 1000 ? kLargest : unsignedSeconds * 1000;
}

// Where an object stands: a person at the middle of the box's bottom edge,
// anything else at the box centre; truncated to whole pixels.
cv::Point2f zonePoint(const cv::Rect2f& box, int32_t objectClass) {
    const float x = box.x + 0.5f * box.width;
    const float y = objectClass == ObjectClass::Person ? box.y + box.height : box.y + 0.5f * box.height;
    return cv::Point2f(std::trunc(x), std::trunc(y));
}

// Whether the top-left or the bottom-right corner moved more than the step.
bool hasMovedEnough(const cv::Rect2f& previous, const cv::Rect2f& next) {
    const cv::Point2d topLeft(next.x - previous.x, next.y - previous.y);
    const cv::Point2d bottomRight(next.x + next.width - (previous.x + previous.width),
                                  next.y + next.height - (previous.y + previous.height));
    return std::hypot(topLeft.x, topLeft.y) > SterileAreaAnalytic::kMinPathStep ||
           std::hypot(bottomRight.x, bottomRight.y) > SterileAreaAnalytic::kMinPathStep;
}

// Every second point of the path, and its last one.
void thinPath(std::vector<PathPoint>& path) {
    if (path.size() < 3) return;
    const PathPoint last = path.back();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < path.size(); i += 2) path[kept++] = path[i];
    path.resize(kept);
    if (path.back().frameNum != last.frameNum) path.push_back(last);
}

EventSource sterileEvents(const std::string& analyticId) {
    return EventSource{AnalyticEventType::SterileAreaEvent, SterileAreaAnalytic::kEventKind, analyticId};
}

// The fields that begin and end events share, but for the zone.
void describeStay(AnalyticEvent& event, const ZoneRecord& record) {
    event.objectId = record.trackId;
    event.objectCode = record.objectClass;
    event.trajectory.reserve(record.path.size());
    for (const PathPoint& point : record.path) {
        event.trajectory.push_back(an::v1::TrajectoryPoint{point.timestampMs, cv::Rect2f(point.box)});
    }
}

}  // namespace

SterileAreaAnalytic::SterileAreaAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                                         SterileAreaParams params, std::string networksFolder,
                                         std::string modelName, std::shared_ptr<spdlog::logger> logger)
    : Analytic(std::move(id), std::move(eventQueue), attachImages, std::move(logger)),
      classes_(std::move(params.classes)),
      zones_(std::move(params.lanes)),
      previewDelayMs_(previewDelayMs(params.previewDelaySec)),
      minConfidence_(params.minConfidence),
      maxWidth_(params.maxWidth),
      maxHeight_(params.maxHeight),
      calibration_(std::move(params.calibration)) {
    personClassifier_ = std::make_unique<Classifier>(
        makeNetworkSettings(std::move(networksFolder), std::move(modelName), kPersonInputSize, kPersonInputSize),
        personThreshold_, kPersonClassIndex);

    // Written so that NaN fails each check.
    if (params.previewDelaySec < 0) {
        throw std::runtime_error("previewDelaySec should be positive");
    }
    if (!(minConfidence_ >= 0.0f && minConfidence_ <= 1.0f)) {
        throw std::runtime_error("minConfidence should be in range [0; 1]");
    }
    constexpr float kFloatMax = std::numeric_limits<float>::max();
    if (!(maxWidth_ >= 0.0f && maxWidth_ <= kFloatMax && maxHeight_ >= 0.0f && maxHeight_ <= kFloatMax)) {
        throw std::runtime_error("maxWidth and maxHeight should be in range [0; float_max]");
    }

    for (const RoadLane& zone : zones_.zones()) {
        const std::size_t points = zone.normalized ? zone.normalizedPoints.size() : zone.points.size();
        if (points < an::v1::kMinPolygonPoints) {
            logger_->warn("Sterile area {}: the zone {} has {} points and can never be entered", logShown(id_),
                          logShown(zone.id), points);
        }
    }
}

SterileAreaAnalytic::~SterileAreaAnalytic() = default;

std::size_t SterileAreaAnalytic::recordCount() const {
    std::size_t count = 0;
    for (const auto& track : records_) count += track.second.size();
    return count;
}

void SterileAreaAnalytic::process(std::shared_ptr<FrameCore>& framePtr) {
    if (!framePtr) return;
    FrameCore& frame = *framePtr;
    const cv::Size size = frame.getSize();
    if (calibration_) calibration_->adaptToFrameSize(size);
    zones_.fitTo(size);

    if (!classes_.empty()) {
        for (const TrackMetainfo& track : frame.metainfo_.allTracks_) {
            // Tracks not updated on this frame (lost, or followed without a
            // point here) leave their records as they are.
            const std::optional<TrackHistoryEntry> entry = track.findHistoryByFrame(frame.frameNum_);
            if (entry && canChangeRecords(track.id, *entry) && isTrackOfInterest(frame, *entry)) {
                updateZones(frame, track.id, *entry);
            }
        }
    }
    closeRecords(frame);
}

bool SterileAreaAnalytic::isInsideZone(std::size_t zone, const cv::Point2f& point) const {
    // A point on an edge is outside; a zone of fewer than three points holds none.
    return zones_.zones()[zone].points.size() >= an::v1::kMinPolygonPoints &&
           zones_.prepared()[zone].containsStrictly(point);
}

bool SterileAreaAnalytic::canChangeRecords(uint64_t trackId, const TrackHistoryEntry& entry) const {
    const cv::Point2f point = zonePoint(entry.box, entry.classId);
    for (std::size_t i = 0; i < zones_.size(); ++i) {
        if (isInsideZone(i, point)) return true;
    }
    const auto track = records_.find(trackId);
    if (track == records_.end()) return false;
    for (const auto& [zoneId, record] : track->second) {
        if (record.insideCount > 0) return true;
    }
    return false;
}

bool SterileAreaAnalytic::isTrackOfInterest(FrameCore& frame, const TrackHistoryEntry& entry) {
    if (classes_.count(entry.classId) == 0 || !(entry.score >= minConfidence_)) {
        return false;
    }
    if (entry.classId != ObjectClass::Person) {
        return true;
    }
    return fitsSizeLimits(entry) && isPersonCrop(frame, entry.box);
}

bool SterileAreaAnalytic::fitsSizeLimits(const TrackHistoryEntry& entry) const {
    if (!calibration_) return true;
    const cv::Size2f size = calibration_->getGroundSize(entry.box);
    return !(maxWidth_ > 0.0f && size.width > maxWidth_) && !(maxHeight_ > 0.0f && size.height > maxHeight_);
}

cv::Rect SterileAreaAnalytic::personCrop(const cv::Size& imageSize, const cv::Rect2f& box) {
    if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width) || !std::isfinite(box.height)) {
        return {};
    }
    const cv::Rect2f clipped =
        box & cv::Rect2f(0.0f, 0.0f, static_cast<float>(imageSize.width), static_cast<float>(imageSize.height));
    if (!(clipped.width >= kMinCropSide && clipped.height >= kMinCropSide)) {
        return {};
    }
    // Rounding may reach one pixel past the image: clip again.
    return cv::Rect(clipped) & cv::Rect(cv::Point(0, 0), imageSize);
}

bool SterileAreaAnalytic::isPersonCrop(FrameCore& frame, const cv::Rect2f& box) {
    const cv::Rect crop = personCrop(frame.getSize(), box);
    if (crop.empty()) return false;
    const cv::Mat image = frame.getBgrRegion(crop);
    float probability = 0.0f;
    // A crop the classifier fails on confirms no person, as one too small.
    return countedClassification(*personClassifier_, frame.metainfo_,
                                 [&] { personClassifier_->classify(image, &probability, true); }) &&
           probability >= personThreshold_;
}

void SterileAreaAnalytic::updateZones(FrameCore& frame, uint64_t trackId, const TrackHistoryEntry& entry) {
    const cv::Point2f point = zonePoint(entry.box, entry.classId);
    for (std::size_t i = 0; i < zones_.size(); ++i) {
        const RoadLane& zone = zones_.zones()[i];
        if (zone.points.size() < an::v1::kMinPolygonPoints) continue;
        if (!isInsideZone(i, point)) {
            // Outside: only a record that was inside changes (the first
            // frame outside starts the count towards its end).
            const auto track = records_.find(trackId);
            if (track == records_.end()) continue;
            const auto found = track->second.find(zone.id);
            if (found == track->second.end() || found->second.insideCount == 0) continue;
            ZoneRecord& record = found->second;
            record.lastFrameNum = entry.frameNum;
            record.inside = false;
            record.insideCount = 0;
            continue;
        }

        ZoneRecord& record = records_[trackId][zone.id];
        if (record.insideCount == 0) {
            // First entry, or entry again after leaving.
            record.trackId = trackId;
            record.zoneId = zone.id;
            record.snapshotTimeMs = frame.timestampMs_;
            record.snapshotFrameNum = frame.frameNum_;
            record.snapshotBox = cv::Rect(entry.box);
            record.objectClass = entry.classId;
        }
        if (record.insideCount < std::numeric_limits<int64_t>::max()) ++record.insideCount;
        record.lastFrameNum = entry.frameNum;
        record.inside = true;
        appendPathPoint(frame, record, entry.box);
        if (attachImages_) refreshSnapshot(frame, record);
        if (!record.begin.isOpen()) raiseBeginEvent(frame, record);
    }
}

void SterileAreaAnalytic::appendPathPoint(const FrameCore& frame, ZoneRecord& record, const cv::Rect2f& box) const {
    if (!record.path.empty() && !hasMovedEnough(cv::Rect2f(record.path.back().box), box)) return;
    if (record.path.size() >= kMaxPathPoints) thinPath(record.path);
    record.path.push_back(PathPoint{cv::Rect(box), frame.frameNum_, frame.timestampMs_});
}

void SterileAreaAnalytic::refreshSnapshot(FrameCore& frame, ZoneRecord& record) const {
    // A window looked back from now: refreshed while frames come no later
    // than the delay after the last refresh, kept once one comes later.
    const uint64_t now = frame.timestampMs_;
    const bool withinWindow = now <= record.snapshotTimeMs || now - record.snapshotTimeMs <= previewDelayMs_;
    if (!record.snapshot.empty() && !withinWindow) return;
    record.snapshot = frame.getFrameCpu();  // shares the pixels
    record.snapshotBox = record.path.back().box;
    record.snapshotTimeMs = now;
}

void SterileAreaAnalytic::raiseBeginEvent(const FrameCore& frame, ZoneRecord& record) {
    // The begin reports the frame of the entry.
    auto event = createEvent(sterileEvents(id_), an::v1::kEventStateBegin, frame,
                             EventTime{record.snapshotFrameNum, record.snapshotTimeMs});
    describeStay(*event, record);
    event->zones.push_back(an::v1::EventZone{record.zoneId, {}});
    event->box = cv::Rect2f(record.snapshotBox);
    record.begin = OpenEvent::of(*event);
    generateEvent(std::move(event));
}

void SterileAreaAnalytic::closeRecords(const FrameCore& frame) {
    if (records_.empty()) return;
    std::unordered_set<uint64_t> listed;
    listed.reserve(frame.metainfo_.allTracks_.size());
    for (const TrackMetainfo& track : frame.metainfo_.allTracks_) listed.insert(track.id);

    const uint64_t frameNum = frame.frameNum_;
    std::vector<std::pair<uint64_t, std::string>> closing;  // (track id, zone id)
    for (const auto& track : records_) {
        const bool present = listed.count(track.first) != 0;
        for (const auto& zone : track.second) {
            const ZoneRecord& record = zone.second;
            const uint64_t limit = record.inside ? kLostInsideFrames : kLeftFrames;
            const bool expired = frameNum > record.lastFrameNum && frameNum - record.lastFrameNum > limit;
            if (!present || expired) closing.emplace_back(track.first, zone.first);
        }
    }
    // End events in a fixed order: by track, then by zone id. Each record
    // leaves the map before its end event is made, so that a record is
    // never closed twice.
    std::sort(closing.begin(), closing.end());
    for (const auto& key : closing) {
        const auto track = records_.find(key.first);
        ZoneRecord record = std::move(track->second.extract(key.second).mapped());
        if (track->second.empty()) records_.erase(track);
        if (record.begin.isOpen()) raiseEndEvent(frame, record);
    }
}

FrameApi SterileAreaAnalytic::drawSnapshot(const ZoneRecord& record) const {
    if (record.snapshot.empty()) return FrameApi();
    // Drawn on memory of its own: a BGR frame converts by sharing the host's
    // pixels, so it is copied.
    FrameApi frame = colorConverted(record.snapshot, ImageFormat::BGR, false);
    if (frame.format == record.snapshot.format) frame = frame.clone();
    const MatCore snapshot(frame);
    cv::Mat image = snapshot.mat;
    drawRect(image, record.snapshotBox, palette::kIntruder);
    const std::vector<RoadLane>& zones = zones_.zones();
    const auto zone = std::find_if(zones.begin(), zones.end(),
                                   [&](const RoadLane& candidate) { return candidate.id == record.zoneId; });
    if (zone == zones.end()) return frame;
    drawClosedPolygon(image, zone->points, palette::kSterileZone, kLineThickness);

    std::vector<cv::Point> points;
    points.reserve(record.path.size());
    for (const PathPoint& point : record.path) {
        points.emplace_back(zonePoint(cv::Rect2f(point.box), record.objectClass));
    }
    for (std::size_t i = 0; i < points.size(); i += kPathDrawStep) {
        const cv::Point& from = points[i];
        const cv::Point& to = points[std::min(i + kPathDrawStep, points.size() - 1)];
        cv::line(image, from, to, palette::kIntruder, kLineThickness, cv::LINE_8);
        cv::circle(image, from, kPathMarkRadius, palette::kPathMark, cv::FILLED);
        cv::circle(image, to, kPathMarkRadius, palette::kPathMark, cv::FILLED);
    }
    return frame;
}

void SterileAreaAnalytic::raiseEndEvent(const FrameCore& frame, const ZoneRecord& record) {
    // The end reports the last point of the stay.
    const PathPoint& last = record.path.back();
    auto event = createEndEvent(sterileEvents(id_), record.begin, frame, EventTime{last.frameNum, last.timestampMs});
    describeStay(*event, record);
    event->box = cv::Rect2f(last.box);
    // A frame without pixels left no snapshot: the end goes without an image.
    if (attachImages_ && !record.snapshot.empty()) {
        attachEventImage(
            *event, [&]() { return drawSnapshot(record); }, *logger_,
            fmt::format("Sterile area {}, track {} in zone {}", logShown(id_), record.trackId, logShown(record.zoneId)));
    }
    generateEvent(std::move(event));
}

}  // namespace an::core
