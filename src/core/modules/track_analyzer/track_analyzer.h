#pragma once

// The per-lane track analysis that every lane analytic (traffic jam, average
// speed decrease, vehicle stop, wrong direction, statistics) owns: its lanes,
// the jam test, the ground-speed samples per lane, the wrong-direction votes
// and the stationarity test.

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <opencv2/core/types.hpp>

#include "src/core/modules/common/analytic_params_internal.h"
#include "src/core/modules/common/prepared_polygon.h"
#include "src/core/modules/common/zone_set.h"
#include "src/core/modules/track_analyzer/analyzed_lane.h"
#include "src/core/modules/track_analyzer/track_motion.h"
#include "src/core/frame/ground_calibration.h"
#include "src/core/frame/track_metainfo.h"

namespace an::core {

class FrameCore;

// The wrong-direction votes of one track, over all lanes and frames.
struct TrackDirectionRecord {
    int32_t wrongCount = 0;        // wrong votes so far, position and flow votes together
    float wrongAngleSum = 0.0f;    // sum of the angles of those votes, degrees
    uint64_t frameNumber = 0;      // last frame on which a position step passed every filter
    float minAngle = 0.0f;         // the minimum angle in force at that step, degrees
};

// The jam test of one lane at frame time now. Without a ground calibration it
// finds nothing. A track takes part when it has at least 15 history entries,
// is marked neither wrong-direction nor not-a-vehicle, at least 5 of its last
// 15 entries have confidence above 0.4 and an anchor strictly inside the
// lane, and at least minBoxShare of its last box lies in the lane. It is slow
// when 0 <= speed < slowSpeedKmh and fast when speed > 2 * slowSpeedKmh. With
// at least minSlowVehicles slow tracks and no fast one the lane is jammed:
// lastJamTime = now, slowCount and meanSlowConfidence (the running mean of the
// slow tracks' mean detection confidence) are set. Otherwise the lane is left
// as it was.
void checkLaneJam(AnalyzedLane& lane, const GroundCalibration& calibration, const std::vector<TrackMetainfo>& tracks,
                  int32_t minSlowVehicles, int32_t slowSpeedKmh, double now, float minBoxShare);

// Turns the tracks of each frame into per-lane facts. One per lane analytic,
// used only on that analytic's thread: no thread, no lock, no virtual
// operations. The analytic gives it its lanes once (setLanes) and calls one
// per-frame pass from its process:
//   traffic jam          processTracksForJam(frame, min slow, slow km/h, box share)
//   vehicle stop         processTracksForJam(frame, 3, 10, 0.0), isTrackStationary
//   speed decrease       setSpeedSampleWindow(window) once, processTracksForSpeed(frame)
//   statistics           processTracksForStatistics(frame's vehicle list, calibration, ...)
//   wrong direction      processTracksForWrongDirection(its own copies, ...), getWrongDirectionAngle
// and reads the results through getLanes() (by reference: the lanes hold the
// speed samples, which are not meant to be copied every frame) or, for the
// direction votes, from the FLAG_WRONG_DIRECTION bit of the records it passed.
//
// Frame numbers pace the periodic work: the jam test and the statistics
// samples run on frames whose number leaves 1 when divided by 3, the direction
// records are cleaned on every multiple of 10000 (and on the first frame
// after a skipped multiple).
//
// Memory stays bounded by the traffic of the recent past: the flow history
// holds the last 10 median flows of the tracks in the last flow list, speed
// samples older than max(1 h, the speed window) are dropped by the passes that
// collect them, and direction records not refreshed for 10000 frames go.
//
// The analyzer throws nothing of its own except std::invalid_argument for a
// null frame; tracks with too short a history, or outside the lanes, are
// skipped silently.
class TrackAnalyzer {
public:
    // Entries of a track's flow history that the flow votes read.
    static constexpr std::size_t kFlowHistoryLength = 10;
    // Frames after which a track's direction record is forgotten, and the
    // period of the clean-up.
    static constexpr uint64_t kDirectionRecordAgeFrames = 10000;

    TrackAnalyzer() = default;

    // Makes one record per lane, in order: existing records are kept (their
    // samples and jam fields stay), surplus ones dropped from the end, new ones
    // default-constructed; every record gets a copy of its lane and lastJamTime
    // -1. The next preprocessed frame rescales normalised lanes.
    void setLanes(const std::vector<RoadLane>& lanes);
    std::vector<AnalyzedLane>& getLanes() { return lanes_; }
    const std::vector<AnalyzedLane>& getLanes() const { return lanes_; }
    // Copies of the lanes, in order.
    std::vector<RoadLane> copyLanes() const;

    // Removes the tracks' samples from every lane and keeps them from giving
    // samples again.
    void excludeTracks(const std::vector<uint64_t>& trackIds);

