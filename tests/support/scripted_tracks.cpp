/*
 * Builds the track records that the tracker step would leave on a frame, entirely from a script: a
 * start box, piecewise-constant velocities and the frames where the object is lost or finished.
 * Setters return *this so that they chain, and they only store values, except frameSize and
 * measuredWith, which keep the private calibration copy adapted to the current frame size
 * whichever of the two is called last. recordAt derives everything on the frame asked for from
 * these fields, with no state carried between calls, so any frame can be queried in any order.
 * boxAt sums the segment velocities and lastSeen cuts the history; recordsAt gathers the records
 * of several scripts.
 */
#include "support/scripted_tracks.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "src/core/tracking/tracker_analytic.h"

namespace an::test {

using an::core::GroundCalibration;
using an::core::TrackHistoryEntry;
using an::core::TrackMetainfo;

namespace {

// Fills a row-major 3x3 homography diag(x, y, 1): for example, x = y = 0.05 maps pixel (20, 0) to
// 1 m.
std::shared_ptr<an::v1::GroundCalibration> hostDiagonal(float x, float y, bool normalised) {
    auto host = std::make_shared<an::v1::GroundCalibration>();
    host->homography = {x, 0, 0, 0, y, 0, 0, 0, 1};
    host->normalized = normalised;
    return host;
}

}  // namespace

// A pixel calibration is not normalised, so its scale holds at any frame size.
std::shared_ptr<an::v1::GroundCalibration> hostPixelCalibration(double metresPerPixel) {
    return hostDiagonal(static_cast<float>(metresPerPixel), static_cast<float>(metresPerPixel), false);
}

std::shared_ptr<GroundCalibration> pixelCalibration(double metresPerPixel) {
    return std::make_shared<GroundCalibration>(hostPixelCalibration(metresPerPixel));
}

std::shared_ptr<an::v1::GroundCalibration> hostNormalisedCalibration(float widthMetres, float heightMetres) {
    return hostDiagonal(widthMetres, heightMetres, true);
}

std::shared_ptr<GroundCalibration> normalisedCalibration(float widthMetres, float heightMetres) {
    return std::make_shared<GroundCalibration>(hostNormalisedCalibration(widthMetres, heightMetres));
}

// ---------------------------------------------------------------------------

ScriptedTrack::ScriptedTrack(uint64_t id, const cv::Rect2f& startBox, const cv::Point2f& velocity)
    : id_(id), startBox_(startBox), segments_{Segment{0, velocity}} {}

// Delegates to the integer overload through toInt, so both overloads store the same classId_.
ScriptedTrack& ScriptedTrack::ofClass(an::core::ObjectClass objectClass) { return ofClass(an::core::toInt(objectClass)); }

ScriptedTrack& ScriptedTrack::ofClass(int32_t classId) {
    classId_ = classId;
    return *this;
}

// The first segment has to start on the first frame too, or boxAt and velocityAt would use it from
// the wrong frame.
ScriptedTrack& ScriptedTrack::from(uint64_t firstFrame) {
    firstFrame_ = firstFrame;
    segments_.front().from = firstFrame;
    return *this;
}

ScriptedTrack& ScriptedTrack::clock(const FrameClock& clock) {
    clock_ = clock;
    return *this;
}

ScriptedTrack& ScriptedTrack::frameSize(cv::Size size) {
    frameSize_ = size;
    // Re-adapts the copy held by this script whenever the size changes after measuredWith.
    if (calibration_) calibration_->adaptToFrameSize(frameSize_);
    return *this;
}

// Segments must start on strictly increasing frames, and the first call must come after the first
// frame, because boxAt takes each segment's end from the next one's start.
ScriptedTrack& ScriptedTrack::then(uint64_t frameNum, const cv::Point2f& velocity) {
    if (frameNum <= segments_.back().from) {
        throw std::invalid_argument("ScriptedTrack::then: segments must start on later frames");
    }
    segments_.push_back(Segment{frameNum, velocity});
    return *this;
}

ScriptedTrack& ScriptedTrack::confidence(float score) {
    confidence_ = score;
    return *this;
}

// Values below 1 are rejected because k is used as a modulus in recordAt.
ScriptedTrack& ScriptedTrack::detectedEvery(int k) {
    if (k < 1) throw std::invalid_argument("ScriptedTrack::detectedEvery: k must be at least 1");
    detectedEvery_ = k;
    return *this;
}

ScriptedTrack& ScriptedTrack::speedKmh(double kmh) {
    speedKmh_ = kmh;
    return *this;
}

ScriptedTrack& ScriptedTrack::measuredWith(const std::shared_ptr<GroundCalibration>& calibration) {
    // Copies the calibration, so adapting it to this script's frame size leaves the caller's
    // object, possibly shared by other scripts, unchanged; null clears it.
    calibration_ = calibration ? std::make_shared<GroundCalibration>(*calibration) : nullptr;
    if (calibration_) calibration_->adaptToFrameSize(frameSize_);
    return *this;
}

ScriptedTrack& ScriptedTrack::flowPoints(int count) {
    // Negative counts become 0 flow vectors.
    flowPoints_ = std::max(0, count);
    return *this;
}

ScriptedTrack& ScriptedTrack::vehicleType(int32_t category, int32_t vehicleClass, float confidence) {
    category_ = category;
    vehicleClass_ = vehicleClass;
    typeConfidence_ = confidence;
    return *this;
}

ScriptedTrack& ScriptedTrack::flags(int32_t analyticFlags) {
    analyticFlags_ = analyticFlags;
    return *this;
}

ScriptedTrack& ScriptedTrack::lostFrom(uint64_t frameNum) {
    lostFrom_ = frameNum;
    return *this;
}

ScriptedTrack& ScriptedTrack::finishedAt(uint64_t frameNum) {
    finishedAt_ = frameNum;
    return *this;
}

// Example: x = 100, velocity (10, 0), then(50, {0, 0}), frame 60. The first segment moves on
// frames 1..49 (49 * 10 = 490); the second, on frames 50..60, moves by 0, so x = 590. For the
// first frame or earlier no step counts, which gives the start box.
cv::Rect2f ScriptedTrack::boxAt(uint64_t frameNum) const {
    // The sum of the displacements into the frames after the first one up to
    // frameNum; the displacement into frame f is the velocity of the segment
    // that holds f.
    cv::Point2d offset(0.0, 0.0);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const uint64_t start = segments_[i].from;
        // The last segment runs to the end of the uint64 range, so end - 1 cannot wrap.
        const uint64_t end = i + 1 < segments_.size() ? segments_[i + 1].from : UINT64_MAX;
        // The first frame itself adds no motion: steps start on the frame after it.
        const uint64_t firstStep = std::max(start, firstFrame_ + 1);
        const uint64_t lastStep = std::min(end - 1, frameNum);
        if (lastStep >= firstStep) {
            offset += cv::Point2d(segments_[i].velocity) * static_cast<double>(lastStep - firstStep + 1);
        }
    }
    return cv::Rect2f(static_cast<float>(startBox_.x + offset.x), static_cast<float>(startBox_.y + offset.y),
                      startBox_.width, startBox_.height);
}

