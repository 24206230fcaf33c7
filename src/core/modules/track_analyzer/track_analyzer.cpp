/*
 * Keeps per-lane jam findings, ground-speed samples and per-track optical-flow trails for the
 * traffic analytics. Each process* entry point checks the frame, rescales the lanes to the frame
 * size and appends the median flows of the selected tracks before doing its own work. The jam test
 * runs only on frame numbers with remainder 1 after division by 3. The statistics path collects
 * speed samples only on those frames, while processTracksForSpeed collects them on every frame.
 * Pruning by age happens at most once per second of frame time. laneSet_ and lanes_ must hold the
 * same lanes in the same order, because rescaling copies the points by index.
 */
#include "src/core/modules/track_analyzer/track_analyzer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/common/prepared_polygon.h"

namespace an::core {

namespace {

// The jam test.
constexpr std::size_t kJamMinHistory = 15;
// The jam test reads a track's last 15 history entries; this must not exceed kJamMinHistory, which
// is what keeps the window inside the history.
constexpr std::size_t kJamRecentEntries = 15;
// At least 5 of those entries need a score above 0.4 (strict) and an anchor strictly inside the
// lane.
constexpr int kJamMinConfidentInLane = 5;
constexpr float kJamMinConfidence = 0.4f;

// The speed samples.
constexpr std::size_t kSampleMinHistory = 4;
// In-lane history points processTracksForSpeed requires before a track gives a sample.
constexpr int32_t kSpeedPassPoints = 4;
// A calibrated track whose mean ground width is 6 m or more gives a sample marked invalid.
constexpr float kMaxVehicleGroundWidthM = 6.0f;
constexpr double kSamplePrunePeriodSec = 1.0;
constexpr float kUnmeasuredSpeed = -1.0f;

// Frames 1, 4, 7 and so on pass; frames 0, 2, 3 and 5 skip the jam and statistics sampling steps.
bool isJamTestFrame(uint64_t frameNumber) { return frameNumber % 3 == 1; }

// Turns a null frame into std::invalid_argument before any state is touched, so every entry point
// fails the same way.
const FrameCore& checkedFrame(const std::shared_ptr<FrameCore>& frame) {
    if (!frame) {
        throw std::invalid_argument("TrackAnalyzer: null frame");
    }
    return *frame;
}

bool hasAnyFlag(const TrackMetainfo& track, int32_t flags) { return (track.analyticFlags & flags) != 0; }

bool isCar(const TrackMetainfo& track) { return track.classId == ObjectClass::Car; }

}  // namespace

// Writes a jam finding when at least minSlowVehicles qualifying tracks are slow and none is fast;
// otherwise the lane's jam fields keep their old values. Without a calibration nothing is tested.
void checkLaneJam(AnalyzedLane& lane, const GroundCalibration& calibration, const std::vector<TrackMetainfo>& tracks,
                  int32_t minSlowVehicles, int32_t slowSpeedKmh, double now, float minBoxShare) {
    if (calibration.isEmpty()) {
        return;
    }
    const std::vector<cv::Point2f>& polygon = lane.lane.points;
    const PreparedPolygon shape(polygon);
    // Example with slowSpeedKmh 10: a speed from 0 up to but not including 10 is slow, above 20 is
    // fast, and 10 to 20 or a negative speed counts as neither.
    const double slowLimit = slowSpeedKmh;
    int32_t slow = 0;
    int32_t fast = 0;
    float meanConfidence = 0.0f;
    for (const TrackMetainfo& track : tracks) {
        // The history-length test comes first, so the backwards window below always starts inside
        // the history.
        if (track.history.size() < kJamMinHistory ||
            hasAnyFlag(track, TrackMetainfo::FLAG_WRONG_DIRECTION | TrackMetainfo::FLAG_NOT_VEHICLE)) {
            continue;
        }
        int confidentInLane = 0;
        for (auto it = track.history.end() - kJamRecentEntries; it != track.history.end(); ++it) {
            if (it->score > kJamMinConfidence && shape.containsStrictly(it->anchor)) {
                ++confidentInLane;
            }
        }
        if (confidentInLane < kJamMinConfidentInLane) {
            continue;
        }
        // The costliest test last; the order of the skip tests does not change the result.
        if (minBoxShare > boxAreaPortionInsidePolygon(track.history.back().box, polygon)) {
            continue;
        }
        if (track.speed >= 0.0 && track.speed < slowLimit) {
            // Running mean of meanScore over the slow tracks: scores 0.6 and then 0.9 give
            // (0*0+0.6)/1 = 0.6, then (1*0.6+0.9)/2 = 0.75.
            meanConfidence = (static_cast<float>(slow) * meanConfidence + track.meanScore) / static_cast<float>(slow + 1);
            ++slow;
        } else if (track.speed > 2.0 * slowLimit) {
            ++fast;
        }
    }
    // A single fast vehicle is enough to block the finding; the three jam fields are written
    // together.
    if (slow >= minSlowVehicles && fast == 0) {
        lane.lastJamTime = now;
        lane.meanSlowConfidence = meanConfidence;
        lane.slowCount = slow;
    }
}

// Indices that already existed keep their speed samples, slow count and mean confidence; only the
// lane and the jam time are reset. Growing adds default lanes and shrinking drops the lanes at the
// end.
void TrackAnalyzer::setLanes(const std::vector<RoadLane>& lanes) {
    lanes_.resize(lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        lanes_[i].lane = lanes[i];
        lanes_[i].lastJamTime = -1.0;
    }
    // Holds the unscaled lanes that rescaleLanes scales from; its zones stay index-aligned with
    // lanes_.
    laneSet_ = ZoneSet(lanes);
}

std::vector<RoadLane> TrackAnalyzer::copyLanes() const {
    std::vector<RoadLane> lanes;
    lanes.reserve(lanes_.size());
    for (const AnalyzedLane& lane : lanes_) {
        lanes.push_back(lane.lane);
    }
    return lanes;
}

// Erases the tracks' samples in every lane and remembers the ids, so later collectSamples passes
// skip those tracks.
void TrackAnalyzer::excludeTracks(const std::vector<uint64_t>& trackIds) {
    for (const uint64_t id : trackIds) {
        for (AnalyzedLane& lane : lanes_) {
            lane.speedStats.samples.erase(id);
        }
        excludedTracks_.insert(id);
    }
}

// Non-finite or negative windows are ignored, and the window is never set below one hour: 600
// gives 3600 and 7200 gives 7200.
void TrackAnalyzer::setSpeedSampleWindow(double windowSec) {
    if (std::isfinite(windowSec) && windowSec >= 0.0) {
        sampleMaxAgeSec_ = std::max(kSpeedSampleMaxAgeSec, windowSec);
    }
}

// The plain track list is not read; the flows of every flow track are appended.
void TrackAnalyzer::preprocess(const std::vector<TrackMetainfo>& /*tracks*/,
                               const std::vector<TrackMetainfo>& flowTracks, const FrameCore& frame) {
    preprocessFrame(flowTracks, Select::All, frame);
}

void TrackAnalyzer::preprocessFrame(const std::vector<TrackMetainfo>& flowTracks, Select select,
                                    const FrameCore& frame) {
    rescaleLanes(frame.getSize());
    appendFlows(flowTracks, select);
}

// When fitTo returns false the lane points stay as they are; otherwise the scaled zones are copied
// into lanes_ by index.
void TrackAnalyzer::rescaleLanes(const cv::Size& size) {
    if (!laneSet_.fitTo(size)) {
        return;
    }
    const std::vector<RoadLane>& scaled = laneSet_.zones();
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        lanes_[i].lane.points = scaled[i].points;
    }
}

