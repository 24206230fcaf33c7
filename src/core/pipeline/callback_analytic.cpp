#include "src/core/pipeline/callback_analytic.h"

#include <cmath>
#include <limits>
#include <utility>

#include "benchmark/qbenchmark.h"
#include "src/core/frame/frame_core.h"
#include "src/core/pipeline/consumer.h"

namespace an::core {

namespace {

// Truncation toward zero into int32. Values beyond the range of int32 are
// clamped and NaN becomes 0: a plain cast of such a float is undefined.
int32_t truncateToInt32(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 2147483648.0f) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

}  // namespace

CallbackAnalytic::CallbackAnalytic(std::function<void(an::v1::FrameResult)> callback)
    : callback_(std::move(callback)) {}

CallbackAnalytic::~CallbackAnalytic() = default;

an::v1::FrameResult CallbackAnalytic::makeFrameResult(const std::shared_ptr<FrameCore>& frame) const {
    QBenchmark::BenchmarkScope scope("Callback Analytic makeFrameResult");
    an::v1::FrameResult result;
    result.frame = frame->getFrameCpu();

    scope.nextStep("Callback Analytic CopyTracks");
    const auto& vehicles = frame->metainfo_.vehicleTracks_;
    result.tracks.reserve(vehicles.size());
    for (const TrackMetainfo& track : vehicles) {
        an::v1::TrackResult entry;
        entry.kind = 0;
        entry.trackId = track.id;
        entry.speed = track.speed;
        entry.vehicleCategory = track.category;
        entry.vehicleClass = track.vehicleClass;
        if (!track.history.empty()) {
            const TrackHistoryEntry& last = track.history.back();
            entry.frameNum = last.frameNum;
            entry.box = cv::Rect(truncateToInt32(last.box.x), truncateToInt32(last.box.y),
                                 truncateToInt32(last.box.width), truncateToInt32(last.box.height));
        } else {
            // A track without history has no box to report.
            entry.frameNum = frame->frameNum_;
        }
        result.tracks.push_back(entry);
    }
    return result;
}

void CallbackAnalytic::process(std::shared_ptr<FrameCore>& frame) {
    if (!frame || !callback_) {
        return;
    }
    an::v1::FrameResult result;
    try {
        result = makeFrameResult(frame);
    } catch (const std::exception& e) {
        // The host never sees this frame (a device frame, whose main-memory
        // image this build cannot make): it is named as dropped.
        an::common::logDroppedFrame(frame->streamId_, frame->frameNum_, e.what());
        throw;
    }
    result.frame.extraStrings.assign(frame->analyticsPassed_.begin(), frame->analyticsPassed_.end());
    callback_(std::move(result));
}

}  // namespace an::core
