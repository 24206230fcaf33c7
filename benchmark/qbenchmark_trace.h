#pragma once

// Trace-event writer: collects completed steps while tracing is on and writes
// them, sorted by time, into a trace-event JSON file when tracing stops.

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace QBenchmark {

// One completed step.
struct TraceEvent {
    std::string name;      // the step's key (not its path)
    uint32_t threadId = 0; // operating-system thread id
    uint64_t ts = 0;       // start, nowMicroseconds()
    uint64_t dur = 0;      // duration in microseconds
    int32_t depth = 0;     // keys left on the stack after the step's key was popped
};

namespace Tracing {

// Writer of one trace file. The header is written when the file opens, thread
// names as they come, the events and the trailer by finish().
class Serializer {
public:
    // Opens (truncates) the file and writes the header. When the file does not
    // open, `error` receives the reason and the writer writes nothing.
    Serializer(const std::string& path, bool flushEach, std::string& error);
    // Completes the file if finish() has not run yet.
    ~Serializer();
    Serializer(const Serializer&) = delete;
    Serializer& operator=(const Serializer&) = delete;

    // Queues one event; dropped once the file is finished (or never opened).
    void push(TraceEvent&& event);
    // Writes a thread-name record for the thread at once.
    void writeThreadName(uint32_t threadId, const std::string& name);
    // Writes the queued events in time order and the trailer, and closes the
    // file. Later calls do nothing.
    void finish();

private:
    // Caller holds both mutexes.
    void writeEvent(const TraceEvent& event);
    // Index of the thread in this file; a new thread gets the next index.
    uint32_t indexOf(uint32_t threadId, bool lock);
    // Caller holds eventsMutex_.
    void write(const std::string& text);

    std::mutex eventsMutex_;   // events_ and every write into file_
    std::mutex threadsMutex_;  // threadIndex_ and nextThreadIndex_
    std::ofstream file_;
    bool flushEach_;
    std::vector<TraceEvent> events_;
    std::unordered_map<uint32_t, uint32_t> threadIndex_;
    uint32_t nextThreadIndex_ = 0;
};

}  // namespace Tracing
}  // namespace QBenchmark