cv::Point2f ScriptedTrack::anchorAt(uint64_t frameNum) const {
    const cv::Rect2f box = boxAt(frameNum);
    // The anchor is the bottom centre: box (100, 200, 60, 40) gives (130, 240).
    return cv::Point2f(box.x + 0.5f * box.width, box.y + box.height);
}

// Picks the last segment started on or before the frame; frames before every segment get the first
// velocity.
cv::Point2f ScriptedTrack::velocityAt(uint64_t frameNum) const {
    cv::Point2f velocity = segments_.front().velocity;
    for (const Segment& segment : segments_) {
        if (segment.from <= frameNum) velocity = segment.velocity;
    }
    return velocity;
}

bool ScriptedTrack::seenOn(uint64_t frameNum) const {
    if (frameNum < firstFrame_) return false;
    if (lostFrom_ && frameNum >= *lostFrom_) return false;
    if (finishedAt_ && frameNum >= *finishedAt_) return false;
    return true;
}

// Example: lostFrom 80 queried on frame 85 gives 79, and finishedAt 90 on frame 90 gives 89. The
// result never goes below the first frame, so a record always holds at least one history point.
uint64_t ScriptedTrack::lastSeen(uint64_t frameNum) const {
    uint64_t last = frameNum;
    if (lostFrom_ && *lostFrom_ <= last) last = *lostFrom_ == 0 ? 0 : *lostFrom_ - 1;
    if (finishedAt_ && *finishedAt_ <= last) last = *finishedAt_ == 0 ? 0 : *finishedAt_ - 1;
    return std::max(last, firstFrame_);
}

