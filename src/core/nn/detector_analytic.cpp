/*
 * DetectorAnalytic wraps one Detector as a pipeline stage. Construction checks the instance index
 * against the count before any model is read. In process, instance 0 first decides from frame time
 * and image presence whether a frame is picked and which instance gets it, writing that into the
 * frame. Each instance then runs its Detector only on frames whose detectorIndex_ equals its own
 * index. The picking state (tLastInference_, nextIndex_) is used only by instance 0, and every
 * exception is caught and logged here.
 */
#include "src/core/nn/detector_analytic.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/nn/detector.h"

namespace an::core {

namespace {

// Not "FireDetector", so remapClassId maps this detector's class indices to the road-user classes.
constexpr const char* kDetectorName = "VinoDetectorKT";

// Frame time credited to a frame that jumped back in time, so that it is
// picked at once.
constexpr double kBackwardsJumpInterval = 1.09;

// For example, index 2 with count 2 is refused, since valid indices run from 0 to count - 1.
void checkInstance(int32_t index, int32_t count) {
    if (count < 1 || index < 0 || index >= count) {
        throw std::runtime_error(fmt::format(
            "DetectorAnalytic: instance index {} of {} is invalid, need count >= 1 and 0 <= index < count", index,
            count));
    }
}

std::shared_ptr<spdlog::logger> loggerOrDefault(std::shared_ptr<spdlog::logger> logger) {
    return logger ? std::move(logger) : getOrCreateLogger("Detector");
}

}  // namespace

DetectorAnalytic::DetectorAnalytic(std::shared_ptr<spdlog::logger> logger, const std::string& networksFolderPath,
                                   const std::string& networkName, int32_t networkType, int32_t detectorOption,
                                   float confThreshold, std::map<int32_t, float> classThresholds, int32_t index,
                                   int32_t count)
    : logger_(loggerOrDefault(std::move(logger))),
      // The instance is checked before the model is read.
      detector_((checkInstance(index, count),
                 std::make_shared<Detector>(networksFolderPath, networkName, networkType, detectorOption,
                                            confThreshold, kDetectorName, std::move(classThresholds)))),
      index_(index),
      count_(count) {
    logger_->info("Detector Created");
}

DetectorAnalytic::DetectorAnalytic(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Detector> detector,
                                   int32_t index, int32_t count)
    : logger_(loggerOrDefault(std::move(logger))), detector_(std::move(detector)), index_(index), count_(count) {
    // The instance is checked before the detector, so a bad index is reported even when the
    // detector is also null.
    checkInstance(index, count);
    if (!detector_) {
        throw std::runtime_error("DetectorAnalytic: no detector given");
    }
    logger_->info("Detector Created");
}

DetectorAnalytic::~DetectorAnalytic() = default;

void DetectorAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    // Returning here keeps the catch handlers below from reading through a null frame.
    if (!frame) return;
    try {
        if (index_ == 0) {
            labelFrame(*frame);
        }
        // detect also runs on unpicked frames whose index matches; it clears detected_ for them.
        if (frame->detectorIndex_ == index_) {
            detector_->detect(frame);
        }
    } catch (const std::exception& e) {
        logger_->error("DetectorAnalytic: detection failed on frame {} of stream {}: {}", frame->frameNum_,
                       logShown(frame->streamId_), e.what());
    } catch (...) {
        logger_->error("DetectorAnalytic: detection failed on frame {} of stream {}: unknown exception",
                       frame->frameNum_, logShown(frame->streamId_));
    }
}

void DetectorAnalytic::labelFrame(FrameCore& frame) {
    const double t = frame.getTimestampSec();
    double dt = t - tLastInference_;
    if (dt < 0) {
        logger_->warn(
            "DetectorAnalytic: labelFrame tLastInference: {}, tFrame: {} \"remoteTaskId\": {}, \"frameNum_\": "
            "\"{}\"",
            tLastInference_, t, logShown(frame.streamId_), frame.frameNum_);
        // A backwards jump restarts the clock at this frame's time. For example, last pick 10.0
        // and frame 4.0 gives dt -6; the dt is then set to 1.09, which exceeds 0.09, so the frame
        // is picked if it has an image.
        tLastInference_ = t;
        dt = kBackwardsJumpInterval;
    }

    bool hasImage = false;
    try {
        hasImage = !frame.getFrameCpu().empty();
        if (!hasImage) {
            logger_->warn("DetectorAnalytic: frame->getFrameCpu().empty()");
        }
    } catch (const std::exception& e) {
        // A frame in device memory has no main-memory image in this build:
        // it passes on without inference.
        logger_->warn("DetectorAnalytic: frame {} of stream {} has no main-memory image: {}", frame.frameNum_,
                      logShown(frame.streamId_), e.what());
    }

    // For example, with the last pick at 1.00, a frame at 1.05 is skipped and one at 1.10 is
    // picked. A frame without an image leaves tLastInference_ unchanged.
    if (dt > kPickInterval && hasImage) {
        frame.labeled_ = true;
        tLastInference_ = t;
        frame.detectorIndex_ = nextIndex_;
        // The picked frames are dealt round-robin; with count 2, nextIndex_ goes 0, 1, 0, 1.
        nextIndex_ = (nextIndex_ + 1) % count_;
    }
}

}  // namespace an::core
