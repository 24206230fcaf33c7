#include "benchmark/qbenchmark_trace.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "benchmark/qbenchmark.h"
#include "benchmark/qbenchmark_internal.h"

namespace QBenchmark {
namespace Tracing {

namespace {

const char* const kHeader = "{\"otherData\": {},\"traceEvents\":[{}";
const char* const kTrailer = "]}";

// Removes the active writer, if any, and completes its file. The caller holds
// contextMutex_. A thread that read the writer just before keeps it alive and
// may still push into it; those late events are dropped by the finished writer.
void finishActive(State& s) {
    s.tracingActive_.store(false, std::memory_order_relaxed);
    std::shared_ptr<Serializer> old =
        std::atomic_exchange(&s.activeSerializer_, std::shared_ptr<Serializer>());
    if (old) old->finish();
}

// Completes a trace still being written when the library is unloaded or the
// process exits normally.
struct FinishAtUnload {
    ~FinishAtUnload() {
        try {
            stop();
        } catch (...) {
        }
    }
} finishAtUnload;

}  // namespace

Serializer::Serializer(const std::string& path, bool flushEach, std::string& error)
    : flushEach_(flushEach) {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (file_.is_open()) {
        file_ << kHeader;
        file_.flush();
    } else {
        error = "QBenchmark::Tracing::Serializer could not open results file:\n" + path;
    }
}

Serializer::~Serializer() { finish(); }

void Serializer::push(TraceEvent&& event) {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    if (file_.is_open()) events_.push_back(std::move(event));
}

void Serializer::writeThreadName(uint32_t threadId, const std::string& name) {
    const uint32_t index = indexOf(threadId, true);
    std::string record = ",{\"cat\":\"function\",\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":0,\"tid\":";
    record += std::to_string(index);
    record += ",\"args\":{\"name\":\"";
    appendJsonEscaped(record, name);
    record += "\"}}";
    std::lock_guard<std::mutex> lock(eventsMutex_);
    write(record);
}

void Serializer::finish() {
    std::lock_guard<std::mutex> events(eventsMutex_);
    if (!file_.is_open()) return;
    std::sort(events_.begin(), events_.end(), [](const TraceEvent& a, const TraceEvent& b) {
        if (a.ts != b.ts) return a.ts < b.ts;
        if (a.dur != b.dur) return a.dur > b.dur;
        return a.depth < b.depth;
    });
    {
        std::lock_guard<std::mutex> threads(threadsMutex_);
        for (const TraceEvent& event : events_) writeEvent(event);
    }
    events_.clear();
    events_.shrink_to_fit();
    file_ << kTrailer;
    file_.flush();
    file_.close();
}

void Serializer::writeEvent(const TraceEvent& event) {
    std::string record = ",{\"cat\":\"function\",\"dur\":";
    record += std::to_string(event.dur);
    record += ",\"name\":\"";
    appendJsonEscaped(record, event.name);
    record += "\",\"ph\":\"X\",\"pid\":0,\"tid\":";
    record += std::to_string(indexOf(event.threadId, false));
    record += ",\"ts\":";
    record += std::to_string(event.ts);
    record += '}';
    write(record);
}

uint32_t Serializer::indexOf(uint32_t threadId, bool lock) {
    std::unique_lock<std::mutex> guard(threadsMutex_, std::defer_lock);
    if (lock) guard.lock();
    const auto inserted = threadIndex_.emplace(threadId, nextThreadIndex_);
    if (inserted.second) ++nextThreadIndex_;
    return inserted.first->second;
}

void Serializer::write(const std::string& text) {
    if (!file_.is_open()) return;
    file_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (flushEach_) file_.flush();
}

void start(const std::string& path, const std::string& location, int32_t line) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.contextMutex_);
    // The previous file is completed before the new one is opened, so that a
    // restart on the same path cannot interleave two writers in one file.
    finishActive(s);
    std::string error;
    auto writer = std::make_shared<Serializer>(path, false, error);
    if (!error.empty()) {
        setError(error, location, line);
        return;
    }
    std::atomic_store(&s.activeSerializer_, std::move(writer));
    s.tracingActive_.store(true, std::memory_order_relaxed);
}

void stop() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.contextMutex_);
    finishActive(s);
}

void setThreadName(const std::string& name) {
    State& s = state();
    if (!s.tracingActive_.load(std::memory_order_relaxed)) return;
    std::shared_ptr<Serializer> writer = std::atomic_load(&s.activeSerializer_);
    if (writer) writer->writeThreadName(currentThreadId(), name);
}

}  // namespace Tracing
}  // namespace QBenchmark
