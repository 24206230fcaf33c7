#pragma once

// The accident detector of one stream: one candidate per tracked object of
// the frame, per-frame measures derived from its track, five witnesses per
// candidate, and an accident record for every car whose witness total
// reaches the threshold.
//
// What happens to each frame (AccidentDetector::process, frame number n,
// timestamp T ms, t = T / 1000 s):
//  1. a change of frame size rescales the normalised lanes and obstacles and
//     adapts the detector's own ground calibration;
//  2.-5. candidates follow the frame's track list; a track gone, a finished
//     (not lost) track, or a car with less than 0.3 of its box in the lanes
//     and less than 0.3 in the obstacles loses its candidate;
//  6.-9. ground position and scale, the share of the box in the obstacles,
//     a person nearby, the overlap with other objects, speeds and the
//     smoothed, scale-weighted acceleration are measured;
//  10. the cars are decided: their witnesses are updated and triggered, a
//     total at or above the threshold opens an accident record, and a record
//     more than 120 s of frame time old gets an end snapshot on every frame
//     its car is still a candidate.
//
// Without a (usable) ground calibration the ground measures are skipped: no
// ground position, so no person counts as near, and the acceleration gets a
// scale factor of 0, so no speed spike is seen.
//
// Memory: each candidate keeps the measures of the last 21 frame numbers
// (n - 20 .. n, all that the means read); snapshots keep no measures.
//
// No lock: the road-accident analytic calls process on its own thread under
// its own mutex. Errors of the image library pass through process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "src/core/modules/road_accident/road_accident_params.h"
#include "src/core/modules/road_accident/accident_witness.h"
#include "src/core/frame/track_metainfo.h"

namespace an::core {
class FrameCore;
}

namespace RA {

using an::core::RoadAccidentParams;
using an::core::TrackMetainfo;

// Names of the five witnesses, in the order a candidate holds them.
inline constexpr const char* kSpeedSpikeWitness = "Speed spike";
inline constexpr const char* kVehiclesOverlapWitness = "Vehicles overlap";
inline constexpr const char* kDangerZoneWitness = "Danger zone";
inline constexpr const char* kStopWitness = "Stop";
inline constexpr const char* kPedestriansAroundWitness = "Pedestrians around";

// Thresholds of the measures and the decision.
inline constexpr double kMinLaneShare = 0.3;         // a car below it in lanes and obstacles is dropped
inline constexpr double kStoppedMaxKmh = 7.0;        // mean speed at or below: stopped
inline constexpr double kMovingMinKmh = 15.0;        // mean speed above: the stop witnesses reset
inline constexpr double kPedestrianNearM = 5.0;      // ground distance of a person "around"
inline constexpr double kOverlapMin = 0.75;          // overlap share above: "Vehicles overlap"
inline constexpr double kDangerShareMin = 0.5;       // mean obstacle share above: "Danger zone"
inline constexpr double kSpeedSpikeMin = 40.0;       // smoothed weighted acceleration above: "Speed spike"
inline constexpr double kAccidentDurationSec = 120.0;  // begin to end of an accident
inline constexpr uint64_t kKeptFrameRecords = 20;    // records n - 20 .. n are kept

// Hold times of the instant witnesses in frame numbers, grace of the
// continuous ones in seconds.
inline constexpr uint64_t kSpeedSpikeHoldFrames = 2000;
inline constexpr uint64_t kVehiclesOverlapHoldFrames = 500;
inline constexpr uint64_t kPedestriansAroundHoldFrames = 1000;
inline constexpr double kStopGraceSec = 60.0;

// One measure of one frame, stamped with the frame it belongs to.
struct Measure {
    uint64_t frameNum = 0;
    uint64_t timestampMs = 0;
    double value = 0.0;
    bool valid = false;
};

struct FlagMeasure {
    uint64_t frameNum = 0;
    uint64_t timestampMs = 0;
    bool value = false;
    bool valid = false;
};

// The measures of one candidate for one frame number.
struct FrameFeatures {
    Measure groundX;               // metres, anchor of the newest history entry
    Measure groundY;
    Measure groundScale;           // ground length of a 1-pixel diagonal step x larger frame side / 100
    Measure trackSpeed;            // km/h
    Measure meanSpeed;             // mean trackSpeed over the last 10 frame numbers
    Measure acceleration;          // km/h per ms, second-order derivative at this frame
    Measure speedSpike;            // mean weightedAcceleration over the last 10 frame numbers
    Measure weightedAcceleration;  // |acceleration| x clamp(groundScale - 3, 0, 1)
    FlagMeasure stopped;           // meanSpeed <= 7 km/h
    Measure overlap;               // largest share of the enlarged box covered by another's
    Measure dangerShare;           // share of the box inside the obstacles, at most 1
    Measure meanDangerShare;       // mean dangerShare over the last 20 frame numbers
    FlagMeasure pedestriansNear;   // a person candidate within 5 m on the ground
};

// One tracked object of the stream as the detector follows it.
class AccidentCandidate {
public:
    using Witnesses = std::vector<std::shared_ptr<AccidentWitness>>;
    using FrameRecords = std::unordered_map<uint64_t, FrameFeatures>;

