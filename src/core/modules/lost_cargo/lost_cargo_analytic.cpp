/*
 * Runs the lost-cargo analytic on each frame it accepts. process picks frames, takes the mutex and
 * collects the run's events in a local vector that is sent after run returns or throws. run keeps
 * the road-user detections, fits the zones and calibration to the frame size, gets still regions
 * from CargoSegmentation, keeps and pads the watchable ones, then refreshes the background
 * references and matches the regions to candidates. A change of frame size is found by
 * ZoneSet::fitTo in prepareFrame and restarts everything before the segmentation sees the frame.
 */
#include "src/core/modules/lost_cargo/lost_cargo_analytic.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "benchmark/qbenchmark.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/nn/classifier.h"
#include "src/core/frame/ground_calibration.h"

namespace an::core {

namespace {

// Segmentation and crops work at half the frame's size.
constexpr float kWorkScale = 0.5f;

// The cargo classifier: 80 x 80 input, class 1 is cargo.
constexpr int kClassifierInputSize = 80;
constexpr float kClassifierThreshold = 0.5f;
constexpr int kCargoClassIndex = 1;

// Runs are at least this many frame numbers apart.
constexpr uint64_t kRunSpacing = 9;
// Runs kept in the detection history.
constexpr std::size_t kDetectionHistoryRuns = 7;

// A watched region is wider and taller than this share of the frame, and
// stays clear of a margin of this share of the frame's width.
constexpr float kMinRegionShare = 0.0073f;
constexpr float kMarginShare = 0.01f;
// A watched region's box grows by this share of its size on each side.
constexpr float kRegionPad = 0.1f;

// Only these four classes enter the detection history, so the segmentation's motion mask and its
// recent-detection check ignore boxes of every other class.
bool isRoadUser(int32_t classId) {
    return classId == toInt(ObjectClass::Car) || classId == toInt(ObjectClass::Person) ||
           classId == toInt(ObjectClass::Motorcycle) || classId == toInt(ObjectClass::Bicycle);
}

}  // namespace

// The classifier is built in the initializer list, so a model that fails to load throws before any
// parameter check. segmentation_ gets logger_ because `logger` has already been moved into the
// base, which is constructed before the members.
LostCargoAnalytic::LostCargoAnalytic(std::string id, std::shared_ptr<EventQueue> eventQueue, bool attachImages,
                                     const LostCargoParams& params, std::shared_ptr<spdlog::logger> logger,
                                     const std::string& networksFolder, const std::string& modelName)
    : Analytic(std::move(id), std::move(eventQueue), attachImages, std::move(logger)),
      segmentation_(kWorkScale, logger_),
      zones_(params.lanes),
      calibration_(params.calibration),
      classifier_(std::make_shared<Classifier>(
          makeNetworkSettings(networksFolder, modelName, kClassifierInputSize, kClassifierInputSize, OPENVINO),
          kClassifierThreshold, kCargoClassIndex)),
      minConfidence_(params.minConfidence),
      sizeLimits_{params.minCargoWidth, params.maxCargoWidth, params.minCargoHeight, params.maxCargoHeight} {
    // Each check is written so that a value that is not a number fails it.
    if (!(minConfidence_ >= 0.0f && minConfidence_ <= 1.0f)) {
        throw std::runtime_error("minConfidence should be in range [0; 1]");
    }
    if (!(sizeLimits_.minWidth >= 0.0f)) {
        throw std::runtime_error("minCargoWidth should be in range [0; maxCargoWidth]");
    }
    if (!(sizeLimits_.minHeight >= 0.0f)) {
        throw std::runtime_error("minCargoHeight should be in range [0; maxCargoHeight]");
    }
    // The max checks come after the min checks: min 0 and max -1 fails here with the maxCargoWidth
    // message.
    if (!(sizeLimits_.minWidth <= sizeLimits_.maxWidth)) {
        throw std::runtime_error("maxCargoWidth should be in range [minCargoWidth; float:max]");
    }
    if (!(sizeLimits_.minHeight <= sizeLimits_.maxHeight)) {
        throw std::runtime_error("maxCargoHeight should be in range [minCargoHeight; float:max]");
    }
}

LostCargoAnalytic::~LostCargoAnalytic() = default;

void LostCargoAnalytic::setCalibration(std::shared_ptr<GroundCalibration> calibration) {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_ = std::move(calibration);
}

// The snapshot is taken under the mutex, so it never shows a run half done.
LostCargoAnalytic::Inspection LostCargoAnalytic::inspect() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Inspection state;
    state.lastRunFrameNum = lastRunFrameNum_;
    state.detectionHistory = detectionHistory_.size();
    state.frameHistory = frameHistory_.size();
    state.pending = candidates_;
    state.raised = raised_;
    state.ended = ended_.size();
    state.openBegins = static_cast<std::size_t>(std::count_if(
        raised_.begin(), raised_.end(), [](const CargoCandidate& raised) { return raised.begin.isOpen(); }));
    state.zones = zones_.zones();
    return state;
}

void LostCargoAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    // A null frame returns before the mutex is taken.
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mutex_);

    // Pacing: detected frames only, at least kRunSpacing frame numbers after
    // the last run (a smaller number, the numbering having started again,
    // counts as due).
    if (!frame->metainfo_.detected_) return;
    const uint64_t frameNum = frame->frameNum_;
    // Unsigned arithmetic: last run 100, frame 105 gives 5 and is skipped, frame 109 runs. If
    // numbering restarts at 3, 3 - 100 wraps to a huge value and the frame counts as due.
    if (lastRunFrameNum_ && frameNum - *lastRunFrameNum_ < kRunSpacing) return;

    // The pixels first: a frame without them (none, or in device memory)
    // fails here and changes nothing.
    const cv::Mat gray = frame->getGrayMat();
    // Returning here leaves lastRunFrameNum_ and every history unchanged.
    if (gray.empty()) return;

    std::vector<std::shared_ptr<AnalyticEvent>> events;
    try {
        run(frame, gray, events);
    } catch (...) {
        for (auto& event : events) generateEvent(std::move(event));
        throw;
    }
    for (auto& event : events) generateEvent(std::move(event));
}

void LostCargoAnalytic::run(std::shared_ptr<FrameCore>& frame, const cv::Mat& gray,
                            std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    // Pushed before prepareFrame, so a size-change restart, which trims the history to one entry,
    // keeps this frame's detections.
    pushDetectionHistory(*frame);
    QBenchmark::BenchmarkScope scope("process");
    // Set before the work, so a run that throws later still counts for pacing.
    lastRunFrameNum_ = frame->frameNum_;
    prepareFrame(*frame, gray, events);

    scope.nextStep("cargo");
    const std::vector<CargoRegion> regions = segmentation_.findStaticRegions(frame, detectionHistory_);
    // A pause drops only the pending candidates; raised objects stay and are still checked.
    if (segmentation_.paused()) {
        candidates_.clear();
    }
    const cv::Size size = frame->getSize();
    // A one-pixel inset: a 1920 x 1080 frame gives (1, 1, 1918, 1078).
    const cv::Rect2f within(1.0f, 1.0f, static_cast<float>(size.width - 2), static_cast<float>(size.height - 2));
    std::vector<CargoRegion> kept;
    for (const CargoRegion& region : regions) {
        if (!isWatchableRegion(region.box, *frame, calibration_.get(), sizeLimits_)) continue;
        CargoRegion watched = region;
        // Example: a 100 x 50 box at (500, 300) grows 10 px and 5 px a side to (490, 295, 120,
        // 60), then is cut to `within`.
        watched.box = padRect(region.box, cv::Rect2f(kRegionPad, kRegionPad, kRegionPad, kRegionPad), true) & within;
        if (watched.box.empty()) continue;
        kept.push_back(std::move(watched));
    }

    scope.nextStep("history");
    // After the segmentation, so the reference is taken from this run's half-scale image.
    updateFrameHistory(*frame);

    scope.nextStep("matching");
    match(kept, *frame, events);
}

