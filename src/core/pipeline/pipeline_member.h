#pragma once

// Pipeline stages after the controller: each one processes a frame and hands
// it to its output queue. The analytics stage keeps the stream's analytics as
// a chain of members, one thread each.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/pipeline/announced_mutex.h"
#include "src/core/pipeline/consumer.h"

namespace an::core {

class FrameCore;
class FrameProcessor;
class Analytic;

using FramePtr = std::shared_ptr<FrameCore>;
using FrameQueue = an::v1::ThreadSafeQueue<FramePtr>;

// A stage with an output queue. A null output queue ends the frames here.
// Construction does not start the thread.
class PipelineMember : public an::common::Consumer<FramePtr> {
public:
    PipelineMember(std::shared_ptr<FrameQueue> inputQueue, std::shared_ptr<FrameQueue> outputQueue);
    ~PipelineMember() override;

    // Replaces the output queue; a running member is stopped around the
    // change and started again (a frame whose hand-over was still refused is
    // then not handed on). Logs trace lines on the default logger.
    void setOutputQueue(std::shared_ptr<FrameQueue> outputQueue);
    std::shared_ptr<FrameQueue> getOutputQueue() const;

protected:
    // Offers the frame to the queue in attempts of 5 ms while keepTrying()
    // holds; true once the queue took it. A null queue or frame ends the
    // frame here.
    template <class KeepTrying>
    static bool handOver(const FramePtr& frame, const std::shared_ptr<FrameQueue>& queue,
                         KeepTrying&& keepTrying) {
        if (!queue || !frame) {
            return false;
        }
        while (keepTrying()) {
            if (queue->pushWithTimeout(frame, kPushAttempt)) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<FrameQueue> outputQueue_;

private:
    mutable std::mutex outputMutex_;  // guards outputQueue_
};

// Runs one FrameProcessor on every frame, then hands the frame on. A failing
// processor is logged and the frame still goes on.
class ProcessorPipelineMember : public PipelineMember {
public:
    ProcessorPipelineMember(std::shared_ptr<FrameQueue> inputQueue, std::shared_ptr<FrameQueue> outputQueue,
                            std::shared_ptr<FrameProcessor> processor);
    ~ProcessorPipelineMember() override;

    void processConsumedValue(FramePtr& frame) override;

private:
    std::shared_ptr<FrameProcessor> processor_;  // may be null: frames pass unprocessed
    std::atomic<bool> processingEnabled_{true};
};

// Runs one analytic on every frame, records the analytic's id in the frame
// and hands it on. The thread starts when the member is made. A failing
// analytic is logged, its id is not recorded, and the frame still goes on.
class AnalyticPipelineMember : public PipelineMember {
public:
    AnalyticPipelineMember(std::shared_ptr<FrameQueue> inputQueue, std::shared_ptr<FrameQueue> outputQueue,
                           std::shared_ptr<Analytic> analytic, const std::string& typeName);
    ~AnalyticPipelineMember() override;

    void processConsumedValue(FramePtr& frame) override;

    // The analytic's id (empty without an analytic) and its type name.
    std::string getAnalyticId() const;
    std::string getTypeName() const;

private:
    std::shared_ptr<Analytic> analytic_;
    std::string typeName_;
};

// The analytics stage of a stream: passes every frame along the chain of
// analytic members in the order they were added; the last member hands it to
// the output queue the stage had when that member was added. Without
// analytics the stage hands frames straight to its output.
class AnalyticsCollectionPipelineMember : public PipelineMember {
public:
    // Capacity of the input queue of every analytic member.
    static constexpr std::size_t kAnalyticQueueCapacity = 2;

    AnalyticsCollectionPipelineMember(std::shared_ptr<FrameQueue> inputQueue,
                                      std::shared_ptr<FrameQueue> outputQueue);
    ~AnalyticsCollectionPipelineMember() override;

    void processConsumedValue(FramePtr& frame) override;

    // Appends the analytic at the end of the chain in a new member (queue
    // typeName + " pipeline member [" + id + "]", capacity 2) whose thread
    // starts at once. A null analytic throws std::invalid_argument.
    void addAnalytic(std::shared_ptr<Analytic> analytic, const std::string& typeName);
    // Removes the first member whose analytic has the id and closes the chain
    // over the gap; the frames waiting in its queue are dropped, each with a
    // warning "Stream <id>: dropped frame <n>: ..." on the default logger (as
    // is a frame a stopped member was still handing on). An unknown id
    // changes nothing.
    void removeAnalyticById(std::string analyticId);
    // Stops the thread of every member.
    void stopAnalytics();

    // The chain, first to last.
    std::vector<std::shared_ptr<AnalyticPipelineMember>> getAnalyticMembers() const;

private:
    // mutex_ for every caller but the stage's own thread. The caller is
    // announced while it waits, and the stage thread, which takes mutex_ for
    // each offer of a frame, lets it in before its next offer: a chain that
    // stays full cannot keep the callers waiting.
    std::unique_lock<std::mutex> lockAnnounced() const;

    std::vector<std::shared_ptr<AnalyticPipelineMember>> analyticMembers_;
    mutable AnnouncedMutex mutex_;  // guards analyticMembers_
};

}  // namespace an::core
