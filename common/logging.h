#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/shown_text.h"

namespace an::core {

// Returns the logger registered under the name, creating it when absent with
// the sinks and level of the default logger. Safe to call from any thread; two
// threads asking for the same new name get the same logger.
std::shared_ptr<spdlog::logger> getOrCreateLogger(const std::string& name);

// A host-given string (stream, analytic, lane or zone id) as the argument of
// a log line: written as an::common::shown() shows it, quoted and escaped,
// and only when the line is written at all. It refers to the string, so it is
// made inside the logging call: logger->warn("lane {}", logShown(lane.id)).
struct LogShown {
    const std::string& text;
};

inline LogShown logShown(const std::string& text) { return LogShown{text}; }

}  // namespace an::core

template <>
struct fmt::formatter<an::core::LogShown> : fmt::formatter<fmt::string_view> {
    template <class FormatContext>
    auto format(const an::core::LogShown& value, FormatContext& context) const {
        return fmt::formatter<fmt::string_view>::format(an::common::shown(value.text), context);
    }
};
