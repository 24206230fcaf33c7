#pragma once

// One vehicle's passage through one lane, as the vehicle-transit analytic
// follows it from frame to frame, and the rules that decide when the passage
// is reported.
//
// A passage is a run of points, one per frame on which the vehicle was seen
// moving in the lane. Each point has a score: how far its anchor stands from
// the best line at nine tenths of the frame height (as a share of the
// height), plus 1 when no number plate was read for it; lower is better. The
// record keeps what the rules and the event read of its points: the first
// and the last anchor, the number of points, how many consecutive points came
// nearer the best line, and the best point (the first one with the lowest
// score) together with its frame, so that the event image can always be made
// from it however long the passage lasts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/types.hpp>

#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/analytic_params_internal.h"
#include "src/core/frame/track_metainfo.h"

namespace an::core {

// The track as seen on one frame of a passage.
struct TransitPoint {
    int32_t speed = 0;           // km/h, truncated towards zero
    bool hasPlateInfo = false;   // the frame held a number-plate record for the track
    TrackPlateInfo plateInfo;    // that record (default when absent)
    TrackHistoryEntry entry;     // the track's newest history entry on that frame
};

// Share of the frame height at which a vehicle is best seen.
inline constexpr float kBestLineShare = 0.9f;
// Added to the score of a point without a number-plate record.
inline constexpr float kMissingPlatePenalty = 1.0f;
// A passage is reported only with more than this many points...
inline constexpr std::size_t kMinTransitPoints = 5;
// ...and after its anchor moved more than this share of the frame diagonal.
inline constexpr float kMinTravelShare = 0.07f;
// A vehicle in its lane is reported while fewer than this share of its
// consecutive points came nearer the best line.
inline constexpr double kMaxImprovingShare = 0.2;

// |0.9 height - anchor y| / height, plus 1 without a plate record. The frame
// height must be above 0.
float pointScore(const TransitPoint& point, const cv::Size& frameSize);

struct TransitRecord {
    int64_t timeMs = 0;        // frame time (ms) of the last update
    uint64_t trackId = 0;
    std::string typeText;      // objectTypeText of the track at the last update
    std::size_t laneIndex = 0; // the lane's place in the analytic's lane list
    RoadLane lane;             // copy of the lane as it was when the passage began

    std::size_t pointCount = 0;
    cv::Point2f firstAnchor;
    cv::Point2f lastAnchor;
    float lastScore = 0.0f;
    // Consecutive pairs of points whose later point scored lower (came nearer
    // the best line).
    std::size_t improvingSteps = 0;
    TransitPoint best;         // the first point with the lowest score
    float bestScore = 0.0f;
    std::shared_ptr<FrameCore> bestFrame;  // the frame the best point was seen on

    TransitRecord() = default;
    TransitRecord(int64_t timeMs, uint64_t trackId, std::string typeText, std::size_t laneIndex, RoadLane lane);

    // Appends the point seen on the frame (whose height must be above 0): its
    // score is measured against that frame's height.
    void addPoint(TransitPoint point, const std::shared_ptr<FrameCore>& frame);

    // Whether the lane at this place of the lane list is still the lane the
    // passage began in: the same place and the same pixel polygon (a
    // normalised lane rescaled for another frame size is another lane).
    bool isLane(std::size_t index, const RoadLane& current) const;
};

// The anchor moved from the first to the last point by more than 0.07 of the
// frame diagonal.
bool hasTravelled(const TransitRecord& record, const cv::Size& frameSize);

// The last anchor is not above the first (image y grows downwards).
bool isMovingDown(const TransitRecord& record);

// At least two points, and fewer than a fifth of them (counted over the
// points, not the pairs) brought the vehicle nearer the best line.
bool isScoreMonotone(const TransitRecord& record);

// More than 5 points and travelled far enough, and then either the vehicle is
// no longer in the passage's lane (inRecordLane false: no lane, or another
// one) or, still in it, it moves up the image with its points mostly moving
// away from the best line.
bool isReadyToRaise(const TransitRecord& record, bool inRecordLane, const cv::Size& frameSize);

}  // namespace an::core