    // A copy of the track and the five witnesses (durations from the block).
    AccidentCandidate(const TrackMetainfo& track, const RoadAccidentParams& params);

    // Copies share the witnesses (the pointers are copied).
    AccidentCandidate(const AccidentCandidate&) = default;
    AccidentCandidate& operator=(const AccidentCandidate&) = default;
    AccidentCandidate(AccidentCandidate&&) = default;
    AccidentCandidate& operator=(AccidentCandidate&&) = default;

    // The first witness with exactly this name; witnesses().end() for none.
    Witnesses::const_iterator findWitness(const std::string& name) const;
    // Triggers the named witness; an unknown name logs "<name> is absent in
    // the accident witnesses" at warning level on the default logger.
    void triggerWitness(const std::string& name, uint64_t frameNum, double timeSec, int32_t score);
    // Updates every witness in order, without reset.
    void updateWitnesses(uint64_t frameNum, double timeSec);
    // The sum of the witness scores.
    int32_t score() const;

    const Witnesses& witnesses() const { return witnesses_; }
    const TrackMetainfo& track() const { return track_; }
    const FrameRecords& frameRecords() const { return frameRecords_; }
    // The record of the frame number, or null; never creates one.
    const FrameFeatures* findRecord(uint64_t frameNum) const;

private:
    friend class AccidentDetector;

    struct RecordsLeftOut {};
    AccidentCandidate(const AccidentCandidate& other, RecordsLeftOut)
        : track_(other.track_), seen_(other.seen_), witnesses_(other.witnesses_) {}

    // The record of the frame number, created all invalid when missing.
    FrameFeatures& record(uint64_t frameNum) { return frameRecords_[frameNum]; }
    FrameFeatures* findMutableRecord(uint64_t frameNum);
    // Track and witnesses (shared) without the frame records.
    AccidentCandidate withoutRecords() const;

    FrameRecords frameRecords_;
    TrackMetainfo track_;
    bool seen_ = true;
    Witnesses witnesses_;
};

// A candidate as it was on one frame.
struct AccidentSnapshot {
    // Track and witnesses of the candidate; its frame records are not kept.
    AccidentCandidate candidate;
    double totalScore = 0.0;   // the witness total of a begin snapshot; 0 for an end snapshot
    // Begin snapshot: a deep copy of the frame's canvas, the analytic's to
    // draw on and to release once the begin event is out. End snapshot: none
    // (the end event carries no image).
    cv::Mat image;
    double timeSec = 0.0;      // frame time
};

struct AccidentRecord {
    std::optional<AccidentSnapshot> begin;
    std::optional<AccidentSnapshot> end;
};

class AccidentDetector {
public:
    using Accidents = std::unordered_map<uint64_t, AccidentRecord>;

    // Keeps a copy of the block; the calibration becomes the detector's own
    // copy, adapted to each frame size.
    explicit AccidentDetector(RoadAccidentParams params);
    virtual ~AccidentDetector() = default;

    AccidentDetector(const AccidentDetector&) = delete;
    AccidentDetector& operator=(const AccidentDetector&) = delete;

    // One pass over the frame (see the top of this file).
    void process(std::shared_ptr<an::core::FrameCore>& frame);

    // The accident records by track id: the analytic reads them after each
    // process, releases the begin snapshot's image once the begin event is
    // out and erases a record once it is done with it.
    Accidents& accidents() { return accidents_; }
    const Accidents& accidents() const { return accidents_; }

    const std::vector<AccidentCandidate>& candidates() const { return candidates_; }
    const AccidentCandidate* findCandidate(uint64_t trackId) const;
    // The block as the detector uses it: polygons scaled to the last frame size.
    const RoadAccidentParams& params() const { return params_; }

private:
    void rescale(const cv::Size& size);
    void syncTracks(const an::core::FrameCore& frame);
    void measureZoneShares();
    void measureKinematics();
    void measureOverlap();
    void measureSpeeds();
    void measureAcceleration();
    void decide(an::core::FrameCore& frame);
    void pruneRecords();

    Accidents accidents_;
    cv::Size lastFrameSize_{0, 0};
    RoadAccidentParams params_;
    std::vector<AccidentCandidate> candidates_;
    uint64_t frameNum_ = 0;
    uint64_t timestampMs_ = 0;
};

}  // namespace RA