cv::Size TrackAnalyzer::frameSize() const {
    const cv::Size& size = laneSet_.frameSize();
    // A negative stored width is reported as a 0x0 size.
    return size.width < 0 ? cv::Size(0, 0) : size;
}

void TrackAnalyzer::updateFlowHistory(const std::vector<TrackMetainfo>& flowTracks) {
    appendFlows(flowTracks, Select::All);
}

// Each call gets a new update number, and every selected track stamps its trail with it. Trails
// left unstamped are then erased, so with Select::Cars the trail of a non-car track is removed as
// well.
void TrackAnalyzer::appendFlows(const std::vector<TrackMetainfo>& flowTracks, Select select) {
    const uint64_t update = ++flowUpdates_;
    for (const TrackMetainfo& track : flowTracks) {
        if (select == Select::Cars && !isCar(track)) {
            continue;
        }
        // The scratch buffers are reused for each track and cleared first, so one track's flows
        // never mix with another's.
        scratchX_.clear();
        scratchY_.clear();
        for (const cv::Point2f& flow : track.flowVectors) {
            scratchX_.push_back(flow.x);
            scratchY_.push_back(flow.y);
        }
        FlowTrail& trail = flowHistory_[track.id];
        // Each trail holds at most kFlowHistoryLength entries; the oldest is dropped before a new
        // one is appended.
        if (trail.flows.size() >= kFlowHistoryLength) {
            trail.flows.erase(trail.flows.begin());
        }
        // The x and y medians are taken separately, so the stored vector need not equal any one of
        // the track's flow vectors.
        trail.flows.emplace_back(medianInPlace(scratchX_), medianInPlace(scratchY_));
        trail.lastUpdate = update;
    }
    for (auto it = flowHistory_.begin(); it != flowHistory_.end();) {
        if (it->second.lastUpdate != update) {
            it = flowHistory_.erase(it);
        } else {
            ++it;
        }
    }
}

