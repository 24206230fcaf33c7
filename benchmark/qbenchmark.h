#pragma once

// Built-in step timing and tracing.
//
// A step is named by a key. While a step runs, its key sits on the calling
// thread's key stack, so a step started inside another one is recorded as its
// child. Every thread accumulates, per key path, the total time, the number of
// runs and the last ten durations (microseconds). Misuse never reaches the
// caller: the first one is kept as an error text that the next report shows
// instead of the timings.
//
// Two forms:
//   QBenchmark::BenchmarkScope scope("decode");     // stops when it goes out of scope
//   scope.nextStep("resize");                       // closes "decode", opens "resize"
//
//   QBENCHMARK_STEP("infer");                       // same, carrying __FILE__/__LINE__
//
//   if (QBenchmark::benchmarkStart("infer", __FILE__, __LINE__)) {   // always true
//       ...
//       QBenchmark::benchmarkStop("infer", __FILE__, __LINE__);
//   }
// The last form leaves the key open when the step leaves by an exception;
// prefer QBENCHMARK_STEP where that can happen.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace QBenchmark {

// Opens the key on the calling thread's key stack; always returns true.
bool benchmarkStart(const std::string& key, const std::string& location, int32_t line);
// Closes the key on top of the calling thread's key stack.
void benchmarkStop(const std::string& key, const std::string& location, int32_t line);

// The same with a location that is a C string (such as __FILE__); it is read
// only when a misuse is recorded, so no string is built on the normal path.
bool benchmarkStart(const std::string& key, const char* location, int32_t line);
void benchmarkStop(const std::string& key, const char* location, int32_t line);

// Times one step: starts the key when made, stops it when destroyed.
class BenchmarkScope {
public:
    explicit BenchmarkScope(std::string key);
    ~BenchmarkScope();
    BenchmarkScope(const BenchmarkScope&) = delete;
    BenchmarkScope& operator=(const BenchmarkScope&) = delete;

    // Stops the current key and starts the given one in its place.
    void nextStep(const std::string& key);

private:
    std::string key;
};

// The start/stop form as a guard: starts the key with the given source
// location when made and stops it with the same location when destroyed, also
// when the step leaves by an exception. The location must outlive the guard
// (a string literal such as __FILE__ does).
class BenchmarkStep {
public:
    BenchmarkStep(std::string key, const char* location, int32_t line);
    ~BenchmarkStep();
    BenchmarkStep(const BenchmarkStep&) = delete;
    BenchmarkStep& operator=(const BenchmarkStep&) = delete;

private:
    std::string key_;
    const char* location_;
    int32_t line_;
};

// Report fields, hidden by setting their flag in the report's mask.
enum ReportField : int32_t {
    ReportTotal = 1,
    ReportTimes = 2,
    ReportAverage = 4,
    ReportLastAverage = 8,
    ReportRunning = 16,
    ReportPercent = 32,
    ReportMissed = 64,
};

// Report formats.
enum ReportFormat : int32_t {
    ReportText = 0,
    ReportJson = 1,
};

// Renders the timings of all threads merged into one tree, as text (format 0)
// or JSON (format 1); any other format renders nothing. A mask of 0 shows every
// field. With a stream the report goes into it and the result is empty;
// without one the result holds the report. When a misuse is pending, the report
// is that error text alone: it is consumed and the finished timings are dropped.
std::string benchmarkReport(int32_t mask, int32_t format, std::ostream* out = nullptr);

namespace Tracing {

// Starts writing every completed step into a trace-event JSON file at path;
// a trace already being written is completed first. When the file cannot be
// opened, tracing is off and the failure becomes the pending error (the
// location and line only decorate that text).
void start(const std::string& path, const std::string& location = std::string(), int32_t line = 0);
// Completes and closes the trace file; nothing happens when tracing is off.
void stop();
// Names the calling thread in the trace being written; nothing happens when
// tracing is off.
void setThreadName(const std::string& name);

}  // namespace Tracing

}  // namespace QBenchmark

#define QBENCHMARK_CONCAT_INNER(a, b) a##b
#define QBENCHMARK_CONCAT(a, b) QBENCHMARK_CONCAT_INNER(a, b)

// Times the rest of the enclosing block under the key, recording the source
// file and line with any misuse.
#define QBENCHMARK_STEP(key) \
    ::QBenchmark::BenchmarkStep QBENCHMARK_CONCAT(qbenchmarkStep_, __LINE__)((key), __FILE__, __LINE__)
