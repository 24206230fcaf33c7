#pragma once

#include <cstdint>
#include <string>

namespace QBenchmark {

// Opens the key on the calling thread's key stack; always returns true.
bool benchmarkStart(const std::string& key, const std::string& location, int32_t line);
// Closes the key on top of the calling thread's key stack.
void benchmarkStop(const std::string& key, const std::string& location, int32_t line);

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

}  // namespace QBenchmark
