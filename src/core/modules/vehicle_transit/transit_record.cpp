/*
 * Scores a passage's points, folds them into its record and decides when the passage is reported.
 * addPoint scores each point against its own frame's height, counts the steps that scored lower
 * than the step before, and keeps the first lowest-scoring point together with its frame. The free
 * functions read only the first and last anchors, the point count and the step count.
 */
#include "src/core/modules/vehicle_transit/transit_record.h"

#include <cmath>
#include <utility>

namespace an::core {

float pointScore(const TransitPoint& point, const cv::Size& frameSize) {
    const auto height = static_cast<float>(frameSize.height);
    // Example: height 1000 and anchor y 850 give |900 - 850| / 1000 = 0.05, or 1.05 when the frame
    // held no plate record.
    const float fromLine = std::fabs(kBestLineShare * height - point.entry.anchor.y) / height;
    return fromLine + (point.hasPlateInfo ? 0.0f : kMissingPlatePenalty);
}

TransitRecord::TransitRecord(int64_t timeMs, uint64_t trackId, std::string typeText, std::size_t laneIndex,
                             RoadLane lane)
    : timeMs(timeMs), trackId(trackId), typeText(std::move(typeText)), laneIndex(laneIndex), lane(std::move(lane)) {}

void TransitRecord::addPoint(TransitPoint point, const std::shared_ptr<FrameCore>& frame) {
    const float score = pointScore(point, frame->getSize());
    if (pointCount == 0) {
        firstAnchor = point.entry.anchor;
    } else if (lastScore > score) {
        ++improvingSteps;
    }
    lastAnchor = point.entry.anchor;
    lastScore = score;
    // The strict < keeps the earlier point on a tie, which makes best the first point with the
    // lowest score.
    if (pointCount == 0 || score < bestScore) {
        bestScore = score;
        best = std::move(point);
        bestFrame = frame;
    }
    ++pointCount;
}

bool TransitRecord::isLane(std::size_t index, const RoadLane& current) const {
    return index == laneIndex && current.points == lane.points;
}

bool hasTravelled(const TransitRecord& record, const cv::Size& frameSize) {
    const auto distance = static_cast<float>(cv::norm(record.lastAnchor - record.firstAnchor));
    const int64_t w = frameSize.width;
    const int64_t h = frameSize.height;
    // The squares are taken in int64 so that w*w + h*h of a large frame cannot overflow int.
    const auto diagonal = static_cast<float>(std::sqrt(static_cast<double>(w * w + h * h)));
    return distance / diagonal > kMinTravelShare;
}

bool isMovingDown(const TransitRecord& record) { return record.lastAnchor.y >= record.firstAnchor.y; }

bool isScoreMonotone(const TransitRecord& record) {
    if (record.pointCount < 2) {
        return false;
    }
    // Example: 10 points with 1 improving step give 0.1 < 0.2, so the scores count as monotone; 2
    // steps give 0.2, which is not below 0.2.
    return static_cast<double>(record.improvingSteps) / static_cast<double>(record.pointCount) < kMaxImprovingShare;
}

bool isReadyToRaise(const TransitRecord& record, bool inRecordLane, const cv::Size& frameSize) {
    if (record.pointCount <= kMinTransitPoints || !hasTravelled(record, frameSize)) {
        return false;
    }
    return !(inRecordLane && (isMovingDown(record) || !isScoreMonotone(record)));
}

}  // namespace an::core
