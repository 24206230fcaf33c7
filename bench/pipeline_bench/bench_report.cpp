/*
 * Prints the benchmark's setting before the first round and, once every round has run, the report
 * built from the rounds. BenchReport picks the fastest floor, the fastest paired floor and the
 * fastest pipeline runs in its constructor. It keeps references to the setting and the rounds, so
 * both must outlive it. print writes the sections in a fixed order, and the analytics section
 * appears only when the setting carries a configuration. writeJson puts the same figures into a
 * file. Single-run columns come from the fastest runs kept here, and median columns come from
 * Rounds.
 */
#include "bench/pipeline_bench/bench_report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "src/core/pipeline/analytics_pipeline_controller.h"

namespace an::pipeline_bench {

namespace {

using Controller = an::core::AnalyticsPipelineController;

// Separates the report's sections. Every section printer but printSwitches starts with it, and
// printTimingReports prints one rule before each run.
void printRule() {
    std::printf("-----------------------------------------------------------------------------------------------"
                "---------------------\n");
}

}  // namespace

// The flush makes the setting appear before a long first round prints anything. The resident
// figure at the end includes the decoded video.
void printSetting(const BenchSetting& setting) {
    const an::bench::Video& video = setting.video;
    std::printf("pipeline_bench: %s\n", setting.detector.c_str());
    std::printf("runtime of the detector and of the floor: %s\n", floorRuntime());
    std::printf("video: %s, %dx%d decoded, run at %dx%d NV12 (%.2f MiB a frame); %zu frames, %.1f s of video; "
                "%zu picked for inference\n",
                setting.videoPath.c_str(), video.sourceCols, video.sourceRows, video.cols, video.rows,
                setting.frameMiB, video.frames.size(), video.seconds, setting.picked.size());
    std::printf("cores: %d usable (affinity %s; pin with taskset), %d online; load average at start %s\n",
                setting.start.usableCores, affinityList().c_str(), setting.start.onlineCores,
                setting.start.loadAverage.c_str());
    // Only with --analytics=all. Lists each analytic's kind in configuration order. It also gives
    // the size the zones were drawn for (the decoded size) and the size they are scaled to (the
    // run size).
    if (setting.analytics) {
        std::printf("analytics: %zu from %s on every stream (zones drawn for %dx%d, scaled to %dx%d):",
                    setting.analytics->analytics.size(), setting.configPath.c_str(), video.sourceCols,
                    video.sourceRows, video.cols, video.rows);
        for (const auto& analytic : setting.analytics->analytics) std::printf(" %s", analytic.kind.c_str());
        std::printf("\n");
    }
    std::printf("resident with the decoded video: %.0f MiB\n", statusMiB("VmRSS"));
    std::fflush(stdout);
}

// setting and rounds are held by reference and must outlive the report. The fastest runs are
// copied once here, so every printer and writeJson use the same picks; analyticRuns_ stays empty
// without analytics. floorMsPerFrame_ divides the floor's CPU by every video frame, not only the
// picked ones. Example: 12 s CPU over 3000 frames gives 4 ms.
BenchReport::BenchReport(const BenchSetting& setting, const Rounds& rounds)
    : setting_(setting),
      rounds_(rounds),
      floor_(rounds.fastestFloor()),
      paired_(rounds.fastestPairedFloor()),
      runs_(rounds.fastestRuns(false)),
      analyticRuns_(setting.analytics ? rounds.fastestRuns(true) : std::vector<PipelineResult>()),
      floorMsPerFrame_(1e3 * floor_.cpuSeconds / static_cast<double>(rounds.frames)) {}

// printAnalytics reads the configuration from the setting, so it runs only when analytics were
// configured.
void BenchReport::print() const {
    printFloor();
    printPipelines();
    printSwitches();
    if (setting_.analytics) printAnalytics();
    printTimingReports();
    printWholeRun();
}

// Checks only the counted runs. An incomplete run is counted only when no round of its stream
// count was complete, because fastestRuns ranks complete runs first. With no runs at all it
// returns true.
bool BenchReport::complete() const {
    for (const auto* list : {&runs_, &analyticRuns_}) {
        for (const PipelineResult& run : *list) {
            if (!run.complete) return false;
        }
    }
    return true;
}

// Prepare and forward times are per picked frame, with the divisor raised to at least 1 so zero
// picked frames do not divide by zero. CPU ms is per video frame, matching floorMsPerFrame_. The
// real-time factor is video seconds over floor wall seconds: 60 s of video in 15 s gives 4.
void BenchReport::printFloor() const {
    const Options& options = setting_.options;
    const std::size_t frames = rounds_.frames;
    const an::bench::Video& video = setting_.video;
    const FloorResult& floor = floor_;
    const FloorResult& paired = paired_;
    printRule();
    std::printf("floor on %s:\n  bare %s on the %zu picked frames, sequential, cv::setNumThreads(%d)%s\n",
                floorRuntime(), floorCalls(), floor.frames, floor.openCvThreads,
                options.repeat > 1 ? " (fastest round)" : "");
    std::printf("  wall %.2f s (prepare %.2f ms + forward %.2f ms per picked frame), CPU %.2f s = %.2f ms per "
                "video frame; real-time factor %.2f\n",
                floor.wallSeconds, 1e3 * floor.prepareSeconds / std::max<std::size_t>(floor.frames, 1),
                1e3 * floor.forwardSeconds / std::max<std::size_t>(floor.frames, 1), floor.cpuSeconds,
                1e3 * floor.cpuSeconds / static_cast<double>(frames), video.seconds / floor.wallSeconds);
    std::printf("  one network takes %.0f MiB resident once it has run; the floor's input differs from the "
                "library's by at most %.0f (0..255)\n",
                floor.networkMiB, floor.inputDifference);
    // The paired floor deals the same picked frames to kDetectorCount threads. Its CPU over the
    // single-thread floor's CPU shows the cost of running networks side by side: 13 s against 12 s
    // prints 1.083.
    std::printf("the same bare calls dealt to %d threads, one network each (as the detector stages deal the "
                "picked frames):\n  wall %.2f s, CPU %.2f s (%.3f x the floor's CPU: what running networks side "
                "by side costs on this machine)\n",
                Controller::kDetectorCount, paired.wallSeconds, paired.cpuSeconds,
                paired.cpuSeconds / floor.cpuSeconds);
}

// Two tables, one row per stream count in the order of Rounds::counts, each from the fastest run
// of that count.
void BenchReport::printPipelines() const {
    const Options& options = setting_.options;
    const Rounds& rounds = rounds_;
    const std::size_t frames = rounds.frames;
    const an::bench::Video& video = setting_.video;
    const FloorResult& floor = floor_;
    const std::vector<PipelineResult>& runs = runs_;
    const int cores = setting_.start.usableCores;
    const double frameMiB = setting_.frameMiB;
    printRule();
    std::printf("pipeline through AnalyticApi, %dx%d NV12, default queue capacities (%d, detector %d), %d usable "
                "cores%s\n",
                video.cols, video.rows, an::v1::AnalyticsApiSettings{}.queueCapacity,
                an::v1::AnalyticsApiSettings{}.detectorQueueCapacity, cores,
                options.repeat > 1 ? " (fastest round of each)" : "");
    std::printf("%7s %9s %8s %9s %9s %9s %9s %10s %7s %10s\n", "streams", "wall s", "RTF", "agg fps",
                "overhead", "(median)", "/ 2-thr", "CPU ms/fr", "busy", "lib fps");
    for (const PipelineResult& run : runs) {
        // Frames the run had to deliver: every video frame on each stream, e.g. 3000 frames and 2
        // streams give 6000.
        const double total = static_cast<double>(frames) * run.streams;
        double libFps = 0.0;
        // libraryAvgFps holds one figure per stream. Summing them makes the column comparable with
        // agg fps.
        for (double fps : run.libraryAvgFps) libFps += fps;
        // Overhead compares the run with the fastest floor doing the same streams one after
        // another: floor 10 s, 2 streams and pipeline 22 s give 1.1. The median columns instead
        // pair each round's run with that round's floor, so they can differ from it.
        std::printf("%7d %9.2f %8.2f %9.2f %9.3f %9.3f %9.3f %10.2f %7.1f %10.2f%s\n", run.streams,
                    run.wallSeconds, video.seconds * run.streams / run.wallSeconds, total / run.wallSeconds,
                    run.wallSeconds / (floor.wallSeconds * run.streams), rounds.medianRatio(run.streams, false),
                    rounds.medianRatio(run.streams, true), 1e3 * run.cpuSeconds / total, run.busyCores, libFps,
                    run.complete ? "" : "  INCOMPLETE");
    }
    std::printf("\n%7s %9s %10s %10s %10s %9s %10s\n", "streams", "setup s", "base MiB", "+loaded", "+peak",
                "held fr", "held MiB");
    // Memory columns are deltas over baselineMiB. held MiB prices the most frames held at once at
    // one decoded frame each, e.g. 30 frames of 3 MiB give 90 MiB.
    for (const PipelineResult& run : runs) {
        std::printf("%7d %9.2f %10.0f %10.0f %10.0f %9d %10.0f\n", run.streams, run.setupSeconds, run.baselineMiB,
                    run.loadedMiB - run.baselineMiB, run.peakMiB - run.baselineMiB, run.peakFramesHeld,
                    run.peakFramesHeld * frameMiB);
    }
    // The legend's peak note reads only the first run's peakIsRunOnly, and it is left out when
    // there are no runs.
    std::printf("  RTF: video seconds processed per wall second, all streams together; agg fps: frames per wall "
                "second, all streams;\n"
                "  overhead: pipeline wall time / (streams x floor wall time), fastest runs; (median): the median "
                "over the rounds of\n"
                "  the same ratio within a round; / 2-thr: the median ratio to the bare calls on %d threads; "
                "CPU ms/fr: process CPU\n"
                "  time per frame and stream; busy: cores the whole machine kept busy during the run (this "
                "process and others);\n"
                "  lib fps: the library's own avgFps (getPerformanceStats), summed over the streams.\n"
                "  setup: AnalyticApi, addStream (networks loaded) and startStream; base: resident before the "
                "AnalyticApi, with the\n"
                "  decoded video; +loaded: after addStream; +peak: peak resident during the run over base%s;\n"
                "  held fr: most host frames the library held at once; held MiB: what they take where the host "
                "decodes every frame\n"
                "  into a buffer of its own (here they share the decoded video, so +peak does not hold them)\n",
                Controller::kDetectorCount,
                runs.empty() || runs.front().peakIsRunOnly ? "" : " (the process's peak: it could not be reset)");
}

// Every figure here is a median over the complete rounds, per frame and stream, taken from
// Rounds::perFrame.
void BenchReport::printSwitches() const {
    const Rounds& rounds = rounds_;
    const std::vector<int>& counts = rounds.counts;
    const an::host::HostConfig* analytics = setting_.analytics;
    // Voluntary context switches per frame and stream: a stage thread
    // sleeps and wakes at least once per frame it handles; more than that
    // is waking with nothing to do.
    std::printf("\nvoluntary context switches per frame and stream (median of the rounds):\n%7s %14s %12s",
                "streams", "stage threads", "per thread");
    // In the data rows an empty string fills the "with analytics" column, so it acts only as a
    // heading over the three figures after it.
    if (analytics) {
        std::printf(" %16s %12s %14s %12s", "with analytics", "all threads", "the analytics", "per thread");
    }
    std::printf("\n");
    const std::size_t analyticCount = analytics ? analytics->analytics.size() : 0;
    for (const int streams : counts) {
        const double stages = rounds.perFrame(false, streams,
                                               [](const PipelineResult& r) { return r.stageSwitches; });
        // The per-thread figure divides by kStageNames.size(), counting each stage as one thread
        // per stream.
        std::printf("%7d %14.1f %12.2f", streams, stages, stages / static_cast<double>(kStageNames.size()));
        if (analytics) {
            // all adds the analytic threads to the stage threads. theAnalytics adds them to the
            // hand-over thread and is divided by analyticCount + 1 threads, so 3 analytics give 4.
            const double all = rounds.perFrame(
                true, streams, [](const PipelineResult& r) { return r.stageSwitches + r.analyticSwitches; });
            const double theAnalytics = rounds.perFrame(
                true, streams, [](const PipelineResult& r) { return r.handOverSwitches + r.analyticSwitches; });
            std::printf(" %16s %12.1f %14.1f %12.2f", "", all, theAnalytics,
                        theAnalytics / static_cast<double>(analyticCount + 1));
        }
        std::printf("\n");
    }
    std::printf("  stage threads: the %zu of a stream (%s); the analytics: every analytic's thread and the "
                "analytics\n  stage's hand-over thread (%zu per stream); from voluntary_ctxt_switches of "
                "/proc/self/task/*/status\n",
                kStageNames.size(), "detector 0 and 1, tracker, analytics, callback, FPS counter, controller",
                analyticCount + 1);
}

// Called only when analytics is set, so the pointer is not null here and analyticRuns_ holds one
// run per stream count.
void BenchReport::printAnalytics() const {
    const Rounds& rounds = rounds_;
    const std::vector<int>& counts = rounds.counts;
    const an::host::HostConfig* analytics = setting_.analytics;
    const an::bench::Video& video = setting_.video;
    const std::string& configPath = setting_.configPath;
    const double floorMsPerFrame = floorMsPerFrame_;
    const std::vector<PipelineResult>& runs = runs_;
    const std::vector<PipelineResult>& analyticRuns = analyticRuns_;
    printRule();
    std::printf("analytics: the %zu of %s on every stream, against the detector floor's %.2f ms CPU per "
                "video frame\n(goal: all together under 5 %% of it; CPU ms per frame and stream, median of "
                "the rounds; RTF with / without: median of the rounds' ratios, 1 = unchanged)\n",
                analytics->analytics.size(), configPath.c_str(), floorMsPerFrame);
    std::printf("%7s %12s %12s %14s %14s %12s\n", "streams", "RTF without", "RTF with", "with / without",
                "analytics ms", "% of floor");
    // runs and analyticRuns both come from fastestRuns over the same counts, so index i is the
    // same stream count in both. The RTF columns use these fastest runs. The ratio and ms columns
    // are medians of complete rounds taken from Rounds.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const int streams = runs[i].streams;
        const double ms = rounds.analyticsMs(streams, std::nullopt);
        std::printf("%7d %12.2f %12.2f %14.3f %14.3f %11.2f%%%s\n", streams,
                    video.seconds * streams / runs[i].wallSeconds,
                    video.seconds * streams / analyticRuns[i].wallSeconds, rounds.rtfRatio(streams), ms,
                    100.0 * ms / floorMsPerFrame, analyticRuns[i].complete ? "" : "  INCOMPLETE");
    }
    for (const PipelineResult& run : analyticRuns) {
        // Expects one thread per analytic per stream, so 3 analytics on 2 streams expect 6. A note
        // is printed when fewer were told apart, since the CPU of the rest falls under other
        // threads.
        const std::size_t expected = analytics->analytics.size() * static_cast<std::size_t>(run.streams);
        if (run.analyticThreads != expected) {
            std::printf("(%d stream%s: %zu of the %zu analytic threads told apart; the others count as other "
                        "threads)\n",
                        run.streams, run.streams == 1 ? "" : "s", run.analyticThreads, expected);
        }
    }
    std::printf("\nby analytic (its own thread; the analytics stage's hand-over thread apart), CPU ms per "
                "frame and stream / %% of the floor:\n%-28s %-22s", "id", "kind");
    for (const int streams : counts) std::printf(" %9d str %7s", streams, "");
    std::printf("\n");
    // One row per configured analytic in configuration order, with one column pair per stream
    // count. Index a selects that analytic's entry in each run's analyticCpuSeconds.
    for (std::size_t a = 0; a < analytics->analytics.size(); ++a) {
        std::printf("%-28s %-22s", analytics->analytics[a].params.analyticId.c_str(),
                    analytics->analytics[a].kind.c_str());
        for (const int streams : counts) {
            const double ms = rounds.analyticsMs(streams, a);
            std::printf(" %9.3f ms %6.2f%%", ms, 100.0 * ms / floorMsPerFrame);
        }
        std::printf("\n");
    }
    // The last row gives the CPU of the stage threads named "analytics", taken from
    // Rounds::handOverMs.
    std::printf("%-28s %-22s", "(hand-over thread)", "");
    for (const int streams : counts) {
        const double ms = rounds.handOverMs(streams);
        std::printf(" %9.3f ms %6.2f%%", ms, 100.0 * ms / floorMsPerFrame);
    }
    std::printf("\n");
}

