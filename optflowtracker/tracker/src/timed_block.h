#pragma once

#include <string>

#include "benchmark/qbenchmark.h"

namespace OptFlowTracker {

// Times a block with an explicit start/stop pair that carries the source
// location (the scope form of QBenchmark carries none).
class TimedBlock {
public:
    TimedBlock(std::string key, const char* file, int line) : key_(std::move(key)), file_(file), line_(line) {
        QBenchmark::benchmarkStart(key_, file_, line_);
    }
    ~TimedBlock() { QBenchmark::benchmarkStop(key_, file_, line_); }
    TimedBlock(const TimedBlock&) = delete;
    TimedBlock& operator=(const TimedBlock&) = delete;

private:
    std::string key_;
    const char* file_;
    int line_;
};

}  // namespace OptFlowTracker
