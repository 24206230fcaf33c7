#include "src/core/pipeline/consumer.h"

#include <spdlog/spdlog.h>

#include "common/logging.h"
#include "common/shown_text.h"

namespace an::common {

// A stage's name holds its stream's or analytic's id, and a failure's text
// may be the host's own (its callback's exception): both are written
// without control characters.
void logStageFailure(const std::string& stage, const char* what) noexcept {
    try {
        spdlog::default_logger()->error("{}: processing of a value failed: {}", withoutControls(stage),
                                        withoutControls(what));
    } catch (...) {
        // Logging must not take the stage thread down.
    }
}

void logStopFromOwnThread(const std::string& stage) noexcept {
    try {
        spdlog::default_logger()->warn(
            "{}: stopped from its own thread; the thread is detached and ends after the value in progress",
            withoutControls(stage));
    } catch (...) {
    }
}

void logDroppedFrame(const std::string& streamId, uint64_t frameNum, const std::string& why,
                     spdlog::logger* logger) noexcept {
    try {
        (logger != nullptr ? *logger : *spdlog::default_logger())
            .warn("Stream {}: dropped frame {}: {}", an::core::logShown(streamId), frameNum, withoutControls(why));
    } catch (...) {
    }
}

}  // namespace an::common
