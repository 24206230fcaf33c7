#include "src/core/pipeline/pipeline_member.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "benchmark/qbenchmark.h"
#include "src/core/common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/analytic.h"

namespace an::core {

namespace {

void traceDefault(const char* line) noexcept {
    try {
        spdlog::default_logger()->trace(line);
    } catch (...) {
    }
}

// A frame that leaves the chain without reaching the stream's end, on the
// default logger. The reason may hold a stage's name, and with it an id.
void logDroppedFrame(const FrameCore& frame, const std::string& why) noexcept {
    try {
        spdlog::default_logger()->warn("Stream {}: dropped frame {}: {}", logShown(frame.streamId_), frame.frameNum_,
                                       an::common::withoutControls(why));
    } catch (...) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// PipelineMember

PipelineMember::PipelineMember(std::shared_ptr<FrameQueue> inputQueue, std::shared_ptr<FrameQueue> outputQueue)
    : Consumer(std::move(inputQueue)), outputQueue_(std::move(outputQueue)) {}

PipelineMember::~PipelineMember() { stopQuietly(); }

void PipelineMember::setOutputQueue(std::shared_ptr<FrameQueue> outputQueue) {
    if (isRunning_.load()) {
        traceDefault("PipelineMember::isRunning_ stop");
        stop();
        {
            std::lock_guard<std::mutex> lock(outputMutex_);
            outputQueue_ = std::move(outputQueue);
        }
        start();
        traceDefault("PipelineMember::isRunning_ start");
    } else {
        traceDefault("PipelineMember::NOT isRunning_");
        std::lock_guard<std::mutex> lock(outputMutex_);
        outputQueue_ = std::move(outputQueue);
    }
}

std::shared_ptr<FrameQueue> PipelineMember::getOutputQueue() const {
    std::lock_guard<std::mutex> lock(outputMutex_);
    return outputQueue_;
}

// ---------------------------------------------------------------------------
// ProcessorPipelineMember

ProcessorPipelineMember::ProcessorPipelineMember(std::shared_ptr<FrameQueue> inputQueue,
                                                 std::shared_ptr<FrameQueue> outputQueue,
                                                 std::shared_ptr<FrameProcessor> processor)
    : PipelineMember(std::move(inputQueue), std::move(outputQueue)), processor_(std::move(processor)) {}

ProcessorPipelineMember::~ProcessorPipelineMember() { stopQuietly(); }

void ProcessorPipelineMember::processConsumedValue(FramePtr& frame) {
    // The processor may run host code that destroys this member (a callback
    // that removes its own stream): everything needed afterwards is copied
    // into locals first, and no member is touched after the processor.
    const auto run = currentRun();
    const auto processor = processor_;
    const auto output = getOutputQueue();
    const std::string name = getName();

    if (processor && processingEnabled_.load()) {
        try {
            QBenchmark::BenchmarkScope scope("process (" + name + ")");
            processor->process(frame);
        } catch (const std::exception& e) {
            an::common::logStageFailure(name, e.what());
        } catch (...) {
            an::common::logStageFailure(name, "unknown exception");
        }
    }
    handOver(frame, output, [&run] { return run && run->load(); });
}

// ---------------------------------------------------------------------------
// AnalyticPipelineMember

AnalyticPipelineMember::AnalyticPipelineMember(std::shared_ptr<FrameQueue> inputQueue,
                                               std::shared_ptr<FrameQueue> outputQueue,
                                               std::shared_ptr<Analytic> analytic, const std::string& typeName)
    : PipelineMember(std::move(inputQueue), std::move(outputQueue)),
      analytic_(std::move(analytic)),
      typeName_(typeName) {
    start();
}

AnalyticPipelineMember::~AnalyticPipelineMember() { stopQuietly(); }

void AnalyticPipelineMember::processConsumedValue(FramePtr& frame) {
    const auto run = currentRun();
    const auto analytic = analytic_;
    const auto output = getOutputQueue();
    const std::string name = getName();

    if (analytic) {
        const std::string id = analytic->getId();
        bool processed = false;
        try {
            QBenchmark::BenchmarkScope scope("process (" + name + ")");
            analytic->process(frame);
            processed = true;
        } catch (const std::exception& e) {
            an::common::logStageFailure(name, e.what());
        } catch (...) {
            an::common::logStageFailure(name, "unknown exception");
        }
        if (processed && frame) {
            frame->analyticsPassed_.insert(id);
        }
    }
    if (!handOver(frame, output, [&run] { return run && run->load(); }) && frame && output) {
        // Stopped while handing the frame on: the analytic is being removed
        // (or its predecessor re-pointed), or the stream is being released.
        logDroppedFrame(*frame, name + " stopped before handing it on");
    }
}

std::string AnalyticPipelineMember::getAnalyticId() const { return analytic_ ? analytic_->getId() : std::string(); }

std::string AnalyticPipelineMember::getTypeName() const { return typeName_; }

// ---------------------------------------------------------------------------
// AnalyticsCollectionPipelineMember

AnalyticsCollectionPipelineMember::AnalyticsCollectionPipelineMember(std::shared_ptr<FrameQueue> inputQueue,
                                                                     std::shared_ptr<FrameQueue> outputQueue)
    : PipelineMember(std::move(inputQueue), std::move(outputQueue)) {}

AnalyticsCollectionPipelineMember::~AnalyticsCollectionPipelineMember() {
    stopQuietly();
    // The chain goes next: every member that nobody else holds stops its
    // thread as it is destroyed.
    std::vector<std::shared_ptr<AnalyticPipelineMember>> members;
    {
        std::lock_guard<std::mutex> lock(mutex_.mutex());
        members.swap(analyticMembers_);
    }
}

void AnalyticsCollectionPipelineMember::processConsumedValue(FramePtr& frame) {
    // No outside code runs on this thread, so members may be used freely.
    //
    // The frame goes to the first analytic member, or to the stage's output
    // when there is none. The mutex is taken for one offer at a time rather
    // than for the whole hand-over: a chain that stays full (for instance
    // while the host's callback is the one adding or removing an analytic)
    // then cannot keep addAnalytic and removeAnalyticById waiting for ever.
    // A caller waiting for the mutex is let in before the next offer (a
    // mutex released and at once taken again by the same thread would not
    // let it in). Each offer goes to the chain's current first member. The
    // hand-over ends when this stage stops, and also when the first member
    // stops.
    const auto run = currentRun();
    std::unique_ptr<QBenchmark::BenchmarkScope> scope;
    while (run && run->load()) {
        std::shared_ptr<FrameQueue> target;
        std::shared_ptr<AnalyticPipelineMember> first;
        std::unique_lock<std::mutex> lock(mutex_.mutex());
        if (analyticMembers_.empty()) {
            target = getOutputQueue();
        } else {
            first = analyticMembers_.front();
            if (!scope) {
                scope = std::make_unique<QBenchmark::BenchmarkScope>("process (" + getName() + ")");
            }
            if (!first->isRunning()) {
                return;
            }
            target = first->getInputQueue();
        }
        if (!target || !frame) {
            return;
        }
        if (target->pushWithTimeout(frame, kPushAttempt)) {
            return;
        }
        lock.unlock();
        mutex_.letWaitersIn([&run] { return run->load(); });
    }
}

std::unique_lock<std::mutex> AnalyticsCollectionPipelineMember::lockAnnounced() const {
    return mutex_.lockAnnounced();
}

void AnalyticsCollectionPipelineMember::addAnalytic(std::shared_ptr<Analytic> analytic, const std::string& typeName) {
    if (!analytic) {
        throw std::invalid_argument("AnalyticsCollectionPipelineMember::addAnalytic: null analytic");
    }
    const auto lock = lockAnnounced();
    const auto output = getOutputQueue();
    const std::string id = analytic->getId();
    auto queue = std::make_shared<FrameQueue>(kAnalyticQueueCapacity, typeName + " pipeline member [" + id + "]");
    auto member = std::make_shared<AnalyticPipelineMember>(queue, output, std::move(analytic), typeName);
    if (!analyticMembers_.empty()) {
        analyticMembers_.back()->setOutputQueue(member->getInputQueue());
    }
    analyticMembers_.push_back(std::move(member));
}

void AnalyticsCollectionPipelineMember::removeAnalyticById(std::string analyticId) {
    QBenchmark::BenchmarkScope scope("lock removeAnalyticById");
    std::shared_ptr<AnalyticPipelineMember> removed;
    {
        const auto lock = lockAnnounced();
        scope.nextStep("after lock");
        const auto found = std::find_if(analyticMembers_.begin(), analyticMembers_.end(),
                                        [&](const auto& member) { return member->getAnalyticId() == analyticId; });
        if (found == analyticMembers_.end()) {
            return;
        }
        // The member stops before the one ahead of it is re-pointed past it:
        // a frame it is still handing on then reaches the next member before
        // any frame that skips it, and the order of frames is kept. Its
        // queue and the frames waiting in it go with it.
        removed = std::move(*found);
        removed->stop();
        if (found != analyticMembers_.begin()) {
            (*(found - 1))->setOutputQueue(removed->getOutputQueue());
        }
        analyticMembers_.erase(found);
    }
    // The frames still waiting for the removed analytic end here, each with
    // its message.
    const auto queue = removed->getInputQueue();
    while (auto frame = queue->popWithTimeout(0)) {
        if (*frame) {
            logDroppedFrame(**frame, "analytic " + an::common::shown(analyticId) + " was removed");
        }
    }
}

void AnalyticsCollectionPipelineMember::stopAnalytics() {
    const auto lock = lockAnnounced();
    for (const auto& member : analyticMembers_) {
        member->stop();
    }
}

std::vector<std::shared_ptr<AnalyticPipelineMember>> AnalyticsCollectionPipelineMember::getAnalyticMembers() const {
    const auto lock = lockAnnounced();
    return analyticMembers_;
}

}  // namespace an::core
