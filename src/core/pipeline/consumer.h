#pragma once

// One pipeline stage: a thread that takes values from its input queue one at
// a time and hands each to the stage's processing operation.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "api/thread_safe_queue.h"
#include "benchmark/qbenchmark.h"

namespace an::common {

// Log lines of the stage threads, on the default logger. They never throw.
// A value whose processing failed: error level, with the stage name and the
// failure's message.
void logStageFailure(const std::string& stage, const char* what) noexcept;
// A stage asked to stop from its own thread.
void logStopFromOwnThread(const std::string& stage) noexcept;

// A stage thread over an input queue of T.
//
// Life of the thread: start() makes it, stop() clears the running flag and
// joins it; the thread notices the flag within one pop time-out after the
// value in progress. start() and stop() are serialised by their callers.
//
// Failures: nothing leaves the thread. An exception from the processing of
// one value is logged at error level with the stage name and the loop goes on
// with the next value.
//
// Stopping from the stage's own thread (a host callback that tears down its
// own stream) cannot join: the flag is cleared, the thread is detached and a
// warning is logged. The object may then be destroyed while its thread is
// still inside processConsumedValue. This is made safe as follows: every
// start() makes a fresh run flag that the thread holds through a shared
// pointer of its own, together with its own references to the input queue
// and its name; once the processing returns, the loop looks only at these. A
// processConsumedValue that can run outside code (a host callback, an
// analytic) copies what it needs after that code (run flag via currentRun(),
// output queue, processor) into locals before calling it, and touches no
// member afterwards.
template <class T>
class Consumer {
public:
    using Queue = an::v1::ThreadSafeQueue<T>;
    using RunFlag = std::atomic<bool>;

    static constexpr int kDefaultPopTimeoutMs = 10;
    // One offer of a value to a full queue.
    static constexpr std::chrono::milliseconds kPushAttempt{5};

    explicit Consumer(std::shared_ptr<Queue> inputQueue)
        : Consumer(std::move(inputQueue), kDefaultPopTimeoutMs) {}

    Consumer(std::shared_ptr<Queue> inputQueue, int popTimeoutMs)
        : popTimeoutMs_(popTimeoutMs), inputQueue_(std::move(inputQueue)) {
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
        if (run_) {
            run_->store(false);
        }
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
        auto flag = std::make_shared<RunFlag>(true);
        run_ = flag;
        isRunning_.store(true);
        try {
            thread_ = std::thread(&Consumer::run, this, flag, inputQueue_, getName(), popTimeoutMs_);
        } catch (...) {
            flag->store(false);
            isRunning_.store(false);
            throw;
        }
    }

    // Offers the value to the own input queue until it is taken, the
    // consumer stops or the interrupt flag is raised. A stopped consumer
    // drops the value at once.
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
        while (isRunning_.load()) {
            if (inputQueue_->pushWithTimeout(value, kPushAttempt)) {
                return;
            }
        }
    }

    virtual std::shared_ptr<Queue> getInputQueue() const { return inputQueue_; }

    // The stage's work on one value; called by the stage's thread only.
    virtual void processConsumedValue(T& value) = 0;

    // "Consumer of " followed by the input queue's name.
    virtual std::string getName() const { return "Consumer of " + inputQueue_->getName(); }

    bool isRunning() const { return isRunning_.load(); }

protected:
    // The run flag of the run the calling stage thread belongs to. Call it
    // from processConsumedValue before running outside code, and test the
    // copy afterwards instead of isRunning_.
    std::shared_ptr<const RunFlag> currentRun() const { return run_; }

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
    int popTimeoutMs_;
    std::shared_ptr<Queue> inputQueue_;
    std::thread thread_;

private:
    // The body of the stage's thread. After processConsumedValue returns it
    // uses only its arguments: the object may be gone by then (see above).
    void run(std::shared_ptr<const RunFlag> flag, std::shared_ptr<Queue> queue, std::string name,
             int popTimeoutMs) {
        if (!flag->load()) {
            return;
        }
        const std::string scopeKey = "Process Consumer [" + name + "] " +
                                     std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        do {
            try {
                QBenchmark::BenchmarkScope scope(scopeKey);
                scope.nextStep("Queue-Pop");
                if (std::optional<T> value = queue->popWithTimeout(popTimeoutMs)) {
                    scope.nextStep("ProcessConsumedValue");
                    processConsumedValue(*value);
                }
            } catch (const std::exception& e) {
                logStageFailure(name, e.what());
            } catch (...) {
                logStageFailure(name, "unknown exception");
            }
        } while (flag->load());
    }

    std::shared_ptr<RunFlag> run_;
};

}  // namespace an::common
