#pragma once

// The rounds of a benchmark run: in each, the floor (one thread, then as many
// threads as detector stages) and every pipeline run, without and (with a
// configuration) with the analytics; then the figures taken across the
// rounds: the fastest run of each kind, and medians of what each round
// measured close together.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/pipeline_bench/bare_floor.h"
#include "bench/pipeline_bench/bench_options.h"
#include "bench/pipeline_bench/pipeline_run.h"
#include "tools/an-host/host_config.h"

namespace an::pipeline_bench {

struct Rounds {
    std::size_t frames = 0;   // frames of the video, per stream
    std::vector<int> counts;  // the stream counts asked for, each once, in order
    std::vector<FloorResult> floors;
    std::vector<FloorResult> pairedFloors;  // the bare calls dealt to as many threads as detector stages
    std::map<int, std::vector<PipelineResult>> pipelines;
    std::map<int, std::vector<PipelineResult>> analyticPipelines;  // the same with the analytics

    // The fastest of the rounds' floors.
    FloorResult fastestFloor() const;
    FloorResult fastestPairedFloor() const;
    // Per stream count, the fastest run (a complete run beats an incomplete
    // one), without or with the analytics.
    std::vector<PipelineResult> fastestRuns(bool withAnalytics) const;

    // Pipeline wall time over the floor's (one thread, or the paired loop)
    // times the streams: the median of the rounds' ratios, as the floor and
    // the pipeline ran close together, under much the same outside load.
    double medianRatio(int streams, bool pairedLoop) const;
    // CPU ms per frame and stream of a run's analytics stage, or of one
    // analytic (index), as the median over the rounds.
    double analyticsMs(int streams, std::optional<std::size_t> index) const;
    // The same for the analytics stage's hand-over thread alone.
    double handOverMs(int streams) const;
    // Wall time without the analytics over wall time with them, within each
    // round: the real-time factor with the analytics relative to without
    // (1 = unchanged), median of the rounds.
    double rtfRatio(int streams) const;
    // The median over the complete runs of what `of` counts, per frame and
    // stream.
    double perFrame(bool withAnalytics, int streams, double (*of)(const PipelineResult&)) const;

private:
    const std::vector<PipelineResult>& runs(bool withAnalytics, int streams) const;
};

// The median; 0 for none.
double medianOf(std::vector<double> values);

// Every round, with its progress printed as it goes. `floorModelPath`: the
// detector as the floor reads it (runFloor). `analytics`: the configuration
// whose analytics every stream also runs with.
Rounds runRounds(const Options& options, const an::bench::Video& video, const std::vector<std::size_t>& picked,
                 const std::string& floorModelPath, const std::string& networksFolder,
                 const an::host::HostConfig* analytics);

}  // namespace an::pipeline_bench
