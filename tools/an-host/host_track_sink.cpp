/*
 * Handles the per-frame callbacks: each result is written as a tracks line and handed to the
 * annotator, then counted on its stream, its time stamped, and the waiting thread woken. One mutex
 * guards the last-return time and the first error; the count is atomic.
 */
#include "tools/an-host/host_track_sink.h"

#include <exception>

#include "tools/an-host/host_annotate.h"
#include "tools/an-host/host_output.h"

namespace an::host {

void TrackSink::onFrame(StreamRun& stream, const an::v1::FrameResult& result) {
    try {
        file_->writeLine(jsonText(frameResultToJson(result)));
        // Before the frame counts as returned: once every frame has come
        // back, the annotator has every result.
        if (annotator_ != nullptr) annotator_->onFrame(result);
    } catch (const std::exception& e) {
        recordError(std::string("writing a track line failed: ") + e.what());
    }
    // Counted even when writing failed, so the waiting run still sees every frame come back.
    stream.returned.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastReturn_ = Clock::now();
    }
    returned_.notify_all();
}

void TrackSink::waitForFrames(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns on a notify, a spurious wakeup or the timeout, and checks no count itself.
    returned_.wait_for(lock, timeout);
}

TrackSink::Clock::time_point TrackSink::lastReturn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastReturn_;
}

void TrackSink::resetClock() {
    std::lock_guard<std::mutex> lock(mutex_);
    lastReturn_ = Clock::now();
}

void TrackSink::recordError(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Later failures are dropped, so error() keeps the first one.
    if (error_.empty()) error_ = message;
}

std::string TrackSink::error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

}  // namespace an::host