// One timing report per fastest run, plain runs first and then those with analytics. They are
// gathered in a local copy, so the members stay unchanged.
void BenchReport::printTimingReports() const {
    const std::size_t frames = rounds_.frames;
    const FloorResult& floor = floor_;
    const FloorResult& paired = paired_;
    const std::vector<std::size_t>& picked = setting_.picked;
    std::vector<PipelineResult> reported = runs_;
    reported.insert(reported.end(), analyticRuns_.begin(), analyticRuns_.end());
    for (const PipelineResult& run : reported) {
        printRule();
        std::printf("library timing report (QBenchmark), %d stream%s%s, %zu frames (streams merged; steps of at "
                    "least 0.1 %%):\n",
                    run.streams, run.streams == 1 ? "" : "s", run.withAnalytics ? " with the analytics" : "",
                    frames * static_cast<std::size_t>(run.streams));
        printTiming(run.timing, frames * static_cast<std::size_t>(run.streams), 4);
        if (!run.stageCpuSeconds.empty()) {
            std::printf("  CPU s by thread:");
            double detectors = 0.0;
            // A stage whose name starts with "detector" counts toward the detector total; rfind at
            // position 0 is a prefix test. This way both detector threads are summed.
            for (const auto& [stage, seconds] : run.stageCpuSeconds) {
                std::printf(" %s %.2f;", stage.c_str(), seconds);
                if (stage.rfind("detector", 0) == 0) detectors += seconds;
            }
            // Both references are multiplied by the stream count, because a floor processes one
            // stream's picked frames: a floor of 12 s CPU on 2 streams gives 24 s.
            std::printf("\n  the detector threads took %.2f s CPU: %.3f x the floor's %.2f s, %.3f x the %d-thread "
                        "bare loop's %.2f s for the same frames\n",
                        detectors, detectors / (floor.cpuSeconds * run.streams), floor.cpuSeconds * run.streams,
                        detectors / (paired.cpuSeconds * run.streams), Controller::kDetectorCount,
                        paired.cpuSeconds * run.streams);
        }
        // runsOf counts the timing entries named VinoDetectorKT. Picked frames times streams is
        // printed beside it for comparison.
        std::printf("  detector inferences: %llu (the pick rule gives %zu)\n",
                    static_cast<unsigned long long>(runsOf(run.timing, "VinoDetectorKT")),
                    picked.size() * static_cast<std::size_t>(run.streams));
    }
}

