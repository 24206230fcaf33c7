#pragma once

// The sterile-area analytic: zones that objects of chosen classes must not
// enter. An object that enters raises a begin event; when it has left, has
// been lost inside for long, or is no longer tracked, an end event follows
// with the object's path (and, when the host asks for event images, a
// snapshot of the stay with the zone, the box and the path drawn on it).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <opencv2/core/types.hpp>
#include <spdlog/logger.h>

#include "src/core/frame/mat_core.h"
#include "src/core/frame/track_metainfo.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/modules/sterile_area/sterile_area_params.h"
#include "src/core/modules/common/event_kit.h"
#include "src/core/modules/common/zone_set.h"

namespace an::core {

class Classifier;
class FrameCore;
class GroundCalibration;

// Where an object was while inside a zone.
struct PathPoint {
    cv::Rect box;  // the history box rounded to whole pixels
    uint64_t frameNum = 0;
    uint64_t timestampMs = 0;
};

// One track in one zone, from its first entry until the end event.
struct ZoneRecord {
    uint64_t trackId = 0;
    std::string zoneId;
    int32_t objectClass = toInt(ObjectClass::None);  // class at the last entry into the zone
    bool inside = false;                             // inside on its last update
    uint64_t lastFrameNum = 0;  // last update inside, or the frame on which the object left
    int64_t insideCount = 0;    // consecutive updates inside; 0 while outside
    // A frame of the stay, kept only when the host asks for event images:
    // its main-memory pixels, held (not copied). The end event's image is
    // made from it when the record closes.
    FrameApi snapshot;
    uint64_t snapshotFrameNum = 0;  // frame of the last entry into the zone
    uint64_t snapshotTimeMs = 0;    // frame time of the last entry or the last snapshot refresh
    cv::Rect snapshotBox;           // object box at that moment
    // The begin event once raised (its id and zone, kept by value: a sent
    // event belongs to the host).
    OpenEvent begin;
    std::vector<PathPoint> path;  // the stay's positions, oldest first
};

// Runs on the analytic's own pipeline thread; process is never called from
// two threads at once and takes no lock.
//
// Per frame: the calibration and the normalised zones are adapted to the
// frame size; every track of the frame's list of all tracks that was updated
// on this frame (has a history entry of the frame number), is of a watched
// class and reaches minConfidence is placed against every zone; then the
// records of tracks that are gone or have not been seen in their zone for
// long are closed.
//
// - A vehicle (any class but Person) stands at its box centre, a person at
//   the middle of its box's bottom edge; a point on a zone's edge is outside.
//   A zone of fewer than three points is never entered.
// - A person counts only when its ground size (through the calibration, when
//   the stream has one) is within maxWidth and maxHeight and the person
//   classifier gives its crop of the frame a class-1 probability of at least
//   0.5. A crop smaller than 5 pixels in width or height, once clipped to
//   the frame, is refused without running the classifier.
// - The begin event is raised on the first frame inside. Leaving and coming
//   back continues the same begin event. The record closes, with exactly one
//   end event, on the first frame on which the track is no longer listed, on
//   which it has been outside for more than 30 frame numbers, or on which it
//   has not been updated inside for more than 90; the end event carries the
//   frame number and time of the last path point.
// - Without event images no snapshot is ever kept. With them, the snapshot
//   (the frame held, not copied) is refreshed on every frame inside that
//   comes no later than previewDelaySec after the last refresh (0: the first
//   frame of the stay; a delay too large to count in milliseconds is an
//   unlimited window). The end image is made when the record closes: the
//   snapshot frame converted to BGR (or copied) into memory of its own, and
//   drawn on; nothing is drawn into memory the host or the other stages see.
//   An end image that cannot be made is left out with a warning; the end
//   event goes all the same.
// - Only a person's crop of the frame is converted for the classifier, not
//   the whole frame.
//
// Errors of the frame's images (a frame in device memory whose crop or
// snapshot is needed) and of the classifier leave process as exceptions for
// the pipeline stage to report; the records stay consistent.
class SterileAreaAnalytic : public Analytic {
public:
    // The person classifier: its input size, class and the probability it must reach.
    static constexpr int kPersonInputSize = 64;
    static constexpr int kPersonClassIndex = 1;
    static constexpr float kPersonThreshold = 0.5f;
    // A person crop narrower or lower than this (pixels) is refused.
    static constexpr float kMinCropSide = 5.0f;
    // Frame numbers after which a record closes: since the object left, and
    // since its last update inside.
    static constexpr uint64_t kLeftFrames = 30;
    static constexpr uint64_t kLostInsideFrames = 90;
    // A path point is added when a corner of the box moved more than this (pixels).
    static constexpr double kMinPathStep = 2.0;
    // A longer path is thinned to every second point (first and last kept).
    static constexpr std::size_t kMaxPathPoints = 1024;
    // eventKind of the sterile-area events.
    static constexpr int32_t kEventKind = 2;

