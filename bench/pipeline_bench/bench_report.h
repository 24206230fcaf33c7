#pragma once

// What pipeline_bench prints once every round has run, and its JSON report
// (--report): the floor, the pipeline runs against it, memory, context
// switches, the analytics' cost, the library's timing report of each run and
// the machine's figures over the whole run.

#include <cstddef>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/pipeline_bench/bare_floor.h"
#include "bench/pipeline_bench/bench_options.h"
#include "bench/pipeline_bench/bench_rounds.h"
#include "bench/pipeline_bench/pipeline_run.h"
#include "bench/pipeline_bench/process_stats.h"
#include "tools/an-host/host_config.h"

namespace an::pipeline_bench {

// What a benchmark run is made of, before its first round.
struct BenchSetting {
    const Options& options;
    StartFigures start;
    std::string detector;  // the detector's description
    std::string videoPath;
    const an::bench::Video& video;
    std::vector<std::size_t> picked;                  // the frames the detector step picks
    double frameMiB = 0.0;                            // one decoded frame
    const an::host::HostConfig* analytics = nullptr;  // null without --analytics=all
    std::string configPath;
};

// The setting, printed before the first round.
void printSetting(const BenchSetting& setting);

class BenchReport {
public:
    // Takes the fastest runs of each kind from the rounds.
    BenchReport(const BenchSetting& setting, const Rounds& rounds);

    // Every table on standard output.
    void print() const;
    // Every figure and the timing reports as JSON; std::runtime_error when
    // the file cannot be written.
    void writeJson(const std::string& path) const;
    // Whether every frame of every counted run arrived.
    bool complete() const;

private:
    void printFloor() const;
    void printPipelines() const;
    void printSwitches() const;
    void printAnalytics() const;
    void printTimingReports() const;
    void printWholeRun() const;

    const BenchSetting& setting_;
    const Rounds& rounds_;
    FloorResult floor_;
    FloorResult paired_;
    std::vector<PipelineResult> runs_;          // the fastest per stream count
    std::vector<PipelineResult> analyticRuns_;  // the same with the analytics
    double floorMsPerFrame_ = 0.0;              // the floor's CPU ms per video frame
};

}  // namespace an::pipeline_bench