void LostCargoAnalytic::pushDetectionHistory(const FrameCore& frame) {
    std::vector<Detection> keptDetections;
    for (const Detection& detection : frame.metainfo_.filteredDetections_) {
        if (isRoadUser(detection.classId)) keptDetections.push_back(detection);
    }
    // Popping while the size is 7 or more keeps the history at most 7 after the push.
    while (detectionHistory_.size() >= kDetectionHistoryRuns) {
        detectionHistory_.pop_front();
    }
    detectionHistory_.push_back(std::move(keptDetections));
}

void LostCargoAnalytic::prepareFrame(FrameCore& frame, const cv::Mat& gray,
                                     std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    const cv::Size size = frame.getSize();
    gray_ = gray;
    // Read before fitTo changes it; it is 0 x 0 on the first run, so that run fits the zones
    // without a restart.
    const cv::Size previous = zones_.frameSize();
    if (zones_.fitTo(size)) {
        segmentation_.zones() = zones_.zones();
        if (previous.width > 0 && previous.height > 0) {  // not the first run
            restartForFrameSize(frame, previous, events);
        }
    }
    if (calibration_) {
        // Adapted on every run, not only when the size changes.
        calibration_->adaptToFrameSize(size);
    }
}

void LostCargoAnalytic::restartForFrameSize(FrameCore& frame, const cv::Size& previous,
                                            std::vector<std::shared_ptr<AnalyticEvent>>& events) {
    const cv::Size size = frame.getSize();
    // Counted before raised_ is cleared below.
    logger_->warn("LostCargoAnalytic: frame size changed from {}x{} to {}x{}; watching starts again, {} raised "
                  "object(s) ended",
                  previous.width, previous.height, size.width, size.height, raised_.size());

    // Boxes, templates and crops of the old size mean nothing at the new one:
    // every raised object ends now, everything else is dropped.
    for (const CargoCandidate& raised : raised_) {
        // makeEndEvent may give null; only real events go out, through process, like any other.
        if (auto event = makeEndEvent(raised, frame)) events.push_back(std::move(event));
    }
    raised_.clear();
    candidates_.clear();
    ended_.clear();
    frameHistory_.clear();
    // Below zero, so the next updateFrameHistory takes a reference at once.
    lastHistoryTime_ = -1.0;
    // Only the current frame's detections are in its pixels.
    while (detectionHistory_.size() > 1) {
        detectionHistory_.pop_front();
    }
    // The segmentation then only stores this frame and builds its models at the new size.
    segmentation_.restart();
}

bool isWatchableRegion(const cv::Rect2f& box, const FrameCore& frame, const GroundCalibration* calibration,
                       const CargoSizeLimits& limits) {
    const float width = static_cast<float>(frame.getSize().width);
    const float height = static_cast<float>(frame.getSize().height);
    // Written negated so that a NaN size fails. For 1920 x 1080 the box must exceed 14.016 px wide
    // and 7.884 px tall.
    if (!(box.width > kMinRegionShare * width && box.height > kMinRegionShare * height)) {
        return false;
    }
    // For a width of 1920, round(19.2) gives a 19 px margin on every side, also top and bottom.
    const float margin = std::round(kMarginShare * width);
    if (!isRectInside(box, cv::Rect2f(margin, margin, width - 2.0f * margin, height - 2.0f * margin))) {
        return false;
    }
    // Without a calibration, or with an empty one, no ground bounds apply.
    if (calibration != nullptr && !calibration->isEmpty()) {
        const cv::Size2f ground = calibration->getGroundSize(box);
        if (!(limits.minWidth <= ground.width && ground.width <= limits.maxWidth && limits.minHeight <= ground.height &&
              ground.height <= limits.maxHeight)) {
            return false;
        }
    }
    for (const TrackMetainfo& vehicle : frame.metainfo_.vehicleTracks_) {
        if (vehicle.historyEmpty()) continue;
        if (rectsOverlap(box, vehicle.getHistoryBack().box)) return false;
    }
    // detections_ is not filtered by class here, unlike the history, so a detection of any class
    // blocks the region.
    for (const Detection& detection : frame.metainfo_.detections_) {
        if (rectsOverlap(box, detection.box)) return false;
    }
    return true;
}

}  // namespace an::core
