#pragma once

// Plain records of the exported interface: the settings a host passes in,
// and the state, performance figures and provider details it gets back.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "polygons.h"

namespace an::v1 {

// Settings of the whole library, given once to the AnalyticApi.
struct AnalyticsApiSettings {
    std::string networksFolderPath;  // folder of the model files; required
    std::string reservedText1;       // handed to the vehicle-transit analytics, unused
    std::string reservedText2;       // handed on like reservedText1, unused
    int32_t reservedValue = 0;       // not read by the library
    int32_t queueCapacity = 4;       // input, tracker, analytics, callback and FPS queues (at least 1)
    int32_t detectorQueueCapacity = 2;  // the two detector queues of each stream (at least 1)
};

// Settings of one stream.
struct StreamSettings {
    std::shared_ptr<GroundCalibration> calibration;  // null: no ground speeds
    int32_t streamValue = 0;                         // kept, not read by any stage
};

// One analytic of a stream as getCurrentState reports it.
struct AnalyticState {
    std::string typeName;
    std::string analyticId;
};

struct StreamState {
    std::string streamId;
    std::vector<AnalyticState> analytics;  // in chain order
};

struct ApiState {
    std::vector<StreamState> streams;
    int32_t stateCode = 0;   // not filled
    std::string stateText;   // not filled
};

// The crops one classifier network was given on a stream since the stream
// started, and those of them it failed to classify.
struct ClassifierPerfStats {
    std::string networkName;  // the model's name, as "person_2025_04_11"
    uint64_t crops = 0;
    uint64_t failedCrops = 0;
};

// Frame-rate figures of one stream (those of its FPS counter).
struct StreamPerfStats {
    std::string streamId;
    double avgFps = 0.0;           // frames per second since the first frame
    double recentFps = 0.0;        // frames per second since the previous request
    double recentValueRate = 0.0;  // sum of the frames' extraValue per second, same period
    uint64_t maxTimestampGapMs = 0;  // largest gap between frame timestamps, same period
    int32_t totalFrames = 0;
    int32_t cols = 0;              // size of the last frame
    int32_t rows = 0;
    // Frames picked for detection since the stream started, by outcome: the
    // detector ran on them, or it failed (the library logged an error for
    // each; for a network output that is not finite, NaN or infinite, a
    // warning at the first). A stream whose detections all fail delivers
    // frames without any detection.
    uint64_t detectedFrames = 0;
    uint64_t failedDetections = 0;
    // Since the stream started: the image crops whose classification failed,
    // for every classifier network (an error of the network, or an output
    // that is not finite; the library logs a warning once per network). Such
    // a crop counts as not confirmed (no person, no vehicle, no cargo, no
    // vehicle-type vote), and everything else on its frame goes on.
    uint64_t failedClassifications = 0;
    // Since the stream started: the detections the detector kept (after its
    // score thresholds and overlap suppression, every class) summed over the
    // detected frames, and the tracks the tracker started (new track ids,
    // every class). Few kept detections and no started track mean that the
    // detector found nothing to follow, whatever the analytics are.
    uint64_t keptDetections = 0;
    uint64_t startedTracks = 0;
    // Every classifier network that was given a crop on the stream, by name:
    // the tracker's vehicle-type network and those of the analytics. One
    // whose failedCrops equals its crops answered nothing.
    std::vector<ClassifierPerfStats> classifiers;
};

struct ApiPerfStats {
    std::vector<StreamPerfStats> streams;
};

struct ProviderInfo {
    int32_t providerCode = 0;
    std::string buildId;  // eight lower-case hexadecimal digits fixed when the library was built
};

}  // namespace an::v1
