#pragma once

// The library's own timing report (QBenchmark) of one pipeline run: the
// difference of two snapshots taken around it, streams merged, as a tree.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace an::pipeline_bench {

using json = nlohmann::ordered_json;

struct StepTotals {
    double totalMs = 0.0;
    uint64_t times = 0;
};

// Every step of the report so far, by key path ("a/b/c"), streams merged.
std::map<std::string, StepTotals> timingSnapshot();

// What happened between two snapshots, as a tree in the report's own form
// (name, total and avg in ms, times, percent of the run's grand total,
// children largest first).
json timingDifference(const std::map<std::string, StepTotals>& before,
                      const std::map<std::string, StepTotals>& after);

// The report as an indented table down to `depth` levels, steps below 0.1 %
// of the run left out.
void printTiming(const json& nodes, std::size_t frames, int depth, int level = 0);

// Runs of the key anywhere in the report.
uint64_t runsOf(const json& nodes, const std::string& key);

}  // namespace an::pipeline_bench
