#pragma once

// One stream of the library: the first stage of its pipeline (it wraps the
// host's frames) and the owner of every other stage, queue and analytic of
// the stream.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "api/analytic_params.h"
#include "api/api_settings.h"
#include "api/frame_api.h"
#include "api/frame_result.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/pipeline/analytic_factory.h"
#include "src/core/pipeline/announced_mutex.h"
#include "src/core/pipeline/consumer.h"
#include "src/core/pipeline/fps_counter.h"
#include "src/core/pipeline/pipeline_member.h"

namespace an::core {

using FrameApiPtr = std::shared_ptr<an::v1::FrameApi>;

// The chain of one stream, in the order a frame passes it:
//   this controller's thread (host frame -> FrameCore)
//   -> detector stage 0 -> detector stage 1 -> tracker stage
//   -> analytics stage (the added analytics, one thread each, in order)
//   -> callback stage (only with a callback) -> FPS counter.
// Every hand-over waits for room in the next queue, so a slow stage holds
// the frames back up to the host's input queue.
//
// Locks: mutex_ is taken before mutex2_. The operations that change the
// stream (startStream, setStreamSettings, addAnalytic, removeAnalytic, the
// destructor) take both; getCurrentState and getPerformanceStats take mutex2_
// only. The controller's thread holds mutex_ while it hands a frame to
// detector stage 0, but an operation that asks for mutex_ meanwhile wakes it
// and goes first, so no operation waits for the stages to make room. While
// interruptWork_ is raised (during removeAnalytic, and for good once
// destruction began) the thread drops the frames it takes and gives up the
// one it is handing over.
//
// Frames: every frame the host pushed reaches the callback or is dropped
// with a warning "Stream <id>: dropped frame <n>: ..." naming it, also when
// the stream is removed while frames flow (destruction drops the frames
// inside the stages). Frames still in the input queue when the stream is
// removed were never taken: they stay in that queue, which is the host's.
//
// The host's callback runs on the callback stage's thread, one frame at a
// time. It must not block: the frames of the stream wait meanwhile.
class AnalyticsPipelineController : public an::common::Consumer<FrameApiPtr> {
public:
    using Callback = std::function<void(an::v1::FrameResult)>;

    // Names of the stream's parts.
    static constexpr const char* kDetectorModelName = "yolov8n_2025_05_26";
    static constexpr const char* kVehicleTypeModelName = "vehicle_type_analytics_2025_04_11";
    static constexpr int kDetectorCount = 2;

    // Builds every stage of the stream, their queues and processors, and loads
    // the networks (their errors pass through); starts no thread. Throws
    // std::runtime_error when a queue capacity of the settings is below 1.
    // `creator` builds the analytics of addAnalytic (createAnalytic when
    // empty).
    AnalyticsPipelineController(const an::v1::AnalyticsApiSettings& settings, const std::string& streamId,
                                an::v1::StreamSettings streamSettings, Callback callback,
                                std::shared_ptr<EventQueue> eventQueue, AnalyticCreator creator = nullptr);
    // Stops every thread of the stream (the controller's own first, the FPS
    // counter last), drops the frames inside the stages with their warnings
    // (all but those already on their way to the FPS counter after the
    // callback) and releases the stages. Never throws.
    ~AnalyticsPipelineController() override;

    AnalyticsPipelineController(const AnalyticsPipelineController&) = delete;
    AnalyticsPipelineController& operator=(const AnalyticsPipelineController&) = delete;

    // Starts the stages and last the controller's own thread; a second call
    // changes nothing.
    void startStream();
    // Replaces the stream settings; the new calibration reaches the analytics
    // added afterwards (the tracker keeps the one it was built with).
    void setStreamSettings(const an::v1::StreamSettings& settings);
    // Builds the analytic the params name; once it is built, the analytic
    // with the params' id (if any) is removed and the new one is appended to
    // the chain (its thread starts at once). False when the params name no
    // analytic. The analytic's errors pass through. A refused request (false
    // or an error) leaves the stream's analytics as they were.
    bool addAnalytic(const an::v1::AnalyticParams& params);
    // Removes the analytic with the id; an unknown id changes nothing. Frames
    // that reach the controller meanwhile are dropped, each with a warning
    // "Stream <id>: dropped frame <n>: ..." on the stream's logger.
    void removeAnalytic(const std::string& analyticId);

    // The stream id and its analytics (type name and id) in chain order.
    an::v1::StreamState getCurrentState();
    // The FPS counter's figures; every call starts a new measuring period.
    an::v1::StreamPerfStats getPerformanceStats();

    // The controller's thread: wraps one host frame and hands it to detector
    // stage 0. A frame that is null, has an unknown device type or cannot be
    // read safely (format, geometry, planes outside their buffers) is dropped
    // with a warning on the stream's logger; so is every frame it drops
    // otherwise (taken while the analytics are being changed or the stream
    // is being removed, no running first detector stage). A hand-over cut
    // short by interruptWork_ also logs "ERROR: interrup pipeline true".
    void processConsumedValue(FrameApiPtr& frame) override;

    const std::string& streamId() const { return streamId_; }

private:
    // mutex_ for the host's operations: announced, so that the controller's
    // thread, waiting for room with the frame it hands over, steps aside.
    std::unique_lock<AnnouncedMutex> lockForOperation();

    AnnouncedMutex mutex_;
    std::mutex mutex2_;
    std::atomic<bool> interruptWork_{false};
    std::atomic<bool> removing_{false};  // destruction began: the reason given for dropped frames
    std::vector<std::shared_ptr<ProcessorPipelineMember>> detectorPipelineMembers_;
    std::shared_ptr<ProcessorPipelineMember> trackerPipelineMember_;
    std::shared_ptr<AnalyticsCollectionPipelineMember> analyticsCollectionPipelineMember_;
    std::shared_ptr<ProcessorPipelineMember> callbackPipelineMember_;
    std::shared_ptr<FpsCounter> fpsCounter_;
    an::v1::AnalyticsApiSettings apiSettings_;
    an::v1::StreamSettings streamSettings_;
    std::string streamId_;
    std::shared_ptr<EventQueue> eventQueue_;
    std::shared_ptr<spdlog::logger> logger_;
    AnalyticCreator creator_;
};

// Checks a calibration as addStream and setStreamSettings do; throws
// std::runtime_error with the first failure: all nine values 0, the first
// row 0, a value that is not finite, a matrix that cannot be inverted.
void validateCalibration(const an::v1::GroundCalibration& calibration);

}  // namespace an::core
