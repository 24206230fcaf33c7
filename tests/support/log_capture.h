#pragma once

// Collects what the library logs on the default logger (and on named loggers
// created while the capture is active, which copy its sink) at every level,
// and restores the previous default logger afterwards.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace an::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    std::string logger;  // the name of the logger that wrote it
};

class CaptureSink : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                              std::string(msg.logger_name.data(), msg.logger_name.size())});
        }
        cv_.notify_all();
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Waits until a line at the level contains the text; false after the time-out.
    bool waitFor(spdlog::level::level_enum level, const std::string& text, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::any_of(lines_.begin(), lines_.end(), [&](const LogLine& line) {
                return line.level == level && line.text.find(text) != std::string::npos;
            });
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<LogLine> lines_;
};

// A logger of its own with the given name that records every line in the
// sink, for handing to a stage in place of its named logger.
inline std::shared_ptr<spdlog::logger> captureLogger(const std::shared_ptr<CaptureSink>& sink,
                                                     const std::string& name) {
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::trace);
    return logger;
}

// Lines recorded at the level that contain the text.
inline std::vector<std::string> linesWith(const CaptureSink& sink, spdlog::level::level_enum level,
                                          const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : sink.lines()) {
        if (line.level == level && line.text.find(text) != std::string::npos) found.push_back(line.text);
    }
    return found;
}

class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<CaptureSink>()) {
        logger_ = std::make_shared<spdlog::logger>("", sink_);
        logger_->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger_);
    }
    // The logger is kept until the process ends: a detached stage thread
    // may still hold it, and must not be the one that destroys it while
    // the test reads the lines.
    ~LogCapture() {
        spdlog::set_default_logger(previous_);
        static std::mutex retiredMutex;
        static std::vector<std::shared_ptr<spdlog::logger>> retired;
        std::lock_guard<std::mutex> lock(retiredMutex);
        retired.push_back(std::move(logger_));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::shared_ptr<CaptureSink> sink() const { return sink_; }
    std::vector<LogLine> lines() const { return sink_->lines(); }

    // Everything captured so far, one "[level] message" line per record.
    std::string text() const {
        std::string all;
        for (const auto& line : lines()) {
            const auto level = spdlog::level::to_string_view(line.level);
            all.append("[").append(level.data(), level.size()).append("] ").append(line.text).append("\n");
        }
        return all;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    bool waitFor(spdlog::level::level_enum level, const std::string& text,
                 std::chrono::seconds timeout = std::chrono::seconds(20)) {
        return sink_->waitFor(level, text, timeout);
    }

    // Lines at the level that contain every one of the parts.
    std::vector<std::string> find(spdlog::level::level_enum level, const std::vector<std::string>& parts) const {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.level != level) continue;
            const bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                return line.text.find(part) != std::string::npos;
            });
            if (all) found.push_back(line.text);
        }
        return found;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace an::test