// The pointer lives as long as the track's trail; that trail changes on each append and is erased
// when the track is missing from an update.
const std::vector<cv::Point2f>* TrackAnalyzer::flowHistory(uint64_t trackId) const {
    const auto it = flowHistory_.find(trackId);
    return it == flowHistory_.end() ? nullptr : &it->second.flows;
}

// Flows are taken from the cars in the frame's list of all tracks, while the jam test reads the
// vehicle track list.
void TrackAnalyzer::processTracksForJam(const std::shared_ptr<FrameCore>& framePtr, int32_t minSlowVehicles,
                                        int32_t slowSpeedKmh, float minBoxShare) {
    const FrameCore& frame = checkedFrame(framePtr);
    const std::vector<TrackMetainfo>& vehicles = frame.metainfo_.vehicleTracks_;
    preprocessFrame(frame.metainfo_.allTracks_, Select::Cars, frame);
    if (!isJamTestFrame(frame.frameNum_)) {
        return;
    }
    const double now = frame.getTimestampSec();
    for (AnalyzedLane& lane : lanes_) {
        checkLaneJam(lane, frame.metainfo_.calibration_, vehicles, minSlowVehicles, slowSpeedKmh, now, minBoxShare);
    }
}

// Bounds are measured over the same list that collectSamples scans, so the index-based bounds
// lookup lines up with the tracks.
void TrackAnalyzer::processTracksForSpeed(const std::shared_ptr<FrameCore>& framePtr) {
    const FrameCore& frame = checkedFrame(framePtr);
    const std::vector<TrackMetainfo>& all = frame.metainfo_.allTracks_;
    preprocessFrame(all, Select::Cars, frame);
    const cv::Size size = frame.getSize();
    const double now = frame.getTimestampSec();
    measureAnchorBounds(all);
    for (AnalyzedLane& lane : lanes_) {
        collectSamples(lane, frame.metainfo_.calibration_, all, Select::Cars, size, now, kSpeedPassPoints,
                       &anchorBounds_);
    }
    // Because this path samples on every frame, the once-per-second limit keeps pruning to at most
    // one pass per second of frame time.
    pruneOwnSamplesIfDue(now);
}

