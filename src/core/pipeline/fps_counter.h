#pragma once

// The last stage of every stream: counts the frames that went through the
// whole pipeline and turns the count into frame-rate figures on request.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/core/frame/frame_core.h"
#include "src/core/pipeline/consumer.h"

namespace an::core {

struct FpsStats {
    float avgFps = 0.0f;               // frames per second since the first frame
    float recentFps = 0.0f;            // frames per second since the previous request
    float recentValueRate = 0.0f;      // sum of the frames' extraValue per second, same period
    uint64_t maxTimestampGapMs = 0;    // largest gap between consecutive frame timestamps, same period
    int totalFrames = 0;               // frames counted since construction
    int cols = 0;                      // size of the last frame
    int rows = 0;
    // Frames picked for detection since construction, by outcome; reported
    // from the first frame on.
    uint64_t detectedFrames = 0;       // picked and detected
    uint64_t failedDetections = 0;     // picked, but the detection failed
    // Since construction, also reported from the first frame on: the
    // detections of the detected frames, and the tracks started on the frames.
    uint64_t keptDetections = 0;
    uint64_t startedTracks = 0;
    // Since construction, also from the first frame on: the crops given to
    // each classifier network (by name) and those it failed to classify, and
    // the failed ones of every network.
    std::map<std::string, CropClassifications> classifications;
    uint64_t failedClassifications = 0;
};

class FpsCounter : public an::common::Consumer<std::shared_ptr<FrameCore>> {
public:
    // Wall-clock time in ticks of 100 ns.
    using Clock = std::function<int64_t()>;
    static int64_t systemClockTicks();

    // maxTimestampGapMs while no frame has come since the last request.
    static constexpr uint64_t kNoGap = 99999;

    // Reads the system clock. The thread is not started.
    explicit FpsCounter(std::shared_ptr<Queue> inputQueue);
    // With another clock, for tests.
    FpsCounter(std::shared_ptr<Queue> inputQueue, Clock clock);
    ~FpsCounter() override;

    // Counts the frame (a null frame is ignored).
    void processConsumedValue(std::shared_ptr<FrameCore>& frame) override;

    // The figures since the previous call, which starts a new period for the
    // recent rate, the value rate and the largest gap. All zeros (and no new
    // period) until two frames have been counted, except the detection and
    // track counts.
    FpsStats getStats();

private:
    std::mutex mutex_;
    int64_t totalFrames_ = 0;
    int64_t recentFrames_ = 0;
    int64_t valueSum_ = 0;
    int64_t lastStatsTime_ = 0;   // 100-ns ticks
    int64_t firstFrameTime_ = 0;  // 100-ns ticks
    uint64_t maxTimestampGapMs_ = kNoGap;
    uint64_t lastTimestampMs_ = 0;
    int cols_ = 0;
    int rows_ = 0;
    uint64_t detectedFrames_ = 0;
    uint64_t failedDetections_ = 0;
    uint64_t keptDetections_ = 0;
    uint64_t startedTracks_ = 0;
    std::map<std::string, CropClassifications> classifications_;
    Clock clock_;
};

}  // namespace an::core
