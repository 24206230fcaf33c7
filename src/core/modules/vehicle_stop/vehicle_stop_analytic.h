#pragma once

// Stopped-vehicle events of one stream.
//
// Every frame the analytic's TrackAnalyzer keeps its lanes' jam findings
// current (the jam test with 3 slow vehicles under 10 km/h). Then every
// vehicle track of the frame (Car, Bicycle, Motorcycle) whose newest anchor
// lies in a lane (border included) is looked at:
//  - a stationary track (isTrackStationary: the last 15 boxes where the boxes
//    about 100 entries back were) gets a stop record, or inherits the open
//    stop of a vehicle the tracker lost (a record with a begin event whose
//    box overlaps the track's box by IoU >= 0.7);
//  - each frame a record's track is seen, its stationary count moves by one
//    towards 9 (stationary) or 0 (moving); its box is the mean of the last
//    30 history boxes;
//  - begin: once the count is 9, the track's speed is in [0, 5) km/h and more
//    than stopDurationSec have passed since the record was made, the vehicle
//    is checked: the stream must have a calibration, the box (clipped to the
//    frame) must be within maxWidthM x maxHeightM on the ground (0: no
//    limit), and the vehicle classifier must take the crop for a vehicle.
//    Passed: type 7, state 0, the clipped box, the lanes of the anchor, with
//    images asked for an annotated copy of the frame; FLAG_STOPPED is set on
//    the frame's record. Failed: the record is dropped (a later stationary
//    frame starts a new one) and a classifier refusal sets FLAG_NOT_VEHICLE;
//  - end: once the count is back at 0 and the speed is above 5 km/h: state 1,
//    the track's box, the lanes of the begin, no image; FLAG_STOPPED is
//    cleared. A stopped vehicle's reading outside every lane above 5 km/h
//    counts its record down as a moving reading in a lane does, so that a
//    vehicle that drives off out of the lanes ends its stop within the count,
//    and one stray reading of an anchor near a lane's edge does not;
//  - a record not seen for more than 30 s of frame time is dropped; if its
//    begin event was raised, its end event is raised then (the record's box
//    and lanes), so that no stop stays open for ever;
//  - with ignoreInJammedLane, a stationary track in a lane jammed in the last
//    20 s is left alone on that frame.
// Tracks with an empty history are skipped; so are tracks whose anchor lies
// in no lane, but for the count down of a stopped vehicle above.
//
// process runs on the analytic's thread only; nothing is locked. Errors of
// the classifier network leave process after the events raised before them
// on that frame have been sent; the pipeline member logs them.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core/types.hpp>

#include "src/core/modules/common/analytic.h"
#include "src/core/modules/vehicle_stop/vehicle_stop_params.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/track_analyzer/track_analyzer.h"

namespace an::core {

class Classifier;

// One watched vehicle.
struct StopRecord {
    OpenEvent begin;  // the begin event's id and lanes; not open until it is raised
    // Mean box of the track's last (up to) 30 entries; the clipped box at the
    // begin event, the track's last box at the end event.
    cv::Rect2f box;
    int32_t stationaryCount = 0;  // 0 to the analytic's count limit
    uint64_t trackId = 0;
    // Frame times in whole milliseconds, so that the durations compared with
    // them are exact whatever the timestamps.
    uint64_t lastSeenMs = 0;  // of the last update
    uint64_t startMs = 0;     // when the record was made
};

class VehicleStopAnalytic : public Analytic {
public:
    // Stationary updates a record needs before a begin event (and its upper bound).
    static constexpr int32_t kStopCountLimit = 9;
    // Speed (km/h) under which a vehicle may begin a stop, above which it ends one.
    static constexpr double kStopSpeedKmh = 5.0;
    // Records not seen for longer than this (ms of frame time) are dropped.
    static constexpr int64_t kRecordMaxIdleMs = 30000;
    // Least IoU between a lost vehicle's record and a new track that takes it over.
    static constexpr float kHandOverIoU = 0.7f;
    // The vehicle classifier: input size, threshold and the vehicle class.
    static constexpr int kClassifierInputSize = 128;
    static constexpr float kClassifierThreshold = 0.6f;
    static constexpr int kVehicleClassIndex = 1;

