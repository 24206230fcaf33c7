/*
 * Checks how per-thread timing trees become reports: share formatting, JSON and text rendering of
 * a hand-built ReportNode tree, merging of several threads' nodes, and how benchmarkReport handles
 * running nodes, pending errors and concurrent use. Each fixture test starts and ends with an
 * empty report through FreshTiming. Most tests time their steps on threads of their own, and the
 * report still merges those threads' data after the threads have ended. Latches hold a worker
 * inside an open scope while the calling thread reports, so that running nodes can be seen. A
 * pending error changes the next report: it prints the error instead of data and drops every
 * finished node.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchmark/qbenchmark.h"
#include "benchmark/qbenchmark_internal.h"
#include "benchmark/qbenchmark_report.h"
#include "diagnostics_util.h"
#include "support/sync.h"

namespace {

using namespace QBenchmark;
using an::test::diag::FreshTiming;
using an::test::diag::runOnNewThread;
using an::test::diag::spinFor;
using an::test::diag::takeError;
using nlohmann::json;

// A text report is framed by this banner and kRule; an error report uses kErrorBanner in place of
// kTextBanner.
const std::string kTextBanner = "\n================== Benchmark ==================\n";
const std::string kRule = "===============================================\n";
const std::string kErrorBanner = "\n=============== Benchmark Error ===============\n";

class Report : public FreshTiming {};

// Builds a detached node from raw values; the renderers print them divided by 1000, so 3000 prints
// as 3.00.
std::unique_ptr<ReportNode> reportNode(double total, uint32_t times, double lastAvg, double running) {
    auto node = std::make_unique<ReportNode>();
    node->total = total;
    node->times = times;
    node->lastAvg = lastAvg;
    node->running = running;
    return node;
}

// a (3 ms over 3 runs) with child b (2.5 ms over 2 runs), and c (1 ms, 1 run).
ReportNode sampleTree() {
    ReportNode root;
    auto a = reportNode(3000, 3, 1000, 0);
    auto b = reportNode(2500, 2, 1250, 400);
    // Set by hand; a's missed share is derived from it: (3000 - 2500) / 4000 = 12.5 %.
    a->childrenTotal = 2500;
    a->children.emplace("b", std::move(b));
    root.children.emplace("a", std::move(a));
    root.children.emplace("c", reportNode(1000, 1, 1000, 0));
    // The root total is the share denominator at every depth, so b's percent is 2500 / 4000 =
    // 62.5, not a share of a.
    root.total = 4000;
    // Fixes the order of siblings before rendering, so a comes before c in both outputs.
    root.sortChildren();
    return root;
}

// Fractions become percent with one decimal, truncated rather than rounded: 0.12349 gives 12.349,
// which prints as 12.3, and 0.99999 prints as 99.9, not 100.0. Very large magnitudes and infinity
// stop at a fixed bound on each side, and NaN prints as 0.0.
TEST(ReportShare, ClampsAndTruncates) {
    const struct {
        double fraction;
        const char* printed;
    } cases[] = {
        {0.0, "0.0"},
        {0.12349, "12.3"},
        {0.99999, "99.9"},
        {1.0, "100.0"},
        {2.5, "250.0"},
        {1e12, "214748364.7"},
        {std::numeric_limits<double>::infinity(), "214748364.7"},
        {-1e12, "-214748364.8"},
        {std::nan(""), "0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatShare(c.fraction), c.printed) << c.fraction;
    }
}

TEST(ReportRender, JsonOfAKnownTree) {
    const ReportNode root = sampleTree();
    std::ostringstream out;
    // The second argument is the share denominator and the third a mask of fields to hide, where 0
    // shows them all. avg is total / times, so b gives 2500 / 2 = 1.25; the leaves b and c print
    // missed 0.0, while a prints 12.5.
    writeJson(root, root.total, 0, out);
    EXPECT_EQ(out.str(),
              "[{\"name\":\"a\",\"total\":3.00,\"times\":3,\"avg\":1.00,\"last avg\":1.00,"
              "\"running\":0.00,\"percent\":75.0,\"missed\":12.5,\"children\":"
              "[{\"name\":\"b\",\"total\":2.50,\"times\":2,\"avg\":1.25,\"last avg\":1.25,"
              "\"running\":0.40,\"percent\":62.5,\"missed\":0.0}]},"
              "{\"name\":\"c\",\"total\":1.00,\"times\":1,\"avg\":1.00,\"last avg\":1.00,"
              "\"running\":0.00,\"percent\":25.0,\"missed\":0.0}]");

    std::ostringstream masked;
    // Each set bit removes one key; name, total, percent, missed and the nesting remain.
    writeJson(root, root.total, ReportTimes | ReportAverage | ReportLastAverage | ReportRunning, masked);
    EXPECT_EQ(masked.str(),
              "[{\"name\":\"a\",\"total\":3.00,\"percent\":75.0,\"missed\":12.5,\"children\":"
              "[{\"name\":\"b\",\"total\":2.50,\"percent\":62.5,\"missed\":0.0}]},"
              "{\"name\":\"c\",\"total\":1.00,\"percent\":25.0,\"missed\":0.0}]");
}

TEST(ReportRender, TextTableOfAKnownTree) {
    const ReportNode root = sampleTree();
    std::ostringstream out;
    // The fields left visible are total, times, percent and missed, and nested rows are indented
    // two spaces per depth.
    writeText(root, root.total, ReportAverage | ReportLastAverage | ReportRunning, out);
    // Columns: first left-aligned, the others right-aligned, each one space
    // wider than its widest cell.
    EXPECT_EQ(out.str(), kTextBanner +
                             "a:       total: 3.00    times: 3    percent: 75.0 %    missed: 12.5 %\n"
                             "  b:     total: 2.50    times: 2    percent: 62.5 %    missed:  0.0 %\n"
                             "c:       total: 1.00    times: 1    percent: 25.0 %    missed:  0.0 %\n" +
                             kRule);
}

TEST_F(Report, EmptyData) {
    EXPECT_EQ(benchmarkReport(0, ReportJson), "[]");
    EXPECT_EQ(benchmarkReport(0, ReportText), kTextBanner + kRule);
    // A format that is neither JSON nor text yields an empty string.
    EXPECT_EQ(benchmarkReport(0, 7), "");
    std::ostringstream out;
    // When a stream is given, the output goes into it and the return value is empty.
    EXPECT_EQ(benchmarkReport(0, ReportJson, &out), "");
    EXPECT_EQ(out.str(), "[]");
}

TEST_F(Report, FullMaskLeavesNamesAndChildren) {
    // Both scopes close before the thread ends, and its finished nodes still reach the report made
    // afterward.
    runOnNewThread([] {
        BenchmarkScope outer("outer");
        BenchmarkScope inner("inner");
    });
    // Mask 127 leaves only names and the child nesting.
    EXPECT_EQ(benchmarkReport(127, ReportJson), "[{\"name\":\"outer\",\"children\":[{\"name\":\"inner\"}]}]");
}

TEST_F(Report, MergesThreadsBySum) {
    constexpr int kThreads = 2;
    std::vector<double> means(kThreads, 0.0);
    std::vector<double> totals(kThreads, 0.0);
    // Thread 0 times three runs and thread 1 four, so the merged node counts 7.
    for (int i = 0; i < kThreads; ++i) {
        runOnNewThread([&, i] {
            for (int run = 0; run < 3 + i; ++run) {
                BenchmarkScope scope("a");
                spinFor(100);
            }
            // Each thread records its own node just before it ends, as the expected values for the
            // merge.
            auto own = makeReportNode(*threadContext().nodes.at("a"), true, true);
            means[i] = own->lastAvg;
            totals[i] = own->total;
        });
    }
    ReportNode root = mergeThreads();
    const ReportNode& a = *root.children.at("a");
    EXPECT_EQ(a.times, 7u);
    EXPECT_DOUBLE_EQ(a.total, totals[0] + totals[1]);
    EXPECT_DOUBLE_EQ(a.lastAvg, means[0] + means[1]);  // the sum of means, not their mean
    // With a single top-level node, the root total equals that node's total, which makes its
    // percent 100.
    EXPECT_DOUBLE_EQ(root.total, a.total);

    const json report = json::parse(benchmarkReport(0, ReportJson));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["name"], "a");
    EXPECT_EQ(report[0]["times"], 7);
    EXPECT_DOUBLE_EQ(report[0]["percent"].get<double>(), 100.0);
}

TEST_F(Report, RunningParentShowsRunningTimeAndNeverNegativeMissed) {
    an::test::Latch childDone(1);
    an::test::Latch reported(1);
    // The worker closes other, then keeps parent open across the report after its child has
    // finished.
    std::thread worker([&] {
        {
            BenchmarkScope other("other");
            spinFor(200);
        }
        BenchmarkScope parent("parent");
        {
            BenchmarkScope child("child");
            // Far longer than "other", so that a busy machine pausing the
            // worker inside "other" cannot turn the two around.
            spinFor(50000);
        }
        childDone.countDown();
        reported.wait();
    });
    childDone.wait();
    // The report is taken while parent is still open, so parent's running time already covers the
    // 50 ms child.
    const json report = json::parse(benchmarkReport(0, ReportJson));
    reported.countDown();
    worker.join();

    ASSERT_EQ(report.size(), 2u);
    // The child (50 ms) outweighs the completed top-level total (other, 0.2 ms).
    EXPECT_EQ(report[0]["name"], "other");
    const json& parent = report[1];
    EXPECT_EQ(parent["name"], "parent");
    // parent has no completed run, so its total is zero and so is its percent.
    EXPECT_EQ(parent["times"], 0);
    EXPECT_GT(parent["running"].get<double>(), 49.9);
    // Missed would be total minus children, 0 - 50 ms; the report shows 0.0 instead of a negative
    // share.
    EXPECT_DOUBLE_EQ(parent["missed"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(parent["percent"].get<double>(), 0.0);
    // The child's share is roughly 50 / 0.2, well above 100 %.
    EXPECT_GT(parent["children"][0]["percent"].get<double>(), 100.0);
}

TEST_F(Report, NothingCompletedGivesZeroShares) {
    an::test::Latch open(1);
    an::test::Latch reported(1);
    std::thread worker([&] {
        BenchmarkScope scope("first");
        spinFor(100);
        open.countDown();
        reported.wait();
    });
    open.wait();
    // The root total is zero here, so the shares print 0.0 instead of dividing by zero, while
    // running still shows the open time.
    const json report = json::parse(benchmarkReport(0, ReportJson));
    reported.countDown();
    worker.join();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_DOUBLE_EQ(report[0]["percent"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(report[0]["missed"].get<double>(), 0.0);
    EXPECT_GT(report[0]["running"].get<double>(), 0.0);
}

TEST_F(Report, PendingErrorIsShownOnceInEveryForm) {
    // The error holds a newline and a backslash, so the JSON form has to escape both.
    const std::string error = "benchmarkStop(\"x\") not matched with last key \"\"\nLocation: a\\b.cpp > line: 3";
    // Text form.
    setError(error, "", 0);
    EXPECT_EQ(benchmarkReport(0, ReportText), kErrorBanner + error + "\n" + kRule);
    // The first report consumed the error, so the next one is a plain empty report.
    EXPECT_EQ(benchmarkReport(0, ReportText), kTextBanner + kRule);
    // JSON form, escaped: parses back to the same text.
    setError(error, "", 0);
    const std::string jsonForm = benchmarkReport(0, ReportJson);
    // The newline is escaped inside the JSON string, so the JSON form stays on one line.
    EXPECT_EQ(jsonForm.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(jsonForm)["error"], error);
    // Into a stream.
    setError(error, "", 0);
    std::ostringstream out;
    EXPECT_EQ(benchmarkReport(0, ReportJson, &out), "");
    EXPECT_EQ(out.str(), jsonForm);
    // Another format: nothing, but the error is consumed all the same.
    setError(error, "", 0);
    EXPECT_EQ(benchmarkReport(0, 7), "");
    EXPECT_EQ(takeError(), "");
}

TEST_F(Report, ErrorReportDropsFinishedDataButKeepsRunningNodes) {
    an::test::Latch open(1);
    an::test::Latch cleared(1);
    std::thread worker([&] {
        { BenchmarkScope done("done"); }
        BenchmarkScope outer("outer");
        { BenchmarkScope inner("inner"); }
        open.countDown();
        cleared.wait();
        // The open key still closes normally after the clearing.
    });
    open.wait();
    runOnNewThread([] { BenchmarkScope other("elsewhere"); });
    setError("misuse", "", 0);
    // Consuming the error drops finished nodes on every thread: done and inner here, and the other
    // thread's elsewhere together with its whole context. Only the still-open outer remains, with
    // no finished children.
    EXPECT_EQ(benchmarkReport(0, 7), "");
    // ReportRunning hides the one value that changes with time, so the string can be compared
    // exactly.
    EXPECT_EQ(benchmarkReport(ReportRunning, ReportJson),
              "[{\"name\":\"outer\",\"total\":0.00,\"times\":0,\"avg\":0.00,\"last avg\":0.00,"
              "\"percent\":0.0,\"missed\":0.0}]");
    cleared.countDown();
    worker.join();
    EXPECT_EQ(takeError(), "");
    const json report = json::parse(benchmarkReport(0, ReportJson));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["name"], "outer");
    // After the clearing, outer counts the single run it finished.
    EXPECT_EQ(report[0]["times"], 1);
}

TEST_F(Report, ThreadWhoseContextWasDroppedStartsAfresh) {
    an::test::Latch idle(1);
    an::test::Latch cleared(1);
    std::thread worker([&] {
        { BenchmarkScope scope("before"); }
        idle.countDown();
        cleared.wait();
        { BenchmarkScope scope("after"); }
    });
    idle.wait();
    setError("misuse", "", 0);
    benchmarkReport(0, 7);  // removes the worker's context: it has no node left
    cleared.countDown();
    worker.join();
    // Only times is left visible: before was dropped along with the context, and after lands in a
    // fresh one.
    EXPECT_EQ(benchmarkReport(ReportTotal | ReportAverage | ReportLastAverage | ReportRunning | ReportPercent |
                                  ReportMissed,
                              ReportJson),
              "[{\"name\":\"after\",\"times\":1}]");
}

constexpr int kBusyThreads = 3;
constexpr int kRuns = 300;

// Runs `busy` kRuns times on each of kBusyThreads threads while the calling
// thread runs `beside`; all start together, and it returns when all are done.
template <class Busy, class Beside>
void besideBusyThreads(Busy busy, Beside beside) {
    // The barrier counts the calling thread too, so the busy threads and beside all begin
    // together.
    an::test::Barrier start(kBusyThreads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kBusyThreads; ++i) {
        threads.emplace_back([&] {
            start.arriveAndWait();
            for (int run = 0; run < kRuns; ++run) busy();
        });
    }
    start.arriveAndWait();
    beside();
    // Every thread is joined before returning, which keeps the barrier captured by reference alive
    // while the threads use it.
    for (auto& t : threads) t.join();
}

TEST_F(Report, ReportsBesideBusyThreadsCountEveryRun) {
    besideBusyThreads(
        [] {
            // Each run opens frame and then detect; nextStep closes detect and opens track as its
            // sibling, and both close at scope end, so each of the three nodes counts one per run.
            BenchmarkScope frame("frame");
            BenchmarkScope step("detect");
            step.nextStep("track");
        },
        [] {
            for (int i = 0; i < 20; ++i) {
                const json report = json::parse(benchmarkReport(0, ReportJson));
                // A report taken mid-run never sees more than all runs, and reporting alone drops
                // nothing.
                for (const json& node : report) EXPECT_LE(node["times"].get<int>(), kBusyThreads * kRuns);
                benchmarkReport(0, ReportText);
            }
        });
    const json report = json::parse(benchmarkReport(0, ReportJson));
    ASSERT_EQ(report.size(), 1u);
    // After the joins, every run is counted: 3 threads times 300 runs = 900.
    EXPECT_EQ(report[0]["times"], kBusyThreads * kRuns);
    ASSERT_EQ(report[0]["children"].size(), 2u);
    for (const json& child : report[0]["children"]) EXPECT_EQ(child["times"], kBusyThreads * kRuns);
}

TEST_F(Report, ClearingBesideBusyThreadsIsSafe) {
    besideBusyThreads(
        [] {
            BenchmarkScope frame("frame");
            BenchmarkScope step("step");
        },
        [] {
            for (int i = 0; i < 20; ++i) {
                // Each pair sets an error and consumes it, clearing the finished nodes while the
                // busy threads keep opening and closing scopes.
                setError("misuse", "", 0);
                benchmarkReport(0, ReportJson);
            }
        });
    const json report = json::parse(benchmarkReport(0, ReportJson));
    // How much survives depends on when the last clearing ran, so only upper bounds are checked.
    ASSERT_LE(report.size(), 1u);
    if (!report.empty()) {
        EXPECT_LE(report[0]["times"].get<int>(), kBusyThreads * kRuns);
    }
    // Nothing is pending at the end: the busy threads' scopes raised no misuse error despite the
    // clearings.
    EXPECT_EQ(takeError(), "");
}

}  // namespace