    // The longest window (seconds of frame time) over which the owner averages
    // samples. The analyzer keeps its own samples for max(this, 3600 s);
    // negative or non-finite values are ignored.
    void setSpeedSampleWindow(double windowSec);

    // Per-frame maintenance: rescales normalised lanes when the frame size
    // differs from the last one (always on the first frame after setLanes) and
    // appends one median flow vector per track of flowTracks to the flow
    // history, forgetting the tracks that are not in the list. The vehicle
    // list is not read.
    void preprocess(const std::vector<TrackMetainfo>& tracks, const std::vector<TrackMetainfo>& flowTracks,
                    const FrameCore& frame);
    // Pixel polygons of the normalised lanes for the frame size, in the lane
    // set and in the lane records; nothing happens for the size of the last
    // call (or of the last preprocessed frame) since setLanes.
    void rescaleLanes(const cv::Size& size);
    void updateFlowHistory(const std::vector<TrackMetainfo>& flowTracks);

    // The traffic-jam and vehicle-stop pass: preprocess, then on frames
    // numbered 1 modulo 3 the jam test of every lane over the frame's vehicle
    // list (read in place: it sees the flags earlier analytics wrote, and
    // writes none).
    void processTracksForJam(const std::shared_ptr<FrameCore>& frame, int32_t minSlowVehicles, int32_t slowSpeedKmh,
                             float minBoxShare);

    // The speed-decrease pass: preprocess, then on every frame the speed
    // samples of the frame's Car tracks in every lane (4 in-lane points).
    void processTracksForSpeed(const std::shared_ptr<FrameCore>& frame);

    // The statistics pass over the frame's own vehicle list: preprocess; for
    // every lane in order, the direction votes on every frame (lanes with a
    // direction), which write FLAG_WRONG_DIRECTION into `tracks`, then, on
    // frames numbered 1 modulo 3, the jam test over `tracks` and the speed
    // samples of `carTracks` with `speedPoints` in-lane points.
    void processTracksForStatistics(std::vector<TrackMetainfo>& tracks, const std::vector<TrackMetainfo>& carTracks,
                                    const GroundCalibration& calibration, int32_t minSlowVehicles,
                                    int32_t slowSpeedKmh, int32_t speedPoints, double directionAngle,
                                    const std::shared_ptr<FrameCore>& frame, float minBoxShare);
    // The same with the car list read in place: the Car records of the frame's
    // all-tracks list, the list FrameCore::getTracks(TrackFilterBits::Car)
    // copies. Prefer this form: copying the tracks' histories every frame
    // costs more than the pass itself.
    void processTracksForStatistics(std::vector<TrackMetainfo>& tracks, const GroundCalibration& calibration,
                                    int32_t minSlowVehicles, int32_t slowSpeedKmh, int32_t speedPoints,
                                    double directionAngle, const std::shared_ptr<FrameCore>& frame,
                                    float minBoxShare);

    // The wrong-direction pass: preprocess (tracks as the flow list too), the
    // periodic clean-up of the direction records, then the direction votes of
    // every lane with a direction, in order.
    void processTracksForWrongDirection(std::vector<TrackMetainfo>& tracks,
                                        const std::vector<TrackMetainfo>& flowTracks,
                                        const GroundCalibration& calibration,
                                        const std::shared_ptr<FrameCore>& frame, double minAngle);

    // Speed samples of one lane at frame time now: for every track with at
    // least 4 history entries and at least `points` anchors strictly inside
    // the lane, the ground speed between the first and the last of them
    // (-1, not measured, without a calibration or when not measurable),
    // replacing the track's earlier sample.
    void collectLaneSpeedSamples(AnalyzedLane& lane, const GroundCalibration& calibration,
                                 const std::vector<TrackMetainfo>& tracks, const cv::Size& frameSize, double now,
                                 int32_t points);

    // Removes the direction records last refreshed more than 10000 frames
    // before frameNumber.
    void cleanOldWrongDirHistory(uint64_t frameNumber);

    // The direction votes of one lane for every track with at least 3
    // confident entries (>= 0.5): a stopped track loses FLAG_WRONG_DIRECTION;
    // a track with more than two wrong position votes, no right one and more
    // than two wrong flow votes gets it; one with more than three right
    // position votes loses it; otherwise the flag is left as it was.
    void processDirectionTracksInLane(const RoadLane& lane, const GroundCalibration& calibration,
                                      std::vector<TrackMetainfo>& tracks, double now, double minAngle,
                                      uint64_t frameNumber);
    // Position votes: ten steps of 0.1 s over the last second; a step votes
    // when both mean boxes lie in the frame's inner band, both anchors lie in
    // the lane, the track moved at least 3 px and (a Car with a calibration)
    // at least 5 km/h. wrong and right are added to.
    void checkTrackDirectionInLane(const RoadLane& lane, const GroundCalibration& calibration, double now,
                                   const TrackMetainfo& track, int32_t& wrong, int32_t& right, double minAngle,
                                   uint64_t frameNumber);
    // Flow votes over the newest (at most 10) flow samples whose history
    // anchor lies in the lane; flowWrong is set to their count of wrong votes
    // (left alone when the track has no flow history).
    void checkTrackDirectionInLaneFlow(const RoadLane& lane, const TrackMetainfo& track, double minAngle,
                                       int32_t& flowWrong);

