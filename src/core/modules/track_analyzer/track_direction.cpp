// The direction half of TrackAnalyzer: the position and flow votes, the
// wrong-direction flag and angle, and the clean-up of the vote records.

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmark/qbenchmark.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/common/prepared_polygon.h"
#include "src/core/modules/track_analyzer/track_analyzer.h"

namespace an::core {

namespace {

// A track needs this many confident entries before it is judged at all.
constexpr int kMinStrongEntries = 3;
constexpr float kStrongScore = 0.5f;

// Position votes: ten steps of 0.1 s of frame time over the last second.
constexpr int kPositionSteps = 10;
constexpr double kStepSec = 0.1;
constexpr double kBandMarginShare = 0.03;
constexpr float kMinStepPixels = 3.0f;
constexpr float kMinCarStepKmh = 5.0f;

// Flow votes.
constexpr float kMinFlowPixels = 0.1f;

// An angle at most this far below the minimum angle still votes wrong.
constexpr double kAngleMargin = 8.0;

// Votes that decide the flag.
constexpr int32_t kWrongVotesNeeded = 2;  // more than this
constexpr int32_t kRightVotesNeeded = 3;  // more than this

float length(const cv::Point2f& v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Benchmark keys of the steps of the direction votes, made once.
const std::string& strongCountKey() {
    static const std::string key = "strongDetCount";
    return key;
}
const std::string& positionVotesKey() {
    static const std::string key = "checkTrackDirectionInLane";
    return key;
}
const std::string& flowVotesKey() {
    static const std::string key = "checkTrackDirectionInLaneFlow";
    return key;
}

}  // namespace

void TrackAnalyzer::processTracksForWrongDirection(std::vector<TrackMetainfo>& tracks,
                                                   const std::vector<TrackMetainfo>& flowTracks,
                                                   const GroundCalibration& calibration,
                                                   const std::shared_ptr<FrameCore>& framePtr, double minAngle) {
    if (!framePtr) {
        throw std::invalid_argument("TrackAnalyzer: null frame");
    }
    const FrameCore& frame = *framePtr;
    QBenchmark::BenchmarkScope scope("preprocess");
    preprocess(tracks, flowTracks, frame);
    scope.nextStep("cleanOldWrongDirHistory");
    cleanDirectionRecordsIfDue(frame.frameNum_);
    scope.nextStep("processDirectionTracks");
    const double now = frame.getTimestampSec();
    for (const AnalyzedLane& lane : lanes_) {
        if (laneHasDirection(lane.lane)) {
            processDirectionTracksInLane(lane.lane, calibration, tracks, now, minAngle, frame.frameNum_);
        }
    }
}

void TrackAnalyzer::cleanOldWrongDirHistory(uint64_t frameNumber) {
    if (frameNumber <= kDirectionRecordAgeFrames) {
        return;  // nothing can be older than 10000 frames yet
    }
    const uint64_t oldest = frameNumber - kDirectionRecordAgeFrames;
    for (auto it = directionRecords_.begin(); it != directionRecords_.end();) {
        if (it->second.frameNumber < oldest) {
            it = directionRecords_.erase(it);
        } else {
            ++it;
        }
    }
}

void TrackAnalyzer::cleanDirectionRecordsIfDue(uint64_t frameNumber) {
    // Host frame numbers need not be consecutive; a skipped multiple of the
    // period is made up for on the first frame after it.
    const bool onMultiple = frameNumber % kDirectionRecordAgeFrames == 0;
    const bool passedMultiple =
        seenFrame_ && frameNumber / kDirectionRecordAgeFrames > lastFrameNumber_ / kDirectionRecordAgeFrames;
    if (onMultiple || passedMultiple) {
        cleanOldWrongDirHistory(frameNumber);
    }
    seenFrame_ = true;
    lastFrameNumber_ = frameNumber;
}

void TrackAnalyzer::processDirectionTracksInLane(const RoadLane& lane, const GroundCalibration& calibration,
                                                 std::vector<TrackMetainfo>& tracks, double now, double minAngle,
                                                 uint64_t frameNumber) {
    const PreparedPolygon shape(lane.points);
    // One scope for the lane, stepped through the three keys for every track.
    QBenchmark::BenchmarkScope scope(strongCountKey());
    for (TrackMetainfo& track : tracks) {
        scope.nextStep(strongCountKey());
        int strong = 0;
        for (const TrackHistoryEntry& entry : track.history) {
            if (entry.score >= kStrongScore && ++strong >= kMinStrongEntries) {
                break;
            }
        }
        if (strong < kMinStrongEntries) {
            continue;
        }
        scope.nextStep(positionVotesKey());
        int32_t wrong = 0;
        int32_t right = 0;
        votePositions(shape, lane.direction, calibration, now, track, wrong, right, minAngle, frameNumber);
        scope.nextStep(flowVotesKey());
        int32_t flowWrong = 0;
        voteFlows(shape, lane.direction, track, minAngle, flowWrong);

        if ((track.analyticFlags & TrackMetainfo::FLAG_STOPPED) != 0) {
            track.analyticFlags &= ~TrackMetainfo::FLAG_WRONG_DIRECTION;
        } else if (wrong > kWrongVotesNeeded && right == 0) {
            if (flowWrong > kWrongVotesNeeded) {
                track.analyticFlags |= TrackMetainfo::FLAG_WRONG_DIRECTION;
            }
        } else if (right > kRightVotesNeeded) {
            track.analyticFlags &= ~TrackMetainfo::FLAG_WRONG_DIRECTION;
        }
    }
}

void TrackAnalyzer::checkTrackDirectionInLane(const RoadLane& lane, const GroundCalibration& calibration, double now,
                                              const TrackMetainfo& track, int32_t& wrong, int32_t& right,
                                              double minAngle, uint64_t frameNumber) {
    votePositions(PreparedPolygon(lane.points), lane.direction, calibration, now, track, wrong, right, minAngle,
                  frameNumber);
}

void TrackAnalyzer::votePositions(const PreparedPolygon& shape, const cv::Point2f& direction,
                                  const GroundCalibration& calibration, double now, const TrackMetainfo& track,
                                  int32_t& wrong, int32_t& right, double minAngle, uint64_t frameNumber) {
    // Inner band of the last preprocessed frame: a margin on the left, right
    // and bottom edges, where boxes are cut by the border.
    const cv::Size size = frameSize();
    const int margin = static_cast<int>(kBandMarginShare * std::max(size.width, size.height));
    const cv::Rect2f band(static_cast<float>(margin), 0.0f, static_cast<float>(size.width - 2 * margin),
                          static_cast<float>(size.height - margin));

    // index[k] = historyIndexAtTime(track, now - 0.1 k), found in one walk back
    // through the history: each index is at most the one before it, since an
    // entry at or before an earlier time is also at or before a later one.
    std::array<int32_t, kPositionSteps + 2> index{};
    auto cursor = static_cast<int64_t>(track.history.size()) - 1;
    for (int k = 0; k < kPositionSteps + 2; ++k) {
        const double t = now - kStepSec * k;
        while (cursor >= 0 && msToSeconds(track.history[static_cast<std::size_t>(cursor)].timestampMs) > t) {
            --cursor;
        }
        index[static_cast<std::size_t>(k)] = static_cast<int32_t>(cursor);
    }

    // Ground positions of the entries at index[], made on the first step that
    // needs them, in one transform.
    const bool speedTested = track.classId == ObjectClass::Car && !calibration.isEmpty();
    std::vector<cv::Point2d> ground;

    // The step filters in order of cost (the order does not change which
    // steps vote): lane, distance, band, ground speed.
    for (std::size_t f = 0; f < static_cast<std::size_t>(kPositionSteps); ++f) {
        const int32_t i0 = index[f];
        const int32_t i1 = index[f + 1];
        const int32_t i2 = index[f + 2];
        if (i0 < 0 || i1 < 0 || i2 < 0 || i1 == i2 || i0 == i1) {
            continue;
        }
        const TrackHistoryEntry& from = track.history[static_cast<std::size_t>(i2)];
        const TrackHistoryEntry& to = track.history[static_cast<std::size_t>(i1)];
        if (!shape.containsStrictly(from.anchor) || !shape.containsStrictly(to.anchor)) {
            continue;
        }
        const cv::Point2f motion = to.anchor - from.anchor;
        if (length(motion) < kMinStepPixels) {
            continue;
        }
        const cv::Rect2f older = track.meanBoxOverRange(i2, i1);
        const cv::Rect2f newer = track.meanBoxOverRange(i1, i0);
        if (!isRectInside(older, band) || !isRectInside(newer, band)) {
            continue;
        }
        if (speedTested) {
            // GroundCalibration::getSpeed of the two points with every point
            // counting as inside: the speed between their ground positions.
            if (ground.empty()) {
                std::vector<cv::Point2d> pixels;
                pixels.reserve(index.size());
                for (const int32_t i : index) {
                    pixels.emplace_back(i < 0 ? cv::Point2f() : track.history[static_cast<std::size_t>(i)].anchor);
                }
                ground = calibration.imageToGround(pixels);
            }
            const float speed = GroundCalibration::speedBetween(ground[f + 2], msToSeconds(from.timestampMs),
                                                                ground[f + 1], msToSeconds(to.timestampMs));
            if (speed < kMinCarStepKmh) {
                continue;
            }
        }
        const float angle = angleBetween(motion, direction);
        TrackDirectionRecord& record = directionRecords_[track.id];
        if (angleExceeds(angle, minAngle, kAngleMargin)) {
            ++wrong;
            ++record.wrongCount;
            record.wrongAngleSum += angle;
        } else {
            ++right;
        }
        record.frameNumber = frameNumber;
        record.minAngle = static_cast<float>(minAngle);
    }
}

void TrackAnalyzer::checkTrackDirectionInLaneFlow(const RoadLane& lane, const TrackMetainfo& track, double minAngle,
                                                  int32_t& flowWrong) {
    voteFlows(PreparedPolygon(lane.points), lane.direction, track, minAngle, flowWrong);
}

void TrackAnalyzer::voteFlows(const PreparedPolygon& shape, const cv::Point2f& direction, const TrackMetainfo& track,
                              double minAngle, int32_t& flowWrong) {
    const auto trail = flowHistory_.find(track.id);
    if (trail == flowHistory_.end()) {
        return;
    }
    const std::vector<cv::Point2f>& flows = trail->second.flows;
    flowWrong = 0;
    const std::size_t n = std::min({track.history.size(), flows.size(), kFlowHistoryLength});
    for (std::size_t i = 0; i < n; ++i) {
        const TrackHistoryEntry& entry = track.history[track.history.size() - 1 - i];
        const cv::Point2f& flow = flows[flows.size() - 1 - i];
        if (!shape.containsStrictly(entry.anchor) || length(flow) < kMinFlowPixels) {
            continue;
        }
        const float angle = angleBetween(flow, direction);
        if (angleExceeds(angle, minAngle, kAngleMargin)) {
            ++flowWrong;
            TrackDirectionRecord& record = directionRecords_[track.id];
            ++record.wrongCount;
            record.wrongAngleSum += angle;
        }
    }
}

float TrackAnalyzer::getWrongDirectionAngle(uint64_t trackId) const {
    const auto it = directionRecords_.find(trackId);
    if (it == directionRecords_.end() || it->second.wrongCount == 0) {
        return 0.0f;
    }
    const TrackDirectionRecord& record = it->second;
    return std::max(record.minAngle, record.wrongAngleSum / static_cast<float>(record.wrongCount));
}

}  // namespace an::core
