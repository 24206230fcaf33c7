/*
 * Tests the per-thread timing core: the step clock, key-path joining, and how benchmarkStart,
 * benchmarkStop, BenchmarkScope, nextStep and QBENCHMARK_STEP grow a thread's node tree and key
 * stack. It also checks the exact error text that misuse leaves pending. Most checks run on a
 * thread of their own, so the key stack starts empty and the context belongs to that thread alone;
 * findPath then walks the node tree key by key. A node whose start is nonzero is running, and
 * stopping it sets start back to 0 and counts the run. Misuse stores only the first error, which
 * takeError reads and clears.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/qbenchmark.h"
#include "benchmark/qbenchmark_internal.h"
#include "diagnostics_util.h"
#include "support/sync.h"

namespace {

using namespace QBenchmark;
using an::test::diag::FreshTiming;
using an::test::diag::abandonOpenKeys;
using an::test::diag::runOnNewThread;
using an::test::diag::spinFor;
using an::test::diag::takeError;

class TimingCore : public FreshTiming {};

// Follows the path one key per level, starting from the thread's top-level nodes. It returns null
// as soon as a key is missing, and also for an empty path.
const BenchmarkNode* findPath(const ThreadContext& ctx, const std::vector<std::string>& path) {
    const auto* level = &ctx.nodes;
    const BenchmarkNode* node = nullptr;
    for (const std::string& key : path) {
        auto it = level->find(key);
        if (it == level->end()) return nullptr;
        node = it->second.get();
        level = &node->children;
    }
    return node;
}

// The clock must never read 0, because a start of 0 marks a node as not running, and it must never
// go backward.
TEST(TimingClock, NeverZeroAndMonotonic) {
    uint64_t previous = nowMicroseconds();
    EXPECT_GE(previous, 1u);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = nowMicroseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(TimingKeyPath, JoinsWithSeparator) {
    // An empty or one-element path gets no separator; a longer path gets one between each pair of
    // keys.
    EXPECT_EQ(joinKeyPath({}, kKeyPathSeparator), "");
    EXPECT_EQ(joinKeyPath({"a"}, kKeyPathSeparator), "a");
    EXPECT_EQ(joinKeyPath({"a", "b", "c"}, kKeyPathSeparator), "a \xC2\xBB b \xC2\xBB c");
    EXPECT_EQ(std::string(kKeyPathSeparator), std::string("\x20\xC2\xBB\x20"));
}

TEST_F(TimingCore, NestedKeysBuildPathsAndSameKeyNestsDeeper) {
    runOnNewThread([] {
        ThreadContext& ctx = threadContext();
        EXPECT_TRUE(benchmarkStart("a", "", 0));
        EXPECT_TRUE(benchmarkStart("b", "", 0));
        EXPECT_TRUE(benchmarkStart("b", "", 0));  // path a, b, b
        EXPECT_EQ(ctx.keyStack, (std::vector<std::string>{"a", "b", "b"}));

        // Repeating a key does not reuse the existing node: the inner b lives under the middle
        // one.
        const BenchmarkNode* inner = findPath(ctx, {"a", "b", "b"});
        const BenchmarkNode* middle = findPath(ctx, {"a", "b"});
        ASSERT_NE(inner, nullptr);
        ASSERT_NE(middle, nullptr);
        EXPECT_NE(inner->start, 0u);
        EXPECT_NE(middle->start, 0u);

        benchmarkStop("b", "", 0);  // closes the inner b first
        EXPECT_EQ(inner->start, 0u);
        EXPECT_EQ(inner->times, 1u);
        EXPECT_NE(middle->start, 0u);
        benchmarkStop("b", "", 0);
        EXPECT_EQ(middle->times, 1u);
        benchmarkStop("a", "", 0);
        EXPECT_TRUE(ctx.keyStack.empty());
        // Each stop popped its own key, so the stack is empty again and a has counted its one run.
        EXPECT_EQ(findPath(ctx, {"a"})->times, 1u);

        // The same key under another parent is another node.
        { BenchmarkScope scope("b"); }
        // The top-level b is a new node, while a, b keeps its one earlier run.
        EXPECT_EQ(findPath(ctx, {"b"})->times, 1u);
        EXPECT_EQ(findPath(ctx, {"a", "b"})->times, 1u);
    });
    EXPECT_EQ(takeError(), "");
}

TEST_F(TimingCore, ElevenRunsKeepTheLastTenDurations) {
    runOnNewThread([] {
        // Ten short runs fill the ten slots, and then one long run follows.
        for (int run = 0; run < 10; ++run) {
            BenchmarkScope scope("step");
        }
        {
            BenchmarkScope scope("step");
            spinFor(50000);
        }
        const BenchmarkNode* node = findPath(threadContext(), {"step"});
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->times, 11u);
        EXPECT_EQ(node->start, 0u);
        // The eleventh run went into slot 0, runs two to ten stay in slots 1..9.
        EXPECT_GE(node->lastDurations[0], 50000.0);
        double sum = 0.0;
        for (size_t i = 1; i < node->lastDurations.size(); ++i) {
            EXPECT_LT(node->lastDurations[i], 50000.0) << "slot " << i;
            sum += node->lastDurations[i];
        }
        // total keeps every run, including the one pushed out of slot 0, so it is at least the sum
        // of the slots still kept.
        EXPECT_GE(node->total, sum + node->lastDurations[0]);
    });
}

TEST_F(TimingCore, NextStepMakesSiblingsAndRestartsItsOwnKey) {
    runOnNewThread([] {
        ThreadContext& ctx = threadContext();
        {
            BenchmarkScope outer("frame");
            {
                BenchmarkScope scope("lock");
                // nextStep stops lock and starts check under the same parent, frame, replacing the
                // top of the stack.
                scope.nextStep("check");
                EXPECT_EQ(ctx.keyStack, (std::vector<std::string>{"frame", "check"}));
                EXPECT_EQ(findPath(ctx, {"frame", "lock"})->times, 1u);
                scope.nextStep("check");  // stops and restarts the same key
                EXPECT_EQ(findPath(ctx, {"frame", "check"})->times, 1u);
            }
            // Scope end closes whichever key the scope started last, here check, which gives it
            // its second run.
            EXPECT_EQ(findPath(ctx, {"frame", "check"})->times, 2u);
        }
        EXPECT_TRUE(ctx.keyStack.empty());
    });
    EXPECT_EQ(takeError(), "");
}

// One misuse scenario: steps runs on a fresh thread, and expected is the exact error left pending
// afterward.
struct MisuseCase {
    const char* name;
    std::function<void()> steps;  // run on a fresh thread
    std::string expected;
};

TEST_F(TimingCore, MisuseRecordsTheExpectedText) {
    const std::vector<MisuseCase> cases = {
        {"stop on empty stack", [] { benchmarkStop("a", "", 0); },
         "benchmarkStop(\"a\") not matched with last key \"\""},
        {"stop of another key, with location",
         [] {
             benchmarkStart("a", "", 0);
             benchmarkStop("b", "src/file.cpp", 12);
         },
         "benchmarkStop(\"b\") not matched with last key \"a\"\nLocation: src/file.cpp > line: 12"},
        {"empty location ignores the line",
         [] {
             benchmarkStart("a", "", 0);
             // With an empty location the Location line is dropped, even though the line number is
             // nonzero.
             benchmarkStop("b", "", 5);
         },
         "benchmarkStop(\"b\") not matched with last key \"a\""},
        {"location with line 0", [] { benchmarkStop("x", std::string("f.cpp"), 0); },
         "benchmarkStop(\"x\") not matched with last key \"\"\nLocation: f.cpp > line: 0"},
        {"negative line", [] { benchmarkStop("x", "f.cpp", -3); },
         "benchmarkStop(\"x\") not matched with last key \"\"\nLocation: f.cpp > line: -3"},
        {"start of a running path",
         [] {
             benchmarkStart("a", "", 0);
             benchmarkStart("b", "", 0);
             benchmarkStart("", "g.cpp", 9);  // the whole stack's node is running
         },
         "Benchmark already run for \"a \xC2\xBB b\" key\nLocation: g.cpp > line: 9"},
        {"stop of an idle last key",
         [] {
             threadContext().keyStack.push_back("lost");  // a key without a running node
             benchmarkStop("lost", "", 0);
             // The failed stop leaves the key on the stack.
             EXPECT_EQ(threadContext().keyStack.size(), 1u);
         },
         "Benchmark for \"lost\" key not started"},
        {"first error wins",
         [] {
             benchmarkStop("first", "", 0);
             // This misuse is not recorded because an error is already pending.
             benchmarkStop("second", "", 0);
         },
         "benchmarkStop(\"first\") not matched with last key \"\""},
    };
    for (const MisuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        runOnNewThread([&] {
            c.steps();
            // Clears whatever steps left open, so no running node from this thread reaches later
            // reports.
            abandonOpenKeys();
        });
        // takeError also clears the error, so each case starts with nothing pending.
        EXPECT_EQ(takeError(), c.expected);
    }
}

TEST_F(TimingCore, MismatchedStopChangesNothing) {
    runOnNewThread([] {
        ThreadContext& ctx = threadContext();
        benchmarkStart("a", "", 0);
        // A stop that does not match the top of the stack leaves the stack and a's running start
        // untouched, and creates no node for b.
        benchmarkStop("b", "", 0);
        EXPECT_EQ(ctx.keyStack, std::vector<std::string>{"a"});
        EXPECT_NE(findPath(ctx, {"a"})->start, 0u);
        EXPECT_EQ(findPath(ctx, {"b"}), nullptr);
        benchmarkStop("a", "", 0);
        EXPECT_EQ(findPath(ctx, {"a"})->times, 1u);
    });
    EXPECT_EQ(takeError(), "benchmarkStop(\"b\") not matched with last key \"a\"");
}

TEST_F(TimingCore, EmptyKeyOnEmptyStackDoesNothing) {
    runOnNewThread([] {
        ThreadContext& ctx = threadContext();
        // An empty key on an empty stack names no path, so each form returns without creating a
        // node or an error.
        EXPECT_TRUE(benchmarkStart("", "", 0));
        benchmarkStop("", "", 0);
        { BenchmarkScope scope(""); }
        { QBENCHMARK_STEP(""); }
        EXPECT_TRUE(ctx.keyStack.empty());
        EXPECT_TRUE(ctx.nodes.empty());
    });
    EXPECT_EQ(takeError(), "");
}

void failingStep() {
    // The guard's destructor runs during unwinding, which stops failing and counts its run.
    QBENCHMARK_STEP("failing");
    throw std::runtime_error("step failed");
}

TEST_F(TimingCore, StepGuardClosesItsKeyWhenTheStepThrows) {
    runOnNewThread([] {
        ThreadContext& ctx = threadContext();
        EXPECT_THROW(failingStep(), std::runtime_error);
        EXPECT_TRUE(ctx.keyStack.empty());
        EXPECT_EQ(findPath(ctx, {"failing"})->times, 1u);
    });
    EXPECT_EQ(takeError(), "");
}

TEST_F(TimingCore, StepGuardPassesItsLocationToMisuse) {
    runOnNewThread([] {
        benchmarkStart("open", "", 0);
        // The macro on the next line passes its own __FILE__ and __LINE__, so the expected line is
        // one below this one.
        const int line = __LINE__ + 1;
        { QBENCHMARK_STEP(""); }  // an empty key on a non-empty stack is a misuse
        const std::string error = takeError();
        EXPECT_EQ(error, "Benchmark already run for \"open\" key\nLocation: " + std::string(__FILE__) +
                             " > line: " + std::to_string(line));
        abandonOpenKeys();
    });
}

TEST_F(TimingCore, ThreadsKeepSeparateContexts) {
    constexpr int kThreads = 3;
    // Both barrier passes need all three threads. The first starts them together; the second keeps
    // each thread alive until all have taken their context's address, so no address can be reused
    // by a later thread.
    an::test::Barrier together(kThreads);
    std::vector<const ThreadContext*> contexts(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            together.arriveAndWait();
            for (int run = 0; run <= i; ++run) {
                BenchmarkScope scope("shared");
            }
            const ThreadContext& ctx = threadContext();
            contexts[i] = &ctx;
            // Thread i runs i + 1 times, and each thread sees only its own count even though all
            // use the same key.
            EXPECT_EQ(findPath(ctx, {"shared"})->times, static_cast<uint32_t>(i + 1));
            together.arriveAndWait();  // keep every thread alive until all checked
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_NE(contexts[0], contexts[1]);
    EXPECT_NE(contexts[1], contexts[2]);
}

TEST_F(TimingCore, StopOnAnotherThreadDoesNotMatch) {
    an::test::Latch started(1);
    an::test::Latch stoppedElsewhere(1);
    std::thread owner([&] {
        benchmarkStart("cross", "", 0);
        started.countDown();
        stoppedElsewhere.wait();
        EXPECT_EQ(threadContext().keyStack, std::vector<std::string>{"cross"});
        benchmarkStop("cross", "", 0);
    });
    started.wait();
    // The stopping thread's own stack is empty, so the stop fails with an empty last key and
    // leaves the owner's node untouched.
    runOnNewThread([] { benchmarkStop("cross", "", 0); });
    EXPECT_EQ(takeError(), "benchmarkStop(\"cross\") not matched with last key \"\"");
    stoppedElsewhere.countDown();
    owner.join();
    // The owner's later stop matches its own stack and records no error.
    EXPECT_EQ(takeError(), "");
}

}  // namespace
