/*
 * Times frames on three threads at once and checks the trace file, the merged report, the one-time
 * error report and a fresh count afterwards. Each thread waits at a barrier, then runs
 * timeOneFrame 40 times, nesting detect, track and draw, with label inside draw, under frame.
 * Tracing must be started before the threads and stopped after they join, so the file is complete
 * when it is read. Misusing benchmarkStop makes the next report an error text once; timings
 * recorded later are counted from zero.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchmark/qbenchmark.h"
#include "diagnostics_util.h"
#include "support/sync.h"
#include "support/test_support.h"

namespace {

using namespace QBenchmark;
using an::test::diag::FreshTiming;
using an::test::diag::readFile;
using an::test::diag::runOnNewThread;
using nlohmann::json;

constexpr int kThreads = 3;
constexpr int kFrames = 40;
// The five names each frame records, each once per frame; the test expects each to appear exactly
// kFrames times per thread.
const std::vector<std::string> kStepNames = {"frame", "detect", "track", "draw", "label"};

// One frame of a stage thread: both timing forms, nested, with a step sequence.
void timeOneFrame() {
    BenchmarkScope frame("frame");
    {
        BenchmarkScope step("detect");
        // Ends the detect step and starts track inside the same scope, so both appear as children
        // of frame.
        step.nextStep("track");
    }
    // Opens draw until the function returns, so label below nests inside draw.
    QBENCHMARK_STEP("draw");
    // Stops label only when its start succeeded, so a refused start never leaves an unmatched
    // stop.
    if (benchmarkStart("label", __FILE__, __LINE__)) {
        benchmarkStop("label", __FILE__, __LINE__);
    }
}

// Returns a pointer to the first node with that name, or null, so callers can check for a missing
// child before using it.
const json* child(const json& nodes, const std::string& name) {
    for (const json& node : nodes) {
        if (node["name"] == name) return &node;
    }
    return nullptr;
}

class DiagnosticsFlow : public FreshTiming {};

TEST_F(DiagnosticsFlow, ThreeThreadsTracedReportedAndMisuseShownOnce) {
    an::test::TempDir dir;
    const std::string path = dir.file("flow.json");

    Tracing::start(path);
    // The barrier starts all threads together so their events overlap in time and must be merged.
    an::test::Barrier together(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            together.arriveAndWait();
            for (int f = 0; f < kFrames; ++f) timeOneFrame();
        });
    }
    for (auto& t : threads) t.join();
    Tracing::stop();

    // The trace: valid JSON, complete events only, sorted, threads 0..2.
    const json trace = json::parse(readFile(path));
    const json& events = trace["traceEvents"];
    // One leading empty object plus 3 threads × 40 frames × 5 names, 601 events in all.
    ASSERT_EQ(events.size(), 1u + kThreads * kFrames * kStepNames.size());
    EXPECT_EQ(events[0], json::object());
    std::vector<int> tidOrder;
    std::map<int, std::map<std::string, int>> perThread;
    std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> frames;  // per tid: [ts, ts + dur]
    for (size_t i = 1; i < events.size(); ++i) {
        const json& e = events[i];
        ASSERT_EQ(e["cat"], "function");
        ASSERT_EQ(e["ph"], "X");
        ASSERT_EQ(e["pid"], 0);
        const int tid = e["tid"];
        // Records thread ids in order of first appearance; they must be numbered 0, 1 and 2.
        if (std::find(tidOrder.begin(), tidOrder.end(), tid) == tidOrder.end()) tidOrder.push_back(tid);
        perThread[tid][e["name"]] += 1;
        if (e["name"] == "frame") frames[tid].emplace_back(e["ts"], e["ts"].get<uint64_t>() + e["dur"].get<uint64_t>());
        if (i > 1) {
            const json& p = events[i - 1];
            ASSERT_LE(p["ts"].get<uint64_t>(), e["ts"].get<uint64_t>()) << "event " << i;
            // At an equal start time the longer event comes first, so an enclosing frame comes
            // before the step it contains.
            if (p["ts"] == e["ts"]) {
                ASSERT_GE(p["dur"].get<uint64_t>(), e["dur"].get<uint64_t>()) << "event " << i;
            }
        }
    }
    EXPECT_EQ(tidOrder, (std::vector<int>{0, 1, 2}));
    for (const auto& [tid, counts] : perThread) {
        for (const std::string& name : kStepNames) EXPECT_EQ(counts.at(name), kFrames) << name << " on " << tid;
    }
    // Every inner step lies inside a frame of its own thread.
    for (size_t i = 1; i < events.size(); ++i) {
        const json& e = events[i];
        if (e["name"] == "frame") continue;
        const uint64_t begin = e["ts"];
        const uint64_t end = begin + e["dur"].get<uint64_t>();
        bool inside = false;
        // A step counts as inside when some frame of its own thread starts no later and ends no
        // earlier.
        for (const auto& [fb, fe] : frames[e["tid"].get<int>()]) inside = inside || (fb <= begin && end <= fe);
        ASSERT_TRUE(inside) << e.dump();
    }

    // The merged report counts every run of every thread.
    const json report = json::parse(benchmarkReport(0, ReportJson));
    ASSERT_EQ(report.size(), 1u);
    const json& frame = report[0];
    EXPECT_EQ(frame["name"], "frame");
    // 3 threads × 40 frames gives 120 runs merged into one frame root.
    EXPECT_EQ(frame["times"], kThreads * kFrames);
    EXPECT_DOUBLE_EQ(frame["percent"].get<double>(), 100.0);
    for (const char* name : {"detect", "track", "draw"}) {
        const json* step = child(frame["children"], name);
        ASSERT_NE(step, nullptr) << name;
        EXPECT_EQ((*step)["times"], kThreads * kFrames) << name;
    }
    const json* label = child((*child(frame["children"], "draw"))["children"], "label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ((*label)["times"], kThreads * kFrames);
    const std::string text = benchmarkReport(0, ReportText);
    EXPECT_NE(text.find("\nframe:"), std::string::npos);
    // Four spaces of indentation put label one level below the steps, inside draw.
    EXPECT_NE(text.find("\n    label:"), std::string::npos);

    // A misuse replaces the next report once, exactly; a later misuse waits.
    benchmarkStop("frame", "flow.cpp", 77);
    benchmarkStop("ignored", "flow.cpp", 78);
    // The whole report is the error block, with the location of the first misuse only.
    EXPECT_EQ(benchmarkReport(0, ReportText),
              "\n=============== Benchmark Error ===============\n"
              "benchmarkStop(\"frame\") not matched with last key \"\"\nLocation: flow.cpp > line: 77\n"
              "===============================================\n");

    // Timings show again, counted afresh.
    runOnNewThread([] {
        timeOneFrame();
        timeOneFrame();
    });
    const json again = json::parse(benchmarkReport(0, ReportJson));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["name"], "frame");
    // Only the two frames timed after the error report are counted, not the earlier 120.
    EXPECT_EQ(again[0]["times"], 2);
}

}  // namespace