// Covers everything since the start figures were taken, setup and every round included. Busy cores
// come from the machine ticks between then and now, over the online cores.
void BenchReport::printWholeRun() const {
    const StartFigures& start = setting_.start;
    printRule();
    std::printf("whole run: %.1f s, this process %.1f s CPU, the machine kept %.1f of %d cores busy; load "
                "average at start %s, at end %s\n",
                secondsSince(start.time), processCpuSeconds() - start.cpuSeconds,
                busyCores(start.ticks, machineTicks(), start.onlineCores), start.onlineCores, start.loadAverage.c_str(),
                loadAverage().c_str());
}

// Uses the same fastest runs and medians as print. floorRounds keeps every round's floor wall
// time, not only the fastest.
void BenchReport::writeJson(const std::string& path) const {
    const Options& options = setting_.options;
    const Rounds& rounds = rounds_;
    const std::size_t frames = rounds.frames;
    const an::bench::Video& video = setting_.video;
    const an::host::HostConfig* analytics = setting_.analytics;
    const FloorResult& floor = floor_;
    const FloorResult& paired = paired_;
    const std::vector<PipelineResult>& runs = runs_;
    const std::vector<PipelineResult>& analyticRuns = analyticRuns_;
    const double floorMsPerFrame = floorMsPerFrame_;
    const StartFigures& start = setting_.start;
    json report;
    report["detector"] = setting_.detector;
    report["video"] = {{"path", setting_.videoPath},
                       {"cols", video.cols},
                       {"rows", video.rows},
                       {"format", "NV12"},
                       {"frames", frames},
                       {"seconds", video.seconds},
                       {"picked", setting_.picked.size()}};
    report["machine"] = {{"usableCores", start.usableCores},
                         {"affinity", affinityList()},
                         {"onlineCores", start.onlineCores},
                         {"loadAverageAtStart", start.loadAverage}};
    report["floor"] = {{"runtime", floorRuntime()},
                       {"calls", floorCalls()},
                       {"frames", floor.frames},
                       {"openCvThreads", floor.openCvThreads},
                       {"wallSeconds", floor.wallSeconds},
                       {"cpuSeconds", floor.cpuSeconds},
                       {"prepareSeconds", floor.prepareSeconds},
                       {"forwardSeconds", floor.forwardSeconds},
                       {"inputDifference", floor.inputDifference},
                       {"networkMiB", floor.networkMiB}};
    json floorWalls = json::array();
    for (const FloorResult& f : rounds.floors) floorWalls.push_back(f.wallSeconds);
    report["floorRounds"] = floorWalls;
    report["pairedFloor"] = {{"threads", Controller::kDetectorCount},
                             {"wallSeconds", paired.wallSeconds},
                             {"cpuSeconds", paired.cpuSeconds}};
    report["repeat"] = options.repeat;
    json list = json::array();
    for (const PipelineResult& run : runs) {
        // Switch counts here are the single fastest run's, divided by frames times streams, not
        // the medians that print shows.
        const double total = static_cast<double>(frames) * run.streams;
        list.push_back({{"streams", run.streams},
                        {"complete", run.complete},
                        {"framesArrived", run.framesArrived},
                        {"wallSeconds", run.wallSeconds},
                        {"streamSeconds", run.streamSeconds},
                        {"realTimeFactor", video.seconds * run.streams / run.wallSeconds},
                        {"framesPerSecond", total / run.wallSeconds},
                        {"overheadRatio", run.wallSeconds / (floor.wallSeconds * run.streams)},
                        {"overheadRatioMedian", rounds.medianRatio(run.streams, false)},
                        {"ratioToPairedLoopMedian", rounds.medianRatio(run.streams, true)},
                        {"cpuMsPerFrame", 1e3 * run.cpuSeconds / total},
                        {"voluntarySwitchesPerFrame", {{"stageThreads", run.stageSwitches / total},
                                                       {"analyticsHandOverThread", run.handOverSwitches / total},
                                                       {"analyticThreads", run.analyticSwitches / total}}},
                        {"setupSeconds", run.setupSeconds},
                        {"baselineMiB", run.baselineMiB},
                        {"loadedMiB", run.loadedMiB},
                        {"peakMiB", run.peakMiB},
                        {"peakIsRunOnly", run.peakIsRunOnly},
                        {"peakFramesHeld", run.peakFramesHeld},
                        {"busyCores", run.busyCores},
                        {"loadAverageBefore", run.loadBefore},
                        {"libraryAvgFps", run.libraryAvgFps},
                        {"stageCpuSeconds", run.stageCpuSeconds},
                        {"qbenchmark", run.timing}});
    }
    report["pipeline"] = std::move(list);
    if (analytics) {
        json byStreams = json::array();
        // As in printAnalytics, analyticRuns[i] and runs[i] hold the same stream count;
        // realTimeFactorWithout relies on this.
        for (std::size_t i = 0; i < analyticRuns.size(); ++i) {
            const PipelineResult& run = analyticRuns[i];
            json perAnalytic = json::array();
            for (std::size_t a = 0; a < analytics->analytics.size(); ++a) {
                perAnalytic.push_back({{"id", analytics->analytics[a].params.analyticId},
                                       {"kind", analytics->analytics[a].kind},
                                       {"cpuMsPerFrame", rounds.analyticsMs(run.streams, a)}});
            }
            const double ms = rounds.analyticsMs(run.streams, std::nullopt);
            byStreams.push_back({{"streams", run.streams},
                                 {"complete", run.complete},
                                 {"wallSeconds", run.wallSeconds},
                                 {"realTimeFactor", video.seconds * run.streams / run.wallSeconds},
                                 {"realTimeFactorWithout", video.seconds * run.streams / runs[i].wallSeconds},
                                 {"rtfRatioMedian", rounds.rtfRatio(run.streams)},
                                 {"analyticsCpuMsPerFrame", ms},
                                 {"percentOfFloor", 100.0 * ms / floorMsPerFrame},
                                 {"analytics", perAnalytic},
                                 {"stageCpuSeconds", run.stageCpuSeconds},
                                 {"qbenchmark", run.timing}});
        }
        report["analytics"] = {{"config", setting_.configPath},
                               {"floorCpuMsPerFrame", floorMsPerFrame},
                               {"runs", byStreams}};
    }
    // The stream is checked only after writing, so a failed open and a failed write both throw.
    // The confirmation is printed only when the check passes; dump(1) indents by one space.
    std::ofstream out(path);
    out << report.dump(1) << "\n";
    if (!out) throw std::runtime_error("cannot write the report " + path);
    std::printf("report written to %s\n", path.c_str());
}

}  // namespace an::pipeline_bench