double ScriptedTrack::measuredSpeed(const TrackMetainfo& record) const {
    // A speed needs two timed points; otherwise, or without a usable calibration, it is -1.
    if (!calibration_ || calibration_->isEmpty() || record.history.size() < 2) return -1.0;
    std::vector<an::core::TimedPoint> points;
    points.reserve(record.history.size());
    for (const TrackHistoryEntry& entry : record.history) {
        // History times are in milliseconds, while getSpeed is fed seconds.
        points.push_back({entry.anchor, static_cast<double>(entry.timestampMs) / 1000.0});
    }
    return calibration_->getSpeed(points, frameSize_, kSpeedWindow);
}

std::optional<TrackMetainfo> ScriptedTrack::recordAt(uint64_t frameNum) const {
    if (frameNum < firstFrame_) return std::nullopt;
    // The finished record appears only on the finishedAt frame itself.
    if (finishedAt_ && frameNum > *finishedAt_) return std::nullopt;

    TrackMetainfo record(id_, classId_);
    const bool finished = finishedAt_ && frameNum == *finishedAt_;
    // Finished takes precedence: on the finishedAt frame lost stays clear even after lostFrom.
    const bool lost = !finished && lostFrom_ && frameNum >= *lostFrom_;
    record.finished = finished;
    record.lost = lost;
    record.analyticFlags = analyticFlags_;
    record.category = category_;
    record.vehicleClass = vehicleClass_;
    record.typeConfidence = typeConfidence_;

    const uint64_t last = lastSeen(frameNum);
    record.history.reserve(static_cast<std::size_t>(last - firstFrame_ + 1));
    float scoreSum = 0.0f;
    int scored = 0;
    for (uint64_t f = firstFrame_; f <= last; ++f) {
        // Counted from the first frame: with k = 3 and first frame 10, frames 10, 13, 16... carry
        // the confidence and the rest 0.
        const bool detected = (f - firstFrame_) % static_cast<uint64_t>(detectedEvery_) == 0;
        const float score = detected ? confidence_ : 0.0f;
        record.history.emplace_back(boxAt(f), anchorAt(f), classId_, score, f, clock_.ms(f));
        // Undetected points (score 0) are left out of the mean, so with confidence 0.9 meanScore
        // stays 0.9 whatever k is.
        if (score > 0.0001f) {
            scoreSum += score;
            ++scored;
        }
    }
    record.meanScore = scored > 0 ? scoreSum / static_cast<float>(scored) : 0.0f;
    // A fixed speed set with speedKmh replaces the measured one.
    record.speed = speedKmh_ ? *speedKmh_ : measuredSpeed(record);

    if (!lost && !finished && frameNum > firstFrame_) {
        // The flow is scaled to the tracker's working resolution for this frame width, not left in
        // full-frame pixels.
        const float scale = an::core::TrackerAnalytic::workingScale(frameSize_.width);
        record.flowVectors.assign(static_cast<std::size_t>(flowPoints_), velocityAt(frameNum) * scale);
    }
    return record;
}

// Scripts without a record on the frame (not started yet, or past finishedAt) are skipped, and the
// others keep their order.
std::vector<TrackMetainfo> recordsAt(const std::vector<ScriptedTrack>& tracks, uint64_t frameNum) {
    std::vector<TrackMetainfo> records;
    records.reserve(tracks.size());
    for (const ScriptedTrack& track : tracks) {
        if (auto record = track.recordAt(frameNum)) records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace an::test
