#include "src/core/pipeline/analytics_pipeline_controller.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "benchmark/qbenchmark.h"
#include "common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/pipeline/callback_analytic.h"
#include "src/core/nn/classifier.h"
#include "src/core/nn/detector_analytic.h"
#include "src/core/nn/network.h"
#include "src/core/frame/ground_calibration.h"
#include "src/core/tracking/tracker_analytic.h"

namespace an::core {

namespace {

using an::v1::DeviceType;

// Why the controller's thread drops a frame while interruptWork_ is raised.
constexpr const char* kChangingAnalytics = "the stream's analytics are being changed";
constexpr const char* kRemovingStream = "the stream is being removed";

constexpr int32_t kDetectorNetworkType = 2;
constexpr int32_t kDetectorOption = 0;
constexpr float kDetectorConfThreshold = 0.36f;
constexpr int kVehicleTypeInputSize = 128;

void trace(const char* line) { spdlog::default_logger()->trace(line); }

std::size_t checkedCapacity(int32_t capacity, const char* name) {
    if (capacity < 1) {
        throw std::runtime_error(std::string(name) + " should be at least 1, got " + std::to_string(capacity));
    }
    return static_cast<std::size_t>(capacity);
}

std::shared_ptr<FrameQueue> makeFrameQueue(std::size_t capacity, const std::string& name) {
    return std::make_shared<FrameQueue>(capacity, name);
}

// The per-class thresholds handed to the detector (class 0: 0.75, class 2:
// 0.8). The detector keeps them but does not consult them: every class but
// Animal is judged by kDetectorConfThreshold.
std::map<int32_t, float> detectorClassThresholds() { return {{0, 0.75f}, {2, 0.8f}}; }

// The detector step of detector stage `index` of kDetectorCount; loads the
// detector network.
std::shared_ptr<FrameProcessor> makeDetectorStep(const an::v1::AnalyticsApiSettings& settings, int index) {
    return std::make_shared<DetectorAnalytic>(getOrCreateLogger("Detector"), settings.networksFolderPath,
                                              AnalyticsPipelineController::kDetectorModelName,
                                              kDetectorNetworkType, kDetectorOption, kDetectorConfThreshold,
                                              detectorClassThresholds(), index,
                                              AnalyticsPipelineController::kDetectorCount);
}

}  // namespace

void validateCalibration(const an::v1::GroundCalibration& calibration) {
    const auto& h = calibration.homography;
    bool allZero = true;
    for (float value : h) {
        allZero = allZero && value == 0.0f;
    }
    if (allZero) {
        throw std::runtime_error("Calibration coordinates should not be all equal to zero");
    }
    if (h[0] == 0.0f && h[1] == 0.0f && h[2] == 0.0f) {
        throw std::runtime_error("First 3 parameters of matrix cause crashes in underlying math operations");
    }
    for (float value : h) {
        if (!std::isfinite(value)) {
            throw std::runtime_error("Calibration coordinates should be finite numbers");
        }
    }
    // The same test the ground calibration applies before it uses a matrix.
    cv::Mat matrix(3, 3, CV_32F);
    for (int i = 0; i < 9; ++i) {
        matrix.at<float>(i / 3, i % 3) = h[static_cast<std::size_t>(i)];
    }
    cv::Mat inverse;
    if (cv::invert(matrix, inverse, cv::DECOMP_LU) == 0.0 || !cv::checkRange(inverse)) {
        throw std::runtime_error("Calibration matrix should be invertible");
    }
}

AnalyticsPipelineController::AnalyticsPipelineController(const an::v1::AnalyticsApiSettings& settings,
                                                         const std::string& streamId,
                                                         an::v1::StreamSettings streamSettings, Callback callback,
                                                         std::shared_ptr<EventQueue> eventQueue,
                                                         AnalyticCreator creator)
    : Consumer(std::make_shared<Queue>(checkedCapacity(settings.queueCapacity, "queueCapacity"),
                                       "AnalyticsPipelineControllerQueue [" + streamId + "]")),
      apiSettings_(settings),
      streamSettings_(std::move(streamSettings)),
      streamId_(streamId),
      eventQueue_(std::move(eventQueue)),
      creator_(creator ? std::move(creator) : AnalyticCreator(&createAnalytic)) {
    const std::size_t capacity = static_cast<std::size_t>(apiSettings_.queueCapacity);
    const std::size_t detectorCapacity =
        checkedCapacity(apiSettings_.detectorQueueCapacity, "detectorQueueCapacity");
    // spdlog writes a logger's name into every line as it is: the stream id
    // goes into the names of the stream's loggers without control characters.
    logger_ = getOrCreateLogger("Pipeline " + an::common::withoutControls(streamId_));
    // OpenCV's parallel loops run on the calling thread: on the stage threads,
    // and already here, where opening the networks runs each of them once.
    cv::setNumThreads(0);

    QBenchmark::BenchmarkScope scope("prepare");
    auto trackerQueue = makeFrameQueue(capacity, "Tracker queue [" + streamId_ + "]");
    auto analyticsQueue = makeFrameQueue(capacity, "AnalyticsPipeline queue [" + streamId_ + "]");
    auto fpsQueue = makeFrameQueue(capacity, "FpsCounter queue [" + streamId_ + "]");

    scope.nextStep("init detectors");
    logger_->debug("loading detector");
    for (int i = 0; i < kDetectorCount; ++i) {
        auto queue = makeFrameQueue(detectorCapacity, "Detector " + std::to_string(i) + " queue [" + streamId_ + "]");
        auto member =
            std::make_shared<ProcessorPipelineMember>(queue, trackerQueue, makeDetectorStep(apiSettings_, i));
        detectorPipelineMembers_.push_back(std::move(member));
        if (i > 0) {
            detectorPipelineMembers_[static_cast<std::size_t>(i - 1)]->setOutputQueue(queue);
        }
    }

    logger_->debug("loading tracker");
    scope.nextStep("init tracker");
    std::shared_ptr<GroundCalibration> calibration;
    if (streamSettings_.calibration) {
        calibration = std::make_shared<GroundCalibration>(streamSettings_.calibration);
    }
    auto classifier = std::make_shared<CarClassifier>(makeNetworkSettings(
        apiSettings_.networksFolderPath, kVehicleTypeModelName, kVehicleTypeInputSize, kVehicleTypeInputSize,
        OPENVINO));
    auto tracker =
        std::make_shared<TrackerAnalytic>(getOrCreateLogger("Tracker"), classifier, std::move(calibration));
    trackerPipelineMember_ =
        std::make_shared<ProcessorPipelineMember>(trackerQueue, analyticsQueue, std::move(tracker));

    scope.nextStep("init post");
    analyticsCollectionPipelineMember_ = std::make_shared<AnalyticsCollectionPipelineMember>(analyticsQueue, fpsQueue);
    if (callback) {
        auto callbackQueue = makeFrameQueue(capacity, "Callback queue [" + streamId_ + "]");
        analyticsCollectionPipelineMember_->setOutputQueue(callbackQueue);
        auto callbackAnalytic = std::make_shared<CallbackAnalytic>(std::move(callback));
        // Its frames have reached the host once the callback ran.
        callbackPipelineMember_ = std::make_shared<ProcessorPipelineMember>(callbackQueue, fpsQueue,
                                                                            std::move(callbackAnalytic), true);
    }

    scope.nextStep("init fps counter");
    fpsCounter_ = std::make_shared<FpsCounter>(fpsQueue);
}

AnalyticsPipelineController::~AnalyticsPipelineController() {
    constexpr const char* kPrefix = "AnalyticsPipelineController::~AnalyticsPipelineController";
    try {
        auto log = [kPrefix](const char* step) { spdlog::default_logger()->trace("{}{}", kPrefix, step); };
        // Every frame inside the stream is dropped with its message: each
        // stage is stopped after the ones before it, so nothing enters its
        // queue any more, and the frames waiting there are named. The frames
        // left in the input queue belong to the host, who holds that queue.
        const auto stopAndDrop = [](PipelineMember& member) {
            member.stop();
            member.dropWaitingFrames(kRemovingStream);
        };
        log("++");
        removing_.store(true);
        interruptWork_.store(true);
        log("  interruptWork_ = true");
        const std::lock_guard<AnnouncedMutex> lock(mutex_);
        log("  lock(mutex_)");
        const std::lock_guard<std::mutex> lock2(mutex2_);
        log("  lock(mutex2_)");
        log("  stop()");
        stop();
        for (const auto& member : detectorPipelineMembers_) {
            log("  detectorPipelineMember->stop()");
            stopAndDrop(*member);
        }
        log("  trackerPipelineMember_->stop");
        stopAndDrop(*trackerPipelineMember_);
        log("  analyticsCollectionPipelineMember_->stop");
        stopAndDrop(*analyticsCollectionPipelineMember_);
        log("  analyticsCollectionPipelineMember_->stopAnalytics");
        analyticsCollectionPipelineMember_->stopAnalytics();
        log("  if (callbackPipelineMember_)");
        if (callbackPipelineMember_) {
            log("  callbackPipelineMember_->stop()");
            stopAndDrop(*callbackPipelineMember_);
        }
        log("  if (callbackPipelineMember_) exit");
        log("--");
        // The frames still waiting for the FPS counter have been through the
        // whole stream (and the host's callback): they are not dropped ones.
        fpsCounter_->stop();
        log("  fpsCounter_->stop()");
    } catch (const std::exception& e) {
        try {
            spdlog::default_logger()->trace("CATCHED: {}", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    // The members go next; each stage that is still running (after a failure
    // above) stops itself as it is destroyed.
    stopQuietly();
}

std::unique_lock<AnnouncedMutex> AnalyticsPipelineController::lockForOperation() {
    return std::unique_lock<AnnouncedMutex>(mutex_);
}

void AnalyticsPipelineController::startStream() {
    auto lock = lockForOperation();
    std::lock_guard<std::mutex> lock2(mutex2_);
    for (const auto& member : detectorPipelineMembers_) {
        member->start();
    }
    trackerPipelineMember_->start();
    analyticsCollectionPipelineMember_->start();
    if (callbackPipelineMember_) {
        callbackPipelineMember_->start();
    }
    fpsCounter_->start();
    start();
}

void AnalyticsPipelineController::setStreamSettings(const an::v1::StreamSettings& settings) {
    auto lock = lockForOperation();
    std::lock_guard<std::mutex> lock2(mutex2_);
    streamSettings_ = settings;
}

bool AnalyticsPipelineController::addAnalytic(const an::v1::AnalyticParams& params) {
    auto lock = lockForOperation();
    trace("AnalyticsPipelineController::addAnalytic lock2(mutex_)");
    std::lock_guard<std::mutex> lock2(mutex2_);
    trace("AnalyticsPipelineController::addAnalytic lock2(mutex2_)");

    // The new analytic is built first: a request its constructor refuses (or
    // that names no analytic) leaves a running analytic of that id as it was.
    AnalyticSpecificParams specific(params);
    AnalyticBuildContext context;
    context.eventQueue = eventQueue_;
    context.logger = getOrCreateLogger(an::common::withoutControls(streamId_));
    if (streamSettings_.calibration) {
        context.calibration = std::make_shared<GroundCalibration>(streamSettings_.calibration);
    }
    context.networksFolderPath = apiSettings_.networksFolderPath;
    context.reservedText1 = apiSettings_.reservedText1;
    context.reservedText2 = apiSettings_.reservedText2;

    std::shared_ptr<Analytic> analytic = creator_(specific, context);
    if (!analytic) {
        trace("AnalyticsPipelineController::addAnalytic--");
        logger_->error("Unknown analytic type");
        return false;
    }
    // Ready: the analytic of that id, if any, gives way to it.
    analyticsCollectionPipelineMember_->removeAnalyticById(params.analyticId);
    trace("analyticsCollectionPipelineMember_->removeAnalyticById");
    analyticsCollectionPipelineMember_->addAnalytic(std::move(analytic), analyticTypeToString(specific.type));
    trace("AnalyticsPipelineController::addAnalytic--");
    return true;
}

void AnalyticsPipelineController::removeAnalytic(const std::string& analyticId) {
    QBenchmark::BenchmarkScope scope("lock1 removeAnalytic");
    trace("AnalyticsPipelineController::removeAnalytic++");
    // The flag is lowered again on every way out, exceptions included.
    struct LowerFlag {
        std::atomic<bool>& flag;
        ~LowerFlag() { flag.store(false); }
    };
    interruptWork_.store(true);
    LowerFlag lower{interruptWork_};
    auto lock = lockForOperation();
    scope.nextStep("lock2 removeAnalytic");
    std::lock_guard<std::mutex> lock2(mutex2_);
    scope.nextStep("removeAnalyticById");
    analyticsCollectionPipelineMember_->removeAnalyticById(analyticId);
    interruptWork_.store(false);
    trace("AnalyticsPipelineController::removeAnalytic--");
}

an::v1::StreamState AnalyticsPipelineController::getCurrentState() {
    std::lock_guard<std::mutex> lock2(mutex2_);
    an::v1::StreamState state;
    state.streamId = streamId_;
    for (const auto& member : analyticsCollectionPipelineMember_->getAnalyticMembers()) {
        state.analytics.push_back(an::v1::AnalyticState{member->getTypeName(), member->getAnalyticId()});
    }
    return state;
}

an::v1::StreamPerfStats AnalyticsPipelineController::getPerformanceStats() {
    FpsStats fps;
    {
        std::lock_guard<std::mutex> lock2(mutex2_);
        fps = fpsCounter_->getStats();
    }
    an::v1::StreamPerfStats stats;
    stats.streamId = streamId_;
    stats.avgFps = static_cast<double>(fps.avgFps);
    stats.recentFps = static_cast<double>(fps.recentFps);
    stats.recentValueRate = static_cast<double>(fps.recentValueRate);
    stats.maxTimestampGapMs = fps.maxTimestampGapMs;
    stats.totalFrames = fps.totalFrames;
    stats.cols = fps.cols;
    stats.rows = fps.rows;
    stats.detectedFrames = fps.detectedFrames;
    stats.failedDetections = fps.failedDetections;
    stats.keptDetections = fps.keptDetections;
    stats.startedTracks = fps.startedTracks;
    stats.failedClassifications = fps.failedClassifications;
    for (const auto& [network, counts] : fps.classifications) {
        stats.classifiers.push_back(an::v1::ClassifierPerfStats{network, counts.crops, counts.failed});
    }
    return stats;
}

void AnalyticsPipelineController::processConsumedValue(FrameApiPtr& frame) {
    if (!frame) {
        logger_->warn("Stream {}: dropped an empty frame pointer", logShown(streamId_));
        return;
    }
    // Every frame this thread drops leaves one message, so that a host can
    // account for each frame it pushed (its callback, or a message).
    const auto dropped = [&](const std::string& why) {
        an::common::logDroppedFrame(streamId_, frame->frameNum, why, logger_.get());
    };
    const auto interrupted = [this] { return removing_.load() ? kRemovingStream : kChangingAnalytics; };
    if (interruptWork_.load()) {
        dropped(interrupted());
        return;
    }
    if (frame->device != DeviceType::CPU && frame->device != DeviceType::GPU) {
        dropped("unknown device type " + std::to_string(static_cast<int32_t>(frame->device)));
        return;
    }
    // The frame's own checks (format, geometry, planes inside the buffers).
    std::shared_ptr<FrameCore> core;
    try {
        core = std::make_shared<FrameCore>(*frame);
    } catch (const std::exception& e) {
        dropped(e.what());
        return;
    }

    // mutex_ is held while the frame waits for room at detector stage 0. An
    // operation that asks for mutex_ meanwhile wakes this thread, which steps
    // aside and takes its next turn once no operation waits; raising
    // interruptWork_ (followed by taking mutex_) or stopping detector stage 0
    // or this thread ends the hand-over. Destruction, which raises the flag
    // and then holds mutex_ while it joins this thread, is never waited for.
    const auto run = currentRun();
    const auto cutShort = [this, &run] { return interruptWork_.load() || !run->on.load(); };
    if (detectorPipelineMembers_.empty()) {
        dropped("the stream has no detector stage");
        return;
    }
    const auto& first = detectorPipelineMembers_.front();
    const auto queue = first->getInputQueue();
    const auto firstStopped = [&first] { return !first->isRunning(); };
    bool offered = false;
    while (mutex_.lockTurn(run->waits, cutShort)) {
        const std::unique_lock<AnnouncedMutex> lock(mutex_, std::adopt_lock);
        if (firstStopped()) {
            dropped("the first detector stage is not running");
            return;
        }
        if (cutShort()) {
            break;
        }
        offered = true;
        if (handOver(*queue, core, *run, [&] { return cutShort() || firstStopped() || mutex_.hasWaiters(); })) {
            return;
        }
        // Cut short, detector stage 0 stopped, or an operation waits for
        // mutex_ and goes first.
    }
    if (offered && interruptWork_.load()) {
        logger_->critical("ERROR: interrup pipeline {}", interruptWork_.load());
    }
    dropped(interrupted());
}

}  // namespace an::core
