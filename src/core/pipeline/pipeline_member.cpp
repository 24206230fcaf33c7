#include "src/core/pipeline/pipeline_member.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "benchmark/qbenchmark.h"
#include "common/logging.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/analytic.h"

namespace an::core {

namespace {

constexpr const char* kStoppedBeforeHandingOn = " stopped before handing it on";

void traceDefault(const char* line) noexcept {
    try {
        spdlog::default_logger()->trace(line);
    } catch (...) {
    }
}

}  // namespace

void logDroppedFrame(const FrameCore& frame, const std::string& why) noexcept {
    an::common::logDroppedFrame(frame.streamId_, frame.frameNum_, why);
}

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

void PipelineMember::dropWaitingFrames(const std::string& why) {
    const auto queue = getInputQueue();
    while (auto frame = queue->popWithTimeout(0)) {
        if (*frame) {
            logDroppedFrame(**frame, why);
        }
    }
}

void PipelineMember::handOnWhileRunning(const FramePtr& frame, const std::shared_ptr<FrameQueue>& output,
                                        an::common::StageRun& run, const char* dropMessage, const std::string& name) {
    if (!frame || !output) {
        return;
    }
    if (!handOver(*output, frame, run, [&run] { return !run.on.load(); }) && dropMessage != nullptr) {
        logDroppedFrame(*frame, name + dropMessage);
    }
}

// ---------------------------------------------------------------------------
// ProcessorPipelineMember

ProcessorPipelineMember::ProcessorPipelineMember(std::shared_ptr<FrameQueue> inputQueue,
                                                 std::shared_ptr<FrameQueue> outputQueue,
                                                 std::shared_ptr<FrameProcessor> processor, bool reachedHost)
    : PipelineMember(std::move(inputQueue), std::move(outputQueue)),
      processor_(std::move(processor)),
      reachedHost_(reachedHost) {}

ProcessorPipelineMember::~ProcessorPipelineMember() { stopQuietly(); }

void ProcessorPipelineMember::processConsumedValue(FramePtr& frame) {
    // The processor may run host code that destroys this member (a callback
    // that removes its own stream): everything needed afterwards is copied
    // into locals first, and no member is touched after the processor.
    const auto run = currentRun();
    const auto processor = processor_;
    const auto output = getOutputQueue();
    const std::string name = getName();
    const char* dropMessage = reachedHost_ ? nullptr : kStoppedBeforeHandingOn;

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
    handOnWhileRunning(frame, output, *run, dropMessage, name);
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
    // Stopped while handing the frame on: the analytic is being removed (or
    // its predecessor re-pointed), or the stream is being removed.
    handOnWhileRunning(frame, output, *run, kStoppedBeforeHandingOn, name);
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
        const auto lock = lockAnnounced();
        members.swap(analyticMembers_);
    }
}

void AnalyticsCollectionPipelineMember::processConsumedValue(FramePtr& frame) {
    // No outside code runs on this thread, so members may be used freely.
    //
    // The frame goes to the first analytic member, or to the stage's output
    // when there is none, under mutex_. While this thread waits for room
    // there, a caller of addAnalytic, removeAnalyticById and the others that
    // asks for mutex_ wakes it: the thread steps aside, lets every waiting
    // caller in first (a chain that stays full, for instance while the host's
    // callback is the one changing the analytics, then cannot keep them
    // waiting), and offers the frame again to the chain's first member as it
    // is then. The hand-over ends when this stage stops, and also when the
    // first member stops.
    const auto run = currentRun();
    if (!frame) {
        return;
    }
    const auto stopped = [&run] { return !run->on.load(); };
    std::unique_ptr<QBenchmark::BenchmarkScope> scope;
    while (mutex_.lockTurn(run->waits, stopped)) {
        const std::unique_lock<AnnouncedMutex> lock(mutex_, std::adopt_lock);
        std::shared_ptr<FrameQueue> target;
        std::shared_ptr<AnalyticPipelineMember> first;
        if (analyticMembers_.empty()) {
            target = getOutputQueue();
            if (!target) {
                return;  // no output: the frame ends here
            }
        } else {
            first = analyticMembers_.front();
            if (!scope) {
                scope = std::make_unique<QBenchmark::BenchmarkScope>("process (" + getName() + ")");
            }
            target = first->getInputQueue();
        }
        const auto firstStopped = [&first] { return first && !first->isRunning(); };
        if (handOver(*target, frame, *run,
                     [&] { return stopped() || firstStopped() || mutex_.hasWaiters(); })) {
            return;
        }
        if (firstStopped()) {
            logDroppedFrame(*frame, "the first analytic " + an::common::shown(first->getAnalyticId()) + " stopped before taking it");
            return;
        }
        // Stopped, or a caller waits for mutex_: it goes first.
    }
    logDroppedFrame(*frame, getName() + kStoppedBeforeHandingOn);
}

std::unique_lock<AnnouncedMutex> AnalyticsCollectionPipelineMember::lockAnnounced() const {
    return std::unique_lock<AnnouncedMutex>(mutex_);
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
    removed->dropWaitingFrames("analytic " + an::common::shown(analyticId) + " was removed");
}

void AnalyticsCollectionPipelineMember::stopAnalytics() {
    const auto lock = lockAnnounced();
    for (const auto& member : analyticMembers_) {
        member->stop();
        member->dropWaitingFrames("the stream is being removed");
    }
}

std::vector<std::shared_ptr<AnalyticPipelineMember>> AnalyticsCollectionPipelineMember::getAnalyticMembers() const {
    const auto lock = lockAnnounced();
    return analyticMembers_;
}

}  // namespace an::core
