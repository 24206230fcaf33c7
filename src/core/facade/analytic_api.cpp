/*
 * Serves a set of video streams by id, each run by its own pipeline controller, kept in one map
 * inside the private Impl and guarded by one mutex. The constructor checks the settings and
 * creates one event output queue that every controller built by this object shares. addStream
 * builds a controller without the lock and stores it only if the id is still free; the other
 * stream calls look the id up under the lock and forward to that controller. removeStream and the
 * destructor take controllers out of the map under the lock and destroy them after releasing it. A
 * call on an unknown id does nothing to any stream: some log a warning, addAnalytic returns false
 * and getInputQueue a null pointer.
 */
#include "api/analytic_api.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "benchmark/qbenchmark.h"
#include "api/detail/build_info.h"
#include "common/logging.h"
#include "src/core/pipeline/analytics_pipeline_controller.h"

namespace an::v1 {

namespace {

// Capacity of the single event queue shared by all streams; it is fixed here rather than taken
// from the settings.
constexpr std::size_t kEventQueueCapacity = 100;
constexpr const char* kEventQueueName = "EventQueueFirst";

// Fetched again at each call, so a default logger the host installs later is the one used.
std::shared_ptr<spdlog::logger> defaultLogger() { return spdlog::default_logger(); }

using ControllerPtr = std::unique_ptr<an::core::AnalyticsPipelineController>;

}  // namespace

// The object's state, kept out of the exported header. The members are built
// in this order and destroyed in the reverse one.
class AnalyticApi::Impl {
public:
    // The event queue is created here, once per AnalyticApi, before settings_ is filled, which
    // matches the order the members are declared in.
    explicit Impl(AnalyticsApiSettings settings)
        : eventQueue_(std::make_shared<EventOutputQueue>(kEventQueueCapacity, kEventQueueName)),
          settings_(std::move(settings)) {}

    // Guards streams_ only; settings_ and eventQueue_ are read without it.
    std::mutex mutex_;
    // An entry is inserted with a null value and filled under the same lock, so no other call ever
    // sees a null controller here.
    std::unordered_map<std::string, ControllerPtr> streams_;
    // Shared with every controller and handed to the host by getEventQueue, so it may outlive this
    // object.
    std::shared_ptr<EventOutputQueue> eventQueue_;
    AnalyticsApiSettings settings_;
};

// impl_ exists before the checks, so a throw below destroys it as the constructor unwinds. The
// checks are: a non-empty networksFolderPath and both capacities at least 1; for example a
// queueCapacity of 0 throws with "got 0".
AnalyticApi::AnalyticApi(AnalyticsApiSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
    defaultLogger()->trace("AnalyticApi constructed 1: {}", fmt::ptr(this));
    QBenchmark::BenchmarkScope scope("an::v1::AnalyticApi::AnalyticApi");
    if (impl_->settings_.networksFolderPath.empty()) {
        throw std::runtime_error("networksFolderPath is required: the folder of the model files is not set");
    }
    if (impl_->settings_.queueCapacity < 1) {
        throw std::runtime_error("queueCapacity should be at least 1, got " +
                                 std::to_string(impl_->settings_.queueCapacity));
    }
    if (impl_->settings_.detectorQueueCapacity < 1) {
        throw std::runtime_error("detectorQueueCapacity should be at least 1, got " +
                                 std::to_string(impl_->settings_.detectorQueueCapacity));
    }
    defaultLogger()->trace("AnalyticApi constructed 2: {}", fmt::ptr(this));
}

AnalyticApi::~AnalyticApi() {
    // A throw from logging is swallowed: one escaping the destructor, which is noexcept by
    // default, would end the program.
    try {
        defaultLogger()->trace("AnalyticApi destructed: {}", fmt::ptr(this));
    } catch (...) {
    }
    // The streams leave the map under the lock and are destroyed after it is
    // released: a callback that calls into this object meanwhile finds no
    // stream instead of waiting for the lock while its thread is joined.
    std::unordered_map<std::string, ControllerPtr> streams;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        streams.swap(impl_->streams_);
    }
    // Each controller is destroyed here, before impl_ and its reference to the event queue go when
    // the body ends.
    streams.clear();
}

