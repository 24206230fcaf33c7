/*
 * Finds still foreground blobs in gray frames and reports them as CargoRegions. Each call shrinks
 * the frame by scale_ and builds a motion mask from the frame difference and the latest
 * detections. It feeds both background models, one on a blend of intensity and gradient and one on
 * its inversion, then cleans the combined foreground with morphology into components. Components
 * in frame pixels that are small enough, clear of recent detections and with a box bottom in a
 * zone are padded and followed by the BoxTracker. Tracks that stay still and clear of detections
 * and existing regions become regions that live 1.4 s of frame time. The previous frame, the
 * region map, the pause state and the frame size persist between calls, and a size change restarts
 * everything.
 */
#include "src/core/modules/lost_cargo/cargo_segmentation.h"

#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "api/analytic_event.h"
#include "benchmark/qbenchmark.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/modules/common/image_helpers.h"

namespace an::core {

namespace {

// Background models: history, variance threshold, no shadows.
constexpr int kHistory = 500;
constexpr float kVarThreshold = 60.0f;
// Tracks of still blobs: removed after 5 missed updates, matched from an IoU
// of 0.4. The still test reads the last 5 entries and the one two places
// before the last, so 8 entries are kept.
constexpr int32_t kMaxMissed = 5;
constexpr float kMinIoU = 0.4f;
constexpr int32_t kTrackHistory = 8;

// Changes above this gray level difference mark motion.
constexpr double kMotionThreshold = 20.0;
// A component wider or taller than this share of the frame is not cargo.
constexpr float kMaxComponentShare = 0.25f;
// More counted components than this pause the tracking for kPauseFrames.
constexpr int kMaxComponents = 100;
// Counted in frame numbers, not in calls.
constexpr uint64_t kPauseFrames = 450;
// Padding of a tracked box and of a region box (absolute pixels).
constexpr float kTrackPad = 20.0f;
// A region stays reported for this long (frame time, s).
constexpr double kRegionLifetime = 1.4;
// Overlap test of a still track with the live regions.
constexpr float kRegionPad = 10.0f;
// Both boxes are padded by kRegionPad before the IoU.
constexpr float kMaxRegionIoU = 0.1f;
constexpr size_t kMinStillEntries = 5;
// Centre displacement in frame pixels, since tracked boxes are divided back by scale_.
constexpr double kMinMotionPx = 2.0;
// Detections at or below this score neither block components nor still tracks.
constexpr float kMinDetectionScore = 0.5f;
// Triple updates of the background models during the first calls.
constexpr uint64_t kWarmupCalls = 20;
constexpr int kWarmupRounds = 3;

// Clipped to the mask; a box wholly outside leaves the mask unchanged.
void setInside(cv::Mat& mask, const cv::Rect2f& box) {
    const cv::Rect area = roundRectInside(box, mask.size());
    if (!area.empty()) {
        mask(area).setTo(255);
    }
}

}  // namespace

// Scans every frame of the history, not just the newest, in frame-pixel coordinates.
bool overlapsRecentDetection(const cv::Rect2f& box, const DetectionHistory& history) {
    for (const std::vector<Detection>& detections : history) {
        for (const Detection& detection : detections) {
            if (detection.score > kMinDetectionScore && rectsOverlap(detection.box, box)) {
                return true;
            }
        }
    }
    return false;
}

// Compares the newest centre with the one two entries earlier, e.g. (100, 50) against (101, 51.5)
// gives about 1.80 px, below 2, so not moved; fewer than three entries count as not moved.
bool trackHasMoved(const BoxTrack& track) {
    const size_t n = track.history.size();
    if (n < 3) {
        return false;
    }
    const cv::Point2f last = rectCenter(track.history[n - 1].box);
    const cv::Point2f before = rectCenter(track.history[n - 3].box);
    const double dx = static_cast<double>(last.x) - before.x;
    const double dy = static_cast<double>(last.y) - before.y;
    return std::sqrt(dx * dx + dy * dy) >= kMinMotionPx;
}

CargoSegmentation::CargoSegmentation(float scale, std::shared_ptr<spdlog::logger> logger)
    : scale_(scale),
      tracker_(kMaxMissed, kMinIoU, kTrackHistory),
      subtractor_(createBackgroundSubtractorMaskMOG2(kHistory, kVarThreshold, false)),
      inverseSubtractor_(createBackgroundSubtractorMaskMOG2(kHistory, kVarThreshold, false)),
      smallKernel_(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3))),
      largeKernel_(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7))),
      logger_(logger ? std::move(logger) : spdlog::default_logger()) {}

// Releasing previous_ makes the next call only prime it and return nothing; the tracker's ids keep
// counting.
void CargoSegmentation::restart() {
    subtractor_ = createBackgroundSubtractorMaskMOG2(kHistory, kVarThreshold, false);
    inverseSubtractor_ = createBackgroundSubtractorMaskMOG2(kHistory, kVarThreshold, false);
    warmupCount_ = 0;
    tracker_.reset();
    regions_.clear();
    paused_ = false;
    resumeFrameNum_ = 0;
    frameSize_ = cv::Size();
    for (cv::Mat* image : {&blurred_, &previous_, &current_, &foreground_, &inverseForeground_, &closed_,
                           &inverted_, &motionMask_}) {
        image->release();
    }
}

