/*
 * Runs the tracker step on each frame. The frame's 8-bit gray image is tracked against the image
 * of the frame remembered before it, using the frame's detections of the tracked classes. The
 * tracker's tracks then become the frame's track records, filtered detections, ground calibration
 * and vehicle-type votes. Between calls it keeps the tracker, the remembered frame and image, the
 * working scale, the size the tracker was made for and an id offset. The first usable frame, and
 * the first after a size change, is only remembered. The size change first writes every old track
 * into the frame as finished.
 */
#include "src/core/tracking/tracker_analytic.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "benchmark/qbenchmark.h"
#include "optflowtracker/tracker/src/tracker.h"
#include "common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/nn/classifier.h"
#include "src/core/frame/ground_calibration.h"
#include "src/core/tracking/track_type_classification.h"

namespace an::core {

namespace {

using OptFlowTracker::AnchorParams;
using OptFlowTracker::ClassTrackParams;
using OptFlowTracker::FilterParams;

// Limits of the speed of a vehicle record, km/h.
constexpr double kMaxVehicleSpeed = 450.0;
// Lower limit of a vehicle record's speed: a smaller speed is raised to it.
constexpr double kNoSpeed = -1.0;

// Frames up to this width are tracked at full size.
constexpr float kMaxWorkingWidth = 500.0f;

// Classes whose active records go into vehicleTracks_ (with the speed limited) and are
// type-classified when Car.
bool isVehicle(int32_t classId) {
    return classId == ObjectClass::Car || classId == ObjectClass::Bicycle || classId == ObjectClass::Motorcycle;
}

// Classes whose active records go into otherTracks_; active records of any other class are left
// out of every list.
bool isOtherRoadUser(int32_t classId) { return classId == ObjectClass::Person || classId == ObjectClass::Animal; }

// For example, 500 gives 450, -3 gives -1 and 80 stays 80.
double limitVehicleSpeed(double speed) {
    if (speed > kMaxVehicleSpeed) return kMaxVehicleSpeed;
    if (speed < kNoSpeed) return kNoSpeed;
    return speed;
}

// Every class shares a start confidence of 0.5 and a keep confidence of 0.3; every other value
// comes from the caller.
ClassTrackParams classRecord(int32_t motionModel, AnchorParams anchor, FilterParams filter, float minGroundWidth,
                             float minGroundHeight, float maxGroundWidth, float maxGroundHeight, float minGroundSide,
                             int32_t vehicleRules) {
    ClassTrackParams p;
    p.motion_model = motionModel;
    p.anchor = anchor;
    p.filter = filter;
    p.min_start_confidence = 0.5f;
    p.min_confidence = 0.3f;
    p.min_ground_width = minGroundWidth;
    p.min_ground_height = minGroundHeight;
    p.max_ground_width = maxGroundWidth;
    p.max_ground_height = maxGroundHeight;
    p.min_ground_side = minGroundSide;
    p.vehicle_rules = vehicleRules;
    return p;
}

// How each tracked class is followed. Cars and motorcycles are rigid, follow
// their direction with the anchor near the bottom and keep their speed;
// persons, bicycles and animals move as a box that may scale, stand on the
// bottom edge and slow down when unseen.
std::unordered_map<int32_t, ClassTrackParams> classParams() {
    const AnchorParams rigidAnchor{0.96f, true};
    const AnchorParams footAnchor{1.0f, false};
    const FilterParams rigidFilter{0.07f, 0.15f, 1.0f, 1};
    const FilterParams softFilter{0.15f, 0.45f, 0.5f, 0};
    // Keyed by toInt of the class; initTracker takes its keys as trackedClasses_, so detections of
    // the five classes here are the only ones passed to the tracker.
    std::unordered_map<int32_t, ClassTrackParams> params;
    params.emplace(toInt(ObjectClass::Car), classRecord(0, rigidAnchor, rigidFilter, 1.5f, 0.0f, 18.0f, 0.0f, 4.0f, 1));
    params.emplace(toInt(ObjectClass::Person), classRecord(1, footAnchor, softFilter, 0.0f, 0.0f, 2.0f, 4.0f, 0.0f, 0));
    params.emplace(toInt(ObjectClass::Motorcycle),
                   classRecord(0, rigidAnchor, rigidFilter, 0.3f, 1.0f, 3.0f, 4.0f, 0.0f, 0));
    params.emplace(toInt(ObjectClass::Bicycle), classRecord(1, footAnchor, softFilter, 0.3f, 0.6f, 3.0f, 4.0f, 0.0f, 0));
    params.emplace(toInt(ObjectClass::Animal), classRecord(1, footAnchor, softFilter, 0.0f, 0.0f, 2.0f, 2.0f, 0.0f, 0));
    return params;
}

}  // namespace

// A null logger is replaced by the "Tracker" logger. A null ground is allowed and only noted at
// info level. The type classification is always made, even around a null classifier.
TrackerAnalytic::TrackerAnalytic(std::shared_ptr<spdlog::logger> logger,
                                 const std::shared_ptr<CarClassifier>& classifier,
                                 std::shared_ptr<GroundCalibration> ground)
    : logger_(logger ? std::move(logger) : getOrCreateLogger("Tracker")),
      ground_(std::move(ground)),
      typeClassification_(std::make_shared<TrackTypeClassification>(classifier)) {
    if (!ground_) {
        logger_->info("{}: ground is not provided", "an::core::TrackerAnalytic::TrackerAnalytic");
    }
}

TrackerAnalytic::~TrackerAnalytic() = default;

// Returns 1/b for the smallest whole b with width/(b+1) at most 500. For example, 1920 gives b=3
// and scale 1/3, since 1920/4=480. 600 gives 1, since 600/2=300. A width of 500 or less, or NaN,
// also gives 1.
float TrackerAnalytic::workingScale(int width) {
    const auto w = static_cast<float>(width);
    if (!(w > kMaxWorkingWidth)) return 1.0f;
    int b = 1;
    while (w / static_cast<float>(b + 1) > kMaxWorkingWidth) ++b;
    return 1.0f / static_cast<float>(b);
}

void TrackerAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    // A null frame is ignored.
    if (!frame) return;
    QBenchmark::BenchmarkScope scope("Init");
    try {
        cv::Mat gray = grayImageOf(*frame);
        // A frame without a usable image is not remembered, so the next frame is tracked against
        // the last one that had an image.
        if (gray.empty()) return;

        const cv::Size size = frame->getSize();
        std::vector<TrackMetainfo> ended;
        bool restarted = false;
        if (tracker_ && size != trackerSize_) {
            // The tracks, the working scale and the ground of the tracker
            // belong to the old size: they end here and a new tracker starts.
            logger_->info(
                "TrackerAnalytic: frame size changed from {}x{} to {}x{} on frame {} of stream {}; the tracks end "
                "and tracking starts anew",
                trackerSize_.width, trackerSize_.height, size.width, size.height, frame->frameNum_,
                logShown(frame->streamId_));
            // Taken before the reset, since it reads the old tracker's lists and scale_.
            ended = endedTracks();
            // Record ids are the tracker's ids plus idOffset_, so the new tracker's ids are
            // shifted past the ones the old tracker handed out.
            idOffset_ += tracker_->next_id();
            tracker_.reset();
            previousFrame_.reset();
            previousGray_.release();
            restarted = true;
        }

        // Adapts the ground to this size on every frame; a tracker is made only when none exists.
        initTracker(size);

        if (!previousFrame_ || previousGray_.empty()) {
            if (restarted) {
                // After a restart the old tracks reach this frame as finished records.
                // writeResults copies their Car votes and forgets every other track state.
                frame->metainfo_.allTracks_ = std::move(ended);
                frame->metainfo_.calibration_ = ground_ ? *ground_ : GroundCalibration();
                typeClassification_->writeResults(*frame);
            }
            remember(frame, std::move(gray));
            return;
        }

        // Left empty when the frame was not run through detection; a detected frame with no
        // tracked-class detections still gets an empty list.
        std::optional<std::vector<OptFlowTracker::Detection>> detections;
        if (frame->metainfo_.detected_) {
            detections.emplace();
            detections->reserve(frame->metainfo_.detections_.size());
            for (const Detection& d : frame->metainfo_.detections_) {
                if (trackedClasses_.count(d.classId) != 0) {
                    detections->push_back(OptFlowTracker::Detection{d.box, d.score, d.classId});
                }
            }
        }

        // The views point into the images the frames cache; both frames are
        // held until the call returns.
        const std::shared_ptr<FrameCore> previousFrame = previousFrame_;
        // The Mat copy shares the pixels, so the previous image stays alive after remember
        // replaces previousGray_.
        const cv::Mat previousGray = previousGray_;
        const OptFlowTracker::ImageView previousView(previousGray);
        const OptFlowTracker::ImageView currentView(gray);

        scope.nextStep("process");
        // Every track the tracker starts takes the next id.
        const uint64_t idsBefore = tracker_->next_id();
        try {
            tracker_->track(previousView, currentView, std::move(detections),
                            static_cast<int64_t>(frame->frameNum_), frame->getTimestampSec());
        } catch (const std::exception& e) {
            logger_->error("TrackerAnalytic: tracking failed on frame {} of stream {}: {}", frame->frameNum_,
                           logShown(frame->streamId_), e.what());
            // Even when tracking fails, the started tracks are counted and the frame becomes the
            // previous one; its track records are left as they were.
            frame->metainfo_.startedTracks_ = static_cast<uint32_t>(tracker_->next_id() - idsBefore);
            remember(frame, std::move(gray));
            return;
        }
        // The tracker has taken this frame as its latest one: the next frame
        // is tracked against it, whatever happens below.
        remember(frame, std::move(gray));
        frame->metainfo_.startedTracks_ = static_cast<uint32_t>(tracker_->next_id() - idsBefore);

        scope.nextStep("fillMetainfoTracks");
        // Runs before the type classification, which reads the vehicleTracks_ filled here.
        fillMetainfoTracks(*frame);

        scope.nextStep("fillMetainfoFilteredDetections");
        fillMetainfoFilteredDetections(*frame);
        // The frame gets a copy of the ground, or a default one without ground.
        frame->metainfo_.calibration_ = ground_ ? *ground_ : GroundCalibration();

        scope.nextStep("classify_type_cars");
        try {
            // Crops are cut from the previous image, so only history entries of the previous frame
            // number are classified.
            typeClassification_->classify_type_cars(*frame, previousGray, previousFrame->frameNum_);
        } catch (const std::exception& e) {
            logger_->error("TrackerAnalytic: vehicle type classification failed on frame {} of stream {}: {}",
                           frame->frameNum_, logShown(frame->streamId_), e.what());
            // The votes reached so far still go into the records.
            typeClassification_->writeResults(*frame);
        }
    } catch (const std::exception& e) {
        // Reached after remember for failures in filling or calibration, so the frame may keep
        // partly filled records while the next frame is still tracked against it.
        logger_->error("TrackerAnalytic: frame {} of stream {} failed: {}", frame->frameNum_,
                       logShown(frame->streamId_), e.what());
    } catch (...) {
        logger_->error("TrackerAnalytic: frame {} of stream {} failed: unknown exception", frame->frameNum_,
                       logShown(frame->streamId_));
    }
}

