/*
 * Counts the frames that reach the end of a stream, on the stage thread, and turns the counts into
 * rates when another thread calls getStats; mutex_ guards every counter the two share.
 * processConsumedValue adds to running totals and to per-period counts. Once two frames have been
 * counted, getStats computes rates from 100-ns clock ticks and then starts a new period.
 */
#include "src/core/pipeline/fps_counter.h"

#include <chrono>
#include <limits>
#include <utility>

#include "src/core/frame/frame_core.h"

namespace an::core {

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

// Seconds between two tick counts, counted in whole milliseconds.
float secondsBetween(int64_t from, int64_t to) {
    // Integer division turns 100-ns ticks into whole milliseconds and drops the remainder:
    // 15,009,999 ticks become 1500 ms, which is 1.5 s.
    const int64_t ms = (to - from) / 10000;
    return static_cast<float>(ms) / 1000.0f;
}

}  // namespace

int64_t FpsCounter::systemClockTicks() {
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

FpsCounter::FpsCounter(std::shared_ptr<Queue> inputQueue) : FpsCounter(std::move(inputQueue), &systemClockTicks) {}

FpsCounter::FpsCounter(std::shared_ptr<Queue> inputQueue, Clock clock)
    : Consumer(std::move(inputQueue)), clock_(clock ? std::move(clock) : Clock(&systemClockTicks)) {}

FpsCounter::~FpsCounter() { stopQuietly(); }

void FpsCounter::processConsumedValue(std::shared_ptr<FrameCore>& frame) {
    if (!frame) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    cols_ = frame->cols_;
    rows_ = frame->rows_;
    const int64_t now = clock_();
    const uint64_t timestamp = frame->timestampMs_;
    // The first frame starts both time periods and serves as its own previous timestamp, so its
    // gap is 0.
    if (totalFrames_ == 0) {
        firstFrameTime_ = now;
        lastStatsTime_ = now;
        lastTimestampMs_ = timestamp;
    }
    const uint64_t gap = timestamp - lastTimestampMs_;
    // kNoGap marks a period with no frame yet, so the first gap of a period replaces it even when
    // smaller, such as 40 ms after a reset.
    if (maxTimestampGapMs_ == kNoGap || gap > maxTimestampGapMs_) {
        maxTimestampGapMs_ = gap;
    }
    ++recentFrames_;
    ++totalFrames_;
    lastTimestampMs_ = timestamp;
    valueSum_ += frame->extraValue_;
    // A picked frame leaves the detector step marked detected only when the
    // detection succeeded (a picked frame always has a main-memory image).
    if (frame->labeled_) {
        ++(frame->metainfo_.detected_ ? detectedFrames_ : failedDetections_);
        if (frame->metainfo_.detected_) keptDetections_ += frame->metainfo_.detections_.size();
    }
    startedTracks_ += frame->metainfo_.startedTracks_;
    for (const auto& [network, counts] : frame->metainfo_.classifications_) {
        CropClassifications& sum = classifications_[network];
        sum.crops += counts.crops;
        sum.failed += counts.failed;
    }
}

FpsStats FpsCounter::getStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    FpsStats stats;
    stats.detectedFrames = detectedFrames_;
    stats.failedDetections = failedDetections_;
    stats.keptDetections = keptDetections_;
    stats.startedTracks = startedTracks_;
    stats.classifications = classifications_;
    for (const auto& [network, counts] : classifications_) stats.failedClassifications += counts.failed;
    // The period is left unchanged here, so the next call still measures from the same start.
    if (totalFrames_ < 2) {
        return stats;
    }
    const int64_t now = clock_();
    const float elapsed = secondsBetween(firstFrameTime_, now);
    const float recent = secondsBetween(lastStatsTime_, now);

    constexpr int64_t kIntMax = std::numeric_limits<int>::max();
    stats.totalFrames = static_cast<int>(totalFrames_ < kIntMax ? totalFrames_ : kIntMax);
    stats.cols = cols_;
    stats.rows = rows_;
    // For example, 30 frames over 1.5 s give 20 fps.
    if (totalFrames_ > 2 && elapsed > 1.0f) {
        stats.avgFps = static_cast<float>(totalFrames_) / elapsed;
    }
    // Under 0.5 s the recent rates stay 0, but the period below still resets.
    if (recent > 0.5f) {
        stats.recentFps = static_cast<float>(recentFrames_) / recent;
        stats.recentValueRate = static_cast<float>(valueSum_) / recent;
    }
    stats.maxTimestampGapMs = maxTimestampGapMs_;

    recentFrames_ = 0;
    valueSum_ = 0;
    lastStatsTime_ = now;
    maxTimestampGapMs_ = kNoGap;
    return stats;
}

}  // namespace an::core
