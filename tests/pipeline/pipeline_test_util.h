#pragma once

// Building blocks of the pipeline tests: numbered frames, analytics and
// processors that leave a trace in the frames they see, and an FPS counter
// that reports each counted frame.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/frame_api.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/pipeline/fps_counter.h"
#include "src/core/pipeline/pipeline_member.h"
#include "support/core_frames.h"

namespace an::test {

using an::core::FrameCore;
using an::core::FrameQueue;

// The key under which the test steps append their names to a frame.
inline const std::string kTraceKey = "trace";

// A host frame whose Y plane (or single plane) holds the frame number's low
// byte, with timestamp and extraValue set.
inline an::v1::FrameApi makeHostFrame(uint64_t frameNum, uint64_t timestampMs, int32_t extraValue = 1,
                                      an::v1::ImageFormat format = an::v1::ImageFormat::YUV420,
                                      int32_t cols = 32, int32_t rows = 16) {
    an::v1::FrameApi frame(cols, rows, format);
    for (int plane = 0; plane < 3; ++plane) {
        if (frame.buffers[plane].data()) {
            std::memset(frame.buffers[plane].data(), plane == 0 ? static_cast<int>(frameNum & 0xFF) : 128,
                        frame.buffers[plane].size());
        }
    }
    frame.setMetadata("s1", frameNum, extraValue, timestampMs, "tag");
    return frame;
}

inline FramePtr makeFrame(uint64_t frameNum, uint64_t timestampMs, int32_t extraValue = 1,
                          an::v1::ImageFormat format = an::v1::ImageFormat::YUV420, int32_t cols = 32,
                          int32_t rows = 16) {
    return FrameBuilder::fromHost(makeHostFrame(frameNum, timestampMs, extraValue, format, cols, rows)).build();
}

inline void appendTrace(FrameCore& frame, const std::string& name) {
    std::string& trace = frame.metainfo_.extraData_[kTraceKey];
    if (!trace.empty()) trace += ",";
    trace += name;
}

inline std::string traceOf(const FrameCore& frame) {
    const auto found = frame.metainfo_.extraData_.find(kTraceKey);
    return found == frame.metainfo_.extraData_.end() ? std::string() : found->second;
}

// An analytic that appends its id to the frame's trace; the hook runs first
// and may block, throw or check the frame.
class TraceAnalytic : public an::core::Analytic {
public:
    using Hook = std::function<void(FrameCore&)>;

    TraceAnalytic(const std::string& id, Hook hook = nullptr,
                  std::shared_ptr<an::core::EventQueue> events = nullptr)
        : Analytic(id, std::move(events), false, nullptr), hook_(std::move(hook)) {}

    void process(FramePtr& frame) override {
        if (hook_) hook_(*frame);
        appendTrace(*frame, id_);
    }

    // Raises one event for the frame through the base's hand-over.
    void raiseFor(const FrameCore& frame) {
        generateEvent(std::make_shared<an::v1::AnalyticEvent>(an::v1::AnalyticEventType::VehicleStopEvent, 0,
                                                              an::v1::generateUuid(), frame.streamId_, id_,
                                                              frame.extraId_, frame.frameNum_,
                                                              frame.timestampMs_, 0));
    }

private:
    Hook hook_;
};

// A processor with a hook, appending "P" to the trace.
class TraceProcessor : public an::core::FrameProcessor {
public:
    using Hook = std::function<void(FrameCore&)>;
    explicit TraceProcessor(std::string name, Hook hook = nullptr) : name_(std::move(name)), hook_(std::move(hook)) {}
    void process(FramePtr& frame) override {
        if (hook_) hook_(*frame);
        appendTrace(*frame, name_);
    }

private:
    std::string name_;
    Hook hook_;
};

// Collects frames at the end of a queue, for tests that look at one stage.
class FrameSink {
public:
    explicit FrameSink(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
    // The next frame, or null after a generous time.
    FramePtr next() {
        auto value = queue_->popWithTimeout(20000);
        return value ? *value : nullptr;
    }

private:
    std::shared_ptr<FrameQueue> queue_;
};

// An FPS counter that reports every counted frame.
class ReportingFpsCounter : public an::core::FpsCounter {
public:
    ReportingFpsCounter(std::shared_ptr<Queue> queue, Clock clock) : FpsCounter(std::move(queue), std::move(clock)) {}
    ~ReportingFpsCounter() override { stopQuietly(); }

    void processConsumedValue(FramePtr& frame) override {
        FpsCounter::processConsumedValue(frame);
        std::lock_guard<std::mutex> lock(mutex_);
        ++counted_;
        cv_.notify_all();
    }

    bool waitForCount(int count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return counted_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int counted_ = 0;
};

}  // namespace an::test
