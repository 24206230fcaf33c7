// Cost of timing a step: one start and one stop, alone and under open parents.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "benchmark/qbenchmark.h"

namespace {

// Opens `depth` parent keys, then times one scope per iteration beneath them.
void BM_ScopeUnderParents(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    std::vector<std::string> parents;
    for (int i = 0; i < depth; ++i) parents.push_back("parent" + std::to_string(i));
    for (const std::string& key : parents) QBenchmark::benchmarkStart(key, "", 0);
    for (auto _ : state) {
        QBenchmark::BenchmarkScope scope("step");
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) QBenchmark::benchmarkStop(*it, "", 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScopeUnderParents)->Arg(0)->Arg(2)->Arg(4)->ThreadRange(1, 4);

// A stage-like frame: three nested keys and a step sequence.
void BM_NestedFrame(benchmark::State& state) {
    for (auto _ : state) {
        QBenchmark::BenchmarkScope frame("frame");
        QBenchmark::BenchmarkScope stage("tracker");
        QBenchmark::BenchmarkScope step("lock");
        step.nextStep("update");
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_NestedFrame)->ThreadRange(1, 4);

// The guard of the file/line form.
void BM_StepGuard(benchmark::State& state) {
    for (auto _ : state) {
        QBENCHMARK_STEP("step");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepGuard);

}  // namespace

BENCHMARK_MAIN();