std::vector<CargoRegion> CargoSegmentation::findStaticRegions(const std::shared_ptr<FrameCore>& frame,
                                                              const DetectionHistory& history) {
    const cv::Size frameSize = frame->getSize();
    const uint64_t frameNum = frame->frameNum_;
    const double t = frame->getTimestampSec();

    const cv::Mat gray = frame->getGrayMat();
    const cv::Size workSize(cvRound(gray.cols * static_cast<double>(scale_)),
                            cvRound(gray.rows * static_cast<double>(scale_)));
    // Guards tiny frames and non-positive scales before cv::resize.
    if (workSize.area() <= 0) {
        return {};  // not one pixel at the working scale (cv::resize would refuse it)
    }
    // frameSize_ is empty until the first frame, so the first call never restarts.
    if (frameSize_.area() > 0 && frameSize != frameSize_) {
        logger_->warn("CargoSegmentation: frame size changed from {}x{} to {}x{}, the background models start again",
                      frameSize_.width, frameSize_.height, frameSize.width, frameSize.height);
        restart();
    }
    frameSize_ = frameSize;

    cv::resize(gray, current_, cv::Size(), scale_, scale_, cv::INTER_LINEAR);
    // The first frame after a start or restart only primes the difference image.
    if (previous_.empty()) {
        current_.copyTo(previous_);
        return {};
    }

    // The motion mask must be ready first, because cargoForegroundMask hands it to both models.
    updateMotionMask(history);
    const std::vector<cv::Rect> components = segment();

    int count = 0;
    std::vector<cv::Rect2f> kept;
    const float maxWidth = kMaxComponentShare * static_cast<float>(frameSize.width);
    const float maxHeight = kMaxComponentShare * static_cast<float>(frameSize.height);
    for (const cv::Rect& component : components) {
        // Components are at working scale; dividing by scale_ returns frame pixels, e.g. scale 0.5
        // turns x 40 width 10 into x 80 width 20.
        const cv::Rect2f box(static_cast<float>(component.x) / scale_, static_cast<float>(component.y) / scale_,
                             static_cast<float>(component.width) / scale_,
                             static_cast<float>(component.height) / scale_);
        // For a 1920-pixel-wide frame anything wider than 480 px is dropped.
        if (box.width > maxWidth || box.height > maxHeight) {
            continue;
        }
        if (overlapsRecentDetection(box, history)) {
            continue;
        }
        // Counted before the zone test, so components outside every zone also push toward a pause.
        ++count;
        if (!zonePolygonsContainingBoxBottom(cv::Rect(box), zones_).empty()) {
            // The absolute 20 px pad lets small boxes that shift slightly still meet the 0.4 IoU;
            // it is removed again when a region is made.
            kept.push_back(padRect(box, cv::Rect2f(kTrackPad, kTrackPad, kTrackPad, kTrackPad), false));
        }
    }
    // Updated before any early return, so the next frame difference always uses this frame.
    current_.copyTo(previous_);

    // Too many blobs clear the tracks and suspend tracking for 450 frame numbers; regions_ is left
    // untouched while paused.
    if (count > kMaxComponents) {
        paused_ = true;
        tracker_.reset();
        resumeFrameNum_ = frameNum + kPauseFrames;
        return {};
    }
    if (frameNum < resumeFrameNum_) {
        return {};
    }
    // Reached only once frameNum passes resumeFrameNum_ (0 after construction or restart).
    paused_ = false;
    tracker_.update(t, frameNum, kept);

    for (const BoxTrack& track : tracker_.tracks()) {
        // A track already reported overlaps its own live region, so it yields no duplicate until
        // that region expires and a new region with a new id is made; regions added earlier in
        // this loop also block later overlapping tracks.
        if (isStaticTrack(track, history)) {
            CargoRegion region;
            region.id = an::v1::generateUuid();
            region.box = padRect(track.history.back().box, cv::Rect2f(-kTrackPad, -kTrackPad, -kTrackPad, -kTrackPad),
                                 false);
            region.time = t;
            const std::string id = region.id;
            regions_[id] = std::move(region);
        }
    }

    std::vector<CargoRegion> result;
    for (auto it = regions_.begin(); it != regions_.end();) {
        // Regions expire after 1.4 s, e.g. time 10.0 is dropped at t 11.5 since 1.5 >= 1.4.
        if (t - it->second.time < kRegionLifetime) {
            result.push_back(it->second);
            ++it;
        } else {
            it = regions_.erase(it);
        }
    }
    return result;
}

