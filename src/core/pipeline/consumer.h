#pragma once

// One pipeline stage: a thread that takes values from its input queue one at
// a time and hands each to the stage's processing operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "api/thread_safe_queue.h"
#include "benchmark/qbenchmark.h"
#include "src/core/pipeline/wait_target.h"

namespace spdlog {
class logger;
}

namespace an::common {

// Log lines of the stage threads, on the default logger. They never throw.
// A value whose processing failed: error level, with the stage name and the
// failure's message.
void logStageFailure(const std::string& stage, const char* what) noexcept;
// A stage asked to stop from its own thread.
void logStopFromOwnThread(const std::string& stage) noexcept;
// A frame that leaves the pipeline without reaching the stream's end:
// warning "Stream <id>: dropped frame <n>: <why>", on the given logger or
// the default one. Every frame the library drops gets this line, so that a
// host can account for each frame it pushed.
void logDroppedFrame(const std::string& streamId, uint64_t frameNum, const std::string& why,
                     spdlog::logger* logger = nullptr) noexcept;

// One run of a stage thread, from start() to stop(): its running flag, and
// the queue it is waiting in to hand a value on (see Consumer::handOver).
struct StageRun {
    std::atomic<bool> on{true};
    WaitTarget waits;
};

// A stage thread over an input queue of T.
//
// Life of the thread: start() makes it, stop() clears the running flag and
// joins it. The thread sleeps in its queue until a value or the stop comes
// (no periodic wake-up): stop() wakes it, and it leaves after the value in
// progress. A stop also wakes the thread's hand-over in progress and every
// push into its input queue that waits for this consumer. start() and
// stop() are serialised by their callers.
//
// Failures: nothing leaves the thread. An exception from the processing of
// one value is logged at error level with the stage name and the loop goes on
// with the next value.
//
// Stopping from the stage's own thread (a host callback that tears down its
// own stream) cannot join: the flag is cleared, the thread is detached and a
// warning is logged. The object may then be destroyed while its thread is
// still inside processConsumedValue. This is made safe as follows: every
// start() makes a fresh StageRun that the thread holds through a shared
// pointer of its own, together with its own references to the input queue
// and its name; once the processing returns, the loop looks only at these. A
// processConsumedValue that can run outside code (a host callback, an
// analytic) copies what it needs after that code (its run via currentRun(),
// output queue, processor) into locals before calling it, and touches no
// member afterwards.
template <class T>
class Consumer {
public:
    using Queue = an::v1::ThreadSafeQueue<T>;

    // One offer of a value in pushInterruptible, whose interrupt flag nobody
    // signals: the flag is tested between offers.
    static constexpr std::chrono::milliseconds kPushAttempt{5};

    explicit Consumer(std::shared_ptr<Queue> inputQueue) : inputQueue_(std::move(inputQueue)) {
        if (!inputQueue_) {
            throw std::invalid_argument("Consumer needs an input queue");
        }
    }

    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // Every derived class stops the thread in its own destructor, before its
    // parts go away; this is only the last resort that keeps a forgotten
    // thread from terminating the process.
    virtual ~Consumer() { stopQuietly(); }

    // Stops and joins the thread when running; nothing otherwise. From the
    // stage's own thread: clears the flag and detaches the thread.
    virtual void stop() {
        if (!isRunning_.exchange(false)) {
            return;
        }
        run_->on.store(false);
        run_->waits.wake();
        // The thread's own pop, and the pushes that wait for this consumer.
        inputQueue_->wakeWaiters();
        if (!thread_.joinable()) {
            return;
        }
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
            logStopFromOwnThread(getName());
            return;
        }
        thread_.join();
    }