// Returns an empty Mat, with a warning, when the frame cannot give a gray image or its image is
// not CV_8UC1.
cv::Mat TrackerAnalytic::grayImageOf(FrameCore& frame) const {
    cv::Mat gray;
    try {
        gray = frame.getGrayMat();
    } catch (const std::exception& e) {
        logger_->warn("TrackerAnalytic: frame {} of stream {} is not tracked, it has no image in main memory: {}",
                      frame.frameNum_, logShown(frame.streamId_), e.what());
        return cv::Mat();
    }
    if (gray.empty() || gray.type() != CV_8UC1) {
        logger_->warn("TrackerAnalytic: frame {} of stream {} is not tracked, it has no image", frame.frameNum_,
                      logShown(frame.streamId_));
        return cv::Mat();
    }
    return gray;
}

void TrackerAnalytic::remember(const std::shared_ptr<FrameCore>& frame, cv::Mat gray) {
    previousFrame_ = frame;
    previousGray_ = std::move(gray);
}

// Returns true only when it made a new tracker. It fixes scale_, the tracked classes and
// trackerSize_ for that tracker's life.
bool TrackerAnalytic::initTracker(const cv::Size& size) {
    if (ground_) ground_->adaptToFrameSize(size);
    if (tracker_) return false;

    scale_ = workingScale(size.width);

    OptFlowTracker::TrackerParams params;
    params.ground = ground_ ? ground_->homography() : cv::Mat();
    params.max_history = 1000;
    params.max_lost = 50;
    params.max_missed = 3;
    params.occlusion = occlusion_;
    params.scale = scale_;
    params.class_params = classParams();

    trackedClasses_.clear();
    for (const auto& entry : params.class_params) trackedClasses_.insert(entry.first);

    tracker_ = std::make_shared<OptFlowTracker::Tracker>(std::move(params));
    trackerSize_ = size;
    return true;
}