// This overload takes the given car list as it is (Select::All) for flows, anchor bounds and
// samples.
void TrackAnalyzer::processTracksForStatistics(std::vector<TrackMetainfo>& tracks,
                                               const std::vector<TrackMetainfo>& carTracks,
                                               const GroundCalibration& calibration, int32_t minSlowVehicles,
                                               int32_t slowSpeedKmh, int32_t speedPoints, double directionAngle,
                                               const std::shared_ptr<FrameCore>& framePtr, float minBoxShare) {
    processStatistics(tracks, carTracks, Select::All, calibration, minSlowVehicles, slowSpeedKmh, speedPoints,
                      directionAngle, checkedFrame(framePtr), minBoxShare);
}

// This overload selects cars from the frame's list of all tracks for flows, anchor bounds and
// samples.
void TrackAnalyzer::processTracksForStatistics(std::vector<TrackMetainfo>& tracks,
                                               const GroundCalibration& calibration, int32_t minSlowVehicles,
                                               int32_t slowSpeedKmh, int32_t speedPoints, double directionAngle,
                                               const std::shared_ptr<FrameCore>& framePtr, float minBoxShare) {
    const FrameCore& frame = checkedFrame(framePtr);
    processStatistics(tracks, frame.metainfo_.allTracks_, Select::Cars, calibration, minSlowVehicles, slowSpeedKmh,
                      speedPoints, directionAngle, frame, minBoxShare);
}

void TrackAnalyzer::processStatistics(std::vector<TrackMetainfo>& tracks, const std::vector<TrackMetainfo>& carTracks,
                                      Select select, const GroundCalibration& calibration, int32_t minSlowVehicles,
                                      int32_t slowSpeedKmh, int32_t speedPoints, double directionAngle,
                                      const FrameCore& frame, float minBoxShare) {
    preprocessFrame(carTracks, select, frame);
    const double now = frame.getTimestampSec();
    const cv::Size size = frame.getSize();
    cleanDirectionRecordsIfDue(frame.frameNum_);
    const bool jamTest = isJamTestFrame(frame.frameNum_);
    // Anchor bounds are measured only on frames that collect samples, the only frames that read
    // them.
    if (jamTest) {
        measureAnchorBounds(carTracks);
    }
    for (AnalyzedLane& lane : lanes_) {
        if (laneHasDirection(lane.lane)) {
            processDirectionTracksInLane(lane.lane, calibration, tracks, now, directionAngle, frame.frameNum_);
        }
        if (jamTest) {
            // The jam test reads the passed tracks, while the samples come from carTracks, the
            // list the anchor bounds were measured over.
            checkLaneJam(lane, calibration, tracks, minSlowVehicles, slowSpeedKmh, now, minBoxShare);
            collectSamples(lane, calibration, carTracks, select, size, now, speedPoints, &anchorBounds_);
        }
    }
    if (jamTest) {
        pruneOwnSamplesIfDue(now);
    }
}

// Without anchor bounds, the full history of every track is scanned.
void TrackAnalyzer::collectLaneSpeedSamples(AnalyzedLane& lane, const GroundCalibration& calibration,
                                            const std::vector<TrackMetainfo>& tracks, const cv::Size& frameSize,
                                            double now, int32_t points) {
    collectSamples(lane, calibration, tracks, Select::All, frameSize, now, points, nullptr);
}

// One bounds box per track, index-aligned with the list passed in; collectSamples must get that
// same list.
void TrackAnalyzer::measureAnchorBounds(const std::vector<TrackMetainfo>& tracks) {
    anchorBounds_.assign(tracks.size(), PointBounds());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        for (const TrackHistoryEntry& entry : tracks[i].history) {
            anchorBounds_[i].add(entry.anchor);
        }
    }
}

