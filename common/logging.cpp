/*
 * Hands out named spdlog loggers, creating them under a process-wide mutex so that a new logger
 * copies the default logger's sinks, level and flush level as they are at that moment.
 */
#include "common/logging.h"

#include <mutex>

namespace an::core {

std::shared_ptr<spdlog::logger> getOrCreateLogger(const std::string& name) {
    static std::mutex creationMutex;
    std::lock_guard<std::mutex> lock(creationMutex);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto defaultLogger = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(name, defaultLogger->sinks().begin(),
                                                   defaultLogger->sinks().end());
    logger->set_level(defaultLogger->level());
    logger->flush_on(defaultLogger->flush_level());
    // register_logger throws when the name is already taken, which the mutex prevents only among
    // this helper's own callers.
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by code that does not go through this helper.
        if (auto existing = spdlog::get(name)) {
            return existing;
        }
        throw;
    }
    return logger;
}

}  // namespace an::core