void TrackerAnalytic::toTrackMetainfo(const OptFlowTracker::Track& track, TrackMetainfo& record, float f,
                                      bool lost) const {
    // Boxes and anchors are scaled back to frame pixels by f = 1/scale_.
    record.id = track.id + idOffset_;
    record.classId = track.class_id;
    record.finished = track.finished;
    record.lost = lost;
    record.speed = track.speed;
    record.analyticFlags = 0;

    record.history.clear();
    record.history.reserve(track.history.size());
    float mean = 0.0f;
    int count = 0;
    for (const OptFlowTracker::TrackPoint& point : track.history) {
        const cv::Rect2f box(point.box.x * f, point.box.y * f, point.box.width * f, point.box.height * f);
        const double ms = std::round(point.time * 1000.0);
        // Times in seconds are rounded to milliseconds; a zero or negative result gives 0.
        const uint64_t timestampMs = ms > 0.0 ? static_cast<uint64_t>(ms) : 0;
        record.history.emplace_back(box, point.anchor * f, track.class_id, point.confidence,
                                    static_cast<uint64_t>(point.frame_number), timestampMs);
        // meanScore is the running mean of the confidences above 0.0001. For example, 0.8, 0 and
        // 0.6 give 0.7.
        if (static_cast<double>(point.confidence) > 0.0001) {
            const auto n = static_cast<float>(count);
            mean = (n * mean + point.confidence) / (n + 1.0f);
            ++count;
        }
    }
    record.meanScore = mean;

    const std::size_t flows = std::min(track.points.size(), track.prev_points.size());
    record.flowVectors.clear();
    record.flowVectors.reserve(flows);
    // One flow vector per point pair, up to the shorter of the two point lists.
    for (std::size_t i = 0; i < flows; ++i) record.flowVectors.push_back(track.points[i] - track.prev_points[i]);
}