void AnalyticApi::addStream(const std::string& streamId, const StreamSettings& settings) {
    // Same as the three-argument overload with an empty callback.
    addStream(streamId, settings, FrameResultCallback());
}

void AnalyticApi::addStream(const std::string& streamId, const StreamSettings& settings,
                            FrameResultCallback callback) {
    const auto logger = defaultLogger();
    logger->trace("addStream called on 1: {}", fmt::ptr(this));
    QBenchmark::BenchmarkScope scope("an::v1::AnalyticApi::addStream");
    logger->trace("addStream called on 2: {}", fmt::ptr(this));
    if (streamId.empty()) {
        throw std::runtime_error("streamId should be initialized");
    }
    logger->trace("addStream called on 3: {}", fmt::ptr(this));
    logger->trace("addStream called on 4: {}", fmt::ptr(this));
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        logger->trace("addStream called on 5: {}", fmt::ptr(this));
        // Only an early exit that avoids building a controller for a known id; the lock is
        // released before building, so the insert below checks again.
        if (impl_->streams_.count(streamId) != 0) {
            logger->warn("attempt to add already existing stream");
            return;
        }
    }
    // The controller is built (and its networks loaded) without the lock.
    logger->trace("addStream called on 6: {}", fmt::ptr(this));
    if (settings.calibration) {
        // Calibration, when given, is checked before any controller is built, so nothing is stored
        // if it is refused.
        an::core::validateCalibration(*settings.calibration);
    }
    logger->trace("addStream called on 7: {}", fmt::ptr(this));
    // The controller gets the shared event queue, and the callback is moved into it.
    auto controller = std::make_unique<an::core::AnalyticsPipelineController>(impl_->settings_, streamId, settings,
                                                                              std::move(callback), impl_->eventQueue_);
    logger->trace("addStream called on 8: {}", fmt::ptr(this));
    // Holds a controller that lost the race, so that it is destroyed after the lock is released,
    // as in removeStream.
    ControllerPtr unused;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        logger->trace("++an::AnalyticApi::addStream: {}", an::core::logShown(streamId));
        // Another call may have stored a stream under this id meanwhile: the
        // first one stored stays (its input queue may already be in the
        // host's hands), this one is dropped.
        auto inserted = impl_->streams_.emplace(streamId, nullptr);
        if (inserted.second) {
            inserted.first->second = std::move(controller);
        } else {
            unused = std::move(controller);
        }
        logger->trace("addStream called on 9: {}", fmt::ptr(this));
    }
    if (unused) {
        logger->warn("attempt to add already existing stream");
        unused.reset();
    }
}

void AnalyticApi::startStream(const std::string& streamId) {
    const auto logger = defaultLogger();
    logger->trace("AnalyticApi::startStream++");
    // The controller's startStream runs with this mutex held, so it must not call back into this
    // object on the same thread.
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    const auto found = impl_->streams_.find(streamId);
    if (found == impl_->streams_.end()) {
        logger->warn("AnalyticApi::startStream--");
        return;
    }
    logger->trace("++an::AnalyticApi::startStream: {}", an::core::logShown(streamId));
    found->second->startStream();
    logger->trace("AnalyticApi::startStream--");
}

void AnalyticApi::setStreamSettings(const std::string& streamId, const StreamSettings& settings) {
    const auto logger = defaultLogger();
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    logger->trace("an::AnalyticApi::setStreamSettings++");
    const auto found = impl_->streams_.find(streamId);
    // An unknown id returns quietly, before any calibration check.
    if (found == impl_->streams_.end()) {
        return;
    }
    if (settings.calibration) {
        an::core::validateCalibration(*settings.calibration);
    }
    // Calibration was checked first, so the controller only sees settings that passed
    // validateCalibration.
    found->second->setStreamSettings(settings);
    logger->trace("an::AnalyticApi::setStreamSettings--");
}

