#pragma once

// The library's events: drained on a thread of their own, a line of
// events.jsonl per event and the event's image beside it, every event handed
// to the annotator first. The counts, images and first failure are read
// after stop().

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/analytic_api.h"
#include "tools/an-host/host_events.h"
#include "tools/an-host/host_files.h"

namespace an::host {

class Annotator;
class StagedFile;

// Drains the event queue on its own thread: a line per event, and the
// event's image beside it.
class EventSink {
public:
    EventSink(std::shared_ptr<an::v1::EventOutputQueue> queue, StagedFile& file, std::filesystem::path folder);

    // Set before start(); every event is handed to it first.
    void setAnnotator(Annotator* annotator) { annotator_ = annotator; }

    void start() { drain_.start(); }

    // Takes what is still queued, then ends the thread.
    void stop() { drain_.stop(); }

    // Tells, from the moment a frame comes back, when the events the library
    // raised up to that frame have all been handled.
    EventDrain& drain() { return drain_; }

    uint64_t total() const { return total_.load(); }
    // Only after stop().
    const std::map<std::string, std::map<std::string, uint64_t>>& counts() const { return counts_; }
    // The event images, each written under a temporary name until the run's
    // outputs are put in place together.
    const std::vector<PendingFile>& images() const { return images_; }
    const std::string& error() const { return error_; }

private:
    void handle(const std::shared_ptr<an::v1::AnalyticEvent>& event);

    StagedFile& file_;
    std::filesystem::path folder_;
    Annotator* annotator_ = nullptr;
    std::atomic<uint64_t> total_{0};
    std::map<std::string, std::map<std::string, uint64_t>> counts_;
    std::vector<PendingFile> images_;
    std::string error_;
    // Last: its thread, which calls handle(), ends before the members above go.
    EventDrain drain_;
};

}  // namespace an::host
