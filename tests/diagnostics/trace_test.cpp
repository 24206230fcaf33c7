/*
 * Tests the trace file writer and how it is started and stopped. Tracing::Serializer writes a
 * header at once and thread-name records as they come, but writes complete events only at finish,
 * sorted by start time. Tracing::start, stop and setThreadName send the finished steps of every
 * thread into the current file. Starting again completes the previous file before opening the
 * next; a file that fails to open records an error and leaves tracing off; and the file is also
 * completed when the process exits. Each Trace test owns a temporary folder and parses the written
 * file back as JSON.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchmark/qbenchmark.h"
#include "benchmark/qbenchmark_internal.h"
#include "benchmark/qbenchmark_trace.h"
#include "diagnostics_util.h"
#include "support/sync.h"
#include "support/test_support.h"

namespace {

using namespace QBenchmark;
using an::test::diag::FreshTiming;
using an::test::TempDir;
using an::test::diag::readFile;
using an::test::diag::runOnNewThread;
using an::test::diag::takeError;
using nlohmann::json;

// Every file begins with an empty object as its first event, so each later record is written with
// a leading comma.
const std::string kHeader = "{\"otherData\": {},\"traceEvents\":[{}";
const std::string kTrailer = "]}";

class Trace : public FreshTiming {
protected:
    TempDir dir;
};

// Collects the names of complete events, ph X, in file order, skipping the header's empty object
// and the thread-name records.
std::vector<std::string> eventNames(const json& trace) {
    std::vector<std::string> names;
    for (const json& event : trace["traceEvents"]) {
        if (event.value("ph", "") == "X") names.push_back(event["name"]);
    }
    return names;
}

// Builds one complete event exactly as the serializer spells it, with the keys in this order and
// pid always 0.
std::string completeRecord(const std::string& name, uint64_t dur, uint32_t tid, uint64_t ts) {
    return ",{\"cat\":\"function\",\"dur\":" + std::to_string(dur) + ",\"name\":\"" + name +
           "\",\"ph\":\"X\",\"pid\":0,\"tid\":" + std::to_string(tid) + ",\"ts\":" + std::to_string(ts) + "}";
}

TEST(TraceSerializer, WritesNamesAtOnceAndSortedEventsAtFinish) {
    TempDir dir;
    const std::string path = dir.file("direct.json");
    {
        std::string error;
        Tracing::Serializer writer(path, false, error);
        ASSERT_EQ(error, "");
        EXPECT_EQ(readFile(path), kHeader);  // header flushed at once
        // Thread-name records are written at once; id 500 takes index 0 because it is the first id
        // seen.
        writer.writeThreadName(500, "na\"me");
        // Judging by the expected records, each pushed event's numbers are thread id, start and
        // duration, followed by a value that puts outer before inner when both start at 10 with
        // equal durations.
        writer.push({"late", 100, 30, 1, 0});
        writer.push({"inner", 200, 10, 5, 1});
        writer.push({"outer", 200, 10, 5, 0});
        writer.push({"long", 300, 10, 9, 0});
        writer.push({"early", 100, 5, 1, 0});
        // finish sorts by start time and then numbers the remaining ids in the order they appear:
        // 100 becomes 1 at early, 300 becomes 2 at long, and 200 becomes 3 at outer.
        writer.finish();
        // Ignored, since nothing is written after finish.
        writer.push({"after finish", 100, 40, 1, 0});
    }  // the destructor must not write a second time
    const std::string expected =
        kHeader +
        ",{\"cat\":\"function\",\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":0,\"tid\":0,"
        "\"args\":{\"name\":\"na\\\"me\"}}" +
        completeRecord("early", 1, 1, 5) + completeRecord("long", 9, 2, 10) + completeRecord("outer", 5, 3, 10) +
        completeRecord("inner", 5, 3, 10) + completeRecord("late", 1, 1, 30) + kTrailer;
    EXPECT_EQ(readFile(path), expected);
    EXPECT_NO_THROW(json::parse(expected));
}

TEST_F(Trace, StartThenStopGivesAnEmptyValidFile) {
    const std::string path = dir.file("empty.json");
    Tracing::start(path);
    // Stopping writes the trailer, so the file holds only the header's empty event.
    Tracing::stop();
    EXPECT_EQ(readFile(path), kHeader + kTrailer);
    const json trace = json::parse(readFile(path));
    EXPECT_EQ(trace["traceEvents"], json::array({json::object()}));
    EXPECT_EQ(trace["otherData"], json::object());
    Tracing::stop();  // stopping again does nothing
    EXPECT_EQ(readFile(path), kHeader + kTrailer);
}

TEST_F(Trace, FileThatDoesNotOpenRecordsTheErrorAndCompletesThePreviousFile) {
    const std::string good = dir.file("good.json");
    const std::string bad = dir.file("missing-folder/t.json");
    Tracing::start(good);
    { BenchmarkScope scope("kept"); }
    // A bad path still completes the current file first, and then records the open failure with
    // the caller's location.
    Tracing::start(bad, "host.cpp", 4);
    EXPECT_EQ(takeError(), "QBenchmark::Tracing::Serializer could not open results file:\n" + bad +
                               "\nLocation: host.cpp > line: 4");
    EXPECT_EQ(eventNames(json::parse(readFile(good))), std::vector<std::string>{"kept"});
    { BenchmarkScope scope("untraced"); }
    Tracing::setThreadName("nobody");
    // Tracing stayed off after the failure, so the later step and thread name went nowhere and
    // stop leaves good as it was.
    Tracing::stop();
    EXPECT_EQ(eventNames(json::parse(readFile(good))), std::vector<std::string>{"kept"});
}

TEST_F(Trace, SecondStartCompletesTheFirstFile) {
    const std::string first = dir.file("first.json");
    const std::string second = dir.file("second.json");
    Tracing::start(first);
    { BenchmarkScope scope("one"); }
    Tracing::start(second);
    EXPECT_EQ(eventNames(json::parse(readFile(first))), std::vector<std::string>{"one"});
    // Only the header so far, because events reach the file at finish.
    EXPECT_EQ(readFile(second), kHeader);
    { BenchmarkScope scope("two"); }
    Tracing::stop();
    EXPECT_EQ(eventNames(json::parse(readFile(second))), std::vector<std::string>{"two"});
}

TEST_F(Trace, RestartOnTheSamePathGivesOneValidFile) {
    const std::string path = dir.file("same.json");
    Tracing::start(path);
    Tracing::setThreadName("main");
    { BenchmarkScope scope("one"); }
    // The restart reopens the same path, so the second session's file replaces the first and holds
    // only two.
    Tracing::start(path);
    { BenchmarkScope scope("two"); }
    Tracing::stop();
    EXPECT_EQ(eventNames(json::parse(readFile(path))), std::vector<std::string>{"two"});
}

TEST_F(Trace, OnlyStepsStoppedWhileTracingAreRecorded) {
    const std::string path = dir.file("window.json");
    runOnNewThread([&] {
        const uint64_t before = nowMicroseconds();
        BenchmarkScope outer("began before");
        Tracing::start(path);
        { BenchmarkScope inner("inside"); }
        // outer began before tracing but is stopped by this nextStep while tracing, so it is
        // recorded with its real start; the step still open at stop is not recorded.
        outer.nextStep("still open at stop");
        Tracing::stop();
        const json trace = json::parse(readFile(path));
        EXPECT_EQ(eventNames(trace), (std::vector<std::string>{"began before", "inside"}));
        // Index 0 is the header's empty object. Sorted by start, began before comes first, no
        // later than inside.
        const json& began = trace["traceEvents"][1];
        EXPECT_GE(began["ts"].get<uint64_t>(), before);
        EXPECT_LT(began["ts"].get<uint64_t>(), trace["traceEvents"][2]["ts"].get<uint64_t>() + 1);
    });
}

TEST_F(Trace, ThreadNamesAndIndexes) {
    const std::string path = dir.file("names.json");
    // Ignored, since names set while tracing is off are not written.
    Tracing::setThreadName("ignored while off");
    Tracing::start(path);
    an::test::Latch unnamedDone(1);
    std::thread unnamed([&] {
        { BenchmarkScope scope("unnamed step"); }
        unnamedDone.countDown();
    });
    unnamedDone.wait();  // its event is the earliest, yet the named thread comes first
    runOnNewThread([] {
        Tracing::setThreadName("worker");
        // Each call writes its own record, and both records use index 0.
        Tracing::setThreadName("worker again");
        BenchmarkScope scope("named step");
    });
    unnamed.join();
    Tracing::stop();

    const json trace = json::parse(readFile(path));
    std::vector<json> names;
    int namedStepTid = -1;
    int unnamedStepTid = -1;
    for (const json& event : trace["traceEvents"]) {
        if (event.value("ph", "") == "M") names.push_back(event);
        if (event.value("name", "") == "named step") namedStepTid = event["tid"];
        if (event.value("name", "") == "unnamed step") unnamedStepTid = event["tid"];
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0]["args"]["name"], "worker");
    EXPECT_EQ(names[1]["args"]["name"], "worker again");
    EXPECT_EQ(names[0]["tid"], 0);
    EXPECT_EQ(names[1]["tid"], 0);
    EXPECT_EQ(namedStepTid, 0);
    // Index 0 went to the thread that was named first; the unnamed thread gets the next index at
    // finish.
    EXPECT_EQ(unnamedStepTid, 1);
}

TEST_F(Trace, KeysAreEscaped) {
    const std::string path = dir.file("escape.json");
    // A quote, a backslash, a newline, a tab and a control byte must all come back unchanged after
    // parsing, both in an event name and in a thread name.
    const std::string key = "quote\" back\\slash\nline\ttab\x01";
    Tracing::start(path);
    { BenchmarkScope scope(key); }
    Tracing::setThreadName(key);
    Tracing::stop();
    const json trace = json::parse(readFile(path));
    EXPECT_EQ(eventNames(trace), std::vector<std::string>{key});
    EXPECT_EQ(trace["traceEvents"][1]["args"]["name"], key);
}

TEST_F(Trace, WriterReplacedWhileThreadsPushEvents) {
    constexpr int kThreads = 3;
    constexpr int kRestarts = 10;
    std::vector<std::string> files;
    for (int i = 0; i < kRestarts; ++i) files.push_back(dir.file("swap" + std::to_string(i) + ".json"));

    an::test::Barrier start(kThreads + 1);
    std::atomic<bool> finished{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each stepper keeps pushing events and names while the main thread replaces the writer
        // nine times and then stops it.
        threads.emplace_back([&] {
            start.arriveAndWait();
            while (!finished.load()) {
                BenchmarkScope frame("frame");
                BenchmarkScope step("step");
                Tracing::setThreadName("stepper");
            }
        });
    }
    start.arriveAndWait();
    for (const std::string& file : files) Tracing::start(file);
    Tracing::stop();
    finished = true;
    for (auto& t : threads) t.join();

    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string content = readFile(file);
        // Every file, whether replaced or stopped, must be complete JSON framed by the header and
        // trailer, whatever events landed in it.
        ASSERT_GE(content.size(), kHeader.size() + kTrailer.size());
        EXPECT_EQ(content.substr(0, kHeader.size()), kHeader);
        EXPECT_EQ(content.substr(content.size() - kTrailer.size()), kTrailer);
        EXPECT_NO_THROW(json::parse(content));
    }
    EXPECT_EQ(takeError(), "");
}

TEST(TraceAtExit, FileIsCompletedWhenTheProcessExitsWithoutStop) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
    TempDir dir;
    const std::string path = dir.file("exit.json");
    // The child exits with code 0 without calling stop while busy is still timing steps; the empty
    // pattern accepts any stderr.
    EXPECT_EXIT(
        {
            Tracing::start(path);
            an::test::Latch stepping(1);
            // A thread still timing steps while the process exits.
            std::thread busy([&] {
                for (uint64_t i = 0;; ++i) {
                    BenchmarkScope scope("busy");
                    if (i == 10) stepping.countDown();
                }
            });
            busy.detach();
            stepping.wait();
            { BenchmarkScope scope("last step"); }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Read in the parent once the child is gone: the exit path completed the file, with last step
    // in it.
    const json trace = json::parse(readFile(path));
    const std::vector<std::string> names = eventNames(trace);
    EXPECT_NE(std::find(names.begin(), names.end(), "last step"), names.end());
}

}  // namespace
