#pragma once

// The tracker step of a stream: runs the optical-flow tracker on consecutive
// frames and writes what it follows into each frame (track records, one
// filtered detection per active track, the stream's ground calibration and
// the vehicle types).

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "src/core/frame/frame_processor.h"
#include "src/core/frame/track_metainfo.h"

namespace OptFlowTracker {
class Tracker;
struct Track;
}  // namespace OptFlowTracker

namespace an::core {

class CarClassifier;
class FrameCore;
class GroundCalibration;
class TrackTypeClassification;
struct Metainfo;

// Replaces a frame's three track lists with the records of one frame, the way
// the tracker step writes them: each active record of a vehicle (Car,
// Bicycle, Motorcycle; its speed limited to -1..450 km/h) or of another road
// user (Person, Animal) goes, in the given order, into its own list and into
// allTracks_; active records of other classes are left out. Then every lost
// record and every finished record go into allTracks_ only, in that order.
// The records' flags are taken as they are. Filtered detections, calibration
// and the rest of the block are not touched.
void placeTrackRecords(Metainfo& meta, std::vector<TrackMetainfo> active, std::vector<TrackMetainfo> lost,
                       std::vector<TrackMetainfo> finished);

// Runs on the tracker stage's thread only; needs no lock.
//
// Per frame: the calibration is adapted to the frame size; the first frame is
// only remembered; every later frame is tracked against the frame before it,
// with the detections of the tracked classes when the detector ran on it. The
// frame then carries its records: vehicles (Car, Bicycle, Motorcycle; speed
// limited to -1..450 km/h), other road users (Person, Animal), and all tracks
// with the ones lost on this frame (lost set) and, on their last frame, the
// ones that ended (finished set).
//
// Nothing a frame carries stops the step. A frame without a usable gray image
// (device memory, empty) is logged and passed on untouched; it never becomes
// the frame that the next one is tracked against. A change of frame size ends
// every track (reported as finished on the first frame of the new size) and
// starts a tracker for the new size; track ids stay unique within the stream.
// Tracker and classifier errors are logged and the frame is passed on.
class TrackerAnalytic : public FrameProcessor {
public:
    // `logger` is the stream's "Tracker" logger (the registry's "Tracker" when
    // null). `classifier` gives the vehicle types; null means no types.
    // `ground` is the stream's calibration, null when it has none; the step
    // adapts it to the frame size and owns it from now on.
    TrackerAnalytic(std::shared_ptr<spdlog::logger> logger, const std::shared_ptr<CarClassifier>& classifier,
                    std::shared_ptr<GroundCalibration> ground);
    ~TrackerAnalytic() override;

    TrackerAnalytic(const TrackerAnalytic&) = delete;
    TrackerAnalytic& operator=(const TrackerAnalytic&) = delete;

    // The whole step for one frame. Never throws; a null frame is ignored.
    void process(std::shared_ptr<FrameCore>& frame) override;

    // Adapts the calibration to the size and makes the tracker for it when
    // there is none; true when it made the tracker on this call.
    bool initTracker(const cv::Size& size);

    // Fills the record from the tracker's track; boxes and anchors are brought
    // to full-frame pixels by the factor f, the flow vectors stay in
    // working-scale pixels.
    void toTrackMetainfo(const OptFlowTracker::Track& track, TrackMetainfo& record, float f, bool lost) const;
    // Rebuilds the frame's three track lists from the tracker and empties the
    // tracker's finished list.
    void fillMetainfoTracks(FrameCore& frame);
    // Rebuilds the frame's filtered detections: the last point of every active
    // track, in full-frame pixels.
    void fillMetainfoFilteredDetections(FrameCore& frame);

    // Replaces the calibration (null: none) and the tracker's ground. Not to
    // be called while process runs.
    void setGround(std::shared_ptr<GroundCalibration> ground);

    // Working scale of the tracker for a frame width: 1 / b with b the largest
    // integer for which width / b stays above 500 (1 for 500 or less).
    static float workingScale(int width);

    // State, for inspection.
    const std::shared_ptr<OptFlowTracker::Tracker>& tracker() const { return tracker_; }
    const std::shared_ptr<GroundCalibration>& ground() const { return ground_; }
    const std::shared_ptr<TrackTypeClassification>& typeClassification() const { return typeClassification_; }
    const std::unordered_set<int32_t>& trackedClasses() const { return trackedClasses_; }
    const std::shared_ptr<FrameCore>& previousFrame() const { return previousFrame_; }
    float scale() const { return scale_; }

private:
    // The frame's gray image, or an empty matrix (logged) when it has none.
    cv::Mat grayImageOf(FrameCore& frame) const;
    // Records of every track of the tracker as ended tracks (finished set).
    std::vector<TrackMetainfo> endedTracks() const;
    // Sets the frame that the next one is tracked against.
    void remember(const std::shared_ptr<FrameCore>& frame, cv::Mat gray);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<GroundCalibration> ground_;
    std::shared_ptr<OptFlowTracker::Tracker> tracker_;
    std::shared_ptr<TrackTypeClassification> typeClassification_;
    std::unordered_set<int32_t> trackedClasses_;
    std::shared_ptr<FrameCore> previousFrame_;
    bool occlusion_ = false;
    float scale_ = 1.0f;

    cv::Mat previousGray_;    // gray image of previousFrame_ (its cached pixels)
    cv::Size trackerSize_;    // frame size the tracker was made for
    uint64_t idOffset_ = 0;   // added to the tracker's ids: the ids given by earlier trackers
};

}  // namespace an::core