bool CargoSegmentation::isStaticTrack(const BoxTrack& track, const DetectionHistory& history) const {
    // missed above 0 means the track went unmatched in this very update.
    if (track.missed > 0 || track.history.size() < kMinStillEntries || trackHasMoved(track)) {
        return false;
    }
    const cv::Rect2f& last = track.history.back().box;
    if (overlapsRecentDetection(last, history)) {
        return false;
    }
    const cv::Rect2f pad(kRegionPad, kRegionPad, kRegionPad, kRegionPad);
    const cv::Rect2f padded = padRect(last, pad, false);
    for (const auto& entry : regions_) {
        if (rectIoU(padded, padRect(entry.second.box, pad, false)) > kMaxRegionIoU) {
            return false;
        }
    }
    return true;
}

void CargoSegmentation::updateMotionMask(const DetectionHistory& history) {
    cv::absdiff(previous_, current_, motionMask_);
    // Pixels whose gray level changed by more than 20 become 255; the dilate, double erode and
    // dilate then smooth the mask.
    cv::threshold(motionMask_, motionMask_, kMotionThreshold, 255, cv::THRESH_BINARY);
    const cv::Point anchor(-1, -1);
    const cv::Scalar border = cv::morphologyDefaultBorderValue();
    cv::morphologyEx(motionMask_, motionMask_, cv::MORPH_DILATE, largeKernel_, anchor, 1, cv::BORDER_CONSTANT, border);
    cv::morphologyEx(motionMask_, motionMask_, cv::MORPH_ERODE, largeKernel_, anchor, 2, cv::BORDER_CONSTANT, border);
    cv::morphologyEx(motionMask_, motionMask_, cv::MORPH_DILATE, largeKernel_, anchor, 1, cv::BORDER_CONSTANT, border);

    // Without detections the mask holds frame differences only.
    if (history.empty()) {
        return;
    }
    const cv::Rect2f image(0.0f, 0.0f, static_cast<float>(current_.cols), static_cast<float>(current_.rows));
    for (const Detection& detection : history.back()) {
        // Detections are in frame pixels and are scaled to the working image and clipped to it.
        cv::Rect2f box = scaleRect(detection.box, scale_) & image;
        if (detection.classId == ObjectClass::Person) {
            // The ground around the feet: from the bottom square of the box,
            // one box width to each side and half a width below.
            const cv::Rect2f feet(box.x, box.y + box.height - box.width, box.width, box.width);
            // Marks the ground around a person's feet as well as the slightly widened person box.
            setInside(motionMask_, padRect(feet, cv::Rect2f(1.0f, 0.0f, 1.0f, 0.5f), true));
            box = padRect(box, cv::Rect2f(0.08f, 0.0f, 0.08f, 0.0f), true) & image;
        }
        setInside(motionMask_, box);
    }
}

// Blends half intensity with half gradient, blurs it, takes the models' foreground, opens then
// closes it, and returns the component boxes at working scale; foreground_ and inverseForeground_
// are reused as scratch between steps.
std::vector<cv::Rect> CargoSegmentation::segment() {
    QBenchmark::BenchmarkScope scope("process");
    {
        QBenchmark::BenchmarkScope step("sobel");
        gradientMagnitude(current_, foreground_, false);
    }
    {
        QBenchmark::BenchmarkScope step("gaus");
        cv::addWeighted(current_, 0.5, foreground_, 0.5, 0.0, foreground_);
        cv::GaussianBlur(foreground_, blurred_, cv::Size(5, 5), 1.0, 0.0);
    }
    {
        QBenchmark::BenchmarkScope step("bg");
        cargoForegroundMask(blurred_, foreground_, inverseForeground_);
    }
    {
        QBenchmark::BenchmarkScope step("morph");
        const cv::Point anchor(-1, -1);
        const cv::Scalar border = cv::morphologyDefaultBorderValue();
        cv::morphologyEx(foreground_, inverseForeground_, cv::MORPH_OPEN, smallKernel_, anchor, 2,
                         cv::BORDER_CONSTANT, border);
        cv::morphologyEx(inverseForeground_, closed_, cv::MORPH_CLOSE, largeKernel_, anchor, 2, cv::BORDER_CONSTANT,
                         border);
    }
    QBenchmark::BenchmarkScope step("blob");
    return filterComponentsBySize(closed_, cv::Size(3, 3));
}

void CargoSegmentation::cargoForegroundMask(const cv::Mat& image, cv::Mat& foreground, cv::Mat& inverseForeground) {
    cv::bitwise_not(image, inverted_);
    int rounds = 1;
    // Only the first 20 calls after a start or restart run three rounds.
    if (warmupCount_ < kWarmupCalls) {
        rounds = kWarmupRounds;
        ++warmupCount_;
    }
    // The rounds go through each model in one pass: the same updates, with
    // the mask set for each, as one apply after another.
    subtractor_->setMask(motionMask_);
    inverseSubtractor_->setMask(motionMask_);
    subtractor_->applyRepeated(image, foreground, rounds);
    inverseSubtractor_->applyRepeated(inverted_, inverseForeground, rounds);
    // A pixel is foreground when either model marks it.
    cv::bitwise_or(foreground, inverseForeground, foreground);
}

}  // namespace an::core
