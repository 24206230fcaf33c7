#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "benchmark/qbenchmark.h"
#include "benchmark/qbenchmark_internal.h"

namespace an::test::diag {

// Ends tracing and drops every finished timing of every thread, so that a test
// starts from an empty report whatever ran before it in the same process: a
// pending error makes the next report consume it and drop the idle nodes.
inline void resetTiming() {
    QBenchmark::Tracing::stop();
    QBenchmark::setError("reset", "", 0);
    QBenchmark::benchmarkReport(0, QBenchmark::ReportText, nullptr);
}

// The pending error as plain text (consumed), or empty when none is pending.
inline std::string takeError() {
    QBenchmark::State& s = QBenchmark::state();
    std::lock_guard<std::mutex> lock(s.errorMutex_);
    std::string error;
    error.swap(s.firstError_);
    return error;
}

// A test that starts and ends with an empty report and tracing stopped.
class FreshTiming : public ::testing::Test {
protected:
    void SetUp() override { resetTiming(); }
    void TearDown() override { resetTiming(); }
};

// Drops whatever the calling thread left open, without timing or recording
// anything, so a test that misuses keys leaves no running node for later
// reports in the same process.
inline void abandonOpenKeys() {
    QBenchmark::ThreadContext& ctx = QBenchmark::threadContext();
    std::lock_guard<std::mutex> lock(ctx.mutex);
    ctx.keyStack.clear();
    struct Idle {
        static void all(std::unordered_map<std::string, std::unique_ptr<QBenchmark::BenchmarkNode>>& nodes) {
            for (auto& entry : nodes) {
                entry.second->start = 0;
                all(entry.second->children);
            }
        }
    };
    Idle::all(ctx.nodes);
}

// Runs the function on a thread of its own and waits for it, so that what it
// leaves on its key stack stays off the calling thread.
template <class F>
void runOnNewThread(F&& f) {
    std::thread t(std::forward<F>(f));
    t.join();
}

// Busy-waits until the step clock has advanced by the given microseconds, so a
// timed step lasts a known minimum.
inline void spinFor(uint64_t microseconds) {
    const uint64_t until = QBenchmark::nowMicroseconds() + microseconds;
    while (QBenchmark::nowMicroseconds() < until) {
    }
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace an::test::diag
