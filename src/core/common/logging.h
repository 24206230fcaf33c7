#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace an::core {

// Returns the logger registered under the name, creating it when absent with
// the sinks and level of the default logger. Safe to call from any thread; two
// threads asking for the same new name get the same logger.
std::shared_ptr<spdlog::logger> getOrCreateLogger(const std::string& name);

}  // namespace an::core
