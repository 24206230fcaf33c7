/*
 * Runs every round of the benchmark and turns the results into the figures the report needs. Each
 * round of runRounds runs the single-thread floor, then the floor on kDetectorCount threads, then
 * a pipeline for each distinct stream count, plus a run with analytics when a configuration is
 * given. Each round appends one result to every list, so index r of each list is round r;
 * medianRatio and rtfRatio rely on this. The fastest methods pick single runs, and the others
 * return medians over complete rounds, per frame and stream.
 */
#include "bench/pipeline_bench/bench_rounds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "src/core/pipeline/analytics_pipeline_controller.h"

namespace an::pipeline_bench {

namespace {

using Controller = an::core::AnalyticsPipelineController;

// Picks the lowest wall time. The list must not be empty.
FloorResult fastest(const std::vector<FloorResult>& list) {
    return *std::min_element(list.begin(), list.end(),
                             [](const FloorResult& a, const FloorResult& b) { return a.wallSeconds < b.wallSeconds; });
}

}  // namespace

// Takes a copy to sort, and returns zero when there are no values, e.g. when every round was
// incomplete. {3, 1, 4, 2} sorts to 1 2 3 4 and gives 2.5.
double medianOf(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// An unknown stream count gets a static empty list, so the returned reference stays valid after
// the call.
const std::vector<PipelineResult>& Rounds::runs(bool withAnalytics, int streams) const {
    static const std::vector<PipelineResult> none;
    const auto& byStreams = withAnalytics ? analyticPipelines : pipelines;
    const auto found = byStreams.find(streams);
    return found == byStreams.end() ? none : found->second;
}

FloorResult Rounds::fastestFloor() const { return fastest(floors); }

FloorResult Rounds::fastestPairedFloor() const { return fastest(pairedFloors); }

std::vector<PipelineResult> Rounds::fastestRuns(bool withAnalytics) const {
    std::vector<PipelineResult> out;
    for (const int streams : counts) {
        const auto& list = runs(withAnalytics, streams);
        // Each count has one run per round, so the list is not empty. Example: a complete 12 s run
        // wins over an incomplete 8 s one.
        out.push_back(*std::min_element(list.begin(), list.end(), [](const PipelineResult& a, const PipelineResult& b) {
            // A complete run beats an incomplete one.
            if (a.complete != b.complete) return a.complete;
            return a.wallSeconds < b.wallSeconds;
        }));
    }
    return out;
}

// Pairs round r's run with round r's floor or paired floor, and skips incomplete runs. Example: a
// 22 s run against a 10 s floor on 2 streams gives 1.1.
double Rounds::medianRatio(int streams, bool pairedLoop) const {
    const auto& list = runs(false, streams);
    std::vector<double> ratios;
    for (std::size_t r = 0; r < list.size(); ++r) {
        if (!list[r].complete) continue;
        const double reference = pairedLoop ? pairedFloors[r].wallSeconds : floors[r].wallSeconds;
        ratios.push_back(list[r].wallSeconds / (reference * streams));
    }
    return medianOf(std::move(ratios));
}

// With an index, uses that analytic's own thread CPU; without one, uses the whole analytics figure
// from analyticsStageSeconds. Both become ms per frame and stream: 0.6 s over 3000 frames and 2
// streams is 0.1 ms.
double Rounds::analyticsMs(int streams, std::optional<std::size_t> index) const {
    std::vector<double> values;
    for (const PipelineResult& run : runs(true, streams)) {
        if (!run.complete) continue;
        const double seconds = index ? run.analyticCpuSeconds[*index] : analyticsStageSeconds(run);
        values.push_back(1e3 * seconds / (static_cast<double>(frames) * streams));
    }
    return medianOf(std::move(values));
}

// Sums the stage entries named exactly "analytics", as ms per frame and stream.
double Rounds::handOverMs(int streams) const {
    std::vector<double> values;
    for (const PipelineResult& run : runs(true, streams)) {
        if (!run.complete) continue;
        double seconds = 0.0;
        for (const auto& [stage, stageSeconds] : run.stageCpuSeconds) {
            if (stage == "analytics") seconds += stageSeconds;
        }
        values.push_back(1e3 * seconds / (static_cast<double>(frames) * streams));
    }
    return medianOf(std::move(values));
}

// RTF varies inversely with wall time, so RTF with over RTF without equals wall without over wall
// with: 10 s against 10.5 s gives 0.952. Only rounds where both runs completed count.
double Rounds::rtfRatio(int streams) const {
    std::vector<double> values;
    const auto& without = runs(false, streams);
    const auto& with = runs(true, streams);
    for (std::size_t r = 0; r < std::min(without.size(), with.size()); ++r) {
        if (without[r].complete && with[r].complete) {
            values.push_back(without[r].wallSeconds / with[r].wallSeconds);
        }
    }
    return medianOf(std::move(values));
}

// of is a plain function pointer, and the captureless lambdas in printSwitches convert to it.
double Rounds::perFrame(bool withAnalytics, int streams, double (*of)(const PipelineResult&)) const {
    std::vector<double> values;
    for (const PipelineResult& run : runs(withAnalytics, streams)) {
        if (run.complete) values.push_back(of(run) / (static_cast<double>(frames) * streams));
    }
    return medianOf(std::move(values));
}

// Stream counts are deduplicated in first-seen order: 1 2 2 4 gives 1 2 4.
Rounds runRounds(const Options& options, const an::bench::Video& video, const std::vector<std::size_t>& picked,
                 const std::string& floorModelPath, const std::string& networksFolder,
                 const an::host::HostConfig* analytics) {
    Rounds rounds;
    rounds.frames = video.frames.size();
    for (const int streams : options.streams) {
        if (std::find(rounds.counts.begin(), rounds.counts.end(), streams) == rounds.counts.end()) {
            rounds.counts.push_back(streams);
        }
    }
    for (int round = 1; round <= options.repeat; ++round) {
        // The single-thread floor runs first, and its wall time sizes every timeout in this round.
        rounds.floors.push_back(runFloor(video, picked, floorModelPath, options.threads, 1));
        const double floorSeconds = rounds.floors.back().wallSeconds;
        rounds.pairedFloors.push_back(
            runFloor(video, picked, floorModelPath, options.threads, Controller::kDetectorCount));
        std::printf("round %d: floor %.2f s, the same on %d threads %.2f s\n", round, floorSeconds,
                    Controller::kDetectorCount, rounds.pairedFloors.back().wallSeconds);
        std::fflush(stdout);
        for (const int streams : rounds.counts) {
            // The timeout grows with the floor and the stream count: a 5 s floor and 4 streams
            // give 120 + 400 = 520 s. The cast drops any fraction.
            const auto timeout = std::chrono::seconds(120 + static_cast<long>(20.0 * floorSeconds * streams));
            if (analytics) {
                // The run without analytics keeps the configuration's
                // calibration, so that the analytics are the only change.
                an::host::HostConfig bare = *analytics;
                bare.analytics.clear();
                rounds.pipelines[streams].push_back(runPipeline(video, streams, networksFolder, timeout, &bare));
                rounds.analyticPipelines[streams].push_back(
                    runPipeline(video, streams, networksFolder, timeout, analytics));
            } else {
                rounds.pipelines[streams].push_back(runPipeline(video, streams, networksFolder, timeout, nullptr));
            }
            const PipelineResult& run = rounds.pipelines[streams].back();
            std::printf("round %d: %d stream%s %.2f s, overhead %.3f, / %d-thread loop %.3f, machine %.1f cores "
                        "busy%s\n",
                        round, streams, streams == 1 ? "" : "s", run.wallSeconds,
                        run.wallSeconds / (floorSeconds * streams), Controller::kDetectorCount,
                        run.wallSeconds / (rounds.pairedFloors.back().wallSeconds * streams), run.busyCores,
                        run.complete ? "" : " (INCOMPLETE)");
            // The expected count is every video frame on every stream.
            if (!run.complete) {
                std::printf("  only %zu of %zu frames arrived within %lld s\n", run.framesArrived,
                            rounds.frames * static_cast<std::size_t>(streams), static_cast<long long>(timeout.count()));
            }
            if (analytics) {
                const PipelineResult& with = rounds.analyticPipelines[streams].back();
                std::printf("round %d: %d stream%s with the analytics %.2f s, overhead %.3f, analytics %.3f ms CPU "
                            "per frame and stream%s\n",
                            round, streams, streams == 1 ? "" : "s", with.wallSeconds,
                            with.wallSeconds / (floorSeconds * streams),
                            1e3 * analyticsStageSeconds(with) / (static_cast<double>(rounds.frames) * streams),
                            with.complete ? "" : " (INCOMPLETE)");
            }
            std::fflush(stdout);
        }
    }
    return rounds;
}

}  // namespace an::pipeline_bench
