#pragma once

// What the library returns per frame: the streams' callbacks write a line of
// tracks.jsonl per frame (and hand the frame to the annotator), count the
// frames that came back, and wake the run, which waits here for them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/analytic_api.h"

namespace an::host {

class Annotator;
class StagedFile;

// A stream of the run: its input queue and its frame counts.
struct StreamRun {
    std::string id;
    std::shared_ptr<an::v1::FrameInputQueue> queue;
    uint64_t pushed = 0;                // frames pushed (main thread only)
    std::atomic<uint64_t> returned{0};  // frames that reached the callback
};

// The per-frame callbacks of all streams write here; the main thread waits
// here for the frames to come back.
class TrackSink {
public:
    using Clock = std::chrono::steady_clock;

    // Set before the streams start; the callbacks run only after that.
    void setFile(StagedFile* file) { file_ = file; }
    void setAnnotator(Annotator* annotator) { annotator_ = annotator; }

    // The stream's callback: writes the frame's line, then counts the frame
    // as returned. Never throws; a failure is kept for error().
    void onFrame(StreamRun& stream, const an::v1::FrameResult& result);

    // Waits up to `timeout` for the next frame to come back.
    void waitForFrames(std::chrono::milliseconds timeout);

    // When the last frame came back (or the clock was reset).
    Clock::time_point lastReturn();
    void resetClock();

    // The first failure recorded; empty when none.
    void recordError(const std::string& message);
    std::string error();

private:
    StagedFile* file_ = nullptr;
    Annotator* annotator_ = nullptr;
    std::mutex mutex_;
    std::condition_variable returned_;
    Clock::time_point lastReturn_ = Clock::now();
    std::string error_;
};

}  // namespace an::host
