#pragma once

// Records and process-wide state of the timing utility, shared by the timing
// core, the report and the trace writer.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchmark/qbenchmark.h"

namespace QBenchmark {

namespace Tracing {
class Serializer;
}

// Timing of one key path on one thread. Running exactly while `start` is not 0.
struct BenchmarkNode {
    double total = 0.0;        // microseconds, all completed runs
    uint32_t times = 0;        // completed runs (wraps)
    uint64_t start = 0;        // nowMicroseconds() of the run in progress, 0 when idle
    std::array<double, 10> lastDurations{};  // run n is in slot n % 10
    std::unordered_map<std::string, std::unique_ptr<BenchmarkNode>> children;
};

// The timings and the open keys of one operating-system thread.
//
// Only the owning thread changes a context, holding `mutex` for the whole of a
// start or stop; the report takes the same mutex to read the nodes or to drop
// the finished ones. The owner's mutex is uncontended except while a report
// visits this context.
struct ThreadContext {
    std::unordered_map<std::string, std::unique_ptr<BenchmarkNode>> nodes;
    uint32_t threadId = 0;
    std::vector<std::string> keyStack;  // outermost first

    std::mutex mutex;
    // Set under `mutex` when the report has removed this context from the
    // registry; its owner then looks its context up (or makes it) again.
    bool detached = false;

    // Walks the key stack from `nodes` down. With an empty key returns the node
    // of the whole stack (null for an empty stack) and pushes nothing; otherwise
    // makes the child under the key when missing, pushes the key and returns
    // the child. The caller holds `mutex`.
    BenchmarkNode* enterKey(const std::string& key);
};

// Process-wide state. Made on first use and never destroyed, so that it stays
// valid for threads that still time steps while the process exits.
struct State {
    // Guards `threadContexts_`, and serialises installing and removing the
    // trace writer. Taken before any context's mutex and before `errorMutex_`.
    std::mutex contextMutex_;
    std::unordered_map<uint32_t, std::shared_ptr<ThreadContext>> threadContexts_;

    // Guards `firstError_`; no other lock is taken while it is held.
    std::mutex errorMutex_;
    std::string firstError_;

    // The active trace writer, or null. Replaced under `contextMutex_` and read
    // from any thread with the atomic shared_ptr operations, so a writer that
    // is being replaced stays alive for a thread still queueing into it.
    std::shared_ptr<Tracing::Serializer> activeSerializer_;
    // True while a writer is installed: lets a stop skip the shared_ptr read
    // when tracing is off.
    std::atomic<bool> tracingActive_{false};
};

State& state();

// Separator of key paths in messages: space, U+00BB in UTF-8, space.
extern const char* const kKeyPathSeparator;

// Steady clock in whole microseconds; never 0.
uint64_t nowMicroseconds();

// Operating-system id of the calling thread.
uint32_t currentThreadId();

// The calling thread's context, made on its first use. The reference stays
// valid while the thread lives; only the owning thread may use it.
ThreadContext& threadContext();

std::string joinKeyPath(const std::vector<std::string>& keys, const std::string& separator);

// Records the message as the pending error unless one is pending already. A
// non-empty location appends "\nLocation: <location> > line: <line>".
void setError(const std::string& message, const std::string& location, int32_t line);
void setError(const std::string& message, const char* location, int32_t line);

// Appends the text as the inside of a JSON string: quotation mark, reverse
// solidus and control characters escaped, other bytes copied.
void appendJsonEscaped(std::string& out, const std::string& text);

}  // namespace QBenchmark