    // Starts the thread when not running. When no thread can be made, the
    // consumer stays stopped and the std::system_error passes to the caller.
    virtual void start() {
        if (isRunning_.load()) {
            return;
        }
        if (thread_.joinable()) {
            // Left over from a run stopped from its own thread.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
        auto run = std::make_shared<StageRun>();
        run_ = run;
        isRunning_.store(true);
        try {
            thread_ = std::thread(&Consumer::run, this, run, inputQueue_, getName());
        } catch (...) {
            run->on.store(false);
            isRunning_.store(false);
            throw;
        }
    }

    // Offers the value to the own input queue until it is taken, the
    // consumer stops or the interrupt flag is raised. A stopped consumer
    // drops the value at once. A stop is noticed at once; the interrupt flag
    // is the caller's, so it is tested between offers of kPushAttempt.
    virtual void pushInterruptible(T value, std::atomic<bool>& interrupt) {
        if (!isRunning_.load()) {
            return;
        }
        while (!interrupt.load()) {
            if (inputQueue_->pushWithTimeout(value, kPushAttempt)) {
                return;
            }
            if (!isRunning_.load()) {
                return;
            }
        }
    }

    // Offers the value to the own input queue until it is taken or the
    // consumer stops. A stopped consumer drops the value at once.
    virtual void push(T value) {
        inputQueue_->pushUnless(value, [this] { return !isRunning_.load(); });
    }

    virtual std::shared_ptr<Queue> getInputQueue() const { return inputQueue_; }

    // The stage's work on one value; called by the stage's thread only.
    virtual void processConsumedValue(T& value) = 0;

    // "Consumer of " followed by the input queue's name.
    virtual std::string getName() const { return "Consumer of " + inputQueue_->getName(); }

    bool isRunning() const { return isRunning_.load(); }

protected:
    // The run the calling stage thread belongs to (never null). Call it from
    // processConsumedValue before running outside code, and test the copy
    // afterwards instead of isRunning_.
    std::shared_ptr<StageRun> currentRun() const { return run_; }

    // Hands `value` to `queue` (the next stage's input), waiting for room
    // until `giveUp()` holds: true once the queue took it. The wait is named
    // in the run, so that stopping this stage wakes it; whoever else makes
    // giveUp() true wakes the queue (the next stage's stop does). giveUp is
    // tested first, and under the queue's mutex (see pushUnless).
    template <class Value, class GiveUp>
    static bool handOver(an::v1::ThreadSafeQueue<Value>& queue, const Value& value, StageRun& run, GiveUp giveUp) {
        const WaitTarget::Scope waiting(run.waits, queue);
        return queue.pushUnless(value, giveUp);
    }

    // stop() for destructors: never throws.
    void stopQuietly() noexcept {
        try {
            stop();
        } catch (...) {
            // A failed join leaves the thread detached rather than ending the process.
            if (thread_.joinable()) {
                thread_.detach();
            }
        }
    }

    std::atomic<bool> isRunning_{false};
    std::shared_ptr<Queue> inputQueue_;
    std::thread thread_;

private:
    // The body of the stage's thread. After processConsumedValue returns it
    // uses only its arguments: the object may be gone by then (see above).
    void run(std::shared_ptr<StageRun> stageRun, std::shared_ptr<Queue> queue, std::string name) {
        const StageRun& flags = *stageRun;
        if (!flags.on.load()) {
            return;
        }
        const std::string scopeKey = "Process Consumer [" + name + "] " +
                                     std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        do {
            try {
                QBenchmark::BenchmarkScope scope(scopeKey);
                scope.nextStep("Queue-Pop");
                if (std::optional<T> value = queue->popUnless([&flags] { return !flags.on.load(); })) {
                    scope.nextStep("ProcessConsumedValue");
                    processConsumedValue(*value);
                }
            } catch (const std::exception& e) {
                logStageFailure(name, e.what());
            } catch (...) {
                logStageFailure(name, "unknown exception");
            }
        } while (flags.on.load());
    }

    // A stopped run until start(): processConsumedValue called outside a run
    // hands nothing on.
    std::shared_ptr<StageRun> run_ = stoppedRun();

    static std::shared_ptr<StageRun> stoppedRun() {
        auto run = std::make_shared<StageRun>();
        run->on.store(false);
        return run;
    }
};

}  // namespace an::common