    // Loads the vehicle classifier `modelName` from the networks folder;
    // its errors pass out. Validates no parameter.
    VehicleStopAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                        const VehicleStopParams& params, std::shared_ptr<spdlog::logger> logger,
                        const std::string& networksFolderPath, const std::string& modelName);
    ~VehicleStopAnalytic() override;

    void process(std::shared_ptr<FrameCore>& frame) override;

    // Debug drawing on the frame's canvas: the lanes, each vehicle's box with
    // "<id> <speed> km/h (<confidence>)" and, for a watched vehicle,
    // " <count>/<last seen>", and the frame time. Nothing in the library
    // calls it (process does not, and no host sees the canvas): it stays for
    // whoever tunes the stop rules, who calls it between frames from a test
    // or a debugging build to watch each vehicle's count run up and down.
    void drawDebugOverlay(FrameCore& frame, const std::vector<AnalyzedLane>& lanes) const;

    // State, for inspection between frames (not while process runs).
    const TrackAnalyzer& trackAnalyzer() const { return *trackAnalyzer_; }
    const std::unordered_map<uint64_t, StopRecord>& stopRecords() const { return stopRecords_; }

private:
    using Events = std::vector<std::shared_ptr<AnalyticEvent>>;

    void stopPass(FrameCore& frame, Events& events);
    void sendEvents(Events& events);
    void handleTrack(FrameCore& frame, TrackMetainfo& track, Events& events);
    void updateRecord(StopRecord& record, const TrackMetainfo& track, bool stationary, uint64_t nowMs) const;
    // Moves the first record with a begin event over the track's box (IoU >=
    // 0.7) whose own track is not on this frame to the track's id.
    StopRecord* handOver(const TrackMetainfo& track);
    // Size and classifier check; may set or clear FLAG_NOT_VEHICLE.
    bool checkObject(FrameCore& frame, TrackMetainfo& track, const cv::Rect2f& clippedBox) const;
    // hitLanes: the lanes of the track's anchor, which the event names.
    void beginStop(FrameCore& frame, TrackMetainfo& track, StopRecord& record,
                   const std::vector<std::size_t>& hitLanes, Events& events);
    void endStop(FrameCore& frame, TrackMetainfo& track, StopRecord& record, Events& events);
    // A reading outside every lane faster than 5 km/h counts a stopped
    // vehicle's record down and ends its stop at 0, as a moving reading in a
    // lane does: a vehicle that drives off out of the lanes before its count
    // has run down (a stop near the end of a lane) ends its stop within the
    // count instead of 30 s later, when its record would be dropped as idle,
    // and one stray reading just outside a lane's edge ends nothing.
    void countDownOutside(FrameCore& frame, TrackMetainfo& track, Events& events);
    // The end rule of an open stop: the count back at 0 and the speed above 5 km/h.
    static bool hasDrivenOff(const StopRecord& record, const TrackMetainfo& track);
    // Drops the records not seen for more than 30 s, ending their open stops.
    void dropIdleRecords(FrameCore& frame, Events& events);
    // The end event of the record's stop, with the box given.
    std::shared_ptr<AnalyticEvent> makeEndEvent(const FrameCore& frame, const StopRecord& record,
                                                const cv::Rect2f& box) const;
    // The lanes (indices into the analyzer's lanes) whose pixel polygon holds
    // the point, border included.
    std::vector<std::size_t> findLanes(const cv::Point2f& point) const;

    std::unique_ptr<TrackAnalyzer> trackAnalyzer_;
    std::unordered_map<uint64_t, StopRecord> stopRecords_;
    int32_t stopCountLimit_ = kStopCountLimit;
    float maxWidthM_;
    float maxHeightM_;
    float stopDurationSec_;
    std::shared_ptr<Classifier> classifier_;
    int32_t jamMinSlowVehicles_;
    int32_t jamSlowSpeedKmh_;
    bool ignoreInJammedLane_;

    std::vector<uint64_t> frameVehicleIds_;  // sorted ids of this frame's vehicle tracks
};

}  // namespace an::core