// Active records of vehicles and other road users are copied into their own list and then moved
// into allTracks_. Lost and finished records go only into allTracks_, with no speed limit.
// allTracks_ keeps the order active, lost, finished.
void placeTrackRecords(Metainfo& meta, std::vector<TrackMetainfo> active, std::vector<TrackMetainfo> lost,
                       std::vector<TrackMetainfo> finished) {
    const std::size_t total = active.size() + lost.size() + finished.size();
    meta.vehicleTracks_.clear();
    meta.otherTracks_.clear();
    meta.allTracks_.clear();
    meta.vehicleTracks_.reserve(active.size());
    meta.otherTracks_.reserve(active.size());
    meta.allTracks_.reserve(total);

    for (TrackMetainfo& record : active) {
        if (isVehicle(record.classId)) {
            record.speed = limitVehicleSpeed(record.speed);
            meta.vehicleTracks_.push_back(record);
        } else if (isOtherRoadUser(record.classId)) {
            meta.otherTracks_.push_back(record);
        } else {
            continue;
        }
        // The copy above is made before this move, so both lists hold the full record.
        meta.allTracks_.push_back(std::move(record));
    }
    for (TrackMetainfo& record : lost) meta.allTracks_.push_back(std::move(record));
    for (TrackMetainfo& record : finished) meta.allTracks_.push_back(std::move(record));
}

