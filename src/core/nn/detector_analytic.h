#pragma once

// The detector step of the pipeline. A stream runs `count` of them (two), each
// in its own stage, chained so that every frame passes instance 0, then
// instance 1, and so on. Instance 0 picks frames for inference by frame time,
// at most one per 0.09 s, and deals the picked frames in turn to the
// instances; each instance runs its own `Detector` on the frames dealt to it.
// Frames that are not picked pass unchanged, with `Metainfo::detected_` false.
// The decision travels in the frame (`FrameCore::labeled_`,
// `FrameCore::detectorIndex_`), written by instance 0 before it hands the
// frame on.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "src/core/frame/frame_processor.h"

namespace an::core {

class Detector;

class DetectorAnalytic : public FrameProcessor {
public:
    // Frame time that must pass (strictly) after the last picked frame
    // before the next one is picked, in seconds.
    static constexpr double kPickInterval = 0.09;

    // Checks that count >= 1 and 0 <= index < count (std::runtime_error
    // otherwise), then builds the instance's Detector named "VinoDetectorKT"
    // from the remaining arguments; its loading errors pass through. Logs
    // "Detector Created" at info level. A null logger is replaced by the
    // logger "Detector".
    DetectorAnalytic(std::shared_ptr<spdlog::logger> logger, const std::string& networksFolderPath,
                     const std::string& networkName, int32_t networkType, int32_t detectorOption,
                     float confThreshold, std::map<int32_t, float> classThresholds, int32_t index, int32_t count);
    // The same over a detector made elsewhere (not null: std::runtime_error).
    DetectorAnalytic(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Detector> detector, int32_t index,
                     int32_t count);
    ~DetectorAnalytic() override;

    // Instance 0 first decides whether the frame is picked and for which
    // instance; then every instance runs its detector on the frames dealt to
    // it (an unpicked frame goes to instance 0's detector, which marks it
    // not detected). Never throws: a frame whose image cannot be had is not
    // picked, and a failed inference is logged at error level and leaves the
    // frame with detected_ false. A null frame is ignored.
    void process(std::shared_ptr<FrameCore>& frame) override;

    const std::shared_ptr<Detector>& detector() const { return detector_; }
    int32_t index() const { return index_; }
    int32_t count() const { return count_; }

private:
    // Instance 0: marks the frame as picked when more than kPickInterval of
    // frame time passed since the last pick and it has a main-memory image.
    void labelFrame(FrameCore& frame);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Detector> detector_;
    double tLastInference_ = 0.0;  // frame time of the last pick (or backwards jump), s
    int32_t nextIndex_ = 0;        // instance that gets the next picked frame
    int32_t index_;
    int32_t count_;
};

}  // namespace an::core
