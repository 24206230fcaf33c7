#include "benchmark/qbenchmark.h"

// Placeholder timing core: the interface is fixed, the recording follows.
namespace QBenchmark {

bool benchmarkStart(const std::string&, const std::string&, int32_t) { return true; }
void benchmarkStop(const std::string&, const std::string&, int32_t) {}

BenchmarkScope::BenchmarkScope(std::string k) : key(std::move(k)) { benchmarkStart(key, "", 0); }
BenchmarkScope::~BenchmarkScope() { benchmarkStop(key, "", 0); }
void BenchmarkScope::nextStep(const std::string& k) {
    benchmarkStop(key, "", 0);
    if (k != key) key = k;
    benchmarkStart(key, "", 0);
}

}  // namespace QBenchmark
