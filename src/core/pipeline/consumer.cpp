#include "src/core/pipeline/consumer.h"

#include <spdlog/spdlog.h>

namespace an::common {

void logStageFailure(const std::string& stage, const char* what) noexcept {
    try {
        spdlog::default_logger()->error("{}: processing of a value failed: {}", stage, what);
    } catch (...) {
        // Logging must not take the stage thread down.
    }
}

void logStopFromOwnThread(const std::string& stage) noexcept {
    try {
        spdlog::default_logger()->warn(
            "{}: stopped from its own thread; the thread is detached and ends after the value in progress",
            stage);
    } catch (...) {
    }
}

void logDroppedFrame(const std::string& streamId, uint64_t frameNum, const std::string& why,
                     spdlog::logger* logger) noexcept {
    try {
        (logger != nullptr ? *logger : *spdlog::default_logger())
            .warn("Stream {}: dropped frame {}: {}", streamId, frameNum, why);
    } catch (...) {
    }
}

}  // namespace an::common