void AnalyticApi::removeStream(const std::string& streamId) {
    const auto logger = defaultLogger();
    ControllerPtr removed;
    {
        QBenchmark::BenchmarkScope scope("lock");
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        scope.nextStep("removeStream");
        const auto found = impl_->streams_.find(streamId);
        if (found == impl_->streams_.end()) {
            logger->warn("Attempt to remove non-existent stream: {}", an::core::logShown(streamId));
            return;
        }
        logger->trace("++an::AnalyticApi::removeStream: {}", an::core::logShown(streamId));
        // Moved out before erase so that the controller outlives its map entry and is destroyed
        // below, outside the lock.
        removed = std::move(found->second);
        impl_->streams_.erase(found);
    }
    // Destroyed without the lock: the stream's callback may be calling into
    // this object while its thread is being stopped.
    removed.reset();
    logger->trace("--an::AnalyticApi::removeStream: {}", an::core::logShown(streamId));
}

bool AnalyticApi::addAnalytic(const std::string& streamId, const AnalyticParams& params) {
    QBenchmark::BenchmarkScope scope("an::v1::AnalyticApi::addAnalytic");
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    const auto found = impl_->streams_.find(streamId);
    if (found == impl_->streams_.end()) {
        return false;
    }
    defaultLogger()->trace("++an::AnalyticApi::addAnalytic: {}", an::core::logShown(streamId));
    // For a known stream the result is the controller's own answer.
    return found->second->addAnalytic(params);
}

void AnalyticApi::removeAnalytic(const std::string& streamId, const std::string& analyticId) {
    const auto logger = defaultLogger();
    logger->trace("an::AnalyticApi::removeAnalytic++");
    QBenchmark::BenchmarkScope scope("lock");
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    scope.nextStep("check");
    const auto found = impl_->streams_.find(streamId);
    if (found == impl_->streams_.end()) {
        logger->warn("removeAnalytic failed. StreamId: {} analyticId {}. StreamId not found",
                     an::core::logShown(streamId), an::core::logShown(analyticId));
        return;
    }
    scope.nextStep("remove");
    logger->trace("an::AnalyticApi::removeAnalytic: {}", an::core::logShown(streamId));
    found->second->removeAnalytic(analyticId);
    logger->trace("an::AnalyticApi::removeAnalytic--");
}

std::shared_ptr<FrameInputQueue> AnalyticApi::getInputQueue(const std::string& streamId) {
    QBenchmark::BenchmarkScope scope("an::v1::AnalyticApi::getInputQueue");
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    const auto found = impl_->streams_.find(streamId);
    if (found == impl_->streams_.end()) {
        return nullptr;
    }
    defaultLogger()->trace("++an::AnalyticApi::getInputQueue: {}", an::core::logShown(streamId));
    // The queue is shared, so the host may keep using it after the stream is removed; an unknown
    // id gives a null pointer.
    return found->second->getInputQueue();
}

// No lock: the pointer is set once in Impl's constructor and never replaced.
std::shared_ptr<EventOutputQueue> AnalyticApi::getEventQueue() { return impl_->eventQueue_; }

ApiState AnalyticApi::getCurrentState() {
    const auto logger = defaultLogger();
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    logger->trace("an::AnalyticApi::getCurrentState++");
    ApiState state;
    state.streams.reserve(impl_->streams_.size());
    // One entry per stream, in the map's iteration order, which is not the order the streams were
    // added in.
    for (const auto& entry : impl_->streams_) {
        state.streams.push_back(entry.second->getCurrentState());
    }
    logger->trace("an::AnalyticApi::getCurrentState--");
    return state;
}

ApiPerfStats AnalyticApi::getPerformanceStats() {
    const auto logger = defaultLogger();
    logger->trace("an::AnalyticApi::getPerformanceStats++");
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    ApiPerfStats stats;
    stats.streams.reserve(impl_->streams_.size());
    // Same order rule as getCurrentState; each controller is queried while the mutex is held.
    for (const auto& entry : impl_->streams_) {
        stats.streams.push_back(entry.second->getPerformanceStats());
    }
    logger->trace("an::AnalyticApi::getPerformanceStats--");
    return stats;
}

// Independent of the streams, so no lock is taken.
ProviderInfo AnalyticApi::getProviderInfo() { return an::core::providerInfo(); }

}  // namespace an::v1
