#pragma once

// The pipeline runs: the decoded frames pushed through AnalyticApi into one
// or more streams (a feeding thread per stream, as fast as back-pressure
// allows) until every frame has reached its stream's callback, with what the
// run cost: wall and CPU time, per-thread CPU time and context switches,
// memory, the frames the library held, the library's own timing report.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/pipeline_bench/library_timing.h"
#include "tools/an-host/host_config.h"

namespace an::pipeline_bench {

// The stage threads of a stream with a callback, in the order startStream
// starts them.
extern const std::vector<std::string> kStageNames;

struct PipelineResult {
    int streams = 0;
    bool withAnalytics = false;
    bool complete = false;
    std::size_t framesArrived = 0;
    double setupSeconds = 0.0;  // AnalyticApi, addStream (network loading) and startStream
    double wallSeconds = 0.0;   // first push to the last frame at the last callback
    double cpuSeconds = 0.0;
    std::vector<double> streamSeconds;  // first push to the stream's last frame
    std::vector<double> libraryAvgFps;  // getPerformanceStats, per stream
    double baselineMiB = 0.0;          // resident before the AnalyticApi was made
    double loadedMiB = 0.0;            // with every stream added (networks loaded)
    double peakMiB = 0.0;              // peak while the streams ran
    bool peakIsRunOnly = false;        // false: the process's peak since its start
    int peakFramesHeld = 0;
    double busyCores = 0.0;            // whole machine during the run
    std::string loadBefore;
    // CPU seconds of the stage threads during the run, streams merged, in
    // the order a frame passes them; then the process's other threads.
    std::vector<std::pair<std::string, double>> stageCpuSeconds;
    // CPU seconds of each analytic's thread during the run (streams merged),
    // in the order of the configuration; empty without analytics.
    std::vector<double> analyticCpuSeconds;
    std::size_t analyticThreads = 0;  // analytic threads told apart (one per analytic and stream)
    // Voluntary context switches during the run, streams merged: of the
    // stage threads (kStageNames), of the analytics stage's hand-over thread
    // alone (one of them) and of the analytics' own threads.
    double stageSwitches = 0.0;
    double handOverSwitches = 0.0;
    double analyticSwitches = 0.0;
    json timing;
};

// The analytics stage of a run: its own thread (which hands the frames to
// the first analytic) and every analytic's thread, in CPU seconds.
double analyticsStageSeconds(const PipelineResult& run);

// One run on `streams` streams, given up after `timeout` (incomplete then).
// With a configuration, its calibration and every analytic it lists are
// added to every stream (after startStream, so that each analytic's thread
// can be told apart); without, a rough calibration of the video's camera.
PipelineResult runPipeline(const an::bench::Video& video, int streams, const std::string& networksFolder,
                           std::chrono::seconds timeout, const an::host::HostConfig* analytics);

}  // namespace an::pipeline_bench