void TrackAnalyzer::collectSamples(AnalyzedLane& lane, const GroundCalibration& calibration,
                                   const std::vector<TrackMetainfo>& tracks, Select select, const cv::Size& frameSize,
                                   double now, int32_t points, const std::vector<PointBounds>* anchorBounds) {
    LaneSpeedStats& stats = lane.speedStats;
    // The first pass sets firstSampleTime even when no track yields a sample.
    if (stats.firstSampleTime == -1.0) {
        stats.firstSampleTime = now;
    }
    const PreparedPolygon shape(lane.lane.points);
    const bool calibrated = !calibration.isEmpty();
    // A sample needs two points, the first and the last one inside the lane.
    const int32_t neededPoints = std::max<int32_t>(points, 1);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const TrackMetainfo& track = tracks[t];
        if ((select == Select::Cars && !isCar(track)) || track.history.size() < kSampleMinHistory ||
            excludedTracks_.count(track.id) != 0) {
            continue;
        }
        if (anchorBounds != nullptr && !shape.mayContainStrictly((*anchorBounds)[t])) {
            continue;  // no anchor can lie in the lane: fewer than 1 point inside
        }
        int32_t inLane = 0;
        int32_t firstIndex = -1;
        int32_t lastIndex = -1;
        // The in-lane entries need not be consecutive: inside at 2, 3 and 7 gives firstIndex 2,
        // lastIndex 7 and inLane 3.
        for (std::size_t i = 0; i < track.history.size(); ++i) {
            if (shape.containsStrictly(track.history[i].anchor)) {
                if (firstIndex < 0) {
                    firstIndex = static_cast<int32_t>(i);
                }
                lastIndex = static_cast<int32_t>(i);
                ++inLane;
            }
        }
        if (inLane < neededPoints) {
            continue;
        }
        const TrackHistoryEntry& first = track.history[static_cast<std::size_t>(firstIndex)];
        const TrackHistoryEntry& last = track.history[static_cast<std::size_t>(lastIndex)];
        // Without a calibration the ground speed is unknown, not 0: such a
        // sample stays out of every mean.
        float speed = kUnmeasuredSpeed;
        if (calibrated) {
            // Speed between the first and last in-lane anchors at their frame times; an empty
            // result leaves the sample unmeasured.
            const std::vector<float> speeds = calibration.getSpeeds(
                {TimedPoint{first.anchor, msToSeconds(first.timestampMs)},
                 TimedPoint{last.anchor, msToSeconds(last.timestampMs)}},
                frameSize, false);
            speed = speeds.empty() ? kUnmeasuredSpeed : speeds.front();
        }
        // A flagged track still gets a sample, marked invalid: laneSpeedAverage leaves it out, but
        // laneMeanSpeed still averages its speed.
        bool valid = !hasAnyFlag(track, TrackMetainfo::FLAG_WRONG_DIRECTION | TrackMetainfo::FLAG_NOT_VEHICLE);
        if (valid && calibrated) {
            valid = meanTrackMetricSize(track, calibration, points).width < kMaxVehicleGroundWidthM;
        }
        // operator[] creates the entry on first use, and later passes overwrite every field, so
        // each track keeps one sample per lane, the newest.
        LaneSpeedSample& sample = stats.samples[track.id];
        sample.speed = speed;
        sample.time = msToSeconds(last.timestampMs);
        sample.trackId = track.id;
        sample.firstIndex = firstIndex;
        sample.lastIndex = lastIndex;
        sample.valid = valid;
    }
}

void TrackAnalyzer::pruneOwnSamplesIfDue(double now) {
    // Due on the first call, when frame time went backwards, or one second after the last prune:
    // with last 10.0, a now of 10.5 skips, while 11.0 or 9.0 prunes.
    const bool due = lastSamplePruneTime_ < 0.0 || now < lastSamplePruneTime_ ||
                     now >= lastSamplePruneTime_ + kSamplePrunePeriodSec;
    if (!due) {
        return;
    }
    for (AnalyzedLane& lane : lanes_) {
        pruneLaneSpeedSamples(lane.speedStats, now, sampleMaxAgeSec_);
    }
    lastSamplePruneTime_ = now;
}

}  // namespace an::core