    // The angle to report for a track flagged wrong-direction: the mean angle
    // of its wrong votes, at least the minimum angle of its last position
    // step; 0 for a track without wrong votes.
    float getWrongDirectionAngle(uint64_t trackId) const;

    // Read-only views of the state, for the owners' drawing and for tests.
    // The size the lanes were scaled to; 0 x 0 before the first frame after setLanes.
    cv::Size frameSize() const;
    // The lanes for that size, each prepared for point tests (laneSet().zones()[i]
    // is getLanes()[i].lane as scaled).
    const ZoneSet& laneSet() const { return laneSet_; }
    const std::map<uint64_t, TrackDirectionRecord>& directionRecords() const { return directionRecords_; }
    // The track's flow history, oldest first; null when it has none.
    const std::vector<cv::Point2f>* flowHistory(uint64_t trackId) const;
    // Tracks that have a flow history.
    std::size_t flowHistoryCount() const { return flowHistory_.size(); }

private:
    // Which records of a list a step reads: all, or the Car records only (the
    // car list, read in place in the frame's all-tracks list).
    enum class Select { All, Cars };

    void preprocessFrame(const std::vector<TrackMetainfo>& flowTracks, Select select, const FrameCore& frame);
    void appendFlows(const std::vector<TrackMetainfo>& flowTracks, Select select);
    // anchorBounds, when given, holds the bounds of each track's anchors
    // (measureAnchorBounds of the same list): tracks that never came near the
    // lane are not walked.
    void collectSamples(AnalyzedLane& lane, const GroundCalibration& calibration,
                        const std::vector<TrackMetainfo>& tracks, Select select, const cv::Size& frameSize, double now,
                        int32_t points, const std::vector<PointBounds>* anchorBounds);
    // Fills anchorBounds_ with the bounds of the anchors of each track of the list.
    void measureAnchorBounds(const std::vector<TrackMetainfo>& tracks);
    void processStatistics(std::vector<TrackMetainfo>& tracks, const std::vector<TrackMetainfo>& carTracks,
                           Select select, const GroundCalibration& calibration, int32_t minSlowVehicles,
                           int32_t slowSpeedKmh, int32_t speedPoints, double directionAngle, const FrameCore& frame,
                           float minBoxShare);

    struct FlowTrail {
        std::vector<cv::Point2f> flows;  // at most kFlowHistoryLength, oldest first
        uint64_t lastUpdate = 0;         // the updateFlowHistory call that last appended
    };

    // Runs the direction clean-up on multiples of 10000 and when the frame
    // number has passed a multiple since the previous frame.
    void cleanDirectionRecordsIfDue(uint64_t frameNumber);
    // The votes of checkTrackDirectionInLane and checkTrackDirectionInLaneFlow
    // against a lane polygon prepared once for all tracks.
    void votePositions(const PreparedPolygon& shape, const cv::Point2f& direction, const GroundCalibration& calibration,
                       double now, const TrackMetainfo& track, int32_t& wrong, int32_t& right, double minAngle,
                       uint64_t frameNumber);
    void voteFlows(const PreparedPolygon& shape, const cv::Point2f& direction, const TrackMetainfo& track,
                   double minAngle, int32_t& flowWrong);

    // Drops this analyzer's own samples once they are older than any window
    // its owner reads, at most once per second of frame time.
    void pruneOwnSamplesIfDue(double now);

    std::unordered_set<uint64_t> excludedTracks_;
    std::vector<AnalyzedLane> lanes_;
    ZoneSet laneSet_;  // the lanes of lanes_, scaled to the frame size
    std::unordered_map<uint64_t, FlowTrail> flowHistory_;
    std::map<uint64_t, TrackDirectionRecord> directionRecords_;

    uint64_t flowUpdates_ = 0;
    bool seenFrame_ = false;
    uint64_t lastFrameNumber_ = 0;
    double sampleMaxAgeSec_ = kSpeedSampleMaxAgeSec;
    double lastSamplePruneTime_ = -1.0;
    std::vector<PointBounds> anchorBounds_;
    std::vector<float> scratchX_;
    std::vector<float> scratchY_;
};

}  // namespace an::core
