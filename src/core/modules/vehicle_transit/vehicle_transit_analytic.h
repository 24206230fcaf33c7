#pragma once

// One event per vehicle that drives through a lane, with the picture of the
// moment it was best seen.
//
// On every frame, each vehicle track (Car, Bicycle, Motorcycle) that was
// updated on this frame, moves faster than 7 km/h and has its newest anchor in
// a lane (border included) adds a point to its open passage record (see
// transit_record.h). A track inside several lanes belongs to the one whose
// direction deviates least from its motion over its last five history steps,
// a lane and its reverse counting alike (ties: the earlier lane). A track
// opens at most one record at a time, in a lane it was not reported for in
// the last 60 s.
//
// A record is reported with one VehicleTransitEvent (type 13, state 0,
// eventKind 1) when it has more than 5 points and the vehicle travelled more
// than 0.07 of the frame diagonal, and then
//  - on the first frame on which the moving vehicle is outside the record's
//    lane (in no lane, or another one), or
//  - while still in the lane, as soon as it moves up the image with fewer
//    than a fifth of its points bringing it nearer nine tenths of the frame
//    height, or
//  - when the record has had no point for more than 5 s of frame time.
// The record is closed on that frame; an idle record that does not qualify is
// closed without an event. A reported track counts as reported for that lane
// for 60 s of frame time (the time is kept per lane id: lanes that share an
// id share it).
//
// The event belongs to the record's best point (nearest the line at 0.9 of
// the frame height) and to the frame it was seen on: that frame's number,
// time, stream id and extraId; a deep BGR copy of it with the lane outlined,
// the vehicle's box and the label "<type text> | <speed> km/h"; one
// EventObject (box, confidence, type text, speed) and the lane as its one
// zone. Every event carries its image, whatever the host asked for. The
// record holds that frame, so an event can be made however long ago the
// vehicle was best seen; a frame whose picture cannot be read (a device frame)
// gives the event without its image, with one warning on the analytic's
// logger, as every analytic's events.
//
// Lanes given in normalised coordinates are scaled on every change of frame
// size; an open record keeps its lane as it was, so a size change ends the
// passage as if the vehicle had left its lane. Frames without pixels are
// skipped. Durations are frame time in milliseconds; frame time that runs
// backwards holds records and reported tracks until it catches up.
//
// process runs on the analytic's own thread only and takes no lock; it throws
// nothing of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core/types.hpp>

#include "src/core/modules/common/analytic.h"
#include "src/core/modules/vehicle_transit/vehicle_transit_params.h"
#include "src/core/modules/common/zone_set.h"
#include "src/core/modules/common/prepared_polygon.h"
#include "src/core/modules/vehicle_transit/transit_record.h"

namespace an::core {

class VehicleTransitAnalytic : public Analytic {
public:
    // A track is moving above this speed (km/h, strictly).
    static constexpr double kMovingSpeedKmh = 7.0;
    // History entries over which a track's motion picks among lanes.
    static constexpr std::size_t kDirectionLookBack = 5;
    // A record without a point for longer than this closes (ms of frame time).
    static constexpr int64_t kIdleRecordMs = 5000;
    // A reported track is ignored in its lane for this long (ms of frame time).
    static constexpr int64_t kRaisedMemoryMs = 60000;

    // reservedText1 and reservedText2 are not read. The base gets the image
    // flag false: every event carries its image anyway. params.plateRecognition
    // 1 asks for number-plate reading, which this build lacks: an error line
    // says so and the analytic runs without it. Accepts every parameter value
    // and throws nothing of its own.
    VehicleTransitAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, std::string reservedText1,
                           std::string reservedText2, VehicleTransitParams params,
                           std::shared_ptr<spdlog::logger> logger);
    ~VehicleTransitAnalytic() override;

    void process(std::shared_ptr<FrameCore>& frame) override;

    // Open passage records, for inspection between frames.
    std::size_t openRecordCount() const { return records_.size(); }

private:
    static bool isCarMoving(const TrackMetainfo& track);
    // The place in lanes_ of the lane the anchor lies in; -1 for none.
    int transitLane(const TrackMetainfo& track, const TrackHistoryEntry& last) const;
    bool wasRaised(const std::string& laneId, uint64_t trackId) const;
    static void addTransitPoint(const std::shared_ptr<FrameCore>& frame, const TrackMetainfo& track,
                                const TrackHistoryEntry& last, TransitRecord& record);
    // Raises the record's event and counts the track as reported for its
    // lane from now on, whether or not the event could be made.
    void report(const TransitRecord& record, int64_t now);
    std::shared_ptr<AnalyticEvent> makeEvent(const TransitRecord& record) const;

    ZoneSet lanes_;  // the lanes for the current frame size
    int32_t mode_;
    bool plateRecognitionRequested_;
    std::unordered_map<uint64_t, TransitRecord> records_;
    // Lane id -> track id -> frame time (ms) of the track's event in that lane.
    std::unordered_map<std::string, std::unordered_map<uint64_t, int64_t>> raisedTracks_;
};

}  // namespace an::core