    // Loads the person classifier `modelName` from the networks folder (its
    // errors pass through), then checks the block and throws
    // std::runtime_error at the first failure:
    //   previewDelaySec below 0: "previewDelaySec should be positive";
    //   minConfidence outside 0..1: "minConfidence should be in range [0; 1]";
    //   maxWidth or maxHeight below 0 or above the largest float: "maxWidth
    //   and maxHeight should be in range [0; float_max]".
    // NaN fails every check that a float takes part in. The zones are taken
    // over; a zone of fewer than three points is logged as never entered.
    SterileAreaAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                        SterileAreaParams params, std::string networksFolder, std::string modelName,
                        std::shared_ptr<spdlog::logger> logger);
    // Releases the records (and the frames they hold) without raising end events.
    ~SterileAreaAnalytic() override;

    // A null frame is ignored.
    void process(std::shared_ptr<FrameCore>& frame) override;

    // The records kept now (one per track and zone entered, until closed).
    std::size_t recordCount() const;

    // The part of the image the classifier sees for a person box: the box
    // clipped to the image, rounded to whole pixels. Empty when the clipped
    // box is narrower or lower than kMinCropSide, or the box is not finite.
    static cv::Rect personCrop(const cv::Size& imageSize, const cv::Rect2f& box);

private:
    // False when updateZones would leave every record as it is for this
    // entry: its point lies in no zone and the track has no record inside a
    // zone. Cheap; it spares the person classifier for objects nowhere near.
    bool canChangeRecords(uint64_t trackId, const TrackHistoryEntry& entry) const;
    // The object's point lies strictly inside the zone (zones_ index).
    bool isInsideZone(std::size_t zone, const cv::Point2f& point) const;
    bool isTrackOfInterest(FrameCore& frame, const TrackHistoryEntry& entry);
    bool fitsSizeLimits(const TrackHistoryEntry& entry) const;
    bool isPersonCrop(FrameCore& frame, const cv::Rect2f& box);
    void updateZones(FrameCore& frame, uint64_t trackId, const TrackHistoryEntry& entry);
    void appendPathPoint(const FrameCore& frame, ZoneRecord& record, const cv::Rect2f& box) const;
    void refreshSnapshot(FrameCore& frame, ZoneRecord& record) const;
    void raiseBeginEvent(const FrameCore& frame, ZoneRecord& record);
    void closeRecords(const FrameCore& frame);
    FrameApi drawSnapshot(const ZoneRecord& record) const;
    void raiseEndEvent(const FrameCore& frame, const ZoneRecord& record);

    std::unordered_set<int32_t> classes_;
    ZoneSet zones_;
    // previewDelaySec in milliseconds, saturated at the largest value.
    uint64_t previewDelayMs_ = 0;
    float minConfidence_ = 0.0f;
    float personThreshold_ = kPersonThreshold;
    float maxWidth_ = 0.0f;   // metres, 0: no limit
    float maxHeight_ = 0.0f;  // metres, 0: no limit
    std::unordered_map<uint64_t, std::unordered_map<std::string, ZoneRecord>> records_;
    std::shared_ptr<GroundCalibration> calibration_;
    std::unique_ptr<Classifier> personClassifier_;
};

}  // namespace an::core
