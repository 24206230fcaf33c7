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

    // Drops the frames waiting in the input queue, each with a warning
    // "Stream <id>: dropped frame <n>: <why>" on the default logger. For a
    // stopped member whose stages before it are stopped too, when its frames
    // will not be processed any more (the stream or the analytic is being
    // removed).
    void dropWaitingFrames(const std::string& why);

protected:
    // Hands the frame on to `output` while the run lasts (PipelineMember's
    // hand-over of every frame). A frame that cannot be handed on because
    // the run ended is dropped with its warning, `dropMessage` naming the
    // stage, unless `dropMessage` is null. A null output ends the frame here
    // without a message.
    static void handOnWhileRunning(const FramePtr& frame, const std::shared_ptr<FrameQueue>& output,
                                   an::common::StageRun& run,
                                   const char* dropMessage, const std::string& name);

    std::shared_ptr<FrameQueue> outputQueue_;

private:
    mutable std::mutex outputMutex_;  // guards outputQueue_
};

// A frame dropped by a member's drain (dropWaitingFrames) or cut-short
// hand-over, on the default logger.
void logDroppedFrame(const FrameCore& frame, const std::string& why) noexcept;

// Runs one FrameProcessor on every frame, then hands the frame on. A failing
// processor is logged and the frame still goes on. A frame the member stops
// before handing on is dropped with its warning, unless the member's frames
// have already reached the host (`reachedHost`: the callback stage, whose
// frames only go on to the FPS counter).
class ProcessorPipelineMember : public PipelineMember {
public:
    ProcessorPipelineMember(std::shared_ptr<FrameQueue> inputQueue, std::shared_ptr<FrameQueue> outputQueue,
                            std::shared_ptr<FrameProcessor> processor, bool reachedHost = false);
    ~ProcessorPipelineMember() override;

    void processConsumedValue(FramePtr& frame) override;

private:
    std::shared_ptr<FrameProcessor> processor_;  // may be null: frames pass unprocessed
    std::atomic<bool> processingEnabled_{true};
    const bool reachedHost_;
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
    // Stops the thread of every member, in chain order, and drops the frames
    // waiting for each (dropWaitingFrames), so that nothing is left in the
    // chain: the stream is being removed.
    void stopAnalytics();

    // The chain, first to last.
    std::vector<std::shared_ptr<AnalyticPipelineMember>> getAnalyticMembers() const;

private:
    // mutex_ for every caller but the stage's own thread. The caller is
    // announced while it waits, and the stage thread, which holds mutex_
    // while it waits for room at the first analytic, steps aside for it: a
    // chain that stays full cannot keep the callers waiting.
    std::unique_lock<AnnouncedMutex> lockAnnounced() const;

    std::vector<std::shared_ptr<AnalyticPipelineMember>> analyticMembers_;
    mutable AnnouncedMutex mutex_;  // guards analyticMembers_
};

}  // namespace an::core