void TrackerAnalytic::fillMetainfoTracks(FrameCore& frame) {
    const float f = 1.0f / scale_;
    std::vector<TrackMetainfo> active(tracker_->active().size());
    std::vector<TrackMetainfo> lost(tracker_->lost().size());
    std::vector<TrackMetainfo> finished(tracker_->finished().size());
    std::size_t i = 0;
    for (const OptFlowTracker::Track& track : tracker_->active()) toTrackMetainfo(track, active[i++], f, false);
    i = 0;
    for (const OptFlowTracker::Track& track : tracker_->lost()) toTrackMetainfo(track, lost[i++], f, true);
    i = 0;
    for (const OptFlowTracker::Track& track : tracker_->finished()) toTrackMetainfo(track, finished[i++], f, false);
    // Called only after the finished tracks have been converted for this frame.
    tracker_->clear_finished_tracks();
    placeTrackRecords(frame.metainfo_, std::move(active), std::move(lost), std::move(finished));
}

// One detection per active track with history: its last box in frame pixels, class, confidence and
// frame number.
void TrackerAnalytic::fillMetainfoFilteredDetections(FrameCore& frame) {
    std::vector<Detection>& filtered = frame.metainfo_.filteredDetections_;
    filtered.clear();
    filtered.reserve(tracker_->active().size());
    const float f = 1.0f / scale_;
    for (const OptFlowTracker::Track& track : tracker_->active()) {
        if (track.history.empty()) continue;
        const OptFlowTracker::TrackPoint& last = track.history.back();
        const cv::Rect2f box(last.box.x * f, last.box.y * f, last.box.width * f, last.box.height * f);
        filtered.emplace_back(box, track.class_id, last.confidence, static_cast<uint64_t>(last.frame_number), 0);
    }
}

// Records of every track of the current tracker, active, lost or finished, all marked finished and
// not lost; vehicle speeds are limited as in placeTrackRecords.
std::vector<TrackMetainfo> TrackerAnalytic::endedTracks() const {
    std::vector<TrackMetainfo> ended;
    const float f = 1.0f / scale_;
    for (const auto* list : {&tracker_->active(), &tracker_->lost(), &tracker_->finished()}) {
        for (const OptFlowTracker::Track& track : *list) {
            TrackMetainfo& record = ended.emplace_back();
            toTrackMetainfo(track, record, f, false);
            record.finished = true;
            if (isVehicle(record.classId)) record.speed = limitVehicleSpeed(record.speed);
        }
    }
    return ended;
}

// Without a tracker the ground is only stored; initTracker adapts it to the size of the first
// frame. With a tracker it is adapted to trackerSize_ before its homography is handed over.
void TrackerAnalytic::setGround(std::shared_ptr<GroundCalibration> ground) {
    ground_ = std::move(ground);
    if (!tracker_) return;
    // The tracker takes a matrix for the pixels of the frames it tracks.
    if (ground_) ground_->adaptToFrameSize(trackerSize_);
    tracker_->set_ground(ground_ ? ground_->homography() : cv::Mat());
}

}  // namespace an::core
